// File mappings. A mapping object holds its own descriptor of the data (a memfd for unnamed
// pagefile-backed mappings, the object file after its header for named ones, a duplicate of the
// file's descriptor for file-backed ones); every view keeps that data (and a named object's
// flock) alive until it is unmapped.
#include "win/file_internal.h"
#include "win/namedobj.h"

#include <win/error.h>
#include <win/mapping.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>

namespace win {

namespace {

using detail::NamedFile;
using detail::ObjectFileHeader;
using detail::ObjectKind;

// View offsets must be multiples of this, so MapViewOfFile rejects any other offset with
// ERROR_MAPPED_ALIGNMENT.
constexpr uint64_t kViewAlignment = 65536;

// The data behind a mapping is shared by the mapping object and each view made from it, so its
// descriptor closes only when the last of them goes. The file member keeps a named object's file,
// and its flock, alive.
struct MappingData {
  int fd = -1;
  // This is nonzero only for named pagefile mappings, whose bytes start after the object header at
  // detail::kDataOffset; each view adds it to its own offset.
  off_t base = 0;  // file offset of the mapping's first byte
  std::shared_ptr<NamedFile> file;
  ~MappingData() {
    if (fd >= 0) close(fd);
  }
};

class MappingObject : public detail::KernelObject {
 public:
  ObjectKind Kind() const override { return ObjectKind::Mapping; }
  std::shared_ptr<MappingData> data;
  // The mapping's length in bytes; every view must lie within [0, size).
  uint64_t size = 0;
  DWORD protect = 0;  // PAGE_READONLY, PAGE_READWRITE or PAGE_WRITECOPY
  // CreateFileMappingW grants FILE_MAP_ALL_ACCESS, while OpenFileMappingW derives the rights from
  // the desired access.
  DWORD access = 0;   // FILE_MAP_* rights of the handle
};

// A live view holds its length, used by munmap and address lookups, and a reference that keeps the
// mapping's data open after the mapping handle is closed.
struct View {
  size_t length;
  std::shared_ptr<MappingData> data;
};

struct ViewTable {
  std::mutex lock;
  // Views are keyed by base address so that upper_bound can find the view holding any address.
  std::map<uintptr_t, View> views;  // by base address
};

ViewTable& views() {
  static ViewTable* t = new ViewTable;  // never destroyed: views may be unmapped during exit
  return *t;
}

// The view holding an address: its base and length; false if none.
bool find_view(const void* address, uintptr_t* base, size_t* length) {
  ViewTable& t = views();
  std::lock_guard g(t.lock);
  auto a = reinterpret_cast<uintptr_t>(address);
  // upper_bound gives the first view starting above the address, so the view before it is the only
  // candidate. For example, with views at 0x1000 (length 0x2000) and 0x8000, address 0x2500 lands
  // on 0x8000 and steps back to 0x1000. It is inside because 0x2500 < 0x3000.
  auto it = t.views.upper_bound(a);
  if (it == t.views.begin()) return false;
  --it;
  if (a >= it->first + it->second.length) return false;
  *base = it->first;
  *length = it->second.length;
  return true;
}

// Only PAGE_READWRITE opens the data for writing, because the writes of copy-on-write views are
// MAP_PRIVATE and never reach the file.
int open_mode_for(DWORD protect) { return protect == PAGE_READWRITE ? O_RDWR : O_RDONLY; }

// Resolves the path behind a descriptor through /proc and returns empty if readlink fails. A named
// file-backed mapping stores this path in its header so that other processes can reopen the file.
std::string native_path_of_fd(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[detail::kObjectPathMax];
  // readlink does not add a terminator, so the result is built from the returned length; a longer
  // path is cut at the buffer.
  ssize_t n = readlink(link, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Opens the data of an existing named mapping from this process.
std::shared_ptr<MappingData> data_of_named(const std::shared_ptr<NamedFile>& file) {
  auto data = std::make_shared<MappingData>();
  const ObjectFileHeader& h = *file->header();
  // A file-backed named mapping reopens its file by the stored path, while a pagefile-backed one
  // reads the object file itself, past its header.
  if (h.mapping_file_backed) {
    std::string path(h.mapping_path, strnlen(h.mapping_path, sizeof h.mapping_path));
    data->fd = open(path.c_str(), open_mode_for(h.mapping_protect) | O_CLOEXEC);
    // If this process cannot write the file, a read-write mapping falls back to a read-only
    // descriptor; write views then fail in mmap while read views still work.
    if (data->fd < 0 && h.mapping_protect == PAGE_READWRITE) data->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (data->fd < 0) {
      SetLastErrorFromErrno(errno);
      return nullptr;
    }
  } else {
    // The descriptor is duplicated so that the data owns its own descriptor, which ~MappingData
    // closes.
    data->fd = fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
    if (data->fd < 0) {
      SetLastErrorFromErrno(errno);
      return nullptr;
    }
    data->base = detail::kDataOffset;
  }
  data->file = file;
  return data;
}

// Sizes the file behind a file-backed mapping: size 0 takes the file's size; a larger size grows
// a writable file.
bool prepare_file(int fd, DWORD protect, uint64_t* size) {
  // The descriptor's access mode must allow what protect asks for: read-write needs O_RDWR, and
  // every mapping needs read access, so a write-only descriptor is refused.
  int mode = fcntl(fd, F_GETFL);
  if (mode < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (protect == PAGE_READWRITE && (mode & O_ACCMODE) != O_RDWR) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if ((mode & O_ACCMODE) == O_WRONLY) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  // For example, a 10000-byte file with size 0 maps 10000 bytes, but an empty file with size 0
  // fails with ERROR_FILE_INVALID.
  if (*size == 0) {
    if (fileSize == 0) {
      SetLastError(ERROR_FILE_INVALID);
      return false;
    }
    *size = fileSize;
  } else if (*size > fileSize) {
    if (protect != PAGE_READWRITE) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    // The LLONG_MAX check keeps the off_t cast from overflowing. errno may be 0 on that path, so
    // EFBIG is reported instead.
    if (*size > static_cast<uint64_t>(LLONG_MAX) || ftruncate(fd, static_cast<off_t>(*size)) != 0) {
      SetLastErrorFromErrno(errno ? errno : EFBIG);
      return false;
    }
  }
  return true;
}

}  // namespace

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name) {
  // The low byte holds the page protection and the rest holds section flags, of which only
  // SEC_COMMIT is accepted.
  DWORD page = protect & 0xFF;
  DWORD sections = protect & ~DWORD{0xFF};
  if ((page != PAGE_READONLY && page != PAGE_READWRITE && page != PAGE_WRITECOPY) || (sections & ~SEC_COMMIT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // For example, high 1 and low 0 give 0x100000000 bytes, which is 4 GiB.
  uint64_t size = (static_cast<uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
  bool pagefile = file == INVALID_HANDLE_VALUE;
  if (pagefile && size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The size is bounded so that kDataOffset plus the size still fits in an off_t for a named
  // object's file.
  if (size > static_cast<uint64_t>(LLONG_MAX - detail::kDataOffset)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::u16string n;
  if (!detail::normalize_object_name(name, &n)) return nullptr;

  // A file-backed mapping checks its file first, also when a mapping of that name exists.
  int fileFd = -1;
  if (!pagefile) {
    fileFd = detail::native_fd_of_file_handle(file);
    if (fileFd < 0) return nullptr;
    // prepare_file may replace a size of 0 with the file's size before that size is stored.
    if (!prepare_file(fileFd, page, &size)) return nullptr;
  }

  auto object = std::make_shared<MappingObject>();
  object->access = FILE_MAP_ALL_ACCESS;
  object->size = size;
  object->protect = page;
  std::shared_ptr<NamedFile> named;
  bool existed = false;
  if (!n.empty()) {
    // A named file-backed mapping records its file's path, while a pagefile one gets an object
    // file large enough for the header plus its data.
    std::string path = pagefile ? std::string() : native_path_of_fd(fileFd);
    off_t fileSize = detail::kDataOffset + (pagefile ? static_cast<off_t>(size) : 0);
    named = NamedFile::Get(
        n, ObjectKind::Mapping, NamedFile::Mode::Create, fileSize,
        [&](ObjectFileHeader& h) {
          h.mapping_size = size;
          h.mapping_protect = page;
          h.mapping_file_backed = pagefile ? 0 : 1;
          // The copy leaves room for a terminating byte, so a longer path is cut.
          std::memcpy(h.mapping_path, path.data(), std::min(path.size(), sizeof h.mapping_path - 1));
        },
        &existed);
    if (!named) return nullptr;
    // An existing mapping keeps its own size, protection and data.
    object->size = named->header()->mapping_size;
    object->protect = named->header()->mapping_protect;
  }
  // An existing object, or a new named pagefile one, reads its data from the named file. Only an
  // unnamed mapping or a new named file-backed one makes its own descriptor below.
  if (named && (existed || pagefile)) {
    object->data = data_of_named(named);
    if (!object->data) return nullptr;
  } else {
    object->data = std::make_shared<MappingData>();
    object->data->file = named;
    // An unnamed pagefile mapping is backed by an anonymous memfd truncated to size. A file-backed
    // one duplicates the file's descriptor, so closing the file handle leaves the mapping working.
    object->data->fd = pagefile ? memfd_create("jx-mapping", MFD_CLOEXEC) : fcntl(fileFd, F_DUPFD_CLOEXEC, 0);
    if (object->data->fd < 0 || (pagefile && ftruncate(object->data->fd, static_cast<off_t>(size)) != 0)) {
      SetLastErrorFromErrno(errno);
      return nullptr;
    }
  }
  HANDLE h = detail::alloc_handle(std::move(object));
  if (!h) return nullptr;
  // ERROR_ALREADY_EXISTS comes with a successful open of an existing named mapping, whose size and
  // protection were taken over.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL, LPCWSTR name) {
  std::u16string n;
  if (!detail::normalize_object_name(name, &n)) return nullptr;
  if (n.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool existed = false;
  auto named = NamedFile::Get(n, ObjectKind::Mapping, NamedFile::Mode::Open, 0, nullptr, &existed);
  if (!named) return nullptr;
  auto object = std::make_shared<MappingObject>();
  object->size = named->header()->mapping_size;
  object->protect = named->header()->mapping_protect;
  object->access = detail::map_object_access(desiredAccess, FILE_MAP_ALL_ACCESS, FILE_MAP_READ,
                                           FILE_MAP_WRITE);
  object->data = data_of_named(named);
  if (!object->data) return nullptr;
  return detail::alloc_handle(std::move(object));
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
  auto object = detail::lookup_handle_as<MappingObject>(mapping, ObjectKind::Mapping);
  if (!object) return nullptr;
  uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
  // For example, offset 0x20000 is accepted but 0x21000 is not.
  if (offset % kViewAlignment != 0) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  bool write = desiredAccess & FILE_MAP_WRITE;
  // Write wins over copy, so FILE_MAP_WRITE combined with FILE_MAP_COPY gives a shared writable
  // view.
  bool copy = (desiredAccess & FILE_MAP_COPY) && !write;
  bool read = desiredAccess & FILE_MAP_READ;
  if (!write && !copy && !read) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A copy view needs only read rights on the handle, because its writes stay private.
  DWORD needed = write ? FILE_MAP_WRITE : FILE_MAP_READ;
  if ((object->access & needed) != needed || (write && object->protect != PAGE_READWRITE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // The bound is written as size minus offset so that offset plus bytes cannot overflow. When
  // bytes is 0, the view runs to the end: size 0x30000 with offset 0x10000 gives length 0x20000.
  if (offset >= object->size || bytes > object->size - offset) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  size_t length = bytes ? bytes : static_cast<size_t>(object->size - offset);
  int prot = PROT_READ | (write || copy ? PROT_WRITE : 0);
  void* p = mmap(nullptr, length, prot, copy ? MAP_PRIVATE : MAP_SHARED, object->data->fd,
                 object->data->base + static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    SetLastError(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ErrnoToWin32(errno));
    return nullptr;
  }
  ViewTable& t = views();
  std::lock_guard g(t.lock);
  // The view's reference to the data keeps it open even after every mapping handle is closed.
  t.views[reinterpret_cast<uintptr_t>(p)] = View{length, object->data};
  return p;
}

BOOL UnmapViewOfFile(LPCVOID baseAddress) {
  std::shared_ptr<MappingData> keep;  // released after the table lock
  ViewTable& t = views();
  std::lock_guard g(t.lock);
  auto a = reinterpret_cast<uintptr_t>(baseAddress);
  auto it = t.views.upper_bound(a);
  // Any address inside a view unmaps that whole view, not only its base address.
  if (it == t.views.begin() || a >= std::prev(it)->first + std::prev(it)->second.length) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  --it;
  munmap(reinterpret_cast<void*>(it->first), it->second.length);
  // keep is declared before the guard, so the last reference, and the close it may cause, is
  // released after the lock.
  keep = std::move(it->second.data);
  t.views.erase(it);
  return TRUE;
}

// Answers only for addresses inside views made here and sets ERROR_INVALID_PARAMETER for any other
// address. The whole view is reported as one committed region.
SIZE_T VirtualQuery(LPCVOID address, MEMORY_BASIC_INFORMATION* info, SIZE_T length) {
  uintptr_t base = 0;
  size_t viewLength = 0;
  if (!info || length < sizeof *info || !find_view(address, &base, &viewLength)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::memset(info, 0, sizeof *info);
  info->BaseAddress = info->AllocationBase = reinterpret_cast<PVOID>(base);
  info->RegionSize = viewLength;
  info->State = MEM_COMMIT;
  return sizeof *info;
}

BOOL FlushViewOfFile(LPCVOID baseAddress, SIZE_T bytes) {
  uintptr_t base;
  size_t length;
  if (!find_view(baseAddress, &base, &length)) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  auto a = reinterpret_cast<uintptr_t>(baseAddress);
  uintptr_t end = base + length;
  // A count of 0, or one reaching past the view, flushes to the view's end.
  if (bytes != 0 && bytes < end - a) end = a + bytes;
  uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // msync needs a page-aligned start, so the address is rounded down; with 4096-byte pages,
  // 0x12345 becomes 0x12000.
  uintptr_t start = a & ~(page - 1);
  if (msync(reinterpret_cast<void*>(start), end - start, MS_SYNC) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

}  // namespace win
