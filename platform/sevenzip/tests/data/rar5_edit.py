#!/usr/bin/env python3
"""Rewrites the block headers of a RAR 5 archive, as other writers make them, from an archive
RAR itself wrote (no RAR writer exists here). Each header's size and CRC are made anew.

  rar5_edit.py IN OUT add-record NAME HEX   add an extra record (type and body, hex) to the
                                            file header of NAME
  rar5_edit.py IN OUT link NAME TYPE TARGET make NAME a link record of TYPE (1 Unix, 2 Windows
                                            symbolic link, 3 junction) to TARGET, no data
  rar5_edit.py IN OUT empty NAME            make the file NAME empty (no data, the CRC of none)
  rar5_edit.py IN OUT solid [first]         mark the archive solid and its files as going on
                                            with the solid stream; with "first" (the first
                                            volume of a set) all but its first file
"""
import sys
import zlib

MARK = b'Rar!\x1a\x07\x01\x00'


def vint(data, at):
    value, shift = 0, 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, at


def put(value):
    out = bytearray()
    while True:
        b = value & 0x7F
        value >>= 7
        out.append(b | 0x80 if value else b)
        if not value:
            return bytes(out)


def blocks(data):
    """(start, header, data bytes, end) of each block after the marker."""
    at = data.index(MARK) + len(MARK)
    while at < len(data):
        size, body = vint(data, at + 4)
        head = data[body:body + size]
        _, p = vint(head, 0)
        flags, p = vint(head, p)
        extra = dsize = 0
        if flags & 1:
            extra, p = vint(head, p)
        if flags & 2:
            dsize, p = vint(head, p)
        htype = head[0]
        yield at, head, data[body + size:body + size + dsize], body + size + dsize
        at = body + size + dsize
        if htype == 5:  # the end of the archive; what follows is kept as it is
            return


def parse(head):
    htype, p = vint(head, 0)
    flags, p = vint(head, p)
    extra = dsize = 0
    if flags & 1:
        extra, p = vint(head, p)
    if flags & 2:
        dsize, p = vint(head, p)
    fields = head[p:len(head) - extra]
    return htype, flags, dsize, fields, head[len(head) - extra:]


def build(htype, flags, dsize, fields, extra):
    flags = (flags | 1) if extra else (flags & ~1)
    head = put(htype) + put(flags) + (put(len(extra)) if extra else b'') + (put(dsize) if flags & 2 else b'')
    head += fields + extra
    size = put(len(head))
    return zlib.crc32(size + head).to_bytes(4, 'little') + size + head


def file_name(fields):
    p = 0
    fflags, p = vint(fields, p)
    _, p = vint(fields, p)  # unpacked size
    _, p = vint(fields, p)  # attributes
    p += (4 if fflags & 2 else 0) + (4 if fflags & 4 else 0)
    _, p = vint(fields, p)  # compression
    _, p = vint(fields, p)  # host
    n, p = vint(fields, p)
    return fields[p:p + n].decode()


def main():
    src, dst, op = sys.argv[1], sys.argv[2], sys.argv[3]
    data = open(src, 'rb').read()
    start = data.index(MARK) + len(MARK)
    out = bytearray(data[:start])
    done = False
    first = True
    tail = start
    for at, head, body, tail in blocks(data):
        htype, flags, dsize, fields, extra = parse(head)
        if htype == 1 and op == 'solid':
            aflags, p = vint(fields, 0)
            fields = put(aflags | 4) + fields[p:]
            out += build(htype, flags, dsize, fields, extra)
            continue
        if htype == 2 and op == 'solid':
            fflags, p = vint(fields, 0)
            p0 = p
            _, p = vint(fields, p)
            _, p = vint(fields, p)
            p += (4 if fflags & 2 else 0) + (4 if fflags & 4 else 0)
            comp, q = vint(fields, p)
            # The first file of the set starts the solid stream; every other file goes on with it.
            if not (first and sys.argv[4:] == ['first']):
                comp |= 0x40
            first = False
            fields = fields[:p] + put(comp) + fields[q:]
            out += build(htype, flags, dsize, fields, extra)
            out += body
            done = True
            continue
        if htype == 2 and op in ('add-record', 'link', 'empty') and file_name(fields) == sys.argv[4]:
            if op == 'empty':
                fflags, p = vint(fields, 0)
                _, q = vint(fields, p)
                attrib_end = vint(fields, q)[1]
                rest = fields[attrib_end:]
                if fflags & 2:
                    times, rest = rest[:4], rest[4:]
                else:
                    times = b''
                if fflags & 4:
                    rest = b'\0\0\0\0' + rest[4:]
                fields = fields[:p] + put(0) + fields[q:attrib_end] + times + rest
                body = b''
                dsize = 0
            elif op == 'add-record':
                record = bytes.fromhex(sys.argv[5])
                extra = extra + put(len(record)) + record
            else:
                # The link record replaces the one the file has.
                kept, p = b'', 0
                while p < len(extra):
                    size, q = vint(extra, p)
                    if vint(extra, q)[0] != 5:
                        kept += extra[p:q + size]
                    p = q + size
                target = sys.argv[6].encode()
                record = put(5) + put(int(sys.argv[5])) + put(0) + put(len(target)) + target
                extra = kept + put(len(record)) + record
                # A link's size is its target's length.
                fflags, p = vint(fields, 0)
                _, q = vint(fields, p)
                fields = fields[:p] + put(len(target)) + fields[q:]
                body = b''
                dsize = 0
            out += build(htype, flags, dsize, fields, extra)
            out += body
            done = True
            continue
        out += data[at:at + 4 + len(put(len(head))) + len(head)] + body
    if not done:
        sys.exit('nothing changed')
    out += data[tail:]
    open(dst, 'wb').write(out)


if __name__ == '__main__':
    main()
