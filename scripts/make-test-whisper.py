#!/usr/bin/python3
"""Writes a tiny random-weight speech-to-text model in the legacy ggml layout that
whisper-server loads: one encoder and one decoder layer of width 64, the English-only
vocabulary size, deterministic weights. It "transcribes" into garbage tokens, which is enough
to exercise the server's request and answer protocol in tests."""
import argparse
import struct

import numpy as np

N_VOCAB = 51864
N_AUDIO_CTX = 1500
N_STATE = 64
N_HEAD = 1
N_LAYER = 1
N_TEXT_CTX = 448
N_MELS = 80
N_FFT = 201


def tensors(rng):
    s = N_STATE

    def w(*shape):
        return (rng.standard_normal(shape) * 0.02).astype(np.float16)

    def ones(n):
        return np.ones(n, dtype=np.float32)

    def zeros(*shape):
        return np.zeros(shape, dtype=np.float32)

    def block(prefix, cross):
        out = [
            (prefix + "mlp_ln.weight", ones(s)), (prefix + "mlp_ln.bias", zeros(s)),
            (prefix + "mlp.0.weight", w(4 * s, s)), (prefix + "mlp.0.bias", zeros(4 * s)),
            (prefix + "mlp.2.weight", w(s, 4 * s)), (prefix + "mlp.2.bias", zeros(s)),
        ]
        kinds = ["attn"] + (["cross_attn"] if cross else [])
        for k in kinds:
            out += [
                (prefix + k + "_ln.weight", ones(s)), (prefix + k + "_ln.bias", zeros(s)),
                (prefix + k + ".query.weight", w(s, s)), (prefix + k + ".query.bias", zeros(s)),
                (prefix + k + ".key.weight", w(s, s)),
                (prefix + k + ".value.weight", w(s, s)), (prefix + k + ".value.bias", zeros(s)),
                (prefix + k + ".out.weight", w(s, s)), (prefix + k + ".out.bias", zeros(s)),
            ]
        return out

    out = [
        ("encoder.positional_embedding", (rng.standard_normal((N_AUDIO_CTX, s)) * 0.02).astype(np.float32)),
        ("encoder.conv1.weight", w(s, N_MELS, 3)), ("encoder.conv1.bias", zeros(s, 1)),
        ("encoder.conv2.weight", w(s, s, 3)), ("encoder.conv2.bias", zeros(s, 1)),
        ("encoder.ln_post.weight", ones(s)), ("encoder.ln_post.bias", zeros(s)),
    ]
    for i in range(N_LAYER):
        out += block("encoder.blocks.%d." % i, False)
    out += [
        ("decoder.positional_embedding", (rng.standard_normal((N_TEXT_CTX, s)) * 0.02).astype(np.float32)),
        ("decoder.token_embedding.weight", w(N_VOCAB, s)),
        ("decoder.ln.weight", ones(s)), ("decoder.ln.bias", zeros(s)),
    ]
    for i in range(N_LAYER):
        out += block("decoder.blocks.%d." % i, True)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    rng = np.random.default_rng(20261226)
    with open(args.out, "wb") as f:
        f.write(struct.pack("i", 0x67676D6C))
        f.write(struct.pack("11i", N_VOCAB, N_AUDIO_CTX, N_STATE, N_HEAD, N_LAYER,
                            N_TEXT_CTX, N_STATE, N_HEAD, N_LAYER, N_MELS, 1))
        f.write(struct.pack("ii", N_MELS, N_FFT))
        f.write((np.abs(rng.standard_normal((N_MELS, N_FFT))) * 0.01).astype(np.float32).tobytes())
        # Byte tokens only; the loader names the rest of the vocabulary itself.
        f.write(struct.pack("i", 256))
        for b in range(256):
            f.write(struct.pack("i", 1))
            f.write(bytes([b]))
        for name, data in tensors(rng):
            raw = name.encode()
            ftype = 1 if data.dtype == np.float16 else 0
            f.write(struct.pack("iii", data.ndim, len(raw), ftype))
            for d in reversed(data.shape):
                f.write(struct.pack("i", d))
            f.write(raw)
            f.write(np.ascontiguousarray(data).tobytes())


if __name__ == "__main__":
    main()
