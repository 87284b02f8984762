// A JXCommon.dll for Rennick's tests: each export appends "NAME|ARG|ARG..." (UTF-8, "(null)" for
// a null argument) to $JX_FAKE_LOG; the driver exports return $JX_FAKE_RESULT (default 1).
#include <win/codepage.h>
#include <win/string.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace win;

namespace {

// A null pointer is logged as "(null)", so a line still shows which argument Rennick left out.
std::string wide(const WCHAR* s) { return s ? Utf16ToUtf8(s) : "(null)"; }

std::string ansi(const char* s) {
  if (!s) return "(null)";
  // With a length of -1 the count includes the terminator, which the resize below drops; a failed
  // conversion leaves n at 0 and one character, so the text logged is empty.
  int n = MultiByteToWideChar(CP_THREAD_ACP, 0, s, -1, nullptr, 0);
  std::u16string w(size_t(n > 0 ? n : 1), u'\0');
  if (n > 0) MultiByteToWideChar(CP_THREAD_ACP, 0, s, -1, w.data(), n);
  w.resize(w.size() - 1);
  return Utf16ToUtf8(w);
}

// Each line is appended and the file closed again, so every Rennick run adds to one log; without
// JX_FAKE_LOG nothing is written.
void log(const std::string& line) {
  const char* path = std::getenv("JX_FAKE_LOG");
  if (FILE* f = path ? std::fopen(path, "a") : nullptr) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

int result() {
  const char* r = std::getenv("JX_FAKE_RESULT");
  // Text that is no number gives 0, which Rennick turns into exit code 1.
  return r ? std::atoi(r) : 1;
}

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int QueryInterface(const void*, void** out) {
  if (out) *out = nullptr;
  return 1;
}
EXPORT int InstallDriver1(const char* text) {
  log("InstallDriver1|" + ansi(text));
  return result();
}
EXPORT int UninstallDriver1(const char* text) {
  log("UninstallDriver1|" + ansi(text));
  return result();
}
EXPORT void InstallSetFileAssociate(const char* folder) { log("InstallSetFileAssociate|" + ansi(folder)); }
EXPORT void UnsetAssociate(const WCHAR* folder) { log("UnsetAssociate|" + wide(folder)); }
EXPORT void FreeShlExt() { log("FreeShlExt"); }
// Rennick exits 0 whatever this returns.
EXPORT int ShowMainPage(const WCHAR* url, const WCHAR* affiliate, const WCHAR* version) {
  log("ShowMainPage|" + wide(url) + "|" + wide(affiliate) + "|" + wide(version));
  return 42;
}
EXPORT int UninstallJextor(const WCHAR* text, const WCHAR* url, const WCHAR* affiliate, const WCHAR* version) {
  log("UninstallJextor|" + wide(text) + "|" + wide(url) + "|" + wide(affiliate) + "|" + wide(version));
  return 1;
}
