// The whole user-mode layer, for code that wants everything at once.
#pragma once

#include <win/types.h>
#include <win/error.h>
#include <win/handle.h>
#include <win/string.h>
#include <win/printf.h>
#include <win/codepage.h>
#include <win/time.h>
#include <win/path.h>
#include <win/file.h>
#include <win/device.h>
#include <win/module.h>
#include <win/resource.h>
#include <win/env.h>
#include <win/system.h>
#include <win/memory.h>
#include <win/security.h>
#include <win/thread.h>
#include <win/sync.h>
#include <win/mapping.h>
#include <win/notify.h>
#include <win/process.h>
#include <win/message.h>
#include <win/profile.h>
#include <win/registry.h>
#include <win/service.h>
