// Mount command lines: parsing into a MountRequest and carrying it out.
#include "callback.h"

#include <ui/ui.h>

#include <limits>

namespace calvoro {

namespace {

bool starts_no_case(const WCHAR* text, const WCHAR* prefix) {
  size_t n = 0;
  while (prefix[n]) ++n;
  for (size_t i = 0; i < n; ++i)
    if (!text[i] || ToUpper(std::u16string_view(&text[i], 1)) != ToUpper(std::u16string_view(&prefix[i], 1)))
      return false;
  return true;
}

size_t length(const WCHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

WCHAR upper(WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - 32) : c; }

// A path taken as it stands: UNC, "//", drive-qualified, http and ftp URLs.
bool is_qualified(const WCHAR* arg) {
  size_t n = length(arg);
  if (n >= 2 && ((arg[0] == u'/' && arg[1] == u'/') || (arg[0] == u'\\' && arg[1] == u'\\') || arg[1] == u':'))
    return true;
  return starts_no_case(arg, u"ftp://") || starts_no_case(arg, u"http://");
}

// "X:\..." or "X:/...": a whole local path (a drive-relative one such as d:x.zip stays as given).
bool is_rooted(const WCHAR* arg) {
  return length(arg) >= 3 && arg[1] == u':' && (arg[2] == u'\\' || arg[2] == u'/') &&
         ((arg[0] >= u'A' && arg[0] <= u'Z') || (arg[0] >= u'a' && arg[0] <= u'z'));
}

// Absolute and normal (no "." or ".." parts, one kind of separator), so that one file is one
// path in every comparison, label and list: ./x.zip and ../d/x.zip from d are the same file.
std::u16string normal_path(const std::u16string& path) {
  WCHAR full[MAX_PATH * 2] = {};
  DWORD got = GetFullPathNameW(path.c_str(), MAX_PATH * 2, full, nullptr);
  return got > 0 && got < MAX_PATH * 2 ? std::u16string(full) : path;
}

// The folder a folder mount goes into: made when it stands for the archive's own place, else it
// must be there; a missing one is said so by its name.
bool prepare_mount_folder(WCHAR letter, const std::u16string& folder, bool make) {
  std::u16string inside = folder;
  while (!inside.empty() && inside[0] == u'\\') inside.erase(0, 1);
  if (inside.empty()) return true;
  std::u16string path = std::u16string{letter, u':', u'\\'} + inside;
  DWORD a = GetFileAttributesW(path.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return true;
  if (make && a == INVALID_FILE_ATTRIBUTES && CreateDirectoryW(path.c_str(), nullptr)) {
    MountManager::Instance().NoteMadeFolder(path);
    return true;
  }
  ShowBox(Format(Text(u"NoMntFolder", u"The folder %s cannot be used to map into: it does not exist or is not a folder."),
                 ui::ReadableText(path)),
          u"", MB_OK | MB_ICONERROR);
  return false;
}

}  // namespace

uint64_t ParseSizeValue(const WCHAR* text) {
  if (!text) return 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  bool saturated = false;
  size_t n = length(text);
  if (n > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
    for (size_t i = 2; i < n; ++i) {
      WCHAR c = text[i];
      int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10 : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
      if (d < 0) break;
      if (value > (kMax >> 4)) saturated = true;
      value = (value << 4) | static_cast<uint64_t>(d);
    }
  } else {
    for (size_t i = 0; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i) {
      uint64_t d = static_cast<uint64_t>(text[i] - u'0');
      if (value > (kMax - d) / 10) saturated = true;
      value = value * 10 + d;
    }
  }
  // Past 2^64 - 1 the size stays at the maximum, which every bound then refuses.
  return saturated ? kMax : value;
}

bool HasQvtExtension(const std::u16string& path) {
  std::u16string name = FileNameOf(path);
  size_t dot = name.rfind(u'.');
  return dot != std::u16string::npos && EqualNoCase(name.substr(dot), u".qvt");
}

void ParseMountCommandLine(MountRequest& r, const WCHAR* workDir, int argc, WCHAR** argv) {
  bool actionSet = false;
  for (int i = 0; i < argc; ++i) {
    const WCHAR* arg = argv[i];
    if (!arg) continue;
    if (arg[0] == u'-') {
      const WCHAR* o = arg + 1;
      size_t n = length(o);
      if (starts_no_case(o, u"drv:")) {
        WCHAR c = n > 4 ? upper(o[4]) : 0;
        r.driveLetter = c == u'0' ? kAskLetter : c;
        if (n > 4 + 2) r.mountFolder = std::u16string(o + 4 + 3 <= o + n ? o + 4 + 3 : o + n);
      } else if (starts_no_case(o, u"Part:")) {
        r.partition = -1;
        if (n > 5) {
          int64_t v = 0;
          for (size_t k = 5; k < n && o[k] >= u'0' && o[k] <= u'9' && v <= 0x7FFFFFFF; ++k) v = v * 10 + (o[k] - u'0');
          r.partition = static_cast<int32_t>(v > 0x7FFFFFFF ? 0x7FFFFFFF : v);
        }
      } else if (starts_no_case(o, u"NoWriteBack:")) {
        r.noWriteBack = 1;
      } else if (starts_no_case(o, u"attach:")) {
        r.attach = 1;
      } else if (starts_no_case(o, u"unmount:")) {
        // "-unmount:" ends the parse; the first action wins.
        r.driveLetter = n > 8 ? o[8] : 0;
        if (!actionSet) {
          r.action = MountActionUnmount;
          actionSet = true;
          size_t behind = n - 8;
          if (behind >= 3) r.files.push_back(std::u16string(r.driveLetter == u'\\' ? o + 8 + 2 : o + 8 + 3));
        }
        break;
      } else if (starts_no_case(o, u"unmountall")) {
        if (!actionSet) {
          r.action = MountActionUnmountAll;
          actionSet = true;
          break;
        }
      } else if (starts_no_case(o, u"insertimage:")) {
        r.action = MountActionInsertImage;
        r.driveLetter = n > 12 ? o[12] : 0;
        actionSet = true;
        break;
      } else if (starts_no_case(o, u"reomveimage:")) {
        r.action = MountActionRemoveImage;
        r.driveLetter = n > 12 ? o[12] : 0;
        actionSet = true;
        break;
      } else if (starts_no_case(o, u"sectors:")) {
        r.sizeBytes = ParseSizeValue(o + 8);
      } else {
        if (!r.moreParameters) r.moreParameters = ComPtr<CMoreParameter>::Attach(jx::NewObject<CMoreParameter>());
        r.moreParameters->Add(o);
      }
      continue;
    }
    const bool network = length(arg) >= 2 && ((arg[0] == u'/' && arg[1] == u'/') || (arg[0] == u'\\' && arg[1] == u'\\'));
    if (!network && (is_rooted(arg) || arg[0] == u'/')) {
      // A native absolute path becomes its Windows form, never glued to the work folder.
      r.files.push_back(normal_path(arg));
    } else if (is_qualified(arg)) {
      r.files.push_back(arg);
    } else {
      std::u16string joined = (workDir ? std::u16string(workDir) : std::u16string()) + arg;
      // An URL of another scheme is joined as it stands, never taken apart as folders.
      r.files.push_back(std::u16string_view(arg).find(u"://") == std::u16string_view::npos ? normal_path(joined) : joined);
    }
  }
  // Windows takes "/" as a separator too; the drive's folders are always named with "\".
  for (auto& c : r.mountFolder)
    if (c == u'/') c = u'\\';
  if (r.attach && r.mountFolder.empty() && !r.files.empty()) {
    const std::u16string& f = r.files[0];
    // Without -drv: the archive maps beside itself, on its own drive.
    if (r.driveLetter == 0 && f.size() > 2 && f[1] == u':' && f[2] == u'\\') r.driveLetter = upper(f[0]);
    size_t cut = r.driveLetter == u'\\' ? 1 : 2;
    r.mountFolder = f.size() > cut ? f.substr(cut) : std::u16string();
    // A mount cannot take a file's own place here: the archive shows in the folder named after
    // it, beside it (a.zip: a), made when missing.
    size_t name = r.mountFolder.rfind(u'\\');
    size_t dot = r.mountFolder.rfind(u'.');
    if (dot != std::u16string::npos && (name == std::u16string::npos || dot > name + 1)) r.mountFolder.resize(dot);
    r.folderFromFile = true;
  }
}

int PrepareBlankTarget(MountRequest& r) {
  if (r.files.empty()) {
    if (r.sizeBytes == 0) r.sizeBytes = kBlankDefault;
    if (r.sizeBytes < kBlankMin || r.sizeBytes > kBlankMax) {
      ShowBox(Text(u"OverMem", u"The non-writeback disk cannot be more than 4G or less than 64M!"), u"",
              MB_OK | MB_ICONERROR);
      return -1;
    }
    r.files.push_back(u"");
    return 0;
  }
  if (r.files.size() > 1) return 2;
  const std::u16string& f = r.files[0];
  if (HasQvtExtension(f) && GetFileAttributesW(f.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (CreateBlankQvt(f.c_str(), r.sizeBytes, 0) == S_OK) return 1;
    ShowBox(FileNameOf(f) + Text(u"FailCrted", u" cannot be created!"), u"", MB_OK);
    return -1;
  }
  return 2;
}

int DispatchMountRequest(MountRequest& r) {
  MountManager& m = MountManager::Instance();
  switch (r.action) {
    case MountActionMount: {
      if (r.attach) {
        WCHAR l = upper(r.driveLetter);
        if (!((l >= u'A' && l <= u'Z') || l == u'\\')) return 0;
        if (l != u'\\' && !prepare_mount_folder(l, r.mountFolder, r.folderFromFile)) return 0;
      }
      if (NQVCore::IQVCoreInterface* key = m.FindDrive(r.driveLetter)) {
        m.worker().QueueAddToDrive(key, r.files, r.mountFolder);
        return 1;
      }
      int blank = PrepareBlankTarget(r);
      if (blank < 0) return 0;
      CallbackParams p;
      p.blankSize = r.sizeBytes;
      p.partition = blank == 0 ? -1 : r.partition;
      p.moreParameters = r.moreParameters;
      if (blank == 0) {
        p.formatCode = 1;
        m.worker().QueueNewDrive(u"", NewCoreCallback(p), r.files, r.driveLetter, true);
      } else {
        p.folderMount = r.attach;
        p.noWriteBack = r.noWriteBack;
        m.worker().QueueNewDrive(r.mountFolder, NewCoreCallback(p), r.files, r.driveLetter, true);
      }
      return 1;
    }
    case MountActionUnmount: {
      if (!r.files.empty()) {
        // A folder mount is found by its folder: several may share the host drive's letter.
        NQVCore::IQVCoreInterface* key = m.FindFolderSource(r.driveLetter, r.files[0], nullptr);
        if (!key) {
          key = m.FindDrive(r.driveLetter);
          // A folder that holds no mount names none: another folder's mount on that host stays.
          if (key && !r.files[0].empty() && m.IsFolderMount(key)) return 1;
        }
        if (key && m.SourceCount(key) == 1) m.UnmountDrive(key);
        else m.RemoveSourceAtFolder(r.driveLetter, r.files[0]);
      } else {
        m.UnmountLetter(r.driveLetter);
      }
      return 1;
    }
    case MountActionUnmountAll: m.UnmountAll(false); return 1;
    case MountActionRemoveImage: m.RemoveFirstSource(r.driveLetter); return 1;
    case MountActionInsertImage: {
      std::u16string file;
      if (Prompter().ChooseFile(u"", false, &file) && !file.empty())
        m.worker().QueueAddToDrive(m.FindDrive(r.driveLetter), {file}, u"");
      return 1;
    }
    default: return 1;
  }
}

}  // namespace calvoro
