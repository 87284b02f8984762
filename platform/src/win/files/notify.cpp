// Change notifications over inotify. Each notification has its own inotify descriptor (two
// notifications on one folder may want different filters); one layer thread waits on all of
// them with epoll, counts matching events and wakes the notification's state word.
//
// Signalled means "changes > acknowledged". A wait that finds it signalled remembers the count
// it saw; FindNextChangeNotification acknowledges up to that count, so changes that arrive
// between the wait and the re-arm fire the handle again at once.
#include "win/handle_internal.h"
#include "win/pathmap.h"

#include <win/error.h>
#include <win/notify.h>

#include <dirent.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace win {

namespace {

constexpr DWORD kKnownFilters = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                FILE_NOTIFY_CHANGE_LAST_WRITE;
constexpr uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

class ChangeNotification : public detail::Waitable {
 public:
  ChangeNotification(int fd, bool subtree, DWORD filter) : fd_(fd), subtree_(subtree), filter_(filter) {}
  ~ChangeNotification() override { close(fd_); }

  detail::ObjectKind Kind() const override { return detail::ObjectKind::ChangeNotification; }
  std::atomic<uint32_t>& StateWord() override { return word_; }
  bool IsSignalled() override { return changes_.load() > acknowledged_.load(); }
  detail::AcquireResult TryAcquire() override {
    uint64_t seen = changes_.load();
    if (seen <= acknowledged_.load()) return detail::AcquireResult::NotSignalled;
    seen_ = seen;
    return detail::AcquireResult::Acquired;
  }
  void OnLastHandleClosed() override;

  void Rearm() {
    uint64_t seen = seen_.load();
    uint64_t current = acknowledged_.load();
    // Re-arming without a wait that saw a change acknowledges what has come so far.
    acknowledged_.store(seen > current ? seen : changes_.load());
  }

  int fd() const { return fd_; }
  uint64_t key = 0;

  // Adds a watch on a folder (and, for subtrees, its subfolders); best effort below the top.
  bool Watch(const std::string& dir, bool top) {
    uint32_t mask = IN_ONLYDIR | IN_EXCL_UNLINK;
    if (filter_ & (FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME)) mask |= kNameEvents;
    if (filter_ & FILE_NOTIFY_CHANGE_ATTRIBUTES) mask |= IN_ATTRIB;
    if (filter_ & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE)) mask |= IN_MODIFY;
    if (filter_ & FILE_NOTIFY_CHANGE_LAST_WRITE) mask |= IN_ATTRIB;
    if (subtree_) mask |= IN_CREATE | IN_MOVED_TO;  // new subfolders get watches too
    int wd = inotify_add_watch(fd_, dir.c_str(), mask);
    if (wd < 0) return !top;
    {
      std::lock_guard g(dirs_lock_);
      dirs_[wd] = dir;
    }
    if (subtree_) {
      if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
          if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
          std::string child = dir + "/" + e->d_name;
          struct stat st;
          if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) Watch(child, false);
        }
        closedir(d);
      }
    }
    return true;
  }

  // Reads the pending events; called on the layer thread only.
  void Drain() {
    alignas(inotify_event) char buf[16384];
    bool changed = false;
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + e->len;
        if (Matches(e->mask)) changed = true;
        if (subtree_ && (e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO)) && e->len) {
          std::string parent;
          {
            std::lock_guard g(dirs_lock_);
            auto it = dirs_.find(e->wd);
            if (it != dirs_.end()) parent = it->second;
          }
          if (!parent.empty()) Watch(parent + "/" + e->name, false);
        }
      }
    }
    if (changed) {
      changes_.fetch_add(1);
      detail::wake_waiters(word_, false);
    }
  }

 private:
  bool Matches(uint32_t mask) const {
    bool dir = mask & IN_ISDIR;
    if ((mask & kNameEvents) &&
        (filter_ & (dir ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME)))
      return true;
    if ((mask & IN_ATTRIB) && (filter_ & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_LAST_WRITE))) return true;
    if ((mask & IN_MODIFY) && (filter_ & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE))) return true;
    return false;
  }

  int fd_;
  bool subtree_;
  DWORD filter_;
  std::atomic<uint32_t> word_{0};
  std::atomic<uint64_t> changes_{0};
  std::atomic<uint64_t> acknowledged_{0};
  std::atomic<uint64_t> seen_{0};
  std::mutex dirs_lock_;
  std::map<int, std::string> dirs_;
};

// The layer thread and the table of live notifications (by key, so a closed notification's
// late epoll event finds nothing).
struct Watcher {
  std::mutex lock;
  int epoll = -1;
  uint64_t next_key = 1;
  std::map<uint64_t, std::shared_ptr<ChangeNotification>> live;
};

Watcher& watcher() {
  static Watcher* w = new Watcher;  // never destroyed: the thread runs until the process ends
  return *w;
}

void* watcher_main(void*) {
  Watcher& w = watcher();
  epoll_event events[32];
  for (;;) {
    int n = epoll_wait(w.epoll, events, 32, -1);
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<ChangeNotification> object;
      {
        std::lock_guard g(w.lock);
        // epoll_event is packed: read the key out before a reference can bind to it.
        const uint64_t key = events[i].data.u64;
        auto it = w.live.find(key);
        if (it != w.live.end()) object = it->second;
      }
      if (object) object->Drain();
    }
  }
  return nullptr;
}

// Starts the thread once; false (last error set) if it cannot run.
bool start_watcher() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    Watcher& w = watcher();
    w.epoll = epoll_create1(EPOLL_CLOEXEC);
    if (w.epoll < 0) return;
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    ok = pthread_create(&thread, &attr, watcher_main, nullptr) == 0;
    pthread_attr_destroy(&attr);
  });
  if (!ok) SetLastError(ERROR_NO_SYSTEM_RESOURCES);
  return ok;
}

void ChangeNotification::OnLastHandleClosed() {
  Watcher& w = watcher();
  epoll_ctl(w.epoll, EPOLL_CTL_DEL, fd_, nullptr);
  std::lock_guard g(w.lock);
  w.live.erase(key);
}

}  // namespace

HANDLE FindFirstChangeNotificationW(LPCWSTR path, BOOL watchSubtree, DWORD notifyFilter) {
  if (!path || notifyFilter == 0 || (notifyFilter & ~kKnownFilters)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string native;
  if (!detail::win_to_unix_path(path, &native, false)) return INVALID_HANDLE_VALUE;
  struct stat st;
  if (stat(native.c_str(), &st) != 0) {
    int err = errno;
    std::string parent = native.substr(0, native.find_last_of('/'));
    if (err == ENOENT && !parent.empty() && stat(parent.c_str(), &st) != 0) SetLastError(ERROR_PATH_NOT_FOUND);
    else SetLastErrorFromErrno(err);
    return INVALID_HANDLE_VALUE;
  }
  if (!S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return INVALID_HANDLE_VALUE;
  }
  if (!start_watcher()) return INVALID_HANDLE_VALUE;
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    SetLastError(errno == EMFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_NO_SYSTEM_RESOURCES);
    return INVALID_HANDLE_VALUE;
  }
  auto object = std::make_shared<ChangeNotification>(fd, watchSubtree != FALSE, notifyFilter);
  if (!object->Watch(native, true)) {
    SetLastErrorFromErrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  Watcher& w = watcher();
  {
    std::lock_guard g(w.lock);
    object->key = w.next_key++;
    w.live[object->key] = object;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = object->key;
  if (epoll_ctl(w.epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
    int err = errno;
    std::lock_guard g(w.lock);
    w.live.erase(object->key);
    SetLastErrorFromErrno(err);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = detail::alloc_handle(object);
  if (!h) {
    object->OnLastHandleClosed();
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

BOOL FindNextChangeNotification(HANDLE change) {
  auto object = detail::lookup_handle_as<ChangeNotification>(change, detail::ObjectKind::ChangeNotification);
  if (!object) return FALSE;
  object->Rearm();
  return TRUE;
}

BOOL FindCloseChangeNotification(HANDLE change) {
  if (!detail::lookup_handle_as<ChangeNotification>(change, detail::ObjectKind::ChangeNotification)) return FALSE;
  return CloseHandle(change);
}

// ==== SHChangeNotify =========================================================================
namespace {
std::mutex g_shellLock;
detail::ShellChangeObserver g_shellObserver = nullptr;
void* g_shellContext = nullptr;
}  // namespace

void SHChangeNotify(LONG eventId, UINT flags, LPCVOID item1, LPCVOID) {
  if (eventId == SHCNE_ASSOCCHANGED) {
    detail::mirror_associations();
    return;
  }
  if ((flags & 0xFF) != SHCNF_PATHW || !item1) return;
  std::lock_guard guard(g_shellLock);
  if (g_shellObserver) g_shellObserver(eventId, flags, static_cast<const WCHAR*>(item1), g_shellContext);
}

void detail::set_shell_change_observer(ShellChangeObserver observer, void* context) {
  std::lock_guard guard(g_shellLock);
  g_shellObserver = observer;
  g_shellContext = context;
}

}  // namespace win
