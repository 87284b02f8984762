#!/usr/bin/env python3
"""The browser's list model from outside, through tools/jxbrowse, against 7z l -slt.

    jxbrowse_test.py DIST FAKE_KRNLUI [TestClass ...]

jxbrowse runs from a private install tree (the build's files linked in) whose JXKrnlUI.dll is
the test's magic-page stand-in, so comment and page checks do not depend on the real viewer.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

DIST = os.path.abspath(sys.argv[1])
FAKE_KRNLUI = os.path.abspath(sys.argv[2])
JX7Z = os.path.join(DIST, 'tools', 'jx7z')


def run(args, cwd=None, env=None, stdin=None):
    e = dict(os.environ)
    e.pop('DISPLAY', None)
    e.pop('WAYLAND_DISPLAY', None)
    e.pop('QT_QPA_PLATFORM', None)
    e['TZ'] = 'UTC'
    if env:
        e.update(env)
    p = subprocess.run([str(a) for a in args], capture_output=True, timeout=300, env=e, cwd=cwd,
                       input=stdin)
    return p.returncode, p.stdout.decode('utf-8', 'replace').splitlines(), p.stderr.decode('utf-8', 'replace')


def make_install(root):
    for name in os.listdir(DIST):
        if name in ('tools', 'JXKrnlUI.dll'):
            continue
        os.symlink(os.path.join(DIST, name), os.path.join(root, name))
    os.mkdir(os.path.join(root, 'tools'))
    shutil.copy2(os.path.join(DIST, 'tools', 'jxbrowse'), os.path.join(root, 'tools', 'jxbrowse'))
    shutil.copy2(FAKE_KRNLUI, os.path.join(root, 'JXKrnlUI.dll'))
    return os.path.join(root, 'tools', 'jxbrowse')


def thousands(value, show_zero):
    if value == 0:
        return '0' if show_zero else ''
    return '{:,}'.format(value)


def slt(archive, password=None):
    """The items of 7z l -slt in 7z's order: dicts with their fields."""
    args = ['7z', 'l', '-slt', archive] + (['-p' + password] if password else [])
    code, out, err = run(args)
    assert code == 0, err
    items, cur, started = [], None, False
    for line in out:
        if line.startswith('----------'):
            started = True
            continue
        if not started:
            continue
        if line.startswith('Path = '):
            cur = {'Path': line[7:]}
            items.append(cur)
        elif cur is not None and ' = ' in line:
            k, v = line.split(' = ', 1)
            cur[k] = v
        elif cur is not None and line.endswith(' ='):
            cur[line[:-2]] = ''
    return items


def expected_rows(items):
    """folder path -> {name: cells by header}, with implied folders."""
    nodes = {}
    for i, it in enumerate(items):
        path = it['Path'].rstrip('/')
        folder = it.get('Folder') == '+' or it.get('Attributes', '').startswith('D')
        parts = path.split('/')
        for n in range(1, len(parts)):
            anc = '/'.join(parts[:n])
            nodes.setdefault(anc, {'folder': True, 'item': None})
        if folder and path in nodes:
            nodes[path]['item'] = it
        else:
            nodes[path] = {'folder': folder, 'item': it}
    folders = {'': {}}
    for path, node in nodes.items():
        if node['folder']:
            folders.setdefault(path, {})
    for path, node in nodes.items():
        parent = path.rsplit('/', 1)[0] if '/' in path else ''
        it = node['item'] or {}
        name = path.rsplit('/', 1)[-1]
        if it.get('Encrypted') == '+':
            name += ' *'
        folder = node['folder']
        modified = it.get('Modified', '').split('.')[0]
        cells = {
            'File Name': name,
            'Size': thousands(int(it.get('Size') or 0), not folder),
            'Packed Size': thousands(int(it.get('Packed Size') or 0), not folder),
            'Modified': modified.replace(' ', '   ') if modified else '',
            # A CRC of 0 shows nothing.
            'CRC32': '' if int(it.get('CRC') or '0', 16) == 0 else it['CRC'].upper(),
        }
        folders[parent][name] = (folder, cells)
    return folders


class Base(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='jxbrowse')
        install = os.path.join(self.tmp, 'install')
        os.mkdir(install)
        self.jxb = make_install(install)
        self.src = os.path.join(self.tmp, 'src')
        os.mkdir(self.src)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def file(self, rel, data=b'x'):
        path = os.path.join(self.src, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as f:
            f.write(data)
        os.utime(path, (1600000000 + len(rel), 1600000000 + len(rel)))

    def browse(self, *args, env=None):
        return run([self.jxb] + list(args), env=env)

    def tree(self):
        self.file('d/a.txt', b'hello')
        self.file('d/sub/b.bin', os.urandom(3000))
        self.file('d/sub/deep/c.txt', b'c' * 10)
        self.file('top.txt', b'top' * 100)
        self.file('empty.txt', b'')
        os.mkdir(os.path.join(self.src, 'emptydir'))


class LsTest(Base):
    def check_archive(self, archive, password=None):
        items = slt(archive, password)
        folders = expected_rows(items)
        extra = ['-p', password] if password else []
        for folder, rows in folders.items():
            with self.subTest(archive=os.path.basename(archive), folder=folder):
                code, out, err = self.browse('ls', archive, '--folder', folder, *extra)
                self.assertEqual(code, 0, err)
                self.assertTrue(out[0].startswith('address: '))
                headers = out[1][len('columns: '):].split('\t')
                self.assertEqual(headers[0], 'File Name')
                body = out[2:-1]
                self.assertTrue(out[-1].startswith('total: '))
                self.assertEqual(body[0].split('\t')[0], '..')
                got = {}
                for line in body[1:]:
                    cells = line.split('\t')
                    got[cells[0]] = dict(zip(headers, cells))
                want = {name: {h: cells[h] for h in headers} for name, (_, cells) in rows.items()}
                self.assertEqual(got, want)
                # Folders first.
                kinds = [rows[line.split('\t')[0]][0] for line in body[1:]]
                self.assertEqual(kinds, sorted(kinds, reverse=True))

    def test_formats(self):
        self.tree()
        zip1 = os.path.join(self.tmp, 'a.zip')
        zip2 = os.path.join(self.tmp, 'implied.zip')
        sz = os.path.join(self.tmp, 'a.7z')
        tar = os.path.join(self.tmp, 'a.tar')
        quz = os.path.join(self.tmp, 'a.quz')
        self.assertEqual(run(['zip', '-qr', zip1, '.'], cwd=self.src)[0], 0)
        self.assertEqual(run(['zip', '-qrD', zip2, '.'], cwd=self.src)[0], 0)
        self.assertEqual(run(['7z', 'a', '-bd', sz] + sorted(os.listdir(self.src)), cwd=self.src)[0], 0)
        names = sorted(os.listdir(self.src))
        self.assertEqual(run(['tar', 'cf', tar] + names, cwd=self.src)[0], 0)
        self.assertEqual(run([JX7Z, 'a', '-tquz', quz] + names, cwd=self.src)[0], 0)
        for archive in (zip1, zip2, sz, tar):
            self.check_archive(archive)
        # 7z does not read Quz: the shown names and sizes against the source folder.
        for folder in ('', 'd', 'd/sub', 'd/sub/deep', 'emptydir'):
            code, out, err = self.browse('ls', quz, '--folder', folder)
            self.assertEqual(code, 0, err)
            base = os.path.join(self.src, folder)
            want = {n: ('' if os.path.isdir(os.path.join(base, n)) else thousands(os.path.getsize(os.path.join(base, n)), True))
                    for n in os.listdir(base)}
            got = {line.split('\t')[0]: line.split('\t')[1] for line in out[3:-1]}
            self.assertEqual(got, want)

    def test_encrypted_zip_items_are_marked(self):
        self.tree()
        archive = os.path.join(self.tmp, 'p.zip')
        self.assertEqual(run(['zip', '-qr', '-P', 'pw', archive, 'd', 'top.txt'], cwd=self.src)[0], 0)
        self.check_archive(archive)
        code, out, _ = self.browse('ls', archive)
        self.assertIn('top.txt *', [line.split('\t')[0] for line in out[2:-1]])

    def test_clicks(self):
        self.tree()
        archive = os.path.join(self.tmp, 'c.zip')
        run(['zip', '-qr', archive, '.'], cwd=self.src)

        def rows(*sorts):
            args = ['ls', archive] + (['--sort', ','.join(map(str, sorts))] if sorts else [])
            code, out, err = self.browse(*args)
            self.assertEqual(code, 0, err)
            return [line.split('\t') for line in out[2:-1]]

        def sizes(r):
            return [int(c[1].replace(',', '')) for c in r if c[1] != '' and c[0] not in ('d', 'emptydir', '..')]

        for sorts in ((), (1,), (1, 1), (0, 0), (2, 1, 1)):
            r = rows(*sorts)
            self.assertEqual(r[0][0], '..')
            self.assertEqual(set(c[0] for c in r[1:3]), {'d', 'emptydir'})
        self.assertEqual(sizes(rows(1)), sorted(sizes(rows(1))))
        self.assertEqual(sizes(rows(1, 1)), sorted(sizes(rows(1)), reverse=True))
        names = [c[0] for c in rows(0)[3:]]
        self.assertEqual([c[0] for c in rows(0, 0)[3:]], list(reversed(names)))


class SelectTest(Base):
    def test_folder_row_selects_its_subtree(self):
        self.tree()
        archive = os.path.join(self.tmp, 's.zip')
        run(['zip', '-qr', archive, '.'], cwd=self.src)
        items = slt(archive)
        below = [i for i, it in enumerate(items) if it['Path'] == 'd' or it['Path'].startswith('d/')]
        code, out, err = self.browse('select', archive, 'd', '..')
        self.assertEqual(code, 0, err)
        self.assertEqual(out[0], 'status: Selected 1 folder(s) ')
        self.assertEqual(out[1], 'indices: ' + ','.join(map(str, below)))
        self.assertEqual(out[2], 'kept: ' + ','.join(str(i) for i in range(len(items)) if i not in below))
        code, out, err = self.browse('select', archive, 'a.txt', 'sub', '--folder', 'd')
        sub = [i for i, it in enumerate(items) if it['Path'] == 'd/a.txt' or it['Path'].startswith('d/sub')]
        self.assertEqual(out[1], 'indices: ' + ','.join(map(str, sorted(sub))))
        self.assertEqual(out[0], 'status: Selected 1 folder(s) and 5 bytes in 1 file(s)')


def page_record(text, location):
    t = (text + '\0').encode('utf-16-le')
    loc = (location + '\0').encode('utf-16-le')
    head = struct.pack('<HH4sIIIII', 0, 2, b'VQSP', 0, 2, 0, 0, 7)
    return head + struct.pack('<IIII', 100, len(loc), 0, len(t)) + loc + t


class CommentTest(Base):
    def test_zip_and_quz_comments(self):
        self.file('f.txt', b'f')
        archive = os.path.join(self.tmp, 'z.zip')
        run(['zip', '-q', archive, 'f.txt'], cwd=self.src)
        run(['zip', '-qz', archive], stdin=b'a zip comment of some length\n')
        code, out, err = self.browse('comment', archive)
        self.assertEqual(code, 0, err)
        self.assertTrue(out[0].startswith('comment: a zip comment of some length'), out)
        self.assertEqual(out[-1], 'page: 0')
        quz = os.path.join(self.tmp, 'q.quz')
        self.assertEqual(run([JX7Z, '--module', 'a', '-tquz', quz, 'f.txt', '-z', 'the comment of a quz archive'],
                             cwd=self.src)[0], 0)
        code, out, err = self.browse('comment', quz)
        self.assertEqual(out, ['comment: the comment of a quz archive', 'page: 0'])

    def test_page_save_and_delete(self):
        self.file('f.txt', b'f')
        record = os.path.join(self.tmp, 'record')
        with open(record, 'wb') as f:
            f.write(page_record('the text kept with the archive', 'http://example.invalid/page'))
        quz = os.path.join(self.tmp, 'p.quz')
        self.assertEqual(run([JX7Z, '--module', 'a', '-tquz', quz, 'f.txt', '--zrecord', record], cwd=self.src)[0], 0)
        code, out, err = self.browse('comment', quz)
        self.assertEqual(out, ['comment: the text kept with the archive', 'page: 1'])
        saved = os.path.join(self.tmp, 'page.txt')
        code, out, err = self.browse('savepage', quz, saved)
        self.assertEqual(code, 0, err)
        self.assertEqual(out, ['box: Signature page is successfully saved!'])
        with open(saved, 'rb') as f:
            self.assertEqual(f.read(), b'http://example.invalid/page')
        code, out, err = self.browse('delpage', quz)
        self.assertEqual(out[-1], 'result: 1')
        p = subprocess.run([JX7Z, '--module', 'comment', quz], capture_output=True)
        self.assertEqual(p.stdout, 'the text kept with the archive\0'.encode('utf-16-le'))
        code, out, err = self.browse('comment', quz)
        self.assertEqual(out, ['comment: the text kept with the archive', 'page: 0'])

    def test_deleting_a_page_from_an_archive_without_one(self):
        self.file('f.txt', b'f')
        for name, comment in (('plain.quz', []), ('c.quz', ['-z', 'only words'])):
            quz = os.path.join(self.tmp, name)
            self.assertEqual(run([JX7Z, '--module', 'a', '-tquz', quz, 'f.txt'] + comment, cwd=self.src)[0], 0)
            with open(quz, 'rb') as f:
                before = f.read()
            code, out, err = self.browse('delpage', quz)
            self.assertEqual(code, 0, err)
            self.assertEqual(out, ['box: The archive has no magic page: there is nothing to delete.', 'result: 0'])
            with open(quz, 'rb') as f:
                self.assertEqual(f.read(), before, name)

    def test_volume_set_gives_the_module_error(self):
        self.file('big.bin', os.urandom(200000))
        quz = os.path.join(self.tmp, 'v.quz')
        self.assertEqual(run([JX7Z, '--module', 'a', '-tquz', quz, 'big.bin', '-v', '80000'], cwd=self.src)[0], 0)
        code, out, err = self.browse('delpage', os.path.join(self.tmp, 'v.part1.quz'))
        self.assertEqual(code, 0, err)
        self.assertEqual(out[-1], 'result: 0')
        self.assertTrue(out[0].startswith('box: ') and len(out[0]) > 6, out)
        self.assertNotIn('Open Archive failed', out[0])


class PluginTest(Base):
    def test_values(self):
        self.file('f.txt', b'f')
        archive = os.path.join(self.tmp, 'z.zip')
        run(['zip', '-q', archive, 'f.txt'], cwd=self.src)
        code, out, err = self.browse('plugin', archive, os.path.join(self.src, 'f.txt'))
        self.assertEqual(code, 0, err)
        self.assertEqual(out, [
            'order: 100',
            'name: @Quorvel3PlugInFlag_Browser (27)',
            'guid: {CF464C36-0620-4217-9749-4C262E32E668}',
            'hotkey: 0x00040042',
            'class {CDF8D5DB-A5F4-428D-B9EC-FEB869947501}: 0',
            'class {CDF8D5DB-A5F4-428D-B9EC-FEB869947514}: 0',
            'class {43263E9B-37A5-4A77-A840-F0C882E15504}: 0',
            'class {43263E9B-37A5-4A77-A840-F0C882E15500}: 1',
            'class {01234567-89AB-CDEF-0123-456789ABCDEF}: 1',
            'menu 135 3: 41036 &Dispaly folders tree',
            'menu 144 0: 41037 &Compress;41045 &Extract;41056 &Test Archive;-;41062 &Save magic page;'
            '41064 &Test magic page;41043 &Delete magic page',
            'menu 145 1: 41048 Select &all;-',
            'button 0 41037 153 Compress',
            'button 1 41045 155 Extract To',
            'button 2 41039 157 SFX',
            'button 3 41020 156 Info',
            'button 4 41041 154 Delete',
            'button 5 41042 152 Comment',
            'button 6 41100 158 Advance',
            'accelerator: 9 65 41048',
            'commandline B %s: 0' % archive,
            'commandline B %s: 1' % os.path.join(self.src, 'f.txt'),
        ])


class ExitTest(Base):
    def test_codes(self):
        self.file('f.txt', b'not an archive')
        code, out, _ = self.browse('ls', os.path.join(self.src, 'f.txt'))
        self.assertEqual(code, 1)
        self.assertEqual(out, ['error: Open Archive failed!'])
        self.assertEqual(self.browse()[0], 64)
        self.assertEqual(self.browse('ls')[0], 64)
        self.assertEqual(self.browse('frobnicate', 'x')[0], 64)


if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
