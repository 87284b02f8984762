#!/usr/bin/env python3
"""Names holding bytes that are not UTF-8, and long paths, through JextorDriver -C/-E offscreen:
every name comes back byte for byte, two names never become one, and what is written is read
the same by 7z, unzip, bsdtar and python's zipfile.

    names_bytes_e2e_test.py DIST [TestClass ...]
"""
import os
import shutil
import subprocess
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from krnlui_e2e_test import DRIVER, JX7Z, Base, read, tree, write  # noqa: E402

# Bytes names (Python keeps each stray byte as a lone surrogate, as the program does).
FILES = {
    b'bad\xff.bin': b'the first file\n',
    b'bad\xfe.bin': b'the second file\n',
    'bad\uefff.bin'.encode(): b'a private-use character, not the byte FF\n',
    b'caf\xe9/in\x80side.txt': b'in a Latin-1 folder\n',
    b'\xc0\xaf overlong.txt': b'an overlong slash\n',
    'f\u00fcr-utf8.txt'.encode(): b'a valid UTF-8 name\n',
}
TOP = 'bytes'


def fs(name):
    return os.fsdecode(name)


def run(args, cwd=None, timeout=180):
    p = subprocess.run(args, cwd=cwd, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout + p.stderr


def make_files(root):
    for name, data in FILES.items():
        write(os.path.join(root, fs(name)), data)


class BytesBase(Base):
    def setUp(self):
        super().setUp()
        self.bytes_src = os.path.join(self.dir, 'src', TOP)
        make_files(self.bytes_src)
        self.want = tree(self.bytes_src)

    def extract(self, archive, dest, script=''):
        """JextorDriver -E into dest; its exit code."""
        return self.driver(['-E', archive, '-o:' + dest], script)

    def error_lines(self):
        if not os.path.exists(self.log):
            return []
        return [l for l in os.fsdecode(read(self.log)).splitlines() if l.startswith('error: ')]


class BytesTest(BytesBase):
    def zip_names(self, target):
        """The raw name bytes the ZIP holds, checked as python's zipfile reads them."""
        names = set()
        with zipfile.ZipFile(target) as z:
            for info in z.infolist():
                if info.flag_bits & 0x800:
                    names.add(info.filename.encode())
                else:
                    # A name without the UTF-8 flag: its bytes as they stand, made on Unix.
                    names.add(info.orig_filename.encode('cp437'))
                    if not info.filename.isascii():
                        self.assertEqual(info.create_system, 3, info.orig_filename)
        return names

    def test_compress_keeps_every_name_and_its_own_data(self):
        want_names = {(TOP + '/').encode() + n for n in FILES} | {TOP.encode(), (TOP + '/caf').encode() + b'\xe9'}
        for ext in ('zip', '7z', 'quz'):
            with self.subTest(ext=ext):
                target = os.path.join(self.dir, 'out', 'b.' + ext)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                self.assertEqual(self.driver(['-C', self.bytes_src, '-o:' + target]), 0, self.lines())
                outside = []  # (tool, folder it extracted into)
                if ext == 'zip':
                    self.assertEqual({n.rstrip(b'/') for n in self.zip_names(target)}, want_names)
                    rc, out = run(['unzip', '-Z1', target])
                    self.assertEqual(rc, 0, out)
                    self.assertEqual({l.rstrip(b'/') for l in out.split(b'\n') if l}, want_names)
                    dest = os.path.join(self.dir, 'bsdtar-' + ext)
                    os.makedirs(dest)
                    rc, out = run(['bsdtar', '-xf', target, '-C', dest])
                    self.assertEqual(rc, 0, out)
                    outside.append(('bsdtar', dest))
                if ext in ('zip', '7z'):
                    dest = os.path.join(self.dir, '7z-' + ext)
                    rc, out = run(['7z', 'x', '-y', '-o' + dest, target])
                    self.assertEqual(rc, 0, out)
                    outside.append(('7z', dest))
                else:
                    dest = os.path.join(self.dir, 'jx7z-' + ext)
                    rc, out = run([JX7Z, 'x', target, '-o' + dest])
                    self.assertEqual(rc, 0, out)
                    outside.append(('jx7z', dest))
                for tool, dest in outside:
                    self.assertEqual(tree(os.path.join(dest, TOP)), self.want, tool)
                # And back through the program itself.
                dest = os.path.join(self.dir, 'own-' + ext)
                self.assertEqual(self.extract(target, dest), 0, self.lines())
                self.assertEqual(tree(os.path.join(dest, TOP)), self.want)

    def test_archives_made_by_other_tools_extract_byte_exact(self):
        src = os.path.dirname(self.bytes_src)
        makers = {
            '7z.zip': ['7z', 'a', '-tzip', '{a}', TOP],
            '7z.7z': ['7z', 'a', '-t7z', '{a}', TOP],
            'bsdtar.tar': ['bsdtar', '-cf', '{a}', TOP],
        }
        for name, args in makers.items():
            with self.subTest(archive=name):
                archive = os.path.join(self.dir, name)
                rc, out = run([archive if a == '{a}' else a for a in args], cwd=src)
                self.assertEqual(rc, 0, out)
                dest = os.path.join(self.dir, 'x-' + name)
                self.assertEqual(self.extract(archive, dest), 0, self.lines())
                self.assertEqual(tree(os.path.join(dest, TOP)), self.want)
                self.assertEqual(self.error_lines(), [])


class IsoTest(BytesBase):
    def test_an_image_leaves_out_each_name_that_is_not_text_and_names_it(self):
        # Joliet names are text: such a name cannot be stored, and no other file takes its place.
        target = os.path.join(self.dir, 'out', 'b.iso')
        os.makedirs(os.path.dirname(target), exist_ok=True)
        self.assertEqual(self.driver(['-C', self.bytes_src, '-o:' + target]), 1, self.lines())
        left_out = [b'bad\xff.bin', b'bad\xfe.bin', b'caf\xe9', b'\xc0\xaf overlong.txt']
        errors = self.error_lines()
        self.assertEqual(len(errors), len(left_out), errors)
        for name in left_out:
            path = os.path.join(self.bytes_src, fs(name))
            self.assertTrue([e for e in errors if path + ':' in e], (path, errors))
        dest = os.path.join(self.dir, 'x-iso')
        rc, out = run(['xorriso', '-joliet', 'on', '-indev', target, '-osirrox', 'on', '-extract', '/', dest])
        self.assertEqual(rc, 0, out)
        want = {k: v[:1] for k, v in self.want.items() if k in ('f\u00fcr-utf8.txt', 'bad\uefff.bin')}
        self.assertEqual({k: v[:1] for k, v in tree(os.path.join(dest, TOP)).items()}, want)


class LongPathTest(BytesBase):
    def long_tree(self, root):
        # A name of 255 bytes in ASCII, one of 255 bytes of two-byte characters, and 12 folders deep.
        write(os.path.join(root, 'n' * 251 + '.txt'), 'ascii name\n')
        write(os.path.join(root, '\u00e9' * 126 + 'abc'), 'two-byte name\n')
        deep = os.path.join(root, *['folder %02d of the tree' % i for i in range(12)])
        write(os.path.join(deep, 'deep file.txt'), 'twelve folders down\n')
        write(os.path.join(deep, 'l' * 255), 'a long name at the bottom\n')
        return tree(root)

    def test_long_names_and_deep_trees_round_trip(self):
        src = os.path.join(self.dir, 'long src', 'long')
        want = self.long_tree(src)
        for ext in ('zip', '7z', 'quz'):
            with self.subTest(ext=ext):
                target = os.path.join(self.dir, 'out', 'long.' + ext)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                self.assertEqual(self.driver(['-C', src, '-o:' + target]), 0, self.lines())
                # A destination of 40 characters and more, beside the 255-byte names.
                dest = os.path.join(self.dir, 'a destination folder of forty characters', ext)
                self.assertEqual(self.extract(target, dest), 0, self.lines())
                self.assertEqual(tree(os.path.join(dest, 'long')), want)
                self.assertEqual(self.error_lines(), [])
                self.assertFalse([n for n in os.listdir(os.path.join(dest, 'long')) if 'jxpart' in n])
                if ext != 'quz':
                    out = os.path.join(self.dir, '7z-' + ext)
                    rc, log = run(['7z', 'x', '-y', '-o' + out, target])
                    self.assertEqual(rc, 0, log)
                    self.assertEqual(tree(os.path.join(out, 'long')), want)

    def test_a_path_linux_cannot_hold_fails_that_item_alone(self):
        # 17 names of 250 bytes: each a valid name, together over 4,095 bytes.
        too_long = '/'.join(['%02d' % i + 'p' * 248 for i in range(17)]) + '/f.txt'
        archive = os.path.join(self.dir, 'deep.zip')
        with zipfile.ZipFile(archive, 'w') as z:
            z.writestr('ok.txt', 'fine')
            z.writestr(too_long, 'cannot be written')
            z.writestr('zz.txt', 'after it')
        dest = os.path.join(self.dir, 'dest')
        self.assertEqual(self.extract(archive, dest), 1, self.lines())
        self.assertEqual(read(os.path.join(dest, 'ok.txt')), b'fine')
        self.assertEqual(read(os.path.join(dest, 'zz.txt')), b'after it')
        errors = self.error_lines()
        self.assertEqual(len(errors), 1, self.lines())
        # Named whole, never cut.
        self.assertIn(os.path.join(dest, too_long), errors[0])
        # Nothing half-written is left behind (what fits of the folders may stay).
        left = [os.path.join(b, f) for b, _, files in os.walk(dest) for f in files]
        self.assertEqual(sorted(left), [os.path.join(dest, 'ok.txt'), os.path.join(dest, 'zz.txt')])


if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
