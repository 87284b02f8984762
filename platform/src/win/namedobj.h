// Events, mutexes, semaphores and mappings: state that may be shared between processes.
//
// An unnamed object keeps its SyncState in this process's heap. A named object keeps it in the
// header of a small file in the namespace folder (runtime_dir()/objects), mmapped by every
// process that holds a handle; a pagefile-backed mapping's data follows the header in the same
// file at kDataOffset.
//
// Lifetime: every process holding a handle (or a view) keeps a shared flock on the object's
// file. A creator, holding the exclusive flock of the namespace lock file, tries an exclusive
// non-blocking flock on the object file: when that succeeds no process holds the object (its
// holders closed it, exited or were killed), so the creator zeroes and re-initialises the file
// and converts to a shared flock, still under the namespace lock so that two creators never
// both see a new object. Opening takes the same path without initialising. The last closer
// unlinks the file (under the namespace lock); files left by a crash are reused by the next
// creator.
//
// State changes take the lock inside SyncState (a robust, process-shared pthread mutex for named
// objects, so a holder killed inside it cannot wedge the others) and wake waiters with a futex
// wake on the state word (shared for named objects).
#pragma once

#include "win/handle_internal.h"

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace win::detail {

struct SyncState {
  pthread_mutex_t lock;
  std::atomic<uint32_t> word;
  uint32_t manual;     // event: manual reset
  uint32_t signalled;  // event
  int32_t count;       // semaphore
  int32_t maximum;     // semaphore
  int32_t owner_pid;   // mutex: 0 when free
  int32_t owner_tid;
  uint32_t recursion;
  uint64_t owner_start;  // start time of the owner thread, against tid reuse
};

constexpr uint32_t kObjectMagic = 0x4F4E584A;  // "JXNO"
constexpr size_t kObjectNameMax = 260;
constexpr size_t kObjectPathMax = 4096;
// Views of a pagefile-backed mapping start here in its file; a multiple of every page size.
constexpr off_t kDataOffset = 65536;

struct ObjectFileHeader {
  uint32_t magic;
  uint32_t kind;  // ObjectKind
  uint32_t name_length;
  char16_t name[kObjectNameMax + 1];
  SyncState state;
  // Mappings.
  uint64_t mapping_size;
  uint32_t mapping_protect;
  uint32_t mapping_file_backed;
  char mapping_path[kObjectPathMax];  // the native file of a file-backed mapping
};
static_assert(sizeof(ObjectFileHeader) <= static_cast<size_t>(kDataOffset));

// One process's open of a named object's file. Every handle (and view) of the object in this
// process holds a reference; the last reference drops the shared flock.
class NamedFile {
 public:
  ~NamedFile();
  ObjectFileHeader* header() const { return header_; }
  int fd() const { return fd_; }
  Waitable::LockKey key() const { return {static_cast<uint64_t>(dev_) + 1, static_cast<uint64_t>(ino_)}; }

  enum class Mode { Create, Open };
  // Create: returns the existing object (existed = true) or a fresh one that init() has filled
  // (after the file was zeroed and sized to fileSize). Open: a missing object fails with
  // ERROR_FILE_NOT_FOUND. An object of another kind fails with ERROR_INVALID_HANDLE. On
  // failure returns nullptr with the last error set.
  using Init = std::function<void(ObjectFileHeader& header)>;
  static std::shared_ptr<NamedFile> Get(const std::u16string& name, ObjectKind kind, Mode mode, off_t fileSize,
                                        const Init& init, bool* existed);

 private:
  NamedFile() = default;
  int fd_ = -1;
  bool holder_ = false;  // got its shared flock: the last close may remove the file
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::string path_;
  ObjectFileHeader* header_ = nullptr;
};

// Validates a name: nullptr/empty = unnamed (true, *out empty); longer than MAX_PATH ->
// ERROR_FILENAME_EXCED_RANGE. Strips "Global\" and "Local\".
bool normalize_object_name(const WCHAR* name, std::u16string* out);

void init_sync_lock(pthread_mutex_t* lock, bool shared);

// An event, mutex or semaphore handle. Each Create/Open makes one (with its access mask);
// DuplicateHandle shares it.
class SyncObject : public Waitable {
 public:
  // Unnamed: own state in the heap.
  SyncObject(ObjectKind kind, DWORD access);
  // Named: state in the shared file.
  SyncObject(ObjectKind kind, DWORD access, std::shared_ptr<NamedFile> file);
  ~SyncObject() override;

  ObjectKind Kind() const override { return kind_; }
  std::atomic<uint32_t>& StateWord() override { return state_->word; }
  bool StateWordShared() const override { return file_ != nullptr; }
  AcquireResult TryAcquire() override;
  bool IsSignalled() override;
  DWORD PollIntervalMs() const override;
  void LockState() override;
  void UnlockState() override { pthread_mutex_unlock(&state_->lock); }
  bool IsSignalledLocked() override;
  AcquireResult AcquireLocked() override;
  LockKey LockOrder() const override;
  bool MayWait() const override { return (access_ & SYNCHRONIZE) != 0; }

  SyncState& state() { return *state_; }
  DWORD access() const { return access_; }
  void Wake() { wake_waiters(state_->word, file_ != nullptr); }

 private:
  ObjectKind kind_;
  DWORD access_;
  std::unique_ptr<SyncState> own_;
  std::shared_ptr<NamedFile> file_;
  SyncState* state_;
};

// Makes a handle for a new or opened object; shared by the Create*/Open* functions. init fills
// a fresh state (named or not); an existing named object is returned with ERROR_ALREADY_EXISTS,
// a fresh one with last error 0.
HANDLE create_sync_object(ObjectKind kind, const WCHAR* name, const std::function<void(SyncState&)>& init);
HANDLE open_sync_object(ObjectKind kind, DWORD access, const WCHAR* name);

// Mutex ownership is a thread identity that stays unique across processes and time.
struct ThreadIdentity {
  int32_t pid;
  int32_t tid;
  uint64_t start;
};
const ThreadIdentity& current_thread_identity();
// False once the thread has ended (also when its process died or is a zombie).
bool thread_alive(int32_t pid, int32_t tid, uint64_t start);

// Widens an Open* access mask (generic rights, MAXIMUM_ALLOWED) to the object's specific rights.
DWORD map_object_access(DWORD access, DWORD all, DWORD read, DWORD write);

}  // namespace win::detail
