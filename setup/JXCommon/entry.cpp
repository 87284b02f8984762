// JXCommon.dll: the installation helper library. Its entry "QueryInterface" makes the
// file-association and driver objects; the named installation exports live beside the code they
// run (driveinstall.cpp, fileassociate.cpp, uninstall.cpp).
#include "driveinstall.h"
#include "fileassociate.h"
#include "jxcommon.h"

#include <qvcommon.h>
#include <win/codepage.h>
#include <win/module.h>

#include <cstdio>

using namespace win;

namespace jxcommon {

namespace {

HMODULE g_module = nullptr;

// Only the module handle is kept at load time.
__attribute__((constructor)) void remember_module() {
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&remember_module), &g_module);
}

}  // namespace

HMODULE ThisModule() { return g_module; }

std::u16string JoinPath(const std::u16string& folder, const std::u16string& name) {
  if (folder.empty() || folder.back() == u'\\') return folder + name;
  return folder + u'\\' + name;
}

std::u16string FromAnsi(const char* text) {
  if (!text) return {};
  int n = MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, nullptr, 0);
  if (n <= 0) return {};
  std::u16string out(size_t(n), u'\0');
  MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, out.data(), n);
  out.resize(size_t(n - 1));
  return out;
}

void DebugTrace(const char* text) { std::fprintf(stderr, "%s\n", text); }

}  // namespace jxcommon

// An unknown class, and a class whose object cannot be allocated, give 1 and a null object.
extern "C" __attribute__((visibility("default"))) int QueryInterface(const GUID* classId, void** out) {
  if (!out) return 1;
  *out = nullptr;
  if (!classId) return 1;
  IUnknown* object = nullptr;
  if (*classId == NQVCommon::CLSID_QVFileAssociate) object = jxcommon::NewFileAssociate();
  else if (*classId == NQVCommon::CLSID_QVDriveInst) object = jxcommon::NewDriveInstall();
  else return 1;
  if (!object) return 1;
  *out = object;
  return 0;
}
