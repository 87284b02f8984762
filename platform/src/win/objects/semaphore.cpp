/*
 * Semaphores keep count and maximum in SyncState. A wait takes one unit through AcquireLocked.
 * ReleaseSemaphore adds units under the state lock and refuses any release that would pass the
 * maximum, then wakes waiters.
 */
#include "win/namedobj.h"

#include <win/error.h>
#include <win/sync.h>

namespace win {

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name) {
  // A maximum of 0 or less, a negative start, or a start above the maximum (such as 3 with a
  // maximum of 2) is rejected before anything is created.
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return detail::create_sync_object(detail::ObjectKind::Semaphore, name, [&](detail::SyncState& s) {
    s.count = initialCount;
    s.maximum = maximumCount;
  });
}

HANDLE OpenSemaphoreW(DWORD desiredAccess, BOOL, LPCWSTR name) {
  return detail::open_sync_object(detail::ObjectKind::Semaphore, desiredAccess, name);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount) {
  auto object = detail::lookup_handle_as<detail::SyncObject>(semaphore, detail::ObjectKind::Semaphore);
  if (!object) return FALSE;
  if (!(object->access() & SEMAPHORE_MODIFY_STATE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  object->LockState();
  detail::SyncState& s = object->state();
  // Comparing against maximum - count avoids overflowing count + releaseCount. For example, with
  // maximum 5 and count 4, a release of 2 exceeds the room of 1 and gets ERROR_TOO_MANY_POSTS.
  if (releaseCount > s.maximum - s.count) {
    object->UnlockState();
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  // The count from before the release is captured under the lock and reported only after success.
  LONG previous = s.count;
  s.count += releaseCount;
  object->UnlockState();
  object->Wake();
  if (previousCount) *previousCount = previous;
  return TRUE;
}

}  // namespace win
