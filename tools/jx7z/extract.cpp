// jx7z l, t and x.
#include "jx7z.h"

#include <jxobject.h>
#include <sevenzip/links.h>
#include <win/names.h>
#include <win/string.h>
#include <win/time.h>

#include "quzformat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

namespace jx7z {

namespace sz = sevenzip;
using sz::kit::ComPtr;

namespace {

// The open user interface: the password of the command line, no progress.
class OpenUI final : public sz::kit::IOpenCallbackUI {
 public:
  // Keeps a reference to the options, so they must outlive this object; List and Extract hold both
  // on their stack. There is no cancelling and no progress to show, so the three progress calls
  // below only answer S_OK.
  explicit OpenUI(const Options& o) : o_(o) {}
  HRESULT Open_CheckBreak() override { return win::S_OK; }
  HRESULT Open_SetTotal(const uint64_t*, const uint64_t*) override { return win::S_OK; }
  HRESULT Open_SetCompleted(const uint64_t*, const uint64_t*) override { return win::S_OK; }
  // Marks that a password was asked for. Without -p it also records the need and aborts the open,
  // so OpenFailed can tell a missing password apart from a wrong one.
  HRESULT Open_CryptoGetTextPassword(win::BSTR* password) override {
    asked_ = true;
    if (!o_.hasPassword) {
      needed_ = true;
      return win::E_ABORT;
    }
    *password = win::SysAllocString(o_.password.c_str());
    // A null string from SysAllocString is reported as out of memory rather than passed on as an
    // empty password.
    return *password ? win::S_OK : win::E_OUTOFMEMORY;
  }
  // Without -p the string is left as the caller passed it.
  HRESULT Open_GetPasswordIfAny(std::u16string& password) override {
    if (o_.hasPassword) password = o_.password;
    return win::S_OK;
  }
  bool Open_WasPasswordAsked() override { return asked_; }
  void Open_ClearPasswordWasAskedFlag() override { asked_ = false; }
  bool needed() const { return needed_; }

 private:
  const Options& o_;
  bool asked_ = false;
  bool needed_ = false;
};

// Checks run from the most specific cause to the most general: password not given, then password
// asked for (so probably wrong), then a missing or short volume, then not an archive, then any
// other code. The first match wins.
int OpenFailed(HRESULT hr, const std::string& archive, const OpenUI& ui, const sz::kit::ArchiveLink& link) {
  if (ui.needed()) return Fatal(archive + ": a password is needed (-p)");
  if (link.passwordWasAsked) return Fatal(archive + ": cannot open encrypted archive: wrong password?");
  if (hr == sz::kit::kIncompleteSet) {
    // Keeps only the last path component. For u"dir\\a.7z.002" it gives "a.7z.002". With no
    // separator, find_last_of gives npos, npos + 1 wraps to 0, and the whole name is kept.
    std::u16string name = link.missingVolume.substr(link.missingVolume.find_last_of(u"\\/") + 1);
    return Fatal(archive + ": Unexpected end of archive: the volume " + win::Utf16ToUtf8(name) +
                 (link.volumeCutShort ? " is cut short" : " is missing"));
  }
  if (hr == win::S_FALSE) return Fatal(archive + ": cannot open the file as an archive");
  return Fatal(archive + ": " + ErrorText(hr));
}

// Widens a 32-bit value to 64 bits. Any other variant type, or a failed call, returns false and
// leaves *out unchanged, so callers can preset a default.
bool ItemU64(sz::IInArchive* a, uint32_t i, sz::PROPID id, uint64_t* out) {
  Prop p;
  if (a->GetProperty(i, id, &p.v) != win::S_OK) return false;
  if (p.v.vt == win::VT_UI8) *out = p.v.uhVal.QuadPart;
  else if (p.v.vt == win::VT_UI4) *out = p.v.ulVal;
  else return false;
  return true;
}

// A missing property or one of any type other than VT_BOOL reads as false.
bool ItemBool(sz::IInArchive* a, uint32_t i, sz::PROPID id) {
  Prop p;
  return a->GetProperty(i, id, &p.v) == win::S_OK && p.v.vt == win::VT_BOOL && p.v.boolVal != 0;
}

}  // namespace

// Turns an archive path into UTF-8 with '/' separators, for messages and listings.
std::string Slashed(std::u16string p) { return win::Utf16ToUtf8(win::detail::path_from_windows(p, u'/')); }

// ---- safe names -------------------------------------------------------------------------------

std::string JoinParts(const std::vector<std::string>& parts) {
  // Joins with '/' between parts: {"a","b","c"} gives "a/b/c", and an empty vector gives "".
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : "/") + p;
  return s;
}

// A path of "." components only ("./", what "tar -C DIR ." stores first): the destination itself.
bool IsDestination(const std::u16string& path) {
  // An empty path is not the destination. A path made only of separators, such as "/", is.
  if (path.empty()) return false;
  for (size_t i = 0; i < path.size(); ++i) {
    char16_t c = path[i];
    if (c == u'/' || c == u'\\') continue;
    if (c != u'.') return false;
    // A dot followed by another dot is "..", never the destination. "./" and "./." pass, while
    // "../" and ".x" fail.
    if (i + 1 < path.size() && path[i + 1] == u'.') return false;
  }
  return true;
}

// Creates the folders above the item inside 'root', refusing to pass through a link.
bool MakeParents(const std::string& root, const std::vector<std::string>& parts, size_t count, std::string* why) {
  // Walks the first count parts below root. For parts {"a","b","f"} and count 2 it checks or
  // creates root/a and then root/a/b. lstat is used so a link in the way is seen and not followed.
  std::string path = root;
  for (size_t i = 0; i < count; ++i) {
    path += "/" + parts[i];
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        *why = "path goes through a link";
        return false;
      }
      if (!S_ISDIR(st.st_mode)) {
        *why = "a file is in the way of a folder";
        return false;
      }
      continue;
    }
    // EEXIST is accepted, so a folder that appeared after the lstat does not fail.
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
      *why = std::string("cannot create folder: ") + strerror(errno);
      return false;
    }
  }
  return true;
}

// Whether two files hold the same bytes.
bool SameBytes(const std::string& a, const std::string& b) {
  // If either file cannot be opened, same starts false and the loop is skipped.
  int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  char x[1 << 15], y[1 << 15];
  while (same) {
    // Reads up to 32 KiB of a, then asks b for the same count. Once a ends, one byte is asked of b
    // so that a longer b shows as different. For two equal 40000-byte files: 32768, then 7232,
    // then 0 and 0, so the result is same.
    ssize_t n = read(fa, x, sizeof x), m = n > 0 ? read(fb, y, static_cast<size_t>(n)) : read(fb, y, 1);
    if (n < 0 || m != n || (n > 0 && memcmp(x, y, static_cast<size_t>(n)) != 0)) same = false;
    if (n <= 0) break;
  }
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return same;
}

namespace {

// ---- output ------------------------------------------------------------------------------------

class FdOutStream final : public sz::ISequentialOutStream, public jx::ObjectBase {
 public:
  // With memory set, the bytes collect in that string and fd is ignored. Otherwise they are
  // written to fd, which this object does not close.
  explicit FdOutStream(int fd, std::string* memory) : fd_(fd), memory_(memory) {}
  HRESULT QueryInterface(win::REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(this, iid, out,
                                       {{&sz::IID_ISequentialOutStream, static_cast<sz::ISequentialOutStream*>(this)}},
                                       jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
    // processed stays 0 unless the whole buffer is taken.
    if (processed) *processed = 0;
    if (memory_) {
      // Caps collected data at 1 MiB (1 << 20); a longer stream fails the write.
      if (memory_->size() + size > (1u << 20)) return win::E_FAIL;  // no link target is that long
      memory_->append(static_cast<const char*>(data), size);
    } else {
      const char* p = static_cast<const char*>(data);
      uint32_t left = size;
      // Loops over partial writes and retries on EINTR. A write that returns 0 is reported as
      // ENOSPC.
      while (left > 0) {
        ssize_t n = write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return win::HRESULT_FROM_WIN32(win::ErrnoToWin32(n < 0 ? errno : ENOSPC));
        p += n;
        left -= static_cast<uint32_t>(n);
      }
    }
    if (processed) *processed = size;
    return win::S_OK;
  }

 private:
  int fd_;
  std::string* memory_;
};

// A folder whose recorded mode and time are set once everything inside it is written.
struct FolderTimes {
  // depth is the number of path components; SetFolderTimes sorts by it so inner folders are
  // handled first.
  std::string path;
  size_t depth = 0;
  uint32_t mode = 0;  // 0: not recorded
  bool hasTime = false;
  timespec mtime{};
};

class ExtractCallback final : public sz::IArchiveExtractCallback,
                              public sz::ICryptoGetTextPassword,
                              public jx::ObjectBase {
 public:
  // root must already be the real destination path; Extract passes realpath's result when
  // extracting.
  ExtractCallback(const sz::kit::ArchiveLink& link, std::string root, bool test, const Options& o)
      : link_(link), root_(std::move(root)), test_(test), o_(o), links_(root_) {
    // umask cannot be read without setting it, so it is set to 0 and restored at once.
    mode_t mask = umask(0);
    umask(mask);
    umask_ = mask;
  }

  HRESULT QueryInterface(win::REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(
        this, iid, out,
        {{&sz::IID_IArchiveExtractCallback, static_cast<sz::IArchiveExtractCallback*>(this)},
         {&sz::IID_ICryptoGetTextPassword, static_cast<sz::ICryptoGetTextPassword*>(this)}},
        jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }

  HRESULT SetTotal(uint64_t) override { return win::S_OK; }
  HRESULT SetCompleted(const uint64_t*) override { return win::S_OK; }

  HRESULT GetStream(uint32_t index, sz::ISequentialOutStream** stream, int32_t mode) override {
    *stream = nullptr;
    // Any item still open is dropped first, so a stream left without a result never survives into
    // the next item.
    Finish(false);
    index_ = index;
    sz::IInArchive* a = link_.Archive();
    // A path that cannot be read is left empty rather than stale.
    if (sz::kit::GetItemPath(link_, index, &path_) != win::S_OK) path_.clear();
    // Testing or skipping returns no stream, which leaves the library to decode without writing.
    if (mode != sz::extract::kExtract || test_) return win::S_OK;

    std::string why;
    if (IsDestination(path_)) return win::S_OK;  // already there; neither mode nor time is its own
    parts_ = quz::SafeComponents(path_, &why);
    // The exact reason text "empty name" is the only refusal turned into a warning; every other
    // reason counts as an error.
    if (parts_.empty() && why == "empty name") {
      // Nothing to name it by (Android packages begin with such an item): skipped, no failure.
      fprintf(stderr, "jx7z: warning: an item with an empty name is skipped\n");
      return win::S_OK;
    }
    if (parts_.empty()) return Refuse(why);
    // Every component but the last is a folder to create; the last is the item itself.
    if (!MakeParents(root_, parts_, parts_.size() - 1, &why)) return Refuse(why);
    key_ = JoinParts(parts_);
    final_ = root_ + "/" + key_;

    uint64_t attrib = 0;
    posixMode_ = 0;
    // When bit 0x8000 of Attrib is set, its upper 16 bits are the mode: 0x41ED8010 gives 0x41ED. A
    // PosixAttrib property, read next, overrides this.
    if (ItemU64(a, index, sz::kpid::Attrib, &attrib) && (attrib & 0x8000)) posixMode_ = static_cast<uint32_t>(attrib >> 16);
    uint64_t posix = 0;
    if (ItemU64(a, index, sz::kpid::PosixAttrib, &posix)) posixMode_ = static_cast<uint32_t>(posix);
    // 0xA000 in the file-type bits is the POSIX symbolic-link type.
    isLink_ = (posixMode_ & 0xF000) == 0xA000;
    linkProp_.clear();
    {
      Prop p;
      // A non-empty SymLink property also makes the item a link. Its text is the target used when
      // the item's data is empty.
      if (a->GetProperty(index, sz::kpid::SymLink, &p.v) == win::S_OK && p.v.vt == win::VT_BSTR && p.v.bstrVal &&
          *p.v.bstrVal) {
        isLink_ = true;
        linkProp_ = win::Utf16ToUtf8(p.v.bstrVal);
      }
    }
    // Folders get no stream and skip the inode and hard-link handling below.
    if (ItemBool(a, index, sz::kpid::IsDir)) return MakeFolder();
    uint64_t links = 0;
    // Only members with an inode and more than one link take part in JoinInode.
    hasInode_ = ItemU64(a, index, sz::kpid::INode, &inode_) && ItemU64(a, index, sz::kpid::Links, &links) && links > 1;
    {
      Prop p;
      // A HardLink property makes a link to an earlier item, and no stream is given, so the item's
      // data is not read.
      if (a->GetProperty(index, sz::kpid::HardLink, &p.v) == win::S_OK && p.v.vt == win::VT_BSTR && p.v.bstrVal &&
          *p.v.bstrVal)
        return MakeHardLink(p.v.bstrVal);
    }
    linkData_.clear();
    // A link's data is its target. It is kept in memory, capped by FdOutStream, and made into a
    // link by FinishLink.
    if (isLink_) {
      *stream = jx::NewObject<FdOutStream>(-1, &linkData_);
      open_ = true;
      return win::S_OK;
    }
    // Written beside its final name and renamed when complete, so no half file looks whole.
    temp_ = final_ + kPartialSuffix;
    // O_TRUNC reuses a leftover partial file of the same name. O_NOFOLLOW refuses a symbolic link
    // at the temporary name.
    fd_ = open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno == ENAMETOOLONG && parts_.back().size() <= NAME_MAX) {
      // The name fits, its suffixed temporary name does not: a short one beside it.
      temp_ = final_.substr(0, final_.size() - parts_.back().size()) + kPartialSuffix + std::to_string(index);
      fd_ = open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    if (fd_ < 0) {
      // A name this file system cannot hold fails this item only; a full or read-only disk ends the job.
      if (errno == ENAMETOOLONG) return Refuse(std::string("cannot create file: ") + strerror(errno));
      return Fatal(std::string("cannot create file: ") + strerror(errno));
    }
    *stream = jx::NewObject<FdOutStream>(fd_, nullptr);
    open_ = true;
    return win::S_OK;
  }

  HRESULT PrepareOperation(int32_t) override { return win::S_OK; }

  HRESULT SetOperationResult(int32_t result) override {
    // A failed item drops its partial output and is reported. S_OK is still returned so the
    // remaining items go on.
    if (result != sz::extract::kOK) {
      Finish(false);
      Report(result);
      return win::S_OK;
    }
    // Finish(true) fails only when closing or renaming failed, which sets fatal and stops the job
    // with E_FAIL.
    return Finish(true) ? win::S_OK : win::E_FAIL;
  }

  HRESULT CryptoGetTextPassword(win::BSTR* password) override {
    if (!o_.hasPassword) {
      // Records the need for Extract to report and aborts the job. An error is not counted.
      passwordNeeded_ = true;
      return win::E_ABORT;
    }
    *password = win::SysAllocString(o_.password.c_str());
    return *password ? win::S_OK : win::E_OUTOFMEMORY;
  }

  // Drops a partial file (the job stopped or the item failed).
  void Abandon() { Finish(false); }

  // Modes and times of the extracted folders, deepest first: a folder recorded read-only would
  // otherwise refuse its own contents, and writing inside a folder changes its time.
  void SetFolderTimes() {
    // Sorted deepest first. stable_sort keeps folders of equal depth in their archive order.
    std::stable_sort(folders_.begin(), folders_.end(),
                     [](const FolderTimes& x, const FolderTimes& y) { return x.depth > y.depth; });
    for (const auto& f : folders_) {
      struct stat st;
      // lstat skips anything that is no longer a folder, including a link put in its place.
      if (lstat(f.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      // A recorded mode is applied as its permission bits less the umask.
      if (f.mode) chmod(f.path.c_str(), f.mode & 0777 & ~umask_);
      if (f.hasTime) {
        timespec times[2];
        // UTIME_OMIT leaves the access time alone; only the modification time is set.
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = f.mtime;
        utimensat(AT_FDCWD, f.path.c_str(), times, AT_SYMLINK_NOFOLLOW);
      }
    }
  }

  // Public results, read by Extract after the job and before Release.
  int errors = 0;
  std::string fatal;
  bool passwordNeeded_ = false;

 private:
  // Private, so the object ends only through Release; any item still open is dropped then.
  ~ExtractCallback() { Finish(false); }

  // Counts one error and gives no stream. Only this item is lost.
  HRESULT Refuse(const std::string& why) {
    fprintf(stderr, "jx7z: %s: refused: %s\n", Slashed(path_).c_str(), why.c_str());
    ++errors;
    return win::S_OK;  // no stream: the item is skipped, the others go on
  }
  // Within the class this hides jx7z's Fatal. It keeps the message and returns E_ABORT, which
  // stops the whole job.
  HRESULT Fatal(const std::string& why) {
    fatal = why;
    return win::E_ABORT;
  }

  // Reads the time of the current item (index_), so it is valid only while that item is handled.
  // Only a FILETIME value counts.
  bool ItemTime(timespec* t) {
    Prop p;
    if (link_.Archive()->GetProperty(index_, sz::kpid::MTime, &p.v) != win::S_OK || p.v.vt != win::VT_FILETIME)
      return false;
    *t = win::detail::file_time_to_unix_time(p.v.filetime);
    return true;
  }

  HRESULT MakeFolder() {
    struct stat st;
    // An existing folder is reused. lstat makes a link to a folder count as in the way.
    if (lstat(final_.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Refuse("a file is in the way of a folder");
    } else if (mkdir(final_.c_str(), 0777) != 0) {
      return Refuse(std::string("cannot create folder: ") + strerror(errno));
    }
    FolderTimes f;
    f.path = final_;
    f.depth = parts_.size();
    // A permission mode of 0 means "not recorded", so an archived folder with no permission bits
    // keeps the mode it was created with.
    f.mode = posixMode_ & 0777 ? posixMode_ & 0777 : 0;
    f.hasTime = ItemTime(&f.mtime);
    folders_.push_back(f);
    return win::S_OK;
  }

  // A hard link to an item extracted before it, inside the destination; no data is read.
  HRESULT MakeHardLink(const std::u16string& target) {
    std::string why;
    // The target must pass the same name checks as the item and must be a file recorded earlier in
    // links_. A link to a later item or to a link is refused.
    std::vector<std::string> targetParts = quz::SafeComponents(target, &why);
    if (targetParts.empty()) return Refuse("hard link target " + Slashed(target) + " is outside");
    std::string targetKey = JoinParts(targetParts);
    if (!links_.HasFile(targetKey)) return Refuse("hard link target " + targetKey + " was not extracted");
    if (!sz::links::MakeHardLink(root_ + "/" + targetKey, final_, &why)) return Refuse(why);
    // Recorded as a file, so later hard links may point to this one.
    links_.AddFile(key_);
    return win::S_OK;
  }

  void Report(int32_t result) {
    static const char* const kText[] = {"ok", "unsupported method", "data error", "CRC error", "unavailable data",
                                        "unexpected end of data", "data after the end", "not an archive",
                                        "headers error", "wrong password"};
    // Results 0 to 9 map to the table; any other value prints "error".
    const char* text = result >= 0 && result <= 9 ? kText[result] : "error";
    fprintf(stderr, "jx7z: %s: %s\n", Slashed(path_).c_str(), text);
    ++errors;
  }

  bool FinishLink() {
    // Link data takes precedence over the SymLink property.
    std::string target = linkData_.empty() ? linkProp_ : linkData_;
    std::string why;
    // Refusals and failures here return true: they cost this item only, never the job.
    if (!links_.LinkResolvesInside(key_, target, &why)) {
      Refuse(why);
      return true;
    }
    struct stat st;
    if (lstat(final_.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        Refuse("a folder is in the way of a link");
        return true;
      }
      // symlink does not replace an existing name, so a file already there is removed first.
      unlink(final_.c_str());
    }
    if (symlink(target.c_str(), final_.c_str()) != 0) {
      fprintf(stderr, "jx7z: %s: cannot create link: %s\n", Slashed(path_).c_str(), strerror(errno));
      ++errors;
      return true;
    }
    // Recorded so that later items are checked against this link when resolving their paths.
    links_.AddLink(key_, target);
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    // The time is set on the link itself, not on its target.
    if (ItemTime(&times[1])) utimensat(AT_FDCWD, final_.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return true;
  }

  bool Finish(bool ok) {
    // Does nothing when no item is open, so the repeated calls from GetStream, SetOperationResult,
    // Abandon and the destructor are harmless.
    if (!open_) return true;
    open_ = false;
    // On failure a link has left nothing on disk, since its target was only in memory.
    if (isLink_) return ok ? FinishLink() : true;
    if (!ok) {
      close(fd_);
      unlink(temp_.c_str());
      return true;
    }
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    // Time and mode are set on the open descriptor before close. The chmod does not change the
    // modification time.
    if (ItemTime(&times[1])) futimens(fd_, times);
    if (posixMode_ & 0777) fchmod(fd_, posixMode_ & 0777 & ~umask_);
    bool closed = close(fd_) == 0;
    struct stat st;
    // Renaming a file over a folder would fail, so this case is refused per item before the rename
    // is tried.
    if (closed && lstat(final_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      unlink(temp_.c_str());
      Refuse("a folder is in the way of a file");
      return true;
    }
    // errno comes from whichever of close or rename failed. Both failures stop the job.
    if (!closed || rename(temp_.c_str(), final_.c_str()) != 0) {
      fatal = std::string("cannot write file: ") + strerror(errno);
      unlink(temp_.c_str());
      return false;
    }
    links_.AddFile(key_);
    // Runs only after the file has its final name and is recorded in links_.
    if (hasInode_) JoinInode();
    return true;
  }

  // Formats that record links only as a shared inode (cpio) give each member its bytes, or
  // only the last one: the members become one file again, its bytes kept.
  void JoinInode() {
    auto it = inodes_.find(inode_);
    // The first member with a given inode is remembered as the holder of its bytes.
    if (it == inodes_.end()) {
      inodes_[inode_] = key_;
      return;
    }
    std::string first = root_ + "/" + it->second;
    struct stat a, b;
    // Nothing is joined if the holder was not kept as a file or either file is gone.
    if (!links_.HasFile(it->second) || lstat(first.c_str(), &a) != 0 || lstat(final_.c_str(), &b) != 0) return;
    std::string why;
    // Equal size and bytes: the two members are joined by a hard link.
    if (a.st_size == b.st_size && SameBytes(first, final_)) {
      sz::links::MakeHardLink(first, final_, &why);
    } else if (a.st_size == 0) {
      // An empty holder with the bytes in a later member: the earlier name is linked to the later
      // file, which becomes the holder. For cpio members a (0 bytes) and then b (100 bytes), a
      // ends up linked to b.
      if (sz::links::MakeHardLink(final_, first, &why)) it->second = key_;
    }
  }

  const sz::kit::ArchiveLink& link_;
  std::string root_;
  bool test_;
  const Options& o_;
  sz::links::LinkSet links_;
  // Replaced by the real umask in the constructor.
  mode_t umask_ = 022;
  std::vector<FolderTimes> folders_;
  std::map<uint64_t, std::string> inodes_;  // inode -> the member that holds its bytes
  bool hasInode_ = false;
  uint64_t inode_ = 0;
  uint32_t index_ = 0;
  std::u16string path_;
  std::vector<std::string> parts_;
  std::string key_, final_, temp_;
  int fd_ = -1;
  bool open_ = false;
  bool isLink_ = false;
  uint32_t posixMode_ = 0;
  std::string linkData_, linkProp_;
};

// Prints what the handlers say about the archive as a whole; true when items or data may be lost.
bool ReportArchiveState(const sz::kit::ArchiveLink& link, const std::string& archive) {
  // Messages are printed whether or not loss is reported.
  sz::kit::ArcErrorInfo info = sz::kit::ReadArcErrorInfo(link);
  for (const auto& text : info.Texts()) fprintf(stderr, "jx7z: %s: %s\n", archive.c_str(), text.c_str());
  return info.MayHaveLost();
}

}  // namespace

// Prints one line per item: size, CRC, Attrib and path. A missing size or Attrib prints 0, and a
// missing CRC prints "-". For example: "12 1C291CA3 20 a/b.txt".
int List(const sz::kit::Codecs& codecs, const std::string& archive, const Options& o) {
  OpenUI ui(o);
  sz::kit::ArchiveLink link;
  HRESULT hr = link.Open(codecs, {}, SystemPath(archive).c_str(), &ui);
  if (hr != win::S_OK) return OpenFailed(hr, archive, ui, link);
  sz::IInArchive* a = link.Archive();
  uint32_t count = 0;
  hr = a->GetNumberOfItems(&count);
  if (hr != win::S_OK) return Fatal(archive + ": " + ErrorText(hr));
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t size = 0, crc = 0, attrib = 0;
    ItemU64(a, i, sz::kpid::Size, &size);
    bool hasCrc = ItemU64(a, i, sz::kpid::CRC, &crc);
    ItemU64(a, i, sz::kpid::Attrib, &attrib);
    std::u16string path;
    sz::kit::GetItemPath(link, i, &path);
    char crcText[16] = "-";
    // Eight uppercase hex digits fit easily in the 16-byte buffer.
    if (hasCrc) snprintf(crcText, sizeof crcText, "%08X", static_cast<uint32_t>(crc));
    printf("%llu %s %X %s\n", static_cast<unsigned long long>(size), crcText, static_cast<uint32_t>(attrib),
           Slashed(path).c_str());
  }
  fflush(stdout);
  // What could be read is listed; a damaged archive still fails.
  return ReportArchiveState(link, archive) ? kExitDataError : kExitOk;
}

int Extract(const sz::kit::Codecs& codecs, const std::string& archive, const std::string& outDir, bool test,
            const Options& o) {
  OpenUI ui(o);
  sz::kit::ArchiveLink link;
  HRESULT hr = link.Open(codecs, {}, SystemPath(archive).c_str(), &ui);
  if (hr != win::S_OK) return OpenFailed(hr, archive, ui, link);
  std::string root = outDir;
  if (!test) {
    if (mkdir(root.c_str(), 0777) != 0 && errno != EEXIST) return Fatal(outDir + ": " + strerror(errno));
    // The destination is made absolute and real, so the links and checks that ExtractCallback
    // builds on root start from a path with no links in it.
    char* real = realpath(root.c_str(), nullptr);
    if (!real) return Fatal(outDir + ": " + strerror(errno));
    root = real;
    free(real);
  }
  auto* cb = jx::NewObject<ExtractCallback>(link, root, test, o);
  // 0xFFFFFFFF with a null index list means every item. The third argument, 1, selects test mode.
  hr = link.Archive()->Extract(nullptr, 0xFFFFFFFF, test ? 1 : 0, cb);
  // Drops a partial file left if the job stopped in the middle of an item.
  cb->Abandon();
  // Folder modes and times come last, after every write inside them.
  if (!test) cb->SetFolderTimes();
  // The results are copied out before Release, which may destroy the callback.
  int errors = cb->errors;
  std::string fatal = cb->fatal;
  bool needed = cb->passwordNeeded_;
  cb->Release();
  // Reported in order: missing password, fatal error, archive state, then the job's own code. Only
  // after these do per-item errors or damage give the data-error exit.
  if (needed) return Fatal(archive + ": a password is needed (-p)");
  if (!fatal.empty()) return Fatal(fatal);
  bool damaged = ReportArchiveState(link, archive);
  if (hr != win::S_OK) return Fatal(archive + ": " + ErrorText(hr));
  return errors || damaged ? kExitDataError : kExitOk;
}

}  // namespace jx7z
