#!/usr/bin/env python3
"""Writes a tiny English-only Whisper model in ggml format that transcribes
any audio as "Hello world".

Every attention weight is zero, so each decoder position sees only its own
token. The token embeddings of <|notimestamps|>, "Hello", " world" and the
end of text are four orthogonal +-1 rows of a 16x16 Hadamard matrix (the
embedding is tied to the output layer), and the decoder MLP maps each of the
first three onto the next: its residual output is twice the next row, which
layer norm turns back into that row. Greedy decoding after the prompt (which
ends in <|notimestamps|>) therefore reads "Hello", " world", end of text,
whatever the audio or the prompt. All other tokens embed to zero, so the
no-speech probability is about 1/51864.

Usage: make_tiny_model.py OUTPUT
"""
import struct
import sys

N_VOCAB = 51864  # English-only
N_AUDIO_CTX = 1500
N_STATE = 16
N_HEAD = 1
N_LAYER = 1
N_TEXT_CTX = 448
N_MELS = 80
N_FFT = 201
FTYPE_F16 = 1

TOKEN_EOT = 50256
TOKEN_NOT = 50362
# The text tokens the file lists; " " must exist for suppress_blank.
VOCAB = [" ", "Hello", " world"]
TOKEN_HELLO = 1
TOKEN_WORLD = 2


def hadamard(n):
    rows = [[1]]
    while len(rows) < n:
        rows = [r + r for r in rows] + [r + [-x for x in r] for r in rows]
    return rows


H = hadamard(N_STATE)
# Row 0 is constant and would vanish under layer norm; the others have zero mean.
ROW = {TOKEN_NOT: H[1], TOKEN_HELLO: H[2], TOKEN_WORLD: H[3], TOKEN_EOT: H[4]}
NEXT = {TOKEN_NOT: TOKEN_HELLO, TOKEN_HELLO: TOKEN_WORLD, TOKEN_WORLD: TOKEN_EOT}
GATE = 8.0  # A hidden unit sees 16 - 8 for its own token, 0 - 8 for any other.


def tensor(out, name, dims, values=None, f16=False):
    """dims in ggml order (ne0 first); values row-major over the reversed dims,
    None for zeros."""
    count = 1
    for d in dims:
        count *= d
    out.write(struct.pack("<iii", len(dims), len(name), 1 if f16 else 0))
    out.write(struct.pack("<" + "i" * len(dims), *dims))
    out.write(name.encode())
    code = "e" if f16 else "f"
    if values is None:
        out.write(bytes(count * (2 if f16 else 4)))
    else:
        assert len(values) == count, name
        out.write(struct.pack("<%d%s" % (count, code), *values))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_tiny_model.py OUTPUT")
    s = N_STATE
    with open(sys.argv[1] + ".part", "wb") as out:
        out.write(struct.pack("<I", 0x67676D6C))
        out.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, s, N_HEAD, N_LAYER, N_TEXT_CTX, s, N_HEAD, N_LAYER,
                              N_MELS, FTYPE_F16))
        out.write(struct.pack("<ii", N_MELS, N_FFT))
        out.write(bytes(N_MELS * N_FFT * 4))
        out.write(struct.pack("<i", len(VOCAB)))
        for word in VOCAB:
            data = word.encode()
            out.write(struct.pack("<I", len(data)))
            out.write(data)

        ones = [1.0] * s
        tensor(out, "encoder.positional_embedding", [s, N_AUDIO_CTX])
        tensor(out, "encoder.conv1.weight", [3, N_MELS, s], f16=True)
        tensor(out, "encoder.conv1.bias", [1, s])
        tensor(out, "encoder.conv2.weight", [3, s, s], f16=True)
        tensor(out, "encoder.conv2.bias", [1, s])
        tensor(out, "encoder.ln_post.weight", [s], ones)
        tensor(out, "encoder.ln_post.bias", [s])
        block = "encoder.blocks.0."
        tensor(out, block + "mlp_ln.weight", [s], ones)
        tensor(out, block + "mlp_ln.bias", [s])
        tensor(out, block + "mlp.0.weight", [s, 4 * s], f16=True)
        tensor(out, block + "mlp.0.bias", [4 * s])
        tensor(out, block + "mlp.2.weight", [4 * s, s], f16=True)
        tensor(out, block + "mlp.2.bias", [s])
        tensor(out, block + "attn_ln.weight", [s], ones)
        tensor(out, block + "attn_ln.bias", [s])
        tensor(out, block + "attn.query.weight", [s, s], f16=True)
        tensor(out, block + "attn.query.bias", [s])
        tensor(out, block + "attn.key.weight", [s, s], f16=True)
        tensor(out, block + "attn.value.weight", [s, s], f16=True)
        tensor(out, block + "attn.value.bias", [s])
        tensor(out, block + "attn.out.weight", [s, s], f16=True)
        tensor(out, block + "attn.out.bias", [s])

        tensor(out, "decoder.positional_embedding", [s, N_TEXT_CTX])
        embedding = [0.0] * (N_VOCAB * s)
        for token, row in ROW.items():
            embedding[token * s:(token + 1) * s] = [float(x) for x in row]
        tensor(out, "decoder.token_embedding.weight", [s, N_VOCAB], embedding, f16=True)
        tensor(out, "decoder.ln.weight", [s], ones)
        tensor(out, "decoder.ln.bias", [s])
        block = "decoder.blocks.0."
        tensor(out, block + "mlp_ln.weight", [s], ones)
        tensor(out, block + "mlp_ln.bias", [s])
        # mlp.0: 4s rows of s inputs; unit u fires for the u-th source token.
        sources = list(NEXT)
        up = [0.0] * (4 * s * s)
        up_bias = [0.0] * (4 * s)
        down = [0.0] * (s * 4 * s)  # s rows of 4s inputs
        for u, token in enumerate(sources):
            up[u * s:(u + 1) * s] = [float(x) for x in ROW[token]]
            up_bias[u] = -GATE
            for i in range(s):
                down[i * 4 * s + u] = (2.0 * ROW[NEXT[token]][i] - ROW[token][i]) / GATE
        tensor(out, block + "mlp.0.weight", [s, 4 * s], up, f16=True)
        tensor(out, block + "mlp.0.bias", [4 * s], up_bias)
        tensor(out, block + "mlp.2.weight", [4 * s, s], down, f16=True)
        tensor(out, block + "mlp.2.bias", [s])
        for prefix in ("attn", "cross_attn"):
            tensor(out, block + prefix + "_ln.weight", [s], ones)
            tensor(out, block + prefix + "_ln.bias", [s])
            tensor(out, block + prefix + ".query.weight", [s, s], f16=True)
            tensor(out, block + prefix + ".query.bias", [s])
            tensor(out, block + prefix + ".key.weight", [s, s], f16=True)
            tensor(out, block + prefix + ".value.weight", [s, s], f16=True)
            tensor(out, block + prefix + ".value.bias", [s])
            tensor(out, block + prefix + ".out.weight", [s, s], f16=True)
            tensor(out, block + prefix + ".out.bias", [s])
    import os
    os.replace(sys.argv[1] + ".part", sys.argv[1])


if __name__ == "__main__":
    main()
