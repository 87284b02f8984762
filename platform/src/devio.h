// The kernel emulation's entries for the user-mode file functions (device handles).
#pragma once

#include <win/file.h>

#include <string_view>

namespace nt::detail {

// CreateFileW of "\\.\NAME": an IRP_MJ_CREATE on "\??\NAME".
win::HANDLE OpenDeviceHandle(std::u16string_view name, win::DWORD access, win::DWORD share, win::DWORD disposition,
                             win::DWORD flags);
// True for handles of device file objects; leaves the last error alone.
bool IsDeviceHandle(win::HANDLE handle);
// ReadFile/WriteFile on a device handle.
win::BOOL DeviceTransfer(win::HANDLE handle, bool write, void* buffer, win::DWORD count, win::DWORD* done,
                         win::LPOVERLAPPED overlapped);

}  // namespace nt::detail
