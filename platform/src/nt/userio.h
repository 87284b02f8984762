// The kernel emulation's entries for the user-mode file functions (device handles).
#pragma once

#include <win/file.h>

#include <string_view>

namespace win::detail {
class KernelObject;
}

namespace nt::detail {

// CreateFileW of "\\.\NAME": an IRP_MJ_CREATE on "\??\NAME".
win::HANDLE open_device_handle(std::u16string_view name, win::DWORD access, win::DWORD share, win::DWORD disposition,
                             win::DWORD flags);
// True for handles of device file objects; leaves the last error alone.
bool is_device_handle(win::HANDLE handle);
// ReadFile/WriteFile on a device handle.
win::BOOL device_transfer(win::HANDLE handle, bool write, void* buffer, win::DWORD count, win::DWORD* done,
                         win::LPOVERLAPPED overlapped);

// An overlapped request on a plain file ended at once with success: sets the OVERLAPPED's event
// and queues a packet when the handle is bound to a completion port.
void signal_file_completion(win::detail::KernelObject* file, win::LPOVERLAPPED overlapped, win::NTSTATUS status,
                          win::DWORD bytes);

}  // namespace nt::detail
