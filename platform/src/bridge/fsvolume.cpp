// An archive drive's file system: a libfuse low-level file system at the drive folder whose every
// operation is a chain of Nt calls (IRPs) on "\??\X:\path", answered by the driver's volume.
//
// Inodes: one per node, keyed by the exact full path (names are exact), carrying a lookup count; a rename
// moves the key (and the keys below a folder), an unlink detaches it. Names the kernel cached for
// a node that went away or moved are invalidated from a thread of their own: a notification
// sent from inside the operation that changed the folder would wait for the folder's own lock.
//
// An unlinked (or replaced) file that is still open stays readable through its handles: its
// deletion is marked at once, so the driver sends it at the last close, and it moves aside to a
// hidden name, so that its own name is free at once.
#include "bridge/internal.h"

#include <nt/app.h>
#include <win/error.h>
#include <win/names.h>
#include <win/string.h>

#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <set>
#include <shared_mutex>
#include <thread>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace win::detail::bridge {

namespace {

constexpr double kTimeout = 1.0;  // entry and attribute cache, seconds
// Nothing changes a read-only drive under the kernel: its names and attributes stay cached.
constexpr double kReadOnlyTimeout = 86400.0;
double cache_timeout(const Drive* d) { return d->readOnly ? kReadOnlyTimeout : kTimeout; }
constexpr ULONG kListBuffer = 64 << 10;
constexpr unsigned kTransfer = 1 << 20;
constexpr ULONGLONG kEpochDelta = 116444736000000000ULL;  // 1601 -> 1970 in 100 ns
constexpr ULONG kReadOnly = 0x1, kDirectory = 0x10, kUnixMode = 0x8000, kNormal = 0x80;
constexpr size_t kMaxPath = 32000;  // characters of a full path from the root: what the driver takes

// What an Nt query tells of a node.
struct NodeInfo {
  ULONGLONG creation = 0, access = 0, write = 0, size = 0;
  ULONG attributes = 0;
};

struct OpenNode;

struct Inode {
  fuse_ino_t ino = 0;
  std::u16string path;  // full path from the root, "\" for the root
  std::u16string key;   // exact path; empty once detached (unlinked, replaced)
  uint64_t lookups = 0;
  int opens = 0;
  std::vector<OpenNode*> handles;  // FUSE opens, lent out under the volume lock
  std::set<std::pair<fuse_ino_t, std::string>> names;  // answered to the kernel
  std::u16string hiddenKey;  // unlinked while open: the name hidden until the last close
  ULONGLONG cachedSize = ~0ULL, cachedWrite = ~0ULL;  // at the last open: page cache kept while equal
};

// A FUSE open. Others borrow its handle (queries, unlink, rename): a borrower takes `use`
// shared while the open is still listed under the volume lock, and release unlists it first and
// then takes `use` exclusively before closing, so a borrowed handle is never a closed one (nor,
// with handle numbers reused at once, another file's).
struct OpenNode {
  HANDLE handle = nullptr;
  fuse_ino_t ino = 0;
  std::shared_mutex use;
};

// A borrowed open, returned when the borrower is done.
class Borrowed {
 public:
  Borrowed() = default;
  explicit Borrowed(OpenNode* open) : open_(open) {
    if (open_) open_->use.lock_shared();
  }
  ~Borrowed() {
    if (open_) open_->use.unlock_shared();
  }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  Borrowed& operator=(Borrowed&& other) noexcept {
    std::swap(open_, other.open_);
    return *this;
  }
  explicit operator bool() const { return open_ != nullptr; }
  HANDLE handle() const { return open_->handle; }

 private:
  OpenNode* open_ = nullptr;
};

struct DirEntry {
  std::string name;
  NodeInfo info;
  bool gone = false;  // not in the folder any more when a later page was asked for
};
struct OpenDir {
  HANDLE handle = nullptr;
  std::vector<DirEntry> entries;
  bool loaded = false;
  uint64_t changes = 0;  // the volume's count of changes when the entries were read
  std::mutex lock;
};

}  // namespace

struct FsVolume {
  Drive* drive = nullptr;
  // Counts finished changes (writes, size and time changes, names) and those under way: a
  // listing read before the last one, or beside one, is read again before it hands out
  // attributes.
  std::atomic<uint64_t> changes{0};
  std::atomic<int> changing{0};
  std::mutex lock;  // inodes, keys, hidden names
  std::unordered_map<fuse_ino_t, std::unique_ptr<Inode>> inodes;
  std::unordered_map<std::u16string, Inode*> keys;
  std::unordered_set<std::u16string> hidden;  // unlinked while open
  std::set<OpenNode*> files;  // FUSE opens not yet released
  std::set<OpenDir*> dirs;
  fuse_ino_t nextIno = FUSE_ROOT_ID + 1;

  // Opens by path that are not (yet) listed opens, by path, and removals taking turns
  // with them: see NameUse.
  struct NameState {
    int refs = 0;  // NameUse objects of this name, waiting or not: it stays while any is left
    int users = 0;
    int waitingRemovals = 0;
    bool removing = false;
  };
  std::mutex nameLock;
  std::condition_variable nameFree;
  std::unordered_map<std::u16string, NameState> names;

  // Kernel cache entries to drop, sent from the notifier thread.
  std::mutex notifyLock;
  std::condition_variable notifyChanged;
  std::deque<std::pair<fuse_ino_t, std::string>> toInvalidate;
  bool stopping = false;
  std::thread notifier;
};

namespace {

FsVolume* volume_of(fuse_req_t req) { return static_cast<Drive*>(fuse_req_userdata(req))->volume; }

// A name in use by an open of our own that no one can borrow (a query, an open not listed yet),
// or being removed. The driver deletes a file only at its last close, and until then keeps its
// name taken ("delete pending"): an unlink that met such an open would leave the name taken
// after it returned, and a create right after it would fail. So removals wait for these opens
// to end, and new ones wait for a removal.
class NameUse {
 public:
  NameUse(FsVolume* v, const std::u16string& path, bool removal) : v_(v), key_(path), removal_(removal) {
    std::unique_lock g(v_->nameLock);
    auto& state = v_->names[key_];
    ++state.refs;
    if (removal_) {
      ++state.waitingRemovals;
      v_->nameFree.wait(g, [&] { return state.users == 0 && !state.removing; });
      --state.waitingRemovals;
      state.removing = true;
    } else {
      v_->nameFree.wait(g, [&] { return !state.removing && state.waitingRemovals == 0; });
      ++state.users;
    }
  }
  ~NameUse() {
    std::lock_guard g(v_->nameLock);
    auto it = v_->names.find(key_);
    if (removal_) it->second.removing = false;
    else --it->second.users;
    if (--it->second.refs == 0) v_->names.erase(it);
    v_->nameFree.notify_all();
  }
  NameUse(const NameUse&) = delete;
  NameUse& operator=(const NameUse&) = delete;

 private:
  FsVolume* v_;
  std::u16string key_;
  bool removal_;
};

// Where the drive's paths begin in the namespace: "\??\X:", or a folder mount's mount point.
std::u16string root_of(const Drive* d) {
  return d->ntRoot.empty() ? std::u16string(u"\\??\\") + d->letter + u":" : d->ntRoot;
}

std::u16string nt_path(const std::u16string& root, const std::u16string& path) {
  if (path != u"\\") return root + path;
  return root.back() == u':' ? root + path : root;
}

std::u16string child_path(const std::u16string& parent, const std::u16string& name) {
  return parent == u"\\" ? u"\\" + name : parent + u"\\" + name;
}

NTSTATUS nt_open(const std::u16string& root, const std::u16string& path, nt::ACCESS_MASK access, ULONG disposition,
                 ULONG options, HANDLE* h, ULONG_PTR* information = nullptr) {
  std::u16string full = path.empty() ? root : nt_path(root, path);
  nt::UNICODE_STRING name;
  nt::RtlInitUnicodeString(&name, full.c_str());
  nt::OBJECT_ATTRIBUTES attributes;
  nt::InitializeObjectAttributes(&attributes, &name, nt::OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  nt::IO_STATUS_BLOCK iosb{};
  NTSTATUS s = nt::NtCreateFile(h, access | SYNCHRONIZE, &attributes, &iosb,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                                options | nt::FILE_SYNCHRONOUS_IO_NONALERT);
  if (information) *information = iosb.Information;
  return s;
}

NTSTATUS query_info(HANDLE h, NodeInfo* info) {
  nt::FILE_NETWORK_OPEN_INFORMATION n{};
  nt::IO_STATUS_BLOCK iosb{};
  NTSTATUS s = nt::NtQueryInformationFile(h, &iosb, &n, sizeof n, nt::FileNetworkOpenInformation);
  if (!NT_SUCCESS(s)) return s;
  info->creation = static_cast<ULONGLONG>(n.CreationTime.QuadPart);
  info->access = static_cast<ULONGLONG>(n.LastAccessTime.QuadPart);
  info->write = static_cast<ULONGLONG>(n.LastWriteTime.QuadPart);
  info->size = static_cast<ULONGLONG>(n.EndOfFile.QuadPart);
  info->attributes = n.FileAttributes;
  return s;
}

// Opens for attributes only, with full sharing, and closes again: no handle stays, so a volume
// lock never waits for one.
NTSTATUS query_path(const std::u16string& root, const std::u16string& path, NodeInfo* info) {
  HANDLE h = nullptr;
  NTSTATUS s = nt_open(root, path, FILE_READ_ATTRIBUTES, nt::FILE_OPEN, 0, &h);
  if (!NT_SUCCESS(s)) return s;
  s = query_info(h, info);
  nt::NtClose(h);
  return s;
}

struct timespec to_timespec(ULONGLONG filetime) {
  struct timespec t {};
  if (filetime == 0) return t;
  const long long ticks = static_cast<long long>(filetime) - static_cast<long long>(kEpochDelta);
  long long sec = ticks / 10000000, rem = ticks % 10000000;
  if (rem < 0) {
    rem += 10000000;
    --sec;
  }
  t.tv_sec = static_cast<time_t>(sec);
  t.tv_nsec = static_cast<long>(rem * 100);
  return t;
}

LONGLONG to_filetime(const struct timespec& t) {
  return static_cast<LONGLONG>(t.tv_sec) * 10000000 + t.tv_nsec / 100 + static_cast<LONGLONG>(kEpochDelta);
}

// A symbolic link stored in an archive: a file whose stored Unix mode says so, holding the target.
bool is_link(const NodeInfo& info) {
  return !(info.attributes & kDirectory) && (info.attributes & kUnixMode) && ((info.attributes >> 16) & S_IFMT) == S_IFLNK;
}

void fill_stat(Drive* d, fuse_ino_t ino, const NodeInfo& info, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = ino;
  const bool dir = info.attributes & kDirectory;
  mode_t perms = (info.attributes & kUnixMode) ? ((info.attributes >> 16) & 0777) : (dir ? 0755 : 0644);
  if ((info.attributes & kReadOnly) || d->readOnly) perms &= ~0222;
  st->st_mode = (dir ? S_IFDIR : is_link(info) ? S_IFLNK : S_IFREG) | perms;
  st->st_nlink = 1;
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_size = static_cast<off_t>(info.size);
  st->st_blksize = 128 << 10;
  st->st_blocks = static_cast<blkcnt_t>((info.size + 511) / 512);
  st->st_atim = to_timespec(info.access);
  st->st_mtim = to_timespec(info.write);
  st->st_ctim = st->st_mtim;
}

Inode* inode_locked(FsVolume* v, fuse_ino_t ino) {
  auto it = v->inodes.find(ino);
  return it == v->inodes.end() ? nullptr : it->second.get();
}

// The inode of a path, made on first sight; one more lookup counted.
Inode* remember_locked(FsVolume* v, const std::u16string& path, fuse_ino_t parent, const std::string& name) {
  const std::u16string key = path;
  auto it = v->keys.find(key);
  Inode* n;
  if (it != v->keys.end()) {
    n = it->second;
  } else {
    auto made = std::make_unique<Inode>();
    made->ino = v->nextIno++;
    made->path = path;
    made->key = key;
    n = made.get();
    v->keys[key] = n;
    v->inodes[n->ino] = std::move(made);
  }
  ++n->lookups;
  n->names.emplace(parent, name);
  return n;
}

void detach_locked(FsVolume* v, Inode* n) {
  if (n->key.empty()) return;
  auto it = v->keys.find(n->key);
  if (it != v->keys.end() && it->second == n) v->keys.erase(it);
  n->key.clear();
}

void drop_if_unused_locked(FsVolume* v, Inode* n) {
  if (n->ino == FUSE_ROOT_ID || n->lookups || n->opens) return;
  detach_locked(v, n);
  v->inodes.erase(n->ino);
}

// Kernel names of a node that went away or moved, except the one the operation itself changed
// (the kernel updates that one).
void invalidate_names(FsVolume* v, Inode* n, fuse_ino_t parent, const std::string& name) {
  std::lock_guard g(v->notifyLock);
  for (auto& entry : n->names)
    if (entry != std::make_pair(parent, name)) v->toInvalidate.push_back(entry);
  n->names.clear();
  v->notifyChanged.notify_all();
}

void notifier(FsVolume* v) {
  std::unique_lock g(v->notifyLock);
  for (;;) {
    v->notifyChanged.wait(g, [&] { return v->stopping || !v->toInvalidate.empty(); });
    if (v->stopping) return;
    auto entry = v->toInvalidate.front();
    v->toInvalidate.pop_front();
    g.unlock();
    fuse_lowlevel_notify_inval_entry(v->drive->session, entry.first, entry.second.c_str(), entry.second.size());
    g.lock();
  }
}

// The path of an inode and of a child name, or an errno.
int path_of(FsVolume* v, fuse_ino_t ino, std::u16string* path) {
  std::lock_guard g(v->lock);
  Inode* n = inode_locked(v, ino);
  if (!n) return ESTALE;
  *path = n->path;
  return 0;
}

int child_of(FsVolume* v, fuse_ino_t parent, const char* name, std::u16string* path) {
  std::u16string dir;
  if (int e = path_of(v, parent, &dir)) return e;
  if (std::strlen(name) > 255) return ENAMETOOLONG;  // Linux's limit of one name
  const std::u16string leaf = native_name_to_windows(name);  // a backslash in a Linux name is no separator
  *path = child_path(dir, leaf);
  if (path->size() + v->drive->nameBase > kMaxPath) return ENAMETOOLONG;
  std::lock_guard g(v->lock);
  if (v->hidden.count(*path)) return ENOENT;
  return 0;
}

// A handle the node is held open by, for queries that must see it as its opener does.
NTSTATUS query_node(FsVolume* v, fuse_ino_t ino, const std::u16string& path, NodeInfo* info) {
  Borrowed held;
  {
    std::lock_guard g(v->lock);
    Inode* n = inode_locked(v, ino);
    if (n && !n->handles.empty()) held = Borrowed(n->handles.front());
  }
  if (held) return query_info(held.handle(), info);
  NameUse use(v, path, false);
  return query_path(root_of(v->drive), path, info);
}

int reply_entry(fuse_req_t req, FsVolume* v, fuse_ino_t parent, const char* name, const std::u16string& path,
                const NodeInfo& info) {
  struct fuse_entry_param e {};
  {
    std::lock_guard g(v->lock);
    Inode* n = remember_locked(v, path, parent, name);
    e.ino = n->ino;
  }
  fill_stat(v->drive, e.ino, info, &e.attr);
  e.attr_timeout = e.entry_timeout = cache_timeout(v->drive);
  if (fuse_reply_entry(req, &e) != 0) {
    // The kernel did not take the lookup.
    std::lock_guard g(v->lock);
    if (Inode* n = inode_locked(v, e.ino)) {
      --n->lookups;
      drop_if_unused_locked(v, n);
    }
  }
  return 0;
}

// Runs an operation; a negative result is answered as an error, 0 means it replied.
bool changes_the_volume(const char* op) {
  static constexpr const char* kChanging[] = {"setattr", "create", "release", "write", "flush",  "fsync", "mkdir",
                                              "unlink",  "rmdir",  "rename",  "link",  "symlink", "mknod"};
  for (const char* c : kChanging)
    if (std::strcmp(op, c) == 0) return true;
  return false;
}

template <typename Fn>
void run(fuse_req_t req, const char* op, Fn&& fn) {
  // Taken before the call: an answer frees the request.
  FsVolume* changed = changes_the_volume(op) ? volume_of(req) : nullptr;
  if (changed) changed->changing.fetch_add(1);
  int rc = guarded(op, std::forward<Fn>(fn));
  if (changed) {
    changed->changes.fetch_add(1);
    changed->changing.fetch_sub(1);
  }
  if (rc < 0) fuse_reply_err(req, -rc);
}

int err(NTSTATUS s) { return -NtStatusToErrno(s); }

// ---- Operations ------------------------------------------------------------------------------
void op_init(void* userdata, struct fuse_conn_info* conn) {
  (void)userdata;
  conn->max_write = kTransfer;
  conn->max_readahead = kTransfer;
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;  // every listing answers attributes
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  run(req, "lookup", [&] {
    FsVolume* v = volume_of(req);
    std::u16string path;
    if (int e = child_of(v, parent, name, &path)) return -e;
    NodeInfo info;
    fuse_ino_t known = 0;
    {
      std::lock_guard g(v->lock);
      auto it = v->keys.find(path);
      if (it != v->keys.end()) known = it->second->ino;
    }
    NTSTATUS s = query_node(v, known, path, &info);
    if (!NT_SUCCESS(s)) return err(s);
    return reply_entry(req, v, parent, name, path, info);
  });
}

void forget_one(FsVolume* v, fuse_ino_t ino, uint64_t n) {
  std::lock_guard g(v->lock);
  Inode* node = inode_locked(v, ino);
  if (!node) return;
  node->lookups = node->lookups > n ? node->lookups - n : 0;
  drop_if_unused_locked(v, node);
}

void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  forget_one(volume_of(req), ino, nlookup);
  fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data* forgets) {
  FsVolume* v = volume_of(req);
  for (size_t i = 0; i < count; ++i) forget_one(v, forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  run(req, "getattr", [&] {
    FsVolume* v = volume_of(req);
    NodeInfo info;
    NTSTATUS s;
    if (fi && fi->fh) {
      s = query_info(reinterpret_cast<OpenNode*>(static_cast<uintptr_t>(fi->fh))->handle, &info);
    } else {
      std::u16string path;
      if (int e = path_of(v, ino, &path)) return -e;
      s = query_node(v, ino, path, &info);
    }
    if (!NT_SUCCESS(s)) return err(s);
    struct stat st;
    fill_stat(v->drive, ino, info, &st);
    fuse_reply_attr(req, &st, cache_timeout(v->drive));
    return 0;
  });
}

NTSTATUS set_basic(HANDLE h, LONGLONG access, LONGLONG write, ULONG attributes) {
  nt::FILE_BASIC_INFORMATION basic{};
  basic.LastAccessTime.QuadPart = access;
  basic.LastWriteTime.QuadPart = write;
  basic.FileAttributes = attributes;
  nt::IO_STATUS_BLOCK iosb{};
  return nt::NtSetInformationFile(h, &iosb, &basic, sizeof basic, nt::FileBasicInformation);
}

NTSTATUS set_size(HANDLE h, ULONGLONG size) {
  nt::FILE_END_OF_FILE_INFORMATION eof{};
  eof.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  nt::IO_STATUS_BLOCK iosb{};
  return nt::NtSetInformationFile(h, &iosb, &eof, sizeof eof, nt::FileEndOfFileInformation);
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, struct fuse_file_info* fi) {
  run(req, "setattr", [&] {
    FsVolume* v = volume_of(req);
    if (v->drive->readOnly) return -EROFS;
    if (((to_set & FUSE_SET_ATTR_UID) && attr->st_uid != getuid()) ||
        ((to_set & FUSE_SET_ATTR_GID) && attr->st_gid != getgid()))
      return -EPERM;
    std::u16string path;
    if (int e = path_of(v, ino, &path)) return -e;
    HANDLE h = fi && fi->fh ? reinterpret_cast<OpenNode*>(static_cast<uintptr_t>(fi->fh))->handle : nullptr;
    HANDLE own = nullptr;
    std::optional<NameUse> use;
    if (!h) {
      use.emplace(v, path, false);
      NTSTATUS s = nt_open(root_of(v->drive), path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_WRITE_DATA,
                           nt::FILE_OPEN, 0, &own);
      if (!NT_SUCCESS(s)) return err(s);
      h = own;
    }
    NTSTATUS s = STATUS_SUCCESS;
    // A size goes as end of file, never as a disposition: the driver would reopen an open
    // node without asking the service.
    if (to_set & FUSE_SET_ATTR_SIZE) s = set_size(h, static_cast<ULONGLONG>(attr->st_size));
    if (NT_SUCCESS(s) && (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MODE))) {
      LONGLONG atime = 0, mtime = 0;
      if (to_set & FUSE_SET_ATTR_ATIME_NOW) atime = -1;
      else if (to_set & FUSE_SET_ATTR_ATIME) atime = to_filetime(attr->st_atim);
      if (to_set & FUSE_SET_ATTR_MTIME_NOW) mtime = -1;
      else if (to_set & FUSE_SET_ATTR_MTIME) mtime = to_filetime(attr->st_mtim);
      ULONG attributes = 0;
      if (to_set & FUSE_SET_ATTR_MODE) {
        // The owner's write bit is the read-only attribute; the whole mode rides in the upper
        // half (0x8000 set), keeping the stored file type.
        NodeInfo info;
        s = query_info(h, &info);
        if (NT_SUCCESS(s)) {
          attributes = info.attributes & 0x37;
          if (attr->st_mode & S_IWUSR) attributes &= ~kReadOnly;
          else attributes |= kReadOnly;
          const ULONG stored = (info.attributes & kUnixMode) ? info.attributes >> 16 : 0;
          const ULONG type = (stored & S_IFMT) ? (stored & S_IFMT) : ((info.attributes & kDirectory) ? S_IFDIR : S_IFREG);
          attributes |= kUnixMode | ((type | (attr->st_mode & 07777)) << 16);
        }
      }
      if (NT_SUCCESS(s)) s = set_basic(h, atime, mtime, attributes);
    }
    NodeInfo info;
    if (NT_SUCCESS(s)) s = query_info(h, &info);
    if (own) nt::NtClose(own);
    if (!NT_SUCCESS(s)) return err(s);
    struct stat st;
    fill_stat(v->drive, ino, info, &st);
    fuse_reply_attr(req, &st, kTimeout);
    return 0;
  });
}

nt::ACCESS_MASK access_of(int flags) {
  nt::ACCESS_MASK a = FILE_READ_ATTRIBUTES | DELETE;
  switch (flags & O_ACCMODE) {
    case O_RDONLY: a |= FILE_GENERIC_READ; break;
    case O_WRONLY: a |= FILE_GENERIC_WRITE; break;
    default: a |= FILE_GENERIC_READ | FILE_GENERIC_WRITE; break;
  }
  return a;
}

// Closes an open already taken off every list, once its borrowers are done with it.
void close_unlisted(OpenNode* open) {
  { std::unique_lock wait(open->use); }
  nt::NtClose(open->handle);
  delete open;
}

// Keeps the handle until release; the page cache stays while size and mtime hold.
void keep_open(FsVolume* v, fuse_ino_t ino, HANDLE h, struct fuse_file_info* fi) {
  auto* open = new OpenNode;
  open->handle = h;
  open->ino = ino;
  {
    std::lock_guard g(v->lock);
    v->files.insert(open);
  }
  NodeInfo info;
  const bool known = NT_SUCCESS(query_info(h, &info));
  {
    std::lock_guard g(v->lock);
    if (Inode* n = inode_locked(v, ino)) {
      ++n->opens;
      n->handles.push_back(open);
      fi->keep_cache = known && n->cachedSize == info.size && n->cachedWrite == info.write;
      if (known) {
        n->cachedSize = info.size;
        n->cachedWrite = info.write;
      }
    }
  }
  fi->fh = reinterpret_cast<uintptr_t>(open);
}

void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  run(req, "open", [&] {
    FsVolume* v = volume_of(req);
    if (v->drive->readOnly && (fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    std::u16string path;
    if (int e = path_of(v, ino, &path)) return -e;
    NameUse use(v, path, false);  // until the open is listed
    HANDLE h = nullptr;
    NTSTATUS s = nt_open(root_of(v->drive), path, access_of(fi->flags), nt::FILE_OPEN, nt::FILE_NON_DIRECTORY_FILE, &h);
    if (!NT_SUCCESS(s)) return err(s);
    if (fi->flags & O_TRUNC) {
      s = set_size(h, 0);
      if (!NT_SUCCESS(s)) {
        nt::NtClose(h);
        return err(s);
      }
    }
    keep_open(v, ino, h, fi);
    if (fuse_reply_open(req, fi) != 0) {
      // Interrupted: nobody will release it.
      auto* open = reinterpret_cast<OpenNode*>(static_cast<uintptr_t>(fi->fh));
      {
        std::lock_guard g(v->lock);
        if (Inode* n = inode_locked(v, ino)) {
          --n->opens;
          n->handles.erase(std::find(n->handles.begin(), n->handles.end(), open));
        }
        v->files.erase(open);
      }
      close_unlisted(open);
    }
    return 0;
  });
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* fi) {
  run(req, "create", [&] {
    FsVolume* v = volume_of(req);
    if (v->drive->readOnly) return -EROFS;
    if (!S_ISREG(mode)) return -EPERM;
    std::u16string path;
    if (int e = child_of(v, parent, name, &path)) return -e;
    NameUse use(v, path, false);  // until the open is listed
    HANDLE h = nullptr;
    const ULONG disposition = (fi->flags & O_EXCL) ? nt::FILE_CREATE : nt::FILE_OPEN_IF;
    NTSTATUS s = nt_open(root_of(v->drive), path, access_of(fi->flags), disposition, nt::FILE_NON_DIRECTORY_FILE, &h);
    if (!NT_SUCCESS(s)) return err(s);
    if (fi->flags & O_TRUNC) s = set_size(h, 0);
    if (NT_SUCCESS(s) && !(mode & S_IWUSR)) s = set_basic(h, 0, 0, kReadOnly);
    NodeInfo info;
    if (NT_SUCCESS(s)) s = query_info(h, &info);
    if (!NT_SUCCESS(s)) {
      nt::NtClose(h);
      return err(s);
    }
    struct fuse_entry_param e {};
    {
      std::lock_guard g(v->lock);
      e.ino = remember_locked(v, path, parent, name)->ino;
    }
    keep_open(v, e.ino, h, fi);
    fill_stat(v->drive, e.ino, info, &e.attr);
    e.attr_timeout = e.entry_timeout = kTimeout;
    if (fuse_reply_create(req, &e, fi) != 0) {
      auto* open = reinterpret_cast<OpenNode*>(static_cast<uintptr_t>(fi->fh));
      {
        std::lock_guard g(v->lock);
        if (Inode* n = inode_locked(v, e.ino)) {
          --n->opens;
          --n->lookups;
          n->handles.erase(std::find(n->handles.begin(), n->handles.end(), open));
          drop_if_unused_locked(v, n);
        }
        v->files.erase(open);
      }
      close_unlisted(open);
    }
    return 0;
  });
}

void op_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  run(req, "release", [&] {
    FsVolume* v = volume_of(req);
    auto* open = reinterpret_cast<OpenNode*>(static_cast<uintptr_t>(fi->fh));
    {
      std::lock_guard g(v->lock);
      if (!v->files.erase(open)) {  // the drive went meanwhile and took it
        fuse_reply_err(req, 0);
        return 0;
      }
      // Unlisted first: no one borrows it from here on.
      if (Inode* n = inode_locked(v, ino)) {
        auto it = std::find(n->handles.begin(), n->handles.end(), open);
        if (it != n->handles.end()) n->handles.erase(it);
      }
    }
    // Closed before the count drops: whoever sees no opens finds the driver's handles gone too.
    close_unlisted(open);
    {
      std::lock_guard g(v->lock);
      if (Inode* n = inode_locked(v, ino)) {
        // The last close sent the delete of an unlinked file: its name may show again.
        if (--n->opens == 0 && !n->hiddenKey.empty()) {
          v->hidden.erase(n->hiddenKey);
          n->hiddenKey.clear();
        }
        drop_if_unused_locked(v, n);
      }
    }
    {
      std::lock_guard g(v->drive->lock);
      v->drive->closed.notify_all();
    }
    fuse_reply_err(req, 0);
    return 0;
  });
}

int transfer(fuse_req_t req, struct fuse_file_info* fi, bool write, char* buf, size_t size, off_t off) {
  auto* open = reinterpret_cast<OpenNode*>(static_cast<uintptr_t>(fi->fh));
  nt::IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER at;
  at.QuadPart = off;
  NTSTATUS s = write ? nt::NtWriteFile(open->handle, &iosb, buf, static_cast<ULONG>(size), &at)
                     : nt::NtReadFile(open->handle, &iosb, buf, static_cast<ULONG>(size), &at);
  if (s == STATUS_END_OF_FILE) iosb.Information = 0;
  else if (!NT_SUCCESS(s)) return err(s);
  if (write) fuse_reply_write(req, iosb.Information);
  else fuse_reply_buf(req, buf, iosb.Information);
  return 0;
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info* fi) {
  run(req, "read", [&] {
    std::unique_ptr<char[]> buf(new char[size ? size : 1]);
    return transfer(req, fi, false, buf.get(), size, off);
  });
}

void op_write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  run(req, "write", [&] {
    if (volume_of(req)->drive->readOnly) return -EROFS;
    return transfer(req, fi, true, const_cast<char*>(buf), size, off);
  });
}

void op_flush(fuse_req_t req, fuse_ino_t, struct fuse_file_info*) { fuse_reply_err(req, 0); }

void op_fsync(fuse_req_t req, fuse_ino_t, int, struct fuse_file_info* fi) {
  run(req, "fsync", [&] {
    auto* open = reinterpret_cast<OpenNode*>(static_cast<uintptr_t>(fi->fh));
    nt::IO_STATUS_BLOCK iosb{};
    NTSTATUS s = nt::NtFlushBuffersFile(open->handle, &iosb);
    if (!NT_SUCCESS(s)) return err(s);
    fuse_reply_err(req, 0);
    return 0;
  });
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  run(req, "mkdir", [&] {
    FsVolume* v = volume_of(req);
    if (v->drive->readOnly) return -EROFS;
    std::u16string path;
    if (int e = child_of(v, parent, name, &path)) return -e;
    HANDLE h = nullptr;
    NTSTATUS s = nt_open(root_of(v->drive), path, FILE_READ_ATTRIBUTES, nt::FILE_CREATE, nt::FILE_DIRECTORY_FILE, &h);
    if (!NT_SUCCESS(s)) return err(s);
    NodeInfo info;
    s = query_info(h, &info);
    nt::NtClose(h);
    if (!NT_SUCCESS(s)) return err(s);
    return reply_entry(req, v, parent, name, path, info);
  });
}

NTSTATUS rename_handle(const std::u16string& root, HANDLE h, const std::u16string& to, bool replace) {
  const std::u16string target = nt_path(root, to);
  std::vector<unsigned char> buffer(offsetof(nt::FILE_RENAME_INFORMATION, FileName) + target.size() * 2);
  auto* info = reinterpret_cast<nt::FILE_RENAME_INFORMATION*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<ULONG>(target.size() * 2);
  std::memcpy(info->FileName, target.data(), target.size() * 2);
  nt::IO_STATUS_BLOCK iosb{};
  return nt::NtSetInformationFile(h, &iosb, buffer.data(), static_cast<ULONG>(buffer.size()), nt::FileRenameInformation);
}

// A file deleted or replaced while it is open here: marked for deletion through its handle (the
// driver sends the delete at the last close) and moved aside under a hidden name, so that its
// name is free at once, as POSIX has it. *aside: the path it has now (its own when it could
// not move).
NTSTATUS retire_open(FsVolume* v, HANDLE held, const std::u16string& path, fuse_ino_t ino, std::u16string* aside) {
  nt::FILE_DISPOSITION_INFORMATION del{TRUE};
  nt::IO_STATUS_BLOCK iosb{};
  NTSTATUS s = nt::NtSetInformationFile(held, &iosb, &del, sizeof del, nt::FileDispositionInformation);
  if (!NT_SUCCESS(s)) return s;
  *aside = path;
  static std::atomic<unsigned> counter{0};
  const size_t slash = path.rfind(u'\\');
  const std::u16string dir = slash == 0 ? u"\\" : path.substr(0, slash);
  const std::u16string temp =
      child_path(dir, Utf8ToUtf16(".jxdeleted-" + std::to_string(ino) + "-" + std::to_string(++counter)));
  if (temp.size() <= kMaxPath && NT_SUCCESS(rename_handle(root_of(v->drive), held, temp, false))) *aside = temp;
  return STATUS_SUCCESS;
}

// An open of the inode at a path, borrowed, and the inode's number; 0 when none is open.
fuse_ino_t held_at(FsVolume* v, const std::u16string& key, Borrowed* held) {
  std::lock_guard g(v->lock);
  auto it = v->keys.find(key);
  if (it == v->keys.end() || it->second->handles.empty()) return 0;
  *held = Borrowed(it->second->handles.front());
  return it->second->ino;
}

// Under the lock: the inode left its name; an open one is hidden under where it went.
void retired_locked(FsVolume* v, Inode* n, const std::u16string& aside, fuse_ino_t parent, const std::string& name) {
  invalidate_names(v, n, parent, name);
  detach_locked(v, n);
  if (n->opens) {
    n->hiddenKey = aside;
    n->path = aside;
    v->hidden.insert(n->hiddenKey);
  }
}

int remove(fuse_req_t req, fuse_ino_t parent, const char* name, bool dir) {
  FsVolume* v = volume_of(req);
  if (v->drive->readOnly) return -EROFS;
  std::u16string path;
  if (int e = child_of(v, parent, name, &path)) return -e;
  const std::u16string key = path;
  NameUse removal(v, path, true);
  // An open listed here lends its handle; a release closing the file's last handle right now
  // frees the name only once that close is done, so it is waited for (briefly).
  Borrowed held;
  fuse_ino_t open = 0;
  {
    std::unique_lock closing(v->drive->lock);
    v->drive->closed.wait_for(closing, std::chrono::seconds(2), [&] {
      std::lock_guard g(v->lock);
      auto it = v->keys.find(key);
      if (it == v->keys.end()) return true;
      if (!it->second->handles.empty()) {
        held = Borrowed(it->second->handles.front());
        open = it->second->ino;
        return true;
      }
      return it->second->opens == 0;
    });
  }
  std::u16string aside = path;
  NTSTATUS s;
  if (open) {
    s = retire_open(v, held.handle(), path, open, &aside);
  } else {
    HANDLE h = nullptr;
    s = nt_open(root_of(v->drive), path, DELETE | FILE_READ_ATTRIBUTES, nt::FILE_OPEN,
                dir ? nt::FILE_DIRECTORY_FILE : nt::FILE_NON_DIRECTORY_FILE, &h);
    if (NT_SUCCESS(s)) {
      nt::FILE_DISPOSITION_INFORMATION del{TRUE};
      nt::IO_STATUS_BLOCK iosb{};
      s = nt::NtSetInformationFile(h, &iosb, &del, sizeof del, nt::FileDispositionInformation);
      nt::NtClose(h);
    }
  }
  if (!NT_SUCCESS(s)) return err(s);
  std::lock_guard g(v->lock);
  auto it = v->keys.find(key);
  if (it != v->keys.end()) retired_locked(v, it->second, aside, parent, name);
  return 0;
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  run(req, "unlink", [&] {
    int rc = remove(req, parent, name, false);
    if (rc == 0) fuse_reply_err(req, 0);
    return rc;
  });
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  run(req, "rmdir", [&] {
    int rc = remove(req, parent, name, true);
    if (rc == 0) fuse_reply_err(req, 0);
    return rc;
  });
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
               unsigned int flags) {
  run(req, "rename", [&] {
    FsVolume* v = volume_of(req);
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    if (v->drive->readOnly) return -EROFS;
    std::u16string from, to;
    if (int e = child_of(v, parent, name, &from)) return -e;
    if (int e = child_of(v, newparent, newname, &to)) return -e;
    const std::u16string oldKey = from, newKey = to;
    // A target open here is retired first: replacing an open file is allowed on Linux, while
    // the driver refuses to replace a name that is open.
    if (!(flags & RENAME_NOREPLACE) && oldKey != newKey) {
      Borrowed heldTarget;
      if (const fuse_ino_t target = held_at(v, newKey, &heldTarget)) {
        std::u16string aside;
        NTSTATUS s = retire_open(v, heldTarget.handle(), to, target, &aside);
        if (!NT_SUCCESS(s)) return err(s);
        std::lock_guard g(v->lock);
        auto it = v->keys.find(newKey);
        if (it != v->keys.end()) retired_locked(v, it->second, aside, newparent, newname);
      }
    }
    HANDLE h = nullptr;
    NTSTATUS s = nt_open(root_of(v->drive), from, DELETE | FILE_READ_ATTRIBUTES, nt::FILE_OPEN, 0, &h);
    if (!NT_SUCCESS(s)) return err(s);
    s = rename_handle(root_of(v->drive), h, to, !(flags & RENAME_NOREPLACE));
    nt::NtClose(h);
    if (!NT_SUCCESS(s)) return err(s);
    // The inodes follow: the replaced one is detached, the moved one and everything below it
    // take the new path.
    {
      std::lock_guard g(v->lock);
      auto replaced = v->keys.find(newKey);
      if (replaced != v->keys.end() && oldKey != newKey) {
        invalidate_names(v, replaced->second, newparent, newname);
        detach_locked(v, replaced->second);
      }
      std::vector<Inode*> moved;
      for (auto& [key, n] : v->keys)
        if (key == oldKey || (key.size() > oldKey.size() && key.compare(0, oldKey.size(), oldKey) == 0 &&
                              key[oldKey.size()] == u'\\'))
          moved.push_back(n);
      for (Inode* n : moved) {
        v->keys.erase(n->key);
        if (n->key == oldKey) invalidate_names(v, n, parent, name);
        n->path = to + n->path.substr(from.size());
        n->key = n->path;
        v->keys[n->key] = n;
      }
    }
    fuse_reply_err(req, 0);
    return 0;
  });
}

// The whole listing; a query that fails on the way (not the end of the listing) fails it.
NTSTATUS load_listing(FsVolume* v, OpenDir* dir, const std::u16string& path, std::vector<DirEntry>* entries) {
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kListBuffer]);
  nt::UNICODE_STRING all;
  nt::RtlInitUnicodeString(&all, u"*");
  const std::u16string prefix = path == u"\\" ? u"\\" : path + u"\\";
  for (;;) {
    nt::IO_STATUS_BLOCK iosb{};
    NTSTATUS s = nt::NtQueryDirectoryFile(dir->handle, &iosb, buffer.get(), kListBuffer, nt::FileDirectoryInformation,
                                          FALSE, &all, FALSE);
    if (s == STATUS_NO_MORE_FILES || s == STATUS_NO_SUCH_FILE) return STATUS_SUCCESS;
    if (!NT_SUCCESS(s)) return s;
    if (iosb.Information == 0) return STATUS_SUCCESS;
    const unsigned char* p = buffer.get();
    const size_t end = iosb.Information;
    for (size_t at = 0; at + 64 <= end;) {
      ULONG next, nameBytes;
      std::memcpy(&next, p + at, 4);
      std::memcpy(&nameBytes, p + at + 60, 4);
      if (at + 64 + nameBytes > end) break;
      std::u16string name(nameBytes / 2, u'\0');
      std::memcpy(name.data(), p + at + 64, nameBytes & ~1u);
      if (name != u"." && name != u".." && !name.empty()) {
        bool hidden;
        {
          std::lock_guard g(v->lock);
          hidden = v->hidden.count(prefix + name) != 0;
        }
        if (!hidden) {
          DirEntry e;
          e.name = native_name_from_windows(name);
          std::memcpy(&e.info.creation, p + at + 8, 8);
          std::memcpy(&e.info.access, p + at + 16, 8);
          std::memcpy(&e.info.write, p + at + 24, 8);
          std::memcpy(&e.info.size, p + at + 40, 8);
          std::memcpy(&e.info.attributes, p + at + 56, 4);
          entries->push_back(std::move(e));
        }
      }
      if (!next) break;
      at += next;
    }
  }
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  run(req, "opendir", [&] {
    FsVolume* v = volume_of(req);
    std::u16string path;
    if (int e = path_of(v, ino, &path)) return -e;
    auto dir = std::make_unique<OpenDir>();
    NTSTATUS s = nt_open(root_of(v->drive), path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, nt::FILE_OPEN,
                         nt::FILE_DIRECTORY_FILE, &dir->handle);
    if (!NT_SUCCESS(s)) return err(s);
    fi->fh = reinterpret_cast<uintptr_t>(dir.get());
    {
      std::lock_guard g(v->lock);
      v->dirs.insert(dir.get());
    }
    if (fuse_reply_open(req, fi) == 0) {
      dir.release();
    } else {
      std::lock_guard g(v->lock);
      v->dirs.erase(dir.get());
      nt::NtClose(dir->handle);
    }
    return 0;
  });
}

void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) {
  run(req, "readdirplus", [&] {
    FsVolume* v = volume_of(req);
    auto* dir = reinterpret_cast<OpenDir*>(static_cast<uintptr_t>(fi->fh));
    std::unique_lock g(dir->lock);
    std::u16string path;
    if (int e = path_of(v, ino, &path)) return -e;
    // The whole listing is read at offset 0 and served from it by index. A later page after a
    // change reads it again for the entries' attributes: the kernel takes what a page hands out
    // over what it learnt since, so an old size there would cut a file that grew.
    // A change under way may have answered already: what is read beside it counts as old.
    constexpr uint64_t kUnsure = ~uint64_t{0};
    const uint64_t changes = v->changing.load() ? kUnsure : v->changes.load();
    if (off == 0 || !dir->loaded) {
      dir->entries.clear();
      NTSTATUS s = load_listing(v, dir, path, &dir->entries);
      if (!NT_SUCCESS(s)) {
        dir->entries.clear();
        return err(s);
      }
      dir->loaded = true;
      dir->changes = changes;
    } else if (changes == kUnsure || dir->changes != changes) {
      std::vector<DirEntry> now;
      NTSTATUS s = load_listing(v, dir, path, &now);
      if (!NT_SUCCESS(s)) return err(s);
      std::unordered_map<std::string, const NodeInfo*> byName;
      for (const DirEntry& e : now) byName.emplace(e.name, &e.info);
      for (DirEntry& e : dir->entries) {
        auto it = byName.find(e.name);
        e.gone = it == byName.end();
        if (!e.gone) e.info = *it->second;
      }
      dir->changes = changes;
    }
    std::vector<char> buf(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(off); i < dir->entries.size() + 2; ++i) {
      struct fuse_entry_param e {};
      const char* name;
      if (i < 2) {
        name = i == 0 ? "." : "..";
        e.attr.st_ino = i == 0 ? ino : FUSE_ROOT_ID;
        e.attr.st_mode = S_IFDIR;
      } else {
        const DirEntry& entry = dir->entries[i - 2];
        if (entry.gone) continue;
        name = entry.name.c_str();
        const std::u16string childPath = child_path(path, native_name_to_windows(entry.name));
        {
          std::lock_guard lg(v->lock);
          e.ino = remember_locked(v, childPath, ino, entry.name)->ino;
        }
        fill_stat(v->drive, e.ino, entry.info, &e.attr);
        e.attr_timeout = e.entry_timeout = cache_timeout(v->drive);
      }
      size_t want = fuse_add_direntry_plus(req, buf.data() + used, size - used, name, &e, static_cast<off_t>(i + 1));
      if (want > size - used) {
        if (e.ino) forget_one(v, e.ino, 1);  // not handed over
        break;
      }
      used += want;
    }
    // Answered unlocked: once the kernel has the answer, a release of the folder may come at once.
    g.unlock();
    fuse_reply_buf(req, buf.data(), used);
    return 0;
  });
}

void op_releasedir(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
  FsVolume* v = volume_of(req);
  auto* dir = reinterpret_cast<OpenDir*>(static_cast<uintptr_t>(fi->fh));
  bool mine;
  {
    std::lock_guard g(v->lock);
    mine = v->dirs.erase(dir) != 0;
  }
  if (mine) {
    { std::lock_guard wait(dir->lock); }  // a listing still running on it ends first
    nt::NtClose(dir->handle);
    delete dir;
  }
  fuse_reply_err(req, 0);
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
  run(req, "statfs", [&] {
    FsVolume* v = volume_of(req);
    HANDLE h = nullptr;
    NTSTATUS s = nt_open(root_of(v->drive), u"", FILE_READ_ATTRIBUTES, nt::FILE_OPEN, 0, &h);
    if (!NT_SUCCESS(s)) return err(s);
    unsigned char full[32] = {};
    nt::IO_STATUS_BLOCK iosb{};
    s = nt::NtQueryVolumeInformationFile(h, &iosb, full, sizeof full, nt::FileFsFullSizeInformation);
    nt::NtClose(h);
    if (!NT_SUCCESS(s)) return err(s);
    ULONGLONG total, available;
    ULONG perUnit, sector;
    std::memcpy(&total, full, 8);
    std::memcpy(&available, full + 16, 8);
    std::memcpy(&perUnit, full + 24, 4);
    std::memcpy(&sector, full + 28, 4);
    const ULONGLONG unit = static_cast<ULONGLONG>(perUnit ? perUnit : 1) * (sector ? sector : 512);
    struct statvfs st {};
    st.f_bsize = st.f_frsize = 512;
    st.f_blocks = total * unit / 512;
    st.f_bfree = st.f_bavail = available * unit / 512;
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
    return 0;
  });
}

void op_refuse(fuse_req_t req) { fuse_reply_err(req, EPERM); }
// The stored target as it stands; the kernel resolves it, the server never follows it.
void op_readlink(fuse_req_t req, fuse_ino_t ino) {
  run(req, "readlink", [&] {
    FsVolume* v = volume_of(req);
    std::u16string path;
    if (int e = path_of(v, ino, &path)) return -e;
    HANDLE h = nullptr;
    NTSTATUS s = nt_open(root_of(v->drive), path, FILE_GENERIC_READ, nt::FILE_OPEN, nt::FILE_NON_DIRECTORY_FILE, &h);
    if (!NT_SUCCESS(s)) return err(s);
    NodeInfo info;
    s = query_info(h, &info);
    if (NT_SUCCESS(s) && (!is_link(info) || info.size >= PATH_MAX)) s = STATUS_INVALID_PARAMETER;
    std::string target;
    if (NT_SUCCESS(s)) {
      target.resize(static_cast<size_t>(info.size));
      nt::IO_STATUS_BLOCK iosb{};
      LARGE_INTEGER at{};
      if (!target.empty()) s = nt::NtReadFile(h, &iosb, target.data(), static_cast<ULONG>(target.size()), &at);
      if (NT_SUCCESS(s)) target.resize(iosb.Information);
    }
    nt::NtClose(h);
    if (!NT_SUCCESS(s)) return s == STATUS_INVALID_PARAMETER ? -EINVAL : err(s);
    if (target.empty() || target.find('\0') != std::string::npos) return -EIO;
    fuse_reply_readlink(req, target.c_str());
    return 0;
  });
}

void op_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { op_refuse(req); }
void op_symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { op_refuse(req); }
void op_mknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { op_refuse(req); }
void op_setxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) { fuse_reply_err(req, ENOTSUP); }
// ENOSYS: the kernel answers "not supported" itself from then on, so `ls -l` costs no round trip
// per name.
void op_getxattr(fuse_req_t req, fuse_ino_t, const char*, size_t) { fuse_reply_err(req, ENOSYS); }
void op_listxattr(fuse_req_t req, fuse_ino_t, size_t) { fuse_reply_err(req, ENOSYS); }
void op_removexattr(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENOTSUP); }

const struct fuse_lowlevel_ops& operations() {
  static const struct fuse_lowlevel_ops ops = [] {
    struct fuse_lowlevel_ops o {};
    o.init = op_init;
    o.lookup = op_lookup;
    o.forget = op_forget;
    o.forget_multi = op_forget_multi;
    o.getattr = op_getattr;
    o.setattr = op_setattr;
    o.open = op_open;
    o.create = op_create;
    o.release = op_release;
    o.read = op_read;
    o.write = op_write;
    o.flush = op_flush;
    o.fsync = op_fsync;
    o.mkdir = op_mkdir;
    o.unlink = op_unlink;
    o.rmdir = op_rmdir;
    o.rename = op_rename;
    o.opendir = op_opendir;
    o.readdirplus = op_readdirplus;
    o.releasedir = op_releasedir;
    o.statfs = op_statfs;
    o.link = op_link;
    o.symlink = op_symlink;
    o.readlink = op_readlink;
    o.mknod = op_mknod;
    o.setxattr = op_setxattr;
    o.getxattr = op_getxattr;
    o.listxattr = op_listxattr;
    o.removexattr = op_removexattr;
    return o;
  }();
  return ops;
}

int worker_count() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<int>(std::max(4L, 2 * (n > 0 ? n : 1)));
}

// Whether a process has a file of the drive open (what keeps its FUSE opens).
bool file_open_below(const std::string& dir, bool livingOnly = false) {
  const std::string prefix = dir + "/";
  return held_by_a_process([&](const std::string& held) { return held.rfind(prefix, 0) == 0; }, true, livingOnly);
}

int open_count(FsVolume* v) {
  std::lock_guard g(v->lock);
  int n = 0;
  for (auto& [ino, node] : v->inodes) n += node->opens;
  return n;
}

// What still holds the drive when its lock cannot wait any longer: said, so a refused unmount
// can be traced to the file.
void note_open_files(FsVolume* v, const std::string& dir, bool held) {
  std::string open;
  {
    std::lock_guard g(v->lock);
    for (auto& [ino, node] : v->inodes)
      if (node->opens) open += " " + win::Utf16ToUtf8(node->path) + " (" + std::to_string(node->opens) + ")";
  }
  if (!open.empty())
    std::fprintf(stderr, "jxplatform: drive bridge: %s stays busy%s:%s\n", dir.c_str(),
                 held ? ", an ending process still holds a file of it" : ", the kernel has not released", open.c_str());
}

}  // namespace

bool start_fs_volume(Drive* d) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    note("no FUSE device for", d->driveDir, errno);
    return false;
  }
  auto v = std::make_unique<FsVolume>();
  v->drive = d;
  auto root = std::make_unique<Inode>();
  root->ino = FUSE_ROOT_ID;
  root->path = u"\\";
  root->key = u"\\";
  root->lookups = 1;
  v->keys[root->key] = root.get();
  v->inodes[FUSE_ROOT_ID] = std::move(root);
  std::string options = "fsname=jextor,subtype=quzfs,default_permissions";
  if (d->readOnly) options += ",ro";
  const char* argv[] = {"jextor", "-o", options.c_str(), nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  d->volume = v.get();
  d->session = fuse_session_new(&args, &operations(), sizeof(struct fuse_lowlevel_ops), d);
  fuse_opt_free_args(&args);
  if (!d->session) {
    d->volume = nullptr;
    return false;
  }
  if (fuse_session_mount(d->session, d->driveDir.c_str()) != 0) {
    fuse_session_destroy(d->session);
    d->session = nullptr;
    d->volume = nullptr;
    return false;
  }
  v->notifier = std::thread(notifier, v.get());
  // An archive's request may wait long (a password asked, a save): every worker waits for more.
  if (!start_workers(d, worker_count(), worker_count())) {
    {
      std::lock_guard g(v->notifyLock);
      v->stopping = true;
    }
    v->notifyChanged.notify_all();
    v->notifier.join();
    fuse_session_unmount(d->session);
    fuse_session_destroy(d->session);
    d->session = nullptr;
    d->volume = nullptr;
    return false;
  }
  v.release();
  return true;
}

void stop_fs_volume(Drive* d) {
  FsVolume* v = d->volume;
  if (!v) return;
  {
    std::lock_guard g(v->notifyLock);
    v->stopping = true;
  }
  v->notifyChanged.notify_all();
  v->notifier.join();
  stop_workers(d);
  // Lazily when a working folder still pins it: its holders get errors, not a hang.
  fuse_session_unmount(d->session);
  fuse_session_destroy(d->session);
  d->session = nullptr;
  // What the kernel never released: the drive's device is gone, its handles go with it.
  for (OpenNode* open : v->files) {
    nt::NtClose(open->handle);
    delete open;
  }
  for (OpenDir* dir : v->dirs) {
    nt::NtClose(dir->handle);
    delete dir;
  }
  d->volume = nullptr;
  delete v;
}

void release_fs_volume(Drive* d) {
  FsVolume* v = d->volume;
  if (!v || open_count(v) == 0) return;
  // A file open in a living process refuses the lock at once. A reader killed a moment ago still
  // shows its files while it ends, and the kernel sends its releases after that: those are
  // waited for, within bounds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (file_open_below(d->driveDir)) {
    if (file_open_below(d->driveDir, true)) return;  // a living process's file: refused, as it should be
    if (std::chrono::steady_clock::now() >= until) {
      note_open_files(v, d->driveDir, true);
      return;
    }
    std::unique_lock g(d->lock);
    if (d->closed.wait_for(g, std::chrono::milliseconds(100), [&] { return open_count(v) == 0; })) return;
  }
  std::unique_lock g(d->lock);
  if (d->closed.wait_for(g, std::chrono::seconds(10), [&] { return open_count(v) == 0; })) return;
  g.unlock();
  note_open_files(v, d->driveDir, false);
}

std::u16string fs_volume_label(WCHAR letter) {
  HANDLE h = nullptr;
  if (!NT_SUCCESS(nt_open(std::u16string(u"\\??\\") + letter + u":", u"", FILE_READ_ATTRIBUTES, nt::FILE_OPEN, 0, &h))) return {};
  unsigned char info[18 + 64] = {};
  nt::IO_STATUS_BLOCK iosb{};
  NTSTATUS s = nt::NtQueryVolumeInformationFile(h, &iosb, info, sizeof info, nt::FileFsVolumeInformation);
  nt::NtClose(h);
  if (!NT_SUCCESS(s)) return {};
  ULONG bytes;
  std::memcpy(&bytes, info + 12, 4);
  bytes = std::min<ULONG>(bytes, sizeof info - 18);
  std::u16string label(bytes / 2, u'\0');
  std::memcpy(label.data(), info + 18, bytes & ~1u);
  return label;
}

void unmount_stale(const std::string& dir) {
  if (umount2(dir.c_str(), MNT_DETACH) == 0) return;
  // Not ours to unmount directly: the FUSE helper may, for the user who mounted it.
  if (!fuse_helper_unmount(dir, true)) note("cannot take away the stale mount", dir, EBUSY);
}

}  // namespace win::detail::bridge
