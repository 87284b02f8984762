#!/usr/bin/env python3
"""Reference figures for the QVT crypto tests, computed with Python's hashlib.

  pbkdf2 PASSWORD_HEX SALT_HEX ITERATIONS   PBKDF2-HMAC-SHA-512, 64 bytes, as hex
  pool SYSTEM_RANDOM COUNT...               the random pool fed by the tests' fixed entropy
                                            source: one hex line per GetBytes(COUNT), then the pool
"""
import hashlib
import sys

POOL = 640


class Pool:
    def __init__(self, system_random):
        self.pool = bytearray(POOL)
        self.w = 0
        self.r = 0
        self.system_random = system_random
        self.random_calls = 0
        self.fast_calls = 0
        self.process_polled = False

    def mix(self):
        for i in range(10):
            d = hashlib.sha512(bytes(self.pool)).digest()
            for j in range(64):
                self.pool[64 * i + j] ^= d[j]

    def add_byte(self, b):
        if self.w == POOL:
            self.w = 0
        self.pool[self.w] = (self.pool[self.w] + b) & 0xFF
        if self.w % 16 == 0:
            self.mix()
        self.w += 1

    def add(self, data):
        for b in data:
            self.add_byte(b)

    def add_value(self, v):
        self.add(v.to_bytes(4, "little"))

    def add_system_random(self):
        if self.system_random:
            c = self.random_calls
            self.random_calls += 1
            self.add(bytes((c * 31 + i * 7) & 0xFF for i in range(POOL)))

    def fast_poll(self):
        remembered = self.w
        first = not self.process_polled
        self.process_polled = True
        self.add_value(0xA5000000 + self.fast_calls)
        self.fast_calls += 1
        if first:
            self.add(b"first-in-process")
        self.add_system_random()
        self.mix()
        self.w = remembered

    def slow_poll(self):
        self.add(bytes((i * 3) & 0xFF for i in range(100)))
        self.add_system_random()
        self.mix()

    def start(self):
        self.fast_poll()
        self.slow_poll()
        self.fast_poll()

    def get_bytes(self, count):
        self.fast_poll()
        out = bytearray(count)
        for i in range(count):
            out[i] = self.pool[self.r]
            self.r = (self.r + 1) % POOL
        for i in range(POOL):
            self.pool[i] ^= 0xFF
        self.fast_poll()
        for i in range(count):
            out[i] ^= self.pool[self.r]
            self.r = (self.r + 1) % POOL
        return bytes(out)


def main(argv):
    if argv[1] == "pbkdf2":
        print(hashlib.pbkdf2_hmac("sha512", bytes.fromhex(argv[2]), bytes.fromhex(argv[3]), int(argv[4]), 64).hex())
    elif argv[1] == "pool":
        p = Pool(argv[2] == "1")
        p.start()
        for count in argv[3:]:
            print(p.get_bytes(int(count)).hex())
        print(bytes(p.pool).hex())
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
