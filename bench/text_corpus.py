#!/usr/bin/env python3
"""Writes the benchmarks' text corpus: seeded random words, 12 to a line, to a given size.

    text_corpus.py PATH [BYTES=200000000]
"""
import random
import sys

random.seed(1)
words = [''.join(random.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(random.randint(2, 10)))
         for _ in range(5000)]
target = int(sys.argv[2]) if len(sys.argv) > 2 else 200 * 1000 * 1000
with open(sys.argv[1], 'w') as f:
    n = 0
    while n < target:
        line = ' '.join(random.choice(words) for _ in range(12)) + '\n'
        f.write(line)
        n += len(line)
