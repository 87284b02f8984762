// The test driver's control codes and the state it shows to tests.
#pragma once

#include <nt/io.h>

#include <atomic>

namespace testdrv {

constexpr nt::ULONG kDeviceType = 0x8001;
// Fills the whole output with 0xAB and reports the first input ULONG as Information.
constexpr nt::ULONG IOCTL_PARTIAL = nt::CTL_CODE(kDeviceType, 0x800, nt::METHOD_BUFFERED, nt::FILE_ANY_ACCESS);
// Queues the IRP in the cancel-safe queue (FIFO).
constexpr nt::ULONG IOCTL_QUEUE = nt::CTL_CODE(kDeviceType, 0x801, nt::METHOD_BUFFERED, nt::FILE_ANY_ACCESS);
// Completes the oldest queued IRP: Information = this request's first input ULONG, the output
// gets that many 0xCD bytes. Itself completes with Information 0 (STATUS_NOT_FOUND when empty).
constexpr nt::ULONG IOCTL_RELEASE = nt::CTL_CODE(kDeviceType, 0x802, nt::METHOD_BUFFERED, nt::FILE_ANY_ACCESS);
// Pends and completes from another thread after 50 ms with Information = first input ULONG.
constexpr nt::ULONG IOCTL_LATER = nt::CTL_CODE(kDeviceType, 0x803, nt::METHOD_BUFFERED, nt::FILE_ANY_ACCESS);
// Fails at once with STATUS_INVALID_PARAMETER.
constexpr nt::ULONG IOCTL_FAIL = nt::CTL_CODE(kDeviceType, 0x804, nt::METHOD_BUFFERED, nt::FILE_ANY_ACCESS);
// Direct output: writes the output MDL's bytes as 0..n-1 through a system address.
constexpr nt::ULONG IOCTL_DIRECT = nt::CTL_CODE(kDeviceType, 0x805, nt::METHOD_OUT_DIRECT, nt::FILE_ANY_ACCESS);

struct State {
  std::atomic<int> creates{0};
  std::atomic<int> cleanups{0};
  std::atomic<int> closes{0};
  std::atomic<int> queued{0};           // IRPs in the queue right now
  std::atomic<int> queuedAtClose{-1};   // queue length when the last close came
  nt::KEVENT closed;                    // set at every close
  nt::PDEVICE_OBJECT device = nullptr;
};

// Exported by the driver: its state.
using GetStateFn = State* (*)();

}  // namespace testdrv
