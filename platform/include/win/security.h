// The layer's administrator flag. It is a property of the process (set for a program started
// with the verb "runas" after the user confirmed), never derived from the Linux user id: CI
// runs as root, and root must not be what makes machine-wide writes succeed.
#pragma once

#include <win/types.h>

namespace win {

BOOL IsUserAnAdmin();

namespace detail {
// The environment variable that carries the flag to a child started elevated.
inline constexpr const char* kAdminEnvVar = "JEXTOR_ADMIN";
// Changes the flag of this process (runas children get it from the environment at start).
void set_admin_flag(bool admin);
}  // namespace detail

}  // namespace win
