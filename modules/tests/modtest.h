// Helpers shared by the module tests.
#pragma once

#include <jxtest.h>
#include <qvmodule.h>
#include <win/module.h>
#include <win/string.h>

#include <string>

namespace jxtest {

// A native path in the Windows form the system uses.
inline std::u16string WinPath(const std::string& native) {
  std::u16string p = u"Z:" + win::Utf8ToUtf16(native);
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  return p;
}

// Loads the built JXModule.dll from the install tree (kept loaded for the process).
inline NQVModule::PFN_QueryInterface LoadModuleEntry() {
  win::HMODULE h = win::LoadLibraryW(WinPath(DistDir() + "/JXModule.dll").c_str());
  if (!h) return nullptr;
  return reinterpret_cast<NQVModule::PFN_QueryInterface>(win::GetProcAddress(h, "QueryInterface"));
}

}  // namespace jxtest
