#!/usr/bin/env python3
"""The desktop bridge end to end: registration writes each file manager's entry, each entry's
command reaches the item the UI hook picks, the emblems land in GIO metadata of a fuse-zip
mount, and unregistration takes out what registration wrote and nothing else.

usage: bridge_test.py DIST FIXTURE_DIR"""
import configparser
import os
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

DIST, FIXTURE = sys.argv[1], sys.argv[2]
MOUNT = "[plugin]\npriority=100\nid=1\nclasses=menu,overlay\nitems=&Mount:1000|Unmount:1005\nstart=1\noverlay=jxmounted\n"
ARCHIVE = "[plugin]\npriority=101\nid=2\nclasses=menu,pages\nitems=&Browse:900|E&xtract:2000\npages=Archive\n"
EMBLEM = "emblem-jextor-mounted"


def files_under(*roots):
    out = set()
    for root in roots:
        for folder, _, names in os.walk(root):
            for n in names:
                out.add(os.path.join(folder, n))
    return out


class Bridge(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="jxbridge-")
        self.env = dict(os.environ)
        for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                          ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "runtime")):
            os.makedirs(os.path.join(self.tmp, sub), mode=0o700)
            self.env[name] = os.path.join(self.tmp, sub)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "JEXTOR_ADMIN", "DBUS_SESSION_BUS_ADDRESS"):
            self.env.pop(name, None)
        self.env["LD_LIBRARY_PATH"] = DIST
        self.env["QT_QPA_PLATFORM"] = "offscreen"
        self.config, self.data = self.env["XDG_CONFIG_HOME"], self.env["XDG_DATA_HOME"]
        self.inst = os.path.join(self.tmp, "inst")
        os.makedirs(os.path.join(self.inst, "ShellExt"))
        shutil.copy(os.path.join(DIST, "JextorShl.dll"), self.inst)
        shutil.copy(os.path.join(DIST, "JextorShlHost"), self.inst)
        for name, ini in (("Olv.dll", MOUNT), ("Sen.dll", ARCHIVE)):
            shutil.copy(os.path.join(FIXTURE, "TestPlugin.dll"), os.path.join(self.inst, "ShellExt", name))
            with open(os.path.join(self.inst, "ShellExt", name + ".ini"), "w") as f:
                f.write(ini)
        self.args = os.path.join(self.inst, "JextorDriver.args")
        with open(os.path.join(self.inst, "JextorDriver"), "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n")
        os.chmod(os.path.join(self.inst, "JextorDriver"), 0o755)
        self.work = os.path.join(self.tmp, "my files")
        os.makedirs(self.work)
        with open(os.path.join(self.work, "a b.quz"), "w") as f:
            f.write("x")

    def tearDown(self):
        subprocess.run(["fusermount3", "-u", os.path.join(self.tmp, "jxmounted")], capture_output=True)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_tool(self, args, admin=False, **kw):
        env = dict(self.env)
        if admin:
            env["JEXTOR_ADMIN"] = "1"
        return subprocess.run(args, env=env, capture_output=True, text=True, timeout=120, **kw)

    def regsvr(self, *switches):
        return self.run_tool([os.path.join(DIST, "regsvr32"), "/s", *switches, os.path.join(self.inst, "JextorShl.dll")],
                             admin=True).returncode

    def paths(self):
        d, c = self.data, self.config
        return {
            "nemo": f"{d}/nemo/actions/jextor-shell.nemo_action",
            "kde": f"{d}/kio/servicemenus/jextor-shell.desktop",
            "thunar": f"{c}/Thunar/uca.xml",
            "nautilus": f"{d}/nautilus/scripts/Jextor Driver",
            "caja": f"{c}/caja/scripts/Jextor Driver",
            "autostart": f"{c}/autostart/jextor-shell-emblems.desktop",
        }

    def test_files_validate_and_each_command_reaches_the_picked_item(self):
        # Thunar already has an action of its own: it stays.
        os.makedirs(f"{self.config}/Thunar")
        other = ('<?xml version="1.0" encoding="UTF-8"?>\n<actions>\n<action>\n\t<name>Other</name>\n'
                 '\t<unique-id>other-1</unique-id>\n\t<command>true %f</command>\n</action>\n</actions>\n')
        with open(self.paths()["thunar"], "w") as f:
            f.write(other)
        before = files_under(self.config, self.data)
        self.assertEqual(self.regsvr(), 0)
        p = self.paths()
        for name, path in p.items():
            self.assertTrue(os.path.isfile(path), name)
        for name in ("kde", "nautilus", "caja"):
            self.assertEqual(stat.S_IMODE(os.stat(p[name]).st_mode), 0o755, name)
        for size in (16, 32, 48):
            with open(f"{self.data}/icons/hicolor/{size}x{size}/emblems/{EMBLEM}.png", "rb") as f:
                head = f.read(24)
            self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual(int.from_bytes(head[16:20], "big"), size)
        for name in ("kde", "autostart"):
            r = subprocess.run(["desktop-file-validate", p[name]], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = subprocess.run(["xmllint", "--noout", p["thunar"]], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(p["thunar"]) as f:
            xml = f.read()
        self.assertIn("<unique-id>other-1</unique-id>", xml)
        self.assertEqual(xml.count("<unique-id>jextor-shell</unique-id>"), 1)
        # Registering again leaves one action.
        self.assertEqual(self.regsvr(), 0)
        with open(p["thunar"]) as f:
            self.assertEqual(f.read().count("<unique-id>jextor-shell</unique-id>"), 1)

        nemo = configparser.RawConfigParser(strict=True)
        nemo.optionxform = str
        nemo.read(p["nemo"])
        kde = configparser.RawConfigParser(strict=True, interpolation=None)
        kde.optionxform = str
        kde.read(p["kde"])
        commands = {
            "nemo": nemo["Nemo Action"]["Exec"].replace("\\\\", "\\"),
            "kde": kde["Desktop Action jextorShell"]["Exec"].replace("\\\\", "\\"),
            "thunar": xml.split("<unique-id>jextor-shell</unique-id>")[1].split("<command>")[1].split("</command>")[0],
        }
        selected = os.path.join(self.work, "a b.quz")
        item = f"Z:{selected.replace('/', chr(92))}"
        for name, command in commands.items():
            with self.subTest(name):
                argv = [a if a != "%F" else selected for a in shlex.split(command)]
                self.check_menu(argv, self.work, item)
        for name in ("nautilus", "caja"):
            with self.subTest(name):
                self.check_menu([p[name], "a b.quz"], self.work, item)

        self.assertEqual(self.regsvr("/u"), 0)
        after = files_under(self.config, self.data)
        ours = {f for f in after - before if "/jextor/" in f or "/Jextor Driver/" in f}  # the layer's own state
        self.assertEqual(after - before - ours, set())
        with open(p["thunar"]) as f:
            self.assertEqual(f.read(), other)

    def check_menu(self, argv, cwd, item):
        if os.path.exists(self.args):
            os.remove(self.args)
        script, log = os.path.join(self.tmp, "ui.script"), os.path.join(self.tmp, "ui.log")
        with open(script, "w") as f:
            f.write("menu Unmount\n")
        if os.path.exists(log):
            os.remove(log)
        env = dict(self.env, JEXTOR_UI_SCRIPT=script, JEXTOR_UI_LOG=log)
        r = subprocess.run(argv, env=env, cwd=cwd, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(log) as f:
            self.assertEqual(f.read(), "show menu\nanswer menu -> Unmount\n")
        for _ in range(1200):
            if os.path.exists(self.args) and os.path.getsize(self.args):
                break
            time.sleep(0.1)
        with open(self.args) as f:
            self.assertEqual(f.read(), f"-x1\n{item}\n")

    def test_emblems_on_a_fuse_zip_mount(self):
        self.assertEqual(self.regsvr(), 0)
        archive = os.path.join(self.tmp, "x.zip")
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("inside.txt", "hello")
        mnt = os.path.join(self.tmp, "jxmounted")
        plain = os.path.join(self.tmp, "plain")
        os.makedirs(mnt)
        os.makedirs(plain)
        subprocess.run(["fuse-zip", "-r", archive, mnt], check=True, timeout=60)
        host = shlex.quote(os.path.join(self.inst, "JextorShlHost"))
        query = "gio info -a metadata::emblems {0} | grep emblems || echo none"
        script = " ; ".join([
            f"gio set -t stringv {shlex.quote(mnt)} metadata::emblems emblem-important",
            f"{host} emblems --once",
            query.format(shlex.quote(mnt)),
            query.format(shlex.quote(plain)),
            f"{host} emblems --clear",
            query.format(shlex.quote(mnt)),
        ])
        r = self.run_tool(["dbus-run-session", "--", "sh", "-c", script])
        lines = [l.strip() for l in r.stdout.splitlines() if l.strip()]
        self.assertEqual(len(lines), 3, r.stdout + r.stderr)
        self.assertIn(EMBLEM, lines[0])
        self.assertIn("emblem-important", lines[0])
        self.assertEqual(lines[1], "none")
        self.assertNotIn(EMBLEM, lines[2])
        self.assertIn("emblem-important", lines[2])
        self.assertEqual(self.regsvr("/u"), 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
