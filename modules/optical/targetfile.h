// An image target written under a temporary name in the target's folder and renamed over the
// target only when complete: a failed or cancelled job leaves no partial image, and an older
// target survives a failed rebuild. CREATE_NEW still refuses an existing target first.
#pragma once

#include "jxmodule.h"

#include <string>

namespace NISO {

using namespace NQVModule;

class TargetFile {
 public:
  TargetFile() = default;
  ~TargetFile();
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  // Creates the temporary file; E_FAIL-like results come back as the system error's HRESULT.
  HRESULT Create(const std::u16string& target, DWORD disposition, DWORD access, DWORD share);
  HANDLE Handle() const { return file_; }
  // Closes and renames over the target; without it the temporary file is removed.
  HRESULT Commit();

 private:
  void Discard();
  HANDLE file_ = INVALID_HANDLE_VALUE;
  std::u16string target_, temp_;
  DWORD disposition_ = 0;
};

}  // namespace NISO
