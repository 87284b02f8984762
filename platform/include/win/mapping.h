// File mappings: shared memory backed by the paging file or by a file.
#pragma once

#include <win/handle.h>
#include <win/types.h>

namespace win {

constexpr DWORD PAGE_NOACCESS = 0x01;
constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD PAGE_WRITECOPY = 0x08;
constexpr DWORD SEC_COMMIT = 0x08000000;

constexpr DWORD FILE_MAP_COPY = 0x0001;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

// file == INVALID_HANDLE_VALUE: zero-filled memory of the given size (not 0). Otherwise the
// mapping shows the file; size 0 means the file's size, a larger size grows a writable file.
// Named mappings share the namespace of events, mutexes and semaphores (see win/sync.h).
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name);
HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
// The offset must be a multiple of 65536 (else ERROR_MAPPED_ALIGNMENT); bytes 0 maps to the end.
// A view keeps its mapping alive after the mapping handle is closed.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID baseAddress);
// Only views of file mappings are known: BaseAddress and RegionSize of the view holding the
// address (State MEM_COMMIT); any other address: 0 with ERROR_INVALID_PARAMETER.
constexpr DWORD MEM_COMMIT = 0x00001000;
struct MEMORY_BASIC_INFORMATION {
  PVOID BaseAddress;
  PVOID AllocationBase;
  DWORD AllocationProtect;
  SIZE_T RegionSize;
  DWORD State;
  DWORD Protect;
  DWORD Type;
};
SIZE_T VirtualQuery(LPCVOID address, MEMORY_BASIC_INFORMATION* info, SIZE_T length);
// bytes 0 flushes to the end of the view.
BOOL FlushViewOfFile(LPCVOID baseAddress, SIZE_T bytes);

}  // namespace win
