/*
 * Turns a shell selection into archive menu items and the command lines they run. InitSelection
 * checks the paths and records the first file's folder and any drop folder. SelectionKind
 * classifies the files through a detection callback, ItemFlags picks item bits from that kind, the
 * ini switches and drop mode, and BuildItems turns the bits into texts, targets and order keys.
 * CommandLine assembles an item's line from the program, the selection and the file part from
 * FilesArgument, which moves to a private list file written by WriteListFile once the inline list
 * reaches kListFileFrom characters.
 */
#include "menulogic.h"

#include <win/file.h>
#include <win/path.h>
#include <win/printf.h>
#include <win/process.h>
#include <win/profile.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace sennet {

using shellplug::kMaxPath;

namespace {

// True only for a bare drive such as "C:", which is what firstFolder holds for a file at a root.
bool at_drive_root(const std::u16string& folder) { return folder.size() == 2 && folder[1] == u':'; }

// The folder for -o: and -s:; a bare "C:" would mean C:'s current folder.
std::u16string out_folder(const Selection& s) {
  return at_drive_root(s.firstFolder) ? s.firstFolder + u"\\" : s.firstFolder;
}

// "C:\d\a.zip" -> "C:\d\"
std::u16string folder_part(const std::u16string& path) {
  size_t slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
}

// Drops only the last extension: "a.tar.gz" gives "a.tar", and a name without a dot is kept whole.
std::u16string stem(std::u16string_view name) {
  size_t dot = name.rfind(u'.');
  return std::u16string(dot == std::u16string_view::npos ? name : name.substr(0, dot));
}

// A translated text may lack an accelerator; one without '&' gets "(&X)" appended, so "Browse"
// with 'O' becomes "Browse(&O)".
std::u16string with_accelerator(std::u16string text, char16_t letter) {
  if (text.find(u'&') == std::u16string::npos) text += std::u16string(u"(&") + letter + u")";
  return text;
}

// Option and value are quoted as one argument and followed by a space, so tokens can be
// concatenated directly.
std::u16string quoted_token(const std::u16string& option, const std::u16string& value) {
  return win::QuoteArgument(option + value, true) + u" ";
}

}  // namespace

Switches ReadSwitches(const std::u16string& ini) {
  // Any value other than exactly 1 turns a switch off; a missing key falls back to the given
  // default.
  auto on = [&](const WCHAR* key, int def) { return GetPrivateProfileIntW(u"ContextMenu", key, def, ini.c_str()) == 1; };
  Switches s;
  s.extractTo = on(u"ExtractTo", 1);
  s.extractHere = on(u"ExtractHere", 1);
  s.extractToFolder = on(u"ExtractToFolder", 0);
  s.smartExtract = on(u"SmartExtract", 1);
  s.compressTo = on(u"CompressTo", 1);
  s.compressToZip = on(u"CompressToArchiveZip", 1);
  s.browse = on(u"BrowseArchive", 1);
  return s;
}

HRESULT InitSelection(Selection* s, const std::vector<std::u16string>& paths, const std::u16string* dropFolder) {
  // Cleared before the checks, so an E_FAIL return leaves an empty file list.
  s->files.clear();
  s->dropMode = dropFolder != nullptr;
  s->dropFolder = dropFolder ? *dropFolder : std::u16string();
  // A first path of three characters is taken as a drive root such as "C:\", which gets no menu.
  if (paths.empty() || paths[0].size() == 3) return E_FAIL;
  // One over-long or unsuitable path rejects the whole selection, not just that file.
  for (const std::u16string& p : paths)
    if (p.size() >= kMaxPath || !shellplug::PathArgOk(p)) return E_FAIL;
  if (s->dropMode && (s->dropFolder.size() >= kMaxPath || !shellplug::PathArgOk(s->dropFolder))) return E_FAIL;
  s->files = paths;
  size_t slash = paths[0].rfind(u'\\');
  // No trailing backslash is kept: "C:\d\a.zip" gives "C:\d" and "C:\a.zip" gives "C:".
  s->firstFolder = slash == std::u16string::npos ? std::u16string() : paths[0].substr(0, slash);
  return S_OK;
}

int SelectionKind(const std::vector<std::u16string>& files, const std::function<int(const std::u16string&)>& detect) {
  // For a single file, detect 0 means a non-archive (kind 1); codes 2, 4, 6 and 8 give kind 2; any
  // other code means kind 0.
  if (files.size() == 1) {
    int code = detect(files[0]);
    if (code == 0) return 1;
    return code == 2 || code == 4 || code == 6 || code == 8 ? 2 : 0;
  }
  // With several files, one non-archive makes the whole selection kind 1; otherwise it is kind 2
  // whatever the codes.
  for (const std::u16string& f : files)
    if (detect(f) == 0) return 1;
  return 2;
}

// Example with default switches: kind 0 and one file give 1|2|8|256 = 267; in drop mode
// extract-here and browse are cleared, leaving 9.
unsigned ItemFlags(int kind, size_t fileCount, bool dropMode, const Switches& sw) {
  unsigned flags = 0;
  if (kind == 1) {
    if (sw.compressTo) flags |= kCompressTo;
    if (sw.compressToZip) flags |= kCompressToZip;
  } else {
    if (sw.extractTo) flags |= kExtractTo;
    if (sw.extractHere) flags |= kExtractHere;
    if (sw.extractToFolder) flags |= kExtractToFolder;
    if (sw.smartExtract) flags |= kSmartExtract;
    if (fileCount == 1 && sw.browse) flags |= kBrowse;
    if (kind == 2 && sw.compressTo) flags |= kCompressTo;
  }
  if (dropMode) flags &= ~static_cast<unsigned>(kExtractHere | kExtractToFolder | kBrowse);
  return flags;
}

std::vector<MenuItem> BuildItems(unsigned flags, const Selection& s, const Lookup& lookup) {
  std::vector<MenuItem> items;
  if (s.files.empty()) return items;
  auto text_of = [&](const WCHAR* key, const WCHAR* english) {
    std::u16string t = english;
    if (lookup) lookup(key, &t);
    return t;
  };
  const std::u16string& first = s.files[0];
  std::u16string_view firstName = shellplug::LastComponent(first);
  auto add = [&](int command, std::u16string text, char16_t letter, std::u16string argument = {}) {
    MenuItem item;
    item.command = command;
    item.text = with_accelerator(std::move(text), letter);
    item.argument = std::move(argument);
    items.push_back(std::move(item));
  };
  if (flags & kExtractTo) add(kExtractTo, text_of(u"ExtractTo", u"Extr&act ..."), u'A');
  if (flags & kExtractHere) add(kExtractHere, text_of(u"ExtractToHere", u"E&xtract here"), u'X');
  if (flags & kExtractToFolder) {
    std::u16string name = shellplug::ArchiveFolderName(stem(firstName));
    // The target sits beside the first file: "C:\d\a.zip" gives "C:\d\" plus the ArchiveFolderName
    // of the stem plus "\".
    std::u16string target = folder_part(first) + name + u"\\";
    // A cut target names another folder.
    if (target.size() < kMaxPath)
      add(kExtractToFolder, text_of(u"Extract", u"&Extract to") + u" \"" + name + u"\\\"", u'E', target);
  }
  if (flags & kSmartExtract) {
    if (s.files.size() == 1)
      add(kSmartExtract, text_of(u"SmartExtract", u"&Smart extract here"), u'S');
    else
      add(kSmartExtract, text_of(u"SmartExtractMore", u"&Smart extract each archive to separate folder"), u'S');
  }
  if (flags & kCompressTo) add(kCompressTo, text_of(u"ComptressToP", u"&Compress to..."), u'C');
  if (flags & kCompressToZip) {
    // The zip name is the first file's stem, its full name if it is a folder, or for several files
    // the name of their folder unless that folder is a drive root.
    std::u16string name = stem(firstName);
    if (PathIsDirectoryW(first.c_str())) name = std::u16string(firstName);
    if (s.files.size() > 1 && !at_drive_root(s.firstFolder)) name = std::u16string(shellplug::LastComponent(s.firstFolder));
    std::u16string target;
    // In drop mode the zip goes into the drop folder, with a backslash added when missing;
    // otherwise it goes beside the first file.
    if (s.dropMode) {
      target = s.dropFolder;
      if (target.empty() || target.back() != u'\\') target += u'\\';
      target += name + u".zip";
    } else {
      target = folder_part(first) + name + u".zip";
    }
    if (target.size() < kMaxPath)
      add(kCompressToZip, text_of(u"ComptressToH", u"Com&press to") + u" \"" + name + u".zip\"", u'P', target);
  }
  if (flags & kBrowse) add(kBrowse, text_of(u"BreowserIn", u"Br&owse") + u" \"" + std::u16string(firstName) + u"\"", u'O');
  // Browse always sorts at 900; the rest take 2000 plus their position, so extract-to,
  // extract-here, smart extract and browse get 2000, 2001, 2002 and 900.
  for (size_t k = 0; k < items.size(); ++k)
    items[k].orderKey = items[k].command == kBrowse ? 900 : 2000 + static_cast<int>(k);
  return items;
}

std::u16string FileList(const std::vector<std::u16string>& files) {
  std::u16string list;
  for (const std::u16string& f : files) list += win::QuoteArgument(f, true) + u" ";
  return list;
}

std::u16string ListFileTokens(const std::u16string& listPath, size_t count) {
  std::string n = std::to_string(count);
  return quoted_token(u"-t:", listPath) + quoted_token(u"-n:", std::u16string(n.begin(), n.end()));
}

HRESULT FilesArgument(const std::vector<std::u16string>& files, std::u16string* out) {
  std::u16string list = FileList(files);
  // A quoted list of 1499 characters stays inline; at 1500 the files go through a list file and
  // only the -t: and -n: tokens appear.
  if (list.size() < kListFileFrom) {
    *out = std::move(list);
    return S_OK;
  }
  std::u16string listPath;
  if (WriteListFile(files, &listPath) != S_OK) return E_FAIL;
  *out = ListFileTokens(listPath, files.size());
  return S_OK;
}

std::u16string CommandLine(const std::u16string& program, const MenuItem& item, const Selection& s,
                           const std::u16string& files) {
  std::u16string head = u"\"" + program + u"\" ";
  // In drop mode, extract-to and compress-to also get -ModifiablePath: with the drop folder; the
  // other items ignore it.
  std::u16string modifiable = s.dropMode ? u" " + quoted_token(u"-ModifiablePath:", s.dropFolder) : std::u16string();
  switch (item.command) {
    case kExtractTo:
      return head + u"-E " + files + modifiable;
    case kExtractHere:
      // Output goes to the first file's folder, with a backslash restored for a root, so "C:"
      // becomes "C:\".
      return head + u"-E " + files + quoted_token(u"-o:", out_folder(s));
    case kExtractToFolder:
      return head + u"-E " + files + quoted_token(u"-o:", item.argument);
    case kSmartExtract:
      return head + u"-E " + files + quoted_token(u"-s:", s.dropMode ? s.dropFolder : out_folder(s));
    case kCompressTo:
      return head + u"-C " + files + modifiable;
    case kCompressToZip:
      return head + u"-C " + files + quoted_token(u"-o:", item.argument);
    case kBrowse:
      return head + u"-B " + files;
    default:
      return {};
  }
}

HRESULT WriteListFile(const std::vector<std::u16string>& files, std::u16string* path) {
  WCHAR temp[kMaxPath];
  DWORD n = GetTempPathW(kMaxPath, temp);
  // Zero means failure, and a value of kMaxPath or more means the buffer was too small; either way
  // no list file is written.
  if (n == 0 || n >= kMaxPath) return E_FAIL;
  std::u16string folder = std::u16string(temp, n) + u"Jextor Driver";
  std::string native;
  if (!detail::native_path_of(folder.c_str(), &native)) return E_FAIL;
  // In a shared temporary folder another user could own this folder and read or swap the list:
  // it must be ours alone, and the file new.
  if (mkdir(native.c_str(), 0700) != 0 && errno != EEXIST) return E_FAIL;
  // O_NOFOLLOW and O_DIRECTORY make the open fail on a symbolic link or a non-folder, so the
  // checks below apply to the folder actually opened.
  int dir = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return E_FAIL;
  struct stat st;
  // The folder must belong to the effective user; fchmod then narrows its access to that user even
  // if it already existed with looser modes.
  if (fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || fchmod(dir, 0700) != 0) {
    close(dir);
    return E_FAIL;
  }
  std::string bytes = "\xFF\xFE";
  for (const std::u16string& f : files) {
    for (char16_t c : f + u"\r\r\n") {
      bytes.push_back(static_cast<char>(c & 0xFF));
      bytes.push_back(static_cast<char>(c >> 8));
    }
  }
  std::random_device rd;
  // The search starts at a random point in the 16-bit space, tries each number at most once and
  // skips 0.
  unsigned start = rd() & 0xFFFF;
  HRESULT hr = E_FAIL;
  for (unsigned i = 0; i < 0x10000 && hr == E_FAIL; ++i) {
    unsigned number = (start + i) & 0xFFFF;
    if (number == 0) continue;
    char name[16];
    std::snprintf(name, sizeof name, "QVT%04X.tmp", number);
    // O_EXCL makes the file new: an existing name moves to the next number, while any other error
    // ends the search with E_FAIL.
    int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    size_t done = 0;
    // Retries after EINTR and continues after partial writes; a zero or failed write stops early
    // and is caught by the size check.
    while (done < bytes.size()) {
      ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    bool ok = close(fd) == 0 && done == bytes.size();
    if (!ok) {
      unlinkat(dir, name, 0);  // never left half-written as if whole
      break;
    }
    *path = folder + u"\\" + std::u16string(name, name + 11);
    hr = S_OK;
  }
  close(dir);
  return hr;
}

}  // namespace sennet
