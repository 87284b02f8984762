#!/usr/bin/env python3
"""What a job refuses, through JextorDriver offscreen and the tools: broken Quz sets and
passwords that were not given or do not fit. Never a success, never an offer to delete.

    refusals_e2e_test.py DIST [TestClass ...]
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from krnlui_e2e_test import DIST, JX7Z, Base, read, tree, write  # noqa: E402

import unittest  # noqa: E402

JXENGINE = os.path.join(DIST, 'tools', 'jxengine')


class BrokenSetTest(Base):
    def make_set(self, folder, seed_bytes):
        os.makedirs(folder)
        write(os.path.join(folder, 'big.bin'), seed_bytes)
        write(os.path.join(folder, 'one.txt'), 'one\n')
        subprocess.run([JX7Z, 'a', '-tquz', 's.quz', 'big.bin', 'one.txt', '-v1m'], cwd=folder, check=True,
                       capture_output=True, timeout=300)
        os.remove(os.path.join(folder, 'big.bin'))
        os.remove(os.path.join(folder, 'one.txt'))
        parts = sorted(os.listdir(folder))
        self.assertEqual(parts, ['s.part1.quz', 's.part2.quz', 's.part3.quz'])
        return folder

    def errors(self):
        return [l for l in self.lines() if l.startswith('error: ')]

    def test_every_job_refuses_with_the_part_named(self):
        good = self.make_set(os.path.join(self.dir, 'good'), os.urandom(2500000))
        other = self.make_set(os.path.join(self.dir, 'other'), os.urandom(2500000))
        rows = [
            ('a part missing', lambda at: os.remove(os.path.join(at, 's.part2.quz')), 'Missing volume: s.part2.quz'),
            ('a part of another set', lambda at: shutil.copy(os.path.join(other, 's.part2.quz'), at),
             'Volume of another archive: s.part2.quz'),
            ('the last part cut short', lambda at: os.truncate(os.path.join(at, 's.part3.quz'), 9000),
             'Volume cut short or damaged: s.part3.quz'),
        ]
        for n, (label, damage, why) in enumerate(rows):
            with self.subTest(label):
                at = os.path.join(self.dir, 'set%d' % n)
                shutil.copytree(good, at)
                damage(at)
                first = os.path.join(at, 's.part1.quz')
                parts = sorted(os.listdir(at))
                want = 'error: %s: %s' % (first, why)
                dest = os.path.join(self.dir, 'x%d' % n)
                self.assertEqual(self.driver(['-E', first, '-o:' + dest], '*108 1038\n'), 2, self.lines())
                self.assertIn(want, self.errors())
                self.assertEqual(tree(dest) if os.path.isdir(dest) else {}, {})
                # Converted: refused, nothing made, and no question about deleting the source.
                self.assertEqual(self.driver(['-T', first], '*108 1038\n*box 6\n'), 2, self.lines())
                self.assertIn(want, self.errors())
                self.assertFalse([l for l in self.lines() if 'delete the source' in l], self.lines())
                self.assertEqual(sorted(os.listdir(at)), parts)
                # The engine's test and the module's.
                p = subprocess.run([JXENGINE, 'test', first], capture_output=True, text=True, timeout=300)
                self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
                self.assertIn(why, p.stdout + p.stderr)
                p = subprocess.run([JX7Z, '--module', 't', first], capture_output=True, text=True, timeout=300)
                self.assertNotEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertIn(why, p.stdout + p.stderr)

    def test_deleting_a_converted_set_deletes_every_part(self):
        data = os.urandom(2500000)
        at = self.make_set(os.path.join(self.dir, 'set'), data)
        write(os.path.join(at, 's.part4.quz'), 'not a part of the set')
        first = os.path.join(at, 's.part1.quz')
        self.assertEqual(self.driver(['-T', first], 'box 6\n'), 0, self.lines())
        self.assertEqual(sorted(os.listdir(at)), ['s.part4.quz', 's.quz.quz'])
        out = os.path.join(self.dir, 'out')
        subprocess.run([JX7Z, 'x', os.path.join(at, 's.quz.quz'), '-o', out], check=True, capture_output=True,
                       timeout=300)
        self.assertEqual(read(os.path.join(out, 'big.bin')), data)


class ItemPathTest(Base):
    def test_a_file_where_a_folder_belongs_is_no_link(self):
        """An item "a" beside "a/b": the second cannot be written, and is not said to pass a link."""
        import zipfile
        archive = os.path.join(self.dir, 'fileandfolder.zip')
        with zipfile.ZipFile(archive, 'w') as z:
            z.writestr('a', 'plain\n')
            z.writestr('a/b', 'below\n')
        out = os.path.join(self.dir, 'fileandfolder')
        self.assertEqual(self.driver(['-E', archive, '-o:' + out], '*108 1038\n'), 1, self.lines())
        errors = [l for l in self.lines() if l.startswith('error: ')]
        self.assertEqual(errors, ['error: ' + os.path.join(out, 'a') +
                                  ': Illegal item path: a file stands where its folder belongs'], self.lines())
        self.assertEqual(read(os.path.join(out, 'a')), b'plain\n')


class TargetTest(Base):
    def test_a_target_that_cannot_be_written_is_named(self):
        """A compress whose archive cannot be made (a file stands where its folder would be)."""
        src = os.path.join(self.dir, 'tsrc')
        os.makedirs(src)
        write(os.path.join(src, 'one.txt'), 'one\n')
        write(os.path.join(self.dir, 'afile'), 'x')
        target = os.path.join(self.dir, 'afile', 'x.quz')
        self.assertEqual(self.driver(['-C', src], '104 1020=%s 1\n*108 1038\n*box 1\n' % target), 2, self.lines())
        failed = [l for l in self.lines() if l.endswith('Compress failed!')]
        self.assertEqual(failed, ['error: ' + target + ': Compress failed!'], self.lines())


class PasswordTest(Base):
    def zip_with(self, name, method):
        target = os.path.join(self.dir, name)
        subprocess.run(['7z', 'a', '-tzip', '-pright', '-mem=' + method, target, '.'], cwd=self.src, check=True,
                       capture_output=True, timeout=120)
        return target

    def errors(self):
        return [l for l in self.lines() if l.startswith('error: ')]

    def test_a_wrong_or_missing_zip_password_says_so(self):
        for method in ('AES256', 'ZipCrypto'):
            with self.subTest(method):
                arc = self.zip_with(method + '.zip', method)
                dest = os.path.join(self.dir, 'w-' + method)
                self.assertEqual(self.driver(['-E', arc, '-o:' + dest], '*102 1001=wrong 1\n*108 1038\n'), 1,
                                 self.lines())
                self.assertIn('error: %s: Data error: the password may be wrong' % os.path.join(dest, 'a.txt'),
                              self.errors())
                self.assertFalse([n for n in tree(dest) if tree(dest)[n] != ('dir',)] if os.path.isdir(dest) else [])
                # A Cancel on the prompt: the job ends, once said, for the archive.
                dest = os.path.join(self.dir, 'c-' + method)
                self.assertEqual(self.driver(['-E', arc, '-o:' + dest], '*102 2\n*108 1038\n'), 2, self.lines())
                self.assertEqual(self.errors(), ['error: %s: The password was not given' % arc])
                # Converted with the prompt cancelled: broken off, nothing made.
                self.assertEqual(self.driver(['-T', arc], '*102 2\n*108 1038\n'), 2, self.lines())
                self.assertFalse(os.path.exists(arc[:-4] + '.quz'))
                # The right one.
                dest = os.path.join(self.dir, 'r-' + method)
                self.assertEqual(self.driver(['-E', arc, '-o:' + dest], '*102 1001=right 1\n'), 0, self.lines())
                self.assertEqual(tree(dest), tree(self.src))


if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
