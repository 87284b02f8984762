#!/usr/bin/env python3
"""Writes optical image fixtures from an ISO or PCM made by the tests, following the container
layouts the optical image object reads: raw sector layouts, MDS/MDF, NRG, BlindWrite, ISZ, WAV.

  raw ISO OUT LAYOUT            LAYOUT: mode1 | mode2f1 | 2336s | 2336 | 2448
  mds DATA OUT.mds NAME SECTOR [--version MAJOR.MINOR] [--audio TRACKS] [--tracks N]
  nrg DATA OUT FORM CHUNK MODE [--audio TRACKS]     FORM: ner5|nero, CHUNK: none|daoi|daox
  isz ISO OUT.isz CHUNK KINDS [--segment BYTES] [--aes N --password P] [--no-pointers]
      [--set FIELD=VALUE ...]
  prepend DATA OUT BYTES        BYTES zero bytes, then DATA
  wav PCM OUT [--list] [--format TAG:CHANNELS:BITS]
  pcm OUT SECONDS SEED          16-bit stereo noise-like PCM (whole sectors not required)
Several commands may be given in one run, separated by ";;".
"""
import argparse
import bz2
import os
import struct
import sys
import zlib

MASK = bytes([0xB6, 0x8C, 0xA5, 0xDE])
SYNC = b"\x00" + b"\xff" * 10 + b"\x00"


def bcd(v):
    return ((v // 10) << 4) | (v % 10)


def header(lba, mode):
    s = lba + 150
    return SYNC + bytes([bcd(s // 4500), bcd(s // 75 % 60), bcd(s % 75), mode])


def raw(args):
    data = open(args.iso, "rb").read()
    out = bytearray()
    for index in range(len(data) // 2048):
        user = data[index * 2048:(index + 1) * 2048]
        lba = index + args.offset
        if args.layout == "mode1":
            out += header(lba, 1) + user + bytes(288)
        elif args.layout == "mode2f1":
            out += header(lba, 2) + bytes(8) + user + bytes(280)
        elif args.layout == "2336s":
            out += bytes(8) + user + bytes(280)
        elif args.layout == "2336":
            # Mode 2 formless: user data right after the header.
            out += user + bytes(288)
        elif args.layout == "2448":
            out += header(lba, 1) + user + bytes(288) + bytes([lba & 0xFF]) * 96
        elif args.layout == "mode2f1x":
            out += header(lba, 2) + bytes(8) + user + bytes(280)
    open(args.out, "wb").write(out)


def msf(sector):
    return sector // 4500, sector // 75 % 60, sector % 75


def mds(args):
    major, minor = (int(x) for x in args.version.split("."))
    size = os.path.getsize(args.data)
    if major >= 2:
        open(args.out, "wb").write(b"MEDIA DESCRIPTOR" + bytes([major, minor]) + bytes(200))
        return
    sector = args.sector
    sectors = args.sectors or size // sector
    tracks = [int(t) for t in args.audio.split(",")] if args.audio else [0] * args.tracks
    audio = bool(args.audio)
    n = len(tracks) + 1
    session_at, tracks_at = 88, 112
    name_at = tracks_at + n * 80
    head = bytearray(88)
    head[0:16] = b"MEDIA DESCRIPTOR"
    head[16], head[17] = major, minor
    struct.pack_into("<H", head, 20, 1)
    struct.pack_into("<I", head, 80, session_at)
    session = bytearray(24)
    struct.pack_into("<iI", session, 0, -150, sectors)
    session[10] = n
    struct.pack_into("<H", session, 14, len(tracks))
    struct.pack_into("<I", session, 20, tracks_at)
    blocks = bytearray()
    for i, start in enumerate(tracks + [sectors]):
        b = bytearray(80)
        b[0] = 1 if audio else 2
        b[2] = 0x10 if audio else 0x14
        b[4] = i + 1 if i < len(tracks) else 0xA2
        b[9:12] = bytes(msf(start + 150))
        struct.pack_into("<H", b, 16, sector)
        struct.pack_into("<I", b, 52, name_at)
        blocks += b
    name = args.name.encode("utf-16-le") + b"\0\0" if (major == 1 and minor >= 5) else args.name.encode() + b"\0"
    open(args.out, "wb").write(bytes(head + session + blocks) + name)


def nrg(args):
    data = open(args.data, "rb").read()
    sector = {0x00: 2048, 0x02: 2048, 0x03: 2336, 0x05: 2352, 0x07: 2352, 0x0F: 2448, 0x10: 2448}[args.mode]
    if args.sector:
        sector = args.sector
    start = len(data)
    chunks = bytearray()
    if args.chunk != "none":
        tracks = [int(t) for t in args.audio.split(",")] if args.audio else [0]
        ends = tracks[1:] + [len(data) // sector]
        wide = args.chunk == "daox"
        entry = 42 if wide else 30
        body = bytearray(22 + entry * len(tracks))
        body[20], body[21] = 1, len(tracks)
        for i, (first, end) in enumerate(zip(tracks, ends)):
            e = bytearray(entry)
            struct.pack_into(">I", e, 10, sector)
            e[14] = args.mode
            if wide:
                struct.pack_into(">QQ", e, 26, first * sector, end * sector)
            else:
                struct.pack_into(">II", e, 22, first * sector, end * sector)
            body[22 + i * entry:22 + (i + 1) * entry] = e
        chunks += (b"DAOX" if wide else b"DAOI") + struct.pack(">I", len(body)) + body
    chunks += b"END!" + bytes(4)
    if args.form == "ner5":
        trailer = b"NER5" + struct.pack(">Q", start)
    else:
        trailer = bytes(4) + b"NERO" + struct.pack(">I", start)
    open(args.out, "wb").write(data + chunks + trailer)


def isz(args):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    data = open(args.iso, "rb").read()
    sector = args.sector
    total = len(data) // sector
    chunk = args.chunk
    count = (total + chunk // sector - 1) // (chunk // sector)
    kinds = args.kinds.split(",")
    key = None
    if args.aes:
        keylen = {2: 16, 3: 24, 4: 32}[args.aes]
        key = args.password.encode()[:31][:keylen].ljust(keylen, b"\0")

    def encrypt(b):
        if not key:
            return b
        whole = len(b) & ~15
        enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
        return enc.update(b[:whole]) + enc.finalize() + b[whole:]

    stream = bytearray()
    pointers = bytearray()
    turn = 0
    for i in range(count):
        piece = data[i * chunk:(i + 1) * chunk]
        if "zero" in kinds and piece.count(0) == len(piece):
            kind, stored = 0x00, b""
            size = len(piece)
        else:
            others = [k for k in kinds if k != "zero"]
            k = others[turn % len(others)]
            turn += 1
            if args.no_pointers:
                k = "stored"
            if k == "stored":
                kind, stored = 0x40, piece
            elif k == "zlib":
                kind, stored = 0x80, zlib.compress(piece, 9)
            else:
                kind, stored = 0xC0, bz2.compress(piece, 9)
            if len(stored) >= len(piece):
                kind, stored = 0x40, piece  # as a writer does with data that does not shrink
            stored = encrypt(stored)
            size = len(stored)
        stream += stored
        pointers += bytes([size & 0xFF, (size >> 8) & 0xFF, ((size >> 16) & 0x3F) | kind])
    pointer_length = 3
    head = bytearray(64)
    head_size = 64
    head[0:4] = b"IsZ!"
    head[4] = head_size
    head[5] = 1
    struct.pack_into("<H", head, 10, sector)
    struct.pack_into("<I", head, 12, total)
    head[16] = args.aes or 0
    struct.pack_into("<Q", head, 17, args.segment)
    struct.pack_into("<I", head, 25, count)
    struct.pack_into("<I", head, 29, chunk)
    head[33] = pointer_length
    files = []
    if args.no_pointers:
        # Every chunk stored; segments computed by the reader from the segment size.
        struct.pack_into("<III", head, 35, 0, 0, head_size)
        if args.segment:
            rest, first = bytes(stream), True
            while rest:
                room = args.segment - head_size
                files.append(bytes(head) + rest[:room])
                rest = rest[room:]
        else:
            files.append(bytes(head) + bytes(stream))
    else:
        table = bytes(b ^ MASK[j % 4] for j, b in enumerate(pointers))
        pointer_at = head_size
        segments = []
        seg_table_len = 0
        if args.segment:
            seg_table_len = 24 * 101
        data_at = pointer_at + len(table) + seg_table_len
        struct.pack_into("<III", head, 35, pointer_at, pointer_at + len(table) if args.segment else 0, data_at)
        if args.segment:
            starts, sizes, at = [], [], 0
            for i in range(count):
                b = pointers[i * 3:i * 3 + 3]
                size = b[0] | b[1] << 8 | (b[2] & 0x3F) << 16
                starts.append(at)
                sizes.append(size if b[2] & 0xC0 else 0)
                at += sizes[-1]
            # File k holds stream bytes [lo, hi); chunks belong to the file they start in.
            bounds, lo, room = [], 0, args.segment - data_at
            while lo < len(stream):
                bounds.append((lo, min(lo + room, len(stream))))
                lo += room
                room = args.segment - 64
            owner = []
            for i in range(count):
                k = next((k for k, (l, h) in enumerate(bounds) if l <= starts[i] < h), len(bounds) - 1)
                owner.append(k)
            left_prev = 0
            for k, (l, h) in enumerate(bounds):
                mine = [i for i in range(count) if owner[i] == k]
                last = mine[-1]
                left = max(0, starts[last] + sizes[last] - h)
                off = data_at if k == 0 else 64 + left_prev
                segments.append((args.segment, len(mine), mine[0], off, left))
                left_prev = left
            seg_bytes = bytearray()
            for (ssize, n, first, off, left) in segments:
                seg_bytes += struct.pack("<QIIII", ssize, n, first, off, left)
            seg_bytes = bytes(seg_bytes).ljust(seg_table_len, b"\0")
            seg_bytes = bytes(b ^ MASK[j % 4] for j, b in enumerate(seg_bytes))
            files.append(bytes(head) + table + seg_bytes + bytes(stream[bounds[0][0]:bounds[0][1]]))
            for (l, h) in bounds[1:]:
                files.append(bytes(64) + bytes(stream[l:h]))
        else:
            files.append(bytes(head) + table + bytes(stream))
    for f in args.set or []:
        name, value = f.split("=")
        value = int(value, 0)
        b = bytearray(files[0])
        offsets = {"version": (5, "<b"), "sector": (10, "<H"), "total": (12, "<I"), "chunks": (25, "<I"),
                   "chunksize": (29, "<I"), "ptrlen": (33, "<B"), "segoffset": (39, "<I"), "dataoffset": (43, "<I"),
                   "encryption": (16, "<B")}
        off, fmt = offsets[name]
        struct.pack_into(fmt, b, off, value)
        files[0] = bytes(b)
    base = args.out[:args.out.rfind(".") + 1]
    for k, f in enumerate(files):
        open(args.out if k == 0 else "%si%02d" % (base, k), "wb").write(f)


def prepend(args):
    open(args.out, "wb").write(bytes(args.bytes) + open(args.data, "rb").read())


def wav(args):
    pcm = open(args.pcm, "rb").read()
    tag, channels, bits = (int(x) for x in args.format.split(":"))
    fmt = struct.pack("<HHIIHH", tag, channels, 44100, 44100 * channels * bits // 8, channels * bits // 8, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt
    if args.list:
        info = b"INFOISFT" + struct.pack("<I", 6) + b"jxtst\0"
        body += b"LIST" + struct.pack("<I", len(info)) + info
    body += b"data" + struct.pack("<I", len(pcm)) + pcm
    open(args.out, "wb").write(b"RIFF" + struct.pack("<I", len(body)) + body)


def pcm(args):
    frames = int(args.seconds * 44100)
    x = args.seed * 2654435761 & 0xFFFFFFFF
    out = bytearray(frames * 4)
    for i in range(frames * 2):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        v = ((x >> 16) & 0xFFFF) - 32768
        struct.pack_into("<h", out, i * 2, v // 4)
    open(args.out, "wb").write(out)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    a = sub.add_parser("raw"); a.add_argument("iso"); a.add_argument("out"); a.add_argument("layout")
    a.add_argument("--offset", type=int, default=0)
    a = sub.add_parser("mds"); a.add_argument("data"); a.add_argument("out"); a.add_argument("name")
    a.add_argument("sector", type=int); a.add_argument("--version", default="1.3"); a.add_argument("--audio")
    a.add_argument("--tracks", type=int, default=1); a.add_argument("--sectors", type=int)
    a = sub.add_parser("nrg"); a.add_argument("data"); a.add_argument("out"); a.add_argument("form")
    a.add_argument("chunk"); a.add_argument("mode", type=lambda v: int(v, 0)); a.add_argument("--audio")
    a.add_argument("--sector", type=int)
    a = sub.add_parser("isz"); a.add_argument("iso"); a.add_argument("out"); a.add_argument("chunk", type=int)
    a.add_argument("kinds"); a.add_argument("--segment", type=int, default=0); a.add_argument("--aes", type=int)
    a.add_argument("--password", default=""); a.add_argument("--no-pointers", action="store_true")
    a.add_argument("--sector", type=int, default=2048); a.add_argument("--set", action="append")
    a = sub.add_parser("prepend"); a.add_argument("data"); a.add_argument("out"); a.add_argument("bytes", type=int)
    a = sub.add_parser("wav"); a.add_argument("pcm"); a.add_argument("out"); a.add_argument("--list", action="store_true")
    a.add_argument("--format", default="1:2:16")
    a = sub.add_parser("pcm"); a.add_argument("out"); a.add_argument("seconds", type=float); a.add_argument("seed", type=int)
    # Several commands in one run, separated by ";;" (starting Python is the slow part).
    argv, command = sys.argv[1:], []
    for word in argv + [";;"]:
        if word != ";;":
            command.append(word)
            continue
        if command:
            args = p.parse_args(command)
            globals()[args.cmd](args)
        command = []


if __name__ == "__main__":
    main()
