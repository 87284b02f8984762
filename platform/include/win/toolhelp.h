// Process and module snapshots over /proc. A process entry's szExeFile is the executable's file
// name and th32ParentProcessID its parent; a module snapshot of a process lists only its
// executable (Windows lists it first too), szExePath in Windows form ("Z:\usr\bin\prog").
#pragma once

#include <win/handle.h>
#include <win/types.h>

namespace win {

constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;
constexpr DWORD TH32CS_SNAPMODULE = 0x00000008;
constexpr DWORD MAX_MODULE_NAME32 = 255;

struct PROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[MAX_PATH];
};

struct MODULEENTRY32W {
  DWORD dwSize;
  DWORD th32ModuleID;
  DWORD th32ProcessID;
  DWORD GlblcntUsage;
  DWORD ProccntUsage;
  BYTE* modBaseAddr;
  DWORD modBaseSize;
  HMODULE hModule;
  WCHAR szModule[MAX_MODULE_NAME32 + 1];
  WCHAR szExePath[MAX_PATH];
};

// flags: TH32CS_SNAPPROCESS and/or TH32CS_SNAPMODULE (of processId, 0 = this process). A module
// snapshot of a process that is gone fails with ERROR_INVALID_PARAMETER; one whose executable
// cannot be read (another user's) with ERROR_ACCESS_DENIED. Close it with CloseHandle.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
// dwSize must be set; ERROR_NO_MORE_FILES at the end.
BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);
BOOL Module32FirstW(HANDLE snapshot, MODULEENTRY32W* entry);
BOOL Module32NextW(HANDLE snapshot, MODULEENTRY32W* entry);

}  // namespace win
