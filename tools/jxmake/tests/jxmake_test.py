#!/usr/bin/env python3
"""The archive maker from outside: tools/jxmake drives JXCreater.dll offscreen, JXKrnlUI's sheet
and the maker's boxes answered by JEXTOR_UI_SCRIPT; archives checked with 7z and jx7z.

    jxmake_test.py DIST [TestClass ...]
"""
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

DIST = os.path.abspath(sys.argv[1])
JXMAKE = os.path.join(DIST, 'tools', 'jxmake')
JXMOUNT = os.path.join(DIST, 'tools', 'jxmount')
JX7Z = os.path.join(DIST, 'tools', 'jx7z')
DRIVER = os.path.join(DIST, 'JextorDriver')


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb' if isinstance(content, bytes) else 'w') as f:
        f.write(content)


def tree(root):
    """relative path -> 'dir' or the file's bytes."""
    out = {}
    for base, dirs, files in os.walk(root):
        for d in dirs:
            out[os.path.relpath(os.path.join(base, d), root)] = 'dir'
        for f in files:
            p = os.path.join(base, f)
            with open(p, 'rb') as fh:
                out[os.path.relpath(p, root)] = fh.read()
    return out


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='jxmake-')
        self.env = dict(os.environ)
        for k in ('DISPLAY', 'WAYLAND_DISPLAY'):
            self.env.pop(k, None)
        self.env['QT_QPA_PLATFORM'] = 'offscreen'
        self.env['TZ'] = 'UTC'
        for k in ('HOME', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR'):
            p = os.path.join(self.dir, 'env', k.lower())
            os.makedirs(p, mode=0o700, exist_ok=True)
            self.env[k] = p
        self.log = os.path.join(self.dir, 'ui.log')
        self.env['JEXTOR_UI_LOG'] = self.log
        self.src = os.path.join(self.dir, 'src')
        os.makedirs(self.src)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def jxmake(self, steps, script='', program=JXMAKE, timeout=240):
        path = os.path.join(self.dir, 'script')
        write(path, script)
        self.env['JEXTOR_UI_SCRIPT'] = path
        if os.path.exists(self.log):
            os.remove(self.log)
        p = subprocess.run([program] + steps, env=self.env, capture_output=True, timeout=timeout,
                           stdin=subprocess.DEVNULL, cwd=self.dir)
        return p.returncode, p.stdout.decode('utf-8', 'replace')

    def lines(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, 'rb') as f:
            return f.read().decode('utf-8', 'replace').splitlines()

    def extract(self, archive, tool='7z'):
        out = os.path.join(self.dir, 'x-' + os.path.basename(archive))
        args = ['7z', 'x', '-y', '-o' + out, archive] if tool == '7z' else [JX7Z, 'x', archive, '-o' + out]
        p = subprocess.run(args, capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return tree(out)


class ProjectTest(Base):
    def make_sources(self):
        s = self.src
        write(os.path.join(s, 'a', 'one.txt'), 'one')
        write(os.path.join(s, 'a', 'sub', 'two.txt'), 'two')
        os.makedirs(os.path.join(s, 'a', 'empty'))
        write(os.path.join(s, 'c', 'three.txt'), 'three')
        write(os.path.join(s, 'b.txt'), 'bee')
        write(os.path.join(s, 'gone.txt'), 'gone')
        os.symlink(os.path.join(s, 'c'), os.path.join(s, 'a', 'link'))
        longdir = os.path.join(s, 'a', 'L' * 200)
        write(os.path.join(longdir, 'F' * 80), 'long')

    def test_project_saved_as_zip(self):
        self.make_sources()
        s, out = self.src, os.path.join(self.dir, 'out.zip')
        steps = ['add', os.path.join(s, 'a'),
                 'drop', os.path.join(s, 'b.txt') + '|' + os.path.join(s, 'gone.txt'),
                 'drop', os.path.join(s, 'b.txt'),                 # the same name again: nothing
                 'droptree', '\\a', os.path.join(s, 'c'),
                 'droptree', 'a/sub', os.path.join(s, 'b.txt'),
                 'droptree', '\\', os.path.join(s, 'c'),            # a second c at the root
                 'rename', 'a/c', 'cc',
                 'move', 'a/sub', '\\',
                 'select', '\\', 'delete', 'gone.txt',
                 'tree', 'select', 'a', 'folder', 'rows',
                 'command', '42032', 'wait']
        script = 'box 1\n104 1020="%s" 1083=1 1029=Store 1\n' % out
        rc, text = self.jxmake(steps, script)
        self.assertEqual(rc, 0, text)
        self.assertIn('rename: accepted', text)
        nodes = [l[6:] for l in text.splitlines() if l.startswith('node: ')]
        self.assertEqual(nodes[0], '\\')
        self.assertEqual(sorted(nodes[1:]), sorted(['\\a', '\\a\\empty', '\\a\\cc', '\\a\\' + 'L' * 200, '\\c', '\\sub']))
        self.assertIn('folder: \\a', text)
        self.assertIn('columns: File Name\tType\tSize\tLast Write Time', text)
        # The item whose path is over 260 characters is added like any other, and nothing is said.
        self.assertEqual([l for l in self.lines() if l.startswith('box ')], [])
        got = self.extract(out)
        want = {'a': 'dir', 'a/one.txt': b'one', 'a/empty': 'dir', 'a/cc': 'dir', 'a/cc/three.txt': b'three',
                'a/' + 'L' * 200: 'dir', 'a/' + 'L' * 200 + '/' + 'F' * 80: b'long', 'c': 'dir', 'c/three.txt': b'three', 'sub': 'dir', 'sub/two.txt': b'two',
                'sub/b.txt': b'bee', 'b.txt': b'bee'}
        self.assertEqual(got, want)

    def test_save_as_looks_at_each_file_once(self):
        """Each file is looked at once when it is added and once at Save as (one stat each, never a
        listing of its folder) before it is opened; the archive is the engine's own of that tree."""
        if not shutil.which('strace'):
            self.skipTest('strace is not installed')
        count = 60
        names = ['f%03d.txt' % i for i in range(count)]
        folder = os.path.join(self.src, 'many')
        for n in names:
            write(os.path.join(folder, n), n)
        out = os.path.join(self.dir, 'out.zip')
        trace = os.path.join(self.dir, 'trace')
        # The leak checker of a sanitizer build cannot run under a tracer.
        self.env['ASAN_OPTIONS'] = ':'.join(filter(None, [self.env.get('ASAN_OPTIONS'), 'detect_leaks=0']))
        rc, text = self.jxmake(['-f', '-y', '-o', trace, '-e', 'trace=%%stat,getdents64', JXMAKE,
                                'add', folder, 'command', '42032', 'wait'],
                               '104 1020="%s" 1083=1 1029=Store 1\n' % out, program='strace')
        self.assertEqual(rc, 0, text)
        with open(trace) as f:
            calls = f.read().splitlines()
        looks = [l for l in calls if any('"%s"' % n in l or '/%s"' % n in l for n in names)]
        # The window's thread made the add's looks, the first ones; its later looks are the
        # progress window's, at each tick of its clock the file being packed then: those follow
        # the time the job takes (long under a sanitizer), not the number of files.
        window = looks[0].split()[0]
        ticks = [l for l in looks if l.split()[0] == window and 'AT_FDCWD' in l]
        self.assertLessEqual(len(ticks), count, '\n'.join(ticks[:40]))
        # The add's look, the engine's one look, and the two of the open (its path and its file).
        self.assertLessEqual(len(looks) - len(ticks), 4 * count + 12, '\n'.join(looks[:40]))
        listings = [l for l in calls if 'getdents64' in l and ('<%s>' % folder) in l and ' = 0' not in l]
        self.assertEqual(len(listings), 1, '\n'.join(listings))
        got = self.extract(out)
        self.assertEqual(got, dict([('many', 'dir')] + [('many/' + n, n.encode()) for n in names]))

    def test_refusals_show_their_messages(self):
        write(os.path.join(self.src, 'a', 'sub', 'x.txt'), 'x')
        write(os.path.join(self.src, 'a', 'file.txt'), 'f')
        os.makedirs(os.path.join(self.src, 'b'))
        steps = ['add', os.path.join(self.src, 'a') + '|' + os.path.join(self.src, 'b'),
                 'rename', '\\', 'root',
                 'rename', 'a', 'a/b',
                 'rename', 'a', '..',
                 'rename', 'a', 'a',
                 'rename', 'b', 'a',
                 'rename', 'a/sub', 'file.txt',
                 'move', 'a', 'a/sub',
                 'move', 'a/sub', 'a',
                 'droptree', '\\', os.path.join(self.src, 'b'),
                 'tree']
        rc, text = self.jxmake(steps)
        self.assertEqual(rc, 0, text)
        self.assertEqual(text.count('rename: refused'), 6, text)
        boxes = [l for l in self.lines() if l.startswith('box ')]
        self.assertEqual(sum('node has exist!' in l for l in boxes), 3, boxes)
        self.assertTrue(any('Can not move parent node to child node' in l for l in boxes), boxes)
        self.assertTrue(any('The destination folder is the same as source folder' in l for l in boxes), boxes)
        self.assertTrue(any('This node name has exist' in l for l in boxes), boxes)
        self.assertIn('node: \\a\\sub', text)

    def test_delete_key_asks_and_several_rows_go(self):
        for n in ('x.txt', 'y.txt', 'z.txt'):
            write(os.path.join(self.src, n), n)
        paths = '|'.join(os.path.join(self.src, n) for n in ('x.txt', 'y.txt', 'z.txt'))
        rc, text = self.jxmake(['add', paths, 'delkey', 'x.txt|z.txt', 'rows', 'delkey', 'y.txt', 'rows'],
                               'box 6\nbox 7\n')
        self.assertEqual(rc, 0, text)
        rows = [l.split('\t')[0] for l in text.splitlines() if not l.startswith('columns')]
        self.assertEqual(rows, ['y.txt', 'y.txt'])
        self.assertEqual(sum('Are you sure to delete selected item(s)!' in l for l in self.lines()), 2)

    def test_default_quz_name(self):
        write(os.path.join(self.src, 'photos', 'p1.jpg'), 'p1')
        write(os.path.join(self.src, 'photos', 'more', 'p2.jpg'), 'p2')
        rc, text = self.jxmake(['add', os.path.join(self.src, 'photos'), 'command', '42032', 'wait'], '104 1081=1 1\n')
        self.assertEqual(rc, 0, text)
        quz = os.path.join(self.src, 'photos.quz')
        self.assertTrue(os.path.exists(quz), self.lines())
        self.assertEqual(self.extract(quz, 'jx7z'), {'photos': 'dir', 'photos/p1.jpg': b'p1', 'photos/more': 'dir',
                                                     'photos/more/p2.jpg': b'p2'})

    def test_close_during_save_as(self):
        write(os.path.join(self.src, 'f.txt'), 'f')
        out = os.path.join(self.dir, 'f.zip')
        rc, text = self.jxmake(['add', os.path.join(self.src, 'f.txt'), 'command', '42032', 'close', 'wait', 'close'],
                               '104 1020="%s" 1083=1 1\n' % out)
        self.assertEqual(rc, 0, text)
        self.assertEqual([l for l in text.splitlines() if l.startswith('close')], ['close: 0', 'close: 1'])
        self.assertEqual(sum('Being compressed, Please close it first!' in l for l in self.lines()), 1)
        self.assertTrue(os.path.exists(out))

    def test_empty_project_or_no_krnlui_shows_nothing(self):
        rc, text = self.jxmake(['command', '42032', 'wait'], '*104 1\n*box 1\n')
        self.assertEqual(rc, 0, text)
        self.assertEqual(self.lines(), [])
        # An install tree without JXKrnlUI.dll.
        tree_dir = os.path.join(self.dir, 'install')
        os.makedirs(os.path.join(tree_dir, 'tools'))
        for f in glob.glob(os.path.join(DIST, '*')):
            if os.path.isfile(f) and os.path.basename(f) != 'JXKrnlUI.dll':
                shutil.copy(f, tree_dir)
        shutil.copy(JXMAKE, os.path.join(tree_dir, 'tools'))
        write(os.path.join(self.src, 'f.txt'), 'f')
        rc, text = self.jxmake(['add', os.path.join(self.src, 'f.txt'), 'command', '42032', 'wait'], '*104 1\n',
                               program=os.path.join(tree_dir, 'tools', 'jxmake'))
        self.assertEqual(rc, 0, text)
        self.assertEqual(self.lines(), [])

    def test_tree_reads_names_natively_and_a_deep_folder_takes_what_is_added(self):
        write(os.path.join(self.src, 'log 12:00', 'x.txt'), 'x')
        os.makedirs(os.path.join(self.src, 'deep', 'D' * 150))
        write(os.path.join(self.src, 'y.txt'), 'y')
        # Renamed, the deep folder's path in the archive is 259 characters: its node's folder path
        # (with its '\') is 260, more than a path field holds.
        long_node = 'N' * 108 + '/' + 'D' * 150
        steps = ['add', os.path.join(self.src, 'log 12:00') + '|' + os.path.join(self.src, 'deep'),
                 'select', 'log 12:00', 'folder',
                 'rename', 'log 12:00', 'log 12:00',   # the name as shown, unchanged: its own name
                 'rename', 'deep', 'N' * 108,
                 'select', long_node, 'add', os.path.join(self.src, 'y.txt'), 'rows',
                 'rename', 'log 12:00', 'logs', 'select', 'logs', 'folder', 'rows', 'tree']
        rc, text = self.jxmake(steps, '*box 1\n')
        self.assertEqual(rc, 0, text)
        self.assertIn('folder: \\log 12:00', text)
        self.assertEqual([l for l in text.splitlines() if l.startswith('rename: ')],
                         ['rename: refused', 'rename: accepted', 'rename: accepted'])
        self.assertIn('folder: \\logs', text)
        self.assertIn('node: \\' + long_node.replace('/', '\\'), text)
        # y.txt lands below the deep folder though its path there is over 260 characters; the only
        # box is the refusal of the node's own name.
        self.assertEqual([l for l in self.lines() if l.startswith('box ')], ['box node has exist! -> 1'])
        rows = [l.split('\t')[0] for l in text.splitlines() if l and not l.startswith(('columns', 'folder', 'node', 'rename'))]
        self.assertEqual(rows, ['y.txt', 'x.txt'], text)

    def test_deep_folders_and_name_bytes_are_saved_whole(self):
        """Twelve folders of 255-byte names (over 3,000 bytes deep) added, and files whose names are
        not UTF-8 added and dropped (the drop's URL carries the bytes percent-encoded): each item
        is in the archive under its own bytes with its own data."""
        names = ['%02d' % i + 'd' * 253 for i in range(12)]
        deep = os.path.join(self.src, 'top', *names)
        write(os.path.join(deep, 'f' * 255), 'deepest')
        write(os.fsdecode(os.path.join(os.fsencode(deep), b'bad\xff.bin')), b'ff')
        dropped = os.fsdecode(os.path.join(os.fsencode(self.src), b'drop', b'bad\xfe.bin'))
        write(dropped, b'fe')
        out = os.path.join(self.dir, 'out.zip')
        rc, text = self.jxmake(['add', os.path.join(self.src, 'top'), 'drop', dropped, 'command', '42032', 'wait'],
                               '104 1020="%s" 1083=1 1029=Store 1\n' % out)
        self.assertEqual(rc, 0, text)
        self.assertEqual([l for l in self.lines() if l.startswith('box ')], [])
        inner = 'top/' + '/'.join(names)
        want = {'top/': None, inner + '/' + 'f' * 255: b'deepest', os.fsencode(inner) + b'/bad\xff.bin': b'ff',
                b'bad\xfe.bin': b'fe'}
        want.update({'top/' + '/'.join(names[:i + 1]) + '/': None for i in range(12)})
        want = {(k if isinstance(k, bytes) else k.encode()): v for k, v in want.items()}
        got = {}
        with zipfile.ZipFile(out) as z:
            for info in z.infolist():
                raw = info.filename.encode('utf-8' if info.flag_bits & 0x800 else 'cp437')
                got[raw] = None if info.is_dir() else z.read(info)
        self.assertEqual(got, want)
        p = subprocess.run(['7z', 't', out], capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_names_chosen_in_the_file_dialogs_come_back_byte_exact_in_every_locale(self):
        """Add file and Add folder through Qt's dialogs, answered as a person types a name, under the
        C.UTF-8 and the POSIX locale: the archive holds each name's own bytes."""
        folder = os.path.join(self.src, 'Ordner ünï')
        write(os.path.join(folder, 'naïve €.txt'), 'folder file')
        single = os.path.join(self.src, 'écrit 日本 #1.txt')
        write(single, 'single file')
        for locale in ('C.UTF-8', 'POSIX'):
            with self.subTest(locale=locale):
                self.env['LC_ALL'] = self.env['LANG'] = locale
                out = os.path.join(self.dir, 'dialog-%s.zip' % locale)
                script = ('QFileDialog fileNameEdit="%s" 1\nQFileDialog fileNameEdit="%s" 1\n'
                          '104 1020="%s" 1083=1 1029=Store 1\n' % (single, folder, out)).encode()
                path = os.path.join(self.dir, 'script')
                with open(path, 'wb') as f:
                    f.write(script)
                self.env['JEXTOR_UI_SCRIPT'] = path
                p = subprocess.run([JXMAKE, 'command', '42042', 'command', '42041', 'command', '42032', 'wait'],
                                   env=self.env, capture_output=True, timeout=240, stdin=subprocess.DEVNULL)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                with zipfile.ZipFile(out) as z:
                    got = {i.filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437'): z.read(i)
                           for i in z.infolist() if not i.is_dir()}
                self.assertEqual(got, {os.path.basename(single).encode(): b'single file',
                                       'Ordner ünï/naïve €.txt'.encode(): b'folder file'})

    def test_renamed_node_names_come_back_in_the_archive_as_typed(self):
        """A node renamed to any name Linux and archives allow is that item's name in the archive;
        a name that matches a sibling's as Linux spells both is taken; "/" is said to be refused."""
        write(os.path.join(self.src, 'd', 'f.txt'), 'f')
        write(os.path.join(self.src, 'report.', 'r.txt'), 'r')
        for typed in ('report', 'a:b', 'sp ', 'v2.', 'q?"<>|*\\x'):
            with self.subTest(typed=typed):
                out = os.path.join(self.dir, 'out.zip')
                if os.path.exists(out):
                    os.remove(out)
                rc, text = self.jxmake(['add', os.path.join(self.src, 'd'), 'rename', 'd', typed,
                                        'command', '42032', 'wait'],
                                       '104 1020="%s" 1083=1 1029=Store 1\n' % out)
                self.assertEqual(rc, 0, text)
                self.assertIn('rename: accepted', text)
                names = subprocess.run(['unzip', '-Z1', out], capture_output=True).stdout.decode().splitlines()
                self.assertEqual(sorted(names), [typed + '/', typed + '/f.txt'])
                slt = subprocess.run(['7z', 'l', '-slt', out], capture_output=True).stdout.decode().splitlines()
                self.assertIn('Path = ' + typed + '/f.txt', slt)
        # The folder "report." added from the disk holds that name already.
        rc, text = self.jxmake(['add', os.path.join(self.src, 'd') + '|' + os.path.join(self.src, 'report.'),
                                'rename', 'd', 'report.', 'rename', 'd', 'a/b', 'rename', 'd', '..'], '*box 1\n')
        self.assertEqual(rc, 0, text)
        self.assertEqual([l for l in text.splitlines() if l.startswith('rename: ')], ['rename: refused'] * 3)
        self.assertEqual([l for l in self.lines() if l.startswith('box ')],
                         ['box node has exist! -> 1'] + ['box A name cannot be "." or ".." nor contain "/". -> 1'] * 2)

    def test_steps_that_cannot_run(self):
        for steps in (['select', 'nothing'], ['open', 'nothing'], ['add', os.path.join(self.src, 'nothing')]):
            with self.subTest(steps=steps):
                rc, text = self.jxmake(steps)
                self.assertEqual(rc, 1, text)
                self.assertTrue(text.startswith('error: %s: ' % steps[0]), text)
        rc, _ = self.jxmake(['frobnicate'])
        self.assertEqual(rc, 64)


class IsoTest(Base):
    def setUp(self):
        super().setUp()
        self.env['JEXTOR_OPTICAL'] = '0'
        write(os.path.join(self.src, 'disc', 'readme.txt'), 'on the disc\n' * 1000)
        self.image = os.path.join(self.dir, 'backup.iso')
        subprocess.run(['genisoimage', '-quiet', '-J', '-V', 'BACKUP', '-o', self.image, os.path.join(self.src, 'disc')],
                       check=True)
        self.docs = os.path.join(self.env['HOME'], 'Documents')
        self.mount = None

    def tearDown(self):
        if self.mount:
            self.mount.send_signal(signal.SIGTERM)
            self.mount.wait(timeout=120)
        super().tearDown()

    def mount_image(self):
        # Its output goes to a file (a pipe would hold the "mounted" line in its buffer).
        out = os.path.join(self.dir, 'mount.out')
        with open(out, 'w') as f:
            self.mount = subprocess.Popen([JXMOUNT, self.image, '--letter', 'Q'], env=self.env, stdout=f,
                                          stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        text = ''
        for _ in range(1200):
            with open(out) as f:
                text = f.read()
            if 'mounted Q:' in text or self.mount.poll() is not None:
                break
            time.sleep(0.1)
        self.assertIn('mounted Q:', text)

    def same(self, a, b):
        return subprocess.run(['cmp', a, b], capture_output=True).returncode == 0

    def test_copy_proposes_the_label_in_documents(self):
        self.mount_image()
        target = os.path.join(self.docs, 'BACKUP.iso')
        rc, text = self.jxmake(['command', '42049', 'wait'], '144 1057\n')
        self.assertEqual(rc, 0, text)
        self.assertTrue(os.path.exists(target), self.lines())
        self.assertTrue(self.same(target, self.image))
        # An existing target: No keeps it, Yes replaces it.
        write(target, 'older')
        rc, text = self.jxmake(['command', '42049', 'wait'], '144 1057\nbox 7\n')
        with open(target) as f:
            self.assertEqual(f.read(), 'older', self.lines())
        rc, text = self.jxmake(['command', '42049', 'wait'], '144 1057\nbox 6\n')
        self.assertTrue(self.same(target, self.image), self.lines())

    def test_refresh_keeps_the_folder_and_cancel_writes_nothing(self):
        self.mount_image()
        other = os.path.join(self.dir, 'elsewhere')
        os.makedirs(other)
        rc, text = self.jxmake(['command', '42049', 'wait'],
                               '144 1055="%s" 1058\n144 1057\n' % os.path.join(other, 'old.iso'))
        self.assertEqual(rc, 0, text)
        self.assertTrue(self.same(os.path.join(other, 'BACKUP.iso'), self.image), self.lines())
        rc, text = self.jxmake(['command', '42049', 'wait'], '144 2\n')
        self.assertFalse(os.path.exists(os.path.join(self.docs, 'BACKUP.iso')))

    def test_no_drive_shows_the_message(self):
        rc, text = self.jxmake(['command', '42049', 'wait'], '144 1057\nbox 1\n')
        self.assertEqual(rc, 0, text)
        lines = self.lines()
        self.assertIn('box Please select a CD/DVD drive. -> 1', lines)
        self.assertIn('unanswered 144', lines)


class PluginTest(Base):
    def test_plugin_objects(self):
        rc, text = self.jxmake(['plugin'])
        self.assertEqual(rc, 0, text)
        self.assertIn('order: 200', text)
        self.assertIn('name: @Quorvel3PlugInFlag_Compress (28)', text)
        self.assertIn('hotkey: 0x00040043', text)
        self.assertIn('viewguid: {F92A3196-4BCB-45F3-B771-2FF5D3E3C01D}', text)
        self.assertIn('menu 132 0: 42041 Add folder;42042 Add file;42044 Delete selected;42032 Save as;-;'
                      '42049 Create ISO from CD/DVD Rom', text)
        self.assertIn('button 3 42032 147 Save as', text)
        self.assertIn('buttons: 4', text)

    def test_make_mode_loads_only_the_maker(self):
        p = subprocess.Popen([DRIVER, '-MakeQuz'], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL)
        maps = ''
        for _ in range(1200):
            time.sleep(0.1)
            try:
                with open('/proc/%d/maps' % p.pid) as f:
                    maps = f.read()
            except OSError:
                break
            if 'JXCreater.dll' in maps:
                break
        self.assertIn('JXCreater.dll', maps)
        self.assertNotIn('Browser.dll', maps)
        self.assertNotIn('Calvoro.dll', maps)
        time.sleep(0.5)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=120), 0)
        p.stdout.close()
        p.stderr.close()


if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
