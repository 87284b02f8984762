#!/usr/bin/env python3
"""Writes a UDF image of a folder, for the disc tests: no Debian tool fills a UDF 2.50 or 2.60
volume (mkudffs makes empty ones, genisoimage only 1.02 without links), and this kernel has no
udf driver to fill one through.

  udf_image.py TREE OUT [--rev 0x0102|0x0150|0x0201|0x0250|0x0260] [--zone MINUTES] [--block 512|2048]
                        [--vat] [--rename SOURCE=RECORDED ...]

What it records, as UDF writers do: each file's modification, access and attribute times as local
time at the zone given (minutes east of UTC) with that offset, its permissions, symbolic links as
path components, hard links as one entry named twice (its link count), small files and folders
inside their entries, larger ones in extents of under 1 GiB (so a file over 4 GiB has several),
holes of the source left unwritten in OUT (a sparse image). From 2.50 on, entries and folders
live in the metadata partition (a metadata file and its mirror) and file bytes in the physical
partition. With --vat (before 2.50) it is a write-once disc's volume: entries and folders in a
virtual partition that the virtual allocation table, the image's last block, maps. It prints where
things are: "entry OFFSET PATH", "data OFFSET PATH", "metadata OFFSET"
and "mirror OFFSET" (image bytes), for tests that damage them.
"""
import argparse
import os
import stat
import struct
import sys
import time

BS = 2048                 # the block (sector) size, --block
PART_START = 272          # first sector of the partition
MAIN_VDS, RESERVE_VDS, INTEGRITY = 96, 224, 128


def crc_itu(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


class Image:
    def __init__(self, rev, zone):
        self.rev = rev
        self.zone = zone
        self.version = 2 if rev < 0x0200 else 3

    def tag(self, ident, body, location):
        """A descriptor: tag, then body (the tag's 16 bytes are made here)."""
        crc = crc_itu(body)
        head = struct.pack("<HHBBHHHI", ident, self.version, 0, 0, 0, crc, len(body), location)
        checksum = sum(head[i] for i in range(16) if i != 4) & 0xFF
        return head[:4] + bytes([checksum]) + head[5:] + body

    def timestamp(self, seconds):
        t = time.gmtime(int(seconds) + self.zone * 60)
        frac = seconds - int(seconds)
        centi, rest = int(frac * 100), frac * 100 - int(frac * 100)
        hundreds = int(rest * 100)
        micro = int((rest * 100 - hundreds) * 100)
        zone = (1 << 12) | (self.zone & 0xFFF)
        return struct.pack("<HhBBBBBBBB", zone, t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                           centi, hundreds, micro)

    def regid(self, ident, udf=False):
        suffix = struct.pack("<HB", self.rev, 0) if udf else b""
        return b"\0" + ident.encode().ljust(23, b"\0") + suffix.ljust(8, b"\0")


RENAMED = {}              # --rename: a source name recorded as another


def cs0(name):
    name = RENAMED.get(name, name)
    if all(ord(c) < 256 for c in name):
        return b"\x08" + name.encode("latin-1")
    # A source name's bytes that are not UTF-8 are recorded as lone surrogates, as writers on
    # Linux record them.
    return b"\x10" + name.encode("utf-16-be", "surrogatepass")


def dstring(text, length):
    d = cs0(text) if text else b""
    return d.ljust(length - 1, b"\0") + bytes([len(d)])


def charspec():
    return b"\0" + b"OSTA Compressed Unicode".ljust(63, b"\0")


def long_ad(length, block, partition):
    return struct.pack("<IIH", length, block, partition) + b"\0" * 6


def link_components(target):
    out = b""
    if target.startswith("/"):
        out += struct.pack("<BBH", 2, 0, 0)
    for part in target.split("/"):
        if part in ("", "."):
            if part == ".":
                out += struct.pack("<BBH", 4, 0, 0)
            continue
        if part == "..":
            out += struct.pack("<BBH", 3, 0, 0)
            continue
        name = cs0(part)
        out += struct.pack("<BBH", 5, len(name), 0) + name
    return out


class Entry:
    def __init__(self, path, st):
        self.path, self.st = path, st
        self.names = 0          # FIDs naming it
        self.children = []      # (name, Entry)
        self.icb = None         # block in the metadata space
        self.data = None        # embedded bytes, or None
        self.extents = []       # (physical block, bytes) or in the metadata space for folders


def build(tree):
    seen = {}

    def visit(path):
        st = os.lstat(path)
        key = (st.st_dev, st.st_ino)
        if not stat.S_ISDIR(st.st_mode) and key in seen:
            e = seen[key]
            e.names += 1
            return e
        e = Entry(path, st)
        e.names = 1
        seen[key] = e
        if stat.S_ISDIR(st.st_mode):
            for name in sorted(os.listdir(path)):
                e.children.append((name, visit(os.path.join(path, name))))
        return e

    return visit(tree)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tree")
    ap.add_argument("out")
    ap.add_argument("--rev", default="0x0201")
    ap.add_argument("--zone", type=int, default=0)
    ap.add_argument("--block", type=int, default=2048, choices=(512, 1024, 2048))
    ap.add_argument("--vat", action="store_true")
    ap.add_argument("--rename", action="append", default=[], metavar="SOURCE=RECORDED",
                    help="records a source name as another, which may hold what no Linux name holds (a '/')")
    args = ap.parse_args()
    for pair in args.rename:
        source, recorded = pair.split("=", 1)
        RENAMED[source] = recorded
    global BS, MAX_EXTENT
    BS = args.block
    MAX_EXTENT = (1 << 30) - BS   # the largest extent length that is whole blocks under 1 GiB
    rev = int(args.rev, 16)
    img = Image(rev, args.zone)
    metadata = rev >= 0x0250
    vat = args.vat
    if vat and metadata:
        sys.exit("udf_image.py: --vat is written for revisions before 2.50")
    efe = rev >= 0x0200
    header = 216 if efe else 176
    root = build(args.tree)

    entries = []

    def collect(e):
        if e.icb is None:
            e.icb = -1
            entries.append(e)
            for _, c in e.children:
                collect(c)

    collect(root)
    # The metadata space: the file set descriptor at 0, one block per entry, then folders too large
    # for their entries. Without a metadata partition it is the start of the physical partition.
    meta_next = 1
    for e in entries:
        e.icb = meta_next
        meta_next += 1
    ad_kind = 1 if metadata or vat else 0   # long (file bytes in the other partition) or short

    def fids(e, parent, positions):
        """The folder's identifier descriptors, starting at byte positions[0] of block positions[1]."""
        out = b""
        base_block, base = positions
        records = [(b"", parent, 0x0A)] + [(cs0(n), c, 0x02 if stat.S_ISDIR(c.st.st_mode) else 0) for n, c in e.children]
        for name, child, chars in records:
            block = base_block + (base + len(out)) // BS if base_block is not None else e.icb
            part = 1 if metadata or vat else 0
            body = struct.pack("<HBB", 1, chars, len(name)) + long_ad(BS, child.icb, part) + struct.pack("<H", 0) + name
            length = (16 + len(body) + 3) // 4 * 4
            body = body.ljust(length - 16, b"\0")
            out += img.tag(257, body, block)
        return out

    parents = {id(root): root}
    for e in entries:
        for _, c in e.children:
            if stat.S_ISDIR(c.st.st_mode):
                parents[id(c)] = e
    room = BS - header
    for e in entries:
        if stat.S_ISDIR(e.st.st_mode):
            d = fids(e, parents[id(e)], (None, 0))
            if len(d) <= room:
                e.data = d
            else:
                blocks = (len(d) + BS - 1) // BS
                e.extents = [(meta_next, len(d))]
                e.dirbytes = fids(e, parents[id(e)], (meta_next, 0))
                meta_next += blocks
        elif stat.S_ISLNK(e.st.st_mode):
            e.data = link_components(os.readlink(e.path))
        elif e.st.st_size <= room - 64:
            with open(e.path, "rb") as f:
                e.data = f.read()
    meta_blocks = meta_next
    # Physical blocks: with a metadata partition, its file's entry, the mirror's, then both copies.
    if metadata:
        meta_file, mirror_file = 0, 1
        meta_at, mirror_at = 2, 2 + meta_blocks
        phys_next = 2 + 2 * meta_blocks
    else:
        meta_at = 0
        phys_next = meta_blocks
    for e in entries:
        if stat.S_ISREG(e.st.st_mode) and e.data is None:
            size = e.st.st_size
            e.extents = []
            at = 0
            while at < size:
                n = min(MAX_EXTENT, size - at)
                e.extents.append((phys_next + at // BS, n))
                at += n
            phys_next += (size + BS - 1) // BS
    if vat:
        # The table (virtual block k is physical block k), then its entry in the last block.
        table = b"".join(struct.pack("<I", k) for k in range(meta_blocks))
        if rev >= 0x0200:
            table = struct.pack("<HH", 152, 0) + dstring("JXTEST", 128) + \
                struct.pack("<IIIHHHH", 0xFFFFFFFF, len(entries), 0, rev, rev, rev, 0) + table
        else:
            table += img.regid("*UDF Virtual Alloc Tbl", True) + struct.pack("<I", 0xFFFFFFFF)
        vat_data = phys_next
        vat_icb = vat_data + (len(table) + BS - 1) // BS
        part_length = vat_icb + 1
        total = PART_START + part_length
    else:
        part_length = phys_next + 16
        total = PART_START + part_length + 1

    out = open(args.out, "wb")
    out.truncate(total * BS)

    def put(sector, data):
        out.seek(sector * BS)
        out.write(data)

    def meta_sector(block):
        return PART_START + meta_at + block

    # Volume recognition, descriptors, anchor.
    nsr = "NSR02" if rev < 0x0200 else "NSR03"
    for i, ident in enumerate(("BEA01", nsr, "TEA01")):
        put((32768 + 2048 * i) // BS, b"\0" + ident.encode() + b"\x01")
    now = img.timestamp(root.st.st_mtime)
    maps = struct.pack("<BBHH", 1, 6, 1, 0)
    if vat:
        maps += struct.pack("<BBH", 2, 64, 0) + img.regid("*UDF Virtual Partition", True) + struct.pack("<HH24x", 1, 0)
    if metadata:
        maps += struct.pack("<BBH", 2, 64, 0) + img.regid("*UDF Metadata Partition", True) + \
            struct.pack("<HHIIIIHB5x", 1, 0, meta_file, mirror_file, 0xFFFFFFFF, 32, 1, 0)
    for base in (MAIN_VDS, RESERVE_VDS):
        pvd = struct.pack("<II", 1, 0) + dstring("JXTEST", 32) + struct.pack("<HHHHII", 1, 1, 2, 2, 1, 1) + \
            dstring("JXTEST", 128) + charspec() + charspec() + b"\0" * 16 + img.regid("*jxtest") + now + \
            img.regid("*jxtest") + b"\0" * 64 + struct.pack("<IH", 0, 0)
        put(base, img.tag(1, pvd.ljust(496, b"\0"), base))
        pd = struct.pack("<IHH", 2, 1, 0) + img.regid("+" + nsr) + b"\0" * 128 + \
            struct.pack("<III", 1, PART_START, part_length) + img.regid("*jxtest") + b"\0" * 128
        put(base + 1, img.tag(5, pd.ljust(496, b"\0"), base + 1))
        lvd = struct.pack("<I", 3) + charspec() + dstring("JXTEST", 128) + struct.pack("<I", BS) + \
            img.regid("*OSTA UDF Compliant", True) + long_ad(BS, 0, 1 if metadata or vat else 0) + \
            struct.pack("<II", len(maps), 2 if metadata or vat else 1) + img.regid("*jxtest") + b"\0" * 128 + \
            struct.pack("<II", 2 * BS, INTEGRITY) + maps
        put(base + 2, img.tag(6, lvd, base + 2))
        put(base + 3, img.tag(7, struct.pack("<II", 4, 0), base + 3))
        put(base + 4, img.tag(8, b"\0" * 496, base + 4))
    dirs = sum(1 for e in entries if stat.S_ISDIR(e.st.st_mode))
    nparts = 2 if metadata or vat else 1
    lvid = now + struct.pack("<I", 1) + b"\0" * 8 + struct.pack("<Q", 16 + len(entries)).ljust(32, b"\0") + \
        struct.pack("<II", nparts, 46) + struct.pack("<I", 0) * nparts + struct.pack("<I", part_length) * nparts + \
        img.regid("*jxtest") + struct.pack("<IIHHH", len(entries) - dirs, dirs, rev, rev, rev)
    put(INTEGRITY, img.tag(9, lvid, INTEGRITY))
    put(INTEGRITY + 1, img.tag(8, b"\0" * 496, INTEGRITY + 1))
    avdp = struct.pack("<IIII", 16 * BS, MAIN_VDS, 16 * BS, RESERVE_VDS)
    for anchor in (256,) if vat else (256, total - 1):
        put(anchor, img.tag(2, avdp.ljust(496, b"\0"), anchor))

    part = 1 if metadata or vat else 0
    fsd = now + struct.pack("<HHIIII", 3, 3, 1, 1, 0, 0) + charspec() + dstring("JXTEST", 128) + charspec() + \
        dstring("JXTEST", 32) + b"\0" * 64 + long_ad(BS, root.icb, part) + img.regid("*OSTA UDF Compliant", True) + \
        b"\0" * 32
    meta_image = {0: img.tag(256, fsd.ljust(496, b"\0"), 0)}

    def entry(e, icb_block, file_type, data, extents, extent_part):
        st = e.st
        flags = 3 if data is not None else ad_kind
        flags |= (0x40 if st.st_mode & stat.S_ISUID else 0) | (0x80 if st.st_mode & stat.S_ISGID else 0) | \
            (0x100 if st.st_mode & stat.S_ISVTX else 0)
        m = st.st_mode
        perms = (m & 7) | ((m >> 3 & 7) << 5) | ((m >> 6 & 7) << 10)
        icbtag = struct.pack("<IHHHBB6sH", 0, 4, 0, 1, 0, file_type, b"\0" * 6, flags)
        size = len(data) if data is not None else sum(n for _, n in extents)
        if file_type == 5 and data is None:
            size = st.st_size
        if data is not None:
            ads = data
        else:
            ads = b""
            for block, n in extents:
                if ad_kind == 1:
                    ads += long_ad(n, block, extent_part)
                else:
                    ads += struct.pack("<II", n, block)
        blocks = sum((n + BS - 1) // BS for _, n in extents) if data is None else 0
        links = e.names if file_type != 4 else 1 + sum(1 for _, c in e.children if stat.S_ISDIR(c.st.st_mode))
        common = icbtag + struct.pack("<IIIHBBIQ", st.st_uid, st.st_gid, perms, links, 0, 0, 0, size)
        if efe:
            body = common + struct.pack("<QQ", size, blocks) + img.timestamp(st.st_atime) + \
                img.timestamp(st.st_mtime) + img.timestamp(st.st_mtime) + img.timestamp(st.st_ctime) + \
                struct.pack("<II", 1, 0) + b"\0" * 32 + img.regid("*jxtest") + \
                struct.pack("<QII", 16 + icb_block, 0, len(ads)) + ads
            ident = 266
        else:
            body = common + struct.pack("<Q", blocks) + img.timestamp(st.st_atime) + img.timestamp(st.st_mtime) + \
                img.timestamp(st.st_ctime) + struct.pack("<I", 1) + b"\0" * 16 + img.regid("*jxtest") + \
                struct.pack("<QII", 16 + icb_block, 0, len(ads)) + ads
            ident = 261
        assert 16 + len(body) <= BS, e.path
        return img.tag(ident, body, icb_block)

    for e in entries:
        m = e.st.st_mode
        if stat.S_ISDIR(m):
            if e.data is None:
                d = e.dirbytes
                for i in range(0, len(d), BS):
                    meta_image[e.extents[0][0] + i // BS] = d[i:i + BS]
            meta_image[e.icb] = entry(e, e.icb, 4, e.data, e.extents, part)
        elif stat.S_ISLNK(m):
            meta_image[e.icb] = entry(e, e.icb, 12, e.data, [], 0)
        else:
            meta_image[e.icb] = entry(e, e.icb, 5, e.data, e.extents, 0)
            if e.data is None:
                copy_file(e.path, out, (PART_START + e.extents[0][0]) * BS)
                print("data %d %s" % ((PART_START + e.extents[0][0]) * BS, os.path.relpath(e.path, args.tree)))
        print("entry %d %s" % (meta_sector(e.icb) * BS, os.path.relpath(e.path, args.tree)))
    for copy in ([meta_at, mirror_at] if metadata else [meta_at]):
        for block, data in meta_image.items():
            put(PART_START + copy + block, data)
    if metadata:
        for icb, file_type, at, label in ((meta_file, 250, meta_at, "metadata"), (mirror_file, 251, mirror_at, "mirror")):
            extents = []
            for start in range(0, meta_blocks * BS, MAX_EXTENT):
                extents.append((at + start // BS, min(MAX_EXTENT, meta_blocks * BS - start)))
            put(PART_START + icb, metadata_entry(img, efe, root.st.st_mtime, icb, file_type, extents))
            print("%s %d" % (label, (PART_START + icb) * BS))
    if vat:
        put(PART_START + vat_data, table)
        extents = [(vat_data, len(table))]
        put(PART_START + vat_icb, metadata_entry(img, efe, root.st.st_mtime, vat_icb, 248 if rev >= 0x0200 else 0, extents))
        print("vat %d" % ((PART_START + vat_icb) * BS))
    out.close()


def metadata_entry(img, efe, mtime, icb_block, file_type, extents):
    """The entry of the metadata file, its mirror or the virtual allocation table, in the physical
    partition."""
    ads = b"".join(struct.pack("<II", n, block) for block, n in extents)
    size = sum(n for _, n in extents)
    blocks = sum((n + BS - 1) // BS for _, n in extents)
    icbtag = struct.pack("<IHHHBB6sH", 0, 4, 0, 1, 0, file_type, b"\0" * 6, 0)
    common = icbtag + struct.pack("<IIIHBBIQ", 0, 0, 0, 1, 0, 0, 0, size)
    t = img.timestamp(mtime)
    if efe:
        body = common + struct.pack("<QQ", size, blocks) + t * 4 + struct.pack("<II", 1, 0) + b"\0" * 32 + \
            img.regid("*jxtest") + struct.pack("<QII", 0, 0, len(ads)) + ads
        return img.tag(266, body, icb_block)
    body = common + struct.pack("<Q", blocks) + t * 3 + struct.pack("<I", 1) + b"\0" * 16 + img.regid("*jxtest") + \
        struct.pack("<QII", 0, 0, len(ads)) + ads
    return img.tag(261, body, icb_block)


def copy_file(path, out, at):
    """The file's bytes at `at`, its holes left unwritten."""
    with open(path, "rb") as f:
        fd = f.fileno()
        size = os.fstat(fd).st_size
        pos = 0
        while pos < size:
            try:
                data = os.lseek(fd, pos, os.SEEK_DATA)
            except OSError:
                break
            try:
                hole = os.lseek(fd, data, os.SEEK_HOLE)
            except OSError:
                hole = size
            f.seek(data)
            left = hole - data
            while left:
                chunk = f.read(min(left, 1 << 20))
                if not chunk:
                    break
                out.seek(at + data + (hole - data - left))
                out.write(chunk)
                left -= len(chunk)
            pos = hole


if __name__ == "__main__":
    main()
