#!/usr/bin/env python3
"""Independent reader and fixture maker for Quz archives, on the standard library and
python3-cryptography only.

  quzverify.py dump [--password PW] FILE [FILE...]   parts of one archive in order; prints JSON
  quzverify.py fixtures DIR                           writes the hand-made fixtures into DIR
"""
import hashlib
import json
import lzma
import struct
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

SIGS = (b"QUZ\0\0\0\0\0", b"KUZ\0\0\0\0\0")
DOS = bytes([0x4D, 0x5A, 0x90, 0x00, 0x03, 0x00, 0x00, 0x00])
LZMA_FILTERS = [{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 20, "lc": 3, "lp": 0, "pb": 2}]
ONES64 = (1 << 64) - 1


class Bad(Exception):
    pass


_keys = {}


def derive(password):
    if password not in _keys:
        sha = hashlib.sha256()
        pw = password.encode("utf-16-le")
        for i in range(1 << 19):
            sha.update(pw + struct.pack("<Q", i))
        _keys[password] = sha.digest()
    return _keys[password]


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


# ---- reading --------------------------------------------------------------------------------

def archive_start(data):
    if data[:8] in SIGS:
        return 0
    if data[:4] == b"\x7fELF":
        # 64-bit little-endian only: what this platform's stub is.
        phoff, shoff = struct.unpack_from("<QQ", data, 32)
        phentsize, phnum, shentsize, shnum = struct.unpack_from("<HHHH", data, 54)
        end = max(64, phoff + phentsize * phnum, shoff + shentsize * shnum)
        for i in range(shnum):
            typ, = struct.unpack_from("<I", data, shoff + i * shentsize + 4)
            off, size = struct.unpack_from("<QQ", data, shoff + i * shentsize + 24)
            if typ != 8:
                end = max(end, off + size)
        for i in range(phnum):
            off, = struct.unpack_from("<Q", data, phoff + i * phentsize + 8)
            filesz, = struct.unpack_from("<Q", data, phoff + i * phentsize + 32)
            end = max(end, off + filesz)
    elif data[:8] == DOS:
        lfanew, = struct.unpack_from("<i", data, 60)
        count, = struct.unpack_from("<H", data, lfanew + 6)
        opt, = struct.unpack_from("<H", data, lfanew + 20)
        sec = lfanew + 24 + opt + (count - 1) * 40
        size, ptr = struct.unpack_from("<II", data, sec + 16)
        end = ptr + size
    else:
        raise Bad("no signature")
    n, = struct.unpack_from("<I", data, end)
    start = end + 4 + n
    if data[start:start + 8] not in SIGS:
        raise Bad("no signature behind the head")
    return start


def decode(packed, flags, key, size, decrypted=None, iv=None):
    stream = packed
    if flags & 1:
        if key is None:
            raise Bad("encrypted without password")
        dec = Cipher(algorithms.AES(key), modes.CBC(iv + b"\0" * 8)).decryptor()
        stream = (dec.update(packed) + dec.finalize())[:decrypted]
    if flags & 2:
        if len(stream) < size:
            raise Bad("short stored unit")
        return stream[:size]
    d = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=LZMA_FILTERS)
    try:
        out = d.decompress(stream, max_length=size)
    except lzma.LZMAError as e:
        raise Bad("lzma: %s" % e)
    if len(out) != size:
        raise Bad("short lzma unit")
    return out


def coded_block(data, pos, flags, key, size):
    if flags & 1:
        packed, decrypted = struct.unpack_from("<II", data, pos)
        iv = data[pos + 8:pos + 16]
        body = data[pos + 16:pos + 16 + packed]
    else:
        packed, = struct.unpack_from("<I", data, pos)
        decrypted, iv = packed, None
        body = data[pos + 4:pos + 4 + packed]
    if len(body) != packed:
        raise Bad("block past the end")
    return decode(body, flags, key, size, decrypted, iv)


class Part:
    pass


def read_part(data, password):
    p = Part()
    s = archive_start(data)
    h = data[s:s + 80]
    if len(h) < 80:
        raise Bad("short header")
    p.start = s
    p.version = h[10]
    if struct.unpack_from("<H", h, 8)[0] != 0 or p.version > 5 or p.version < 3:
        raise Bad("version")
    if p.version == 5:
        z = bytearray(h)
        z[12:16] = b"\0\0\0\0"
        if crc(bytes(z)) != struct.unpack_from("<I", h, 12)[0]:
            raise Bad("header crc")
    (p.volume,) = struct.unpack_from("<H", h, 28)
    empty, dbpos, dbsize, dbcheck, coding = struct.unpack_from("<QQIIH", h, 32)
    xpos, xsize, xcheck = struct.unpack_from("<QII", h, 64)
    p.coding = coding
    p.entries = []
    p.extra = None
    if empty == ONES64:
        if len(data) - s != 80:
            raise Bad("empty marker with bytes behind")
        p.empty = True
        return p
    p.empty = False
    key = derive(password) if (coding & 1) else None
    db = coded_block(data, s + dbpos, coding & 3, key, dbsize)
    if (~crc(db)) & 0xFFFFFFFF != dbcheck:
        raise Bad("database check")
    p.dbpos = dbpos
    p.extra_declared = p.version >= 4 and xpos != ONES64 and xcheck != 0xFFFFFFFF
    if p.extra_declared:
        vol = p.version == 5 and p.volume != 0
        flags = (coding & 1) if vol else (coding & 3)
        x = coded_block(data, s + xpos, flags, key, xsize)
        want = crc(x) if vol else (~crc(x)) & 0xFFFFFFFF
        if want != xcheck:
            raise Bad("extra check")
        p.extra = x
    pos = 0
    vol = p.version == 5 and p.volume != 0
    if vol:
        count, = struct.unpack_from("<I", db, 0)
        pos = 4
    else:
        count, = struct.unpack_from("<I", db, 74)
        pos = 82

    def entries(n, prefix):
        nonlocal pos
        out = []
        for _ in range(n):
            rec = db[pos:pos + 82]
            if len(rec) != 82:
                raise Bad("record past the end")
            (chunk,) = struct.unpack_from("<I", rec, 2)
            size, packed, off = struct.unpack_from("<QQQ", rec, 10)
            flags, attrib, c = struct.unpack_from("<HII", rec, 36)
            ct, at, mt = struct.unpack_from("<QQQ", rec, 46)
            sb, sa, children, namelen = struct.unpack_from("<HHII", rec, 70)
            name = db[pos + 82:pos + 82 + 2 * namelen].decode("utf-16-le")
            pos += 82 + 2 * namelen
            path = prefix + name
            e = dict(path=path, chunk=chunk, size=size, packed=packed, offset=off, flags=flags,
                     attrib=attrib, crc=c, ctime=ct, atime=at, mtime=mt, split_before=sb != 0,
                     split_after=sa != 0, dir=bool(attrib & 0x10), part=p.volume)
            out.append(e)
            if e["dir"]:
                out.extend(entries(children, path + "\\"))
        return out

    p.entries = entries(count, "")
    return p


def item_data(space, pos, e, key):
    c, size, flags = e["chunk"], e["size"], e["flags"]
    if not (1 << 15) <= c <= (1 << 21):
        raise Bad("chunk size %d outside 2^15..2^21" % c)
    n = (size + c - 1) // c
    pre = 16 if flags & 1 else 4
    table = space[pos:pos + n * pre]
    pos += n * pre
    h = hashlib.sha256()
    running = 0
    for k in range(n):
        packed, = struct.unpack_from("<I", table, k * pre)
        dec, iv = (struct.unpack_from("<I", table, k * pre + 4)[0], table[k * pre + 8:k * pre + 16]) if flags & 1 else (packed, None)
        out = decode(space[pos:pos + packed], flags, key, c if k + 1 < n else size - (n - 1) * c, dec, iv)
        pos += packed
        h.update(out)
        running = zlib.crc32(out, running)
    if e["crc"] not in (0, 0xFFFFFFFF) and e["crc"] != (~running) & 0xFFFFFFFF:
        raise Bad("crc of %s" % e["path"])
    return h.hexdigest()


def dump(paths, password):
    datas = [open(p, "rb").read() for p in paths]
    parts = [read_part(d, password) for d in datas]
    key = derive(password) if password is not None else None
    result = {"version": parts[0].version, "parts": len(parts), "items": [], "comment": None}
    if parts[0].empty:
        return result
    if len(parts) == 1 and parts[0].volume == 0:
        p, d = parts[0], datas[0]
        for e in p.entries:
            if e["size"] and not e["dir"]:
                e["sha256"] = item_data(d, p.start + e["offset"], e, key)
        items = p.entries
        result["comment"] = p.extra.hex() if p.extra is not None else None
    else:
        space = b""
        bases = []
        for i, (p, d) in enumerate(zip(parts, datas)):
            if p.volume != i + 1 or p.version != 5:
                raise Bad("part %d carries volume %d" % (i + 1, p.volume))
            end = len(d) if p.extra_declared else p.start + p.dbpos
            bases.append(len(space))
            space += d[p.start + 80:end]
            if p.extra is not None:
                if i + 1 != len(parts):
                    raise Bad("extra block outside the last part")
                result["comment"] = p.extra.hex()
        merged = {}
        items = []
        flags = set()
        for i, p in enumerate(parts):
            for e in p.entries:
                k = e["path"].upper()
                if e["dir"]:
                    if k not in merged:
                        merged[k] = e
                        items.append(e)
                    continue
                if not e["split_before"]:
                    e["pos"] = bases[i] + e["offset"] - 80 if e["size"] else None
                    merged[k] = e
                    items.append(e)
                elif not e["split_after"]:
                    first = merged[k]
                    first["crc"], first["split_after"], first["packed"] = e["crc"], False, e["packed"]
        for e in items:
            if e["dir"]:
                continue
            if e["split_after"]:
                raise Bad("%s misses its last piece" % e["path"])
            if e["size"]:
                flags.add(e["flags"])
                e["sha256"] = item_data(space, e["pos"], e, key)
        if len(flags) > 1:
            raise Bad("coder flags differ across the set")
    result["items"] = [{k: e.get(k) for k in ("path", "dir", "size", "attrib", "ctime", "atime", "mtime",
                                              "flags", "chunk", "sha256")} for e in items]
    result["coding"] = parts[0].coding
    return result


# ---- fixtures -------------------------------------------------------------------------------

def lzma_pack(data):
    return lzma.compress(data, format=lzma.FORMAT_RAW, filters=LZMA_FILTERS)


def record(name, attrib=0, size=0, offset=0, chunk=0, packed=0, crcv=0, children=0, flags=0, mtime=0):
    n = name.encode("utf-16-le")
    r = struct.pack("<HIIQQQHHII", 0, chunk, 0, size, packed, offset, 0, flags, attrib, crcv)
    r += struct.pack("<QQQHHII", 0, 0, mtime, 0, 0, children, len(n) // 2)
    assert len(r) == 82
    return r + n


def build(tree, version=5, sig=b"QUZ", extra=None, chunk=1 << 15, hdr_crc=None, reserved=0,
          db_damage=None, root_count=None, stored=False, nocrc=False, extra_damage=False):
    """tree: list of (name, bytes) files or (name, [children]) folders."""
    data = bytearray()
    flags = 2 if stored else 0

    def pack_file(content):
        off = 80 + len(data)
        n = (len(content) + chunk - 1) // chunk
        chunks = [content[k * chunk:(k + 1) * chunk] for k in range(n)]
        packs = [c if stored else lzma_pack(c) for c in chunks]
        data.extend(b"".join(struct.pack("<I", len(p)) for p in packs))
        for p in packs:
            data.extend(p)
        return off, sum(len(p) + 4 for p in packs)

    def ser(nodes):
        out = b""
        for name, val in nodes:
            if isinstance(val, list):
                out += record(name, attrib=0x10, children=len(val)) + ser(val)
            else:
                off, packed = pack_file(val) if val else (0, 0)
                out += record(name, size=len(val), offset=off, chunk=chunk, packed=packed,
                              crcv=(~crc(val)) & 0xFFFFFFFF if val and not nocrc else 0, flags=flags, attrib=0x20)
        return out

    body = ser(tree)
    db = record("", children=len(tree) if root_count is None else root_count) + body
    check = (~crc(db)) & 0xFFFFFFFF
    if db_damage == "truncate":
        db = db[:-3]
        check = (~crc(db)) & 0xFFFFFFFF
    packed_db = lzma_pack(db)
    dbpos = 80 + len(data)
    data.extend(struct.pack("<I", len(packed_db)) + packed_db)
    if db_damage == "check":
        check ^= 1
    xpos, xsize, xcheck = ONES64, 0, 0xFFFFFFFF
    if extra is not None:
        xpos = 80 + len(data)
        px = lzma_pack(extra)
        data.extend(struct.pack("<I", len(px)) + px)
        xsize, xcheck = len(extra), (~crc(extra)) & 0xFFFFFFFF
        if extra_damage:
            xcheck ^= 0x100
    h = bytearray(80)
    h[0:8] = sig + b"\0" * 5
    struct.pack_into("<HBB", h, 8, reserved, version, 0)
    struct.pack_into("<QQIIH", h, 32, 0, dbpos, len(db), check, 0)
    struct.pack_into("<QII", h, 64, xpos, xsize, xcheck)
    if version == 5:
        struct.pack_into("<I", h, 12, crc(bytes(h)) if hdr_crc is None else hdr_crc)
    elif hdr_crc is not None:
        struct.pack_into("<I", h, 12, hdr_crc)
    return bytes(h) + bytes(data)


def empty_archive():
    h = bytearray(80)
    h[0:8] = b"QUZ" + b"\0" * 5
    h[10] = 5
    struct.pack_into("<QQ", h, 32, ONES64, ONES64)
    struct.pack_into("<QII", h, 64, ONES64, 0, 0xFFFFFFFF)
    struct.pack_into("<I", h, 12, crc(bytes(h)))
    return bytes(h)


def pe_head(opt_size, dos=DOS):
    lfanew = 0x80
    img = bytearray(0x400)
    img[0:8] = dos
    struct.pack_into("<i", img, 60, lfanew)
    img[lfanew:lfanew + 4] = b"PE\0\0"
    struct.pack_into("<HH", img, lfanew + 4, 0x8664 if opt_size == 240 else 0x14C, 2)
    struct.pack_into("<H", img, lfanew + 20, opt_size)
    sec = lfanew + 24 + opt_size
    # two sections; the last one's raw data ends the image at 0x400
    struct.pack_into("<8sIIII", img, sec, b".text", 0x100, 0x1000, 0x100, 0x200)
    struct.pack_into("<8sIIII", img, sec + 40, b".rsrc", 0x100, 0x2000, 0x100, 0x300)
    overlay = "C:\\out".encode("utf-16-le") + b"\0\0" + b"\0\0"
    return bytes(img) + struct.pack("<I", len(overlay)) + overlay


def elf_head():
    # a minimal 64-bit ELF: header, one program header, two section headers, some bytes
    body = bytearray(64)
    body[0:4] = b"\x7fELF"
    body[4], body[5], body[6] = 2, 1, 1
    phoff, shoff = 64, 64 + 56 + 200
    struct.pack_into("<QQ", body, 32, phoff, shoff)
    struct.pack_into("<HHHHHH", body, 52, 64, 56, 1, 64, 2, 0)
    ph = struct.pack("<IIQQQQQQ", 1, 5, 0, 0, 0, 64 + 56 + 100, 64 + 56 + 100, 0x1000)
    data = bytes(body) + ph + b"\x90" * 200
    sh0 = bytes(64)
    sh1 = struct.pack("<IIQQQQIIQQ", 1, 1, 0, 0, 64 + 56, 200, 0, 0, 1, 0)
    data += sh0 + sh1
    return data + struct.pack("<I", 4) + b"\0\0\0\0"


def fixtures(out):
    f1 = bytes(range(256)) * 200  # 51,200 bytes: two chunks of 32 KiB
    tree = [("A", [("B", [("f1", f1)]), ("f2", b"second file")]), ("g", b"g" * 10), ("empty", b"")]
    made = {
        "v5": build(tree),
        "v5-stored": build(tree, stored=True),
        "v4": build(tree, version=4, extra=b"comment v4", hdr_crc=0xDEADBEEF),
        "v3": build(tree, version=3, hdr_crc=0x12345678),
        "kuz": build(tree, sig=b"KUZ"),
        "v5-extra": build(tree, extra=b"hello comment"),
        "extra-bad": build(tree, extra=b"hello comment", extra_damage=True),
        "reserved": build(tree, reserved=1),
        "v6": build(tree, version=6),
        "v2": build(tree, version=2),
        "badcrc": build(tree, hdr_crc=0x1234),
        "dbcheck": build(tree, db_damage="check"),
        "dbtrunc": build(tree, db_damage="truncate"),
        "dbcount": build(tree, root_count=1000),
        "rootzero": build([], root_count=0),
        "empty": empty_archive(),
        "empty+1": empty_archive() + b"\0",
        "one": b"Q",
        "zero": b"",
        "pe224": pe_head(224) + build(tree),
        "pe240": pe_head(240) + build(tree),
        "pe-dos": pe_head(224, dos=DOS[:7] + b"\x01") + build(tree),
        "elf": elf_head() + build(tree),
        "elf-empty": elf_head() + empty_archive(),
        "slash": build([("x/y", b"slash")]),
        "crc0": build([("z", b"no crc here")], nocrc=True),
    }
    for name, data in made.items():
        with open("%s/%s.quz" % (out, name), "wb") as fh:
            fh.write(data)


def main():
    args = sys.argv[1:]
    if args and args[0] == "fixtures":
        fixtures(args[1])
        return 0
    if args and args[0] == "check":
        # check [--password PW] MANIFEST COMMENT_HEX|- FILES...: the archive holds exactly the
        # manifest's lines "path<TAB>size<TAB>attrib<TAB>mtime<TAB>sha256|dir"
        args = args[1:]
        password = None
        if args[:1] == ["--password"]:
            password = args[1]
            args = args[2:]
        manifest, comment, files = args[0], args[1], args[2:]
        try:
            r = dump(files, password)
        except Bad as e:
            print("error: %s" % e)
            return 1
        got = sorted("%s\t%d\t%d\t%d\t%s" % (e["path"], e["size"], e["attrib"], e["mtime"],
                                               "dir" if e["dir"] else (e["sha256"] or "-")) for e in r["items"])
        want = sorted(l for l in open(manifest, encoding="utf-8").read().split("\n") if l)
        if got != want:
            print("items differ:\n got %s\nwant %s" % (got, want))
            return 1
        if (r["comment"] or "-") != comment:
            print("comment differs: %s" % r["comment"])
            return 1
        print("ok %d parts" % r["parts"])
        return 0
    if args and args[0] == "dump":
        args = args[1:]
        password = None
        if args[:1] == ["--password"]:
            password = args[1]
            args = args[2:]
        try:
            print(json.dumps(dump(args, password), sort_keys=True))
        except Bad as e:
            print(json.dumps({"error": str(e)}))
            return 1
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
