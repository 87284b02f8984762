#!/usr/bin/env python3
"""Every library of the install tree exports only its entry points; the layer exports no C names."""
import os
import subprocess
import sys

# Entry points by library; a library not listed may export only QueryInterface.
ENTRY_POINTS = {
    "7z.dll": {"GetNumberOfFormats", "GetHandlerProperty2", "GetHandlerProperty", "GetNumberOfMethods",
               "GetMethodProperty", "CreateObject"},
    "Dbghelp.dll": {"MiniDumpWriteDump"},
    "JXDrive.sys": {"DriverEntry"},
    "JXKrnl.dll": {"GetIQV_QuzCore"},
    "JXKrnlUI.dll": {"GetIQV_QuzCoreUI", "QueryInterface"},
    "JXCommon.dll": {"QueryInterface", "InstallDriver1", "UninstallDriver1", "InstallSetFileAssociate",
                     "UnsetAssociate", "FreeShlExt", "ShowMainPage", "UninstallJextor"},
    "JextorShl.dll": {"DllCanUnloadNow", "DllGetClassObject", "DllInstall", "DllRegisterServer",
                      "DllUnregisterServer"},
}


# Names a sanitizer build adds of its own.
SANITIZER_PREFIXES = ("__odr_asan", "__asan", "__ubsan", "__sanitizer", "__tsan")


def exported(path):
    # Defined dynamic symbols other than local ones (the linker may keep a symbol the version script
    # made local in the table; no other object can bind to it).
    out = subprocess.run(["readelf", "--dyn-syms", "-W", path], capture_output=True, text=True,
                         check=True).stdout
    names = set()
    for line in out.splitlines():
        # readelf spells a unique binding in a file without the GNU OS mark (as lld writes it) in
        # several words, "<OS specific>: 10": one field, as "UNIQUE" is.
        f = line.replace("<OS specific>: ", "OS-").split()
        if len(f) < 8 or not f[0][:-1].isdigit() or f[4] == "LOCAL" or f[6] == "UND":
            continue
        names.add(f[7].split("@")[0])
    return {n for n in names if not n.startswith(SANITIZER_PREFIXES)}


def main(dist):
    failures = checked = 0
    for root, _, files in os.walk(dist):
        for name in sorted(files):
            path = os.path.join(root, name)
            if name == "libjxplatform.so":
                # ASan adds an ODR indicator for each C++ global: not a name of ours.
                plain = {s for s in exported(path) if not s.startswith(("_Z", "__odr_asan."))}
                bad = plain
            elif name.endswith(".dll") or name.endswith(".sys"):
                allowed = ENTRY_POINTS.get(name, {"QueryInterface"})
                bad = exported(path) - allowed
            else:
                continue
            checked += 1
            if bad:
                failures += 1
                print(f"FAIL {os.path.relpath(path, dist)} exports {sorted(bad)}")
    print(f"{checked - failures} passed, {failures} failed")
    return 1 if failures or not checked else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
