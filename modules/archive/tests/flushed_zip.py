# A ZIP of one deflated item a.txt written by hand, and a copy of the same size whose stream is
# damaged at BAD: the stream is flushed to a byte boundary there, where the copy gets a block of
# the reserved type.
#   flushed_zip.py DATA BAD OUT      (writes OUT and OUT.damaged)
import struct, sys, zlib

data, bad, out = open(sys.argv[1], 'rb').read(), int(sys.argv[2]), sys.argv[3]
c = zlib.compressobj(6, zlib.DEFLATED, -15)
head = c.compress(data[:bad]) + c.flush(zlib.Z_FULL_FLUSH)
packed = head + c.compress(data[bad:]) + c.flush()


def write(name, packed):
    crc, n = zlib.crc32(data), b'a.txt'
    local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0x21, crc, len(packed), len(data), len(n), 0) + n
    central = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 0x21, crc, len(packed), len(data),
                          len(n), 0, 0, 0, 0, 0, 0) + n
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(central), len(local) + len(packed), 0)
    open(name, 'wb').write(local + packed + central + end)


write(out, packed)
d = bytearray(packed)
d[len(head)] = 0x07  # last block, reserved type
write(out + '.damaged', bytes(d))
