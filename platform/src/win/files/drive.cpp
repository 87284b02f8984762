// The shared drive table (see drive.h for the file format and the locking rules).
#include "win/drive.h"
#include "win/optical.h"

#include "win/runtime.h"

#include <win/error.h>
#include <win/path.h>
#include <win/string.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace win::detail {

namespace {

constexpr char kTableName[] = "/drives.tab";
constexpr char kLockName[] = "/drives.tab.lock";
// parse_table skips every line starting with '#', so the header is never parsed as a drive.
constexpr char kHeader[] = "# jextor drive table 1\n";

// Either case is accepted. 0 means a letter outside A-Z, which every caller treats as invalid.
WCHAR normal_letter(WCHAR letter) {
  WCHAR up = UpcaseChar(letter);
  return up >= u'A' && up <= u'Z' ? up : 0;
}

bool is_fixed_letter(WCHAR up) { return up == u'C' || up == u'Z'; }

// Built fresh on each call and never stored. For C:, c_drive_root creates its folders on first
// use.
DriveRecord fixed_record(WCHAR up) {
  DriveRecord r;
  r.letter = up;
  r.type = DRIVE_FIXED;
  r.fileSystem = u"NTFS";
  r.fixed = true;
  if (up == u'C') {
    r.nativeRoot = c_drive_root();
    r.ntDevice = u"\\Device\\HarddiskVolume1";
  } else {
    r.nativeRoot = "/";
    r.ntDevice = u"\\Device\\HarddiskVolume2";
  }
  return r;
}

// Example: a label holding a tab is written as backslash-t, so raw tabs and newlines only ever
// separate fields and lines.
std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// A trailing lone backslash or an unknown escape makes the whole line damaged.
bool unescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      *out += s[i];
      continue;
    }
    if (++i == s.size()) return false;
    switch (s[i]) {
      case '\\': *out += '\\'; break;
      case 't': *out += '\t'; break;
      case 'n': *out += '\n'; break;
      default: return false;
    }
  }
  return true;
}

// Splits at every tab, so a trailing tab yields an extra empty field; a six-field line with one
// becomes seven and is rejected.
std::optional<DriveRecord> parse_line(std::string_view line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    std::string f;
    if (!unescape(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start), &f))
      return std::nullopt;
    fields.push_back(std::move(f));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  // Only the six-field form or the eight-field raw-file form is valid, with a one-byte letter.
  if ((fields.size() != 6 && fields.size() != 8) || fields[0].size() != 1) return std::nullopt;
  DriveRecord r;
  // The byte is cast through unsigned char so that values above 0x7F are not sign-extended;
  // normal_letter then rejects them.
  r.letter = normal_letter(static_cast<WCHAR>(static_cast<unsigned char>(fields[0][0])));
  // Lines for C: or Z: are ignored; those drives come only from fixed_record.
  if (!r.letter || is_fixed_letter(r.letter)) return std::nullopt;
  char* end = nullptr;
  unsigned long type = strtoul(fields[1].c_str(), &end, 10);
  // The type must be all digits and at most DRIVE_RAMDISK. Values below DRIVE_REMOVABLE still pass
  // here, though define_drive never writes them.
  if (fields[1].empty() || *end || type > DRIVE_RAMDISK) return std::nullopt;
  r.type = static_cast<UINT>(type);
  r.fileSystem = Utf8ToUtf16(fields[2]);
  r.nativeRoot = fields[3];
  if (r.nativeRoot.empty() || r.nativeRoot[0] != '/') return std::nullopt;
  r.ntDevice = Utf8ToUtf16(fields[4]);
  r.label = Utf8ToUtf16(fields[5]);
  if (fields.size() == 8) {
    unsigned long sector = strtoul(fields[7].c_str(), &end, 10);
    // The sector size must be at most 65536, and the raw file empty or absolute.
    if (*end || sector > 65536 || (!fields[6].empty() && fields[6][0] != '/')) return std::nullopt;
    r.rawFile = fields[6];
    r.sectorSize = static_cast<uint32_t>(sector);
  }
  return r;
}

// When a letter appears twice, the first line wins. A last line without a newline is still read.
std::vector<DriveRecord> parse_table(std::string_view text) {
  std::vector<DriveRecord> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.empty() || line[0] == '#') continue;
    auto r = parse_line(line);
    if (!r) continue;
    bool dup = std::any_of(out.begin(), out.end(), [&](const DriveRecord& o) { return o.letter == r->letter; });
    if (!dup) out.push_back(std::move(*r));
  }
  return out;
}

// The letter is one ASCII byte. Records without a raw file are written with six fields, the others
// with eight.
std::string format_table(const std::vector<DriveRecord>& drives) {
  std::string text = kHeader;
  for (const auto& d : drives) {
    text += static_cast<char>(d.letter);
    text += '\t' + std::to_string(d.type);
    text += '\t' + escape(Utf16ToUtf8(d.fileSystem));
    text += '\t' + escape(d.nativeRoot);
    text += '\t' + escape(Utf16ToUtf8(d.ntDevice));
    text += '\t' + escape(Utf16ToUtf8(d.label));
    if (!d.rawFile.empty()) text += '\t' + escape(d.rawFile) + '\t' + std::to_string(d.sectorSize);
    text += '\n';
  }
  return text;
}

// Reads until end of file, retrying reads interrupted by signals.
bool read_all(int fd, std::string* out) {
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

// Loops over short writes until all the data is written.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// An flock on the lock file beside the table (the table itself is replaced by rename, so a lock
// on it would not exclude anybody).
class TableLock {
 public:
  // On an open or flock failure, fd_ stays -1 and ok() is false. Closing the descriptor releases
  // the lock.
  explicit TableLock(int op) {
    std::string path = runtime_dir() + kLockName;
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (flock(fd_, op) != 0) {
      if (errno != EINTR) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~TableLock() {
    if (fd_ >= 0) close(fd_);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A default Stamp equals the stamp of a missing table, so "no table" is cached like any other
// version.
struct Stamp {
  bool exists = false;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const Stamp& o) const {
    return exists == o.exists && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

Stamp stamp_of(const struct stat& st) { return Stamp{true, st.st_ino, st.st_size, st.st_mtim}; }

std::string table_path() { return runtime_dir() + kTableName; }

// Per-process copy of the table, refreshed whenever the file's stamp changes.
std::mutex g_cache_mutex;
bool g_cache_valid = false;
Stamp g_cache_stamp;
// Never destroyed: a library's unload may still look up a drive.
std::vector<DriveRecord>& g_cache = *new std::vector<DriveRecord>;

// Reads the table under the caller's lock.
bool load_table(std::vector<DriveRecord>* drives, Stamp* stamp) {
  // A missing table is a valid empty table with a default stamp.
  drives->clear();
  *stamp = Stamp{};
  int fd = open(table_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    SetLastErrorFromErrno(errno);
    return false;
  }
  struct stat st;
  std::string text;
  bool ok = fstat(fd, &st) == 0 && read_all(fd, &text);
  // errno is taken before close, which could change it.
  int err = errno;
  close(fd);
  if (!ok) {
    SetLastErrorFromErrno(err);
    return false;
  }
  *stamp = stamp_of(st);
  *drives = parse_table(text);
  return true;
}

// The virtual drives as the table holds them now.
std::vector<DriveRecord> current_virtual_drives() {
  struct stat st;
  Stamp now;
  // A lock-free stat decides whether the cached copy is still current. Callers get their own copy.
  if (stat(table_path().c_str(), &st) == 0) now = stamp_of(st);
  std::lock_guard<std::mutex> guard(g_cache_mutex);
  if (g_cache_valid && g_cache_stamp == now) return g_cache;
  TableLock lock(LOCK_SH);
  std::vector<DriveRecord> drives;
  Stamp stamp;
  // A failed load must not change the caller's last error, so it is saved first.
  DWORD saved = GetLastError();
  if (!load_table(&drives, &stamp)) {
    SetLastError(saved);  // an unreadable table reads as "no virtual drives"; keep the caller's error
    g_cache_valid = false;
    return {};
  }
  // The stored stamp comes from the fstat of the file actually read, so a newer table causes a
  // reload on the next call.
  g_cache = drives;
  g_cache_stamp = stamp;
  g_cache_valid = true;
  return drives;
}

// Rewrites the table with change applied, under the exclusive lock. change returns false (with
// the last error set) to abandon the write.
template <class Change>
bool update_table(Change change) {
  // The exclusive lock spans reading, changing and replacing the table, so concurrent writers
  // cannot lose each other's changes.
  TableLock lock(LOCK_EX);
  if (!lock.ok()) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  std::vector<DriveRecord> drives;
  Stamp old;
  if (!load_table(&drives, &old)) return false;
  if (!change(drives)) return false;
  std::sort(drives.begin(), drives.end(), [](const DriveRecord& a, const DriveRecord& b) { return a.letter < b.letter; });

  std::string path = table_path();
  // The pid makes the temporary name distinct per process.
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  bool ok = write_all(fd, format_table(drives));
  // Each version gets a strictly newer mtime, so readers comparing stamps never miss a change
  // made within one clock tick.
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  // Example: if the old mtime is 100 s 999999999 ns and the clock reads 100 s 500 ns, t becomes
  // 101 s 0 ns.
  if (old.exists && (t.tv_sec < old.mtime.tv_sec || (t.tv_sec == old.mtime.tv_sec && t.tv_nsec <= old.mtime.tv_nsec))) {
    t = old.mtime;
    if (++t.tv_nsec >= 1000000000) {
      t.tv_nsec = 0;
      ++t.tv_sec;
    }
  }
  timespec times[2] = {t, t};
  // Both the access and modification times are set to t.
  ok = ok && futimens(fd, times) == 0;
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // rename replaces the table in one step; a reader that already opened it keeps reading the whole
  // old version.
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    SetLastErrorFromErrno(err);
    return false;
  }
  return true;  // readers see the new mtime; touching the cache here could deadlock with them
}

}  // namespace

const std::string& c_drive_root() {
  // Computed once under thread-safe static initialisation and never freed, so it stays usable
  // during exit.
  static const std::string* const root = new std::string([] {
    std::string r = layer_data_dir() + "/drive_c";
    make_dirs(r + "/Windows/System32");
    return r;
  }());
  return *root;
}

std::string drive_root_for(WCHAR letter) {
  const char* env = getenv("JEXTOR_DRIVES_ROOT");
  // The variable is used only when it is absolute. Example: /mnt/d/ with letter 'e' gives
  // /mnt/d/E.
  std::string base = env && *env == '/' ? std::string(env) : runtime_dir() + "/drives";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  WCHAR up = normal_letter(letter);
  return up ? base + "/" + static_cast<char>(up) : std::string();
}

bool define_drive(WCHAR letter, const std::string& nativeRoot, std::u16string_view ntDeviceName, UINT type,
                 std::u16string_view label, std::u16string_view fileSystem, const std::string& rawFile,
                 uint32_t sectorSize) {
  WCHAR up = normal_letter(letter);
  // Validation comes before the fixed-letter check, so a bad call naming C: gets
  // ERROR_INVALID_PARAMETER.
  if (!up || nativeRoot.empty() || nativeRoot[0] != '/' || ntDeviceName.empty() || type < DRIVE_REMOVABLE ||
      type > DRIVE_RAMDISK) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (is_fixed_letter(up)) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return false;
  }
  DriveRecord rec;
  rec.letter = up;
  rec.nativeRoot = nativeRoot;
  while (rec.nativeRoot.size() > 1 && rec.nativeRoot.back() == '/') rec.nativeRoot.pop_back();
  rec.ntDevice = ntDeviceName;
  rec.type = type;
  rec.label = label;
  rec.fileSystem = fileSystem;
  // The raw file is kept only with an absolute path and a non-zero sector size. Otherwise the
  // record is stored without it.
  if (!rawFile.empty() && rawFile[0] == '/' && sectorSize) {
    rec.rawFile = rawFile;
    rec.sectorSize = sectorSize;
  }
  // The letter is checked against the table as read under the exclusive lock, not against the
  // cache.
  return update_table([&](std::vector<DriveRecord>& drives) {
    for (const auto& d : drives) {
      if (d.letter == up) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return false;
      }
    }
    drives.push_back(rec);
    return true;
  });
}

bool remove_drive(WCHAR letter) {
  WCHAR up = normal_letter(letter);
  if (!up) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (is_fixed_letter(up)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return update_table([&](std::vector<DriveRecord>& drives) {
    auto it = std::find_if(drives.begin(), drives.end(), [&](const DriveRecord& d) { return d.letter == up; });
    if (it == drives.end()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    drives.erase(it);
    return true;
  });
}

std::optional<DriveRecord> query_drive(WCHAR letter) {
  WCHAR up = normal_letter(letter);
  if (!up) return std::nullopt;
  // C: and Z: never touch the table or optical drives.
  if (is_fixed_letter(up)) return fixed_record(up);
  std::vector<DriveRecord> virtuals = current_virtual_drives();
  for (auto& d : virtuals)
    if (d.letter == up) return d;
  // Only this letter's optical drive is looked at (its disc is read for the label).
  if (up > u'Y' || up < u'Y' - 23) return std::nullopt;
  // The predicate is true for every letter but this one.
  for (auto& d : optical_drives([&](WCHAR l) { return l != up; }))
    if (d.letter == up) return d;
  return std::nullopt;
}

std::vector<DriveRecord> list_drives() {
  std::vector<DriveRecord> all = current_virtual_drives();
  // The predicate is true for the letters the table already holds.
  std::vector<DriveRecord> optical = optical_drives([&](WCHAR l) {
    return std::any_of(all.begin(), all.end(), [l](const DriveRecord& d) { return d.letter == l; });
  });
  all.insert(all.end(), optical.begin(), optical.end());
  // C: and Z: are always listed; the sort then puts them in letter order.
  all.push_back(fixed_record(u'C'));
  all.push_back(fixed_record(u'Z'));
  std::sort(all.begin(), all.end(), [](const DriveRecord& a, const DriveRecord& b) { return a.letter < b.letter; });
  return all;
}

}  // namespace win::detail
