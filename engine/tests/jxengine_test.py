#!/usr/bin/env python3
"""The archive engine's jobs from outside, through tools/jxengine, checked with 7z, jx7z and
Python's own readers.

    jxengine_test.py DIST [TestClass ...]
"""
import hashlib
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

DIST = os.path.abspath(sys.argv[1])
JXE = os.path.join(DIST, 'tools', 'jxengine')
JX7Z = os.path.join(DIST, 'tools', 'jx7z')
SOURCE = os.path.dirname(os.path.abspath(__file__))
RAR = os.path.join(SOURCE, '..', '..', 'platform', 'sevenzip', 'tests', 'data', 'rar')


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def write(path, content):
    with open(path, 'wb' if isinstance(content, bytes) else 'w') as f:
        f.write(content)


def head_room():
    """A volume size that holds the self-extractor's program and some archive bytes."""
    return os.path.getsize(os.path.join(DIST, 'QUZ_SFX')) + 150000


def run(args, timeout=120, env=None):
    e = dict(os.environ)
    e.pop('DISPLAY', None)
    e.pop('WAYLAND_DISPLAY', None)
    if env:
        e.update(env)
    p = subprocess.run(args, capture_output=True, timeout=timeout, env=e, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode('utf-8', 'replace').splitlines(), p.stderr.decode('utf-8', 'replace')


def jxe(*args, timeout=120):
    return run([JXE] + [str(a) for a in args], timeout=timeout)


def tree(root):
    """relative path -> ('dir',) or (sha256, executable bit)."""
    out = {}
    for base, dirs, files in os.walk(root):
        for d in dirs:
            out[os.path.relpath(os.path.join(base, d), root)] = ('dir',)
        for f in files:
            p = os.path.join(base, f)
            with open(p, 'rb') as h:
                digest = hashlib.sha256(h.read()).hexdigest()
            out[os.path.relpath(p, root)] = (digest, bool(os.stat(p).st_mode & stat.S_IXUSR))
    return out


def data(n, seed):
    """n bytes, half compressible text, half noise, the same on every run."""
    import random
    rng = random.Random(seed)
    text = b''.join(b'line %d of item %d\n' % (i, seed) for i in range(n // 20 + 1))[: n // 2]
    return text + rng.randbytes(n - len(text))


def make_tree(root, big=2 << 20):
    os.makedirs(os.path.join(root, 'sub', 'deeper'))
    os.makedirs(os.path.join(root, 'empty'))
    sizes = {'zero': 0, 'one': 1, 'below': (1 << 17) - 1, 'exact': 1 << 17, 'above': (1 << 17) + 1}
    for i, (name, size) in enumerate(sizes.items()):
        with open(os.path.join(root, name + '.bin'), 'wb') as f:
            f.write(data(size, i))
    with open(os.path.join(root, 'sub', 'big.dat'), 'wb') as f:
        f.write(data(big, 99))
    with open(os.path.join(root, 'sub', 'deeper', 'Ünïcødé ✓.txt'), 'wb') as f:
        f.write('non-ASCII names\n'.encode())
    script = os.path.join(root, 'sub', 'run.sh')
    with open(script, 'w') as f:
        f.write('#!/bin/sh\necho hi\n')
    os.chmod(script, 0o755)


def as_user(work, args):
    """Runs args as an ordinary user (nobody) when root, with work and its tree open to that user."""
    if os.geteuid() != 0:
        return run(args)
    home = os.path.join(work, '.home')
    os.makedirs(home, exist_ok=True)
    for base, dirs, files in os.walk(work):
        for n in dirs + files:
            p = os.path.join(base, n)
            if not os.path.islink(p) and os.stat(p).st_mode & 0o777:
                os.chown(p, 65534, 65534)
    os.chown(work, 65534, 65534)
    for d in (work, os.path.dirname(work)):
        os.chmod(d, os.stat(d).st_mode | 0o711)
    env = {'HOME': home, 'XDG_RUNTIME_DIR': home, 'XDG_CONFIG_HOME': os.path.join(home, '.config'),
           'XDG_CACHE_HOME': os.path.join(home, '.cache')}
    return run(['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'] + args, env=env)


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='jxengine-')
        self.src = os.path.join(self.tmp, 'tree')
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def ok(self, *args, code=0):
        rc, lines, err = jxe(*args)
        self.assertEqual(rc, code, '\n'.join(lines) + err)
        return lines

    def seven(self, *args, code=0):
        p = subprocess.run(['7z'] + list(args), capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, code, p.stdout.decode() + p.stderr.decode())
        return p.stdout.decode('utf-8', 'replace')

    def seven_x(self, archive, out, password=None):
        args = ['x', '-y', '-o' + out, archive] + (['-p' + password] if password is not None else ['-p'])
        self.seven(*args)
        return tree(out)

    def jx7z_x(self, archive, out, password=None):
        args = [JX7Z, 'x', archive, '-o' + out] + (['-p' + password] if password else [])
        p = subprocess.run(args, capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout.decode() + p.stderr.decode())
        return tree(out)

    def expected(self, top='tree'):
        return {os.path.join(top, k): v for k, v in tree(self.src).items()} | {top: ('dir',)}


class DetectTest(Case):
    def test_detect_codes(self):
        os.makedirs(self.src)
        with open(self.path('a.txt'), 'w') as f:
            f.write('x')
        zipfile.ZipFile(self.path('a.zip'), 'w').writestr('a', 'b')
        shutil.copy(self.path('a.zip'), self.path('a.doc'))
        self.seven('a', '-t7z', self.path('a.7z'), self.path('a.txt'))
        self.ok('compress', self.path('a.quz'), self.path('a.txt'))
        self.ok('compress', self.path('a.exe'), self.path('a.txt'), '-f', 'sfx')
        lines = self.ok('detect', self.path('a.zip'), self.path('a.doc'), self.path('a.7z'), self.path('a.quz'),
                        self.path('a.exe'), self.path('a.txt'), '/bin/true')
        codes = [int(line.split('\t')[0]) for line in lines]
        self.assertEqual(codes, [7, 0, 5, 1, 2, 0, 0])


class CompressTest(Case):
    def test_formats_and_levels(self):
        make_tree(self.src, big=1 << 20)
        rows = [
            ('7z', ['-l', '0'], None), ('7z', ['-l', '5'], None), ('7z', ['-l', '9', '-s', str(1 << 24)], None),
            ('7z', ['-l', '5'], 'pw'), ('7z', ['-l', '5', '--encrypt-names'], 'pw'),
            ('zip', ['-l', '0'], None), ('zip', ['-l', '5'], None), ('zip', ['-l', '9'], 'pw'),
        ]
        for i, (fmt, opts, pw) in enumerate(rows):
            with self.subTest(fmt=fmt, opts=opts, pw=pw):
                archive = self.path('a%d.%s' % (i, fmt))
                self.ok('compress', archive, self.src, '-f', fmt, *opts, *(['-p', pw] if pw else []))
                self.seven('t', archive, '-p' + (pw or ''))
                self.assertEqual(self.seven_x(archive, self.path('x%d' % i), pw), self.expected())
                if '--encrypt-names' in opts:
                    self.seven('l', archive, '-p', code=2)  # names hidden without the password

    def test_zip_password_must_be_ascii(self):
        make_tree(self.src, big=10)
        rc, lines, _ = jxe('compress', self.path('p.zip'), self.src, '-f', 'zip', '-p', 'pässwört')
        self.assertEqual(rc, 2, lines)
        self.assertIn('error: %s: ZIP passwords must be ASCII [ZipPasswordAscii]' % self.path('p.zip'), lines)
        self.assertFalse(os.path.exists(self.path('p.zip')))

    def test_quz_and_iso(self):
        make_tree(self.src)
        for level in ('0', '5', '9'):
            with self.subTest(level=level):
                archive = self.path('q%s.quz' % level)
                self.ok('compress', archive, self.src, '-l', level)
                self.assertEqual(self.jx7z_x(archive, self.path('xq' + level)), self.expected())
        self.ok('compress', self.path('p.quz'), self.src, '-p', 'secret', '--encrypt-names', '-t', '2')
        self.assertEqual(self.jx7z_x(self.path('p.quz'), self.path('xp'), 'secret'), self.expected())
        rc, lines, _ = jxe('compress', self.path('i.iso'), self.src, '-f', 'iso')
        self.assertEqual(rc, 0, lines)
        got = self.seven_x(self.path('i.iso'), self.path('xi'))
        want = {k: (v[0],) if len(v) == 2 else v for k, v in self.expected().items()}
        self.assertEqual({k: (v[0],) if len(v) == 2 else v for k, v in got.items()}, want)

    def test_delete_sources(self):
        make_tree(self.src, big=4096)
        lines = self.ok('compress', self.path('d.7z'), self.src, '-f', '7z', '--delete')
        self.assertFalse(any(l.startswith('error:') for l in lines), lines)
        self.assertFalse(os.path.exists(self.src))
        out = self.seven_x(self.path('d.7z'), self.path('xd'))
        self.assertIn(os.path.join('tree', 'zero.bin'), out)

    def test_delete_keeps_a_failed_file(self):
        # Root reads every file: the job then runs as an ordinary user, who cannot read the locked one.
        for fmt in ('quz', '7z', 'zip'):
            with self.subTest(fmt=fmt):
                work = self.path('w-' + fmt)
                src = os.path.join(work, 'tree')
                make_tree(src, big=4096)
                locked = os.path.join(src, 'one.bin')
                os.chmod(locked, 0)
                archive = os.path.join(work, 'd.' + fmt)
                rc, lines, err = as_user(work, [JXE, 'compress', archive, src, '-f', fmt, '--delete'])
                self.assertEqual(rc, 0, lines + [err])
                self.assertIn('error: %s: system 5' % locked, lines)
                self.assertTrue(os.path.exists(locked))
                self.assertFalse(os.path.exists(os.path.join(src, 'zero.bin')))
                self.assertFalse(os.path.exists(os.path.join(src, 'sub', 'big.dat')))
                out = self.path('x-' + fmt)
                got = self.jx7z_x(archive, out) if fmt == 'quz' else self.seven_x(archive, out)
                self.assertIn(os.path.join('tree', 'sub', 'big.dat'), got)
                self.assertEqual(got.get(os.path.join('tree', 'one.bin'), (hashlib.sha256(b'').hexdigest(),))[0],
                                 hashlib.sha256(b'').hexdigest())

    def test_iso_pairs_with_folders_named_only_in_paths(self):
        write(self.path('a.txt'), 'a')
        write(self.path('b.txt'), 'bb')
        self.ok('compress', self.path('p.iso'), self.path('a.txt') + '=docs/a.txt', self.path('b.txt') + '=docs/deep/b.txt',
                '-f', 'iso', '--pairs')
        got = self.seven_x(self.path('p.iso'), self.path('x'))
        self.assertEqual(sorted(got), ['docs', 'docs/a.txt', 'docs/deep', 'docs/deep/b.txt'])
        self.assertEqual(read(self.path('x', 'docs', 'deep', 'b.txt')), b'bb')

    def test_links_fifos_loops(self):
        make_tree(self.src, big=4096)
        os.symlink('one.bin', os.path.join(self.src, 'file-link'))
        os.symlink('..', os.path.join(self.src, 'sub', 'loop'))
        os.mkfifo(os.path.join(self.src, 'pipe'))
        lines = self.ok('compress', self.path('l.7z'), self.src, '-f', '7z')
        self.assertIn('error: %s: system 50' % os.path.join(self.src, 'pipe'), lines)
        self.assertIn('error: %s: system 50' % os.path.join(self.src, 'sub', 'loop'), lines)
        out = self.seven_x(self.path('l.7z'), self.path('xl'))
        self.assertEqual(out[os.path.join('tree', 'file-link')][0], out[os.path.join('tree', 'one.bin')][0])
        self.assertNotIn(os.path.join('tree', 'sub', 'loop'), out)

    def test_into_folder_and_pairs(self):
        make_tree(self.src, big=10)
        self.ok('compress', self.path('i.zip'), self.src, '-f', 'zip', '--into', 'docs/inner')
        names = zipfile.ZipFile(self.path('i.zip')).namelist()
        self.assertTrue(all(n.startswith('docs/inner/tree') for n in names), names)
        self.ok('compress', self.path('p.zip'), os.path.join(self.src, 'one.bin') + '=x/y.bin', '-f', 'zip', '--pairs')
        self.assertEqual(zipfile.ZipFile(self.path('p.zip')).namelist(), ['x/y.bin'])

    def test_whole_job_progress(self):
        """A compress job's bar moves in every format; a conversion's comes from its reader alone
        (the writer stays silent), so its counts never mix."""
        make_tree(self.src, big=3 << 20)
        self.seven('a', '-tzip', '-mx=1', self.path('c.zip'), self.src)
        rows = [('compress ' + f, ['compress', self.path('g.' + f), self.src, '-f', f, '-l', '1'])
                for f in ('quz', '7z', 'zip')] + [('convert', ['convert', self.path('c.zip')])]
        for label, args in rows:
            with self.subTest(job=label):
                lines = self.ok(*args, '--progress')
                totals = [tuple(int(v) for v in l.split()[3:5]) for l in lines if l.startswith('progress: ')]
                totals = [t for t in totals if t[1] != 0]
                done = [d for d, _ in totals]
                self.assertEqual(done, sorted(done), label)  # one count, never two mixed
                if label != 'convert':
                    self.assertTrue(totals, lines)
                    self.assertGreaterEqual(max(done), totals[-1][1] // 2, label)


    def test_compression_sizes_reach_the_progress_window(self):
        """Every writer tells the bytes read and written, so the window can show a ratio: near
        100% for random bytes, far below it for repeated text."""
        os.makedirs(self.src)
        for name, data in (('random.bin', os.urandom(3 << 20)), ('text.txt', b'the same line again\n' * 150000)):
            os.makedirs(self.path(name + '.d'))
            write(self.path(name + '.d', name), data)
            for f in ('quz', '7z', 'zip'):
                with self.subTest(format=f, data=name):
                    lines = self.ok('compress', self.path('r-%s.%s' % (name, f)), self.path(name + '.d'), '-f', f,
                                    '--progress')
                    sizes = [tuple(int(v) for v in l.split()[1:3]) for l in lines if l.startswith('sizes: ')]
                    self.assertTrue(sizes, 'no sizes line')
                    unpacked, packed = sizes[-1]
                    self.assertGreater(unpacked, 0)
                    ratio = packed * 100 // unpacked
                    if name == 'random.bin':
                        self.assertTrue(95 <= ratio <= 105, sizes[-3:])
                    else:
                        self.assertLess(ratio, 20, sizes[-3:])


class VolumesTest(Case):
    def test_widths(self):
        os.makedirs(self.src)
        with open(os.path.join(self.src, 'noise.bin'), 'wb') as f:
            f.write(data(1 << 20, 7)[512 << 10:] * 2)
        rows = [(300000, ['x.part1.quz', 'x.part2.quz', 'x.part3.quz', 'x.part4.quz', 'x.part5.quz']),
                (100000, ['x.part%02d.quz' % i for i in range(1, 12)])]
        for size, names in rows:
            with self.subTest(size=size):
                out = self.path('v%d' % size)
                os.makedirs(out)
                self.ok('compress', os.path.join(out, 'x.quz'), self.src, '-l', '0', '-v', size)
                got = sorted(os.listdir(out))
                self.assertEqual(got[0], names[0])
                self.assertTrue(all(n.startswith('x.part') and len(n) == len(names[0]) for n in got[:9]), got)
                self.assertEqual(self.jx7z_x(os.path.join(out, got[0]), self.path('x%d' % size)), self.expected())

    def test_self_extracting_volumes(self):
        make_tree(self.src, big=300000)
        out = self.path('v')
        os.makedirs(out)
        self.ok('compress', os.path.join(out, 'x.exe'), self.src, '-f', 'sfx', '-l', '0', '-v', head_room())
        got = sorted(os.listdir(out))
        self.assertEqual(got[0], 'x.part1.exe')
        self.assertTrue(all(n.endswith('.quz') for n in got[1:]), got)
        self.assertTrue(os.stat(os.path.join(out, got[0])).st_mode & stat.S_IXUSR)
        self.assertEqual(self.jx7z_x(os.path.join(out, got[0]), self.path('xs')), self.expected())


    def test_self_extractor_bigger_than_a_volume(self):
        # The program does not count against the volume size: part 1 is the program plus one volume.
        make_tree(self.src, big=2500000)
        size = 1000000
        self.assertGreater(os.path.getsize(os.path.join(DIST, 'QUZ_SFX')), size)
        out = self.path('z')
        os.makedirs(out)
        self.ok('compress', os.path.join(out, 'z.exe'), self.src, '-f', 'sfx', '-l', '0', '-v', size)
        got = sorted(os.listdir(out))
        self.assertEqual(got, ['z.part1.exe'] + ['z.part%d.quz' % i for i in range(2, len(got) + 1)])
        self.assertGreater(len(got), 2)
        head = os.path.getsize(os.path.join(DIST, 'QUZ_SFX'))
        self.assertLessEqual(os.path.getsize(os.path.join(out, 'z.part1.exe')), head + 8192 + size)
        self.assertTrue(all(os.path.getsize(os.path.join(out, n)) <= size for n in got[1:]), got)
        ran = self.path('ran')
        rc, lines, err = run([os.path.join(out, 'z.part1.exe'), '--console', '-y', '-d', ran])
        self.assertEqual(rc, 0, lines + [err])
        self.assertEqual(tree(os.path.join(ran, 'tree')), tree(self.src))
        self.assertEqual(self.jx7z_x(os.path.join(out, 'z.part1.exe'), self.path('xz')), self.expected())


def elf_end(b):
    """End of an ELF program: the furthest of its tables, segments and sections."""
    phoff, shoff = struct.unpack_from('<QQ', b, 32)
    phentsize, phnum, shentsize, shnum = struct.unpack_from('<HHHH', b, 54)
    e = max(64, phoff + phentsize * phnum, shoff + shentsize * shnum)
    for i in range(phnum):
        off, filesz = struct.unpack_from('<Q', b, phoff + i * phentsize + 8)[0], struct.unpack_from('<Q', b, phoff + i * phentsize + 32)[0]
        e = max(e, off + filesz)
    for i in range(shnum):
        typ = struct.unpack_from('<I', b, shoff + i * shentsize + 4)[0]
        off, size = struct.unpack_from('<QQ', b, shoff + i * shentsize + 24)
        if typ != 8:
            e = max(e, off + size)
    return e


def resources(b):
    """The .jxres directory: {(type, name): bytes}."""
    shoff = struct.unpack_from('<Q', b, 40)[0]
    shentsize, shnum, shstrndx = struct.unpack_from('<HHH', b, 58)
    strtab = struct.unpack_from('<QQ', b, shoff + shstrndx * shentsize + 24)
    for i in range(shnum):
        name = struct.unpack_from('<I', b, shoff + i * shentsize)[0]
        text = b[strtab[0] + name:b.index(b'\0', strtab[0] + name)]
        if text == b'.jxres':
            off, size = struct.unpack_from('<QQ', b, shoff + i * shentsize + 24)
            d = b[off:off + size]
            count = struct.unpack_from('<I', d, 4)[0]
            out = {}
            for k in range(count):
                t, ts, n, ns, at, sz = struct.unpack_from('<6I', d, 8 + 24 * k)
                key = lambda i, s: i if i else d[s:d.index(b'\0', s)].decode()
                out[(key(t, ts), key(n, ns))] = d[at:at + sz]
            return out
    return {}


def ico(images):
    head = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b'', b''
    for i, img in enumerate(images):
        entries += struct.pack('<BBBBHHII', 16 + i, 16 + i, 0, 0, 1, 32, len(img), offset + len(blobs))
        blobs += img
    return head + entries + blobs


class SfxTest(Case):
    def test_layout_and_run(self):
        make_tree(self.src, big=10000)
        for dest, run_after in (('', ''), ('%TEMP%\\x', 'setup.exe /q')):
            with self.subTest(dest=dest):
                exe = self.path('s%d.exe' % len(dest))
                args = ['compress', exe, self.src, '-f', 'sfx'] + (['--sfx-dest', dest] if dest else []) + \
                       (['--sfx-run', run_after] if run_after else [])
                self.ok(*args)
                b = read(exe)
                self.assertEqual(b[:4], b'\x7fELF')
                e = elf_end(b)
                length = struct.unpack_from('<I', b, e)[0]
                self.assertEqual(length, 2 * len(dest) + 2 * len(run_after) + 4)
                strings = b[e + 4:e + 4 + length].decode('utf-16-le').split('\0')
                self.assertEqual(strings[:2], [dest, run_after])
                self.assertEqual(b[e + 4 + length:e + 4 + length + 3], b'QUZ')
                self.assertTrue(os.stat(exe).st_mode & stat.S_IXUSR)
                cut = self.path('cut%d.quz' % len(dest))
                with open(cut, 'wb') as f:
                    f.write(b[e + 4 + length:])
                codes = [int(line.split('\t')[0]) for line in self.ok('detect', exe, cut)]
                self.assertEqual(codes, [2, 1])
        out = self.path('ran')
        rc, lines, err = run([self.path('s0.exe'), '--console', '-y', '-d', out])
        self.assertEqual(rc, 0, lines + [err])
        self.assertEqual(tree(os.path.join(out, 'tree')), tree(self.src))

    def test_shortcut_keeps_the_quz_bytes(self):
        make_tree(self.src, big=10000)
        self.ok('compress', self.path('p.quz'), self.src)
        self.ok('compress', self.path('p.exe'), self.path('p.quz'), '-f', 'sfx')
        q = read(self.path('p.quz'))
        b = read(self.path('p.exe'))
        self.assertEqual(b[-len(q):], q)
        self.assertEqual(b[elf_end(b):elf_end(b) + 4], b'\x04\0\0\0')
        # Its own target: written beside it, then put in its place.
        shutil.copy(self.path('p.quz'), self.path('same.quz'))
        self.ok('compress', self.path('same.quz'), self.path('same.quz'), '-f', 'sfx')
        self.assertEqual(read(self.path('same.quz'))[-len(q):], q)

    def test_icon_logo_manifest(self):
        os.makedirs(self.src)
        with open(os.path.join(self.src, 'a'), 'w') as f:
            f.write('a')
        stub = resources(read(os.path.join(DIST, 'QUZ_SFX')))
        old_images = [k[1] for k in stub if k[0] == 3]
        for count in (len(old_images) + 2, 1):
            with self.subTest(images=count):
                images = [bytes([i]) * (40 + i) for i in range(count)]
                with open(self.path('i.ico'), 'wb') as f:
                    f.write(ico(images))
                with open(self.path('logo.png'), 'wb') as f:
                    f.write(b'LOGO' * 10)
                exe = self.path('r%d.exe' % count)
                self.ok('compress', exe, self.src, '-f', 'sfx', '--sfx-icon', self.path('i.ico'),
                        '--sfx-logo', self.path('logo.png'), '--sfx-admin')
                r = resources(read(exe))
                group = r[(14, 128)]
                n = struct.unpack_from('<H', group, 4)[0]
                self.assertEqual(n, count)
                ids = [struct.unpack_from('<H', group, 6 + 14 * k + 12)[0] for k in range(n)]
                self.assertEqual([r[(3, i)] for i in ids], images)
                self.assertEqual(sorted(k[1] for k in r if k[0] == 3), sorted(ids))  # surplus old images gone
                self.assertEqual(r[('SFXJPG', 206)], b'LOGO' * 10)
                self.assertIn(b'"requireAdministrator"', r[(24, 1)])
                self.assertNotIn(b'"asInvoker"', r[(24, 1)])
                self.assertEqual(self.jx7z_x(exe, self.path('x%d' % count)), self.expected())


def make_zip(path, entries):
    with zipfile.ZipFile(path, 'w') as z:
        for name, content in entries:
            z.writestr(name, content)


class ExtractTest(Case):
    def test_overwrite_answers(self):
        make_zip(self.path('a.zip'), [('a.txt', 'new')])
        rows = [('yes', 'new', []), ('all', 'new', []), ('no', 'old', []), ('none', 'old', []),
                ('rename', 'old', ['a(1).txt', 'a(2).txt'])]
        for answer, content, extra in rows:
            with self.subTest(answer=answer):
                out = self.path('o-' + answer)
                os.makedirs(out)
                with open(os.path.join(out, 'a.txt'), 'w') as f:
                    f.write('old')
                if extra:
                    with open(os.path.join(out, 'a(1).txt'), 'w') as f:
                        f.write('taken')
                lines = self.ok('extract', self.path('a.zip'), '-o', out, '--overwrite', answer)
                self.assertIn('overwrite? %s -> %d' % (os.path.join(out, 'a.txt'),
                                                       ['yes', 'all', 'no', 'none', 'rename'].index(answer) + 1), lines)
                self.assertEqual(read(os.path.join(out, 'a.txt')).decode(), content)
                if extra:
                    self.assertEqual(open(os.path.join(out, 'a(2).txt')).read(), 'new')
        make_zip(self.path('b.zip'), [('a', 'new')])
        out = self.path('noext')
        os.makedirs(out)
        write(os.path.join(out, 'a'), 'old')
        self.ok('extract', self.path('b.zip'), '-o', out, '--overwrite', 'rename')
        self.assertEqual(open(os.path.join(out, 'a(1)')).read(), 'new')

    def test_own_folder_indices_notify(self):
        make_zip(self.path('flat.zip'), [('a.txt', 'a'), ('b.txt', 'b')])
        make_zip(self.path('one.zip'), [('docs/a.txt', 'a'), ('docs/b.txt', 'b')])
        self.ok('extract', self.path('flat.zip'), self.path('one.zip'), '-o', self.path('o'), '--own-folder')
        self.assertEqual(sorted(tree(self.path('o'))), sorted(['flat', 'flat/a.txt', 'flat/b.txt', 'docs',
                                                              'docs/a.txt', 'docs/b.txt']))
        lines = self.ok('extract', self.path('flat.zip'), '-o', self.path('i'), '--indices', '1', '--notify', '4')
        self.assertEqual(sorted(tree(self.path('i'))), ['b.txt'])
        self.assertIn('notify: 4 0x00000000 %s' % self.path('i', 'b.txt'), lines)

    def test_zip_slip_and_damage(self):
        make_zip(self.path('evil.zip'), [('../evil.txt', 'x'), ('/abs.txt', 'x'), ('good.txt', 'g')])
        out = self.path('o')
        rc, lines, _ = jxe('extract', self.path('evil.zip'), '-o', out)
        self.assertEqual(rc, 2, lines)
        self.assertFalse(os.path.exists(self.path('evil.txt')))
        self.assertEqual(sorted(os.listdir(out)), ['good.txt'])
        # A damaged item: its file is removed, the job fails.
        make_zip(self.path('d.zip'), [('ok.txt', 'fine'), ('bad.txt', 'z' * 5000)])
        b = bytearray(read(self.path('d.zip')))
        at = b.index(b'z' * 100)
        b[at + 10] ^= 0xFF
        write(self.path('d.zip'), bytes(b))
        rc, lines, _ = jxe('extract', self.path('d.zip'), '-o', self.path('dd'))
        self.assertEqual(rc, 2, lines)
        self.assertEqual(sorted(os.listdir(self.path('dd'))), ['ok.txt'])
        rc, lines, _ = jxe('test', self.path('d.zip'))
        self.assertEqual(rc, 2, lines)

    def test_links_in_the_destination_are_replaced_not_followed(self):
        make_zip(self.path('a.zip'), [('short.txt', 'new'), ('gone.txt', 'new too')])
        rows = [('yes', 'short.txt', '../OUTSIDE.txt', True), ('all', 'gone.txt', '../MISSING.txt', False)]
        for answer, name, target, outside_exists in rows:
            with self.subTest(name=name):
                out = self.path('o-' + answer)
                os.makedirs(out)
                outside = os.path.normpath(os.path.join(out, target))
                if outside_exists:
                    write(outside, 'outside')
                os.symlink(target, os.path.join(out, name))
                self.ok('extract', self.path('a.zip'), '-o', out, '--overwrite', answer)
                self.assertFalse(os.path.islink(os.path.join(out, name)))
                self.assertEqual(read(os.path.join(out, name)), b'new' if name == 'short.txt' else b'new too')
                self.assertEqual(os.path.exists(outside), outside_exists)
                if outside_exists:
                    self.assertEqual(read(outside), b'outside')
                self.assertFalse(any('.jxpart' in n for n in os.listdir(out)))

    def test_symbolic_links(self):
        src = self.path('l')
        os.makedirs(os.path.join(src, 'd'))
        write(os.path.join(src, 'a.txt'), 'a')
        os.symlink('a.txt', os.path.join(src, 'in'))
        os.symlink('../a.txt', os.path.join(src, 'd', 'up'))
        os.symlink('../../OUT.txt', os.path.join(src, 'd', 'out'))
        os.symlink('/etc/hostname', os.path.join(src, 'abs'))
        rows = [('tar', ['tar', 'cf', self.path('l.tar'), '-C', src, '.'], 'l.tar'),
                ('zip', None, 'l.zip')]
        with zipfile.ZipFile(self.path('l.zip'), 'w') as z:  # links as Info-ZIP stores them: mode and target
            z.writestr('a.txt', 'a')
            for link, target in (('in', 'a.txt'), ('d/up', '../a.txt'), ('d/out', '../../OUT.txt'), ('abs', '/etc/hostname')):
                info = zipfile.ZipInfo(link)
                info.create_system = 3
                info.external_attr = (0o120777 << 16) | 0x8000
                z.writestr(info, target)
        for label, make, name in rows:
            with self.subTest(kind=label):
                if make:
                    subprocess.run(make, check=True)
                out = self.path('x-' + label)
                rc, lines, _ = jxe('extract', self.path(name), '-o', out)
                self.assertEqual(rc, 2, lines)  # the two links that lead out are refused
                self.assertEqual(os.readlink(os.path.join(out, 'in')), 'a.txt')
                self.assertEqual(os.readlink(os.path.join(out, 'd', 'up')), '../a.txt')
                self.assertEqual(read(os.path.join(out, 'd', 'up')), b'a')
                for refused in ('abs', os.path.join('d', 'out')):
                    self.assertFalse(os.path.lexists(os.path.join(out, refused)), refused)
                    self.assertTrue(any(l.startswith('error: %s: Illegal link' % os.path.join(out, refused))
                                        for l in lines), lines)

    def test_root_entry_and_long_paths(self):
        make_tree(self.src, big=10)
        subprocess.run(['tar', 'cf', self.path('t.tar'), '-C', self.src, '.'], check=True)
        self.ok('extract', self.path('t.tar'), '-o', self.path('x'))
        self.assertEqual(tree(self.path('x')), tree(self.src))
        lines = self.ok('convert', self.path('t.tar'))
        self.assertTrue(any(l.startswith('notify: 2 0x00000000') for l in lines), lines)
        self.assertEqual(self.jx7z_x(self.path('t.quz'), self.path('q')), tree(self.src))
        # A path over 260 characters extracts; one Linux cannot hold (over 4,095 bytes) is skipped,
        # named whole, and fails the job.
        long_name = 'd' * 120 + '/' + 'f' * 120 + '/' + 'g' * 255
        too_long = '/'.join(['%02d' % i + 'p' * 248 for i in range(17)])
        make_zip(self.path('long.zip'), [('ok.txt', 'fine'), (too_long, 'y'), (long_name, 'x')])
        rc, lines, _ = jxe('extract', self.path('long.zip'), '-o', self.path('l'))
        self.assertEqual(rc, 2, lines)
        self.assertTrue(any(l.startswith('error: %s: ' % os.path.join(self.path('l'), too_long)) for l in lines), lines)
        self.assertEqual(sorted(os.listdir(self.path('l'))), ['d' * 120, 'ok.txt'])
        self.assertEqual(read(os.path.join(self.path('l'), long_name)), b'x')

    def test_non_archive_first_and_passwords(self):
        write(self.path('plain.txt'), 'x')
        make_zip(self.path('a.zip'), [('a.txt', 'a')])
        rc, lines, _ = jxe('extract', self.path('plain.txt'), self.path('a.zip'), '-o', self.path('o'))
        self.assertEqual(rc, 2, lines)
        self.assertIn('error: %s: Open Archive Failed! [OpenFailed]' % self.path('plain.txt'), lines)
        self.assertEqual(os.listdir(self.path('o')), ['a.txt'])
        rc, lines, _ = jxe('test', self.path('plain.txt'), self.path('a.zip'))
        self.assertEqual(rc, 2, lines)
        self.ok('test', self.path('a.zip'))
        self.seven('a', '-t7z', '-pk', self.path('e.7z'), self.path('plain.txt'))
        rc, lines, _ = jxe('extract', self.path('e.7z'), '-o', self.path('e'))
        self.assertIn('password? -> refused', lines)
        self.assertEqual(rc, 2, lines)
        self.assertFalse(os.path.exists(self.path('e', 'plain.txt')))
        self.ok('extract', self.path('e.7z'), '-o', self.path('e2'), '-p', 'k')
        self.assertEqual(read(self.path('e2', 'plain.txt')).decode(), 'x')


class UpdateTest(Case):
    def listing(self, archive, password='x'):
        out = self.seven('l', '-slt', '-p' + password, archive)
        return sorted(line[7:] for line in out.splitlines() if line.startswith('Path = ') and line[7:] != archive)

    def test_add_replace_delete_rename_against_7z(self):
        make_tree(self.src, big=10)
        for fmt in ('7z', 'zip', 'quz'):
            with self.subTest(fmt=fmt):
                mine, theirs = self.path('m.' + fmt), self.path('t.' + fmt)
                self.ok('compress', mine, self.src, '-f', fmt)
                if fmt != 'quz':
                    self.seven('a', theirs, self.src)
                extra = self.path('extra.txt')
                write(extra, 'added ' + fmt)
                self.ok('update', mine, '--add', extra, '--keep-all')
                self.ok('update', mine, '--delete', 'tree/sub')
                self.ok('rename', mine, 'tree/empty', 'tree/full')
                if fmt != 'quz':
                    self.seven('u', theirs, extra)
                    self.seven('d', theirs, 'tree/sub')
                    self.seven('rn', theirs, 'tree/empty', 'tree/full')
                    self.assertEqual(self.listing(mine), self.listing(theirs))
                    self.assertEqual(self.seven_x(mine, self.path('xm' + fmt)), self.seven_x(theirs, self.path('xt' + fmt)))
                else:
                    got = self.jx7z_x(mine, self.path('xq'))
                    self.assertIn('extra.txt', got)
                    self.assertIn(os.path.join('tree', 'full'), got)
                    self.assertFalse(any(k.startswith(os.path.join('tree', 'sub')) for k in got))
                os.remove(mine)

    def test_volume_size_is_refused(self):
        make_tree(self.src, big=300000)
        rows = [('update', ['--add', 'extra.txt', '--keep-all']), ('rename', ['tree/sub', 'tree/moved'])]
        write(self.path('extra.txt'), 'x')
        for fmt in ('quz', '7z'):
            archive = self.path('v.' + fmt)
            self.ok('compress', archive, self.src, '-f', fmt, '-l', '0')
            before = read(archive)
            for command, args in rows:
                with self.subTest(fmt=fmt, command=command):
                    rc, lines, _ = jxe(command, archive, *[self.path(a) if a.endswith('.txt') else a for a in args],
                                       '-v', '100000')
                    self.assertEqual(rc, 2, lines)
                    self.assertIn('error: %s: An archive cannot be split into volumes when it is updated [UpdateVolumes]'
                                  % archive, lines)
                    self.assertEqual(read(archive), before)
                    self.assertEqual(sorted(n for n in os.listdir(self.tmp) if n.startswith('v.' + fmt)), ['v.' + fmt])

    def test_comment_password_and_head_survive(self):
        make_tree(self.src, big=10)
        write(self.path('c.bin'), b'\x01\x02COMMENT')
        self.ok('compress', self.path('p.quz'), self.src, '-p', 'pw', '--comment', self.path('c.bin'))
        write(self.path('n.txt'), 'n')
        self.ok('update', self.path('p.quz'), '--add', self.path('n.txt'), '--keep-all', '-p', 'pw')
        lines = self.ok('extract', self.path('p.quz'), '-o', self.path('x'), '-p', 'pw')
        self.assertIn('comment: 9 bytes', lines)
        self.assertEqual(read(self.path('x', 'n.txt')).decode(), 'n')
        rc, lines, _ = jxe('extract', self.path('p.quz'), '-o', self.path('y'))
        self.assertNotEqual(rc, 0)
        # A self-extracting archive keeps its program and its execute bits.
        self.ok('compress', self.path('s.exe'), self.src, '-f', 'sfx')
        head = read(self.path('s.exe'))
        head = head[:elf_end(head)]
        self.ok('update', self.path('s.exe'), '--add', self.path('n.txt'), '--keep-all')
        after = read(self.path('s.exe'))
        self.assertEqual(after[:len(head)], head)
        self.assertTrue(os.stat(self.path('s.exe')).st_mode & stat.S_IXUSR)
        self.assertIn('n.txt', self.jx7z_x(self.path('s.exe'), self.path('xs')))


class ConvertTest(Case):
    def convert_equals(self, source, password=None, expect_name=None):
        args = ['convert', source] + (['-p', password] if password else [])
        lines = self.ok(*args)
        dest = expect_name or os.path.splitext(source)[0] + '.quz'
        self.assertTrue(any(l.startswith('notify: 2 0x00000000') for l in lines), lines)
        ref = self.path('s-' + os.path.basename(dest))
        if '.part' in source:  # bsdtar does not follow volumes: jx7z's reader of the set
            a = self.jx7z_x(source, ref)
        elif source.endswith('.rar'):  # Debian's 7z has no RAR decoder: bsdtar reads them
            os.makedirs(ref)
            subprocess.run(['bsdtar', 'xf', source, '-C', ref], check=True)
            a = tree(ref)
        else:
            a = self.seven_x(source, ref, password)
        b = self.jx7z_x(dest, self.path('d-' + os.path.basename(dest)), password)
        self.assertEqual(b, a)

    def test_sources(self):
        make_tree(self.src, big=100000)
        self.seven('a', '-tzip', self.path('z.zip'), self.src)
        self.seven('a', '-t7z', '-ms=on', self.path('s.7z'), self.src)
        self.seven('a', '-t7z', '-ppw', self.path('p.7z'), self.src)
        self.seven('a', '-t7z', '-ppw', '-mhe=on', self.path('h.7z'), self.src)
        subprocess.run(['tar', 'czf', self.path('t.tar.gz'), '-C', self.tmp, 'tree'], check=True)
        subprocess.run(['wimlib-imagex', 'capture', self.src, self.path('w.wim')], check=True, capture_output=True)
        for source, pw in (('z.zip', None), ('s.7z', None), ('p.7z', 'pw'), ('h.7z', 'pw'), ('w.wim', None)):
            with self.subTest(source=source):
                self.convert_equals(self.path(source), pw)
        self.ok('convert', self.path('t.tar.gz'))
        # The generic reader opens the tar inside the gzip stream: the Quz holds the tar's items.
        os.makedirs(self.path('tg'))
        subprocess.run(['tar', 'xzf', self.path('t.tar.gz'), '-C', self.path('tg')], check=True)
        self.assertEqual(self.jx7z_x(self.path('t.tar.quz'), self.path('tq')), tree(self.path('tg')))
        for name in ('rar5_solid.rar', 'rar_compress_best.rar', 'rar5_stored.rar'):
            with self.subTest(source=name):
                shutil.copy(os.path.join(RAR, name), self.path(name))
                self.convert_equals(self.path(name))
        for k in range(1, 9):
            shutil.copy(os.path.join(RAR, 'rar5_multiarchive.part0%d.rar' % k), self.path('m.part0%d.rar' % k))
        self.convert_equals(self.path('m.part01.rar'), expect_name=self.path('m.quz'))
        self.ok('compress', self.path('q.quz'), self.src)
        self.ok('convert', self.path('q.quz'))
        self.assertEqual(self.jx7z_x(self.path('q.quz.quz'), self.path('qq')), self.jx7z_x(self.path('q.quz'), self.path('q1')))

    def test_encrypted_items_after_plain_ones_stay_encrypted(self):
        write(self.path('a.txt'), 'plain ' * 100)
        write(self.path('b.txt'), 'secret ' * 100)
        write(self.path('c.txt'), 'also secret ' * 100)
        self.seven('a', '-tzip', self.path('m.zip'), self.path('a.txt'))
        self.seven('a', '-tzip', '-ppw', self.path('m.zip'), self.path('b.txt'), self.path('c.txt'))
        lines = self.ok('convert', self.path('m.zip'), '-p', 'pw')
        self.assertIn('password? -> given', lines)
        self.assertEqual(self.jx7z_x(self.path('m.quz'), self.path('ok'), 'pw'), self.seven_x(self.path('m.zip'), self.path('ref'), 'pw'))
        for password in (None, 'wrong'):
            with self.subTest(password=password):
                out = self.path('x-%s' % password)
                args = [JX7Z, 'x', self.path('m.quz'), '-o' + out] + (['-p' + password] if password else [])
                p = subprocess.run(args, capture_output=True, timeout=120)
                self.assertNotEqual(p.returncode, 0)
                for name in ('b.txt', 'c.txt'):
                    self.assertFalse(os.path.exists(os.path.join(out, name)) and
                                     read(os.path.join(out, name)) == read(self.path(name)), name)
        # Without the password the conversion stops before writing anything.
        os.remove(self.path('m.quz'))
        rc, lines, _ = jxe('convert', self.path('m.zip'))
        self.assertNotEqual(rc, 0, lines)
        self.assertFalse(os.path.exists(self.path('m.quz')))

    def test_failures(self):
        make_tree(self.src, big=300000)
        self.seven('a', '-t7z', '-ppw', self.path('p.7z'), self.src)
        rc, lines, _ = jxe('convert', self.path('p.7z'), timeout=120)
        self.assertNotEqual(rc, 0)
        self.assertIn('password? -> refused', lines)
        self.assertFalse(os.path.exists(self.path('p.quz')))
        self.seven('a', '-t7z', self.path('d.7z'), self.src)
        b = bytearray(read(self.path('d.7z')))
        for at in range(4000, 8000):
            b[at] ^= 0x55
        write(self.path('d.7z'), bytes(b))
        rc, lines, _ = jxe('convert', self.path('d.7z'), timeout=120)
        self.assertNotEqual(rc, 0, lines)
        self.assertTrue(any(l.startswith('notify: 2 0x') and not l.startswith('notify: 2 0x00000000') for l in lines), lines)
        self.assertFalse(os.path.exists(self.path('d.quz')))
        # The writer fails (the destination is declined): the existing file stays untouched.
        self.seven('a', '-tzip', self.path('z.zip'), self.src)
        write(self.path('z.quz'), 'keep me')
        rc, lines, _ = jxe('convert', self.path('z.zip'), '-n', timeout=120)
        self.assertNotEqual(rc, 0, lines)
        self.assertEqual(read(self.path('z.quz')).decode(), 'keep me')
        self.ok('convert', self.path('z.zip'), '-y')
        self.assertEqual(self.jx7z_x(self.path('z.quz'), self.path('zq')), self.seven_x(self.path('z.zip'), self.path('zz')))


class OverwriteTest(Case):
    def test_existing_target(self):
        make_tree(self.src, big=10)
        for fmt, name in (('quz', 't.quz'), ('7z', 't.7z'), ('sfx', 't.exe'), ('iso', 't.iso')):
            with self.subTest(fmt=fmt):
                target = self.path(name)
                write(target, 'old')
                rc, lines, _ = jxe('compress', target, self.src, '-f', fmt, '-n')
                self.assertEqual(rc, 1, lines)
                self.assertEqual(read(target).decode(), 'old')
                self.assertTrue(any(l.startswith('ask: ') and l.endswith('[OWIT] -> no') for l in lines), lines)
                self.ok('compress', target, self.src, '-f', fmt, '-y')
                self.assertNotEqual(read(target), b'old')

    def test_archive_inside_its_own_folder(self):
        make_tree(self.src, big=10)
        archive = os.path.join(self.src, 'self.quz')
        write(archive, 'stale')
        self.ok('compress', archive, self.src)
        self.assertFalse(any('.&tmp' in n for n in os.listdir(self.src)))
        got = self.jx7z_x(archive, self.path('x'))
        self.assertIn(os.path.join('tree', 'self.quz'), got)

    def test_delete_sources_keeps_the_new_archive(self):
        # The old archive is one of the sources: the new one takes its path and must survive.
        w = self.path('w')
        src = os.path.join(w, 's2')
        make_tree(src, big=10)
        archive = os.path.join(src, 'self.quz')
        self.ok('compress', self.path('old.quz'), os.path.join(src, 'one.bin'))
        shutil.copy(self.path('old.quz'), archive)
        lines = self.ok('compress', archive, src, '--delete')
        self.assertEqual(sorted(os.listdir(src)), ['self.quz'])
        self.assertIn('error: %s: system 145' % src, lines)  # the folder keeps the archive
        got = self.jx7z_x(archive, self.path('x'))
        self.assertIn(os.path.join('s2', 'sub', 'big.dat'), got)
        self.assertEqual(read(self.path('x', 's2', 'self.quz')), read(self.path('old.quz')))

    def test_declined_volume(self):
        make_tree(self.src, big=300000)
        out = self.path('v')
        os.makedirs(out)
        write(os.path.join(out, 'x.part2.quz'), 'mine')
        rc, lines, _ = jxe('compress', os.path.join(out, 'x.exe'), self.src, '-f', 'sfx', '-l', '0', '-v', head_room(), '-n')
        self.assertNotEqual(rc, 0, lines)
        self.assertEqual(read(os.path.join(out, 'x.part2.quz')).decode(), 'mine')
        self.assertEqual(os.listdir(out), ['x.part2.quz'])


class CancelTest(Case):
    """A job broken off after some bytes leaves nothing half-written and the old archive as it was."""

    def test_cancel_after_bytes(self):
        make_tree(self.src, big=3 << 20)
        self.ok('compress', self.path('old.quz'), self.src, '-l', '1')
        self.seven('a', '-tzip', '-mx=1', self.path('old.zip'), self.src)
        self.seven('a', '-t7z', '-mx=1', self.path('old.7z'), self.src)
        shutil.copy(self.path('old.zip'), self.path('conv.zip'))
        before = {n: read(self.path(n)) for n in ('old.quz', 'old.zip', 'old.7z')}
        # (label, arguments, files that must not exist afterwards)
        rows = [
            ('compress quz', ['compress', self.path('new.quz'), self.src, '-l', '1'], ['new.quz']),
            ('compress 7z', ['compress', self.path('new.7z'), self.src, '-f', '7z', '-l', '1'], ['new.7z']),
            ('update', ['update', self.path('old.quz'), '--add', self.path('old.zip'), '--keep-all'], []),
            ('extract', ['extract', self.path('old.quz'), '-o', self.path('x')], ['x/tree/sub/big.dat']),
            ('convert', ['convert', self.path('conv.zip')], ['conv.quz']),
        ] + [('rename ' + f, ['rename', self.path('old.' + f), 'tree/sub', 'tree/moved'], []) for f in ('quz', 'zip', '7z')]
        for label, args, absent in rows:
            with self.subTest(job=label):
                rc, lines, err = jxe(*args, '--cancel-after', 1 << 20, timeout=120)
                self.assertNotEqual(rc, 0, lines + [err])
                self.assertTrue(any(l.startswith('cancelled at ') for l in lines), lines)
                for name in absent:
                    self.assertFalse(os.path.exists(self.path(name)), name)
                for name, content in before.items():
                    self.assertEqual(read(self.path(name)), content, name)
                leftovers = [os.path.join(b, n) for b, _, names in os.walk(self.tmp) for n in names
                             if '.tmp' in n or '.&tmp' in n or '.jxpart' in n or n.startswith('new.')]
                self.assertEqual(leftovers, [])


if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
