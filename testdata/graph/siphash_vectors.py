#!/usr/bin/env python3
"""Computes the SipHash-1-3 vectors of core/tests/graph/siphash_test.cpp.

The function below is written from the algorithm's description (the paper's
initialisation constants, SipRound, c rounds per block, the length byte in the
last block, 0xff into v2, d finalisation rounds). It is first checked against
the published SipHash-2-4 vectors (key 00..0f, messages 00..i-1), then, for
SipHash-1-3 with zero keys, against CPython's own string hash: from Python
3.11 `hash()` of bytes is SipHash-1-3, and PYTHONHASHSEED=0 makes its key
zero. Run it as `PYTHONHASHSEED=0 python3 siphash_vectors.py`.
"""
import os
import sys

MASK = (1 << 64) - 1


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def siphash(c, d, k0, k1, data):
    v0 = k0 ^ 0x736F6D6570736575
    v1 = k1 ^ 0x646F72616E646F6D
    v2 = k0 ^ 0x6C7967656E657261
    v3 = k1 ^ 0x7465646279746573

    def rounds(n):
        nonlocal v0, v1, v2, v3
        for _ in range(n):
            v0 = (v0 + v1) & MASK; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
            v2 = (v2 + v3) & MASK; v3 = rotl(v3, 16); v3 ^= v2
            v0 = (v0 + v3) & MASK; v3 = rotl(v3, 21); v3 ^= v0
            v2 = (v2 + v1) & MASK; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)

    full = len(data) - len(data) % 8
    for i in range(0, full, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v3 ^= m; rounds(c); v0 ^= m
    m = int.from_bytes(data[full:], "little") | ((len(data) & 0xFF) << 56)
    v3 ^= m; rounds(c); v0 ^= m
    v2 ^= 0xFF
    rounds(d)
    return v0 ^ v1 ^ v2 ^ v3


# First, second, third, fourth and last of the published 64-bit vectors.
PUBLISHED_24 = {0: 0x726FDB47DD0E0E31, 1: 0x74F839C593DC67FD, 2: 0x0D6C8009D9A94F5A,
                3: 0x85676696D7FB7E2D, 63: 0x958A324CEB064572}
KEY0 = int.from_bytes(bytes(range(8)), "little")
KEY1 = int.from_bytes(bytes(range(8, 16)), "little")
for n, want in PUBLISHED_24.items():
    assert siphash(2, 4, KEY0, KEY1, bytes(range(n))) == want, n

MESSAGES = [b"", b"\x00", bytes(range(7)), bytes(range(8)), bytes(range(9)), bytes(range(15)),
            bytes(range(16)), bytes(range(64)), b"ov://paper/p1\xff"]
if os.environ.get("PYTHONHASHSEED") == "0" and sys.version_info >= (3, 11):
    for m in MESSAGES[1:]:  # CPython hashes the empty bytes to 0 by rule.
        h = siphash(1, 3, 0, 0, m)
        signed = h - (1 << 64) if h >= 1 << 63 else h
        assert hash(m) == (signed if signed != -1 else -2), m
else:
    print("warning: not cross-checked with CPython's hash", file=sys.stderr)
for m in MESSAGES:
    print(f'{{ "{m.hex()}", 0x{siphash(1, 3, 0, 0, m):016x}ULL }},')
