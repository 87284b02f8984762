/*
 * Decides the mount entries of the context menu and turns the chosen one into a call of the mount
 * program. Select classifies each path by folder, suffix or file content and keeps the mountable
 * ones; SelectionKind uses the SelectionEnv callbacks to tell a single virtual-drive folder or
 * mount point; BuildItems turns both into keyed items under the ContextMenu switches. HelpText,
 * CommandLine and WorkingFolder then give the chosen action's help, program line and start folder.
 * IsListedMountPoint checks a path against the list of mount points shared in named memory.
 */
#include "mountlogic.h"

#include <archivetype.h>
#include <quzformat.h>
#include <win/error.h>
#include <win/file.h>
#include <win/handle.h>
#include <win/mapping.h>
#include <win/path.h>
#include <win/printf.h>
#include <win/process.h>
#include <win/profile.h>
#include <win/string.h>
#include <win/sync.h>

#include <algorithm>
#include <cstring>

namespace olvenna {

using shellplug::SameText;

namespace {

// The list is a named mapping: a 32-bit count, then slots of kSlotBytes, each holding kSlotChars
// UTF-16 characters, at most kListMax of them.
constexpr const WCHAR* kListName = u"{2BBED632-A496-44b6-B4D3-000000000000}_JextorFileMap";
// The mount manager guards the list with a mutex of this name (a holder that dies frees it).
constexpr const WCHAR* kLockName = u"{71B6C20B-A15D-4da4-93B8-000000000000}_JextorEvent";
constexpr uint32_t kListMax = 200;
constexpr size_t kSlotBytes = 520;
constexpr size_t kSlotChars = 260;

// Compares case-insensitively and needs no dot: "a.zip" and "azip" both end with "zip".
bool ends_with(std::u16string_view path, std::u16string_view tail) {
  return path.size() >= tail.size() && SameText(path.substr(path.size() - tail.size()), tail);
}

struct Suffix {
  const char16_t* tail;
  int kind;
};
// Checked in order, and the first suffix that matches wins; several suffixes share a kind.
constexpr Suffix kSuffixes[] = {
    {u"zip", 2},  {u"rar", 3},  {u"iso", 6},  {u"bin", 5},  {u"mdf", 19}, {u"mds", 12}, {u"mnt", 4},
    {u"bw5", 7},  {u"bwt", 8},  {u"ccd", 9},  {u"cue", 10}, {u"isz", 11}, {u"nrg", 13}, {u"pdi", 14},
    {u"pfc", 15}, {u"quz", 17}, {u"wim", 17}, {u"img", 21}, {u"vcd", 6},  {u"qvt", 16},
};
// Unlike the suffixes, these must match the whole text after the last dot.
constexpr const char16_t* kKind22[] = {u"001", u"ape", u"flac", u"wv", u"vhd", u"vmdk", u"vdi", u"qnc"};

// Compares strlen(sig) bytes, so the caller's buffer must be at least that long; the callers use
// 5-byte buffers for signatures of up to 4 bytes.
bool starts(const uint8_t* b, const char* sig) { return std::memcmp(b, sig, std::strlen(sig)) == 0; }

// Succeeds only when exactly size bytes were read.
bool read_at(quz::InFile* f, uint64_t pos, uint8_t* out, size_t size) {
  size_t got = 0;
  return SUCCEEDED(f->ReadAt(pos, out, size, &got)) && got == size;
}

// Falls back to the English text when the environment has no translation callback.
std::u16string drive_text(const SelectionEnv& env, const WCHAR* key, const WCHAR* english) {
  return env.text ? env.text(key, english) : std::u16string(english);
}

}  // namespace

// The order matters: a folder is tested first, but only for paths of 4 or more characters, so
// "C:\" returns 0 instead of 1; then the suffixes, then the content of .exe files, then the
// extension list.
int ClassifyMountItem(const WCHAR* path) {
  std::u16string_view p(path ? path : u"");
  if (p.size() >= 4) {
    DWORD a = GetFileAttributesW(path);
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return 1;
  }
  if (p.size() <= 3) return 0;
  for (const Suffix& s : kSuffixes)
    if (ends_with(p, s.tail)) return s.kind;
  // An .exe counts only when its content holds an archive of either kind.
  if (ends_with(p, u"exe")) {
    int m = IsMountableArchive(path);
    return m == 1 || m == 2 ? 18 : 0;
  }
  size_t dot = p.rfind(u'.');
  if (dot != std::u16string_view::npos) {
    std::u16string_view ext = p.substr(dot + 1);
    for (const char16_t* k : kKind22)
      if (SameText(ext, k)) return 22;
  }
  return 0;
}

// Returns 0 for a file that cannot be opened or holds no known archive, 1 for the heads of the
// first archive group and 2 for the QUZ/KUZ heads; a file shorter than 5 bytes is compared against
// the zeros left in head.
int IsMountableArchive(const WCHAR* path) {
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  int result = 0;
  {
    // The reader is destroyed at the block's end, before the handle it reads through is closed.
    std::unique_ptr<quz::InFile> f = NQVEngine::HandleInFile(h);
    uint8_t head[5] = {};
    size_t got = 0;
    if (SUCCEEDED(f->ReadAt(0, head, 5, &got)) && got > 0) {
      bool program = starts(head, "MZ") || starts(head, "\x7F" "ELF");
      if (program) {
        // Our self-extractors are ELF programs; PE heads are measured by their optional header.
        uint64_t e = 0;
        uint8_t at[5] = {};
        if (quz::FindProgramEnd(f.get(), &e) == S_OK && read_at(f.get(), e, at, 5)) {
          if (starts(at, "Rar!") || starts(at, "PK")) {
            result = 1;
          } else {
            // When no archive starts right at the program's end, the first 4 bytes there are read
            // as a length l in host byte order, and the QUZ/KUZ head is looked for 4 + l bytes
            // further on.
            uint32_t l = 0;
            std::memcpy(&l, at, 4);
            uint8_t q[5] = {};
            if (read_at(f.get(), e + 4 + l, q, 5) && (starts(q, "QUZ") || starts(q, "KUZ"))) result = 2;
          }
        }
      } else if (starts(head, "QUZ") || starts(head, "KUZ")) {
        result = 2;
      } else if (starts(head, "Rar!") || starts(head, "PK") || starts(head, "7z") || starts(head, "MSCF")) {
        result = 1;
      }
    }
  }
  CloseHandle(h);
  return result;
}

// S_OK when the path equals an entry exactly, case included; S_FALSE when there is no list, no
// lock within waitMs, or no match.
HRESULT IsListedMountPoint(std::u16string_view path, DWORD waitMs) {
  HANDLE map = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, kListName);
  if (!map) return S_FALSE;
  auto* view = static_cast<const uint8_t*>(MapViewOfFile(map, FILE_MAP_READ, 0, 0, 0));
  if (!view) {
    CloseHandle(map);
    return S_FALSE;
  }
  MEMORY_BASIC_INFORMATION info = {};
  // The mapped region's size bounds the readable slots: a 4096-byte region holds (4096 - 4) / 520
  // = 7 whole slots.
  size_t size = VirtualQuery(view, &info, sizeof info) ? info.RegionSize : 0;
  HRESULT hr = S_FALSE;
  // Opens the manager's mutex or creates it; an owner that died leaves it abandoned, which still
  // counts as taken.
  HANDLE lock = CreateMutexW(nullptr, FALSE, kLockName);
  if (lock && size >= 4) {
    DWORD w = WaitForSingleObject(lock, waitMs);
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED_0) {
      uint32_t count = 0;
      std::memcpy(&count, view, 4);
      // Neither count nor an entry's NUL is trusted: the list lives in memory any process of
      // the user can write.
      count = std::min<uint32_t>(count, kListMax);
      count = std::min<uint32_t>(count, static_cast<uint32_t>((size - 4) / kSlotBytes));
      WCHAR entry[kSlotChars];
      for (uint32_t i = 0; i < count && hr != S_OK; ++i) {
        std::memcpy(entry, view + 4 + i * kSlotBytes, sizeof entry);
        size_t n = 0;
        while (n < kSlotChars && entry[n]) ++n;
        if (std::u16string_view(entry, n) == path) hr = S_OK;
      }
      ReleaseMutex(lock);
    }
  }
  if (lock) CloseHandle(lock);
  UnmapViewOfFile(view);
  CloseHandle(map);
  return hr;
}

// A missing file or key reads as 1, so each entry is on unless set to 0.
Switches ReadSwitches(const std::u16string& ini) {
  auto on = [&](const WCHAR* key) { return GetPrivateProfileIntW(u"ContextMenu", key, 1, ini.c_str()) != 0; };
  Switches s;
  s.mountNew = on(u"MountNew");
  s.mountTo = on(u"MountTo");
  s.quickMount = on(u"QuickMount");
  s.unmount = on(u"Unmount");
  return s;
}

// firstFolder keeps its trailing backslash: "C:\a\b.iso" gives "C:\a\"; a path without a backslash
// gives an empty folder.
Selection Select(const std::vector<std::u16string>& paths) {
  Selection s;
  s.fileCount = paths.size();
  if (paths.empty()) return s;
  s.firstPath = paths[0];
  size_t slash = s.firstPath.rfind(u'\\');
  s.firstFolder = slash == std::u16string::npos ? std::u16string() : s.firstPath.substr(0, slash + 1);
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::u16string& p = paths[i];
    // One over-long or unusable path refuses the whole selection, which BuildItems then turns into
    // an empty menu.
    if (p.size() >= shellplug::kMaxPath || !shellplug::PathArgOk(p)) s.refused = true;
    int kind = ClassifyMountItem(p.c_str());
    if (i == 0) s.firstKind = kind;
    // Full paths: a bare name could read as an option, and names of other folders would be
    // looked for in the first one.
    if (kind != 0) s.files.push_back(p);
  }
  return s;
}

// 0 unless exactly one path is selected and the Unmount switch is on; 1 when the folder's drive
// letter is a virtual drive, even for a folder below its root; 2 for a listed mount point.
int SelectionKind(const Selection& s, const SelectionEnv& env) {
  if (s.fileCount != 1 || !env.switches.unmount) return 0;
  DWORD a = GetFileAttributesW(s.firstPath.c_str());
  // A drive without a medium is not ready, and still a drive: its root counts as a folder.
  if (a == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_NOT_READY) a = FILE_ATTRIBUTE_DIRECTORY;
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) return 0;
  if (!s.firstFolder.empty() && env.isVirtualDrive && env.isVirtualDrive(s.firstFolder[0])) return 1;
  if (env.isMountPoint && env.isMountPoint(s.firstPath)) return 2;
  return 0;
}

// The folder beside the file, named after it without its last extension and cleaned; it is
// returned only when it does not exist yet or is an empty folder, and any other error, a file, or
// a non-empty folder gives an empty result.
std::u16string QuickMapFolder(const Selection& s) {
  std::u16string_view name = shellplug::LastComponent(s.firstPath);
  size_t dot = name.rfind(u'.');
  if (dot != std::u16string_view::npos) name = name.substr(0, dot);
  std::u16string clean = shellplug::ArchiveFolderName(name);
  if (clean.empty() || s.firstFolder.empty()) return {};
  std::u16string folder = s.firstFolder + clean;
  if (folder.size() >= shellplug::kMaxPath || !shellplug::PathArgOk(folder)) return {};
  DWORD a = GetFileAttributesW(folder.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_FILE_NOT_FOUND ? folder : std::u16string();
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return {};
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileW((folder + u"\\*").c_str(), &fd);
  bool empty = true;
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::u16string_view n(fd.cFileName);
      if (n != u"." && n != u"..") empty = false;
    } while (empty && FindNextFileW(find, &fd));
    FindClose(find);
  }
  return empty ? folder : std::u16string();
}

// Items placed by position get key 1000 plus their index, so keys shift with the switches: with
// MountNew off and MountTo on, "Map to..." gets 1000; the unmount items keep their fixed keys 1005
// and 1006.
std::vector<MenuItem> BuildItems(const Selection& s, const SelectionEnv& env) {
  std::vector<MenuItem> items;
  if (s.refused || s.fileCount == 0) return items;
  auto add = [&](std::u16string text, int key, MountMenuAction action) {
    items.push_back({std::move(text), key, action});
  };
  int kind = SelectionKind(s, env);
  std::u16string unmount = drive_text(env, u"Unmnt", u"&Unmount");
  if (kind == 1) {
    if (env.driveType && env.driveType(s.firstPath) == DRIVE_CDROM) {
      // Whether the drive's root exists chooses between ejecting and inserting an image.
      if (PathFileExistsW(s.firstFolder.c_str()))
        add(drive_text(env, u"RemovImg", u"Eject image"), 1000 + static_cast<int>(items.size()), kEjectImage);
      else
        add(drive_text(env, u"InstImg", u"Insert image"), 1000 + static_cast<int>(items.size()), kInsertImage);
    }
    add(unmount + u" " + s.firstPath.substr(0, 1) + u":", 1005, kUnmountDrive);
  } else if (kind == 2) {
    add(unmount + u" " + std::u16string(shellplug::LastComponent(s.firstPath)), 1006, kUnmountFolder);
  } else if (!s.files.empty()) {
    if (env.switches.mountNew)
      add(drive_text(env, u"MNT_NEW", u"&Map to new drive"), 1000 + static_cast<int>(items.size()), kMapNewDrive);
    if (env.switches.mountTo)
      add(drive_text(env, u"MNT_TO", u"Map &to..."), 1000 + static_cast<int>(items.size()), kMapToDrive);
    // Quick map is offered only for one file of kind 2 or 17 with a usable folder beside it.
    if (env.switches.quickMount && (s.firstKind == 2 || s.firstKind == 17) && s.fileCount == 1 &&
        !QuickMapFolder(s).empty())
      add(drive_text(env, u"QCKMNT", u"&Quick map"), 1000 + static_cast<int>(items.size()), kQuickMap);
  }
  return items;
}

std::u16string HelpText(MountMenuAction action, const Selection& s, const SelectionEnv& env) {
  switch (action) {
    case kUnmountDrive:
      // Empty when the selection has no folder part, since no drive letter can be taken from it.
      return s.firstFolder.empty() ? std::u16string() : u"Unmount " + s.firstFolder.substr(0, 1) + u":";
    case kMapToDrive:
      return drive_text(env, u"MNT_TO", u"Map to...");
    case kMapNewDrive:
      return drive_text(env, u"MNT_ANEW", u"Map file to a new drive");
    default:
      return {};
  }
}

// The program is quoted and followed by -M; drive actions name the letter taken from firstFolder's
// first character.
std::u16string CommandLine(const std::u16string& program, MountMenuAction action, const Selection& s) {
  std::u16string line = u"\"" + program + u"\" -M ";
  std::u16string letter = s.firstFolder.substr(0, 1);
  switch (action) {
    case kUnmountDrive:
      return line + u"-unmount:" + letter;
    case kInsertImage:
      return line + u"-insertimage:" + letter;
    case kEjectImage:
      return line + u"-reomveimage:" + letter;
    case kUnmountFolder:
      return line + win::QuoteArgument(u"-unmount:" + s.firstPath, true);
    case kMapNewDrive:
    case kMapToDrive:
    case kQuickMap:
      // Each file is quoted and followed by a space, so "-drv:0" or "-attach: " comes after the
      // last file.
      for (const std::u16string& f : s.files) line += win::QuoteArgument(f, true) + u" ";
      if (action == kMapToDrive) line += u"-drv:0";
      // A file cannot become a folder here, so the archive shows in a folder beside it.
      if (action == kQuickMap) line += u"-attach: " + win::QuoteArgument(u"-drv:" + QuickMapFolder(s), true);
      return line;
  }
  // Reached only by action values the switch does not name: just the program and -M.
  return line;
}

std::u16string WorkingFolder(MountMenuAction action, const Selection& s) {
  // A process whose folder is inside the drive would keep a FUSE drive busy while it goes.
  if (action == kUnmountDrive || action == kInsertImage || action == kEjectImage) return {};
  // Other actions start in the first file's folder while it is still a directory; otherwise the
  // result is empty.
  return !s.firstFolder.empty() && PathIsDirectoryW(s.firstFolder.c_str()) ? s.firstFolder : std::u16string();
}

}  // namespace olvenna
