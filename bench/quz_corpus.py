#!/usr/bin/env python3
"""Makes the mixed corpus of the Quz benchmark: the same bytes on every run.

    quz_corpus.py FOLDER [MiB = 200]

About 40% text (a few large logs, many small source-like files), 30% structured binary (record
tables, code-like bytes) and 30% already compressed data (random bytes, deflated text), in many
small files and some large ones.
"""
import array
import os
import random
import sys
import zlib

MiB = 1 << 20


def vocabulary(rng, count):
    letters = 'etaoinshrdlcumwfgypbvkjxqz'
    weights = [12, 9, 8, 8, 7, 7, 6, 6, 6, 4, 4, 3, 3, 2, 2, 2, 2, 2, 2, 1.5, 1, 0.8, 0.2, 0.2, 0.1, 0.1]
    words = []
    for _ in range(count):
        n = min(14, max(1, int(rng.expovariate(1 / 5)) + 1))
        words.append(''.join(rng.choices(letters, weights, k=n)))
    return words


class Text:
    """Words by a Zipf-like law, with punctuation and line breaks: LZMA reaches about 3:1."""

    def __init__(self, rng):
        self.rng = rng
        self.words = vocabulary(rng, 30000)
        self.cum = []
        total = 0.0
        for i in range(len(self.words)):
            total += 1.0 / (i + 8)
            self.cum.append(total)
        seps = [' '] * 40 + [', ', '. ', '\n', '\n    ', '(', ') ', ' = ', ';\n']
        self.seps = seps

    def make(self, size):
        out = []
        n = 0
        while n < size:
            words = self.rng.choices(self.words, cum_weights=self.cum, k=4096)
            seps = self.rng.choices(self.seps, k=4096)
            piece = ''.join(w + s for w, s in zip(words, seps))
            out.append(piece)
            n += len(piece)
        return ''.join(out).encode()[:size]

    def log(self, size, start):
        """Log lines: a timestamp, a level, a message."""
        out = []
        n = 0
        t = start
        levels = ['INFO', 'INFO', 'INFO', 'DEBUG', 'WARN', 'ERROR']
        words = self.make(size).replace(b'\n', b' ').decode()
        at = 0
        while n < size:
            length = self.rng.randint(20, 120)
            body = words[at:at + length]
            at = (at + length) % max(1, len(words) - 120)
            t += self.rng.randint(1, 5000)
            line = '%d.%03d %-5s [worker-%d] %s\n' % (t // 1000, t % 1000, self.rng.choice(levels),
                                                      self.rng.randint(1, 16), body)
            out.append(line)
            n += len(line)
        return ''.join(out).encode()[:size]


def skewed_table(rng, spread):
    """A byte translation that makes uniform random bytes follow a skewed law."""
    common = rng.sample(range(256), spread)
    table = bytearray(256)
    for i in range(256):
        # Half the values land on the few common bytes, the rest spread over all.
        table[i] = common[i % spread] if i < 192 else rng.randrange(256)
    return bytes(table)


def binary(rng, size):
    """Record tables (counters, strides, small fields, tags) and code-like runs."""
    out = bytearray()
    table = skewed_table(rng, 24)
    while len(out) < size:
        if rng.random() < 0.6:
            n = rng.randint(2000, 40000)
            rec = array.array('I', bytes(16 * n))
            base = rng.randrange(1 << 24)
            rec[0::4] = array.array('I', range(base, base + n))
            step = rng.choice([4, 8, 12, 24, 64])
            rec[1::4] = array.array('I', range(base * 3, base * 3 + n * step, step))
            small = rng.randbytes(n).translate(table)
            rec[2::4] = array.array('I', list(small))
            rec[3::4] = array.array('I', [rng.randrange(1 << 32)] * n)
            out += rec.tobytes()
        else:
            n = rng.randint(4096, 200000)
            code = bytearray(rng.randbytes(n).translate(table))
            # Repeated instruction-like sequences and addresses.
            for _ in range(n // 64):
                at = rng.randrange(n - 16)
                code[at:at + 8] = b'\x48\x8b\x45\xf8\x48\x89\xc7\xe8'
            out += code
    return bytes(out[:size])


def main():
    folder = sys.argv[1]
    total = int(float(sys.argv[2]) * MiB) if len(sys.argv) > 2 else 200 * MiB
    rng = random.Random(20261212)
    text = Text(rng)
    plan = []  # (path, kind, size)

    def share(part):
        return int(total * part)

    # Text: four large logs and many small files.
    for i in range(4):
        plan.append(('text/logs/service%d.log' % i, 'log', share(0.06)))
    left = share(0.16)
    i = 0
    while left > 0:
        size = min(left, int(rng.lognormvariate(8.6, 1.0)) + 1)
        plan.append(('text/src/m%02d/file%04d.txt' % (i % 37, i), 'text', size))
        left -= size
        i += 1
    # Binary: three large files and many small ones.
    for i in range(3):
        plan.append(('bin/data%d.db' % i, 'bin', share(0.06)))
    left = share(0.12)
    i = 0
    while left > 0:
        size = min(left, int(rng.lognormvariate(9.5, 1.2)) + 1)
        plan.append(('bin/lib/m%02d/obj%04d.o' % (i % 23, i), 'bin', size))
        left -= size
        i += 1
    # Already compressed: random bytes in large files, deflated text in medium ones.
    for i in range(2):
        plan.append(('packed/media%d.bin' % i, 'random', share(0.08)))
    left = share(0.14)
    i = 0
    while left > 0:
        size = min(left, int(rng.lognormvariate(11.5, 0.8)) + 1)
        plan.append(('packed/docs/doc%03d.z' % i, 'deflate', size))
        left -= size
        i += 1

    for path, kind, size in plan:
        full = os.path.join(folder, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if kind == 'log':
            data = text.log(size, rng.randrange(1 << 40))
        elif kind == 'text':
            data = text.make(size)
        elif kind == 'bin':
            data = binary(rng, size)
        elif kind == 'random':
            data = rng.randbytes(size)
        else:
            raw = text.make(size * 3)
            data = zlib.compress(raw, 6)
            while len(data) < size:
                data += zlib.compress(text.make(size), 6)
            data = data[:size]
        with open(full, 'wb') as f:
            f.write(data)
        os.utime(full, (1700000000, 1700000000))
    print('%d files, %.1f MiB' % (len(plan), sum(p[2] for p in plan) / MiB))


if __name__ == '__main__':
    main()
