// The saves kept for a later start: their folder, records and placing.
#include "kept.h"

#include <win/env.h>
#include <win/error.h>
#include <win/file.h>
#include <win/handle.h>
#include <win/namefit.h>
#include <win/names.h>
#include <win/path.h>
#include <win/process.h>
#include <win/profile.h>
#include <win/string.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace jxkept {

using namespace win;

namespace {

constexpr WCHAR kSection[] = u"Kept";
constexpr DWORD kValueChars = 32768;  // a native path may be 4,095 bytes, a why text long
constexpr ULONG kNameTries = 65536;

bool exists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::u16string read_value(const std::u16string& record, const WCHAR* key) {
  std::u16string value(kValueChars, u'\0');
  const DWORD n = GetPrivateProfileStringW(kSection, key, u"", value.data(), kValueChars, record.c_str());
  value.resize(n);
  return value;
}

// A value is one line of the record.
std::u16string one_line(std::u16string text) {
  for (auto& c : text)
    if (c == u'\r' || c == u'\n') c = u' ';
  return text;
}

// What makes the archive the one the changes were made on; empty when it is gone.
std::u16string identity_of(const std::u16string& path) {
  std::string native;
  struct stat st {};
  if (!detail::native_path_of(path.c_str(), &native) || stat(native.c_str(), &st) != 0) return {};
  char text[128];
  std::snprintf(text, sizeof text, "%llu:%llu:%lld:%lld.%09ld", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
  return Utf8ToUtf16(text);
}

// The process that made a stem (<time>-<pid>-<n>) still runs.
bool maker_alive(const std::u16string& name) {
  const size_t first = name.find(u'-');
  const size_t second = first == std::u16string::npos ? first : name.find(u'-', first + 1);
  if (second == std::u16string::npos) return false;
  const std::string pid = Utf16ToUtf8(name.substr(first + 1, second - first - 1));
  char* end = nullptr;
  const long value = std::strtol(pid.c_str(), &end, 10);
  if (pid.empty() || *end || value <= 0) return false;
  if (static_cast<DWORD>(value) == GetCurrentProcessId()) return true;
  return kill(static_cast<pid_t>(value), 0) == 0 || errno == EPERM;
}

bool ends_with(const std::u16string& text, std::u16string_view tail) {
  return text.size() >= tail.size() && std::u16string_view(text).substr(text.size() - tail.size()) == tail;
}

// The bytes of a file reach the disk before it takes a name that says it is complete.
bool flush_file(const std::u16string& path) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  const bool ok = FlushFileBuffers(f);
  CloseHandle(f);
  return ok;
}

// NAME.kept.EXT, NAME.kept1.EXT, ... beside the archive: the first name not taken.
std::u16string beside_name(const std::u16string& archive, ULONG n) {
  const size_t sep = archive.find_last_of(u"\\/");
  size_t dot = archive.rfind(u'.');
  if (dot == std::u16string::npos || (sep != std::u16string::npos && dot < sep) || dot == sep + 1) dot = archive.size();
  const size_t at = sep == std::u16string::npos ? 0 : sep + 1;
  const std::u16string tail = u".kept" + (n ? Utf8ToUtf16(std::to_string(n)) : std::u16string()) + archive.substr(dot);
  // A name near 255 bytes gives up the end of its stem, so that the whole name fits.
  const size_t tailBytes = detail::native_name_from_windows(tail).size();
  std::u16string stem = archive.substr(at, dot - at);
  if (tailBytes < detail::kMaxNativeName) stem = detail::name_start_within(stem, detail::kMaxNativeName - tailBytes);
  return archive.substr(0, at) + stem + tail;
}

// The archive's path as its UTF-16 code units in hex: a record is read back as UTF-8 or ANSI
// text, and a name's bytes that are not UTF-8 (kept as U+DC80-U+DCFF) would come back as
// other characters ("n\xff.quz" as "n\u00ff.quz").
std::u16string units_of(const std::u16string& text) {
  std::string hex;
  char unit[5];
  for (WCHAR c : text) {
    std::snprintf(unit, sizeof unit, "%04X", static_cast<unsigned>(c));
    hex += unit;
  }
  return Utf8ToUtf16(hex);
}

std::u16string from_units(const std::u16string& hex) {
  std::u16string text;
  if (hex.size() % 4) return {};
  for (size_t i = 0; i < hex.size(); i += 4) {
    unsigned value = 0;
    for (size_t k = i; k < i + 4; ++k) {
      const WCHAR c = hex[k];
      const int digit = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
      if (digit < 0) return {};
      value = value * 16 + static_cast<unsigned>(digit);
    }
    text += static_cast<WCHAR>(value);
  }
  return text;
}

void copy_permissions(const std::u16string& from, const std::u16string& to) {
  std::string a, b;
  struct stat st {};
  if (detail::native_path_of(from.c_str(), &a) && detail::native_path_of(to.c_str(), &b) && stat(a.c_str(), &st) == 0)
    chmod(b.c_str(), st.st_mode & 07777);
}

}  // namespace

std::u16string KeptFolder(bool create) {
  WCHAR data[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | (create ? CSIDL_FLAG_CREATE : 0), nullptr, 0, data) != S_OK)
    return {};
  std::u16string folder = data;
  if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
  folder += u"Jextor Driver\\Kept";
  if (!create) return folder + u"\\";
  const int made = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) return {};
  // The person's files: theirs alone to read.
  std::string native;
  if (detail::native_path_of(folder.c_str(), &native)) chmod(native.c_str(), 0700);
  return folder + u"\\";
}

std::u16string NewKeptPath() {
  const std::u16string folder = KeptFolder(true);
  if (folder.empty()) return {};
  static std::atomic<unsigned> counter{0};
  const time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  for (ULONG tries = 0; tries < kNameTries; ++tries) {
    const std::string stem = std::string(stamp) + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
    const std::u16string path = folder + Utf8ToUtf16(stem) + u".quz.part";
    if (!exists(path) && !exists(folder + Utf8ToUtf16(stem) + u".ini")) return path;
  }
  return {};
}

bool CommitKept(const std::u16string& partPath, const std::u16string& archive, const std::u16string& why,
                KeptSave* kept) {
  KeptSave save;
  if (!ends_with(partPath, u".quz.part")) return false;
  const std::u16string stem = partPath.substr(0, partPath.size() - 9);
  save.kept = stem + u".quz";
  save.record = stem + u".ini";
  save.archive = archive;
  save.why = one_line(why);
  save.identity = identity_of(archive);
  const time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  char when[40];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
  save.when = Utf8ToUtf16(when);
  // The record first, complete on the disk; the archive's final name last, which makes it count.
  const std::u16string recordPart = save.record + u".part";
  DeleteFileW(recordPart.c_str());
  bool ok = WritePrivateProfileStringW(kSection, u"Archive", archive.c_str(), recordPart.c_str()) &&
            WritePrivateProfileStringW(kSection, u"ArchiveUnits", units_of(archive).c_str(), recordPart.c_str()) &&
            WritePrivateProfileStringW(kSection, u"When", save.when.c_str(), recordPart.c_str()) &&
            WritePrivateProfileStringW(kSection, u"Why", save.why.c_str(), recordPart.c_str()) &&
            WritePrivateProfileStringW(kSection, u"Identity", save.identity.empty() ? u"gone" : save.identity.c_str(),
                                       recordPart.c_str()) &&
            flush_file(recordPart) && MoveFileExW(recordPart.c_str(), save.record.c_str(), MOVEFILE_WRITE_THROUGH) &&
            MoveFileExW(partPath.c_str(), save.kept.c_str(), MOVEFILE_WRITE_THROUGH);
  if (!ok) {
    const DWORD error = GetLastError();
    DeleteFileW(recordPart.c_str());
    DeleteFileW(save.record.c_str());
    DeleteFileW(partPath.c_str());
    SetLastError(error);
    return false;
  }
  if (kept) *kept = std::move(save);
  return true;
}

std::vector<KeptSave> ListKept() {
  std::vector<KeptSave> out;
  // Looking makes nothing: a person who never had a save kept gets no folder for it.
  const std::u16string folder = KeptFolder(false);
  if (folder.empty()) return out;
  std::vector<std::u16string> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + u"*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.emplace_back(data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::u16string path = folder + name;
    if (ends_with(name, u".part")) {
      if (!maker_alive(name)) DeleteFileW(path.c_str());
      continue;
    }
    if (!ends_with(name, u".ini")) continue;
    KeptSave save;
    save.record = path;
    save.kept = path.substr(0, path.size() - 4) + u".quz";
    if (!exists(save.kept)) {
      if (!maker_alive(name)) DeleteFileW(path.c_str());
      continue;
    }
    save.archive = from_units(read_value(path, u"ArchiveUnits"));
    if (save.archive.empty()) save.archive = read_value(path, u"Archive");
    save.when = read_value(path, u"When");
    save.why = read_value(path, u"Why");
    save.identity = read_value(path, u"Identity");
    if (save.identity == u"gone") save.identity.clear();
    if (!save.archive.empty()) out.push_back(std::move(save));
  }
  return out;
}

bool ArchiveUnchanged(const KeptSave& save) { return identity_of(save.archive) == save.identity; }

bool PutInPlace(const KeptSave& save, bool mayReplace, std::u16string* beside, DWORD* error) {
  if (beside) beside->clear();
  DWORD failed = ERROR_SUCCESS;
  if (mayReplace && ArchiveUnchanged(save)) {
    // The archive's own permission bits go with it (an executable self-extractor stays one).
    if (!save.identity.empty()) copy_permissions(save.archive, save.kept);
    // One step: the archive's name always holds a complete archive, the old one or the new one.
    if (MoveFileExW(save.kept.c_str(), save.archive.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
      DeleteFileW(save.record.c_str());
      return true;
    }
    failed = GetLastError();
  }
  // Changed since, or refused: the archive stays as it is, the changes go beside it.
  for (ULONG n = 0; n < kNameTries; ++n) {
    const std::u16string name = beside_name(save.archive, n);
    if (exists(name)) continue;
    if (MoveFileExW(save.kept.c_str(), name.c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
      DeleteFileW(save.record.c_str());
      if (beside) *beside = name;
      return true;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  // The first refusal says more than the second (the same disk, the same folder).
  if (error) *error = failed != ERROR_SUCCESS ? failed : GetLastError();
  return false;
}

void Discard(const KeptSave& save) {
  DeleteFileW(save.kept.c_str());
  DeleteFileW(save.record.c_str());
}

}  // namespace jxkept
