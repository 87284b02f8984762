/*
 * Backs named events, mutexes and semaphores with files in the objects folder, and implements
 * SyncObject's locking and acquire rules for both heap and shared state. NamedFile::Get runs under
 * the exclusive namespace flock. It opens the file for a name and uses a non-blocking exclusive
 * flock to tell whether any process still holds it. It then either initialises the file or checks
 * its header before keeping a shared hold. The destructor drops that hold and unlinks the file
 * after the last holder. create_sync_object and open_sync_object turn a normalised name into a
 * SyncObject and a handle.
 */
#include "win/namedobj.h"

#include "win/runtime.h"

#include <win/error.h>
#include <win/sync.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace win::detail {

namespace {

// Rounds up to whole 4096-byte pages; mapping_path alone is 4096 bytes, so the header always takes
// at least two pages.
constexpr size_t kHeaderMapSize = (sizeof(ObjectFileHeader) + 4095) & ~size_t{4095};

// The folder is made on every call, so a create still works after the folder was removed.
std::string objects_dir() {
  std::string dir = runtime_dir() + "/objects";
  make_dirs(dir);
  return dir;
}

// Any character may appear in a name; long escaped names become a 128-bit hash (the full name
// is kept in the header and compared on open).
std::string file_name_for(const std::u16string& name) {
  // Letters, digits, "-", "_" and "." are kept as they are; every other UTF-16 unit becomes "%"
  // plus four hex digits, so a backslash (0x5C) becomes "%005c".
  static const char hex[] = "0123456789abcdef";
  std::string out = "o-";
  for (char16_t c : name) {
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_' ||
        c == u'.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 15];
    }
  }
  // Escaped names of up to 200 bytes stay below the usual 255-byte file name limit. Longer names
  // are hashed, so two names can share one file, and the header check then refuses the one that
  // does not match.
  if (out.size() <= 200) return out;
  // Two differently seeded multiply-xor hashes give the 32 hex digits that follow "h-".
  uint64_t h1 = 0xcbf29ce484222325ull, h2 = 0x84222325cbf29ce4ull;
  for (char16_t c : name) {
    h1 = (h1 ^ c) * 0x100000001b3ull;
    h2 = (h2 ^ (c + 0x9e37u)) * 0x100000001b3ull;
    h2 ^= h2 >> 29;
  }
  std::string hashed = "h-";
  for (uint64_t h : {h1, h2})
    for (int shift = 60; shift >= 0; shift -= 4) hashed += hex[(h >> shift) & 15];
  return hashed;
}

// A blocking flock can be interrupted by a signal; retrying on EINTR keeps a signal from failing a
// create or a close.
int flock_retry(int fd, int op) {
  int r;
  do r = flock(fd, op);
  while (r != 0 && errno == EINTR);
  return r;
}

// The namespace lock: serialises every create, open and last close of named objects of the user.
class NamespaceLock {
 public:
  // A last close makes nothing: when the folder is gone (a test's sandbox removed before the
  // libraries unload), so is the object's file.
  explicit NamespaceLock(bool create = true) {
    // The non-creating form does not make the folder or the lock file, so ok() is false when they
    // are gone.
    std::string lock = (create ? objects_dir() : runtime_dir() + "/objects") + "/.lock";
    fd_ = open(lock.c_str(), O_RDWR | (create ? O_CREAT : 0) | O_CLOEXEC, 0600);
    // Blocks until the exclusive lock is held. The destructor's close releases it.
    if (fd_ >= 0 && flock_retry(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~NamespaceLock() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

bool normalize_object_name(const WCHAR* name, std::u16string* out) {
  out->clear();
  // A null name and an empty name both leave *out empty, which means unnamed.
  if (!name) return true;
  std::u16string n(name);
  // Only the first matching prefix is stripped, so "Global\Local\x" becomes "Local\x".
  for (const char16_t* prefix : {u"Global\\", u"Local\\"}) {
    size_t len = std::char_traits<char16_t>::length(prefix);
    if (n.compare(0, len, prefix) == 0) {
      n.erase(0, len);
      break;
    }
  }
  // The length is checked after stripping and counts UTF-16 units.
  if (n.size() > MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  *out = std::move(n);
  return true;
}

void init_sync_lock(pthread_mutex_t* lock, bool shared) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  if (shared) {
    // Process-shared so that every process mapping the file can use the lock. Robust so that a
    // dead holder yields EOWNERDEAD instead of blocking the others forever.
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  }
  pthread_mutex_init(lock, &attr);
  pthread_mutexattr_destroy(&attr);
}

std::shared_ptr<NamedFile> NamedFile::Get(const std::u16string& name, ObjectKind kind, Mode mode, off_t fileSize,
                                          const Init& init, bool* existed) {
  *existed = false;
  // The namespace lock is held for the whole of Get, so no other create, open or last close can
  // fall between the flock test and initialisation.
  NamespaceLock ns;
  if (!ns.ok()) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  std::shared_ptr<NamedFile> file(new NamedFile);
  file->path_ = objects_dir() + "/" + file_name_for(name);
  // Open mode does not create the file, so a missing object gives ENOENT and then
  // ERROR_FILE_NOT_FOUND.
  file->fd_ = open(file->path_.c_str(), O_RDWR | O_CLOEXEC | (mode == Mode::Create ? O_CREAT : 0), 0600);
  if (file->fd_ < 0) {
    if (errno == ENOENT) SetLastError(ERROR_FILE_NOT_FOUND);
    else SetLastErrorFromErrno(errno);
    return nullptr;
  }
  struct stat st;
  if (fstat(file->fd_, &st) != 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  // Device and inode identify this file: they form the lock-order key and, at close, confirm that
  // the path still names it.
  file->dev_ = st.st_dev;
  file->ino_ = st.st_ino;
  // Success means no process anywhere holds a shared lock on this file.
  if (flock_retry(file->fd_, LOCK_EX | LOCK_NB) == 0) {
    // No process holds it: the object does not exist (any content is left from a crash).
    if (mode == Mode::Open) {
      // Open removes the unheld leftover file so it does not linger.
      unlink(file->path_.c_str());
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    // Truncating to 0 first drops every byte a crashed holder left; sizing to fileSize then gives
    // all-zero content.
    if (ftruncate(file->fd_, 0) != 0 || ftruncate(file->fd_, fileSize) != 0) {
      SetLastErrorFromErrno(errno);
      unlink(file->path_.c_str());
      return nullptr;
    }
    // Only the header pages are mapped; the file's data area past kDataOffset is not touched here.
    void* p = mmap(nullptr, kHeaderMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, file->fd_, 0);
    if (p == MAP_FAILED) {
      SetLastErrorFromErrno(errno);
      unlink(file->path_.c_str());
      return nullptr;
    }
    file->header_ = static_cast<ObjectFileHeader*>(p);
    ObjectFileHeader& h = *file->header_;
    h.kind = static_cast<uint32_t>(kind);
    h.name_length = static_cast<uint32_t>(name.size());
    std::memcpy(h.name, name.data(), name.size() * sizeof(char16_t));
    init_sync_lock(&h.state.lock, true);
    // init sees a zeroed header with kind, name and the robust lock already set.
    init(h);
    // magic is stored last, after a release fence, so a header that carries magic is a fully
    // initialised one.
    std::atomic_thread_fence(std::memory_order_release);
    h.magic = kObjectMagic;
    // Downgrades to the shared hold while still under the namespace lock, so no other creator can
    // see the file as free in between.
    flock_retry(file->fd_, LOCK_SH);
    file->holder_ = true;
    return file;
  }
  // Any failure other than EWOULDBLOCK is a real error, not the presence of another holder.
  if (errno != EWOULDBLOCK) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  // Holders only ever hold shared locks outside the namespace lock, so this does not block.
  if (flock_retry(file->fd_, LOCK_SH) != 0 || fstat(file->fd_, &st) != 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  // Mapping a file shorter than the header would fault on the first access past its end, so such a
  // file is refused as the wrong object.
  if (static_cast<size_t>(st.st_size) < kHeaderMapSize) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* p = mmap(nullptr, kHeaderMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, file->fd_, 0);
  if (p == MAP_FAILED) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  file->header_ = static_cast<ObjectFileHeader*>(p);
  const ObjectFileHeader& h = *file->header_;
  // Magic, kind and the full name must all match. For example, opening an event under a mutex's
  // name, or hitting a hash collision, fails here.
  if (h.magic != kObjectMagic || h.kind != static_cast<uint32_t>(kind) || h.name_length != name.size() ||
      std::memcmp(h.name, name.data(), name.size() * sizeof(char16_t)) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  *existed = true;
  // holder_ is set only after every check. A failed Get leaves it false, so the destructor only
  // closes the file and unlinks nothing.
  file->holder_ = true;
  return file;
}

NamedFile::~NamedFile() {
  // header_ is null when Get failed before mapping.
  if (header_) munmap(header_, kHeaderMapSize);
  if (fd_ < 0) return;
  if (!holder_) {
    close(fd_);  // a failed Get: its caller still holds the namespace lock
    return;
  }
  {
    // The non-creating lock leaves ok() false when the folder is gone; the file is then only
    // closed.
    NamespaceLock ns(false);
    // The last holder anywhere removes the file; the check that the path still names our file
    // keeps a newer object of the same name alive.
    if (ns.ok() && !path_.empty() && flock_retry(fd_, LOCK_EX | LOCK_NB) == 0) {
      struct stat st;
      if (stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) unlink(path_.c_str());
    }
    // Closing inside the namespace lock drops this flock before any creator can test the file, so
    // the file is unlinked before it could look free.
    close(fd_);
  }
}

// ---- SyncObject ----------------------------------------------------------------

SyncObject::SyncObject(ObjectKind kind, DWORD access) : kind_(kind), access_(access), own_(new SyncState{}) {
  // SyncState{} zeroes the heap state, which is the free or unsignalled state; its lock is
  // process-private.
  state_ = own_.get();
  init_sync_lock(&state_->lock, false);
}

SyncObject::SyncObject(ObjectKind kind, DWORD access, std::shared_ptr<NamedFile> file)
    : kind_(kind), access_(access), file_(std::move(file)), state_(&file_->header()->state) {}

SyncObject::~SyncObject() {
  // Only the heap lock is destroyed; the shared lock lives in the file that other processes use.
  if (own_) pthread_mutex_destroy(&own_->lock);
}

void SyncObject::LockState() {
  // A holder killed inside the lock leaves it to us; the state itself is always consistent
  // between the single stores of an operation.
  if (pthread_mutex_lock(&state_->lock) == EOWNERDEAD) pthread_mutex_consistent(&state_->lock);
}

AcquireResult SyncObject::TryAcquire() {
  LockState();
  AcquireResult r = AcquireLocked();
  UnlockState();
  return r;
}

bool SyncObject::IsSignalled() {
  LockState();
  bool r = IsSignalledLocked();
  UnlockState();
  return r;
}

// A dead owner never wakes anyone, so mutex waits re-check every 100 ms to notice abandonment.
// Events and semaphores rely on wakes alone.
DWORD SyncObject::PollIntervalMs() const { return kind_ == ObjectKind::Mutex ? 100 : INFINITE; }

Waitable::LockKey SyncObject::LockOrder() const {
  // Named objects are ordered by file identity, with dev + 1 keeping the first key above the 0
  // used by unnamed objects, so every process orders one object alike. Unnamed objects are ordered
  // by address.
  return file_ ? file_->key() : LockKey{0, reinterpret_cast<uintptr_t>(state_)};
}

bool SyncObject::IsSignalledLocked() {
  SyncState& s = *state_;
  switch (kind_) {
    case ObjectKind::Event:
      return s.signalled != 0;
    case ObjectKind::Semaphore:
      return s.count > 0;
    case ObjectKind::Mutex: {
      // A mutex is signalled when it is free, already owned by this thread, or owned by a thread
      // that has died.
      if (s.owner_tid == 0) return true;
      const ThreadIdentity& me = current_thread_identity();
      if (s.owner_pid == me.pid && s.owner_tid == me.tid && s.owner_start == me.start) return true;
      return !thread_alive(s.owner_pid, s.owner_tid, s.owner_start);
    }
    default:
      return false;
  }
}

AcquireResult SyncObject::AcquireLocked() {
  SyncState& s = *state_;
  switch (kind_) {
    case ObjectKind::Event:
      if (!s.signalled) return AcquireResult::NotSignalled;
      if (!s.manual) s.signalled = 0;
      return AcquireResult::Acquired;
    case ObjectKind::Semaphore:
      if (s.count <= 0) return AcquireResult::NotSignalled;
      --s.count;
      return AcquireResult::Acquired;
    case ObjectKind::Mutex: {
      const ThreadIdentity& me = current_thread_identity();
      AcquireResult result = AcquireResult::Acquired;
      if (s.owner_tid != 0) {
        if (s.owner_pid == me.pid && s.owner_tid == me.tid && s.owner_start == me.start) {
          // At the 0x7FFFFFFF recursion cap, a further acquire is refused instead of wrapping the
          // count.
          if (s.recursion == 0x7FFFFFFF) return AcquireResult::NotSignalled;
          ++s.recursion;
          return AcquireResult::Acquired;
        }
        // An owner that is still alive blocks the acquire. A dead owner's mutex is taken over and
        // reported as Abandoned.
        if (thread_alive(s.owner_pid, s.owner_tid, s.owner_start)) return AcquireResult::NotSignalled;
        result = AcquireResult::Abandoned;
      }
      s.owner_pid = me.pid;
      s.owner_tid = me.tid;
      s.owner_start = me.start;
      s.recursion = 1;
      return result;
    }
    default:
      return AcquireResult::NotSignalled;
  }
}

// ---- Create / open ----------------------------------------------------------------

DWORD map_object_access(DWORD access, DWORD all, DWORD read, DWORD write) {
  // GENERIC_ALL or MAXIMUM_ALLOWED grants every right in all.
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) return all;
  // Specific bits are kept and generic bits are replaced: GENERIC_READ adds read, GENERIC_WRITE
  // adds write and GENERIC_EXECUTE adds SYNCHRONIZE. The final mask drops any bit the object does
  // not have.
  DWORD mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
  if (access & GENERIC_READ) mapped |= read;
  if (access & GENERIC_WRITE) mapped |= write;
  if (access & GENERIC_EXECUTE) mapped |= SYNCHRONIZE;
  return mapped & all;
}

namespace {

DWORD all_access(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Event:
      return EVENT_ALL_ACCESS;
    case ObjectKind::Mutex:
      return MUTEX_ALL_ACCESS;
    default:
      // Semaphores fall through to the default.
      return SEMAPHORE_ALL_ACCESS;
  }
}

}  // namespace

HANDLE create_sync_object(ObjectKind kind, const WCHAR* name, const std::function<void(SyncState&)>& init) {
  std::u16string n;
  if (!normalize_object_name(name, &n)) return nullptr;
  std::shared_ptr<SyncObject> object;
  bool existed = false;
  if (n.empty()) {
    // Creating a handle always grants full access to the object.
    object = std::make_shared<SyncObject>(kind, all_access(kind));
    // For an unnamed object init always runs. For a named one it runs only when Get made a fresh
    // file.
    init(object->state());
  } else {
    auto file = NamedFile::Get(n, kind, NamedFile::Mode::Create, static_cast<off_t>(kHeaderMapSize),
                               [&](ObjectFileHeader& h) { init(h.state); }, &existed);
    if (!file) return nullptr;
    object = std::make_shared<SyncObject>(kind, all_access(kind), std::move(file));
  }
  HANDLE h = alloc_handle(std::move(object));
  if (!h) return nullptr;
  // The error is set after alloc_handle, so a successful create reports ERROR_ALREADY_EXISTS or 0
  // even when the name existed.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE open_sync_object(ObjectKind kind, DWORD access, const WCHAR* name) {
  std::u16string n;
  if (!normalize_object_name(name, &n)) return nullptr;
  if (n.empty()) {
    // An unnamed object cannot be opened by name.
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool existed = false;
  auto file = NamedFile::Get(n, kind, NamedFile::Mode::Open, 0, nullptr, &existed);
  if (!file) return nullptr;
  DWORD all = all_access(kind);
  // The modify rights are the object's specific rights, such as EVENT_MODIFY_STATE, without
  // standard rights or SYNCHRONIZE.
  DWORD modify = all & ~(STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE);
  // GENERIC_READ grants SYNCHRONIZE and READ_CONTROL, and GENERIC_WRITE grants the modify rights.
  DWORD granted = map_object_access(access, all, SYNCHRONIZE | READ_CONTROL, modify);
  return alloc_handle(std::make_shared<SyncObject>(kind, granted, std::move(file)));
}

}  // namespace win::detail
