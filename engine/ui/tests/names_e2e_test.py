#!/usr/bin/env python3
"""Names that Windows strips (a trailing '.' or ' ') or forbids, through JextorDriver -C/-E
offscreen: every Linux name comes back as it was, and what is written holds the real names,
checked with 7z, unzip, bsdtar, isoinfo and xorriso.

    names_e2e_test.py DIST [TestClass ...]
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from krnlui_e2e_test import DRIVER, JX7Z, Base, tree, write  # noqa: E402

# Each is a file of its own in one folder; 'report' and 'report.' must stay two files.
NAMES = [
    'report', 'report.',               # trailing dot beside the name Windows strips it to
    'trail.', 'trail. ', 'sp ',         # trailing dot, dot and space, space
    'a. .', '...x', '..x.', '...',     # dots and spaces inside, leading, only dots
    ' lead', '   ',                     # leading space, only spaces
    'log_12:00.txt', 'q?*"<>|.',       # characters Windows forbids, one with a trailing dot
]
FOLDER = 'release v1.'
SUB = 'sub. '


def run(args, timeout=120):
    p = subprocess.run(args, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode('utf-8', 'surrogateescape') + p.stderr.decode('utf-8', 'surrogateescape')


def has_private_use(text):
    return any(0xF000 <= ord(c) < 0xF080 for c in text)


def make_names(root):
    for n in NAMES:
        write(os.path.join(root, n), 'content of [%s]\n' % n)
    write(os.path.join(root, SUB, 'in. '), 'inner\n')
    write(os.path.join(root, SUB, 'in'), 'inner, stripped\n')


class CompressTest(Base):
    def setUp(self):
        super().setUp()
        self.names = os.path.join(self.dir, 'src', FOLDER)
        make_names(self.names)
        self.want = {os.path.join(FOLDER, k): v for k, v in tree(self.names).items()}
        self.want[FOLDER] = ('dir',)

    def listed(self, ext, target):
        """The item names the archive holds, as outside tools list them ('/' separated)."""
        if ext == 'zip':
            rc, out = run(['unzip', '-Z1', target])
            self.assertEqual(rc, 0, out)
            names = {l.rstrip('/') for l in out.split('\n') if l}
            rc, out = run(['bsdtar', '-tf', target])
            self.assertEqual(rc, 0, out)
            self.assertEqual({l.rstrip('/') for l in out.split('\n') if l}, names)
            return names
        if ext == '7z':
            rc, out = run(['7z', 'l', '-slt', target])
            self.assertEqual(rc, 0, out)
            paths = [l[len('Path = '):] for l in out.split('\n') if l.startswith('Path = ')]
            return set(paths[1:])  # the first is the archive itself
        if ext == 'iso':
            rc, out = run(['isoinfo', '-J', '-f', '-i', target])
            self.assertEqual(rc, 0, out)
            return {l.lstrip('/') for l in out.split('\n') if l}
        return None

    def test_every_name_round_trips_and_archives_hold_the_real_ones(self):
        for ext in ('zip', '7z', 'quz', 'iso'):
            with self.subTest(ext=ext):
                target = os.path.join(self.dir, 'out', 'names.' + ext)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                self.assertEqual(self.driver(['-C', self.names, '-o:' + target]), 0, self.lines())
                names = self.listed(ext, target)
                if names is not None:
                    self.assertEqual(names, set(self.want), [n for n in names if has_private_use(n)])
                out = os.path.join(self.dir, 'x-' + ext)
                if ext == 'quz':
                    rc, log = run([JX7Z, 'x', target, '-o' + out])
                elif ext == 'iso':
                    rc, log = run(['xorriso', '-joliet', 'on', '-indev', target, '-osirrox', 'on', '-extract', '/', out])
                else:
                    rc, log = run(['7z', 'x', '-y', '-o' + out, target])
                self.assertEqual(rc, 0, log)
                got, want = tree(out), self.want
                if ext == 'iso':  # an ISO keeps no execute bits
                    got = {k: v[:1] for k, v in got.items()}
                    want = {k: v[:1] for k, v in want.items()}
                self.assertEqual(got, want)

    def test_the_default_archive_name_holds_the_real_characters(self):
        # The sheet's own name for the archive: the folder's name and the extension.
        self.assertEqual(self.driver(['-C', self.names], '104 1\n'), 0, self.lines())
        made = [n for n in os.listdir(os.path.dirname(self.names)) if n != FOLDER]
        self.assertEqual(len(made), 1, made)
        self.assertTrue(made[0].startswith(FOLDER + '.'), made)
        self.assertFalse(has_private_use(made[0]), made)


class ExtractTest(Base):
    def test_every_item_lands_under_its_own_name(self):
        src = os.path.join(self.dir, 'items')
        make_names(os.path.join(src, 'd'))
        want = tree(src)
        for ext in ('zip', '7z'):
            with self.subTest(ext=ext):
                arc = os.path.join(self.dir, 'items.' + ext)
                p = subprocess.run(['7z', 'a', '-t' + ext, arc, 'd'], cwd=src, capture_output=True, timeout=120)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                dest = os.path.join(self.dir, 'dest-' + ext)
                write(os.path.join(self.dir, 'script'), '')
                self.env['JEXTOR_UI_SCRIPT'] = os.path.join(self.dir, 'script')
                p = subprocess.run([DRIVER, '-E', arc, '-o:' + dest], env=self.env, capture_output=True, timeout=180,
                                   stdin=subprocess.DEVNULL)
                err = p.stderr.decode('utf-8', 'replace')
                self.assertEqual(p.returncode, 0, err)
                # No question about a file the job wrote itself (answered "overwrite", one would be lost).
                self.assertNotIn('replace', err)
                self.assertEqual(tree(dest), want)


if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
