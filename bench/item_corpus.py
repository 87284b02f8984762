#!/usr/bin/env python3
"""Writes the seeded item of the index benchmarks: words with random bytes between them, which
deflate packs about 3:1.

    item_corpus.py PATH MIB
"""
import random
import sys

random.seed(18)
words = [bytes(random.choice(b'etaoinshrdlucmfwypvbgkqjxz') for _ in range(random.randint(2, 10))) for _ in range(1000)]
total = int(sys.argv[2]) << 20
with open(sys.argv[1], 'wb') as out:
    done = 0
    while done < total:
        block = bytearray()
        while len(block) < 1 << 20:
            block += random.choice(words)
            block += random.randbytes(1) if random.random() < 0.05 else b' '
        block = block[:min(1 << 20, total - done)]
        out.write(block)
        done += len(block)
