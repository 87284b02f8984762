/*
 * Mutex ownership is stored as pid, tid and the owning thread's start time, so a thread that
 * reuses a dead owner's id cannot pass for the owner. The start times and the liveness of an owner
 * are read from /proc. CreateMutexW can make the creating thread the owner. ReleaseMutex lets only
 * the recorded owner count its recursion down, and it wakes waiters when the mutex becomes free.
 */
#include "win/namedobj.h"

#include <win/error.h>
#include <win/sync.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace win::detail {

namespace {

// Reads state and start time (clock ticks since boot) of a thread from /proc.
bool read_thread_stat(int32_t pid, int32_t tid, char* state, uint64_t* start) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", pid, tid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  // The command name may hold anything, also ')' and spaces: fields follow the last ')'.
  char* p = std::strrchr(buf, ')');
  if (!p) return false;
  // Skips the ")" and the following space to land on the one-letter state field.
  p += 2;
  *state = *p;
  // Field 22 (starttime) is the 20th after the state field.
  for (int field = 0; field < 19; ++field) {
    p = std::strchr(p, ' ');
    if (!p) return false;
    ++p;
  }
  *start = std::strtoull(p, nullptr, 10);
  return true;
}

}  // namespace

const ThreadIdentity& current_thread_identity() {
  thread_local ThreadIdentity id = [] {
    ThreadIdentity t{static_cast<int32_t>(getpid()), static_cast<int32_t>(gettid()), 0};
    char state;
    // A start of 0 marks an unreadable /proc; thread_alive then only checks the process.
    if (!read_thread_stat(t.pid, t.tid, &state, &t.start)) t.start = 0;
    return t;
  }();
  return id;
}

bool thread_alive(int32_t pid, int32_t tid, uint64_t start) {
  char state;
  uint64_t now_start;
  // EPERM means the process exists but may not be signalled by this user, so it still counts as
  // alive.
  if (start == 0) return kill(pid, 0) == 0 || errno == EPERM;  // no /proc: the process is all we can see
  if (!read_thread_stat(pid, tid, &state, &now_start)) return false;
  // A changed start time means the tid was reused. The states Z, X and x are zombie or dead.
  return now_start == start && state != 'Z' && state != 'X' && state != 'x';
}

}  // namespace win::detail

namespace win {

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
  return detail::create_sync_object(detail::ObjectKind::Mutex, name, [&](detail::SyncState& s) {
    // Without initialOwner the zeroed state already means a free mutex. For an existing named
    // mutex this lambda never runs.
    if (!initialOwner) return;
    const detail::ThreadIdentity& me = detail::current_thread_identity();
    s.owner_pid = me.pid;
    s.owner_tid = me.tid;
    s.owner_start = me.start;
    s.recursion = 1;
  });
}

HANDLE OpenMutexW(DWORD desiredAccess, BOOL, LPCWSTR name) {
  return detail::open_sync_object(detail::ObjectKind::Mutex, desiredAccess, name);
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto object = detail::lookup_handle_as<detail::SyncObject>(mutex, detail::ObjectKind::Mutex);
  if (!object) return FALSE;
  const detail::ThreadIdentity& me = detail::current_thread_identity();
  object->LockState();
  detail::SyncState& s = object->state();
  // An owner_tid of 0 means free. Another thread, or one that reused the owner's pid and tid but
  // has a different start, gets ERROR_NOT_OWNER.
  if (s.owner_tid == 0 || s.owner_pid != me.pid || s.owner_tid != me.tid || s.owner_start != me.start) {
    object->UnlockState();
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  bool freed = --s.recursion == 0;
  if (freed) {
    s.owner_pid = 0;
    s.owner_tid = 0;
    s.owner_start = 0;
  }
  object->UnlockState();
  // Waiters are woken only when the last recursion level is released.
  if (freed) object->Wake();
  return TRUE;
}

}  // namespace win
