// Paths the developer commands share: a native path in the system's Windows form, and the
// install tree a command runs from.
#pragma once

#include <win/module.h>
#include <win/names.h>
#include <win/path.h>
#include <win/string.h>

#include <string>

namespace jxtools {

// '/' is the root of Z:, so a native path is Z: followed by its components.
inline std::u16string WinPathOf(const std::string& native) {
  return u"Z:" + win::detail::path_to_windows(win::Utf8ToUtf16(native), u'/');
}

// The folder of the install tree (the commands live in its tools folder).
inline std::u16string InstallFolder() {
  win::WCHAR path[win::MAX_PATH] = {};
  win::GetModuleFileNameW(nullptr, path, win::MAX_PATH);
  win::PathRemoveFileSpecW(path);  // tools
  win::PathRemoveFileSpecW(path);
  return path;
}

}  // namespace jxtools
