// Helpers shared by the file tests: Windows forms of native test folders, handle guards.
#pragma once

#include <win/file.h>
#include <win/handle.h>
#include <win/string.h>

#include "jxtest.h"

#include <sys/stat.h>

#include <string>

namespace filetest {

// The Windows form of a native path (Z: is /).
inline std::u16string W(const std::string& native) {
  std::u16string w = u"Z:" + win::Utf8ToUtf16(native);
  for (auto& c : w)
    if (c == u'/') c = u'\\';
  return w;
}

inline bool Exists(const std::string& native) {
  struct stat st;
  return lstat(native.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& native) {
  struct stat st;
  return stat(native.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Closes a handle at scope end.
class Handle {
 public:
  explicit Handle(win::HANDLE h = win::INVALID_HANDLE_VALUE) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  win::HANDLE get() const { return h_; }
  bool valid() const { return h_ != win::INVALID_HANDLE_VALUE && h_ != nullptr; }
  void reset(win::HANDLE h = win::INVALID_HANDLE_VALUE) {
    if (valid()) win::CloseHandle(h_);
    h_ = h;
  }

 private:
  win::HANDLE h_;
};

inline win::HANDLE Open(const std::u16string& path, win::DWORD access, win::DWORD share,
                        win::DWORD disposition = win::OPEN_EXISTING, win::DWORD flags = 0) {
  return win::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

}  // namespace filetest
