#!/usr/bin/env python3
"""Makes TOP a differencing VDI over BASE (a dynamic VDI qemu-img made), as a snapshot is: its own
identity, BASE's identity as its parent, no blocks of its own. With --by-id, BASE is renamed to its
identifier beside TOP, where a snapshot's parent is found; the new path is printed.

    vdi_snapshot.py [--by-id] BASE TOP
"""
import os
import struct
import sys
import uuid

args = sys.argv[1:]
by_id = args[:1] == ['--by-id']
base_path, top_path = args[1:] if by_id else args
with open(base_path, 'rb') as f:
    base = f.read()
map_at, data_at = struct.unpack_from('<II', base, 0x154)
count = struct.unpack_from('<I', base, 0x180)[0]
h = bytearray(base[:data_at])
struct.pack_into('<I', h, 0x4C, 4)  # differencing
h[0x188:0x198] = uuid.uuid4().bytes_le
h[0x198:0x1A8] = uuid.uuid4().bytes_le
h[0x1A8:0x1B8] = base[0x188:0x198]
h[0x1B8:0x1C8] = base[0x198:0x1A8]
h[map_at:map_at + 4 * count] = b'\xff' * (4 * count)  # every block read from the parent
struct.pack_into('<I', h, 0x184, 0)
with open(top_path, 'wb') as f:
    f.write(h)
if by_id:
    named = os.path.join(os.path.dirname(os.path.abspath(top_path)),
                         '{%s}.vdi' % uuid.UUID(bytes_le=base[0x188:0x198]))
    os.rename(base_path, named)
    print(named)
