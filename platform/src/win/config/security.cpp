/*
 * Reports admin status from an environment variable that must equal exactly "1", read on the first
 * query and cached in a process-wide atomic that set_admin_flag can override.
 */
#include <win/security.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace win {

namespace {

std::atomic<int>& admin_state() {
  // -1: not read from the environment yet.
  static std::atomic<int> state{-1};
  return state;
}

}  // namespace

BOOL IsUserAnAdmin() {
  int s = admin_state().load();
  if (s < 0) {
    const char* v = getenv(detail::kAdminEnvVar);
    s = v && strcmp(v, "1") == 0 ? 1 : 0;
    int expected = -1;
    // Stores only if still unread, so a value set_admin_flag stored meanwhile wins, and the reload
    // returns it.
    admin_state().compare_exchange_strong(expected, s);
    s = admin_state().load();
  }
  return s ? TRUE : FALSE;
}

namespace detail {
void set_admin_flag(bool admin) { admin_state().store(admin ? 1 : 0); }
}  // namespace detail

}  // namespace win
