#!/usr/bin/env python3
"""Whole operations: JextorDriver -C/-E/-T/-A offscreen, dialogs answered by JEXTOR_UI_SCRIPT,
results checked with 7z and jx7z.

    krnlui_e2e_test.py DIST [TestClass ...]
"""
import hashlib
import os
import random
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

DIST = os.path.abspath(sys.argv[1])
DRIVER = os.path.join(DIST, 'JextorDriver')
JX7Z = os.path.join(DIST, 'tools', 'jx7z')


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb' if isinstance(content, bytes) else 'w') as f:
        f.write(content)


def tree(root):
    """relative path -> ('dir',) or (sha256, executable bit)."""
    out = {}
    for base, dirs, files in os.walk(root):
        for d in dirs:
            out[os.path.relpath(os.path.join(base, d), root)] = ('dir',)
        for f in files:
            p = os.path.join(base, f)
            out[os.path.relpath(p, root)] = (hashlib.sha256(read(p)).hexdigest(), bool(os.stat(p).st_mode & stat.S_IXUSR))
    return out


def make_tree(root):
    write(os.path.join(root, 'a.txt'), 'alpha\n' * 100)
    write(os.path.join(root, 'sub', 'b.bin'), os.urandom(50000))
    write(os.path.join(root, 'sub', 'deep', 'c.txt'), 'gamma')
    run_sh = os.path.join(root, 'run.sh')
    write(run_sh, '#!/bin/sh\necho hi\n')
    os.chmod(run_sh, 0o755)


def damaged_zip(folder, bad='bad.txt'):
    """bad.zip: good.txt whole, the item BAD with its data scrambled."""
    zpath = os.path.join(folder, 'bad.zip')
    with zipfile.ZipFile(zpath, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('good.txt', 'fine' * 1000)
        # Fixed bytes: scrambled random ones decode to a data error or a CRC error by chance.
        z.writestr(bad, random.Random(57).randbytes(1000).hex() * 10)
    data = bytearray(read(zpath))
    at = data.find(bad.encode()) + len(bad) + 40
    for i in range(at, at + 200):
        data[i] ^= 0x5A
    write(zpath, bytes(data))
    return zpath


def end_jobs(test):
    """Kills the jobs a test started that still run."""
    for job in getattr(test, 'jobs', []):
        if job.poll() is None:
            job.kill()
            job.wait()
        job.stderr.close()


def many_files(test):
    """A folder of 3000 small files and its 7z archive: an extraction that takes a while."""
    many = os.path.join(test.dir, 'many')
    for i in range(3000):
        write(os.path.join(many, 'd%02d' % (i % 30), 'f%04d.txt' % i), ('%d ' % i) * 700)
    arc = os.path.join(test.dir, 'many.7z')
    subprocess.run(['7z', 'a', '-mx=1', arc, '.'], cwd=many, capture_output=True, check=True)
    return many, arc


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='krnlui-')
        self.env = dict(os.environ)
        for k in ('DISPLAY', 'WAYLAND_DISPLAY'):
            self.env.pop(k, None)
        self.env['QT_QPA_PLATFORM'] = 'offscreen'
        for k in ('HOME', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR'):
            p = os.path.join(self.dir, 'env', k.lower())
            os.makedirs(p, mode=0o700, exist_ok=True)
            self.env[k] = p
        self.log = os.path.join(self.dir, 'ui.log')
        self.env['JEXTOR_UI_LOG'] = self.log
        self.src = os.path.join(self.dir, 'tree')
        make_tree(self.src)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def driver(self, args, script='', timeout=180, prefix=()):
        path = os.path.join(self.dir, 'script')
        write(path, script)
        self.env['JEXTOR_UI_SCRIPT'] = path
        if os.path.exists(self.log):
            os.remove(self.log)
        p = subprocess.run(list(prefix) + [DRIVER] + args, env=self.env, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
        return p.returncode

    def lines(self):
        return read(self.log).decode('utf-8', 'replace').splitlines() if os.path.exists(self.log) else []

    def seven(self, *args):
        p = subprocess.run(['7z'] + list(args), capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout.decode('utf-8', 'replace')

    def extract_and_compare(self, archive, tool='7z', password=None, execbits=True):
        out = os.path.join(self.dir, 'x-' + os.path.basename(archive))
        if tool == '7z':
            args = ['7z', 'x', '-y', '-o' + out, archive]
            if password:
                args.insert(2, '-p' + password)
        else:
            args = [JX7Z, 'x', archive, '-o' + out]
        p = subprocess.run(args, capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        got, want = tree(out), tree(self.src)
        if not execbits:
            got = {k: v[:1] for k, v in got.items()}
            want = {k: v[:1] for k, v in want.items()}
        self.assertEqual(got, want)


class CompressTest(Base):
    def test_target_formats(self):
        for ext, tool in (('zip', '7z'), ('7z', '7z'), ('quz', 'jx7z'), ('iso', '7z')):
            with self.subTest(ext=ext):
                target = os.path.join(self.dir, 'out', 'x.' + ext)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                self.assertEqual(self.driver(['-C', self.src, '-o:' + target]), 0)
                self.assertTrue(os.path.exists(target))
                if tool == '7z':
                    self.assertEqual(self.seven('t', target)[0], 0)
                    if ext == '7z':
                        self.assertIn('Type = 7z', self.seven('l', target)[1])
                # The tree is the archive's one top folder.
                out = os.path.join(self.dir, 'x-x.' + ext)
                args = ['7z', 'x', '-y', '-o' + out, target] if tool == '7z' else [JX7Z, 'x', target, '-o' + out]
                p = subprocess.run(args, capture_output=True, timeout=120)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                got = tree(os.path.join(out, 'tree'))
                want = tree(self.src)
                if ext == 'iso':
                    got = {k: v[:1] for k, v in got.items()}
                    want = {k: v[:1] for k, v in want.items()}
                self.assertEqual(got, want)

    def test_sheet_7z_max_with_password_and_names(self):
        target = os.path.join(self.dir, 'out', 's.7z')
        os.makedirs(os.path.dirname(target))
        script = ('104 1020=%s 1082=1 1029=Max 111:1026=pw1 111:1027=pw1 111:1024=1 1\n' % target)
        self.assertEqual(self.driver(['-C', self.src], script), 0, self.lines())
        self.assertIn('show 104', self.lines())
        code, out = self.seven('l', '-p', target)
        self.assertNotEqual(code, 0)  # names are encrypted: no listing without the password
        code, out = self.seven('l', '-ppw1', '-slt', target)
        self.assertEqual(code, 0)
        self.assertIn('Encrypted = +', out)
        self.assertEqual(self.seven('t', '-ppw1', target)[0], 0)

    def test_sheet_quz_volumes(self):
        write(os.path.join(self.src, 'big.bin'), os.urandom(3 * 1024 * 1024))
        target = os.path.join(self.dir, 'out', 'v.quz')
        os.makedirs(os.path.dirname(target))
        script = '104 1020=%s 1081=1 1032=1m 1\n' % target
        self.assertEqual(self.driver(['-C', self.src], script), 0, self.lines())
        parts = sorted(os.listdir(os.path.dirname(target)))
        self.assertGreater(len(parts), 1, parts)
        for p in parts:
            self.assertLessEqual(os.path.getsize(os.path.join(self.dir, 'out', p)), 1024 * 1024)

    def test_a_smaller_set_replaces_a_larger_one_whole(self):
        # Incompressible data, so the part counts follow the sizes.
        big, small = os.path.join(self.dir, 'big'), os.path.join(self.dir, 'small')
        write(os.path.join(big, 'old.bin'), os.urandom(4300 * 1000))
        write(os.path.join(small, 'new.bin'), os.urandom(1500 * 1000))
        out = os.path.join(self.dir, 'out')
        os.makedirs(out)
        write(os.path.join(out, 'v.part9.quz'), 'not a part of any set')
        script = '104 1020=%s 1081=1 1032=1m 1\n' % os.path.join(out, 'v.quz')
        self.assertEqual(self.driver(['-C', big], script), 0, self.lines())
        self.assertEqual(sorted(os.listdir(out)), ['v.part%d.quz' % i for i in range(1, 6)] + ['v.part9.quz'])
        self.assertEqual(self.driver(['-C', small], script + '*box 6\n'), 0, self.lines())
        self.assertEqual(sorted(os.listdir(out)), ['v.part1.quz', 'v.part2.quz', 'v.part9.quz'])
        p = subprocess.run([JX7Z, 'l', os.path.join(out, 'v.part1.quz')], capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(sorted(l.split(' ', 3)[3] for l in p.stdout.splitlines()), ['small', 'small/new.bin'])
        dest = os.path.join(self.dir, 'x')
        self.assertEqual(self.driver(['-E', os.path.join(out, 'v.part1.quz'), '-o:' + dest]), 0, self.lines())
        self.assertEqual(tree(dest), {'small': ('dir',), 'small/new.bin': tree(small)['new.bin']})

    def test_sheet_separate_archives(self):
        target = os.path.join(self.dir, 'out', 'any.zip')
        os.makedirs(os.path.dirname(target))
        script = '104 1020=%s 1083=1 104:1026=1 1\n' % target
        a, sub = os.path.join(self.src, 'a.txt'), os.path.join(self.src, 'sub')
        self.assertEqual(self.driver(['-C', a, sub], script), 0, self.lines())
        self.assertEqual(sorted(os.listdir(os.path.dirname(target))), ['a.zip', 'sub.zip'])

    def test_shutdown_is_recorded(self):
        target = os.path.join(self.dir, 'out', 'sd.zip')
        os.makedirs(os.path.dirname(target))
        script = '104 1020=%s 1083=1 104:1027=1 1\n' % target
        self.assertEqual(self.driver(['-C', self.src], script), 0, self.lines())
        rec = read(os.path.join(self.env['XDG_CONFIG_HOME'], 'jextor', 'shutdown-requests')).decode()
        self.assertTrue(rec.startswith('0x00000005\t0x80020003\t'), rec)


class ExtractTest(Base):
    def archive(self, name='a.zip', *extra):
        target = os.path.join(self.dir, name)
        p = subprocess.run(['7z', 'a'] + list(extra) + [target, '.'], cwd=self.src, capture_output=True)
        self.assertEqual(p.returncode, 0)
        return target

    def test_new_folder_and_existing_files(self):
        zipf = self.archive()
        dest = os.path.join(self.dir, 'new', 'place')
        self.assertEqual(self.driver(['-E', zipf, '-o:' + dest]), 0, self.lines())
        self.assertEqual(tree(dest), tree(self.src))
        write(os.path.join(dest, 'a.txt'), 'changed')
        self.assertEqual(self.driver(['-E', zipf, '-o:' + dest], '107 1032\n'), 0, self.lines())
        self.assertEqual(read(os.path.join(dest, 'a.txt')), b'changed')
        self.assertIn('answer 107 -> 1032', self.lines())
        self.assertEqual(self.driver(['-E', zipf, '-o:' + dest], '107 1031\n'), 0, self.lines())
        self.assertEqual(tree(dest), tree(self.src))

    def test_sheet_destination(self):
        zipf = self.archive()
        dest = os.path.join(self.dir, 'sheet')
        self.assertEqual(self.driver(['-E', zipf], '103 1010=%s 1\n' % dest), 0, self.lines())
        self.assertEqual(tree(dest), tree(self.src))

    def test_smart_destination(self):
        zipf = self.archive()
        dest = os.path.join(self.dir, 'smart')
        self.assertEqual(self.driver(['-E', zipf, '-s:' + dest]), 0, self.lines())
        self.assertTrue(os.path.exists(os.path.join(dest, 'a', 'a.txt')) or os.path.exists(os.path.join(dest, 'a.txt')))

    def test_encrypted_headers(self):
        arc = self.archive('enc.7z', '-psecret', '-mhe=on')
        dest = os.path.join(self.dir, 'enc')
        self.assertEqual(self.driver(['-E', arc, '-o:' + dest], '*102 1001=secret 1\n'), 0, self.lines())
        self.assertIn('show 102', self.lines())
        self.assertEqual(tree(dest), tree(self.src))

    def test_stored_unix_modes_come_back_less_the_umask(self):
        # Folders and files with the modes a person gives them; a folder of 0500 takes its mode
        # only after its contents are in.
        src = os.path.join(self.dir, 'modes')
        modes = {'private': 0o700, 'private/secret.txt': 0o600, 'ro.txt': 0o444, 'run.sh': 0o755,
                 'open': 0o755, 'open/f.txt': 0o644, 'shut': 0o500, 'shut/in.txt': 0o444}
        for name in sorted(modes, key=len):
            path = os.path.join(src, name)
            if name.endswith(('.txt', '.sh')):
                write(path, name)
            else:
                os.makedirs(path)
        for name in sorted(modes, key=len, reverse=True):
            os.chmod(os.path.join(src, name), modes[name])
        self.addCleanup(lambda: subprocess.run(['chmod', '-R', 'u+rwx', self.dir]))

        def made(name, *command):
            target = os.path.join(self.dir, name)
            p = subprocess.run(list(command) + [target] + sorted(modes), cwd=src, capture_output=True)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            return target
        archives = [made('info.zip', 'zip', '-q'), made('seven.zip', '7z', 'a', '-tzip'),
                    made('seven.7z', '7z', 'a'), made('own.quz', JX7Z, '--module', 'a', '-tquz')]

        def got_modes(root):
            return {n: stat.S_IMODE(os.lstat(os.path.join(root, n)).st_mode) for n in modes}

        for archive in archives:
            for mask in (0o022, 0o027):
                with self.subTest(archive=os.path.basename(archive), umask=oct(mask)):
                    dest = os.path.join(self.dir, 'x-%s-%o' % (os.path.basename(archive), mask))
                    old = os.umask(mask)
                    try:
                        code = self.driver(['-E', archive, '-o:' + dest])
                        # bsdtar's extraction gives the same modes (7z x also, but it opens a
                        # folder that its owner may not write).
                        other = dest + '-bsdtar'
                        if not archive.endswith('.quz'):
                            os.makedirs(other)
                            subprocess.run(['bsdtar', '--no-same-permissions', '-xf', archive, '-C', other], check=True)
                    finally:
                        os.umask(old)
                    self.assertEqual(code, 0, self.lines())
                    self.assertEqual(got_modes(dest), {n: m & ~mask for n, m in modes.items()})
                    if not archive.endswith('.quz'):
                        self.assertEqual(got_modes(other), got_modes(dest))

    def test_damaged_zip(self):
        zpath = damaged_zip(self.dir, 'bad:1.txt')
        dest = os.path.join(self.dir, 'bad')
        self.assertEqual(self.driver(['-E', zpath, '-o:' + dest], '108 1038\n', timeout=120), 1, self.lines())
        # The job's result: the sound item is whole, the damaged one is named in the error list
        # as a person reads it (the native path, its own ':') and is not left behind.
        errors = [l for l in self.lines() if l.startswith('error: ')]
        self.assertEqual(errors, ['error: %s: Data error' % os.path.join(dest, 'bad:1.txt')], self.lines())
        self.assertIn('answer 108 -> 1038', self.lines())
        # The list's one column says what its lines are.
        self.assertIn('columns 108: Information', self.lines())
        self.assertEqual(read(os.path.join(dest, 'good.txt')), b'fine' * 1000)
        self.assertEqual(os.listdir(dest), ['good.txt'])


class NobodyToAskTest(Base):
    """Offscreen without a script nobody answers: each question takes the answer that keeps
    things, said in one line on stderr, and the job ends."""

    def unscripted(self, args):
        env = dict(self.env)
        env.pop('JEXTOR_UI_SCRIPT', None)
        p = subprocess.run([DRIVER] + args, env=env, capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        return p.returncode, p.stderr.decode('utf-8', 'replace')

    def test_questions_keep_things(self):
        zipf = os.path.join(self.dir, 'a.zip')
        subprocess.run(['7z', 'a', zipf, '.'], cwd=self.src, capture_output=True, check=True)
        dest = os.path.join(self.dir, 'out')
        write(os.path.join(dest, 'a.txt'), 'changed')
        bad = damaged_zip(self.dir)
        rows = [
            ('replace prompt', ['-E', zipf, '-o:' + dest], 0,
             'JextorDriver: no display to ask: Confirm replace files: %s is kept' % os.path.join(dest, 'a.txt')),
            ('error list', ['-E', bad, '-o:' + os.path.join(self.dir, 'bad')], 1,
             'JextorDriver: %s: Data error' % os.path.join(self.dir, 'bad', 'bad.txt')),
            ('extract sheet', ['-E', zipf], 2, 'JextorDriver: no display to ask: Extract setting'),
            ('compress sheet', ['-C', self.src], 2, 'JextorDriver: no display to ask: Compress setting'),
        ]
        for label, args, code, line in rows:
            with self.subTest(label):
                got, err = self.unscripted(args)
                self.assertEqual(got, code, err)
                self.assertIn(line, err.splitlines())
        self.assertEqual(read(os.path.join(dest, 'a.txt')), b'changed')
        self.assertEqual(read(os.path.join(dest, 'sub', 'deep', 'c.txt')), b'gamma')


class ConvertAppendTest(Base):
    def test_convert(self):
        for name in ('c.zip', 'c.7z'):
            with self.subTest(name=name):
                arc = os.path.join(self.dir, name)
                subprocess.run(['7z', 'a', arc, '.'], cwd=self.src, capture_output=True, check=True)
                self.assertEqual(self.driver(['-T', arc]), 0, self.lines())
                quz = os.path.splitext(arc)[0] + '.quz'
                self.assertTrue(os.path.exists(quz))
                os.remove(quz)

    def test_quz_of_a_quz_and_existing_target_kept(self):
        arc = os.path.join(self.dir, 'a.zip')
        subprocess.run(['7z', 'a', arc, '.'], cwd=self.src, capture_output=True, check=True)
        self.driver(['-T', arc])
        quz = os.path.join(self.dir, 'a.quz')
        self.assertTrue(os.path.exists(quz))
        self.driver(['-T', quz])
        self.assertTrue(os.path.exists(quz + '.quz'))
        before = read(quz)
        self.driver(['-T', arc], 'box 7\n')
        self.assertEqual(read(quz), before)

    def test_append(self):
        arc = os.path.join(self.dir, 'ap.zip')
        subprocess.run(['7z', 'a', arc, 'a.txt'], cwd=self.src, capture_output=True, check=True)
        new = os.path.join(self.dir, 'new.txt')
        write(new, 'new item')
        self.assertEqual(self.driver(['-A', new, arc]), 0, self.lines())
        out = self.seven('l', arc)[1]
        self.assertIn('a.txt', out)
        self.assertIn('new.txt', out)
        rar = os.path.join(self.dir, 'x.rar')
        write(rar, b'Rar!\x1a\x07\x00' + b'\0' * 64)
        self.assertEqual(self.driver(['-A', new, rar], 'box 1\n'), 2)
        self.assertTrue(any('doesnot support append' in l for l in self.lines()), self.lines())


class ExitCodeTest(Base):
    """0 the job did all it was asked, 1 it ran to its end but items failed, 2 it failed or was
    broken off (a sheet or prompt cancelled)."""

    def seven_archive(self, name, *extra):
        target = os.path.join(self.dir, name)
        subprocess.run(['7z', 'a'] + list(extra) + [target, '.'], cwd=self.src, capture_output=True, check=True)
        return target

    def test_table(self):
        zipf = self.seven_archive('ok.zip')
        enc = self.seven_archive('enc.zip', '-psecret')
        hidden = self.seven_archive('hidden.7z', '-psecret', '-mhe=on')
        bad = damaged_zip(self.dir)
        notarc = os.path.join(self.dir, 'plain.zip')
        write(notarc, 'not an archive at all')
        missing = os.path.join(self.dir, 'missing.zip')
        fifo_tree = os.path.join(self.dir, 'fifo-tree')
        write(os.path.join(fifo_tree, 'f.txt'), 'file')
        os.mkfifo(os.path.join(fifo_tree, 'pipe'))
        out = lambda n: os.path.join(self.dir, 'out', n)
        os.makedirs(out(''), exist_ok=True)
        new = os.path.join(self.dir, 'new.txt')
        write(new, 'new item')
        rows = [
            # compress
            ('-C success', ['-C', self.src, '-o:' + out('c.zip')], '', 0),
            ('-C item failure (a FIFO is not stored)', ['-C', fifo_tree, '-o:' + out('f.zip')], '', 1),
            ('-C wrong password (not ASCII for ZIP)',
             ['-C', self.src], '104 1020=%s 1083=1 111:1026=p\u00e9 111:1027=p\u00e9 1\n' % out('p.zip'), 2),
            ('-C broken off (sheet cancelled)', ['-C', self.src], '104 2\n', 2),
            # extract
            ('-E success', ['-E', zipf, '-o:' + out('e1')], '', 0),
            ('-E item failure (damaged item)', ['-E', bad, '-o:' + out('e2')], '108 1038\n', 1),
            ('-E wrong password (items encrypted)', ['-E', enc, '-o:' + out('e3')], '*102 1001=wrong 1\n*108 1038\n', 1),
            ('-E wrong password (names encrypted)', ['-E', hidden, '-o:' + out('e4')], '*102 1001=wrong 1\n*108 1038\n', 2),
            ('-E broken off (password prompt cancelled)', ['-E', hidden, '-o:' + out('e5')], '*102 2\n*108 1038\n', 2),
            ('-E broken off (sheet cancelled)', ['-E', zipf], '103 2\n', 2),
            ('-E failure (not an archive)', ['-E', notarc, '-o:' + out('e6')], '*108 1038\n', 2),
            ('-E one archive of two missing', ['-E', zipf, missing, '-o:' + out('e7')], '*108 1038\n', 1),
            # convert
            ('-T success', ['-T', zipf], '', 0),
            ('-T item failure (one source missing)', ['-T', self.seven_archive('t2.zip'), missing], '', 1),
            ('-T wrong password', ['-T', hidden], '*102 1001=wrong 1\n*108 1038\n', 2),
            ('-T broken off (password prompt cancelled)', ['-T', self.seven_archive('t4.7z', '-psecret', '-mhe=on')],
             '*102 2\n*108 1038\n', 2),
            # append
            ('-A success', ['-A', new, self.seven_archive('a1.zip')], '', 0),
            ('-A item failure (a FIFO is not stored)', ['-A', new, os.path.join(fifo_tree, 'pipe'),
                                                         self.seven_archive('a2.zip')], '*108 1038\n', 1),
            ('-A failure (a RAR takes no items)', ['-A', new, os.path.join(self.dir, 'x.rar')], 'box 1\n', 2),
        ]
        write(os.path.join(self.dir, 'x.rar'), b'Rar!\x1a\x07\x00' + b'\0' * 64)
        for label, args, script, code in rows:
            with self.subTest(label):
                self.assertEqual(self.driver(args, script), code, self.lines())
        # Nothing of the damaged item is left as if whole.
        self.assertFalse(os.path.exists(os.path.join(out('e2'), 'bad.txt')))


class FailureTruthTest(Base):
    """A job that failed says so: the error list and a non-zero exit code, and nothing changed."""

    def test_convert_of_a_damaged_archive(self):
        bad = damaged_zip(self.dir)
        self.assertEqual(self.driver(['-T', bad], '*108 1038\n'), 2, self.lines())
        errors = [l for l in self.lines() if l.startswith('error: ')]
        self.assertEqual(errors, ['error: %s: Data error' % os.path.join(bad, 'bad.txt'),
                                  'error: %s: Convert failed!' % bad], self.lines())
        self.assertFalse(os.path.exists(os.path.join(self.dir, 'bad.quz')))

    def test_append_to_an_encrypted_zip_checks_the_password(self):
        write(os.path.join(self.dir, 'a.txt'), 'alpha\n')
        enc = os.path.join(self.dir, 'enc.zip')
        subprocess.run(['zip', '-q', '-P', 'right', enc, 'a.txt'], cwd=self.dir, check=True)
        new = os.path.join(self.dir, 'new.txt')
        write(new, 'new item')
        before = read(enc)
        self.assertEqual(self.driver(['-A', new, enc], '*102 1001=wrong 1\n*108 1038\n'), 2, self.lines())
        errors = [l for l in self.lines() if l.startswith('error: ')]
        self.assertIn("error: %s: Wrong password: the archive's encrypted items do not open with it" % enc, errors)
        self.assertEqual(read(enc), before)
        # The right one appends, and every item opens with it.
        self.assertEqual(self.driver(['-A', new, enc], '*102 1001=right 1\n'), 0, self.lines())
        p = subprocess.run(['unzip', '-P', 'right', '-t', enc], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertIn('new.txt', p.stdout)


    def test_cancel_on_a_quz_password_prompt_ends_the_job(self):
        arc = os.path.join(self.dir, 'pw.quz')
        subprocess.run([JX7Z, 'a', '-tquz', '-psecret', arc, '.'], cwd=self.src, check=True, capture_output=True)
        dest = os.path.join(self.dir, 'out')
        self.assertEqual(self.driver(['-E', arc, '-o:' + dest], '*102 2\n*108 1038\n'), 2, self.lines())
        self.assertEqual(self.lines().count('show 102'), 1, self.lines())
        # A wrong one: each encrypted item says the password may be wrong.
        self.assertEqual(self.driver(['-E', arc, '-o:' + dest], '*102 1001=wrong 1\n*108 1038\n'), 1, self.lines())
        errors = [l for l in self.lines() if l.startswith('error: ')]
        self.assertIn('error: %s: Data error: the password may be wrong' % os.path.join(dest, 'a.txt'), errors)

    def test_read_only_destination_says_access_is_denied(self):
        zipf = os.path.join(self.dir, 'a.zip')
        subprocess.run(['7z', 'a', zipf, '.'], cwd=self.src, check=True, capture_output=True)
        ro = os.path.join(self.dir, 'ro')
        os.makedirs(ro)
        os.chmod(ro, 0o555)
        # Root writes anywhere: in a user namespace of its own it is held to the folder's mode.
        prefix = ['unshare', '-U'] if os.geteuid() == 0 else []
        try:
            if subprocess.run(prefix + ['sh', '-c', 'test ! -w ' + ro]).returncode != 0:
                self.skipTest('this user writes in a read-only folder')
            dest = os.path.join(ro, 'dest')
            self.assertEqual(self.driver(['-E', zipf, '-o:' + dest], '*108 1038\n', prefix=prefix), 1, self.lines())
            errors = [l for l in self.lines() if l.startswith('error: ')]
            self.assertIn('error: %s: Access is denied.' % os.path.join(dest, 'a.txt'), errors)
            self.assertFalse(any('cannot find the path' in l for l in errors), errors)
        finally:
            os.chmod(ro, 0o755)



class SignalTest(Base):
    """SIGINT and SIGTERM during a job stop it as Cancel does: nothing half-written is left, under
    the final name or beside it, and the program exits 2."""

    def start(self, args):
        path = os.path.join(self.dir, 'script')
        write(path, '')
        self.env['JEXTOR_UI_SCRIPT'] = path
        job = subprocess.Popen([DRIVER] + args, env=self.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.jobs = getattr(self, 'jobs', []) + [job]
        return job

    def tearDown(self):
        end_jobs(self)
        super().tearDown()

    def signal_once(self, job, sig, started):
        """Sends sig (or calls it, when it is a function) as soon as started() holds; the job's
        exit code and its error output."""
        try:
            deadline = time.monotonic() + 180
            while not started():
                if job.poll() is not None:
                    self.fail('the job ended (%s) before it was seen running: %s' % (job.returncode, job.stderr.read()))
                self.assertLess(time.monotonic(), deadline, 'the job was never seen running')
                time.sleep(0.005)
            if callable(sig):
                sig()
            else:
                job.send_signal(sig)
            _, err = job.communicate(timeout=180)
            return job.returncode, err.decode('utf-8', 'replace')
        finally:
            if job.poll() is None:
                job.kill()
                job.wait()

    def listing(self, folder):
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def test_compress_append_and_extract(self):
        # Incompressible data makes each job long; it is stopped at its start anyway.
        big = os.path.join(self.dir, 'big')
        write(os.path.join(big, 'big.bin'), os.urandom(48 << 20))
        new = os.path.join(self.dir, 'new.bin')
        write(new, os.urandom(48 << 20))
        many, arc = many_files(self)
        want = tree(many)
        small_zip = os.path.join(self.dir, 'small.zip')
        subprocess.run(['7z', 'a', '-tzip', small_zip, '.'], cwd=self.src, capture_output=True, check=True)
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest('compress', sig=sig.name):
                out = os.path.join(self.dir, 'c-' + sig.name)
                os.makedirs(out)
                target = os.path.join(out, 'big.7z')
                code, err = self.signal_once(self.start(['-C', big, '-o:' + target]), sig, lambda: os.path.exists(target))
                self.assertEqual(code, 2, err)
                self.assertEqual(self.listing(out), [], err)
            with self.subTest('append', sig=sig.name):
                folder = os.path.join(self.dir, 'a-' + sig.name)
                os.makedirs(folder)
                target = os.path.join(folder, 'a.zip')
                shutil.copy(small_zip, target)
                before = read(target)
                job = self.start(['-A', new, target])
                code, err = self.signal_once(job, sig, lambda: len(self.listing(folder)) > 1)
                self.assertEqual(code, 2, err)
                self.assertEqual(self.listing(folder), ['a.zip'], err)
                self.assertEqual(read(target), before)
            with self.subTest('extract', sig=sig.name):
                dest = os.path.join(self.dir, 'e-' + sig.name)
                code, err = self.signal_once(self.start(['-E', arc, '-o:' + dest]), sig,
                                             lambda: any(f for _, _, f in os.walk(dest)))
                self.assertEqual(code, 2, err)
                got = tree(dest)
                self.assertFalse([n for n in got if '.jxpart' in n], err)
                # What is there is whole; the job stopped before its end.
                files = {n: v for n, v in got.items() if v != ('dir',)}
                self.assertLess(len(files), len([v for v in want.values() if v != ('dir',)]), err)
                for name, value in files.items():
                    self.assertEqual(value, want.get(name), name)

class QuotingTest(Base):
    def test_names_with_quotes_backslashes_and_dashes_round_trip(self):
        # A native start: the program reads its own arguments back through the one quoting rule.
        for archive_name, folder_name in (('q"x y.zip', 'q"d'), ('-lead \u00e9.zip', 'back\\slash\\'),
                                          ('t\\"z.zip', '"')):
            with self.subTest(archive_name):
                arc = os.path.join(self.dir, archive_name)
                subprocess.run(['7z', 'a', arc, 'a.txt'], cwd=self.src, capture_output=True, check=True)
                dest = os.path.join(self.dir, 'q', folder_name)
                self.assertEqual(self.driver(['-E', arc, '-o:' + dest]), 0, self.lines())
                self.assertEqual(read(os.path.join(dest, 'a.txt')), read(os.path.join(self.src, 'a.txt')))
        self.assertEqual(sorted(os.listdir(os.path.join(self.dir, 'q'))), sorted(['q"d', 'back\\slash\\', '"']))


class LongPathTest(Base):
    def test_sheets_keep_long_paths_whole(self):
        # The extract sheet shows an archive's folder of 220 characters whole, and extracts there.
        deep = os.path.join(self.dir, 'x' * (219 - len(self.dir)))
        os.makedirs(deep)
        arc = os.path.join(deep, 'a.zip')
        subprocess.run(['7z', 'a', arc, 'a.txt'], cwd=self.src, capture_output=True, check=True)
        self.assertEqual(self.driver(['-E', arc], '103 1\n'), 0, self.lines())
        self.assertEqual(read(os.path.join(deep, 'a.txt')), read(os.path.join(self.src, 'a.txt')))
        self.assertEqual(os.listdir(self.dir).count('x' * (219 - len(self.dir))), 1)
        # A name that makes the compress sheet's path longer than 259 characters is that archive's.
        src = os.path.join(deep, 'tree')
        shutil.copytree(self.src, src)
        name = 'n' * 100 + '.zip'
        self.assertEqual(self.driver(['-C', src], '104 1020=%s 1\nbox 1\n104 2\n' % name), 0, self.lines())
        self.assertEqual([l for l in self.lines() if l.startswith('box ')], [])
        self.assertEqual(sorted(os.listdir(deep)), ['a.txt', 'a.zip', name, 'tree'])
        code, out = self.seven('t', os.path.join(deep, name))
        self.assertEqual(code, 0, out)
        # A destination typed into the extract sheet, 3,000 bytes deep, is where the files go: a
        # path longer than the field's old 200 characters was cut to another folder.
        dest = os.path.join(self.dir, *(['D' * 250] * 12))
        self.assertEqual(self.driver(['-E', arc], '103 1010=%s 1\n' % dest), 0, self.lines())
        self.assertEqual(read(os.path.join(dest, 'a.txt')), read(os.path.join(self.src, 'a.txt')))
        # Nothing lands in a folder on the way down.
        level = os.path.join(self.dir, 'D' * 250)
        for _ in range(11):
            self.assertEqual(os.listdir(level), ['D' * 250])
            level = os.path.join(level, 'D' * 250)


class SettingsTest(Base):
    def ini(self):
        return os.path.join(self.env['XDG_CONFIG_HOME'], 'Quorvel', 'QVQuzCore.ini')

    def test_saved_name_encryption_reaches_the_archive(self):
        write(self.ini(), '[Compression]\r\nENCRYPTNAME=1\r\nSHOWPASSWORD=1\r\n')
        # Typed in both fields, and once: the saved "Show password" asks for it once.
        for ext, radio, typed in (('7z', 1082, '111:1026=pw1 111:1027=pw1'), ('quz', 1081, '111:1026=pw1')):
            with self.subTest(ext=ext):
                target = os.path.join(self.dir, 'out', 'n.' + ext)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                script = '104 1020=%s %d=1 %s 1\n' % (target, radio, typed)
                self.assertEqual(self.driver(['-C', self.src], script), 0, self.lines())
                self.assertFalse([l for l in self.lines() if l.startswith('box Password')], self.lines())
                tool = ['7z', 'l'] if ext == '7z' else [JX7Z, 'l']
                p = subprocess.run(tool + ['-pwrong', target], capture_output=True, timeout=120,
                                   stdin=subprocess.DEVNULL)
                self.assertNotIn(b'a.txt', p.stdout)  # the names are encrypted too
                p = subprocess.run(tool + ['-ppw1', target], capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertIn(b'a.txt', p.stdout)

    def test_settings_are_saved_on_a_new_profile(self):
        folder = os.path.dirname(self.ini())
        self.assertFalse(os.path.exists(folder))
        target = os.path.join(self.dir, 's.zip')
        # "Save current setting" leaves the sheet open for the next line.
        script = '104 1082=1 1029=Max 1047\n104 1020=%s 1083=1 1\n' % target
        self.assertEqual(self.driver(['-C', self.src], script), 0, self.lines())
        self.assertTrue(os.path.exists(target))
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        text = read(self.ini()).decode()
        self.assertIn('FORMAT=7z', text)
        self.assertIn('LEVEL=Max', text)
        # The next sheet starts from them.
        target = os.path.join(self.dir, 'next.7z')
        self.assertEqual(self.driver(['-C', self.src], '104 1020=%s 1\n' % target), 0, self.lines())
        self.assertIn('Type = 7z', self.seven('l', target)[1])

    def test_a_failed_save_is_told_and_the_job_still_runs(self):
        write(os.path.dirname(self.ini()), 'a file where the folder belongs')
        target = os.path.join(self.dir, 'f.zip')
        script = '104 1047\nbox 1\n104 1020=%s 1083=1 1\n' % target
        self.assertEqual(self.driver(['-C', self.src], script), 0, self.lines())
        told = [l for l in self.lines() if l.startswith('box The settings cannot be saved in ')]
        self.assertEqual(len(told), 1, self.lines())
        self.assertIn(self.ini(), told[0])
        self.assertTrue(os.path.exists(target))


class MagicPageTest(Base):
    def test_saved_page_goes_into_a_quz_and_shows(self):
        page = os.path.join(self.dir, 'page', 'index.html')
        write(page, '<html><head><link rel="stylesheet" href="s.css"></head>'
                    '<body><img src="pic.png">Hello</body></html>')
        write(os.path.join(self.dir, 'page', 's.css'), 'body { color: red }')
        write(os.path.join(self.dir, 'page', 'pic.png'), b'\x89PNG\r\n\x1a\n' + b'\0' * 32)
        ini = os.path.join(self.env['XDG_CONFIG_HOME'], 'Quorvel', 'QVQuzCore.ini')
        win_page = 'Z:' + page.replace('/', '\\')
        write(ini, '[Compression]\r\nUseSig=1\r\nHtmlFile=%s\r\nSigWidth=700\r\nSigHeight=500\r\n' % win_page)
        target = os.path.join(self.dir, 'm.quz')
        self.assertEqual(self.driver(['-C', self.src, '-o:' + target]), 0, self.lines())
        p = subprocess.run([JX7Z, 'comment', target], capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        rec = p.stdout
        self.assertEqual(rec[4:8], b'VQSP')
        self.assertEqual(struct.unpack_from('<H', rec, 2)[0], 2)
        count = struct.unpack_from('<I', rec, 12)[0]
        types = [struct.unpack_from('<I', rec, 28 + 8 * i)[0] for i in range(count)]
        self.assertEqual(types, [6, 4, 1])
        self.assertIn(b'href="0.css"', rec)
        self.assertIn(b'src="1.png"', rec)
        dest = os.path.join(self.dir, 'mx')
        self.assertEqual(self.driver(['-E', target, '-o:' + dest], '110 1038\n'), 0, self.lines())
        self.assertIn('show 110', self.lines())


class OnScreen(Base):
    """A real (virtual) screen with a window manager."""

    def x_server(self, size='1024x768'):
        tools = ('Xvfb', 'openbox', 'xdotool', 'xwininfo', 'xprop')
        if not all(shutil.which(t) for t in tools):
            self.skipTest('needs ' + ', '.join(tools))
        r, w = os.pipe()
        # -noreset: a server that resets when a probe leaves drops the manager still connecting.
        xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(w), '-screen', '0', size + 'x24', '-nolisten', 'tcp',
                                 '-noreset'],
                                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        self.addCleanup(xvfb.wait)
        self.addCleanup(xvfb.terminate)
        self.xvfb = xvfb
        with os.fdopen(r) as f:
            number = f.readline().strip()
        self.assertTrue(number, 'Xvfb gave no display')
        display = ':' + number
        wm = subprocess.Popen(['openbox'], env=dict(self.env, DISPLAY=display), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        self.addCleanup(wm.wait)
        self.addCleanup(wm.terminate)
        # A window mapped while the manager starts can be left unshown. The manager marks itself
        # running before it has measured the screen; the work area is the last thing it sets.
        until = time.monotonic() + 120
        while time.monotonic() < until and wm.poll() is None:
            if ('window id' in self.x(display, 'xprop', '-root', '_NET_SUPPORTING_WM_CHECK')[1] and
                    ' = ' in self.x(display, 'xprop', '-root', '_NET_WORKAREA')[1]):
                break
            time.sleep(0.1)
        return display

    def x(self, display, *args):
        p = subprocess.run(list(args), env=dict(self.env, DISPLAY=display), capture_output=True, text=True, timeout=30)
        return p.returncode, p.stdout


class LostDisplayTest(OnScreen):
    """The display going away during a job ends it as a signal does: nothing half-written is left,
    under the final name or beside it, and the program exits 2."""

    start = SignalTest.start
    signal_once = SignalTest.signal_once
    listing = SignalTest.listing

    def tearDown(self):
        end_jobs(self)
        super().tearDown()

    def test_compress_convert_append_and_extract(self):
        big = os.path.join(self.dir, 'big')
        write(os.path.join(big, 'big.bin'), os.urandom(48 << 20))
        big_zip = os.path.join(self.dir, 'big.zip')
        subprocess.run(['7z', 'a', '-tzip', '-mx=0', big_zip, '.'], cwd=big, capture_output=True, check=True)
        new = os.path.join(self.dir, 'new.bin')
        write(new, os.urandom(48 << 20))
        many, arc = many_files(self)
        small_zip = os.path.join(self.dir, 'small.zip')
        subprocess.run(['7z', 'a', '-tzip', small_zip, '.'], cwd=self.src, capture_output=True, check=True)

        def lose_display(args, started):
            self.env['DISPLAY'] = self.x_server()
            self.env['QT_QPA_PLATFORM'] = 'xcb'
            xvfb = self.xvfb

            def gone():
                xvfb.kill()
                xvfb.wait()
            return self.signal_once(self.start(args), gone, started)

        with self.subTest('compress'):
            out = os.path.join(self.dir, 'c')
            os.makedirs(out)
            target = os.path.join(out, 'big.7z')
            code, err = lose_display(['-C', big, '-o:' + target], lambda: os.path.exists(target))
            self.assertEqual(code, 2, err)
            self.assertEqual(self.listing(out), [], err)
        with self.subTest('convert'):
            folder = os.path.join(self.dir, 't')
            os.makedirs(folder)
            source = os.path.join(folder, 'big.zip')
            shutil.copy(big_zip, source)
            code, err = lose_display(['-T', source], lambda: len(self.listing(folder)) > 1)
            self.assertEqual(code, 2, err)
            self.assertEqual(self.listing(folder), ['big.zip'], err)
        with self.subTest('append'):
            folder = os.path.join(self.dir, 'a')
            os.makedirs(folder)
            target = os.path.join(folder, 'a.zip')
            shutil.copy(small_zip, target)
            before = read(target)
            code, err = lose_display(['-A', new, target], lambda: len(self.listing(folder)) > 1)
            self.assertEqual(code, 2, err)
            self.assertEqual(self.listing(folder), ['a.zip'], err)
            self.assertEqual(read(target), before)
        with self.subTest('extract'):
            dest = os.path.join(self.dir, 'e')
            code, err = lose_display(['-E', arc, '-o:' + dest], lambda: any(f for _, _, f in os.walk(dest)))
            self.assertEqual(code, 2, err)
            got = tree(dest)
            self.assertFalse([n for n in got if '.jxpart' in n], err)
            want = tree(many)
            files = {n: v for n, v in got.items() if v != ('dir',)}
            self.assertLess(len(files), len([v for v in want.values() if v != ('dir',)]), err)
            for name, value in files.items():
                self.assertEqual(value, want.get(name), name)


class ViewerOnScreenTest(OnScreen):
    """The magic-page viewer on a real (virtual) screen with a window manager."""

    def test_a_page_larger_than_the_screen_fits_with_continue_inside(self):
        page = os.path.join(self.dir, 'page', 'index.html')
        write(page, '<html><body>' + '<p>a long page</p>' * 200 + '</body></html>')
        ini = os.path.join(self.env['XDG_CONFIG_HOME'], 'Quorvel', 'QVQuzCore.ini')
        write(ini, '[Compression]\r\nUseSig=1\r\nHtmlFile=%s\r\nSigWidth=2000\r\nSigHeight=1500\r\n'
              % ('Z:' + page.replace('/', '\\')))
        target = os.path.join(self.dir, 'm.quz')
        self.assertEqual(self.driver(['-C', self.src, '-o:' + target]), 0, self.lines())
        display = self.x_server()
        env = dict(self.env, DISPLAY=display)
        for k in ('QT_QPA_PLATFORM', 'JEXTOR_UI_SCRIPT'):
            env.pop(k, None)
        dest = os.path.join(self.dir, 'out')
        if os.path.exists(self.log):
            os.remove(self.log)
        errors = os.path.join(self.dir, 'job.err')
        with open(errors, 'wb') as err:
            job = subprocess.Popen([DRIVER, '-E', target, '-o:' + dest], env=env, stdin=subprocess.DEVNULL,
                                   stdout=err, stderr=err)
        self.addCleanup(job.wait)
        self.addCleanup(job.kill)
        # A program start with a page to lay out: two minutes on a loaded machine; only a failure waits that long.
        window = ''
        until = time.monotonic() + 120
        while time.monotonic() < until and job.poll() is None:
            code, out = self.x(display, 'xdotool', 'search', '--onlyvisible', '--name', '^Quorvel Magic Page$')
            if code == 0 and out.strip():
                window = out.split()[0]
                break
            time.sleep(0.1)
        shown = self.x(display, 'xdotool', 'search', '--name', '.')[1].split()
        self.assertTrue(window, 'the viewer did not show; the job %s; windows: %s; it said: %s; it logged: %s' % (
            'ended with %s' % job.returncode if job.poll() is not None else 'runs',
            [(self.x(display, 'xdotool', 'getwindowname', w)[1].strip(),
              ' '.join(self.x(display, 'xwininfo', '-id', w)[1].split('Map State:')[1:2]).split('\n')[0].strip(),
              self.x(display, 'xprop', '-id', w, 'WM_STATE', '_NET_WM_STATE')[1].replace('\n', ' ')) for w in shown],
            read(errors).decode('utf-8', 'replace'), self.lines()))
        time.sleep(0.5)  # mapped, and placed by the window manager
        info = self.x(display, 'xwininfo', '-frame', '-id', window)[1]
        top = int(info.split('Absolute upper-left Y:')[1].split()[0])
        height = int(info.split('Height:')[1].split()[0])
        self.assertGreaterEqual(top, 0, info)
        self.assertLessEqual(top + height, 768, info)
        # Continue is inside the window and answers its key.
        self.x(display, 'xdotool', 'windowfocus', '--sync', window)
        self.x(display, 'xdotool', 'key', '--window', window, 'alt+c')
        self.assertEqual(job.wait(timeout=120), 0)
        self.assertEqual(read(os.path.join(dest, 'tree', 'a.txt')), read(os.path.join(self.src, 'a.txt')))



def link_tree(root):
    """relative path -> ('dir',), ('link', target) or sha256 of the file."""
    out = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(base, name)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                out[rel] = ('link', os.readlink(p))
            elif os.path.isdir(p):
                out[rel] = ('dir',)
            else:
                out[rel] = hashlib.sha256(read(p)).hexdigest()
    return out


class OutsideArchivesTest(Base):
    """Archives made by other tools, extracted by jx7z and JextorDriver -E as bsdtar extracts them;
    where the format library fails an item or an archive is followed by junk, the exit code says so."""

    maxDiff = None

    def sh(self, command):
        subprocess.run(['bash', '-ec', command], cwd=self.work, check=True, capture_output=True, timeout=300)

    def outside_tree(self):
        """Files that make sparse members (holes at the start, inside and at the end), hard links,
        an empty folder after a member of odd size."""
        self.work = os.path.join(self.dir, 'outside')
        t = os.path.join(self.work, 't')
        os.makedirs(os.path.join(t, 'empty'))
        self.sh('cd t && head -c 5001 /dev/urandom > odd.bin && echo plain > plain.txt'
                ' && dd if=/dev/urandom of=holes.bin bs=4096 count=2 seek=100 status=none'
                ' && dd if=/dev/urandom of=holes.bin bs=4096 count=1 seek=300 conv=notrunc status=none'
                ' && truncate -s 2000000 holes.bin'
                ' && truncate -s 3000000 allhole.bin'
                ' && head -c 70000 /dev/urandom > first.bin && ln first.bin second.bin'
                ' && touch -d "2020-01-01" empty')

    # In this order: the empty folder follows a member of odd size.
    MEMBERS = 't t/odd.bin t/empty t/plain.txt t/holes.bin t/allhole.bin t/first.bin t/second.bin'

    def check(self, archive, jx7z_code, driver_code, reference=None, missing=()):
        """Extracted by jx7z and JextorDriver -E (driver_code None: not by it): the exit codes, and
        the tree bsdtar extracts (less the items named missing, which must not be written)."""
        ref = os.path.join(self.dir, 'ref-' + os.path.basename(archive))
        os.makedirs(ref)
        subprocess.run(['bsdtar', '-xf', reference or archive, '-C', ref], capture_output=True, timeout=300)
        want = link_tree(ref)
        self.assertIn('t/plain.txt', want)
        for m in missing:
            want.pop(m)
        out = os.path.join(self.dir, 'jx7z-' + os.path.basename(archive))
        p = subprocess.run([JX7Z, 'x', archive, '-o', out], capture_output=True, timeout=300, stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, jx7z_code, p.stderr)
        self.assertEqual(link_tree(out), want)
        self.assertIn('t/empty', link_tree(out))
        if driver_code is None:
            return p.stderr.decode('utf-8', 'replace')
        dest = os.path.join(self.dir, 'driver-' + os.path.basename(archive))
        self.assertEqual(self.driver(['-E', archive, '-o:' + dest], '*108 1038\n'), driver_code, self.lines())
        self.assertEqual(link_tree(dest), want)
        return p.stderr.decode('utf-8', 'replace')

    def test_sparse_tar_in_every_layout(self):
        self.outside_tree()
        for label, options in [('gnu', '--format=gnu'), ('pax 0.0', '--format=pax --sparse-version=0.0'),
                               ('pax 0.1', '--format=pax --sparse-version=0.1'),
                               ('pax 1.0', '--format=pax --sparse-version=1.0')]:
            with self.subTest(label):
                name = 'sparse-%s.tar' % label.replace(' ', '')
                self.sh('tar --sparse --no-recursion %s -cf %s %s' % (options, name, self.MEMBERS))
                self.check(os.path.join(self.work, name), 0, 0)

    def test_cpio_hard_links(self):
        """newc keeps a link's bytes with its last member, odc with each (Debian's handler doubts
        the latter, which reads whole all the same): both extract linked."""
        self.outside_tree()
        for form in ('newc', 'odc'):
            with self.subTest(form):
                name = 'links-%s.cpio' % form
                self.sh('printf "%%s\\n" %s | cpio -o -H %s --quiet > %s' % (self.MEMBERS, form, name))
                self.check(os.path.join(self.work, name), 0, 0)
                out = os.path.join(self.dir, 'jx7z-' + name, 't')
                self.assertEqual(os.stat(os.path.join(out, 'first.bin')).st_ino,
                                 os.stat(os.path.join(out, 'second.bin')).st_ino)

    def test_zisofs_files_in_an_iso(self):
        """Files xorriso compressed by zisofs extract decoded; a file that only starts like a zisofs
        header (no Rock Ridge entry says it is one) byte for byte; a damaged one fails by name and
        is not written."""
        self.outside_tree()
        magic = bytes.fromhex('37e45396c9dbd607') + b'\x04\x03\x0f\x00' + os.urandom(3000)
        write(os.path.join(self.work, 'plain', 'looks.bin'), magic)
        self.sh('seq 1 200000 > t/text.txt && xorriso -outdev z.iso -map t /t -map plain /plain'
                ' -set_filter_r --zisofs /t -- >/dev/null 2>&1')
        self.assertIn(b'\x37\xe4\x53\x96\xc9\xdb\xd6\x07', read(os.path.join(self.work, 'z.iso'))[32768:])
        iso = os.path.join(self.work, 'z.iso')
        self.check(iso, 0, 0)
        self.assertEqual(read(os.path.join(self.dir, 'jx7z-z.iso', 'plain', 'looks.bin')), magic)
        # The deflated stream of text.txt scrambled past its block pointers.
        data = bytearray(read(iso))
        text = read(os.path.join(self.work, 't', 'text.txt'))
        start = data.find(bytes.fromhex('37e45396c9dbd607') + struct.pack('<I', len(text)))
        self.assertGreater(start, 0)
        for i in range(start + 600, start + 900):
            data[i] ^= 0x5A
        write(os.path.join(self.work, 'bad.iso'), bytes(data))
        said = self.check(os.path.join(self.work, 'bad.iso'), 1, 1, reference=iso, missing=['t/text.txt'])
        self.assertIn('t/text.txt', said)

    def test_rock_ridge_continuation_into_itself(self):
        """A file's Rock Ridge continuation area that names itself again (libarchive follows it for
        ever, growing): every job ends at once and says the image is damaged; what can be read is
        written."""
        self.work = os.path.join(self.dir, 'outside')
        write(os.path.join(self.work, 't', 'plain.txt'), 'plain\n')
        write(os.path.join(self.work, 't', 'sub', 'b.txt'), 'b' * 5000)
        self.sh('genisoimage -quiet -R -o clean.iso t')
        data = bytearray(read(os.path.join(self.work, 'clean.iso')))

        def both(v):
            return struct.pack('<I', v) + struct.pack('>I', v)

        def ce(block, offset, size):
            return b'CE\x1c\x01' + both(block) + both(offset) + both(size)

        root = struct.unpack('<I', data[16 * 2048 + 158:16 * 2048 + 162])[0] * 2048
        # The root's own continuation block (it holds the ER entry) has room after it.
        at = data.find(b'CE\x1c\x01', root, root + 255)
        block = struct.unpack('<I', data[at + 4:at + 8])[0]
        name = b'NM\x08\x01\x01abc'
        area = name + ce(block, 512, len(name) + 28)
        self.assertEqual(data[block * 2048 + 512:block * 2048 + 512 + len(area)], bytes(len(area)))
        data[block * 2048 + 512:block * 2048 + 512 + len(area)] = area
        # plain.txt's PX entry becomes the way into that area (and a padding entry).
        record = data.find(b'PLAIN.TXT;1', root, root + 2048) - 33
        px = data.find(b'PX', record, record + data[record])
        data[px:px + 36] = ce(block, 512, len(area)) + b'PD\x08\x01' + bytes(4)
        iso = os.path.join(self.work, 'loop.iso')
        write(iso, bytes(data))
        p = subprocess.run([JX7Z, 't', iso], capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn(b'Headers Error', p.stderr)
        out = os.path.join(self.dir, 'loop-x')
        p = subprocess.run([JX7Z, 'x', iso, '-o', out], capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertEqual(read(os.path.join(out, 'sub', 'b.txt')), b'b' * 5000)
        dest = os.path.join(self.dir, 'loop-driver')
        self.assertEqual(self.driver(['-E', iso, '-o:' + dest], '*108 1038\n', timeout=120), 1, self.lines())
        self.assertEqual(read(os.path.join(dest, 'sub', 'b.txt')), b'b' * 5000)

    def test_zisofs_hard_links_in_an_iso(self):
        """An ISO that records hard links: a link to a zisofs file extracts decoded too."""
        self.outside_tree()
        self.sh('seq 1 200000 > t/text.txt && ln t/text.txt t/text-link.txt'
                ' && xorriso -hardlinks on -outdev zl.iso -map t /t -set_filter_r --zisofs /t -- >/dev/null 2>&1')
        iso = os.path.join(self.work, 'zl.iso')
        self.check(iso, 0, 0)
        text = read(os.path.join(self.work, 't', 'text.txt'))
        self.assertEqual(read(os.path.join(self.dir, 'jx7z-zl.iso', 't', 'text-link.txt')), text)
        p = subprocess.run([JX7Z, 't', iso], capture_output=True, timeout=300, stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 0, p.stderr)

    def test_padding_and_missing_end_blocks_are_no_error(self):
        """Zeros after an archive's end are its maker's padding; a tar cut right after a whole
        member has only lost its end blocks: all read whole with exit 0."""
        self.outside_tree()
        self.sh('tar --no-recursion -cf plain.tar %s' % self.MEMBERS)
        self.sh('printf "%%s\\n" %s | cpio -o -H bin --quiet > le.cpio' % self.MEMBERS)
        self.sh('zip -qr plain.zip t')
        data = read(os.path.join(self.work, 'le.cpio'))
        swapped, at = bytearray(), 0
        while True:  # the same binary cpio in the other byte order
            head = struct.unpack('<13H', data[at:at + 26])
            name, size = head[10] + (head[10] & 1), (head[11] << 16 | head[12])
            swapped += struct.pack('>13H', *head) + data[at + 26:at + 26 + name + size + (size & 1)]
            if data[at + 26:at + 36] == b'TRAILER!!!':
                break
            at += 26 + name + size + (size & 1)
        write(os.path.join(self.work, 'be.cpio'), bytes(swapped) + bytes(-len(swapped) % 512))
        tar, at = read(os.path.join(self.work, 'plain.tar')), 0
        while tar[at:at + 512] != bytes(512):
            at += 512 + (int(tar[at + 124:at + 136].strip(b'\0 ') or b'0', 8) + 511) // 512 * 512
        write(os.path.join(self.work, 'noend.tar'), tar[:at])
        for name, source, pad in [('padded.tar', 'plain.tar', 30000), ('le-padded.cpio', 'le.cpio', 5120),
                                  ('be-padded.cpio', 'be.cpio', 5120), ('padded.zip', 'plain.zip', 4000),
                                  ('noend.tar', 'noend.tar', 0), ('noend-one-block.tar', 'noend.tar', 512)]:
            with self.subTest(name):
                write(os.path.join(self.work, name), read(os.path.join(self.work, source)) + bytes(pad))
                said = self.check(os.path.join(self.work, name), 0, 0)
                self.assertNotIn('after the end', said)
                self.assertNotIn('Unexpected end', said)
        # A cut inside a member, or bytes that are not padding, still fail.
        write(os.path.join(self.work, 'cut.tar'), tar[:at - 700])
        write(os.path.join(self.work, 'junk.tar'), tar + b'junk')
        for name in ('cut.tar', 'junk.tar'):
            with self.subTest(name):
                p = subprocess.run([JX7Z, 't', os.path.join(self.work, name)], capture_output=True, timeout=300)
                self.assertEqual(p.returncode, 1, p.stderr)

    def test_an_item_with_an_empty_name_is_skipped(self):
        """An Android package's first entry has no name: skipped with a warning, exit 0."""
        apk = os.path.join(self.dir, 'app.apk')
        with zipfile.ZipFile(apk, 'w') as z:
            z.writestr(zipfile.ZipInfo(''), b'')
            z.writestr('AndroidManifest.xml', b'<manifest/>' * 100)
            z.writestr('res/a.txt', 'a')
        want = {'AndroidManifest.xml': hashlib.sha256(b'<manifest/>' * 100).hexdigest(), 'res': ('dir',),
                'res/a.txt': hashlib.sha256(b'a').hexdigest()}
        out = os.path.join(self.dir, 'apk-jx7z')
        p = subprocess.run([JX7Z, 'x', apk, '-o', out], capture_output=True, timeout=300, stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b'empty name', p.stderr)
        self.assertEqual(link_tree(out), want)
        dest = os.path.join(self.dir, 'apk-driver')
        self.assertEqual(self.driver(['-E', apk, '-o:' + dest], '*108 1038\n'), 0, self.lines())
        self.assertEqual(link_tree(dest), want)
        self.assertTrue(any('empty name' in line for line in self.lines()), self.lines())

    def test_gnu_headers_with_access_and_change_times(self):
        """GNU's incremental headers keep times where POSIX keeps a name's prefix: the names are
        still the members' own."""
        self.outside_tree()
        self.sh('tar --format=gnu --incremental -cf inc.tar t')
        self.check(os.path.join(self.work, 'inc.tar'), 0, 0)

    def test_damage_the_format_library_passes_over_fails_the_job(self):
        """An ar archive whose long-name table runs past its end, and a sparse member whose map
        cannot be read: the job says so and ends with 1."""
        self.work = os.path.join(self.dir, 'outside')
        write(os.path.join(self.work, 'a_rather_long_member_name_number_one.txt'), 'one\n')
        write(os.path.join(self.work, 'a_rather_long_member_name_number_two.txt'), 'two\n')
        self.sh('ar rc long.a a_rather_long_member_name_number_one.txt a_rather_long_member_name_number_two.txt'
                ' && mkdir sp && dd if=/dev/urandom of=sp/a bs=4096 count=2 seek=100 status=none'
                ' && truncate -s 1000000 sp/a && echo p > sp/p.txt'
                ' && tar --sparse --format=pax --sparse-version=0.1 -cf sparse.tar sp')
        data = bytearray(read(os.path.join(self.work, 'long.a')))
        table = data.find(b'//' + b' ' * 14)
        data[table + 48:table + 58] = b'9999      '
        write(os.path.join(self.work, 'bad.a'), bytes(data))
        data = bytearray(read(os.path.join(self.work, 'sparse.tar')))
        at = data.find(b'GNU.sparse.map=') + len('GNU.sparse.map=')
        end = data.find(b'\n', at)
        data[at:end] = b'x' * (end - at)
        write(os.path.join(self.work, 'bad-sparse.tar'), bytes(data))
        for name in ('bad.a', 'bad-sparse.tar'):
            with self.subTest(name):
                archive = os.path.join(self.work, name)
                for command in ('t', 'x'):
                    p = subprocess.run([JX7Z, command, archive, '-o', os.path.join(self.dir, 'x-' + name)],
                                       capture_output=True, timeout=300, stdin=subprocess.DEVNULL)
                    self.assertEqual(p.returncode, 1, p.stderr)
                dest = os.path.join(self.dir, 'driver-' + name)
                # 2: the archive module refuses an archive whose listing lost items.
                self.assertIn(self.driver(['-E', archive, '-o:' + dest], '*108 1038\n'), (1, 2), self.lines())
        for name in ('long.a', 'sparse.tar'):
            with self.subTest(name):
                p = subprocess.run([JX7Z, 't', os.path.join(self.work, name)], capture_output=True, timeout=300)
                self.assertEqual(p.returncode, 0, p.stderr)

    def test_rock_ridge_links_beside_joliet(self):
        """Symbolic links of an image with both Rock Ridge and Joliet extract as links."""
        self.outside_tree()
        self.sh('ln -s plain.txt t/link && ln -s ../t/empty t/up && genisoimage -quiet -R -J -o rrj.iso -graft-points t/=t')
        self.check(os.path.join(self.work, 'rrj.iso'), 0, 0)
        self.assertEqual(os.readlink(os.path.join(self.dir, 'jx7z-rrj.iso', 't', 'link')), 'plain.txt')

    def test_rock_ridge_relocated_folders_in_place(self):
        """Folders nested deeper than ISO 9660 allows, which Rock Ridge relocates, extract in place."""
        self.outside_tree()
        self.sh('mkdir -p t/a/b/c/d/e/f/g/h/i && echo deep > t/a/b/c/d/e/f/g/h/i/deep.txt'
                ' && genisoimage -quiet -R -o deep.iso -graft-points t/=t')
        self.assertIn(b'RR_MOVED', read(os.path.join(self.work, 'deep.iso')))
        self.check(os.path.join(self.work, 'deep.iso'), 0, 0)

    def test_compressed_tar_with_junk_after_the_stream(self):
        self.outside_tree()
        # The engine opens only the extensions of its table, which has no .tlz.
        for label, compress, driver_code in [('tgz', 'gzip', 1), ('tbz', 'bzip2', 1), ('tlz', 'xz --format=lzma', None)]:
            with self.subTest(label):
                name = 'junk.' + label
                self.sh('tar --no-recursion -cf - %s | %s > clean.%s && cp clean.%s %s && head -c 999 /dev/urandom >> %s'
                        % (self.MEMBERS, compress, label, label, name, name))
                said = self.check(os.path.join(self.work, name), 1, driver_code,
                                  reference=os.path.join(self.work, 'clean.' + label))
                self.assertIn('There are data after the end of archive', said)


class LongPathOnScreenTest(OnScreen):
    """A 212-character path on a 1,280 px screen: the progress window and the replace prompt fit."""

    def frame_of(self, display, window):
        info = self.x(display, 'xwininfo', '-frame', '-id', window)[1]
        left = int(info.split('Absolute upper-left X:')[1].split()[0])
        top = int(info.split('Absolute upper-left Y:')[1].split()[0])
        width = int(info.split('Width:')[1].split()[0])
        height = int(info.split('Height:')[1].split()[0])
        return left, top, width, height

    def test_the_progress_window_and_the_replace_prompt_fit_the_screen(self):
        zipf = os.path.join(self.dir, 'a.zip')
        p = subprocess.run(['7z', 'a', zipf, '.'], cwd=self.src, capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout)
        # The destination's path is 212 characters long, in parts a file system takes.
        dest = self.dir
        while len(dest) < 212:
            dest = os.path.join(dest, ('long-folder-name-' * 4)[:min(60, 212 - len(dest) - 1)])
        self.assertEqual(len(dest), 212)
        write(os.path.join(dest, 'a.txt'), 'kept')
        display = self.x_server('1280x1024')
        env = dict(self.env, DISPLAY=display)
        for k in ('QT_QPA_PLATFORM', 'JEXTOR_UI_SCRIPT'):
            env.pop(k, None)
        shots = os.environ.get('JX_LONG_PATH_SHOTS') or os.path.join(self.dir, 'shots')
        os.makedirs(shots, exist_ok=True)
        errors = os.path.join(self.dir, 'job.err')
        with open(errors, 'wb') as err:
            job = subprocess.Popen([DRIVER, '-E', zipf, '-o:' + dest], env=env, stdin=subprocess.DEVNULL,
                                   stdout=err, stderr=err)
        self.addCleanup(job.wait)
        self.addCleanup(lambda: job.poll() is None and job.kill())
        prompt = ''
        until = time.monotonic() + 120
        while time.monotonic() < until and job.poll() is None and not prompt:
            code, out = self.x(display, 'xdotool', 'search', '--onlyvisible', '--name', '^Confirm replace files')
            prompt = out.split()[0] if code == 0 and out.strip() else ''
            time.sleep(0.1)
        self.assertTrue(prompt, 'no replace prompt; the job said: %s' % read(errors).decode('utf-8', 'replace'))
        progress = self.x(display, 'xdotool', 'search', '--onlyvisible', '--name', '^Extracting from')[1].split()
        self.assertTrue(progress, 'no progress window')
        # Each window within the screen, once the manager has framed and placed it.
        for window in (prompt, progress[0]):
            until = time.monotonic() + 120
            while True:
                left, top, width, height = self.frame_of(display, window)
                inside = left >= 0 and top >= 0 and left + width <= 1280 and top + height <= 1024
                if inside or time.monotonic() > until:
                    break
                time.sleep(0.2)
            self.assertTrue(inside, (window, left, top, width, height))
        self.x(display, 'import', '-window', 'root', os.path.join(shots, 'long-path-screen.png'))
        for name, window in (('replace-prompt', prompt), ('progress', progress[0])):
            self.x(display, 'import', '-frame', '-window', window, os.path.join(shots, 'long-path-%s.png' % name))
        # No To ALL is on the screen and answers its key: the file is kept.
        self.x(display, 'xdotool', 'windowfocus', '--sync', prompt)
        self.x(display, 'xdotool', 'key', '--window', prompt, 'alt+l')
        self.assertEqual(job.wait(timeout=120), 0, read(errors))
        self.assertEqual(read(os.path.join(dest, 'a.txt')), b'kept')


if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
