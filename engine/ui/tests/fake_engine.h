// A fake engine for the operation tests: each job slot runs the test's function.
#pragma once

#include <krnlui.h>

#include <functional>
#include <vector>

namespace fake {

using namespace win;
using namespace NQVEngine;

// There is one optional function for each engine entry the tests drive. When one is left empty,
// the matching Engine slot returns S_OK and does nothing.
struct Calls {
  std::function<HRESULT(I_QuzCoreUI*, I_QuzCoreCompressCallback*, const void*, DWORD, const WCHAR*)> compress;
  std::function<HRESULT(I_QuzCoreUI*, I_QuzCoreExtractCallback*, const PathItem*, const DWORD*, DWORD, const WCHAR*)>
      extract;
  std::function<HRESULT(I_QuzCoreUI*, I_QuzCoreExtractCallback*, const PathItem*, const DWORD*, DWORD)> test;
};

// A single Calls object is shared by the whole process and returned by reference, so a test
// assigns its lambdas here before it starts a job.
inline Calls& calls() {
  static Calls c;
  return c;
}

// Compress, Extract and Test forward to calls(), while Update, Rename and Convert return S_OK.
// Destroy deletes this object, so an Engine must come from new, as it does in Make.
class Engine final : public IQV_QuzCore {
 public:
  HRESULT Compress(I_QuzCoreUI* ui, I_QuzCoreCompressCallback* cb, const void* items, DWORD n,
                   const WCHAR* path) override {
    return calls().compress ? calls().compress(ui, cb, items, n, path) : S_OK;
  }
  HRESULT Update(I_QuzCoreUI*, I_QuzCoreCompressCallback*, const DWORD*, DWORD, const PathItem*, DWORD, const WCHAR*,
                 int) override {
    return S_OK;
  }
  HRESULT Rename(I_QuzCoreUI*, I_QuzCoreCompressCallback*, const DWORD*, DWORD, const WCHAR*, const WCHAR*,
                 const WCHAR*) override {
    return S_OK;
  }
  HRESULT Extract(I_QuzCoreUI* ui, I_QuzCoreExtractCallback* cb, const PathItem* a, const DWORD* i, DWORD n,
                  const WCHAR* d) override {
    return calls().extract ? calls().extract(ui, cb, a, i, n, d) : S_OK;
  }
  HRESULT Test(I_QuzCoreUI* ui, I_QuzCoreExtractCallback* cb, const PathItem* a, const DWORD* i, DWORD n) override {
    return calls().test ? calls().test(ui, cb, a, i, n) : S_OK;
  }
  HRESULT Convert(I_QuzCoreUI*, I_QuzCoreConvertQuzArchiveCallback*, const PathItem*, DWORD) override { return S_OK; }
  void Destroy() override { delete this; }
};

// This factory is handed to SetEngineFactoryForTest. Each call makes a fresh Engine, and Destroy
// ends it.
inline IQV_QuzCore* Make() { return new Engine; }

// Installs the fake for one test; the real binding comes back at the end.
struct Use {
  // calls() is cleared before the factory is installed, so lambdas left from an earlier test
  // cannot fire here.
  Use() {
    calls() = Calls{};
    jxkrnlui::SetEngineFactoryForTest(&Make, true);
  }
  // The lambdas are cleared first, since they may capture locals of the test that is ending, and
  // then the factory binding is dropped.
  ~Use() {
    calls() = Calls{};
    jxkrnlui::SetEngineFactoryForTest(nullptr, false);
  }
};

}  // namespace fake
