// Olvenna.dll's objects: the root object, the mount menu and the mount-folder overlay. The
// library entry creates them; the first entry call attaches the library (install folder, texts).
#pragma once

#include "mountlogic.h"

#include <qvshell.h>

namespace olvenna {

// The library entry: 0 and a new object with one reference, or nullptr and 1.
int CreateObject(const GUID* classId, void** out);

// The install folder (with a trailing backslash) and the translated texts, set up once.
const std::u16string& InstallFolder();
std::u16string Text(const WCHAR* key, const WCHAR* english);

// JXKernel's answer for a drive letter, through kernelPath; false on any failure.
bool IsVirtualDriveThrough(const std::u16string& kernelPath, HMODULE* kernel, bool* tried, WCHAR letter);

}  // namespace olvenna
