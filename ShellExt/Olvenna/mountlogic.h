// What the mount plug-in decides, apart from the objects that carry it: the kind of a selected
// path, the own-format test of programs, the mount-point list read, the offered items and the
// command lines they start.
//
// Edge cases, mirrored by the tables of mountlogic_test.cpp:
//   D:\x.partzip                  -> kind 2 (the last three characters count, dot or not)
//   D:\x.001, D:\x.QNC            -> kind 22
//   an existing folder "C:\d"     -> kind 1; "C:\" (3 characters) -> 0
//   a PE32+ or ELF program with a Quz archive behind its overlay record -> mountable 2
//   a PE program with no sections -> 0
#pragma once

#include "../shared/plugbase.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace olvenna {

using namespace win;

enum MountMenuAction : uint32_t {
  kMapNewDrive = 0,
  kMapToDrive = 1,
  kUnmountDrive = 2,
  kInsertImage = 3,
  kEjectImage = 4,
  kQuickMap = 6,
  kUnmountFolder = 7,
};

int ClassifyMountItem(const WCHAR* path);
// 1: a RAR or ZIP archive behind a program head; 2: a Quz archive behind it or at the start.
int IsMountableArchive(const WCHAR* path);

// S_OK when path is an entry of the mount manager's mount-point list; S_FALSE when it is not,
// the list does not exist, or its lock could not be had within waitMs.
HRESULT IsListedMountPoint(std::u16string_view path, DWORD waitMs = 200);

struct Switches {
  bool mountNew = true, mountTo = true, quickMount = true, unmount = true;
};
Switches ReadSwitches(const std::u16string& iniPath);

struct Selection {
  size_t fileCount = 0;
  int firstKind = 0;
  std::u16string firstPath;
  std::u16string firstFolder;      // with its trailing backslash
  std::vector<std::u16string> files;  // full paths of the selected items of a non-zero kind
  bool refused = false;            // a path the plug-in offers nothing for (too long, or unsafe)
};
Selection Select(const std::vector<std::u16string>& paths);

struct SelectionEnv {
  Switches switches;
  std::function<bool(WCHAR letter)> isVirtualDrive;
  std::function<bool(const std::u16string& path)> isMountPoint;
  std::function<UINT(const std::u16string& root)> driveType;
  std::function<std::u16string(const WCHAR* key, const WCHAR* english)> text;
};

// 0: map items; 1: a folder of a virtual drive; 2: a folder with an archive mounted into it.
int SelectionKind(const Selection& s, const SelectionEnv& env);

// The folder quick map shows the archive in ("Z:\d\a" for Z:\d\a.zip), or empty when it is not
// offered: the name is taken by a file or a non-empty folder, or the path would be too long.
std::u16string QuickMapFolder(const Selection& s);

struct MenuItem {
  std::u16string text;
  int orderKey = 0;
  MountMenuAction action = kMapNewDrive;
};
std::vector<MenuItem> BuildItems(const Selection& s, const SelectionEnv& env);

// The status-bar text of an action.
std::u16string HelpText(MountMenuAction action, const Selection& s, const SelectionEnv& env);

// The exact command line of an action and the folder it starts in (empty: the host's).
std::u16string CommandLine(const std::u16string& program, MountMenuAction action, const Selection& s);
std::u16string WorkingFolder(MountMenuAction action, const Selection& s);

}  // namespace olvenna
