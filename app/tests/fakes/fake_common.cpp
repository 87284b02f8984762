// JXCommon.dll for the tests: file associations logged to JX_FAKE_LOG; the extensions listed
// in JX_FAKE_ASSOCIATED (",.zip,.rar,") count as associated.
#include <qvcommon.h>
#include <win/string.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace NQVCommon;
using namespace win;

namespace {

// Appends one line per call to the file named by JX_FAKE_LOG. The file is opened in append mode
// and closed after every line, so nothing stays buffered if the process ends early. Without the
// variable nothing is written.
void log_line(const std::string& line) {
  const char* path = getenv("JX_FAKE_LOG");
  if (!path) return;
  if (FILE* f = fopen(path, "a")) {
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
  }
}

// Reference counted: it starts with one reference for its creator and deletes itself when Release
// brings the count to zero.
class FileAssociate final : public IQVFileAssociate {
 public:
  // Answers only for its own interface and IUnknown, adding a reference for the caller. Any other
  // id leaves *out null and gives E_NOINTERFACE.
  HRESULT QueryInterface(REFIID riid, void** out) override {
    *out = riid == IID_IQVFileAssociate || riid == IID_IUnknown ? this : nullptr;
    if (*out) AddRef();
    return *out ? S_OK : E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG r = --refs_;
    if (!r) delete this;
    return r;
  }
  HRESULT Associate(const WCHAR* e) override {
    log_line("Associate " + Utf16ToUtf8(e));
    return S_OK;
  }
  HRESULT Restore(const WCHAR* e) override {
    log_line("Restore " + Utf16ToUtf8(e));
    return S_OK;
  }
  // Gives 1 when the extension, wrapped in commas, occurs in JX_FAKE_ASSOCIATED, so ".zip" matches
  // ",.zip,.rar," but ".zi" does not. An unset variable gives 0, and the match is case-sensitive.
  HRESULT IsAssociated(const WCHAR* e) override {
    log_line("IsAssociated " + Utf16ToUtf8(e));
    const char* list = getenv("JX_FAKE_ASSOCIATED");
    return list && std::strstr(list, ("," + Utf16ToUtf8(e) + ",").c_str()) ? 1 : 0;
  }

 private:
  ULONG refs_ = 1;
};

}  // namespace

// Exported unmangled so it can be found by name. It makes a new FileAssociate, holding its one
// initial reference, only for CLSID_QVFileAssociate; any other class returns 1 with *out null.
extern "C" __attribute__((visibility("default"))) int QueryInterface(const GUID* classId, void** out) {
  *out = nullptr;
  if (*classId != CLSID_QVFileAssociate) return 1;
  *out = static_cast<IQVFileAssociate*>(new FileAssociate);
  return 0;
}
