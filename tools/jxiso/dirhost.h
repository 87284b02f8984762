// The compress job host of jxiso: the items are every folder and file under a source folder, in
// directory order, with their properties and streams. Tests derive from it to script failures.
#pragma once

#include <qvmodule.h>

#include <atomic>
#include <string>
#include <vector>

namespace jxiso {

using namespace NQVModule;

struct DirItem {
  std::u16string path;  // relative, '\' separated
  std::string native;   // absolute native path
  bool directory = false;
  uint64_t size = 0;
  uint32_t attributes = 0;
  FILETIME ctime{}, atime{}, mtime{};
};

class DirHost : public IQVArchiveBaseCallback,
                public IQVArchiveCompressFileCallback,
                public IQVArchiveCreateISOCallback {
 public:
  DirHost() = default;
  virtual ~DirHost() = default;

  // Lists the tree; links to folders and special files are skipped with a warning on stderr, and
  // so is a name that is not UTF-8 (Joliet holds text only), counted in leftOut.
  bool Scan(const std::string& sourceFolder);

  std::vector<DirItem> items;
  size_t leftOut = 0;
  std::u16string label;
  WCHAR sourceDrive = 0;
  ULONG readSpeed = 0;
  // What the job reported.
  ULONGLONG total = 0;
  std::vector<ULONGLONG> completed;
  HRESULT reportedError = S_OK;
  bool errorReported = false;

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
  // IQVArchiveBaseCallback
  HRESULT SetTotal(ULONGLONG value) override {
    total = value;
    return S_OK;
  }
  HRESULT SetCompleted(const ULONGLONG* value) override;
  HRESULT SetError(HRESULT code) override {
    reportedError = code;
    errorReported = true;
    return S_OK;
  }
  // IQVArchiveCompressFileCallback
  HRESULT GetItemCount(ULONG* count) override;
  HRESULT GetPassword(LONG*, LONG*, BSTR*) override { return E_NOTIMPL; }
  HRESULT GetItemProperty(ULONG index, PROPID propId, PROPVARIANT* value) override;
  HRESULT GetItemStream(ULONG index, ULONG* attributes, IQVArchiveCompressInFileStream** stream) override;
  HRESULT GetVolumeStream(ULONG, IQVArchiveCompressOutFileStream**) override { return E_NOTIMPL; }
  // IQVArchiveCreateISOCallback
  HRESULT GetVolumeLabel(WCHAR* out, ULONG capacity) override;
  HRESULT GetSourceDrive(WCHAR* letter) override {
    *letter = sourceDrive;
    return S_OK;
  }
  HRESULT GetReadSpeed(ULONG* speed) override {
    *speed = readSpeed;
    return S_OK;
  }

 protected:
  // Interfaces the host does not answer (tests).
  bool answerFiles_ = true;
  bool answerBase_ = true;

 private:
  void ScanFolder(const std::string& native, const std::u16string& relative);
  std::atomic<ULONG> refs_{1};
};

// A read-only stream over a native file.
IQVArchiveCompressInFileStream* OpenFileStream(const std::string& native);

}  // namespace jxiso
