// A configurable host for module objects in tests: answers the host callback interfaces with
// scripted answers and records every call. Interfaces can be switched off to test the defaults
// a module uses when its host does not answer them.
#pragma once

#include <qvmodule.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace jxtest {

using namespace NQVModule;

class FakeHost : public IQVArchiveBaseCallback,
                 public IQVArchivePasswordCallback,
                 public IQVArchiveExtractCallback,
                 public IQVArchiveOpenCallback,
                 public IQVModuleWritebackCallback,
                 public IQVArchiveGetVdiFileCallback,
                 public IQVArchiveVmdkWarnCallback,
                 public IQVArchiveQncCreateCallback,
                 public IQVModuleMemCacheCallback,
                 public IQVModuleQuzWritebackCallback,
                 public IQVQvtGenerationCallback {
 public:
  FakeHost();
  virtual ~FakeHost() = default;

  // ---- Script --------------------------------------------------------------------
  // Interfaces the host does not answer (QueryInterface gives E_NOINTERFACE for them).
  std::set<std::string> refused;  // by interface name, e.g. "IQVModuleWritebackCallback"
  void Refuse(const std::string& name) { refused.insert(name); }

  HRESULT setCompletedResult = S_OK;
  HRESULT setErrorResult = S_OK;
  // Password: result and text.
  HRESULT passwordResult = S_OK;
  std::u16string password;
  // Partition choice: the partitionNumber written (or -1 to leave *chosen alone) and the result.
  LONG choosePartition = -1;
  HRESULT selectPartitionResult = S_OK;
  LONG readOnlyAnswer = 0;  // written by GetReadOnly
  HRESULT getReadOnlyResult = S_OK;
  HRESULT warnReadOnlyResult = S_OK;
  // Memory budget.
  ULONGLONG memCacheSize = 32ull << 20;
  HRESULT memCacheResult = S_OK;
  // QVT generation.
  ULONGLONG qvtSize = 0;
  ULONG qvtFileSystem = 0;
  HRESULT qvtResult = S_OK;
  // VDI / VMDK / QNC.
  std::u16string primaryVdi;
  HRESULT warnVdiResult = S_OK;
  HRESULT warnVmdkResult = S_OK;
  std::u16string qncFileName;
  HRESULT qncResult = S_OK;
  // Quz write-back.
  LONG saveOnUnmount = 1;
  HRESULT reportSaveResult = S_OK;
  // Extraction: data written per PrepareItem index.
  HRESULT writeDataResult = S_OK;

  // ---- Record ------------------------------------------------------------------------
  std::vector<std::string> calls;  // "SetError(0xE0030001)", "SelectPartition(3)", ...
  std::vector<HRESULT> errors;     // codes reported through SetError
  std::vector<PartitionChoiceEntry> offeredPartitions;
  std::map<ULONG, std::string> extracted;
  ULONGLONG total = 0, completed = 0;
  bool Called(const std::string& prefix) const;
  ULONG refs() const { return refs_; }

  // ---- IUnknown ------------------------------------------------------------------------
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;

  // IQVArchiveBaseCallback
  HRESULT SetTotal(ULONGLONG total) override;
  HRESULT SetCompleted(const ULONGLONG* completed) override;
  HRESULT SetError(HRESULT code) override;
  // IQVArchivePasswordCallback
  HRESULT GetPassword(IUnknown* source, BSTR* password) override;
  // IQVArchiveExtractCallback
  HRESULT PrepareItem(ULONG index, LONG askMode) override;
  HRESULT WriteData(const void* data, ULONG size, ULONG* processed) override;
  // IQVArchiveOpenCallback
  HRESULT SetScannedItems(ULONG count) override;
  // IQVModuleWritebackCallback
  HRESULT SelectPartition(const PartitionChoiceEntry* entries, ULONG bytes, LONG* chosen) override;
  HRESULT GetReadOnly(LONG* readOnly) override;
  HRESULT WarnReadOnly() override;
  // IQVArchiveGetVdiFileCallback
  HRESULT WarnVdiSnapshot() override;
  HRESULT GetPrimaryVdiFile(WCHAR* path, LONG chars) override;
  // IQVArchiveVmdkWarnCallback
  HRESULT WarnVmdkWrite() override;
  // IQVArchiveQncCreateCallback
  HRESULT GetCacheFileName(WCHAR* buffer, LONG chars, LONG* ok) override;
  // IQVModuleMemCacheCallback
  HRESULT GetMemCacheSize(ULONGLONG* bytes) override;
  // IQVModuleQuzWritebackCallback
  HRESULT AskSaveOnUnmount(IUnknown* source, LONG* save) override;
  HRESULT ReportSaveResult(IUnknown* source, LONG type) override;
  HRESULT OnFileReplaced(IUnknown* source, const WCHAR* path) override;
  HRESULT GetWritebackPassword(IUnknown* source, LONG* defined, BSTR* password) override;
  HRESULT BeginWriteback(IUnknown* source, ULONGLONG total) override;
  HRESULT SetWritebackProgress(IUnknown* source, ULONGLONG done) override;
  HRESULT SetOperationResult(IUnknown* source, LONG result) override;
  // IQVQvtGenerationCallback
  HRESULT GetQvtParameters(ULONGLONG* sizeBytes, ULONG* fileSystem) override;

 private:
  void Record(const std::string& call);
  mutable std::mutex lock_;
  std::atomic<ULONG> refs_{1};
  ULONG currentItem_ = 0;
};

}  // namespace jxtest
