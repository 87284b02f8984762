/*
 * Builds the item list a compress job reads from a source folder and answers the job's callbacks
 * from it. Scan walks the tree depth first and turns each accepted entry into a DirItem with a
 * backslash-separated relative path, size, attribute bits and three file times. GetItemCount,
 * GetItemProperty and GetItemStream then serve the job by index into that list, so Scan has to run
 * before the job starts. Streams come from OpenFileStream, a reference-counted wrapper over a
 * read-only descriptor. Progress values and reported errors are kept in the host's public fields
 * for the caller to read afterwards.
 */
#include "dirhost.h"

#include <win/names.h>
#include <win/string.h>
#include <win/time.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace jxiso {

namespace {

// The stream owns its descriptor and starts with one reference, the one OpenFileStream hands out;
// the last Release closes the descriptor and deletes the object.
class FileStream final : public IQVArchiveCompressInFileStream {
 public:
  explicit FileStream(int fd) : fd_(fd) {}
  // No interface is answered, not even IUnknown, so the stream is only reachable through the
  // pointer it was returned as.
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) {
      close(fd_);
      delete this;
    }
    return n;
  }
  HRESULT Read(void* data, ULONG size, ULONG* processed) override {
    ssize_t n;
    // A read interrupted by a signal is retried; a short count still returns S_OK with the count
    // in processed, and a count of 0 marks end of file.
    do n = read(fd_, data, size);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (processed) *processed = 0;
      return E_FAIL;
    }
    if (processed) *processed = static_cast<ULONG>(n);
    return S_OK;
  }
  HRESULT Seek(LONGLONG offset, ULONG origin, ULONGLONG* position) override {
    // origin is handed straight to lseek, so the caller's origin values must be lseek's whence
    // values.
    off_t at = lseek(fd_, offset, static_cast<int>(origin));
    if (at < 0) return E_FAIL;
    if (position) *position = static_cast<ULONGLONG>(at);
    return S_OK;
  }

 private:
  int fd_;
  std::atomic<ULONG> refs_{1};
};

// The statx seconds and nanoseconds are moved into a timespec for the library conversion.
FILETIME ToFileTime(const statx_timestamp& t) {
  timespec ts{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
  return win::detail::unix_time_to_file_time(ts);
}

}  // namespace

IQVArchiveCompressInFileStream* OpenFileStream(const std::string& native) {
  // O_CLOEXEC keeps the descriptor out of any process started later; an open failure gives
  // nullptr, which GetItemStream reports as file-not-found.
  int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return new FileStream(fd);
}

bool DirHost::Scan(const std::string& sourceFolder) {
  struct stat st;
  // A missing path or a non-folder returns false and leaves the previous items in place; the list
  // is cleared only once the source is known to be a folder.
  if (stat(sourceFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  items.clear();
  // The root gets no item of its own, and its children's paths have no leading separator because
  // relative starts empty.
  ScanFolder(sourceFolder, u"");
  return true;
}

void DirHost::ScanFolder(const std::string& native, const std::u16string& relative) {
  DIR* dir = opendir(native.c_str());
  if (!dir) {
    std::fprintf(stderr, "warning: cannot read %s: %s\n", native.c_str(), strerror(errno));
    return;
  }
  std::vector<std::pair<DirItem, bool>> found;
  while (dirent* e = readdir(dir)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    DirItem item;
    item.native = native + "/" + e->d_name;
    const std::u16string own = win::detail::native_name_to_windows(e->d_name);
    // With relative u"docs" and own name u"a.txt" the path is u"docs\\a.txt"; at the top level it
    // is just u"a.txt".
    item.path = (relative.empty() ? u"" : relative + u"\\") + own;
    // Bytes the conversion cannot read as text come back as escape characters; such an entry is
    // counted in leftOut and skipped, and a skipped folder's contents are never visited.
    if (std::any_of(own.begin(), own.end(), win::detail::is_byte_escape)) {
      std::fprintf(stderr, "jxiso: %s: The name is not valid text and cannot be stored in this format\n",
                   item.native.c_str());
      ++leftOut;
      continue;
    }
    struct statx lx, sx;
    // This first call does not follow links, so it only shows whether the entry itself is a link;
    // if it fails, the entry is dropped without a warning.
    if (statx(AT_FDCWD, item.native.c_str(), AT_SYMLINK_NOFOLLOW, STATX_ALL, &lx) != 0) continue;
    bool link = S_ISLNK(lx.stx_mode);
    // This call follows links, so a link whose target is gone fails here.
    if (statx(AT_FDCWD, item.native.c_str(), 0, STATX_ALL, &sx) != 0) {
      std::fprintf(stderr, "warning: skipped %s (broken link)\n", item.native.c_str());
      continue;
    }
    // A link is kept only when it leads to a regular file; the item then gets the target's size
    // and times, and its stream opens the target.
    if (link && !S_ISREG(sx.stx_mode)) {
      std::fprintf(stderr, "warning: skipped %s (link to a folder or special file)\n", item.native.c_str());
      continue;
    }
    if (!S_ISREG(sx.stx_mode) && !S_ISDIR(sx.stx_mode)) {
      std::fprintf(stderr, "warning: skipped %s (special file)\n", item.native.c_str());
      continue;
    }
    item.directory = S_ISDIR(sx.stx_mode);
    item.size = item.directory ? 0 : sx.stx_size;
    // Folders get 0x10 and files 0x20; 0x1 is added when no write bit is set for owner, group or
    // others, so mode 0444 on a file gives 0x21.
    item.attributes = item.directory ? 0x10 : 0x20;
    if (!(sx.stx_mode & 0222)) item.attributes |= 0x1;
    item.mtime = ToFileTime(sx.stx_mtime);
    item.atime = ToFileTime(sx.stx_atime);
    // The creation time is the birth time when the file system reports one, otherwise the
    // modification time.
    item.ctime = (sx.stx_mask & STATX_BTIME) ? ToFileTime(sx.stx_btime) : item.mtime;
    // A folder is pushed before its contents, so each folder's item comes before every item under
    // it; within a folder the order is readdir's.
    items.push_back(item);
    // Recursion depth follows tree depth, and every ancestor's directory handle stays open while a
    // subfolder is read.
    if (item.directory) ScanFolder(item.native, item.path);
  }
  closedir(dir);
}

// IUnknown and the base callback return the same pointer. The base callback is refused only when
// answerBase_ is false, the file callback when answerFiles_ is false, and the ISO callback is
// always given. Each success adds a reference.
HRESULT DirHost::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (riid == IID_IUnknown || (answerBase_ && riid == IID_IQVArchiveBaseCallback))
    *out = static_cast<IQVArchiveBaseCallback*>(this);
  else if (answerFiles_ && riid == IID_IQVArchiveCompressFileCallback)
    *out = static_cast<IQVArchiveCompressFileCallback*>(this);
  else if (riid == IID_IQVArchiveCreateISOCallback)
    *out = static_cast<IQVArchiveCreateISOCallback*>(this);
  else
    return E_NOINTERFACE;
  // Release in this class never deletes the host, so the reference count only counts.
  AddRef();
  return S_OK;
}

HRESULT DirHost::SetCompleted(const ULONGLONG* value) {
  // Each progress value is appended in arrival order, so the last entry is the latest one
  // reported.
  completed.push_back(*value);
  return S_OK;
}

HRESULT DirHost::GetItemCount(ULONG* count) {
  *count = static_cast<ULONG>(items.size());
  return S_OK;
}

HRESULT DirHost::GetItemProperty(ULONG index, PROPID propId, PROPVARIANT* value) {
  PropVariantInit(value);
  // PropVariantInit leaves the value empty, so both this early return and the default case answer
  // with an empty value and S_OK.
  if (index >= items.size()) return S_OK;  // a folder named only by longer paths: no properties
  const DirItem& item = items[index];
  switch (propId) {
    case 3:
      value->vt = VT_BSTR;
      // A null from SysAllocString means allocation failed; the allocated string goes to the
      // caller inside the PROPVARIANT.
      value->bstrVal = SysAllocString(item.path.c_str());
      return value->bstrVal ? S_OK : E_OUTOFMEMORY;
    // Property 7 gives the size, 9 the attribute bits, and 10, 11 and 12 the creation, access and
    // modification times, with folders reporting size 0.
    case 7: value->vt = VT_UI8; value->uhVal.QuadPart = item.size; return S_OK;
    case 9: value->vt = VT_UI4; value->ulVal = item.attributes; return S_OK;
    case 10: value->vt = VT_FILETIME; value->filetime = item.ctime; return S_OK;
    case 11: value->vt = VT_FILETIME; value->filetime = item.atime; return S_OK;
    case 12: value->vt = VT_FILETIME; value->filetime = item.mtime; return S_OK;
    default: return S_OK;
  }
}

HRESULT DirHost::GetItemStream(ULONG index, ULONG* attributes, IQVArchiveCompressInFileStream** stream) {
  *stream = nullptr;
  // Unlike GetItemProperty, an index past the end is an error here.
  if (index >= items.size()) return E_INVALIDARG;
  if (attributes) *attributes = items[index].attributes;
  *stream = OpenFileStream(items[index].native);
  // Each call opens a new descriptor, and the stream's only reference passes to the caller.
  return *stream ? S_OK : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

HRESULT DirHost::GetVolumeLabel(WCHAR* out, ULONG capacity) {
  if (!capacity) return E_INVALIDARG;
  // The copy is capped at capacity-1 units so the terminator always fits; a 40-unit label with
  // capacity 33 copies 32 units and sets out[32] to 0.
  size_t n = std::min<size_t>(label.size(), capacity - 1);
  std::memcpy(out, label.data(), n * sizeof(WCHAR));
  out[n] = 0;
  return S_OK;
}

}  // namespace jxiso
