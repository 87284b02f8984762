#!/usr/bin/env python3
"""The browser window from outside: jxbrowse ui on archives made here, offscreen, with the real
JXKrnlUI (its sheets and boxes answered by JEXTOR_UI_SCRIPT), compared with 7z.

    jxbrowse_ui_test.py DIST [TestClass ...]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

DIST = os.path.abspath(sys.argv[1])
JXBROWSE = os.path.join(DIST, 'tools', 'jxbrowse')
JX7Z = os.path.join(DIST, 'tools', 'jx7z')


def items(archive):
    """(path, size, crc) of every item of 7z l -slt, folders with size ''."""
    p = subprocess.run(['7z', 'l', '-slt', archive], capture_output=True, timeout=120)
    assert p.returncode == 0, p.stdout + p.stderr
    out, cur, started = set(), None, False
    for line in p.stdout.decode('utf-8', 'replace').splitlines():
        if line.startswith('----------'):
            started = True
        elif started and line.startswith('Path = '):
            if cur:
                out.add(tuple(cur))
            cur = [line[7:], '', '']
        elif started and cur and line.startswith('Size = '):
            cur[1] = line[7:]
        elif started and cur and line.startswith('CRC = '):
            cur[2] = line[6:]
    if cur:
        out.add(tuple(cur))
    return out


def tree(root):
    """relative path -> file bytes (None for folders)."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for d in dirs:
            out[os.path.relpath(os.path.join(dirpath, d), root)] = None
        for f in files:
            with open(os.path.join(dirpath, f), 'rb') as h:
                out[os.path.relpath(os.path.join(dirpath, f), root)] = h.read()
    return out


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='jxbrowse-ui-')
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
        os.makedirs(os.path.join(self.src, 'a', 'b'))
        self.write('src/a/b/x.txt', b'hello x\n')
        self.write('src/a/y.txt', b'why\n')
        self.write('src/one.txt', b'one\n')
        self.zip = os.path.join(self.dir, 'w', 't.zip')
        os.makedirs(os.path.dirname(self.zip))
        self.seven('a', '-tzip', self.zip, 'a', 'one.txt', cwd=self.src)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, rel, data):
        path = os.path.join(self.dir, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as h:
            h.write(data)
        return path

    def seven(self, *args, cwd=None):
        p = subprocess.run(['7z'] + list(args), capture_output=True, timeout=120, cwd=cwd)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p.stdout.decode('utf-8', 'replace')

    def ui(self, *args, script=''):
        path = os.path.join(self.dir, 'script')
        with open(path, 'w') as h:
            h.write(script)
        self.env['JEXTOR_UI_SCRIPT'] = path
        if os.path.exists(self.log):
            os.remove(self.log)
        p = subprocess.run([JXBROWSE, 'ui'] + [str(a) for a in args], env=self.env, capture_output=True,
                           timeout=180, stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout.decode('utf-8', 'replace').splitlines()

    def logged(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding='utf-8', errors='replace') as h:
            return h.read().splitlines()

    def damage(self, archive):
        """Flips a byte of x.txt's data (stored by 7z -tzip: its CRC no longer matches)."""
        with open(archive, 'rb') as h:
            data = bytearray(h.read())
        data[data.find(b'hello x')] ^= 0x20
        with open(archive, 'wb') as h:
            h.write(data)

    def copy(self, name):
        target = os.path.join(self.dir, name)
        shutil.copy2(self.zip, target)
        return target


class DeleteTest(Base):
    def test_folder_row_equals_7z_d_of_its_subtree(self):
        want = self.copy('want.zip')
        self.seven('d', want, 'a')
        code, out = self.ui(self.zip, 'select', 'a', 'command', '41041', 'wait', 'rows', script='box 6\n')
        self.assertEqual(code, 0, out)
        self.assertIn('box Are you sure want to delete selected files from archive? -> 6', self.logged())
        self.assertEqual(items(self.zip) - {(self.zip, '', '')}, items(want) - {(want, '', '')})
        self.assertEqual([line.split('\t')[0] for line in out[2:-1]], ['..', 'one.txt'])

    def test_deleting_everything_removes_the_archive(self):
        code, out = self.ui(self.zip, 'command', '41048', 'command', '41041', 'wait', 'mode', 'rows',
                            script='box 6\n')
        self.assertEqual(code, 0, out)
        self.assertFalse(os.path.exists(self.zip))
        self.assertIn('mode: folder ' + os.path.dirname(self.zip), [line.rstrip('/') for line in out])
        self.assertNotIn('t.zip', [line.split('\t')[0] for line in out])

    def test_answering_no_changes_nothing(self):
        before = items(self.zip)
        code, out = self.ui(self.zip, 'select', 'a', 'command', '41041', 'wait', script='box 7\n')
        self.assertEqual(code, 0, out)
        self.assertEqual(items(self.zip), before)


class RenameTest(Base):
    def test_file_and_folder_equal_7z_rn(self):
        want = self.copy('want.zip')
        self.seven('rn', want, 'one.txt', 'two.txt')
        self.seven('rn', want, 'a', 'c')
        code, out = self.ui(self.zip, 'rename', 'one.txt', 'two.txt', 'wait', 'rename', 'a', 'c', 'wait')
        self.assertEqual(code, 0, out)
        self.assertEqual(out, ['rename: accepted', 'rename: accepted'])
        self.assertEqual(items(self.zip) - {(self.zip, '', '')}, items(want) - {(want, '', '')})

    def test_slash_and_dotdot_are_refused(self):
        before = items(self.zip)
        code, out = self.ui(self.zip, 'rename', 'one.txt', 'a/b', 'rename', 'a', '..', 'rename', 'a', '.', 'wait')
        self.assertEqual(code, 0, out)
        self.assertEqual(out, ['rename: refused'] * 3)
        self.assertEqual(items(self.zip), before)


class DropTest(Base):
    def test_two_files_onto_a_zip_land_in_the_current_folder(self):
        f1 = self.write('d/f1.txt', b'f1\n')
        f2 = self.write('d/f2.txt', b'f2\n')
        code, out = self.ui(self.zip, 'open', 'a', 'drop', f1 + '|' + f2, 'wait', 'rows')
        self.assertEqual(code, 0, out)
        names = {i[0] for i in items(self.zip)}
        self.assertTrue({'a/f1.txt', 'a/f2.txt'} <= names, names)
        self.assertIn('f1.txt', [line.split('\t')[0] for line in out])

    def test_one_archive_in_folder_mode_opens_it(self):
        code, out = self.ui(self.dir, 'drop', self.zip, 'mode')
        self.assertEqual(code, 0, out)
        self.assertEqual(out, ['mode: archive ' + self.zip])

    def test_two_files_in_folder_mode_compress(self):
        f1 = self.write('d/f1.txt', b'f1\n')
        f2 = self.write('d/f2.txt', b'f2\n')
        target = os.path.join(self.dir, 'new.zip')
        code, out = self.ui(self.dir, 'drop', f1 + '|' + f2, 'wait', script='104 1020=%s 1\n' % target)
        self.assertEqual(code, 0, out)
        self.assertIn('show 104', self.logged())
        self.assertEqual({i[0] for i in items(target)} - {target}, {'f1.txt', 'f2.txt'})


class ExtractTest(Base):
    def test_selected_rows_equal_those_items_of_7z_x(self):
        dest = os.path.join(self.dir, 'out')
        code, out = self.ui(self.zip, 'select', 'a', 'command', '41045', 'wait', script='103 1010=%s 1\n' % dest)
        self.assertEqual(code, 0, out)
        whole = os.path.join(self.dir, 'whole')
        self.seven('x', '-o' + whole, self.zip)
        want = {k: v for k, v in tree(whole).items() if k == 'a' or k.startswith('a/')}
        self.assertEqual(tree(dest), want)

    def test_damaged_zip_shows_the_error_list(self):
        bad = os.path.join(self.dir, 'w', 'bad.zip')
        shutil.copy2(self.zip, bad)
        self.damage(bad)
        code, out = self.ui(os.path.dirname(bad), 'select', 'bad.zip', 'command', '41056', 'wait',
                            script='*108 1038\n')
        self.assertEqual(code, 0, out)
        self.assertIn('show 108', self.logged())
        self.assertTrue(any(line.startswith('error:') for line in self.logged()), self.logged())


class DragTest(Base):
    def test_folder_row_equals_its_subtree_of_7z_x(self):
        target = os.path.join(self.dir, 'target')
        os.mkdir(target)
        code, out = self.ui(self.zip, 'select', 'a', 'drag', target)
        self.assertEqual(code, 0, out)
        whole = os.path.join(self.dir, 'whole')
        self.seven('x', '-o' + whole, self.zip)
        want = {k: v for k, v in tree(whole).items() if k == 'a' or k.startswith('a/')}
        self.assertEqual(tree(target), want)

    def test_damaged_item_drops_nothing(self):
        self.damage(self.zip)
        target = os.path.join(self.dir, 'target')
        os.mkdir(target)
        code, out = self.ui(self.zip, 'select', 'a', 'drag', target, script='*108 1038\n*box 1\n')
        self.assertEqual(code, 0, out)
        self.assertIn('drag: 0', out)
        self.assertEqual(tree(target), {})

    def test_item_named_dotdot_writes_nothing_outside(self):
        evil = os.path.join(self.dir, 'w', 'evil.zip')
        with zipfile.ZipFile(evil, 'w') as z:
            z.writestr('../evil', b'bad')
            z.writestr('ok.txt', b'fine')
        target = os.path.join(self.dir, 'target')
        os.mkdir(target)
        before = tree(self.dir)
        code, out = self.ui(evil, 'command', '41048', 'drag', target, script='*108 1038\n*box 1\n')
        self.assertEqual(code, 0, out)
        self.assertEqual(tree(target), {'ok.txt': b'fine'})
        after = tree(self.dir)
        self.assertEqual([k for k in after if k not in before and os.path.basename(k) == 'evil'], [])
        self.assertFalse(os.path.exists(os.path.join(self.env['XDG_RUNTIME_DIR'], 'evil')))


class CommentTest(Base):
    def test_quz_comment_shows_in_the_text_pane(self):
        quz = os.path.join(self.dir, 'w', 'c.quz')
        p = subprocess.run([JX7Z, '--module', 'a', '-tquz', quz, os.path.join(self.src, 'one.txt'), '-z', 'hello comment'],
                           capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        code, out = self.ui(quz, 'panes', 'up', 'panes')
        self.assertEqual(code, 0, out)
        self.assertEqual(out, ['panes: list text', 'text: hello comment', 'panes: list', 'text: hello comment'])


class KeysTest(Base):
    def test_type_ahead_enter_and_up(self):
        code, out = self.ui(os.path.dirname(self.zip), 'key', 't', 'status', 'key', 't', 'enter', 'mode', 'open', 'a',
                            'up', 'up', 'mode', 'status')
        self.assertEqual(code, 0, out)
        self.assertEqual(out[0], 'status0: Selected %d bytes in 1 file(s)' % os.path.getsize(self.zip))
        self.assertEqual(out[2], 'mode: archive ' + self.zip)
        self.assertEqual(out[3].rstrip('/'), 'mode: folder ' + os.path.dirname(self.zip))
        # Leaving the archive selects its row again.
        self.assertEqual(out[4], out[0])


class ExitTest(Base):
    def test_codes(self):
        code, out = self.ui(self.zip, 'select', 'nothing')
        self.assertEqual(code, 1)
        self.assertEqual(out, ['error: select nothing: no row nothing'])
        code, _ = self.ui(self.zip, 'select')
        self.assertEqual(code, 64)
        code, _ = self.ui(self.zip, 'fly')
        self.assertEqual(code, 64)


if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
