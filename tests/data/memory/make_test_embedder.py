#!/usr/bin/env python3
"""Writes the small BERT-shaped ONNX model the memory tests run through ONNX Runtime.

Inputs input_ids, attention_mask, token_type_ids (int64 [B,S]); output last_hidden_state
(float32 [B,S,384]) = tanh(word_embedding[input_ids] + type_embedding[token_type_ids]),
zeroed where attention_mask is 0. Weights come from a fixed seed, so the file is
reproducible. The vocabulary size is read from tokenizer.json beside this script.

Run with Debian's interpreter: /usr/bin/python3 make_test_embedder.py [OUT]
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HIDDEN = 384


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "model.onnx")
    with open(os.path.join(here, "tokenizer.json"), encoding="utf-8") as f:
        vocab = json.load(f)["model"]["vocab"]
    rng = np.random.RandomState(1234)
    words = rng.standard_normal((len(vocab), HIDDEN)).astype(np.float32)
    types = (0.1 * rng.standard_normal((2, HIDDEN))).astype(np.float32)

    inputs = [
        helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "sequence"])
        for n in ("input_ids", "attention_mask", "token_type_ids")
    ]
    output = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT,
                                           ["batch", "sequence", HIDDEN])
    nodes = [
        helper.make_node("Gather", ["word_embeddings", "input_ids"], ["w"], axis=0),
        helper.make_node("Gather", ["type_embeddings", "token_type_ids"], ["t"], axis=0),
        helper.make_node("Add", ["w", "t"], ["sum"]),
        helper.make_node("Tanh", ["sum"], ["act"]),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "last_axis"], ["mask3"]),
        helper.make_node("Mul", ["act", "mask3"], ["last_hidden_state"]),
    ]
    graph = helper.make_graph(
        nodes, "tiny_bert", inputs, [output],
        initializer=[
            numpy_helper.from_array(words, "word_embeddings"),
            numpy_helper.from_array(types, "type_embeddings"),
            numpy_helper.from_array(np.array([-1], dtype=np.int64), "last_axis"),
        ])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="zandrel-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, out)


if __name__ == "__main__":
    main()
