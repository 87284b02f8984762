// The archive tip: the host callback the archive module gets (it never extracts and never asks
// for a password) and the tip text of an archive.
//
// Edge cases, mirrored by tip_test.cpp:
//   abcdefgh.zip (12 ANSI bytes) -> no "Full name" line; abcdefghi.zip (13) -> one
//   1,024 bytes -> "1024 B"; 1,025 -> "1.00 KB"; 7 -> "07 B"
//   10 items -> ten paths; 11 -> ten paths and the dotted line
//   a ".QUZ" name -> opened as a Quz archive; any other -> through the 7-Zip class
#pragma once

#include "menulogic.h"

#include <jxobject.h>
#include <qvmodule.h>

namespace sennet {

class CShellOpen final : public jx::ObjectBase,
                         public NQVModule::IQVArchiveBaseCallback,
                         public NQVModule::IQVArchivePasswordCallback,
                         public NQVModule::IQVArchiveExtractCallback {
 public:
  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  // IQVArchiveBaseCallback
  HRESULT SetTotal(ULONGLONG total) override { return S_OK; }
  HRESULT SetCompleted(const ULONGLONG* completed) override { return S_OK; }
  HRESULT SetError(HRESULT code) override { return code ? E_FAIL : S_OK; }
  // IQVArchivePasswordCallback
  HRESULT GetPassword(IUnknown* source, BSTR* password) override;
  // IQVArchiveExtractCallback
  HRESULT PrepareItem(ULONG index, LONG askMode) override { return S_OK; }
  HRESULT WriteData(const void* data, ULONG size, ULONG* processed) override;

  HRESULT passwordResult() const { return passwordResult_; }

 private:
  HRESULT passwordResult_ = E_ABORT;
};

// "%.2f GB/MB/KB" above each unit, else "%.2d B".
std::u16string FormatTipSize(uint64_t size);
// The name's ANSI form is longer than 12 bytes.
bool NeedsFullNameLine(std::u16string_view name);

// A module object of JXModule opened on path with a CShellOpen; the interfaces are released
// with it.
struct OpenedArchive {
  IUnknown* object = nullptr;
  NQVModule::IQVModuleReadFile* read = nullptr;
  NQVModule::IQVModuleBase* base = nullptr;
  CShellOpen* callback = nullptr;
  HRESULT openResult = E_FAIL;
  ~OpenedArchive();
};
// JXModule's entry, null when the library or its export is missing.
NQVModule::PFN_QueryInterface ModuleEntry(HMODULE module);
// Creates the object of classId through the entry, gives it the callback and takes its read and
// base interfaces; a failing step is returned as is.
HRESULT CreateArchiveObject(NQVModule::PFN_QueryInterface entry, const GUID& classId, OpenedArchive* out);

// The tip of path: E_FAIL without JXModule; a failing step of the module is returned as is.
HRESULT BuildInfoTip(NQVModule::PFN_QueryInterface entry, const std::u16string& path, const Lookup& lookup,
                     std::u16string* tip);

}  // namespace sennet
