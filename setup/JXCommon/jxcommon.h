// Shared pieces of JXCommon.dll's exports and objects.
#pragma once

#include <win/types.h>

#include <string>

namespace jxcommon {

// This library's module handle, remembered when it is loaded (its resource is read through it).
win::HMODULE ThisModule();

// folder + name with exactly one backslash between them.
std::u16string JoinPath(const std::u16string& folder, const std::u16string& name);
// An ANSI argument in UTF-16 by the thread's code page; null gives empty.
std::u16string FromAnsi(const char* text);
// A debug trace line (on stderr: there is no debugger output here).
void DebugTrace(const char* text);

// The uninstall key's "Inno Setup: App Path"; false when the key cannot be opened.
bool ReadInstallFolder(std::u16string* folder);
// Runs regsvr32 -u -s on the install folder's JextorShl.dll; 0 without the uninstall key, else 1.
int UnregisterShellServer();

// The driver service object's steps, for the exports.
int DriveInstall();
int DriveUninstall();
bool DriverNeedsUpdate();
bool ServiceExists();

// File associations of the object, for the exports.
void AssociateFolder(const std::u16string& installFolder, bool associate);

}  // namespace jxcommon
