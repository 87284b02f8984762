#!/usr/bin/env python3
"""The browser window from outside: jxbrowse ui on archives made here, offscreen, with the real
JXKrnlUI (its sheets and boxes answered by JEXTOR_UI_SCRIPT), compared with 7z.

    jxbrowse_ui_test.py DIST [TestClass ...]
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'Frame', 'Browser', 'tests'))
import magicpage  # noqa: E402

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

    def answers(self, script):
        """The script that answers the next run's dialogs; its log starts empty."""
        path = os.path.join(self.dir, 'script')
        with open(path, 'w') as h:
            h.write(script)
        self.env['JEXTOR_UI_SCRIPT'] = path
        if os.path.exists(self.log):
            os.remove(self.log)

    def ui(self, *args, script=''):
        self.answers(script)
        p = subprocess.run([JXBROWSE, 'ui'] + [str(a) for a in args], env=self.env, capture_output=True,
                           timeout=180, stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout.decode('utf-8', 'replace').splitlines()

    def paused(self, at_pause, *args, script=''):
        """jxbrowse ui ARGS; at the step pause at_pause(process, lines so far) runs, then it goes on."""
        self.answers(script)
        p = subprocess.Popen([JXBROWSE, 'ui'] + [str(a) for a in args], env=self.env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            lines = []
            while True:
                line = p.stdout.readline().decode('utf-8', 'replace')
                if not line or line.strip() == 'paused':
                    break
                lines.append(line.rstrip('\n'))
            self.assertTrue(line, lines)
            at_pause(p, lines)
            rest, err = p.communicate(b'\n', timeout=180)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        return p.returncode, lines + rest.decode('utf-8', 'replace').splitlines(), err.decode('utf-8', 'replace')

    def logged(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding='utf-8', errors='replace') as h:
            return h.read().splitlines()

    def names(self, out):
        """The name column of the first rows printed in out."""
        start = [i for i, l in enumerate(out) if l.startswith('columns:')][0] + 1
        end = [i for i, l in enumerate(out) if l.startswith('total:') and i > start][0]
        return [line.split('\t')[0] for line in out[start:end]]

    def damage(self, archive):
        """Flips a byte of x.txt's data (stored by 7z -tzip: its CRC no longer matches)."""
        with open(archive, 'rb') as h:
            data = bytearray(h.read())
        data[data.find(b'hello x')] ^= 0x20
        with open(archive, 'wb') as h:
            h.write(data)

    def quz(self, name, comment):
        """A Quz archive of one.txt with that comment."""
        quz = os.path.join(self.dir, 'w', name)
        if os.path.exists(quz):
            os.remove(quz)
        p = subprocess.run([JX7Z, '--module', 'a', '-tquz', quz, os.path.join(self.src, 'one.txt'), '-z', comment],
                           capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return quz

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


class OutsideChangeTest(Base):
    """Another program changes the archive between the listing and a change made from it."""
    CHANGED = ('box The archive was changed after it was listed, so nothing was done. It has been read again: '
               'please choose again. ')

    def setUp(self):
        super().setUp()
        for name in ('case.txt', 'keep.txt', 'new.doc'):
            self.write('src/' + name, name.encode() * 3)
        os.remove(self.zip)
        self.seven('a', '-tzip', self.zip, 'case.txt', 'keep.txt', 'one.txt', cwd=self.src)

    CHANGES = (
        ('7z a', lambda self, arc: self.seven('a', '-tzip', arc, 'new.doc', cwd=self.src)),
        ('zip -d', lambda self, arc: self.assertEqual(
            subprocess.run(['zip', '-d', arc, 'case.txt'], capture_output=True, timeout=120).returncode, 0)),
    )
    # After the refusal the rows are read again: the same command chosen again does what it says.
    STEPS = (
        ('delete', ('select', 'one.txt', 'pause', 'command', '41041', 'wait', 'select', 'one.txt', 'command', '41041',
                    'wait', 'rows'), 'box 6\nbox 1\nbox 6\n', ('d', 'one.txt')),
        ('rename', ('pause', 'rename', 'one.txt', 'Renamed.txt', 'wait', 'rename', 'one.txt', 'Renamed.txt', 'wait',
                    'rows'), 'box 1\n', ('rn', 'one.txt', 'Renamed.txt')),
    )

    def test_a_change_from_a_stale_listing_is_refused_and_the_archive_read_again(self):
        for change_name, change in self.CHANGES:
            for step_name, steps, script, seven in self.STEPS:
                with self.subTest(change=change_name, command=step_name):
                    os.remove(self.zip)
                    self.seven('a', '-tzip', self.zip, 'case.txt', 'keep.txt', 'one.txt', cwd=self.src)
                    want = self.copy('want.zip')
                    change(self, want)
                    self.seven(*((seven[0], want) + seven[1:]))
                    code, out, err = self.paused(lambda p, lines: change(self, self.zip), self.zip, *steps, script=script)
                    self.assertEqual(code, 0, (out, err, self.logged()))
                    self.assertIn(self.CHANGED + self.zip + ' -> 1', self.logged())
                    self.assertEqual(items(self.zip) - {(self.zip, '', '')}, items(want) - {(want, '', '')})
                    self.assertEqual(sorted(os.listdir(os.path.dirname(self.zip))), ['t.zip'])
                    shown = self.names(out)
                    self.assertEqual('new.doc' in shown, change_name == '7z a', shown)
                    self.assertEqual('case.txt' in shown, change_name != 'zip -d', shown)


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


    def test_new_archive_shows_its_whole_size_when_the_job_ends(self):
        target = os.path.join(self.dir, 'w', 'new.zip')
        code, out = self.ui(os.path.dirname(self.zip), 'select', 't.zip', 'command', '41037', 'wait', 'rows',
                            script='104 1020=%s 1\n' % target)
        self.assertEqual(code, 0, out)
        rows = {line.split('\t')[0]: line.split('\t') for line in out if '\t' in line}
        self.assertIn('new.zip', rows, out)
        self.assertEqual(rows['new.zip'][1], '{:,}'.format(os.path.getsize(target)), out)


class StateTest(Base):
    def test_selection_text_goes_with_a_switch_of_mode(self):
        code, out = self.ui(os.path.dirname(self.zip), 'select', 't.zip', 'status', 'enter', 'mode', 'status')
        self.assertEqual(code, 0, out)
        size = '{:,}'.format(os.path.getsize(self.zip))
        self.assertEqual(out[0], 'status0: Selected %s bytes in 1 file(s)' % size)
        self.assertEqual(out[2], 'mode: archive ' + self.zip)
        self.assertEqual(out[3], 'status0: ', out)

    def test_sort_arrow_follows_the_order_in_both_modes(self):
        code, out = self.ui(self.zip, 'sort', 'click', '0', 'sort', 'click', '1', 'sort', 'click', '1', 'sort',
                            'up', 'mode', 'sort', 'click', '0', 'sort', 'click', '0', 'sort')
        self.assertEqual(code, 0, out)
        self.assertEqual([l for l in out if l.startswith('sort:')],
                         ['sort: 0 up', 'sort: 0 down', 'sort: 1 up', 'sort: 1 down', 'sort: 0 up', 'sort: 0 down',
                          'sort: 0 up'])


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
        quz = self.quz('c.quz', 'hello comment')
        code, out = self.ui(quz, 'panes', 'up', 'panes')
        self.assertEqual(code, 0, out)
        self.assertEqual(out, ['panes: list text', 'text: hello comment', 'panes: list', 'text: hello comment'])


    def test_short_comment_shows_too(self):
        for text in ('short', 'a', 'thirteen char'):
            with self.subTest(text=text):
                code, out = self.ui(self.quz('s.quz', text), 'panes')
                self.assertEqual(code, 0, out)
                self.assertEqual(out, ['panes: list text', 'text: ' + text])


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


OPENER = r"""#!/bin/sh
# The desktop's opener as a stand-in: records what it was given, returns at once and changes the
# file afterwards (once the test says go), as a viewer started by it would; it ends with the
# test's folder, so a test that never says go leaves nothing running.
printf '%s\0' "$@" >> "$JX_RECORD"
( while [ ! -e "$JX_GO" ]; do [ -d "${JX_GO%/*}" ] || exit 0; sleep 0.05; done
  printf 'edited\n' >> "$1"
  : > "$JX_RECORD.done" ) </dev/null >/dev/null 2>&1 &
exit 0
"""

EDITOR = r"""#!/bin/sh
# The editor as a stand-in: records what it was given, changes the file (once the test says go)
# and ends.
printf '%s\0' "$@" >> "$JX_RECORD"
while [ ! -e "$JX_GO" ]; do [ -d "${JX_GO%/*}" ] || exit 0; sleep 0.05; done
printf 'edited\n' >> "$1"
: > "$JX_RECORD.done"
exit 0
"""


class ViewBase(Base):
    """jxbrowse ui with a stand-in opener (xdg-open) and editor (notepad) first on PATH."""

    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.dir, 'bin')
        os.makedirs(self.bin)
        for name, text in (('xdg-open', OPENER), ('notepad', EDITOR)):
            path = self.write('bin/' + name, text.encode())
            os.chmod(path, 0o755)
        self.record = os.path.join(self.dir, 'record')
        self.go = os.path.join(self.dir, 'go')
        self.env['PATH'] = self.bin + os.pathsep + self.env.get('PATH', '')
        self.env['JX_RECORD'] = self.record
        self.env['JX_GO'] = self.go

    def ui_go(self, *args, script=''):
        """Runs until the step pause, lets the stand-in change the file, then goes on."""
        def go(p, lines):
            with open(self.go, 'w'):
                pass
            self.wait_for(self.record + '.done', p, lines)
        code, out, _ = self.paused(go, *args, script=script)
        return code, out

    def wait_for(self, path, p, lines):
        """Until the stand-in made path; a browser that ended or never let it fails with what it said."""
        deadline = time.monotonic() + 120
        while not os.path.exists(path):
            if p.poll() is not None or time.monotonic() > deadline:
                p.kill()
                out, err = p.communicate()
                self.fail('never made: %s (browser %s)\n%s\n%s\n%s\nlog:\n%s' % (
                    path, 'ended with %s' % p.returncode if p.returncode != -9 else 'still running',
                    '\n'.join(lines), out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace'),
                    '\n'.join(self.logged())))
            time.sleep(0.02)

    def given(self):
        """The argument vectors the stand-ins were given."""
        with open(self.record, 'rb') as h:
            return [a.decode('utf-8', 'surrogateescape') for a in h.read().split(b'\0')[:-1]]

    def content(self, archive, item):
        with zipfile.ZipFile(archive) as z:
            return z.read(item)


class ViewTest(ViewBase):
    QUESTION = 'box File "y.txt" was modified.  Do you wish to update it in archive? -> 6'

    def test_change_after_the_opener_returned_is_offered_and_put_back(self):
        code, out = self.ui_go(self.zip, 'open', 'a', 'open', 'y.txt', 'pause', 'wait', 'rows', script='box 6\n')
        self.assertEqual(code, 0, out)
        opened = self.given()
        self.assertEqual(len(opened), 1, opened)
        self.assertTrue(opened[0].endswith('/y.txt'), opened)
        self.assertIn(self.QUESTION, self.logged())
        self.assertEqual(self.content(self.zip, 'a/y.txt'), b'why\nedited\n')
        self.assertNotIn('y.txt', {i[0] for i in items(self.zip)})
        # The list's end removes the copy it kept for the viewer.
        self.assertFalse(os.path.exists(opened[0]))

    def test_answering_no_leaves_the_archive(self):
        before = items(self.zip)
        code, out = self.ui_go(self.zip, 'open', 'a', 'open', 'y.txt', 'pause', 'wait', script='box 7\n')
        self.assertEqual(code, 0, out)
        self.assertIn(self.QUESTION.replace('-> 6', '-> 7'), self.logged())
        self.assertEqual(items(self.zip), before)

    def test_edit_goes_back_to_its_own_folder_after_a_later_drop(self):
        # The view's folder is "sub dir"; a z.txt dropped onto the root meanwhile stays as dropped.
        os.makedirs(os.path.join(self.src, 'sub dir'))
        self.write('src/sub dir/z.txt', b'deep\n')
        self.seven('a', '-tzip', self.zip, 'sub dir', cwd=self.src)
        dropped = self.write('d/z.txt', b'dropped\n')
        code, out = self.ui_go(self.zip, 'open', 'sub dir', 'select', 'z.txt', 'command', '41065', 'up', 'drop', dropped,
                               'pause', 'wait', script='box 6\n')
        self.assertEqual(code, 0, out)
        self.assertEqual(self.content(self.zip, 'sub dir/z.txt'), b'deep\nedited\n', self.logged())
        self.assertEqual(self.content(self.zip, 'z.txt'), b'dropped\n')

    def test_password_given_at_open_serves_every_view(self):
        # Encrypted names: the password is asked once, when the archive opens.
        arc = os.path.join(self.dir, 'w', 'hidden.7z')
        self.seven('a', '-t7z', '-mhe=on', '-psecret', arc, 'a', 'one.txt', cwd=self.src)
        code, out = self.ui_go(arc, 'open', 'a', 'open', 'y.txt', 'up', 'open', 'one.txt', 'pause', 'wait',
                               script='126 1050=secret 1\n126 2\n126 2\nbox 7\nbox 7\n')
        self.assertEqual(code, 0, out)
        self.assertEqual(self.logged().count('show 126'), 1, self.logged())
        self.assertEqual(len(self.given()), 2, self.given())

    def test_editor_gets_the_name_as_one_argument(self):
        names = ['x" "--option=evil "y.txt', '-dash.txt', "two  blanks 'q'.txt"]
        for name in names:
            with self.subTest(name=name):
                arc = os.path.join(self.dir, 'w', 'names.zip')
                with zipfile.ZipFile(arc, 'w') as z:
                    z.writestr(name, b'text\n')
                for f in (self.record, self.record + '.done', self.go):
                    if os.path.exists(f):
                        os.remove(f)
                code, out = self.ui_go(arc, 'select', name, 'command', '41065', 'pause', 'wait', script='box 6\n')
                self.assertEqual(code, 0, out)
                given = self.given()
                self.assertEqual(len(given), 1, given)
                self.assertEqual(os.path.basename(given[0]), name)
                self.assertFalse(given[0].startswith('-'))
                with zipfile.ZipFile(arc) as z:
                    self.assertEqual(z.read(name), b'text\nedited\n')


    def test_change_that_cannot_go_back_stays_and_is_named(self):
        # Twelve folders of 255-byte names: the view's copy lies deeper than the 260 characters
        # the update takes, so it cannot go back; the person's change stays where it was made.
        names = ['%02d' % i + 'd' * 253 for i in range(12)]
        inner = '/'.join(names + ['v' * 255])
        arc = os.path.join(self.dir, 'w', 'deep.zip')
        with zipfile.ZipFile(arc, 'w') as z:
            z.writestr(inner, b'text\n')
        steps = [x for n in names for x in ('open', n)]
        code, out = self.ui_go(arc, *steps, 'select', 'v' * 255, 'command', '41065', 'pause', 'wait',
                               script='box 6\n*box 1\n')
        self.assertEqual(code, 0, out)
        given = self.given()
        self.assertEqual(len(given), 1, given)
        kept = [l for l in self.logged() if l.startswith('box The changed file was not put back')]
        self.assertEqual(len(kept), 1, self.logged())
        self.assertIn(given[0], kept[0])
        with open(given[0], 'rb') as h:
            self.assertEqual(h.read(), b'text\nedited\n')
        self.assertEqual(self.content(arc, inner), b'text\n')


class TempFolderTest(ViewBase):
    def test_drag_out_keeps_views_and_other_windows_files(self):
        base = os.path.join(self.env['XDG_RUNTIME_DIR'], 'jextor', 'Quorvel3')
        other = self.write(os.path.join(os.path.relpath(base, self.dir), 'QV3other', 'keep.txt'), b'another window\n')
        target = os.path.join(self.dir, 'target')
        os.mkdir(target)
        code, out = self.ui_go(self.zip, 'open', 'a', 'open', 'y.txt', 'up', 'select', 'one.txt', 'drag', target,
                               'pause', 'wait', script='box 7\n')
        self.assertEqual(code, 0, out)
        self.assertIn('drag: 1', out)
        self.assertEqual(tree(target), {'one.txt': b'one\n'})
        # The view's copy was still there after the drag: the viewer changed it, and was asked.
        self.assertIn('box File "y.txt" was modified.  Do you wish to update it in archive? -> 7', self.logged())
        self.assertTrue(os.path.exists(other))
        # This window's own folders are gone with it.
        self.assertEqual(sorted(os.listdir(base)), ['QV3other'])


class PasswordTest(Base):
    def make(self, kind):
        arc = os.path.join(self.dir, 'w', 'enc.' + kind)
        one = os.path.join(self.src, 'one.txt')
        if kind == 'quz':
            p = subprocess.run([JX7Z, '--module', 'a', '-tquz', arc, one, '-p', 'secret'], capture_output=True, timeout=120)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        else:
            self.seven('a', '-t' + kind, '-psecret', arc, 'one.txt', cwd=self.src)
        return arc

    def test_add_delete_rename_ask_and_keep_the_password(self):
        f1 = self.write('d/f1.txt', b'f1\n')
        for kind in ('zip', '7z', 'quz'):
            with self.subTest(kind=kind):
                arc = self.make(kind)
                # The job asks (102); reading the changed archive again may ask too (126).
                code, out = self.ui(arc, 'drop', f1, 'wait', 'rename', 'one.txt', 'two.txt', 'wait', 'rows',
                                    script='*102 1001=secret 1\n*126 1050=secret 1\n')
                self.assertEqual(code, 0, out)
                self.assertIn('show 102', self.logged())
                self.assertNotIn('Update archive failed!', '\n'.join(self.logged()))
                names = [line.split('\t')[0] for line in out[[i for i, l in enumerate(out) if l.startswith('columns:')][0] + 1:-1]]
                self.assertEqual(sorted(names), ['..', 'f1.txt *', 'two.txt *'])
                got = os.path.join(self.dir, 'got-' + kind)
                p = subprocess.run(['7z', 'x', '-psecret', '-o' + got, arc] if kind != 'quz' else
                                   [JX7Z, '--module', 'x', arc, '-o', got, '-p', 'secret'], capture_output=True,
                                   timeout=120)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertEqual(tree(got), {'f1.txt': b'f1\n', 'two.txt': b'one\n'})


class RenameCollisionTest(Base):
    def test_onto_an_existing_name_is_refused_with_a_message(self):
        self.write('src/two.txt', b'two\n')
        self.seven('a', '-tzip', self.zip, 'two.txt', cwd=self.src)
        before = items(self.zip)
        code, out = self.ui(self.zip, 'rename', 'one.txt', 'two.txt', 'rename', 'two.txt', 'a', 'wait')
        self.assertEqual(code, 0, out)
        self.assertEqual(out, ['rename: refused', 'rename: refused'])
        self.assertEqual(items(self.zip), before)
        boxes = [line for line in self.logged() if line.startswith('box ')]
        self.assertEqual(len(boxes), 2, boxes)
        self.assertIn('"two.txt" already exists', boxes[0])

    def test_folder_mode_takes_names_linux_allows(self):
        folder = os.path.dirname(self.zip)
        for name in ('say "hi".txt', 'back\\slash.txt', 'c:o*l?on<>|.txt', 'dot.'):
            with self.subTest(name=name):
                old = self.write('w/old.txt', b'x')
                code, out = self.ui(folder, 'rename', 'old.txt', name, 'wait')
                self.assertEqual(code, 0, out)
                self.assertEqual(out, ['rename: accepted'], out)
                self.assertFalse(os.path.exists(old))
                self.assertTrue(os.path.isfile(os.path.join(folder, name)), os.listdir(folder))
                os.remove(os.path.join(folder, name))

    def test_folder_mode_too(self):
        self.write('w/two.txt', b'two\n')
        code, out = self.ui(os.path.dirname(self.zip), 'rename', 't.zip', 'two.txt')
        self.assertEqual(code, 0, out)
        self.assertEqual(out, ['rename: refused'])
        self.assertTrue(os.path.exists(self.zip))
        self.assertTrue(any('"two.txt" already exists' in line for line in self.logged()), self.logged())


class AddressTest(Base):
    def test_enter_navigates_or_says_the_path_is_missing(self):
        folder = os.path.dirname(self.zip)
        code, out = self.ui(folder, 'mode', 'address', 'Z:' + self.src.replace('/', '\\'), 'mode',
                            'address', os.path.join(self.dir, 'nothing'), 'mode', script='box 1\n')
        self.assertEqual(code, 0, out)
        self.assertEqual([line.rstrip('/') for line in out],
                         ['mode: folder ' + folder, 'mode: folder ' + self.src, 'mode: folder ' + self.src])
        self.assertIn('box path does not exist! -> 1', self.logged())

    def show_folder_pane(self):
        ini = os.path.join(self.env['XDG_CONFIG_HOME'], 'Quorvel', 'plug.ini')
        os.makedirs(os.path.dirname(ini), exist_ok=True)
        with open(ini, 'w') as h:
            h.write('[QVBINI]\nbShowFolder=1\n')

    def test_typing_the_tree_s_own_folder_leaves_the_archive(self):
        # With the folder pane shown, the archive's folder is selected in the tree already.
        self.show_folder_pane()
        folder = os.path.dirname(self.zip)
        code, out = self.ui(folder, 'address', self.zip, 'mode', 'address', folder, 'mode')
        self.assertEqual(code, 0, out)
        self.assertEqual([line.rstrip('/') for line in out], ['mode: archive ' + self.zip, 'mode: folder ' + folder])

    def test_leaving_an_archive_lands_in_its_folder(self):
        for pane in (False, True):
            with self.subTest(folder_pane=pane):
                if pane:
                    self.show_folder_pane()
                code, out = self.ui(self.zip, 'up', 'mode', 'selected')
                self.assertEqual(code, 0, out)
                self.assertEqual([line.rstrip('/') for line in out],
                                 ['mode: folder ' + os.path.dirname(self.zip), 'selected: t.zip'])

    def test_home_end_and_type_ahead_move_the_selection(self):
        self.write('w/b1.txt', b'1')
        self.write('w/b2.txt', b'2')
        code, out = self.ui(self.zip, 'key', 'End', 'selected', 'key', 'Home', 'selected', 'key', 'o', 'selected',
                            'up', 'key', 'b', 'selected', 'key', 'b', 'selected', 'key', 'End', 'selected')
        self.assertEqual(code, 0, out)
        self.assertEqual(out, ['selected: one.txt', 'selected: ..', 'selected: one.txt', 'selected: b1.txt',
                               'selected: b1.txt', 'selected: t.zip'])


class CommandTest(Base):
    def test_comment_of_a_selected_quz_in_folder_mode(self):
        self.quz('c.quz', 'hello comment')
        code, out = self.ui(os.path.dirname(self.zip), 'select', 'c.quz', 'command', '41042', script='129 1\n')
        self.assertEqual(code, 0, out)
        self.assertIn('show 129', self.logged())

    def test_info_shows_properties_in_both_modes(self):
        self.env.pop('DBUS_SESSION_BUS_ADDRESS', None)
        code, out = self.ui(self.zip, 'select', 'one.txt', 'command', '41020', 'up', 'select', 't.zip',
                            'command', '41020', script='*box 1\n')
        self.assertEqual(code, 0, out)
        boxes = [line for line in self.logged() if line.startswith('box ')]
        self.assertEqual(len(boxes), 2, self.logged())
        self.assertIn('File Name: one.txt', boxes[0])
        self.assertIn('Size: 4 bytes', boxes[0])
        self.assertIn('Name: t.zip', boxes[1])

    def test_info_with_nothing_selected_in_an_archive_shows_the_archive_file(self):
        # The archive file's own values under the labels of a file, not the archive's columns.
        self.env.pop('DBUS_SESSION_BUS_ADDRESS', None)
        code, out = self.ui(self.zip, 'command', '41020', script='*box 1\n')
        self.assertEqual(code, 0, out)
        boxes = [line for line in self.logged() if line.startswith('box ')]
        self.assertEqual(len(boxes), 1, self.logged())
        self.assertIn('Name: t.zip', boxes[0])
        self.assertIn('Size: %s' % '{:,}'.format(os.path.getsize(self.zip)), boxes[0])
        for label in ('Packed Size', 'CRC32', 'File Name'):
            self.assertNotIn(label, boxes[0])
        self.assertIn('Attributes: ', boxes[0])


class ShownTextTest(Base):
    def test_tar_with_a_dot_item_opens(self):
        tar = os.path.join(self.dir, 'w', 'dot.tar')
        p = subprocess.run(['tar', 'cf', tar, '.'], cwd=os.path.join(self.src, 'a'), capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        code, out = self.ui(tar, 'mode', 'rows')
        self.assertEqual(code, 0, out)
        self.assertEqual(out[0], 'mode: archive ' + tar)
        self.assertEqual(sorted(self.names(out)), ['..', 'b', 'y.txt'])

    def test_stored_dotdot_name_shows_as_stored(self):
        evil = os.path.join(self.dir, 'w', 'evil.zip')
        with zipfile.ZipFile(evil, 'w') as z:
            z.writestr('../evil', b'bad')
            z.writestr('ok.txt', b'fine')
        code, out = self.ui(evil, 'rows')
        self.assertEqual(code, 0, out)
        self.assertEqual(sorted(self.names(out)), ['..', '../evil', 'ok.txt'])

    def test_home_as_desktop_lists_documents_once(self):
        os.makedirs(os.path.join(self.env['HOME'], 'Documents'))
        code, out = self.ui(self.env['HOME'], 'rows')
        self.assertEqual(code, 0, out)
        self.assertEqual(self.names(out).count('Documents'), 1, out)

    def test_names_windows_forbids_show_their_own_characters(self):
        names = ['12:00 log.txt', 'what?.txt', 'a|b "c" <d>*.txt']
        arc = os.path.join(self.dir, 'w', 'odd.zip')
        with zipfile.ZipFile(arc, 'w') as z:
            z.writestr('we:ird/' + names[0], b'one')
            for n in names[1:]:
                z.writestr(n, b'x')
        folder = os.path.join(self.dir, 'odd')
        os.makedirs(os.path.join(folder, 'we:ird'))
        for n in names:
            self.write(os.path.join('odd', 'we:ird' if n == names[0] else '', n), b'one' if n == names[0] else b'x')
        for where, first in ((arc, 'odd.zip - ZIP archive'), (folder, folder)):
            with self.subTest(where=where):
                # The folder pane shown (the tree's item), the folder opened, then up again.
                code, out = self.ui(where, 'command', '41036', 'rows', 'open', 'we:ird', 'rows', 'tree', 'select',
                                    names[0], 'status', 'up', 'selected')
                self.assertEqual(code, 0, out)
                self.assertNotIn('\uf03a', ''.join(out).lower())
                self.assertTrue(all(ord(c) < 0xF000 or ord(c) > 0xF0FF for c in ''.join(out)), out)
                starts = [i for i, line in enumerate(out) if line.startswith('address: ')]
                self.assertTrue(out[starts[0]].startswith('address: ' + first), out)
                top = self.names(out[starts[0]:starts[1]])
                self.assertEqual(sorted(top), sorted(['..', 'we:ird'] + names[1:]), out)
                self.assertEqual(self.names(out[starts[1]:]), ['..', names[0]], out)
                self.assertIn('we:ird', out[starts[1]])
                self.assertIn('status0: Selected 3 bytes in 1 file(s)', out)
                if where == folder:
                    self.assertIn('tree: we:ird', out)
                    self.assertEqual(out[-1], 'selected: we:ird')

    def test_home_without_documents_is_listed_once(self):
        # Documents falls back to Home when the user has none.
        code, out = self.ui(self.env['HOME'], 'rows')
        self.assertEqual(code, 0, out)
        self.assertEqual(self.names(out).count(os.path.basename(self.env['HOME'])), 1, out)

    def test_cancelled_header_password_says_nothing(self):
        arc = os.path.join(self.dir, 'w', 'hidden.7z')
        self.seven('a', '-t7z', '-psecret', '-mhe=on', arc, 'one.txt', cwd=self.src)
        code, out = self.ui(arc, 'mode', script='126 2\n')
        self.assertEqual(code, 0, out)
        self.assertIn('show 126', self.logged())
        self.assertEqual([l for l in self.logged() if l.startswith('box ')], [])


class LongPathTest(Base):
    def test_typed_address_over_259_characters_opens_that_archive(self):
        # Two folders of 150 characters: each name within the file system's limit.
        folder = os.path.join(self.dir, 'L' * 150, 'M' * 150)
        os.makedirs(folder)
        arc = os.path.join(folder, 't.zip')
        shutil.copy2(self.zip, arc)
        code, out = self.ui(os.path.dirname(self.zip), 'address', arc, 'mode', 'rows', script='*box 1\n')
        self.assertEqual(code, 0, out)
        self.assertEqual(out[0], 'mode: archive ' + arc)
        self.assertEqual(sorted(self.names(out)), ['..', 'a', 'one.txt'])
        self.assertEqual([l for l in self.logged() if l.startswith('box ')], [])

    def test_rename_of_an_item_path_over_259_characters_is_refused_with_its_name(self):
        # Cut to 259 characters, the old path would name another item of the folder (abcdefg).
        folder = 'D' * 150 + '/' + 'E' * 100
        arc = os.path.join(self.dir, 'w', 'deep.zip')
        with zipfile.ZipFile(arc, 'w') as z:
            z.writestr(folder + '/abcdefghij.txt', b'long')
            z.writestr(folder + '/abcdefg', b'other')
        before = items(arc)
        code, out = self.ui(arc, 'open', 'D' * 150, 'open', 'E' * 100, 'rename', 'abcdefghij.txt', 'z' * 14, 'wait',
                            script='*box 1\n')
        self.assertEqual(code, 0, out)
        old = folder + '/abcdefghij.txt'
        self.assertIn('box The path is too long (more than 259 characters): %s -> 1' % old, self.logged())
        self.assertEqual(items(arc), before)


class DeepTest(Base):
    """Items with 255-byte names twelve folders deep, and host folders thousands of bytes deep."""

    def deep_zip(self):
        names = ['%02d' % i + 'd' * 253 for i in range(12)]
        name = 'f' * 255
        arc = os.path.join(self.dir, 'w', 'deep.zip')
        with zipfile.ZipFile(arc, 'w') as z:
            z.writestr('/'.join(names + [name]), b'deep data\n')
            z.writestr(names[0] + '/top.txt', b'top\n')
        return arc, names, name

    def test_255_byte_names_12_deep_browse_extract_test_and_drag(self):
        arc, names, name = self.deep_zip()
        dest, target = os.path.join(self.dir, 'out'), os.path.join(self.dir, 'target')
        os.mkdir(target)
        steps = [x for n in names for x in ('open', n)]
        code, out = self.ui(arc, *steps, 'rows', 'select', name, 'command', '41045', 'wait', 'command', '41056', 'wait',
                            'drag', target, script='103 1010=%s 1\n*box 1\n' % dest)
        self.assertEqual(code, 0, out)
        self.assertEqual(self.names(out), ['..', name])
        self.assertEqual(tree(dest)['/'.join(names + [name])], b'deep data\n')
        self.assertIn('box No errors found during test operation -> 1', self.logged())
        self.assertIn('drag: 1', out)
        self.assertEqual(tree(target), {name: b'deep data\n'})

    def test_host_folder_3600_bytes_deep_lists_and_opens_its_archive(self):
        folder = os.path.join(self.dir, *(['P' * 200] * 18))
        os.makedirs(folder)
        arc = os.path.join(folder, 'far.zip')
        shutil.copy2(self.zip, arc)
        dest = os.path.join(self.dir, 'out')
        code, out = self.ui(folder, 'rows', 'open', 'far.zip', 'mode', 'rows', 'select', 'a', 'command', '41045', 'wait',
                            'up', 'mode', script='103 1010=%s 1\n*box 1\n' % dest)
        self.assertEqual(code, 0, out)
        self.assertIn('far.zip', self.names(out))
        self.assertIn('mode: archive ' + arc, out)
        self.assertEqual(sorted(self.names(out[out.index('mode: archive ' + arc):])), ['..', 'a', 'one.txt'])
        # The operations take an archive's path in a field of 260 characters: the job is refused
        # with the whole path, never run on a cut one.
        self.assertIn('box The path is too long (more than 259 characters): %s -> 1' % arc, self.logged())
        self.assertFalse(os.path.exists(dest))
        self.assertEqual(out[-1].rstrip('/'), 'mode: folder ' + folder)


class NameBytesTest(Base):
    """Archives whose names hold bytes that are not UTF-8, dropped and opened by their own bytes."""

    def setUp(self):
        super().setUp()
        self.w = os.path.dirname(self.zip)
        self.ff = os.fsdecode(os.path.join(os.fsencode(self.w), b'bad\xff.zip'))
        self.fe = os.fsdecode(os.path.join(os.fsencode(self.w), b'bad\xfe.zip'))
        for path, item in ((self.ff, 'ff.txt'), (self.fe, 'fe.txt')):
            with zipfile.ZipFile(path, 'w') as z:
                z.writestr(item, item.encode())

    def test_dropped_archive_opens_that_archive_in_every_locale(self):
        for locale in ('C.UTF-8', 'POSIX'):
            with self.subTest(locale=locale):
                self.env['LC_ALL'] = self.env['LANG'] = locale
                for path, item in ((self.ff, 'ff.txt'), (self.fe, 'fe.txt')):
                    code, out = self.ui(self.w, 'drop', path, 'mode', 'rows', script='*box 1\n')
                    self.assertEqual(code, 0, out)
                    self.assertTrue(out[0].startswith('mode: archive '), out)
                    self.assertEqual(self.names(out), ['..', item])

    def test_files_dropped_onto_an_open_zip_keep_their_bytes(self):
        ff = os.fsdecode(self.write(os.fsdecode(b'd/add\xff.txt'), b'ff'))
        fe = os.fsdecode(self.write(os.fsdecode(b'd/add\xfe.txt'), b'fe'))
        code, out = self.ui(self.zip, 'drop', ff + '|' + fe, 'wait', script='*box 1\n')
        self.assertEqual(code, 0, out)
        with zipfile.ZipFile(self.zip) as z:
            got = {i.filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437'): z.read(i) for i in z.infolist()
                   if not i.is_dir()}
        self.assertEqual(got, {b'one.txt': b'one\n', b'a/y.txt': b'why\n', b'a/b/x.txt': b'hello x\n',
                               b'add\xff.txt': b'ff', b'add\xfe.txt': b'fe'})

    def test_folder_lists_both_and_each_extracts_its_own(self):
        self.env['JEXTOR_UI_SCRIPT'] = os.path.join(self.dir, 'none')
        p = subprocess.run([JXBROWSE, 'ui', self.w, 'rows'], env=self.env, capture_output=True, timeout=180,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 0, p.stdout)
        rows = [line.split(b'\t')[0] for line in p.stdout.splitlines()]
        self.assertIn(b'bad\xff.zip', rows)
        self.assertIn(b'bad\xfe.zip', rows)
        dest = os.path.join(self.dir, 'out')
        code, out = self.ui(self.fe, 'command', '41048', 'command', '41045', 'wait', script='103 1010=%s 1\n' % dest)
        self.assertEqual(code, 0, out)
        self.assertEqual(tree(dest), {'fe.txt': b'fe.txt'})


class TrashTest(Base):
    """Folder mode's delete moves the chosen file, by its bytes, to a trash only the user can read."""

    def test_the_chosen_file_goes_with_its_record(self):
        folder = os.path.join(self.dir, 'd')
        trash = os.path.join(self.env['XDG_DATA_HOME'], 'Trash')
        long_name = b'L' * 251 + b'.bin'
        for chosen, other in ((b'bad\xff.bin', 'bad\ufffd.bin'.encode()), (long_name, b'kept.bin')):
            with self.subTest(name=chosen[:12]):
                shutil.rmtree(folder, ignore_errors=True)
                shutil.rmtree(trash, ignore_errors=True)
                self.write(os.fsdecode(b'd/' + chosen), b'chosen')
                self.write(os.fsdecode(b'd/' + other), b'other')
                code, out = self.ui(folder, 'select', os.fsdecode(chosen), 'command', '41041', 'rows', script='box 6\n')
                self.assertEqual(code, 0, out)
                self.assertEqual(os.listdir(os.fsencode(folder)), [other])
                for sub in ('', 'files', 'info'):
                    self.assertEqual(os.lstat(os.path.join(trash, sub)).st_mode & 0o777, 0o700, sub)
                # The name in the trash is cut where its record's name would pass 255 bytes.
                kept = chosen[:245]
                with open(os.path.join(os.fsencode(trash), b'files', kept), 'rb') as h:
                    self.assertEqual(h.read(), b'chosen')
                with open(os.path.join(os.fsencode(trash), b'info', kept + b'.trashinfo'), 'rb') as h:
                    record = h.read().splitlines()
                self.assertEqual(record[:2], [b'[Trash Info]', b'Path=' + urllib.parse.quote_from_bytes(
                    os.path.join(os.fsencode(folder), chosen), safe='/').encode()])
                self.assertRegex(record[2], rb'^DeletionDate=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$')

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which('unshare') and shutil.which('setpriv'),
                         'needs root to be nobody on a file system of its own')
    def test_without_a_trash_only_the_user_reads_the_box_asks_first(self):
        # nobody, whose home cannot be written, deletes a file on a file system whose top it may
        # not write: no trash of its own can be had there.
        nobody = os.path.join(self.dir, 'nobody')
        top = os.path.join(self.dir, 'top')
        os.makedirs(nobody, mode=0o700)
        os.makedirs(top)
        os.chown(nobody, 65534, 65534)
        os.chmod(self.dir, 0o755)
        env = {k: v for k, v in self.env.items() if not k.startswith('XDG_')}
        env.update(HOME='/nonexistent', XDG_RUNTIME_DIR=nobody, JEXTOR_UI_LOG=os.path.join(nobody, 'ui.log'))
        shell = r"""mount -t tmpfs -o mode=0755 none "$1" || exit 9
mkdir "$1/d" && printf x > "$1/d/f.txt" && chown -R 65534:65534 "$1/d"
setpriv --reuid=65534 --regid=65534 --clear-groups -- "$2" ui "$1/d" select f.txt command 41041
echo "exit $?"
find "$1" -mindepth 1 | sort"""
        for answer, left in ((7, ['d', 'd/f.txt']), (6, ['d'])):
            with self.subTest(answer=answer):
                script = os.path.join(nobody, 'script')
                with open(script, 'w') as h:
                    h.write('box 6\nbox %d\n' % answer)
                env['JEXTOR_UI_SCRIPT'] = script
                p = subprocess.run(['unshare', '-m', '--propagation', 'private', 'sh', '-c', shell, 'sh', top, JXBROWSE],
                                   env=env, capture_output=True, timeout=180, stdin=subprocess.DEVNULL)
                out = p.stdout.decode('utf-8', 'replace').splitlines()
                self.assertIn('exit 0', out, (out, p.stderr))
                self.assertEqual([os.path.relpath(l, top) for l in out[out.index('exit 0') + 1:]], left, p.stderr)
                with open(env['JEXTOR_UI_LOG'], encoding='utf-8') as h:
                    self.assertIn('box There is no trash for "f.txt" that only you can read. Delete it permanently? -> %d'
                                  % answer, h.read().splitlines())


class MagicPageTest(Base):
    """Offscreen nobody can close the modal page viewer: the commands that read a Quz with a
    magic page show nothing and end."""

    def test_ls_and_comment_end_without_a_script(self):
        env = dict(self.env)
        env.pop('JEXTOR_UI_SCRIPT', None)
        quz = magicpage.magic_quz(os.path.join(DIST, 'JextorDriver'), env, self.dir, os.path.join(self.src, 'one.txt'))
        for command in ('ls', 'comment'):
            with self.subTest(command=command):
                p = subprocess.run([JXBROWSE, command, quz], env=env, capture_output=True, timeout=60,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertIn(b"no display to show the archive's magic page", p.stderr)


class ExitTest(Base):
    def test_codes(self):
        code, out = self.ui(self.zip, 'select', 'nothing')
        self.assertEqual(code, 1)
        self.assertEqual(out, ['error: select nothing: no row nothing'])
        code, _ = self.ui(self.zip, 'select')
        self.assertEqual(code, 64)
        code, _ = self.ui(self.zip, 'fly')
        self.assertEqual(code, 64)


class DrivesTest(Base):
    """Computer's list and the address drop-down follow drives mounted and unmounted by another
    process while they are shown."""

    def read_until(self, stream, end, lines):
        """Lines of stream up to (not with) the line end; fails at the end of the stream."""
        while True:
            line = stream.readline().decode('utf-8', 'replace')
            self.assertTrue(line, 'ended before %r: %s' % (end, lines))
            if line.rstrip('\n') == end or line.startswith(end):
                return line.rstrip('\n')
            lines.append(line.rstrip('\n'))

    def test_a_mount_and_an_unmount_show_in_the_list_and_the_drop_down(self):
        self.env['JEXTOR_UI_SCRIPT'] = os.path.join(self.dir, 'no-script')
        browser = subprocess.Popen([JXBROWSE, 'ui', 'choose', 'Computer', 'rows', 'entries', 'pause', 'appears', 'K:',
                                    'rows', 'entries', 'pause', 'goes', 'K:', 'rows', 'entries'],
                                   env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        mount = None
        try:
            before = []
            self.read_until(browser.stdout, 'paused', before)
            self.assertFalse([l for l in before if 'K:' in l], before)
            with open(os.path.join(self.dir, 'mount.err'), 'wb') as err:
                mount = subprocess.Popen([os.path.join(DIST, 'tools', 'jxmount'), self.zip, '--letter', 'K'], env=self.env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
            self.read_until(mount.stdout, 'mounted K:', [])
            browser.stdin.write(b'\n')
            browser.stdin.flush()
            mounted = []
            self.read_until(browser.stdout, 'paused', mounted)
            self.assertFalse([l for l in mounted if l.startswith('error:')], mounted)
            self.assertTrue([l for l in mounted if 'K:' in l and not l.startswith('entry:')], mounted)
            self.assertTrue([l for l in mounted if l.startswith('entry:') and 'K:' in l], mounted)
            mount.send_signal(signal.SIGTERM)
            self.assertEqual(mount.wait(timeout=120), 0)
            rest, _ = browser.communicate(b'\n', timeout=180)
            after = rest.decode('utf-8', 'replace').splitlines()
            self.assertEqual(browser.returncode, 0, after)
            self.assertFalse([l for l in after if 'K:' in l], after)
        finally:
            # The mount ends as a session ends it (SIGTERM unmounts); a kill would leave it mounted.
            for p, polite in ((browser, False), (mount, True)):
                if not p or p.poll() is not None:
                    continue
                if polite:
                    p.send_signal(signal.SIGTERM)
                    try:
                        p.wait(timeout=120)
                        continue
                    except subprocess.TimeoutExpired:
                        pass
                p.kill()
                p.wait()
            if mount:
                mount.stdout.close()


if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
