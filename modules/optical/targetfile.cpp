/*
 * Writes a file under a temporary name in the target's folder and moves it onto the target only in
 * Commit. Create opens the temporary file, and callers write through Handle. Discard closes the
 * handle and deletes whatever temporary file is still recorded; it runs at the start of Create, on
 * any Commit failure and in the destructor.
 */
#include "targetfile.h"

#include <win/file.h>
#include <win/handle.h>
#include <win/time.h>

namespace NISO {

TargetFile::~TargetFile() { Discard(); }

void TargetFile::Discard() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  if (!temp_.empty()) DeleteFileW(temp_.c_str());
  temp_.clear();
}

HRESULT TargetFile::Create(const std::u16string& target, DWORD disposition, DWORD access, DWORD share) {
  Discard();
  if (target.empty()) return E_INVALIDARG;
  // The check runs before any temporary file exists, so a refused CREATE_NEW leaves nothing
  // behind.
  if (disposition == CREATE_NEW && GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES)
    return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
  target_ = target;
  disposition_ = disposition;
  size_t slash = target.find_last_of(u"\\/");
  std::u16string folder = slash == std::u16string::npos ? std::u16string(u".") : target.substr(0, slash);
  // A bare drive such as "C:" becomes "C:\", and a target such as "\x" gives an empty folder that
  // becomes the root.
  if (folder.empty() || (folder.size() == 2 && folder[1] == u':')) folder += u'\\';
  // Names of our own with CREATE_NEW: GetTempFileNameW's own files are private to the user.
  UINT seed = static_cast<UINT>(GetTickCount64() ^ reinterpret_cast<uintptr_t>(this));
  WCHAR temp[MAX_PATH + 1] = {};
  for (int tries = 0; tries < 64; ++tries) {
    // The "| 1" keeps the value nonzero, because GetTempFileNameW given zero picks its own name
    // and creates the file. Each try steps by 7919 to another 16-bit value.
    UINT unique = ((seed + tries * 7919u) & 0xFFFF) | 1;
    if (!GetTempFileNameW(folder.c_str(), u"iso", unique, temp)) return HResultFromLastError();
    HANDLE file = CreateFileW(temp, access, share, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      file_ = file;
      temp_ = temp;
      return S_OK;
    }
    DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return HRESULT_FROM_WIN32(error);
  }
  return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
}

HRESULT TargetFile::Commit() {
  if (file_ == INVALID_HANDLE_VALUE) return E_UNEXPECTED;
  BOOL closed = CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  if (!closed) {
    HRESULT hr = HResultFromLastError();
    Discard();
    return hr;
  }
  // Only a disposition other than CREATE_NEW may replace a target. With CREATE_NEW, a target that
  // appeared after Create makes the move fail, and the temporary file is discarded.
  DWORD flags = disposition_ == CREATE_NEW ? 0 : MOVEFILE_REPLACE_EXISTING;
  if (!MoveFileExW(temp_.c_str(), target_.c_str(), flags)) {
    HRESULT hr = HResultFromLastError();
    Discard();
    return hr;
  }
  // Cleared so that the destructor's Discard cannot delete the file that now carries the target
  // name.
  temp_.clear();
  return S_OK;
}

}  // namespace NISO
