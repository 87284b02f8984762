#!/usr/bin/env python3
"""The browser as a user reaches it: JextorDriver -B ARCHIVE and a main frame that shows the
browser, offscreen, each shown view read from JEXTOR_UI_LOG's line "view NAME: ADDRESS".

    driver_test.py DIST [TestClass ...]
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
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import magicpage  # noqa: E402

DIST = os.path.abspath(sys.argv[1])
DRIVER = os.path.join(DIST, 'JextorDriver')


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='jxdriver-browse-')
        self.env = dict(os.environ)
        for k in ('DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS'):
            self.env.pop(k, None)
        self.env['QT_QPA_PLATFORM'] = 'offscreen'
        self.env['TZ'] = 'UTC'
        for k in ('HOME', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR'):
            p = os.path.join(self.dir, 'env', k.lower())
            os.makedirs(p, mode=0o700, exist_ok=True)
            self.env[k] = p
        self.log = os.path.join(self.dir, 'ui.log')
        self.env['JEXTOR_UI_LOG'] = self.log
        script = os.path.join(self.dir, 'script')
        with open(script, 'w'):
            pass
        self.env['JEXTOR_UI_SCRIPT'] = script
        src = os.path.join(self.dir, 'src')
        os.makedirs(os.path.join(src, 'a'))
        for rel, data in (('a/y.txt', b'why\n'), ('one.txt', b'one\n')):
            with open(os.path.join(src, rel), 'wb') as h:
                h.write(data)
        self.zip = os.path.join(self.dir, 'w', 'x.zip')
        os.makedirs(os.path.dirname(self.zip))
        p = subprocess.run(['7z', 'a', '-tzip', self.zip, 'a', 'one.txt'], cwd=src, capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def logged(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding='utf-8', errors='replace') as h:
            return h.read().splitlines()

    def keep_browser(self):
        """The main INI as a switch to the browser left it: the browser is the frame's view."""
        ini = os.path.join(self.env['XDG_CONFIG_HOME'], 'Jextor Driver', 'Jextor Driver.ini')
        os.makedirs(os.path.dirname(ini), exist_ok=True)
        with open(ini, 'w') as h:
            h.write('[INI]\nPlugIndx=1\n')

    def script(self, text):
        with open(self.env['JEXTOR_UI_SCRIPT'], 'w') as h:
            h.write(text)

    def magic_quz(self):
        """A Quz made by JextorDriver -C with a magic page (the saved settings' page)."""
        quz = magicpage.magic_quz(DRIVER, self.env, self.dir, os.path.join(self.dir, 'src', 'one.txt'))
        if os.path.exists(self.log):
            os.remove(self.log)
        return quz

    def views(self, args, count=1, act=None, then=None, cwd=None):
        """Runs the program until it logged `count` view lines; those lines. With act, act(lines)
        is called while fewer than count are logged; then() is called before the program ends."""
        # Output to a file: a helper the program starts may keep a pipe open after it ended.
        with open(os.path.join(self.dir, 'output'), 'wb') as output:
            p = subprocess.Popen([DRIVER] + args, env=self.env, stdin=subprocess.DEVNULL, stdout=output,
                                 stderr=subprocess.STDOUT, cwd=cwd)
        try:
            deadline = time.monotonic() + 120
            while len([l for l in self.logged() if l.startswith('view ')]) < count:
                self.assertIsNone(p.poll(), 'ended early: %s' % self.logged())
                self.assertLess(time.monotonic(), deadline, self.logged())
                if act:
                    act([l for l in self.logged() if l.startswith('view ')])
                time.sleep(0.05)
            if then:
                then()
        finally:
            # The end of a session.
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=120)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        return [l for l in self.logged() if l.startswith('view ')]


class BrowseTest(Base):
    def test_dash_b_shows_the_archive_root(self):
        self.keep_browser()
        size = os.path.getsize(os.path.join(self.dir, 'src', 'a', 'y.txt')) + 4
        self.assertEqual(self.views(['-B', self.zip]),
                         ['view Browser: x.zip - ZIP archive,unpacked size %d bytes' % size])

    def test_dash_b_of_a_path_over_259_characters_shows_that_archive(self):
        self.keep_browser()
        folder = os.path.join(self.dir, 'L' * 150, 'M' * 150)
        os.makedirs(folder)
        arc = os.path.join(folder, 'x.zip')
        shutil.copy2(self.zip, arc)
        size = os.path.getsize(os.path.join(self.dir, 'src', 'a', 'y.txt')) + 4
        self.assertEqual(self.views(['-B', arc]), ['view Browser: x.zip - ZIP archive,unpacked size %d bytes' % size])

    def test_dash_b_of_a_relative_path_from_a_working_folder_over_259_characters(self):
        self.keep_browser()
        deep = os.path.join(self.dir, 'L' * 150, 'M' * 150)
        os.makedirs(os.path.join(deep, 'tmp'))
        shutil.copy2(self.zip, deep)
        size = os.path.getsize(os.path.join(self.dir, 'src', 'a', 'y.txt')) + 4
        for arg, view in (('tmp', 'view Browser: ' + os.path.join(deep, 'tmp')),
                          ('x.zip', 'view Browser: x.zip - ZIP archive,unpacked size %d bytes' % size)):
            with self.subTest(arg):
                if os.path.exists(self.log):
                    os.remove(self.log)
                self.assertEqual(self.views(['-B', arg], cwd=deep), [view])

    def test_dash_b_of_a_quz_with_a_magic_page_shows_the_page_first(self):
        self.keep_browser()
        quz = self.magic_quz()
        self.script('110 1038\n')
        lines = self.views(['-B', quz])
        self.assertEqual(lines, ['view Browser: m.quz - QUZ archive,unpacked size 4 bytes'])
        log = self.logged()
        self.assertIn('answer 110 -> 1038', log)
        self.assertLess(log.index('show 110'), log.index(lines[0]), log)

    def test_dash_b_of_what_is_no_archive_says_why_and_ends(self):
        plain = os.path.join(self.dir, 'src', 'one.txt')
        missing = os.path.join(self.dir, 'missing.zip')
        # Archives by their names that do not open: no window is left to close.
        empty = os.path.join(self.dir, 'empty.zip')
        open(empty, 'wb').close()
        damaged = os.path.join(self.dir, 'damaged.zip')
        with open(self.zip, 'rb') as f:
            whole = f.read()
        with open(damaged, 'wb') as f:
            f.write(whole[:len(whole) // 2])
        # Nobody can type the password of an archive whose names are encrypted.
        hidden = os.path.join(self.dir, 'hidden.7z')
        p = subprocess.run(['7z', 'a', '-psecret', '-mhe=on', hidden, 'one.txt'], cwd=os.path.join(self.dir, 'src'),
                           capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        env = dict(self.env)
        env.pop('JEXTOR_UI_SCRIPT')  # offscreen nobody answers: the reason goes to stderr
        for arg, why in ((plain, 'Open Archive failed! ' + plain), (missing, 'path does not exist! ' + missing),
                         ('', 'path does not exist! ""'), (empty, 'Open Archive failed! ' + empty),
                         (damaged, 'Open Archive failed! ' + damaged), (hidden, 'no display to ask: Enter password')):
            with self.subTest(arg=arg):
                p = subprocess.run([DRIVER, '-B', arg], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=60)
                self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
                self.assertIn('JextorDriver: ' + why, p.stderr.decode().splitlines())

    def test_dash_b_of_a_folder_shows_it_in_folder_mode(self):
        self.keep_browser()
        folder = os.path.join(self.dir, 'src', 'a')
        self.assertEqual(self.views(['-B', folder]), ['view Browser: ' + folder])

    def test_plain_archive_argument_goes_to_the_browser(self):
        lines = self.views([self.zip])
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith('view Browser: x.zip - ZIP archive'), lines)

    def test_frame_shows_the_browser_kept_as_its_view(self):
        # The switch to the browser (Option -> Browser) kept in the main INI: the next frame shows
        # the browser's own view, folder mode in the home folder.
        self.keep_browser()
        self.assertEqual(self.views([]), ['view Browser: ' + self.env['HOME']])


def start_xvfb():
    """An X server of the test's own: (process, display)."""
    r, w = os.pipe()
    # -noreset: a server that resets when a probe leaves drops a client still connecting.
    p = subprocess.Popen(['Xvfb', '-displayfd', str(w), '-screen', '0', '1024x768x24', '-nolisten', 'tcp',
                          '-noreset'],
                         pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    # The server writes its display number once it takes clients (nothing when it failed).
    with os.fdopen(r, 'rb') as h:
        number = h.readline().strip().decode()
    return p, ':' + number if number else None


class XvfbBase(Base):
    """Under a real X server, a person's keys sent by xdotool; pictures of what was shown."""

    def setUp(self):
        super().setUp()
        self.xvfb, display = start_xvfb()
        self.assertIsNotNone(display, 'Xvfb did not start')
        self.env['DISPLAY'] = display
        self.env.pop('QT_QPA_PLATFORM')
        self.shots = os.environ.get('JX_BROWSER_SHOTS') or os.path.join(self.dir, 'shots')
        os.makedirs(self.shots, exist_ok=True)

    def tearDown(self):
        self.xvfb.terminate()
        self.xvfb.wait()
        super().tearDown()

    def xdotool(self, *args):
        p = subprocess.run(['xdotool'] + list(args), env=self.env, capture_output=True, timeout=60)
        return p.stdout.decode().split()

    def picture(self, name):
        """The main window as a PNG, once it is drawn (a blank one packs to a few hundred bytes)."""
        path = os.path.join(self.shots, name)
        deadline = time.monotonic() + 120
        while True:
            for window in self.xdotool('search', '--onlyvisible', '--name', '^Jextor Driver$')[:1]:
                p = subprocess.run(['import', '-window', window, path], env=self.env, capture_output=True, timeout=60)
                if p.returncode == 0 and os.path.getsize(path) > 5000:
                    return
            self.assertLess(time.monotonic(), deadline, 'the main window was not drawn')
            time.sleep(0.1)


class XvfbTest(XvfbBase):
    def test_option_browser_by_a_menu_click_shows_the_browser(self):
        # The frame starts with the mount manager (Map); Alt+O opens the Option menu, whose entry
        # Browser the script picks as a person clicks it.
        self.script('menu Browser\n')
        pressed = []

        def press(lines):
            if not lines or 'answer menu -> Browser' in self.logged():
                return
            # Again while no menu came (a key that came before the window took the focus).
            if pressed and time.monotonic() < pressed[-1] + 3:
                return
            for window in self.xdotool('search', '--onlyvisible', '--name', '^Jextor Driver$'):
                self.xdotool('windowfocus', '--sync', window)
                self.xdotool('key', 'alt+o')
            pressed.append(time.monotonic())

        lines = self.views([], count=2, act=press, then=lambda: self.picture('option-browser.png'))
        self.assertEqual(lines[1], 'view Browser: ' + self.env['HOME'])
        self.assertEqual(lines[0], 'view Map: ')
        self.assertIn('answer menu -> Browser', self.logged())

    def commands_menu(self):
        """The Commands popup's entries as the log lists them, opened by a person's keys: Alt+F
        opens File, Right moves along the menu bar until Commands shows."""
        def entries():
            return [l for l in self.logged() if l.startswith('menu: ') and 'Save magic page' in l]
        deadline = time.monotonic() + 120
        while not entries():
            self.assertLess(time.monotonic(), deadline, self.logged())
            for window in self.xdotool('search', '--onlyvisible', '--name', '^Jextor Driver$')[:1]:
                self.xdotool('windowfocus', '--sync', window)
                self.xdotool('key', 'alt+f')
                for _ in range(6):
                    time.sleep(0.3)
                    if entries():
                        break
                    self.xdotool('key', 'Right')
        shot = os.path.join(self.shots, 'commands-%d.png' % len(self.logged()))
        subprocess.run(['import', '-window', 'root', shot], env=self.env, capture_output=True, timeout=60)
        self.xdotool('key', 'Escape')
        return entries()[0][len('menu: '):].split('|')

    def test_magic_page_commands_are_greyed_without_a_page(self):
        # A ZIP has no magic page: Save, Test and Delete magic page are greyed; a Quz whose page
        # was shown at open offers them.
        self.keep_browser()
        got = {}
        self.views(['-B', self.zip], then=lambda: got.setdefault('zip', self.commands_menu()))
        self.assertEqual(got['zip'], ['Compress', 'Extract', 'Test Archive', '-', '[Save magic page]',
                                      '[Test magic page]', '[Delete magic page]'])
        quz = self.magic_quz()
        self.script('110 1038\n')
        self.views(['-B', quz], then=lambda: got.setdefault('quz', self.commands_menu()))
        self.assertEqual(got['quz'], ['Compress', 'Extract', 'Test Archive', '-', 'Save magic page',
                                      'Test magic page', 'Delete magic page'])

    def test_dash_b_of_a_quz_with_a_magic_page_shows_the_page_then_the_archive(self):
        self.keep_browser()
        quz = self.magic_quz()
        self.script('110 1038\n')
        self.env['JEXTOR_UI_SHOTS'] = self.shots
        self.views(['-B', quz], then=lambda: self.picture('dash-b-magic-quz.png'))
        log = self.logged()
        self.assertLess(log.index('show 110'), log.index('view Browser: m.quz - QUZ archive,unpacked size 4 bytes'),
                        log)
        self.assertGreater(os.path.getsize(os.path.join(self.shots, '110-1.png')), 1000)


class OpenboxBase(XvfbBase):
    """A person's session under openbox: windows are closed and dragged as a person does."""

    def setUp(self):
        super().setUp()
        self.env.pop('JEXTOR_UI_SCRIPT')  # a person answers here
        wm_log = os.path.join(self.dir, 'openbox.log')
        with open(wm_log, 'wb') as h:
            self.wm = subprocess.Popen(['openbox'], env=self.env, stdout=h, stderr=subprocess.STDOUT)
        # Keys such as Alt+F4 are the manager's: it is up once it marks itself running and has
        # measured the screen (the work area is the last thing it sets).
        deadline = time.monotonic() + 120
        try:
            while not (self.xprop_root('_NET_SUPPORTING_WM_CHECK', 'window id') and
                       self.xprop_root('_NET_WORKAREA', ' = ')):
                with open(wm_log, encoding='utf-8', errors='replace') as h:
                    said = h.read()
                self.assertIsNone(self.wm.poll(), 'openbox ended: ' + said)
                self.assertLess(time.monotonic(), deadline, 'openbox is not up: ' + said)
                time.sleep(0.05)
        except BaseException:
            self.tearDown()  # not called when setUp fails
            raise

    def xprop_root(self, prop, text):
        p = subprocess.run(['xprop', '-root', prop], env=self.env, capture_output=True, timeout=60)
        return text in p.stdout.decode()

    def tearDown(self):
        self.wm.terminate()
        self.wm.wait()
        super().tearDown()

    def fake_opener(self, body):
        """The desktop's opener (xdg-open) as a shell script of body, first on the PATH."""
        bin_dir = os.path.join(self.dir, 'bin')
        os.makedirs(bin_dir)
        opener = os.path.join(bin_dir, 'xdg-open')
        with open(opener, 'w') as h:
            h.write('#!/bin/sh\n' + body + '\n')
        os.chmod(opener, 0o755)
        self.env['PATH'] = bin_dir + os.pathsep + self.env.get('PATH', '')

    def window(self, name):
        """The id of the shown window titled exactly name (waits for it)."""
        deadline = time.monotonic() + 120
        while True:
            found = self.xdotool('search', '--onlyvisible', '--name', '^%s$' % name)
            if found:
                return found[0]
            self.assertLess(time.monotonic(), deadline, 'no window ' + name)
            time.sleep(0.2)

    def close(self, window):
        self.xdotool('windowactivate', '--sync', window)
        self.xdotool('key', '--clearmodifiers', 'alt+F4')

    def output(self):
        """What the program wrote (stdout and stderr)."""
        with open(os.path.join(self.dir, 'output'), 'rb') as h:
            return h.read().decode('utf-8', 'replace')[-6000:]

    def browse(self, archive):
        """JextorDriver -B archive: the process and its window, the first start's settings closed."""
        with open(os.path.join(self.dir, 'output'), 'wb') as output:
            p = subprocess.Popen([DRIVER, '-B', archive], env=self.env, stdin=subprocess.DEVNULL, stdout=output,
                                 stderr=subprocess.STDOUT)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        frame = self.window('Jextor Driver')
        # A first start shows its Options sheet a moment after the main window: modal, it takes
        # every click meant for the browser while it is up.
        sheet = self.window('Jextor Driver Options')
        deadline = time.monotonic() + 120
        while sheet in self.xdotool('search', '--onlyvisible', '--name', '^Jextor Driver Options$'):
            self.assertLess(time.monotonic(), deadline, 'the Options sheet stays')
            self.close(sheet)
            time.sleep(0.5)
        return p, frame

    def picture_of(self, window, name):
        """The screen as a person sees it while window is shown."""
        subprocess.run(['import', '-window', 'root', os.path.join(self.shots, name)], env=self.env, capture_output=True,
                       timeout=60)

    def assertWithinScreen(self, window):
        """The whole window, and so all it says, lies on the 1024x768 screen."""
        shape = dict(line.split('=', 1) for line in self.xdotool('getwindowgeometry', '--shell', window))
        x, y, width, height = (int(shape[k]) for k in ('X', 'Y', 'WIDTH', 'HEIGHT'))
        self.assertTrue(0 <= x and x + width <= 1024 and 0 <= y and y + height <= 768,
                        'the window at %d,%d is %dx%d' % (x, y, width, height))

    def shown(self):
        """For a failure's message: the windows shown, by title, and what the program wrote."""
        names = [' '.join(subprocess.run(['xdotool', 'getwindowname', w], env=self.env, capture_output=True,
                                         timeout=60).stdout.decode().split())
                 for w in self.xdotool('search', '--onlyvisible', '--name', '.')]
        return 'windows shown: %s\n%s' % (names, self.output())


class DragOutTest(OpenboxBase):
    def drag_onto_a_new_target(self, program, frame, n):
        """one.txt dragged from the browser onto a drop target started for it; the URIs it got."""
        out = os.path.join(self.dir, 'dropped-%d' % n)
        with open(out, 'wb') as h:
            target = subprocess.Popen([program], env=self.env, stdin=subprocess.DEVNULL, stdout=h,
                                      stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: target.poll() is None and (target.kill(), target.wait()))
        drop = self.window('Drop Target')
        # one.txt, the third row (under ".." and the folder a), dragged in steps onto the target.
        self.xdotool('mousemove', '--window', frame, '--sync', '40', '193')
        self.xdotool('mousedown', '1')
        for step in range(1, 11):
            self.xdotool('mousemove', '--window', frame, '--sync', str(40 + step * 8), '193')
            time.sleep(0.05)
        for step in range(5):
            self.xdotool('mousemove', '--window', drop, '--sync', str(140 + step * 4), '150')
            time.sleep(0.1)
        self.xdotool('mouseup', '1')
        self.assertEqual(target.wait(timeout=120), 0)
        with open(out) as h:
            lines = dict(l.split(': ', 1) for l in h.read().splitlines() if ': ' in l)
        return [u for u in lines.get('text/uri-list', '').split('|') if u], lines

    def test_every_drop_on_another_program_hands_it_the_extracted_files(self):
        program = os.environ.get('JX_DROP_TARGET')
        if not program:
            self.skipTest('JX_DROP_TARGET names no drop-target program')
        p, frame = self.browse(self.zip)
        self.picture('drag-out-source.png')
        for n in range(3):
            uris, lines = self.drag_onto_a_new_target(program, frame, n)
            self.assertEqual(len(uris), 1, 'drag %d: %s' % (n + 1, lines))
            self.assertTrue(uris[0].startswith('file:///') and uris[0].endswith('/one.txt'), uris)
            path = urllib.parse.unquote(uris[0][len('file://'):])
            with open(path, 'rb') as h:
                self.assertEqual(h.read(), b'one\n')


class ViewAtSessionEndTest(OpenboxBase):
    def test_a_changed_view_is_kept_when_the_session_ends_before_it_went_back(self):
        # The desktop's opener hands the copy to no program and says which it got: the test changes
        # it as an editor would, once it was handed over (a change before that is no editor's).
        opened = os.path.join(self.dir, 'opened')
        self.env['JX_OPENED'] = opened
        self.fake_opener('printf "%s\\n" "$1" > "$JX_OPENED.part" && mv "$JX_OPENED.part" "$JX_OPENED"\nexit 0')
        views = os.path.join(self.env['XDG_RUNTIME_DIR'], 'jextor', 'Quorvel3')
        kept_folder = os.path.join(self.env['XDG_DATA_HOME'], 'Jextor Driver', 'Viewed')
        # The session ends while the question is up, or right after the save, before the view
        # looked at the copy again.
        for sig, asked in ((signal.SIGTERM, True), (signal.SIGHUP, True), (signal.SIGTERM, False)):
            with self.subTest(sig=sig.name, asked=asked):
                if os.path.exists(opened):
                    os.remove(opened)
                earlier = set(glob.glob(os.path.join(views, '*')))
                p, frame = self.browse(self.zip)
                deadline = time.monotonic() + 120
                while not os.path.exists(opened):
                    self.assertLess(time.monotonic(), deadline, 'one.txt was never viewed: ' + self.shown())
                    # one.txt, the third row (under ".." and the folder a), opened as a person does;
                    # again only while no view began (a click before the rows were listed).
                    if set(glob.glob(os.path.join(views, '*'))) <= earlier:
                        self.xdotool('mousemove', '--window', frame, '--sync', '40', '193')
                        self.xdotool('click', '--repeat', '2', '--delay', '80', '1')
                    until = time.monotonic() + 5
                    while not os.path.exists(opened) and time.monotonic() < until:
                        time.sleep(0.1)
                with open(opened) as h:
                    copy = h.read().splitlines()[0]
                self.assertEqual(os.path.basename(copy), 'one.txt')
                with open(copy, 'ab') as h:
                    h.write(b'edited\n')
                if asked:
                    self.window('View')  # "File "one.txt" was modified. ..."
                p.send_signal(sig)
                p.wait(timeout=120)
                said = self.output()
                self.assertIn('It is kept here: ', said)
                kept = said.split('It is kept here: ', 1)[1].splitlines()[0]
                self.assertEqual(os.path.dirname(os.path.dirname(kept)), kept_folder, said)
                with open(kept, 'rb') as h:
                    self.assertEqual(h.read(), b'one\nedited\n')
                inside = subprocess.run(['7z', 'e', '-so', self.zip, 'one.txt'], capture_output=True, timeout=120)
                self.assertEqual(inside.stdout, b'one\n')
                # The next start, where nobody can be asked, says it again.
                env = dict(self.env, QT_QPA_PLATFORM='offscreen')
                for k in ('DISPLAY', 'JEXTOR_UI_SCRIPT'):
                    env.pop(k, None)
                err = os.path.join(self.dir, 'next-%s-%s' % (sig.name, asked))
                with open(err, 'wb') as h:
                    nxt = subprocess.Popen([DRIVER, '-B', self.zip], env=env, stdin=subprocess.DEVNULL, stdout=h,
                                           stderr=subprocess.STDOUT)
                def next_said():
                    with open(err, encoding='utf-8', errors='replace') as h:
                        return h.read()
                try:
                    deadline = time.monotonic() + 120
                    while kept not in next_said():
                        self.assertIsNone(nxt.poll(), next_said())
                        self.assertLess(time.monotonic(), deadline, next_said())
                        time.sleep(0.1)
                finally:
                    nxt.send_signal(signal.SIGTERM)
                    nxt.wait(timeout=120)
                self.assertTrue(os.path.exists(kept))


class LostDisplayTest(OpenboxBase):
    def test_an_update_the_display_goes_away_under_leaves_the_archive_whole(self):
        # A large item the update copies (after one.txt in the list, so one.txt stays the third row).
        with open(os.path.join(self.dir, 'src', 'zz.bin'), 'wb') as h:
            h.write(os.urandom(96 << 20))
        p = subprocess.run(['7z', 'a', '-tzip', '-mx=0', self.zip, 'zz.bin'], cwd=os.path.join(self.dir, 'src'),
                           capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        with open(self.zip, 'rb') as h:
            before = h.read()
        folder = os.path.dirname(self.zip)
        p, frame = self.browse(self.zip)
        deadline = time.monotonic() + 120
        while os.listdir(folder) == ['x.zip']:
            self.assertIsNone(p.poll(), self.shown())
            self.assertLess(time.monotonic(), deadline, 'the update never began: ' + self.shown())
            # one.txt deleted from the archive as a person does: a click, Delete, Yes. A click
            # before the rows were listed selects nothing, and Yes then deletes nothing: again.
            self.xdotool('mousemove', '--window', frame, '--sync', '40', '193')
            self.xdotool('click', '1')
            self.xdotool('key', 'Delete')
            question = self.window('Quorvel')
            self.xdotool('windowactivate', '--sync', question)
            self.xdotool('key', 'Return')
            begun = time.monotonic() + 20
            while os.listdir(folder) == ['x.zip'] and time.monotonic() < begun:
                time.sleep(0.01)
        self.xvfb.kill()  # the display goes
        self.xvfb.wait()
        p.wait(timeout=120)
        self.assertEqual(os.listdir(folder), ['x.zip'], self.output())
        with open(self.zip, 'rb') as h:
            self.assertEqual(h.read(), before)


class HelpTest(OpenboxBase):
    def test_f1_without_a_viewer_says_where_the_help_is(self):
        # The desktop's opener finds nothing to show the help with, as Debian's xdg-open says
        # with exit 4.
        self.fake_opener('printf "%s\\n" "$1" >> "$JX_OPENED"\nexit 4')
        opened = os.path.join(self.dir, 'opened')
        self.env['JX_OPENED'] = opened
        self.env['JEXTOR_UI_SHOTS'] = self.shots
        p, frame = self.browse(self.zip)
        help_page = os.path.join(DIST, 'help', 'README.md')
        said = 'box The help cannot be opened. It is installed as: %s -> 1' % help_page
        deadline = time.monotonic() + 120
        while said not in self.logged():
            self.assertLess(time.monotonic(), deadline, '%s\n%s' % (self.logged(), self.shown()))
            boxes = [w for w in self.xdotool('search', '--onlyvisible', '--name', '^Jextor Driver$') if w != frame]
            if boxes:
                # The box is up (it shares the frame's title): a person reads it and presses Enter.
                self.picture_of(boxes[0], 'help-box.png')
                self.xdotool('windowactivate', '--sync', boxes[0])
                self.xdotool('key', 'Return')
            elif not os.path.exists(opened):
                self.xdotool('windowactivate', '--sync', frame)
                self.xdotool('key', 'F1')
            time.sleep(0.5)
        with open(opened) as h:
            self.assertEqual(set(h.read().splitlines()), {help_page})
        self.close(frame)
        self.assertEqual(p.wait(timeout=120), 0, self.output())


    def test_f1_with_an_opener_that_answers_late(self):
        # A busy desktop's opener takes its time: this one ends only when the test lets it, long
        # after F1. The window answers meanwhile (its File menu opens); an opener that then fails
        # leaves the box that says where the help is, one that succeeds leaves nothing.
        self.fake_opener('printf "%s\\n" "$1" >> "$JX_OPENED"\n'
                         'while [ ! -e "$JX_RELEASE" ] && [ -e "$JX_OPENED" ]; do sleep 0.1; done\n'
                         'exit "$JX_CODE"')
        opened, release = os.path.join(self.dir, 'opened'), os.path.join(self.dir, 'release')
        self.env.update(JX_OPENED=opened, JX_RELEASE=release, JEXTOR_UI_SHOTS=self.shots)
        help_page = os.path.join(DIST, 'help', 'README.md')
        said = 'box The help cannot be opened. It is installed as: %s -> 1' % help_page
        for code in ('3', '0'):
            with self.subTest(exit=code):
                for path in (opened, release, self.log):
                    if os.path.exists(path):
                        os.remove(path)
                self.env['JX_CODE'] = code
                p, frame = self.browse(self.zip)
                try:
                    deadline = time.monotonic() + 120
                    while not os.path.exists(opened):
                        self.assertLess(time.monotonic(), deadline, self.shown())
                        self.xdotool('windowactivate', '--sync', frame)
                        self.xdotool('key', 'F1')
                        # One press at a time: each that arrives starts an opener of its own.
                        pressed = time.monotonic()
                        while not os.path.exists(opened) and time.monotonic() < pressed + 5:
                            time.sleep(0.1)
                    # The opener still runs: a person opens the File menu and it shows.
                    deadline = time.monotonic() + 120
                    while not [l for l in self.logged() if l.startswith('menu: ')]:
                        self.assertLess(time.monotonic(), deadline, '%s\n%s' % (self.logged(), self.shown()))
                        self.xdotool('windowactivate', '--sync', frame)
                        self.xdotool('key', 'alt+f')
                        time.sleep(0.5)
                    self.assertFalse(os.path.exists(release))
                    self.picture_of(frame, 'help-late-menu-%s.png' % code)
                    self.xdotool('key', 'Escape')
                    with open(release, 'w'):
                        pass
                    if code == '0':
                        time.sleep(3)  # what the opener's end brings comes at once
                        self.assertNotIn(said, self.logged())
                        self.assertEqual([w for w in self.xdotool('search', '--onlyvisible', '--name', '^Jextor Driver$')
                                          if w != frame], [], self.shown())
                    else:
                        # Each opener that failed has its box, answered as a person does.
                        deadline = time.monotonic() + 120
                        while self.logged().count(said) < len(self.lines_of(opened)):
                            self.assertLess(time.monotonic(), deadline, '%s\n%s' % (self.logged(), self.shown()))
                            boxes = [w for w in self.xdotool('search', '--onlyvisible', '--name', '^Jextor Driver$')
                                     if w != frame]
                            if boxes:
                                self.picture_of(boxes[0], 'help-late-box.png')
                                self.xdotool('windowactivate', '--sync', boxes[0])
                                self.xdotool('key', 'Return')
                            time.sleep(0.5)
                    self.assertEqual(set(self.lines_of(opened)), {help_page})
                    self.close(frame)
                    self.assertEqual(p.wait(timeout=120), 0, self.output())
                except BaseException:
                    # The next case starts afresh, no opener of this one left waiting.
                    p.kill()
                    p.wait()
                    with open(release, 'w'):
                        pass
                    raise

    @staticmethod
    def lines_of(path):
        with open(path) as h:
            return h.read().splitlines()


class FolderDeleteTest(OpenboxBase):
    def test_a_255_byte_name_goes_to_the_trash_and_the_program_still_answers(self):
        folder = os.path.join(self.dir, 'd')
        os.makedirs(folder)
        name = b'L' * 251 + b'.bin'
        for each, data in ((name, b'chosen'), (b'kept.bin', b'kept')):
            with open(os.path.join(os.fsencode(folder), each), 'wb') as h:
                h.write(data)
        trash = os.path.join(os.fsencode(self.env['XDG_DATA_HOME']), b'Trash')
        p, frame = self.browse(folder)
        self.picture('folder-255-byte-name.png')
        deadline = time.monotonic() + 120
        while name in os.listdir(os.fsencode(folder)):
            self.assertIsNone(p.poll(), self.shown())
            self.assertLess(time.monotonic(), deadline, 'the file stays: ' + self.shown())
            # The long name, the third row under ".." and kept.bin, deleted as a person does: a
            # click, Delete, Yes. A click before the rows were listed selects nothing: again.
            self.xdotool('mousemove', '--window', frame, '--sync', '40', '193')
            self.xdotool('click', '1')
            self.xdotool('key', 'Delete')
            asked = time.monotonic() + 10
            question = []
            while not question and time.monotonic() < asked:
                question = self.xdotool('search', '--onlyvisible', '--name', '^Delete$')
                time.sleep(0.1)
            if not question:
                continue
            self.picture_of(question[0], 'folder-255-byte-name-question.png')
            self.assertWithinScreen(question[0])
            self.xdotool('windowactivate', '--sync', question[0])
            self.xdotool('key', 'Return')
            moved = time.monotonic() + 20
            while name in os.listdir(os.fsencode(folder)) and time.monotonic() < moved:
                # Another box of that title while the file stays says why it could not go.
                said = [w for w in self.xdotool('search', '--onlyvisible', '--name', '^Delete$') if w != question[0]]
                if said:
                    self.picture_of(said[0], 'folder-255-byte-name-failed.png')
                    self.fail('the delete failed: ' + self.shown())
                time.sleep(0.05)
        self.assertEqual(os.listdir(os.fsencode(folder)), [b'kept.bin'])
        # In the trash under a name cut so that its record's name fits in 255 bytes.
        kept = name[:255 - len(b'.trashinfo')]
        self.assertEqual(os.listdir(os.path.join(trash, b'files')), [kept])
        with open(os.path.join(trash, b'files', kept), 'rb') as h:
            self.assertEqual(h.read(), b'chosen')
        with open(os.path.join(trash, b'info', kept + b'.trashinfo'), 'rb') as h:
            record = h.read().splitlines()
        self.assertEqual(record[:2], [b'[Trash Info]', b'Path=' + urllib.parse.quote_from_bytes(
            os.path.join(os.fsencode(folder), name), safe='/').encode()])
        # No box said anything else, and the window still answers: closed, the program ends.
        self.assertEqual(self.xdotool('search', '--onlyvisible', '--name', '^Delete$'), [], self.shown())
        self.close(frame)
        try:
            self.assertEqual(p.wait(timeout=120), 0, self.output())
        except subprocess.TimeoutExpired:
            self.fail('the program does not end; ' + self.shown())


class LeftBehindTest(OpenboxBase):
    """The process must end with its last window, or at SIGTERM."""

    def setUp(self):
        super().setUp()
        # x.zip with one.txt stored and its data damaged: the CRC check of its extraction fails.
        self.damaged = os.path.join(self.dir, 'w', 'd.zip')
        p = subprocess.run(['7z', 'a', '-tzip', '-mx=0', self.damaged, 'one.txt'], cwd=os.path.join(self.dir, 'src'),
                           capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        with open(self.damaged, 'rb') as h:
            data = bytearray(h.read())
        data[data.find(b'one\n')] ^= 0x20
        with open(self.damaged, 'wb') as h:
            h.write(data)

    def error_list_of_a_damaged_item(self):
        """JextorDriver -B of the damaged ZIP, its item double-clicked: the process and the
        browser window, with the error list shown over it."""
        p, frame = self.browse(self.damaged)
        self.picture('damaged-zip.png')
        deadline = time.monotonic() + 120
        while not self.xdotool('search', '--onlyvisible', '--name', 'Diagnostic messages'):
            self.assertLess(time.monotonic(), deadline, 'no error list; ' + self.shown())
            # The item row, the second under "..".
            self.xdotool('mousemove', '--window', frame, '--sync', '40', '173')
            self.xdotool('click', '--repeat', '2', '--delay', '80', '1')
            time.sleep(1)
        return p, frame, self.window('Quorvel: Diagnostic messages')

    def test_a_browser_window_destroyed_by_another_client_ends_the_process(self):
        # No close request comes: the window is simply gone, as `xdotool windowclose` leaves it.
        p, frame = self.browse(self.zip)
        self.xdotool('windowclose', frame)
        try:
            self.assertEqual(p.wait(timeout=120), 0, self.output())
        except subprocess.TimeoutExpired:
            self.fail('the process outlived its window; ' + self.shown())

    def test_closing_the_browser_then_the_error_list_ends_the_process(self):
        p, frame, errors = self.error_list_of_a_damaged_item()
        self.close(frame)
        self.close(errors)
        self.assertEqual(p.wait(timeout=120), 0, self.output())

    def test_sigterm_ends_the_process_with_the_error_list_open(self):
        p, frame, errors = self.error_list_of_a_damaged_item()
        self.close(frame)
        time.sleep(1)  # the frame's close is handled before the signal comes
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=120)


if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
