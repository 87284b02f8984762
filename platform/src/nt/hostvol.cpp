// Host volumes (nt/hostvol.h): the Linux folders of the path mapper's letters as volumes.
#include <nt/hostvol.h>

#include "win/drive.h"
#include "nt/internal.h"
#include "win/pathmap.h"

#include <win/error.h>
#include <win/file.h>
#include <win/handle.h>
#include <win/names.h>
#include <win/path.h>
#include <win/string.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <vector>

namespace nt {

namespace detail {

namespace {

constexpr DEVICE_TYPE kVolumeType = 0x24;  // FILE_DEVICE_VIRTUAL_DISK: the bridge serves no such device
constexpr CSHORT kStreamTypeCode = 0x0701;  // not the driver's node type
// Added in filetime() after the Unix time has been scaled to 100 ns units.
constexpr ULONGLONG kEpochDelta = 116444736000000000ULL;
// XORed with the drive letter for both the VPB serial and the FileFsVolumeInformation serial, so
// each letter reports its own value.
constexpr ULONG kSerial = 0x4A584F53;

// FsContext: one per Linux file, shared by its opens.
struct HostStream {
  // A type code and a byte size come first, as in a node header; the stream's own identity is dev
  // and ino.
  CSHORT NodeTypeCode = kStreamTypeCode;
  CSHORT NodeByteSize = sizeof(HostStream);
  dev_t dev = 0;
  ino_t ino = 0;
  // The number of HostOpen records whose file object points at this stream; drop_stream frees it
  // at zero. Two hard links to one inode share one stream, because streams are keyed by (dev,
  // ino).
  LONG refs = 0;
};

// One listed name of a folder, with its stat taken at listing time. st is valid only when stated
// is true, while directory is set in every case: from stat, from d_type, or forced for an own
// mount.
struct DirEntry {
  std::string name;
  struct stat st {};
  bool stated = false;
  bool directory = false;
};

// FsContext2: one per open.
struct HostOpen {
  // Stays -1 only for the volume open made from an empty name; every other open owns this
  // descriptor, and close_file closes it. It may be an O_PATH descriptor, on which reads and
  // writes fail with EBADF.
  int fd = -1;
  bool volume = false;
  bool directory = false;
  std::u16string name;  // "\dir\file" from the volume root
  // The host path after the path mapper; listings use it as their base.
  std::string native;
  // Snapshot made by load_entries. next indexes the first entry not yet returned or skipped, so a
  // query that stops on a full buffer resumes there.
  std::vector<DirEntry> entries;
  size_t next = 0;
  // listed means a snapshot exists. returnedAny means this scan has returned at least one entry,
  // which turns an empty answer into STATUS_NO_MORE_FILES instead of STATUS_NO_SUCH_FILE.
  bool listed = false;
  bool returnedAny = false;
  // Set by the first query that supplies a pattern, or to "*"; later queries without a pattern
  // keep it.
  std::u16string pattern;
};

// One record per mounted letter. The extensions of both its devices hold its address, and file
// objects reach it through them, so after removal the record is kept in retired().
struct HostVolume {
  WCHAR letter = 0;
  std::string root;
  std::mutex lock;  // streams
  // Keyed by inode, so opens of one host file through different names share a HostStream.
  std::map<std::pair<dev_t, ino_t>, HostStream*> streams;
  // The volume device's Vpb points here, linking it to fsDevice as its mounted file system.
  VPB vpb{};
  PDEVICE_OBJECT volumeDevice = nullptr;
  PDEVICE_OBJECT fsDevice = nullptr;
};

// Heap-allocated and never freed, so the object survives static destruction and late callers still
// find it.
std::mutex& own_lock() {
  static auto* m = new std::mutex;
  return *m;
}
// A multiset: a folder added twice must be removed twice before it stops counting.
std::multiset<std::string>& own_mounts() {
  static auto* s = new std::multiset<std::string>;
  return *s;
}

std::mutex& volumes_lock() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<WCHAR, HostVolume*>& volumes() {
  static auto* m = new std::map<WCHAR, HostVolume*>;
  return *m;
}
// Volumes taken away: their devices may live on with open files, which reach the record.
std::vector<HostVolume*>& retired() {
  static auto* v = new std::vector<HostVolume*>;
  return *v;
}

// Unlisted errors become STATUS_UNSUCCESSFUL; EBUSY and ETXTBSY are reported as sharing
// violations.
NTSTATUS status_of_errno(int e) {
  switch (e) {
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case EACCES:
    case EPERM: return STATUS_ACCESS_DENIED;
    case EISDIR: return STATUS_FILE_IS_A_DIRECTORY;
    case ENOTEMPTY: return STATUS_DIRECTORY_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT: return STATUS_DISK_FULL;
    case EROFS: return STATUS_MEDIA_WRITE_PROTECTED;
    case ENAMETOOLONG: return STATUS_OBJECT_NAME_INVALID;
    case ENOMEM: return STATUS_INSUFFICIENT_RESOURCES;
    case EBUSY:
    case ETXTBSY: return STATUS_SHARING_VIOLATION;
    default: return STATUS_UNSUCCESSFUL;
  }
}

// Any unlisted error becomes STATUS_OBJECT_PATH_NOT_FOUND, so a failed mapping reads as a missing
// path.
NTSTATUS status_of_win32(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND: return STATUS_OBJECT_PATH_NOT_FOUND;
    case ERROR_INVALID_NAME: return STATUS_OBJECT_NAME_INVALID;
    case ERROR_ACCESS_DENIED: return STATUS_ACCESS_DENIED;
    default: return STATUS_OBJECT_PATH_NOT_FOUND;
  }
}

// Every dispatch path ends here. The IRP is completed before this returns, so callers must not
// touch it afterwards; the returned status is the one stored in the IRP.
NTSTATUS finish(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Seconds times 10^7 plus nanoseconds divided by 100, then kEpochDelta. For example, tv_sec 2 and
// tv_nsec 350 give 20000003 plus kEpochDelta. When both fields are zero or negative, the result is
// 0.
ULONGLONG filetime(const struct timespec& t) {
  if (t.tv_sec <= 0 && t.tv_nsec <= 0) return 0;
  return static_cast<ULONGLONG>(t.tv_sec) * 10000000ULL + static_cast<ULONGLONG>(t.tv_nsec) / 100 + kEpochDelta;
}

// A folder gives 0x10 and anything else 0x80. Without owner write permission, 0x01 is added and a
// lone 0x80 is dropped. 0x8000 and the permission bits shifted into the upper half are always
// added: a regular file with mode 0644 gives 0x01A48080, and one with mode 0444 gives 0x01248001.
ULONG attributes_of(const struct stat& st) {
  ULONG a = S_ISDIR(st.st_mode) ? 0x10 : 0x80;
  if (!(st.st_mode & S_IWUSR)) a = (a == 0x80 ? 0 : a) | 0x01;
  return a | 0x8000 | (static_cast<ULONG>(st.st_mode & 07777) << 16);
}

// Copies the value with memcpy, so the output buffer needs no alignment for T.
template <class T>
void put(unsigned char* p, size_t at, T v) {
  std::memcpy(p + at, &v, sizeof v);
}

// Both devices of a volume store the HostVolume pointer as their whole extension, set in
// mount_locked.
HostVolume* volume_of(PDEVICE_OBJECT device) { return *static_cast<HostVolume**>(device->DeviceExtension); }
// Returns nullptr for a null file object; otherwise whatever create stored, which close_file
// resets to nullptr.
HostOpen* open_of(PFILE_OBJECT file) { return file ? static_cast<HostOpen*>(file->FsContext2) : nullptr; }

// Below (or at) a folder served by this process's FUSE mounts.
bool in_own_mount_locked(const std::string& native) {
  // A prefix counts only at a component boundary. With "/mnt/a" mounted, "/mnt/a/x" matches but
  // "/mnt/ab" does not, and a mounted "/" matches every absolute path. The caller holds own_lock.
  for (const std::string& dir : own_mounts())
    if (native == dir || (native.size() > dir.size() && native.compare(0, dir.size(), dir) == 0 &&
                          (dir == "/" || native[dir.size()] == '/')))
      return true;
  return false;
}

// The lexical native path of a name from the volume root.
std::string lexical(const HostVolume* v, const std::u16string& name) {
  // A trailing slash of the root is dropped unless the root is "/", so joining leaves one
  // separator. If the converted rest is "/docs", a root of "/home/u/" gives "/home/u/docs" and a
  // root of "/" gives "/docs".
  std::string out = v->root;
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  std::string rest = win::Utf16ToUtf8(win::detail::path_from_windows(name, u'/'));
  // The volume root itself; an empty root reports "/".
  if (rest == "/") return out.empty() ? "/" : out;
  return out == "/" ? rest : out + rest;
}

// operator[] inserts a null slot for a new inode. That slot is erased again if allocation fails,
// so the map never keeps a null stream. Each success adds one reference.
HostStream* take_stream(HostVolume* v, const struct stat& st) {
  std::lock_guard g(v->lock);
  HostStream*& s = v->streams[{st.st_dev, st.st_ino}];
  if (!s) {
    s = new (std::nothrow) HostStream;
    if (!s) {
      v->streams.erase({st.st_dev, st.st_ino});
      return nullptr;
    }
    s->dev = st.st_dev;
    s->ino = st.st_ino;
  }
  ++s->refs;
  return s;
}

// A null stream (a volume open) is ignored. The last reference removes the map entry and frees the
// stream, both under the volume's lock.
void drop_stream(HostVolume* v, HostStream* s) {
  if (!s) return;
  std::lock_guard g(v->lock);
  if (--s->refs > 0) return;
  v->streams.erase({s->dev, s->ino});
  delete s;
}

// Only these rights make create open an existing file read-write; other masks open it read-only
// unless the disposition truncates.
bool wants_write(ACCESS_MASK access) {
  return access & (win::FILE_WRITE_DATA | win::FILE_APPEND_DATA | win::GENERIC_WRITE | win::GENERIC_ALL);
}

// ---- Create -----------------------------------------------------------------------------
NTSTATUS create(HostVolume* v, PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT file = loc->FileObject;
  if (!file) return finish(irp, STATUS_INVALID_PARAMETER);
  std::u16string name;
  if (file->FileName.Buffer) name.assign(file->FileName.Buffer, file->FileName.Length / sizeof(WCHAR));
  // A relative open, with the related file's name as the base. Relative to the volume open, the
  // name is made absolute. Relative to a file or folder, it is appended after a separator (none is
  // added after "\"), and an empty name reopens the base. A leading backslash is refused in both
  // cases.
  if (PFILE_OBJECT related = file->RelatedFileObject) {
    HostOpen* base = open_of(related);
    if (!base || base->volume) {
      if (!base) return finish(irp, STATUS_INVALID_PARAMETER);
      if (!name.empty() && name[0] == u'\\') return finish(irp, STATUS_OBJECT_NAME_INVALID);
      name = u"\\" + name;
    } else {
      if (!name.empty() && name[0] == u'\\') return finish(irp, STATUS_OBJECT_NAME_INVALID);
      if (!name.empty()) name = (base->name == u"\\" ? u"\\" : base->name + u"\\") + name;
      else name = base->name;
    }
  }
  // The disposition is packed into the top 8 bits of Options and the create options into the low
  // 24.
  const ULONG options = loc->Parameters.Create.Options & 0x00FFFFFF;
  const ULONG disposition = loc->Parameters.Create.Options >> 24;
  // Without a security context there are no access bits, so an existing file opens read-only.
  const ACCESS_MASK access = loc->Parameters.Create.SecurityContext ? loc->Parameters.Create.SecurityContext->DesiredAccess : 0;
  // An empty name opens the volume itself. It gets no descriptor and no stream, so FsContext stays
  // null, and reads, directory queries and file queries refuse it.
  if (name.empty()) {
    auto* open = new (std::nothrow) HostOpen;
    if (!open) return finish(irp, STATUS_INSUFFICIENT_RESOURCES);
    open->volume = true;
    file->FsContext = nullptr;
    file->FsContext2 = open;
    return finish(irp, STATUS_SUCCESS, FILE_OPENED);
  }
  // Only absolute names pass. The stripping that follows makes "\dir\" and "\dir" open the same
  // thing, while "\" stays as it is.
  if (name[0] != u'\\') return finish(irp, STATUS_OBJECT_NAME_INVALID);
  while (name.size() > 1 && name.back() == u'\\') name.pop_back();
  // The lexical path is checked first. For anything below the root, the path resolved by the
  // mapper is checked again, so a folder served by this process's FUSE mounts is refused under
  // either spelling.
  std::string native = lexical(v, name);
  {
    std::lock_guard g(own_lock());
    if (in_own_mount_locked(native)) return finish(irp, STATUS_ACCESS_DENIED);
  }
  if (name != u"\\") {
    std::u16string win = std::u16string(1, v->letter) + u":" + name;
    // Mapping failures are reported through the thread's last error.
    if (!win::detail::win_to_unix_path(win, &native, true)) return finish(irp, status_of_win32(win::GetLastError()));
    std::lock_guard g(own_lock());
    if (in_own_mount_locked(native)) return finish(irp, STATUS_ACCESS_DENIED);
  }
  struct stat st {};
  ULONG_PTR information = FILE_OPENED;
  // Any stat error other than ENOENT fails the open; ENOENT takes the create branch.
  const bool exists = stat(native.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return finish(irp, status_of_errno(errno));
  int fd = -1;
  if (exists) {
    const bool dir = S_ISDIR(st.st_mode);
    // FILE_CREATE on an existing name reports FILE_EXISTS as the information.
    if (disposition == FILE_CREATE) return finish(irp, STATUS_OBJECT_NAME_COLLISION, FILE_EXISTS);
    if (dir && (options & FILE_NON_DIRECTORY_FILE)) return finish(irp, STATUS_FILE_IS_A_DIRECTORY);
    if (!dir && (options & FILE_DIRECTORY_FILE)) return finish(irp, STATUS_NOT_A_DIRECTORY);
    // An existing folder can only be opened, never overwritten or superseded.
    if (dir && disposition != FILE_OPEN && disposition != FILE_OPEN_IF)
      return finish(irp, STATUS_OBJECT_NAME_COLLISION);
    int flags = O_CLOEXEC;
    if (dir) {
      flags |= O_RDONLY | O_DIRECTORY;
    } else {
      // The file opens read-write when a write right was asked for or the disposition truncates.
      // FILE_SUPERSEDE here truncates in place, like an overwrite, and only the reported
      // information differs.
      flags |= wants_write(access) || disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF ||
                       disposition == FILE_SUPERSEDE
                   ? O_RDWR
                   : O_RDONLY;
      if (disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF || disposition == FILE_SUPERSEDE) {
        flags |= O_TRUNC;
        information = disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN;
      }
    }
    fd = open(native.c_str(), flags);
    // Attributes only: a file the user may not read still answers its attributes.
    if (fd < 0 && errno == EACCES && !(flags & (O_RDWR | O_TRUNC))) fd = open(native.c_str(), O_PATH | O_CLOEXEC);
  } else {
    // FILE_OPEN and FILE_OVERWRITE need an existing name; the other dispositions create it.
    if (disposition == FILE_OPEN || disposition == FILE_OVERWRITE) return finish(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    // A missing name with FILE_DIRECTORY_FILE becomes a folder (0777 less the umask); otherwise it
    // becomes a new read-write file (0666 less the umask). O_EXCL makes a name that appeared since
    // the stat fail with EEXIST, which is reported as a name collision.
    if (options & FILE_DIRECTORY_FILE) {
      if (mkdir(native.c_str(), 0777) != 0) return finish(irp, status_of_errno(errno));
      fd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
      fd = open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
    information = FILE_CREATED;
  }
  if (fd < 0) return finish(irp, status_of_errno(errno));
  // The descriptor's own stat supplies dev, ino and the folder flag; a newly created file has no
  // earlier stat.
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    close(fd);
    return finish(irp, status_of_errno(e));
  }
  // If either record cannot be allocated, the open is undone: the descriptor is closed and nothing
  // is attached to the file object.
  auto* open = new (std::nothrow) HostOpen;
  HostStream* stream = open ? take_stream(v, st) : nullptr;
  if (!stream) {
    delete open;
    close(fd);
    return finish(irp, STATUS_INSUFFICIENT_RESOURCES);
  }
  open->fd = fd;
  open->directory = S_ISDIR(st.st_mode);
  open->name = name;
  open->native = native;
  file->FsContext = stream;
  file->FsContext2 = open;
  return finish(irp, STATUS_SUCCESS, information);
}

// The descriptor and the stream reference are released only here, not at cleanup. Afterwards the
// file object carries no context.
NTSTATUS close_file(HostVolume* v, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (HostOpen* open = open_of(file)) {
    if (open->fd >= 0) close(open->fd);
    delete open;
    drop_stream(v, static_cast<HostStream*>(file->FsContext));
    file->FsContext = file->FsContext2 = nullptr;
  }
  return finish(irp, STATUS_SUCCESS);
}

// The caller's data buffer of a read, write or directory query.
unsigned char* data_buffer(PIRP irp) {
  // With direct I/O (fsDevice sets DO_DIRECT_IO), an MDL arrives; a buffered IRP uses the system
  // buffer, and otherwise the caller's address is used.
  if (irp->MdlAddress) return static_cast<unsigned char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0));
  if (irp->Flags & IRP_BUFFERED_IO) return static_cast<unsigned char*>(irp->AssociatedIrp.SystemBuffer);
  return static_cast<unsigned char*>(irp->UserBuffer);
}

// Reads and writes share one path. Parameters.Read serves both because the read and write
// parameter blocks share one layout.
NTSTATUS transfer(PIRP irp, bool write) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT file = loc->FileObject;
  HostOpen* open = open_of(file);
  if (!open || open->volume || open->directory) return finish(irp, STATUS_INVALID_DEVICE_REQUEST);
  const ULONG length = loc->Parameters.Read.Length;
  // A zero length succeeds with nothing moved, before any buffer is looked up.
  if (length == 0) return finish(irp, STATUS_SUCCESS);
  unsigned char* buffer = data_buffer(irp);
  if (!buffer) return finish(irp, STATUS_INSUFFICIENT_RESOURCES);
  LARGE_INTEGER at = loc->Parameters.Read.ByteOffset;
  constexpr LONGLONG kUseFilePointer = -2, kWriteToEnd = -1;  // high part -1, low part 0xFFFFFFFE / 0xFFFFFFFF
  // An offset of -2 means the file object's current position.
  if (at.QuadPart == kUseFilePointer) at = file->CurrentByteOffset;
  // An offset of -1 on a write appends: the current size from fstat becomes the offset.
  if (write && at.QuadPart == kWriteToEnd) {
    struct stat st {};
    if (fstat(open->fd, &st) != 0) return finish(irp, status_of_errno(errno));
    at.QuadPart = st.st_size;
  }
  if (at.QuadPart < 0) return finish(irp, STATUS_INVALID_PARAMETER);
  size_t done = 0;
  // pread and pwrite may move fewer bytes than asked, so the loop repeats until the length is
  // done, end of file (0) is reached or an error occurs. EINTR retries. An error after some bytes
  // ends the loop and reports what was moved as success.
  while (done < length) {
    ssize_t n = write ? pwrite(open->fd, buffer + done, length - done, at.QuadPart + done)
                      : pread(open->fd, buffer + done, length - done, at.QuadPart + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (done) break;
      // EBADF comes from a read-only or O_PATH descriptor and is reported as access denied.
      return finish(irp, errno == EBADF ? STATUS_ACCESS_DENIED : status_of_errno(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // A read that moves nothing reports STATUS_END_OF_FILE; for example, reading 10 bytes at offset
  // 100 of a 100-byte file.
  if (!write && done == 0) return finish(irp, STATUS_END_OF_FILE);
  // Only synchronous, non-paging requests move the file pointer. Reading 10 bytes at offset 90 of
  // a 100-byte file leaves it at 100.
  if ((file->Flags & FO_SYNCHRONOUS_IO) && !(irp->Flags & IRP_PAGING_IO))
    file->CurrentByteOffset.QuadPart = at.QuadPart + static_cast<LONGLONG>(done);
  if (write) file->Flags |= FO_FILE_MODIFIED;
  return finish(irp, STATUS_SUCCESS, done);
}

// Answers three classes from fstat of the open descriptor and refuses volume opens. Folders report
// zero size and zero allocation.
NTSTATUS query_information(PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  HostOpen* open = open_of(loc->FileObject);
  if (!open || open->volume) return finish(irp, STATUS_INVALID_PARAMETER);
  auto* out = static_cast<unsigned char*>(irp->AssociatedIrp.SystemBuffer);
  const ULONG length = loc->Parameters.QueryFile.Length;
  struct stat st {};
  if (fstat(open->fd, &st) != 0) return finish(irp, status_of_errno(errno));
  const ULONGLONG size = S_ISDIR(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_size);
  // st_blocks counts 512-byte units.
  const ULONGLONG allocation = S_ISDIR(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_blocks) * 512;
  ULONG need;
  switch (loc->Parameters.QueryFile.FileInformationClass) {
    // Fixed sizes of the three layouts. A shorter buffer or a missing one gets
    // STATUS_INFO_LENGTH_MISMATCH; an unknown class gets STATUS_INVALID_PARAMETER.
    case FileBasicInformation: need = 40; break;
    case FileStandardInformation: need = 24; break;
    case FileNetworkOpenInformation: need = 56; break;
    default: return finish(irp, STATUS_INVALID_PARAMETER);
  }
  if (length < need || !out) return finish(irp, STATUS_INFO_LENGTH_MISMATCH);
  std::memset(out, 0, need);
  switch (loc->Parameters.QueryFile.FileInformationClass) {
    case FileBasicInformation:
      // Creation, last access, last write and change times; the creation slot takes the
      // modification time.
      put<ULONGLONG>(out, 0, filetime(st.st_mtim));
      put<ULONGLONG>(out, 8, filetime(st.st_atim));
      put<ULONGLONG>(out, 16, filetime(st.st_mtim));
      put<ULONGLONG>(out, 24, filetime(st.st_ctim));
      put<ULONG>(out, 32, attributes_of(st));
      break;
    case FileStandardInformation:
      put<ULONGLONG>(out, 0, allocation);
      put<ULONGLONG>(out, 8, size);
      put<ULONG>(out, 16, static_cast<ULONG>(st.st_nlink));
      // Byte 20 (delete pending) stays 0; byte 21 marks a folder.
      out[21] = S_ISDIR(st.st_mode) ? 1 : 0;
      break;
    default:
      // Network-open layout: the four times, allocation, end of file, then attributes at 48,
      // padded to 56 bytes.
      put<ULONGLONG>(out, 0, filetime(st.st_mtim));
      put<ULONGLONG>(out, 8, filetime(st.st_atim));
      put<ULONGLONG>(out, 16, filetime(st.st_mtim));
      put<ULONGLONG>(out, 24, filetime(st.st_ctim));
      put<ULONGLONG>(out, 32, allocation);
      put<ULONGLONG>(out, 40, size);
      put<ULONG>(out, 48, attributes_of(st));
      break;
  }
  return finish(irp, STATUS_SUCCESS, need);
}

// ---- Directory queries ------------------------------------------------------------------
// Where the name starts in an entry of each class, with its fixed part.
bool name_offset(ULONG infoClass, ULONG* offset) {
  // 64 is the fixed part of the plain directory layout. The full layout adds a 4-byte EA size
  // (68). The both layout also adds a short-name length and a 24-byte short name (94). The id
  // layouts add reserved space and an 8-byte file id (104 and 80).
  switch (infoClass) {
    case FileDirectoryInformation: *offset = 64; return true;
    case FileFullDirectoryInformation: *offset = 68; return true;
    case FileBothDirectoryInformation: *offset = 94; return true;
    case FileIdBothDirectoryInformation: *offset = 104; return true;
    case FileIdFullDirectoryInformation: *offset = 80; return true;
    default: return false;
  }
}

// Takes a fresh snapshot and restarts the scan. If the listing cannot be opened, the snapshot
// stays empty but is marked listed, so the query reports no files.
void load_entries(HostOpen* open) {
  open->entries.clear();
  open->next = 0;
  open->returnedAny = false;
  open->listed = true;
  // fdopendir gets a duplicate, so closedir leaves open->fd open. The duplicate shares the file
  // offset, so rewinddir is needed to start from the beginning after an earlier listing.
  int fd = dup(open->fd);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!dir) {
    if (fd >= 0) close(fd);
    return;
  }
  rewinddir(dir);
  while (struct dirent* e = readdir(dir)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    DirEntry entry;
    entry.name = e->d_name;
    // The entry's full host path, with no "//" when listing "/".
    const std::string full = (open->native == "/" ? "" : open->native) + "/" + entry.name;
    bool own;
    {
      std::lock_guard g(own_lock());
      own = in_own_mount_locked(full);
    }
    if (own) {
      entry.directory = true;  // a mount of ours: not entered, shown as the folder it is
    } else if (fstatat(open->fd, e->d_name, &entry.st, 0) == 0 ||
               fstatat(open->fd, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) == 0) {
      // Reached when a stat that follows links succeeds or, for a dangling link, when the
      // no-follow stat does.
      entry.stated = true;
      entry.directory = S_ISDIR(entry.st.st_mode);
    } else {
      // Neither stat worked, so only the type from readdir is known. fill_entry then reports bare
      // attributes with zero times and sizes.
      entry.directory = e->d_type == DT_DIR;
    }
    open->entries.push_back(std::move(entry));
  }
  closedir(dir);
}

// Writes one entry at p and returns its size, or 0 when nameAt plus the name exceeds room.
// NextEntryOffset and the file index stay 0 here. Times go at 8 to 32, end of file at 40,
// allocation at 48, attributes at 56 and name length at 60; folders keep size 0.
ULONG fill_entry(const DirEntry& e, ULONG infoClass, ULONG nameAt, unsigned char* p, ULONG room) {
  const std::u16string name = win::detail::native_name_to_windows(e.name);
  const ULONG bytes = nameAt + static_cast<ULONG>(name.size() * sizeof(WCHAR));
  if (bytes > room) return 0;
  std::memset(p, 0, bytes);
  if (e.stated) {
    put<ULONGLONG>(p, 8, filetime(e.st.st_mtim));
    put<ULONGLONG>(p, 16, filetime(e.st.st_atim));
    put<ULONGLONG>(p, 24, filetime(e.st.st_mtim));
    put<ULONGLONG>(p, 32, filetime(e.st.st_ctim));
    if (!S_ISDIR(e.st.st_mode)) {
      put<ULONGLONG>(p, 40, static_cast<ULONGLONG>(e.st.st_size));
      put<ULONGLONG>(p, 48, static_cast<ULONGLONG>(e.st.st_blocks) * 512);
    }
    put<ULONG>(p, 56, attributes_of(e.st));
  } else {
    put<ULONG>(p, 56, e.directory ? 0x10 : 0x80);
  }
  put<ULONG>(p, 60, static_cast<ULONG>(name.size() * sizeof(WCHAR)));
  // The file id is the inode, or 0 for an entry that could not be stated.
  const ULONGLONG id = e.stated ? static_cast<ULONGLONG>(e.st.st_ino) : 0;
  if (infoClass == FileIdBothDirectoryInformation) put<ULONGLONG>(p, 96, id);
  if (infoClass == FileIdFullDirectoryInformation) put<ULONGLONG>(p, 72, id);
  std::memcpy(p + nameAt, name.data(), name.size() * sizeof(WCHAR));
  return bytes;
}

// Returns as many matching entries as fit, starting at the scan position. Each entry is 8-byte
// aligned and is chained from the previous entry's NextEntryOffset.
NTSTATUS query_directory(PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  if (loc->MinorFunction != IRP_MN_QUERY_DIRECTORY) return finish(irp, STATUS_INVALID_DEVICE_REQUEST);
  HostOpen* open = open_of(loc->FileObject);
  if (!open || open->volume || !open->directory) return finish(irp, STATUS_INVALID_PARAMETER);
  const ULONG infoClass = loc->Parameters.QueryDirectory.FileInformationClass;
  ULONG nameAt = 0;
  if (!name_offset(infoClass, &nameAt)) return finish(irp, STATUS_INVALID_INFO_CLASS);
  const ULONG length = loc->Parameters.QueryDirectory.Length;
  unsigned char* buffer = data_buffer(irp);
  // A null buffer is tolerated only with a zero length; the first entry then fails to fit.
  if (!buffer && length) return finish(irp, STATUS_INSUFFICIENT_RESOURCES);
  PUNICODE_STRING pattern = loc->Parameters.QueryDirectory.FileName;
  if (pattern && pattern->Buffer && pattern->Length)
    open->pattern.assign(pattern->Buffer, pattern->Length / sizeof(WCHAR));
  else if (open->pattern.empty())
    open->pattern = u"*";
  // The first query, or SL_RESTART_SCAN, takes a fresh snapshot; other queries continue where the
  // previous one stopped.
  if (!open->listed || (loc->Flags & SL_RESTART_SCAN)) load_entries(open);
  const bool single = loc->Flags & SL_RETURN_SINGLE_ENTRY;
  ULONG written = 0, last = 0;
  bool any = false;
  while (open->next < open->entries.size()) {
    const DirEntry& e = open->entries[open->next];
    // Names that do not match the pattern are consumed without output.
    if (!win::detail::match_wildcard(open->pattern, win::detail::native_name_to_windows(e.name))) {
      ++open->next;
      continue;
    }
    const ULONG at = (written + 7) & ~7u;  // entries start 8-byte aligned
    // Stops when alignment pushes the next entry past the buffer.
    if (at > length) break;
    ULONG bytes = fill_entry(e, infoClass, nameAt, buffer + at, length - at);
    // If the first entry does not fit, the query fails with STATUS_BUFFER_OVERFLOW and next stays
    // on that entry, so a larger buffer retries it. A later entry that does not fit ends this
    // batch.
    if (!bytes) {
      if (!any) return finish(irp, STATUS_BUFFER_OVERFLOW, 0);
      break;
    }
    // Links the previous entry to this one. With a 68-byte first entry, the second starts at 72
    // and the first entry's NextEntryOffset becomes 72. The last entry keeps the 0 from
    // fill_entry's memset.
    if (any) put<ULONG>(buffer, last, at - last);
    last = at;
    written = at + bytes;
    any = true;
    ++open->next;
    if (single) break;
  }
  // With nothing returned, the answer is STATUS_NO_SUCH_FILE if this scan never returned an entry,
  // and STATUS_NO_MORE_FILES once it has.
  if (!any) {
    const NTSTATUS s = open->returnedAny ? STATUS_NO_MORE_FILES : STATUS_NO_SUCH_FILE;
    return finish(irp, s);
  }
  open->returnedAny = true;
  return finish(irp, STATUS_SUCCESS, written);
}

// Builds the answer in a local buffer from statvfs of the root and from the drive record, then
// copies as much as fits. A short buffer gets the truncated bytes with STATUS_BUFFER_OVERFLOW.
NTSTATUS query_volume(HostVolume* v, PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  auto* out = static_cast<unsigned char*>(irp->AssociatedIrp.SystemBuffer);
  const ULONG length = loc->Parameters.QueryVolume.Length;
  struct statvfs vfs {};
  if (statvfs(v->root.c_str(), &vfs) != 0) return finish(irp, status_of_errno(errno));
  // The allocation unit is f_frsize (512 when it is 0), divided into 512-byte sectors. An f_frsize
  // of 4096 gives 8 sectors per unit, and a unit below 512 counts as one sector.
  const ULONG unit = static_cast<ULONG>(vfs.f_frsize ? vfs.f_frsize : 512);
  const ULONG sector = 512, perUnit = unit >= sector ? unit / sector : 1;
  std::u16string fsName = u"NTFS";
  // The file-system name is NTFS unless the drive record names another.
  if (auto record = win::detail::query_drive(v->letter); record && !record->fileSystem.empty()) fsName = record->fileSystem;
  std::vector<unsigned char> a;
  switch (loc->Parameters.QueryVolume.FsInformationClass) {
    case FileFsVolumeInformation:
      // 18 bytes: creation time 0, the serial at 8, a label length of 0 and no label.
      a.assign(18, 0);
      put<ULONG>(a.data(), 8, kSerial ^ v->letter);
      break;
    case FileFsSizeInformation:
      a.assign(24, 0);
      // f_blocks and f_bavail count f_frsize units, matching the unit above.
      put<ULONGLONG>(a.data(), 0, vfs.f_blocks);
      put<ULONGLONG>(a.data(), 8, vfs.f_bavail);
      put<ULONG>(a.data(), 16, perUnit);
      put<ULONG>(a.data(), 20, sector);
      break;
    case FileFsDeviceInformation:
      a.assign(8, 0);
      // Reported as a disk, whatever type the volume device itself has.
      put<ULONG>(a.data(), 0, FILE_DEVICE_DISK);
      break;
    case FileFsAttributeInformation:
      a.assign(12 + fsName.size() * 2, 0);
      put<ULONG>(a.data(), 0, 0x3);  // case-sensitive search, case-preserved names
      // Maximum component length of 255.
      put<ULONG>(a.data(), 4, 255);
      put<ULONG>(a.data(), 8, static_cast<ULONG>(fsName.size() * 2));
      std::memcpy(a.data() + 12, fsName.data(), fsName.size() * 2);
      break;
    case FileFsFullSizeInformation:
      a.assign(32, 0);
      put<ULONGLONG>(a.data(), 0, vfs.f_blocks);
      put<ULONGLONG>(a.data(), 8, vfs.f_bavail);
      // Total units, caller-available units (f_bavail) and actually free units (f_bfree).
      put<ULONGLONG>(a.data(), 16, vfs.f_bfree);
      put<ULONG>(a.data(), 24, perUnit);
      put<ULONG>(a.data(), 28, sector);
      break;
    default:
      return finish(irp, STATUS_INVALID_INFO_CLASS);
  }
  // Checked after the class, so an unknown class reports STATUS_INVALID_INFO_CLASS even without a
  // buffer.
  if (!out) return finish(irp, STATUS_INSUFFICIENT_RESOURCES);
  const ULONG n = std::min<ULONG>(length, static_cast<ULONG>(a.size()));
  std::memcpy(out, a.data(), n);
  return finish(irp, n < a.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, n);
}

// The driver's only dispatch routine. Only fsDevice serves requests; the named volume device
// shares the extension but refuses every request.
NTSTATUS host_dispatch(PDEVICE_OBJECT device, PIRP irp) {
  HostVolume* v = volume_of(device);
  if (device != v->fsDevice) return finish(irp, STATUS_INVALID_DEVICE_REQUEST);
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE: return create(v, irp);
    // Cleanup needs no work; resources go at IRP_MJ_CLOSE.
    case IRP_MJ_CLEANUP: return finish(irp, STATUS_SUCCESS);
    case IRP_MJ_CLOSE: return close_file(v, irp);
    case IRP_MJ_READ: return transfer(irp, false);
    case IRP_MJ_WRITE: return transfer(irp, true);
    case IRP_MJ_QUERY_INFORMATION: return query_information(irp);
    case IRP_MJ_DIRECTORY_CONTROL: return query_directory(irp);
    case IRP_MJ_QUERY_VOLUME_INFORMATION: return query_volume(v, irp);
    default: return finish(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

// Created on first use and never freed. Every major function goes to host_dispatch, and the
// driver's address identifies host devices in host_letter_below and host_file_system_of.
DRIVER_OBJECT& host_driver() {
  static DRIVER_OBJECT* d = [] {
    auto* driver = new DRIVER_OBJECT{};
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    for (auto& fn : driver->MajorFunction) fn = host_dispatch;
    return driver;
  }();
  return *d;
}

std::u16string device_name(WCHAR letter) { return std::u16string(u"\\Device\\HostVolume") + letter; }

// Under volumes_lock.
NTSTATUS mount_locked(WCHAR letter, const std::string& root) {
  // A letter that is already mounted is left as it is and reported as success.
  if (volumes().count(letter)) return STATUS_SUCCESS;
  auto* v = new (std::nothrow) HostVolume;
  if (!v) return STATUS_INSUFFICIENT_RESOURCES;
  v->letter = letter;
  v->root = root;
  std::u16string name = device_name(letter);
  UNICODE_STRING us;
  RtlInitUnicodeString(&us, name.c_str());
  // The named volume device, "\Device\HostVolume" followed by the letter. Each extension holds
  // exactly one HostVolume pointer.
  NTSTATUS s = IoCreateDevice(&host_driver(), sizeof(HostVolume*), &us, kVolumeType, 0, FALSE, &v->volumeDevice);
  if (!NT_SUCCESS(s)) {
    delete v;
    return s;
  }
  // The unnamed file-system device that serves every request.
  s = IoCreateDevice(&host_driver(), sizeof(HostVolume*), nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &v->fsDevice);
  if (!NT_SUCCESS(s)) {
    IoDeleteDevice(v->volumeDevice);
    delete v;
    return s;
  }
  *static_cast<HostVolume**>(v->volumeDevice->DeviceExtension) = v;
  *static_cast<HostVolume**>(v->fsDevice->DeviceExtension) = v;
  // Direct I/O lets transfers arrive with an MDL, which data_buffer maps.
  v->fsDevice->Flags |= DO_DIRECT_IO;
  v->vpb.Type = IO_TYPE_VPB;
  v->vpb.Size = sizeof(VPB);
  v->vpb.DeviceObject = v->fsDevice;
  v->vpb.RealDevice = v->volumeDevice;
  v->vpb.SerialNumber = kSerial ^ letter;
  v->volumeDevice->Vpb = &v->vpb;
  v->volumeDevice->Flags &= ~DO_DEVICE_INITIALIZING;
  v->fsDevice->Flags &= ~DO_DEVICE_INITIALIZING;
  std::u16string link = std::u16string(u"\\??\\") + letter + u":";
  UNICODE_STRING linkName;
  RtlInitUnicodeString(&linkName, link.c_str());
  s = IoCreateSymbolicLink(&linkName, &us);
  if (!NT_SUCCESS(s)) {
    IoDeleteDevice(v->fsDevice);
    IoDeleteDevice(v->volumeDevice);
    delete v;  // the devices hold only its address; nothing was opened on them
    return s;
  }
  // The volume is published only after every step has succeeded.
  volumes()[letter] = v;
  return STATUS_SUCCESS;
}

// A record belongs here when it is a fixed drive or already names this letter's host device.
bool is_host_record(const win::detail::DriveRecord& r) {
  return r.fixed || r.ntDevice == device_name(r.letter);
}

}  // namespace

// Registers a folder served by this process's FUSE mounts. Opens below it are refused, and
// listings show it without entering it.
void add_own_mount(const std::string& dir) {
  std::lock_guard g(own_lock());
  own_mounts().insert(dir);
}

// Removes one occurrence, so a folder added twice stays until it is removed twice; an unknown
// folder is ignored.
void remove_own_mount(const std::string& dir) {
  std::lock_guard g(own_lock());
  auto it = own_mounts().find(dir);
  if (it != own_mounts().end()) own_mounts().erase(it);
}

bool in_own_mount(const std::string& native) {
  std::lock_guard g(own_lock());
  return in_own_mount_locked(native);
}

// ---- Hooks of the folder-mount bridge --------------------------------------------------------
namespace {
// Set by the folder-mount bridge and read with atomic loads; nullptr means no hook.
std::atomic<bool (*)(PDEVICE_OBJECT)> g_mayLock{nullptr};
std::atomic<void (*)(PDEVICE_OBJECT, ULONG, NTSTATUS)> g_afterLock{nullptr};
std::atomic<ControlCompletionHook> g_controlCompletion{nullptr};
}  // namespace

void set_volume_lock_hooks(VolumeLockHooks hooks) {
  g_mayLock = hooks.mayLock;
  g_afterLock = hooks.after;
}

// A lock is refused only when a hook is set, the device is a disk file system and the hook says
// no.
bool volume_may_lock(PDEVICE_OBJECT device) {
  auto fn = g_mayLock.load();
  return !fn || device->DeviceType != FILE_DEVICE_DISK_FILE_SYSTEM || fn(device);
}

// Runs the after-hook only for disk file-system devices.
void after_volume_control(PDEVICE_OBJECT device, ULONG code, NTSTATUS status) {
  if (auto fn = g_afterLock.load(); fn && device->DeviceType == FILE_DEVICE_DISK_FILE_SYSTEM) fn(device, code, status);
}

void set_control_completion_hook(ControlCompletionHook hook) { g_controlCompletion = hook; }

void observe_control_completion(PIRP irp) {
  if (auto fn = g_controlCompletion.load()) fn(irp);
}

// Walks down the attachment chain at most 16 levels and returns the letter of the first device the
// host driver owns.
bool host_letter_below(PDEVICE_OBJECT device, WCHAR* letter) {
  for (int depth = 0; device && depth < 16; ++depth, device = device->DeviceObjectExtension->AttachedTo) {
    if (device->DriverObject == &host_driver()) {
      *letter = volume_of(device)->letter;
      return true;
    }
  }
  return false;
}

// The file-system device mounted on a host volume device, referenced; nullptr for other devices.
PDEVICE_OBJECT host_file_system_of(PDEVICE_OBJECT device) {
  // Only a host volume device whose VPB names itself as the real device qualifies. The returned
  // fsDevice carries a new reference that the caller drops.
  if (device->DriverObject != &host_driver() || !device->Vpb || device->Vpb->RealDevice != device) return nullptr;
  ObReferenceObject(device->Vpb->DeviceObject);
  return device->Vpb->DeviceObject;
}

}  // namespace detail

// Mounts every host record in the drive table, then makes sure Z (the host root "/") and C exist.
// Failures of single mounts are ignored.
void IoMountHostVolumes() {
  std::lock_guard g(detail::volumes_lock());
  for (const auto& r : win::detail::list_drives())
    if (detail::is_host_record(r)) detail::mount_locked(r.letter, r.nativeRoot);
  // The fixed letters are always there, whether the table lists them or not.
  if (!detail::volumes().count(u'Z')) detail::mount_locked(u'Z', "/");
  if (!detail::volumes().count(u'C')) detail::mount_locked(u'C', win::detail::c_drive_root());
}

NTSTATUS IoDefineHostVolume(WCHAR letter, const std::string& nativeRoot) {
  // Lower-case letters are folded: 'd' minus 32 is 'D'.
  if (letter >= u'a' && letter <= u'z') letter = static_cast<WCHAR>(letter - 32);
  struct stat st {};
  if (stat(nativeRoot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return STATUS_OBJECT_PATH_NOT_FOUND;
  std::lock_guard g(detail::volumes_lock());
  if (detail::volumes().count(letter)) return STATUS_OBJECT_NAME_COLLISION;
  // A letter the drive table already holds is also a collision.
  if (!win::detail::define_drive(letter, nativeRoot, detail::device_name(letter), win::DRIVE_FIXED, u"", u"NTFS"))
    return STATUS_OBJECT_NAME_COLLISION;
  NTSTATUS s = detail::mount_locked(letter, nativeRoot);
  // The drive record is taken back when the devices cannot be made.
  if (!NT_SUCCESS(s)) win::detail::remove_drive(letter);
  return s;
}

NTSTATUS IoRemoveHostVolume(WCHAR letter) {
  if (letter >= u'a' && letter <= u'z') letter = static_cast<WCHAR>(letter - 32);
  // Z and C can never be removed.
  if (letter == u'Z' || letter == u'C') return STATUS_ACCESS_DENIED;
  detail::HostVolume* v;
  {
    // The record is taken out under the lock; its devices are deleted after the lock is released.
    std::lock_guard g(detail::volumes_lock());
    auto it = detail::volumes().find(letter);
    if (it == detail::volumes().end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    v = it->second;
    detail::volumes().erase(it);
    detail::retired().push_back(v);
  }
  std::u16string link = std::u16string(u"\\??\\") + letter + u":";
  UNICODE_STRING linkName;
  RtlInitUnicodeString(&linkName, link.c_str());
  // The link goes first, then the file-system device, the volume device and finally the drive
  // record.
  IoDeleteSymbolicLink(&linkName);
  IoDeleteDevice(v->fsDevice);
  IoDeleteDevice(v->volumeDevice);
  win::detail::remove_drive(letter);
  return STATUS_SUCCESS;
}

}  // namespace nt
