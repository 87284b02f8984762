#!/usr/bin/env python3
"""Without XDG_RUNTIME_DIR the programs keep their state in /tmp/jextor-UID. A user (nobody,
on a /tmp of its own) finds it made by the program with mode 0700, and a folder there that is
another user's, a link, or open to others' writes stops the program with a line that says why.

    runtime_folder_test.py DIST
"""
import os
import shutil
import subprocess
import sys
import unittest

DIST = os.path.abspath(sys.argv[1])
NOBODY = 65534
FOLDER = '/tmp/jextor-%d' % NOBODY

# Runs inside a mount namespace of its own: /tmp is a fresh tmpfs, so the machine's is untouched.
SHELL = r"""mount -t tmpfs -o mode=1777 none /tmp || exit 9
case "$1" in
  other) mkdir -m 0777 "$2" ;;
  open) mkdir "$2" && chown 65534:65534 "$2" && chmod 0777 "$2" ;;
  link) mkdir -m 0700 /tmp/there && chown 65534:65534 /tmp/there && ln -s /tmp/there "$2" ;;
esac
shift 2
for program in "$@"; do
  timeout 120 setpriv --reuid=65534 --regid=65534 --clear-groups -- sh -c "$program"
  echo "exit $?"
done
find /tmp -mindepth 1 -printf '%p %u %m %y\n' | sort
"""


@unittest.skipUnless(os.geteuid() == 0 and shutil.which('unshare') and shutil.which('setpriv'),
                     'needs root to be nobody on a /tmp of its own')
class FallbackFolderTest(unittest.TestCase):
    def run_as_nobody(self, case, *programs):
        env = {'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'HOME': '/nonexistent', 'TZ': 'UTC',
               'QT_QPA_PLATFORM': 'offscreen', 'LANG': 'C.UTF-8'}
        p = subprocess.run(['unshare', '-m', '--propagation', 'private', 'sh', '-c', SHELL, 'sh', case, FOLDER]
                           + list(programs), env=env, capture_output=True, timeout=600, stdin=subprocess.DEVNULL)
        return p.stdout.decode('utf-8', 'replace').splitlines(), p.stderr.decode('utf-8', 'replace')

    def test_a_folder_that_is_not_the_user_s_own_stops_the_program(self):
        for case, why, left in (
                ('other', 'belongs to another user', [FOLDER + ' root 777 d']),
                ('link', 'is a symbolic link', [FOLDER + ' root 777 l', '/tmp/there nobody 700 d']),
                ('open', 'may be written by other users', [FOLDER + ' nobody 777 d'])):
            with self.subTest(case=case):
                out, err = self.run_as_nobody(case, os.path.join(DIST, 'JextorDriver'),
                                              os.path.join(DIST, 'tools', 'jxreg') + ' get HKCU\\\\Software')
                self.assertEqual(out[:2], ['exit 1', 'exit 1'], (out, err))
                self.assertEqual(out[2:], left, err)
                self.assertEqual(err.count('jextor: the runtime folder %s %s: it is not used.' % (FOLDER, why)), 2, err)

    def test_a_missing_folder_is_made_private_and_used(self):
        jxreg = os.path.join(DIST, 'tools', 'jxreg')
        out, err = self.run_as_nobody('none', jxreg + ' set HKCU\\\\Software\\\\T n REG_SZ kept',
                                      jxreg + ' get HKCU\\\\Software\\\\T n')
        self.assertEqual([l for l in out if l.startswith('exit')], ['exit 0', 'exit 0'], (out, err))
        self.assertIn('kept', '\n'.join(out))
        self.assertIn(FOLDER + ' nobody 700 d', out)
        self.assertEqual(err, '')


if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
