#!/usr/bin/env python3
"""Names that differ only in case are two names, through JextorDriver -C/-E offscreen; and error
lines name items as a Linux person writes them. Checked with 7z, unzip, bsdtar and python's
zipfile.

    case_e2e_test.py DIST [TestClass ...]
"""
import os
import subprocess
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from krnlui_e2e_test import JX7Z, Base, read, tree, write  # noqa: E402

TRIPLE = {'Case.txt': 'title case\n', 'case.txt': 'lower case\n', 'CASE.TXT': 'upper case\n'}


def run(args, cwd=None, timeout=120):
    p = subprocess.run(args, cwd=cwd, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
    return p.returncode, (p.stdout + p.stderr).decode('utf-8', 'replace')


class CaseTest(Base):
    def make_archive(self, ext, files):
        """An archive of files {name: text}, made by an outside tool (jx7z for a Quz)."""
        src = os.path.join(self.dir, 'items-' + ext)
        for name, text in files.items():
            write(os.path.join(src, name), text)
        arc = os.path.join(self.dir, 'items.' + ext)
        if ext == 'zip':
            with zipfile.ZipFile(arc, 'w', zipfile.ZIP_DEFLATED) as z:
                for name, text in files.items():
                    z.writestr(name, text)
        elif ext == '7z':
            rc, out = run(['7z', 'a', '-bd', arc] + sorted(os.listdir(src)), cwd=src)
            self.assertEqual(rc, 0, out)
        else:
            rc, out = run([JX7Z, 'a', '-tquz', arc] + sorted(os.listdir(src)), cwd=src)
            self.assertEqual(rc, 0, out)
        return arc

    def extract(self, arc, dest):
        return self.driver(['-E', arc, '-o:' + dest])

    def test_a_name_beside_one_of_another_case_is_a_file_of_its_own(self):
        arc = self.make_archive('zip', {'c/Readme': 'from the archive\n'})
        dest = os.path.join(self.dir, 'dest')
        write(os.path.join(dest, 'c', 'README'), 'the person\'s own\n')
        self.assertEqual(self.extract(arc, dest), 0, self.lines())
        self.assertEqual(read(os.path.join(dest, 'c', 'README')), b'the person\'s own\n')
        self.assertEqual(read(os.path.join(dest, 'c', 'Readme')), b'from the archive\n')
        self.assertEqual(sorted(os.listdir(os.path.join(dest, 'c'))), ['README', 'Readme'])
        # No question: nothing was there to replace.
        self.assertFalse([l for l in self.lines() if 'replace' in l.lower()], self.lines())

    def test_three_cases_extract_to_three_files(self):
        for ext in ('zip', '7z', 'quz'):
            with self.subTest(ext=ext):
                arc = self.make_archive(ext, TRIPLE)
                dest = os.path.join(self.dir, 'x-' + ext)
                self.assertEqual(self.extract(arc, dest), 0, self.lines())
                self.assertEqual({n: read(os.path.join(dest, n)).decode() for n in os.listdir(dest)}, TRIPLE)

    def test_compress_keeps_three_cases_and_outside_tools_agree(self):
        src = os.path.join(self.dir, 'three')
        for name, text in TRIPLE.items():
            write(os.path.join(src, 'd', name), text)
        want = tree(os.path.join(src))
        for ext in ('zip', '7z', 'quz'):
            with self.subTest(ext=ext):
                target = os.path.join(self.dir, 'out', 'three.' + ext)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                self.assertEqual(self.driver(['-C', os.path.join(src, 'd'), '-o:' + target]), 0, self.lines())
                if ext == 'zip':
                    with zipfile.ZipFile(target) as z:
                        self.assertEqual({n: z.read(n).decode() for n in z.namelist() if not n.endswith('/')},
                                         {'d/' + n: t for n, t in TRIPLE.items()})
                    rc, out = run(['unzip', '-Z1', target])
                    self.assertEqual(rc, 0, out)
                    self.assertEqual(sorted(l for l in out.split('\n') if l and not l.endswith('/')),
                                     sorted('d/' + n for n in TRIPLE))
                    rc, out = run(['bsdtar', '-tf', target])
                    self.assertEqual(rc, 0, out)
                    self.assertEqual(sorted(l for l in out.split('\n') if l and not l.endswith('/')),
                                     sorted('d/' + n for n in TRIPLE))
                out = os.path.join(self.dir, 'back-' + ext)
                if ext == 'quz':
                    rc, log = run([JX7Z, 'x', target, '-o' + out])
                else:
                    rc, log = run(['7z', 'x', '-y', '-o' + out, target])
                self.assertEqual(rc, 0, log)
                self.assertEqual(tree(out), want)
                # And the program's own extraction gives the same three back.
                again = os.path.join(self.dir, 'again-' + ext)
                self.assertEqual(self.extract(target, again), 0, self.lines())
                self.assertEqual(tree(again), want)


class ErrorNameTest(Base):
    def errors(self):
        return [l[len('error: '):] for l in self.lines() if l.startswith('error: ')]

    def test_items_are_named_with_slashes(self):
        arc = os.path.join(self.dir, 'evil.zip')
        with zipfile.ZipFile(arc, 'w') as z:
            z.writestr('src/f1.txt', 'fine\n')
            z.writestr('../../evil_up.txt', 'escape\n')
        dest = os.path.join(self.dir, 'deep', 'er', 'dest')
        self.assertEqual(self.driver(['-E', arc, '-o:' + dest], '*108 1038\n'), 1, self.lines())
        errors = self.errors()
        self.assertIn('../../evil_up.txt: Illegal item path: it would be written outside the destination', errors)
        self.assertFalse([e for e in errors if '\\' in e], errors)
        self.assertEqual(read(os.path.join(dest, 'src', 'f1.txt')), b'fine\n')
        self.assertFalse(os.path.exists(os.path.join(self.dir, 'deep', 'evil_up.txt')))


    def test_a_line_about_no_item_names_the_archive(self):
        # Names encrypted, a wrong password: the item list's check fails before any item.
        src = os.path.join(self.dir, 'enc')
        write(os.path.join(src, 'src', 'f1.txt'), 'secret\n')
        arc = os.path.join(self.dir, 'enc.quz')
        rc, out = run([JX7Z, 'a', '-tquz', '-mhe', '-psecret', arc, 'src'], cwd=src)
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.driver(['-E', arc, '-o:' + os.path.join(self.dir, 'dest')],
                                     '*102 1001=wrong 1\n*108 1038\n'), 2, self.lines())
        errors = self.errors()
        self.assertIn('%s: CRC error or password error!' % arc, errors)
        self.assertFalse([e for e in errors if e.startswith(': ')], errors)

if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
