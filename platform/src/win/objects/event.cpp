#include "win/namedobj.h"

#include <win/error.h>
#include <win/sync.h>

namespace win {

namespace {

// An event handle that may change the state, else nullptr with the last error set.
std::shared_ptr<detail::SyncObject> event_to_modify(HANDLE event) {
  auto object = detail::lookup_handle_as<detail::SyncObject>(event, detail::ObjectKind::Event);
  // A handle without EVENT_MODIFY_STATE, such as one opened with SYNCHRONIZE only, is refused
  // here; a failed lookup has already set its own error.
  if (object && !(object->access() & EVENT_MODIFY_STATE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return object;
}

BOOL set_event_state(HANDLE event, bool signalled) {
  auto object = event_to_modify(event);
  if (!object) return FALSE;
  object->LockState();
  object->state().signalled = signalled ? 1 : 0;
  object->UnlockState();
  // Waking happens after unlocking so that woken waiters do not block on the state lock. A reset
  // wakes nobody, because clearing the bit cannot satisfy a wait.
  if (signalled) object->Wake();
  return TRUE;
}

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  return detail::create_sync_object(detail::ObjectKind::Event, name, [&](detail::SyncState& s) {
    s.manual = manualReset ? 1 : 0;
    s.signalled = initialState ? 1 : 0;
  });
}

HANDLE OpenEventW(DWORD desiredAccess, BOOL, LPCWSTR name) {
  return detail::open_sync_object(detail::ObjectKind::Event, desiredAccess, name);
}

BOOL SetEvent(HANDLE event) { return set_event_state(event, true); }

BOOL ResetEvent(HANDLE event) { return set_event_state(event, false); }

}  // namespace win
