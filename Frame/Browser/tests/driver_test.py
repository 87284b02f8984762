#!/usr/bin/env python3
"""The browser as a user reaches it: JextorDriver -B ARCHIVE and a main frame that shows the
browser, offscreen, each shown view read from JEXTOR_UI_LOG's line "view NAME: ADDRESS".

    driver_test.py DIST [TestClass ...]
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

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

    def views(self, args, count=1):
        """Runs the program until it logged `count` view lines; those lines."""
        # Output to a file: a helper the program starts may keep a pipe open after it ended.
        with open(os.path.join(self.dir, 'output'), 'wb') as output:
            p = subprocess.Popen([DRIVER] + args, env=self.env, stdin=subprocess.DEVNULL, stdout=output,
                                 stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 120
            while len([l for l in self.logged() if l.startswith('view ')]) < count:
                self.assertIsNone(p.poll(), 'ended early: %s' % self.logged())
                self.assertLess(time.monotonic(), deadline, self.logged())
                time.sleep(0.05)
        finally:
            # The end of a session.
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=60)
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

    def test_plain_archive_argument_goes_to_the_browser(self):
        lines = self.views([self.zip])
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith('view Browser: x.zip - ZIP archive'), lines)

    def test_frame_shows_the_browser_kept_as_its_view(self):
        # The switch to the browser (Option -> Browser) kept in the main INI: the next frame shows
        # the browser's own view, folder mode in the home folder.
        self.keep_browser()
        self.assertEqual(self.views([]), ['view Browser: ' + self.env['HOME']])


if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
