// CRamDisk: the RAM-disk settings of the driver's service in the machine registry.
#include "jxkernel.h"

#include <win/printf.h>
#include <win/registry.h>

namespace NQVCore {

namespace {
// The RAM-disk settings live under this service key, in its Parameters\RamDisk subkey (see
// settings_key).
constexpr char16_t kServiceKey[] = u"System\\CurrentControlSet\\Services\\QVDrive";
// The key is opened for writing even to read it.
constexpr REGSAM kAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;

std::u16string settings_key() { return std::u16string(kServiceKey) + u"\\Parameters\\RamDisk"; }

// Gives 0 when the value is missing, is not REG_DWORD or is not exactly four bytes, so an absent
// value reads the same as a stored 0.
DWORD read_dword(HKEY key, const WCHAR* name) {
  DWORD type = 0, value = 0, size = sizeof value;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value)
    return 0;
  return value;
}

// At most `chars` characters with the NUL; a text without its NUL within them stays empty.
std::u16string read_text(HKEY key, const WCHAR* name, DWORD chars) {
  std::u16string buffer(chars, u'\0');
  // The size is in bytes: 32 characters give 64 bytes. A longer value makes the query fail, and
  // the text comes back empty.
  DWORD type = 0, size = chars * sizeof(WCHAR);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return {};
  // Only whole characters the query returned are scanned. For "E" stored with its NUL, size is 4,
  // got is 2 and the result is "E".
  const DWORD got = size / sizeof(WCHAR);
  for (DWORD i = 0; i < got; ++i)
    if (buffer[i] == 0) return buffer.substr(0, i);
  return {};
}
}  // namespace

HRESULT CRamDisk::GetRamDiskSettings(DWORD* enable, DWORD* size, BSTR* driveLetter, DWORD* writeBack,
                                     BSTR* filePath) {
  // On any failure before the strings are allocated, the outputs keep their old contents.
  if (!enable || !size || !driveLetter || !writeBack || !filePath) return E_POINTER;
  HKEY key = nullptr;
  LSTATUS e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, settings_key().c_str(), 0, kAccess, &key);
  if (e != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(e));
  *enable = read_dword(key, u"Enable");
  *size = read_dword(key, u"Size");
  *writeBack = read_dword(key, u"WriteBack");
  std::u16string letter = read_text(key, u"DriveLetter", 32);
  std::u16string file = read_text(key, u"FilePath", 260);
  // The key is closed before the allocations, so the out-of-memory path has no key to release.
  RegCloseKey(key);
  *driveLetter = SysAllocString(letter.c_str());
  *filePath = SysAllocString(file.c_str());
  // Both strings are freed (SysFreeString ignores null) and both outputs set to null, so the
  // caller gets both strings or neither.
  if (!*driveLetter || !*filePath) {
    SysFreeString(*driveLetter);
    SysFreeString(*filePath);
    *driveLetter = *filePath = nullptr;
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CRamDisk::SetRamDiskSettings(DWORD enable, DWORD size, WCHAR driveLetter, DWORD writeBack,
                                     const WCHAR* filePath) {
  // Only a writeBack other than 1 and a null filePath get through; FilePath is never written here.
  if (writeBack == 1 || filePath) return E_INVALIDARG;
  HKEY key = nullptr;
  const std::u16string path = settings_key();
  LSTATUS e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, kAccess, &key);
  // The key is created only when it is missing; any other open error is returned.
  if (e == ERROR_FILE_NOT_FOUND)
    e = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, kAccess, nullptr, &key, nullptr);
  if (e != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(e));
  // A one-character string with its NUL: sizeof letter is 4 bytes, so the stored value includes
  // the terminator.
  const WCHAR letter[2] = {driveLetter, 0};
  struct Value {
    const WCHAR* name;
    DWORD type;
    const void* data;
    DWORD bytes;
  } values[] = {
      {u"Enable", REG_DWORD, &enable, sizeof enable},
      {u"DriveLetter", REG_SZ, letter, sizeof letter},
      {u"Size", REG_DWORD, &size, sizeof size},
      {u"WriteBack", REG_DWORD, &writeBack, sizeof writeBack},
  };
  // Values are written in the listed order and the first failure stops the loop. The values
  // already written stay, and nothing is rolled back.
  for (const auto& v : values) {
    e = RegSetValueExW(key, v.name, 0, v.type, static_cast<const BYTE*>(v.data), v.bytes);
    if (e != ERROR_SUCCESS) break;
  }
  RegCloseKey(key);
  return e == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(e));
}

}  // namespace NQVCore
