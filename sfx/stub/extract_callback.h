// CQVBExtractInteface: the host callbacks the reader object calls while it extracts; writes
// every item below the destination folder and nowhere else.
#pragma once

#include <jxobject.h>

#include <string>
#include <vector>

#include "sfxhost.h"

namespace sfx {

// The per-item properties the callbacks read (filled from GetItemProperty before extracting).
struct ItemProps {
  std::u16string path;
  uint64_t size = 0;
  uint32_t attributes = 0;
  win::FILETIME mtime{};
  bool isDir = false;
};

class CQVBExtractInteface final : public jx::ObjectBase,
                                   public NQuzSfx::ISfxArchiveBaseCallback,
                                   public NQuzSfx::ISfxArchiveExtractCallback,
                                   public NQuzSfx::ISfxArchivePasswordCallback {
 public:
  // destFd: the opened destination folder (kept open by the caller for the object's life).
  CQVBExtractInteface(FrontEnd* ui, Progress* progress, const Texts& t, int destFd, std::string destPath,
                      const std::vector<ItemProps>* items, bool yesToAll);
  ~CQVBExtractInteface() override;

  // IUnknown
  win::HRESULT QueryInterface(win::REFIID riid, void** out) override;
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }
  // ISfxArchiveBaseCallback
  win::HRESULT SetTotal(uint64_t total) override;
  win::HRESULT SetCompleted() override { return 0; }
  win::HRESULT SetOperationResult(int32_t result) override;
  // ISfxArchiveExtractCallback
  win::HRESULT PrepareItem(uint32_t index, int32_t askMode) override;
  win::HRESULT WriteData(const void* data, uint32_t size, uint32_t* written) override;
  // ISfxArchivePasswordCallback
  win::HRESULT GetPassword(win::BSTR* password) override;

  // Drops the output of an item that did not end (cancel, read failure).
  void Abandon();
  bool itemError() const { return itemError_; }

 private:
  enum Mode { kYes = 0, kYesToAll = 1, kNo = 2, kNoToAll = 3, kAsk = 4 };
  enum class Output { kNone, kFolder, kFile };
  void Fail(const std::string& reason);
  void CloseOutput();
  bool OpenParents(const std::vector<std::string>& parts, size_t count, int* fd, std::string* why);

  FrontEnd* ui_;
  Progress* progress_;
  const Texts& t_;
  int destFd_;
  std::string destPath_;
  const std::vector<ItemProps>* items_;
  std::u16string password_;
  bool hasPassword_ = false;
  int mode_ = kAsk;
  mode_t umask_ = 022;
  // The current item.
  Output output_ = Output::kNone;
  int askMode_ = 0;
  std::string outPath_;  // shown in messages
  int parentFd_ = -1;    // folder holding the file, or the folder item itself
  int fileFd_ = -1;      // the temporary file
  std::string tempName_, finalName_;
  uint64_t remaining_ = 0;
  int writeErrno_ = 0;
  uint32_t attributes_ = 0;
  win::FILETIME mtime_{};
  bool passwordAsked_ = false;
  bool itemError_ = false;
};

}  // namespace sfx
