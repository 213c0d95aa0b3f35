#!/usr/bin/python3
"""Writes a small speaker-embedding model of the WeSpeaker shape for tests: input "feats"
[N, T, 80] (filter-bank frames), output "embs" [N, DIM] (256 unless --dim says otherwise). Each frame's spectral shape (the frame
minus its own mean) is averaged over time and projected by a fixed random matrix, so the
embedding follows the voice's spectral envelope: a real computation on real features, small
enough to commit. Metadata as the speaker-embedding library expects it."""
import argparse

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

DIM = 256


def build(dim=DIM):
    rng = np.random.default_rng(4108)
    w = rng.standard_normal((80, dim)).astype(np.float32) / np.sqrt(80.0)
    nodes = [
        helper.make_node("ReduceMean", ["feats"], ["frame_mean"], axes=[2], keepdims=1),
        helper.make_node("Sub", ["feats", "frame_mean"], ["shape"]),
        helper.make_node("ReduceMean", ["shape"], ["voice"], axes=[1], keepdims=0),
        helper.make_node("MatMul", ["voice", "proj"], ["embs"]),
    ]
    graph = helper.make_graph(
        nodes, "test_speaker",
        [helper.make_tensor_value_info("feats", TensorProto.FLOAT, ["N", "T", 80])],
        [helper.make_tensor_value_info("embs", TensorProto.FLOAT, ["N", dim])],
        [numpy_helper.from_array(w, "proj")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    for k, v in (("framework", "wespeaker"), ("sample_rate", "16000"), ("output_dim", str(dim)),
                 ("normalize_samples", "0"), ("language", "English")):
        model.metadata_props.append(onnx.StringStringEntryProto(key=k, value=v))
    onnx.checker.check_model(model)
    return model


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--dim", type=int, default=DIM)
    args = ap.parse_args()
    onnx.save(build(args.dim), args.out)


if __name__ == "__main__":
    main()
