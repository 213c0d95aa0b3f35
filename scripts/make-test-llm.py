#!/usr/bin/python3
"""Writes a tiny random-weight GGUF chat model for tests.

Llama architecture, 2 layers of width 64, the engine's own SPM vocabulary and a simple chat
template. Its replies are gibberish; tests force exact replies with a grammar. The weights
come from a fixed seed, so the file is the same on every run.

Usage: make-test-llm.py --gguf-py DIR --vocab VOCAB.gguf --out MODEL.gguf
"""
import argparse
import os
import sys


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--gguf-py", required=True)
    ap.add_argument("--vocab", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    sys.path.insert(0, a.gguf_py)
    import numpy as np
    import gguf

    src = gguf.GGUFReader(a.vocab)

    def field(name):
        f = src.fields[name]
        return f

    def scalar(name):
        f = field(name)
        return f.parts[f.data[0]][0].item()

    tok_f = field("tokenizer.ggml.tokens")
    tokens = [bytes(tok_f.parts[i]) for i in tok_f.data]
    sc_f = field("tokenizer.ggml.scores")
    scores = [float(sc_f.parts[i][0]) for i in sc_f.data]
    tt_f = field("tokenizer.ggml.token_type")
    types = [int(tt_f.parts[i][0]) for i in tt_f.data]
    n_vocab = len(tokens)

    n_embd, n_layer, n_head, n_ff, n_ctx = 64, 2, 4, 128, 2048
    tmp = a.out + ".tmp"
    w = gguf.GGUFWriter(tmp, "llama")
    w.add_name("zandrel-test-llm")
    w.add_context_length(n_ctx)
    w.add_embedding_length(n_embd)
    w.add_block_count(n_layer)
    w.add_feed_forward_length(n_ff)
    w.add_head_count(n_head)
    w.add_head_count_kv(n_head)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_rope_dimension_count(n_embd // n_head)
    w.add_rope_freq_base(10000.0)
    w.add_vocab_size(n_vocab)
    w.add_file_type(gguf.LlamaFileType.ALL_F32)
    w.add_tokenizer_model("llama")
    w.add_tokenizer_pre("default")
    w.add_token_list(tokens)
    w.add_token_scores(scores)
    w.add_token_types(types)
    w.add_bos_token_id(scalar("tokenizer.ggml.bos_token_id"))
    w.add_eos_token_id(scalar("tokenizer.ggml.eos_token_id"))
    w.add_unk_token_id(scalar("tokenizer.ggml.unknown_token_id"))
    w.add_add_bos_token(True)
    w.add_add_eos_token(False)
    w.add_chat_template(
        "{% for m in messages %}<|{{ m['role'] }}|>\n{{ m['content'] }}\n{% endfor %}"
        "{% if add_generation_prompt %}<|assistant|>\n{% endif %}")

    rng = np.random.default_rng(20261221)

    def t(name, *shape):
        # numpy shape is (rows, cols) = ggml (ne1, ne0) reversed
        w.add_tensor(name, (rng.standard_normal(shape) * 0.02).astype(np.float32))

    t("token_embd.weight", n_vocab, n_embd)
    w.add_tensor("output_norm.weight", np.ones(n_embd, dtype=np.float32))
    t("output.weight", n_vocab, n_embd)
    for i in range(n_layer):
        w.add_tensor(f"blk.{i}.attn_norm.weight", np.ones(n_embd, dtype=np.float32))
        t(f"blk.{i}.attn_q.weight", n_embd, n_embd)
        t(f"blk.{i}.attn_k.weight", n_embd, n_embd)
        t(f"blk.{i}.attn_v.weight", n_embd, n_embd)
        t(f"blk.{i}.attn_output.weight", n_embd, n_embd)
        w.add_tensor(f"blk.{i}.ffn_norm.weight", np.ones(n_embd, dtype=np.float32))
        t(f"blk.{i}.ffn_gate.weight", n_ff, n_embd)
        t(f"blk.{i}.ffn_up.weight", n_ff, n_embd)
        t(f"blk.{i}.ffn_down.weight", n_embd, n_ff)

    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    os.replace(tmp, a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
