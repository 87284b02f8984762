#!/usr/bin/env python3
"""Loads JXModule.dll like any foreign caller and checks its one export."""
import ctypes
import struct
import sys
import uuid

E_INVALIDARG = 0x80070057
E_NOTIMPL = 0x80004001


def guid(text):
    return ctypes.create_string_buffer(uuid.UUID(text).bytes_le, 16)


lib = ctypes.CDLL(sys.argv[1])
entry = lib.QueryInterface
entry.restype = ctypes.c_uint32
entry.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]

failures = 0


def check(label, got, want):
    global failures
    if got != want:
        failures += 1
        print(f"FAIL {label}: got 0x{got:08X}, want 0x{want:08X}")


lookup = guid("262DF3D1-B0C7-47FE-87DB-97E606450F01")
check("null out", entry(lookup, None), E_INVALIDARG)

out = ctypes.c_void_p(0x1234)
check("family member without a class", entry(guid("262DF3D1-B0C7-47FE-87DB-97E606450008"), ctypes.byref(out)),
      E_NOTIMPL)
check("out untouched", out.value, 0x1234)

obj = ctypes.c_void_p()
check("error lookup", entry(lookup, ctypes.byref(obj)), 0)
if obj.value:
    vtable = ctypes.cast(obj, ctypes.POINTER(ctypes.POINTER(ctypes.c_void_p))).contents
    release = ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_void_p)(vtable[2])
    check("first release", release(obj), 0)
else:
    failures += 1
    print("FAIL error lookup gave no object")

print(f"{3 - min(failures, 3)} passed, {failures} failed")
sys.exit(1 if failures else 0)
