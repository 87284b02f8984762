// Folders as archives: a directory tree listed once at Open and served through the module
// interfaces of an archive; every change stays in memory (the item data store and the item
// table), the folder on disk is never written. CMemFolder is the same without a folder behind it.
//
// Edge cases, by example: a folder with a.txt and sub/b.txt lists a.txt, sub, sub\b.txt (a
// folder's contents follow it at once); bytes past a file's end read as zeros; a folder reached
// through a symbolic link is listed but not entered, so a link loop ends; an added item has no
// file behind it and reads as zeros until written.
#pragma once

#include "../archive/qv7z.h"

#include <win/sync.h>

#include <list>
#include <map>
#include <string>

namespace NFOLDER {

using namespace NQVModule;
using win::ComPtr;

struct FolderItemRecord {
  ULONGLONG size = 0;
  ULONG attributes = 0;
  FILETIME creationTime{}, accessTime{}, writeTime{};
  std::u16string path;  // relative to the root, '\' between parts, no leading separator
  // Where a scanned item's bytes lie on disk: a rename in the mount changes path, not this.
  std::u16string diskPath;
  // The disk bytes that still show: a file cut in the mount and grown again reads zeros past its cut.
  ULONGLONG sourceEnd = ~0ULL;
};

struct FolderItemTable {
  ULONG changedFlag = 0;
  ULONG nextIndex = 0;
  ULONG scannedCount = 0;
  std::map<ULONG, FolderItemRecord> records;
};

class CQVFolder : public IQVModuleBase,
                  public IQVModuleReadBuf,
                  public IQVModuleWriteBuffer,
                  public IQVModuleCallback,
                  public IQVModuleMemManagerCallback,
                  public IQVModuleNotify,
                  public IQVModuleReadFile,
                  public CUnknown {
 public:
  CQVFolder();
  ~CQVFolder() override;

  // IUnknown
  JX_MODULE_IUNKNOWN(JX_IFACE(IQVModuleBase), JX_IFACE(IQVModuleReadBuf), JX_IFACE(IQVModuleWriteBuffer),
                     JX_IFACE(IQVModuleCallback), JX_IFACE(IQVModuleMemManagerCallback), JX_IFACE(IQVModuleNotify),
                     JX_IFACE(IQVModuleReadFile))
  // IQVModuleBase
  HRESULT Open(const WCHAR* path) override;
  // IQVModuleReadBuf
  HRESULT ReadItemData(ULONG index, void* buffer, ULONGLONG offset, ULONG length, ULONG* read) override;
  // IQVModuleWriteBuffer
  HRESULT WriteItemData(ULONG index, const void* buffer, ULONGLONG offset, ULONG length, ULONG* written) override;
  HRESULT SetItemProperty(ULONG index, PROPID propId, const PROPVARIANT* value) override;
  HRESULT AddItem(ULONG* newIndex) override;
  HRESULT DeleteItem(ULONG index) override;
  // IQVModuleCallback
  HRESULT SetCallback(IUnknown* host) override;
  // IQVModuleMemManagerCallback (the context is the item index)
  HRESULT ReadSource(void* buffer, ULONGLONG offset, ULONG length, ULONG context) override;
  // IQVModuleNotify
  HRESULT QueryClose() override;
  // IQVModuleReadFile
  HRESULT GetPropertyCount(ULONG*) override { return E_NOTIMPL; }
  HRESULT GetPropertyInfo(ULONG, PROPID*) override { return E_NOTIMPL; }
  HRESULT GetItemCount(ULONG* count) override;
  HRESULT GetItemProperty(ULONG index, PROPID propId, PROPVARIANT* value) override;
  HRESULT ExtractItems(const ULONG*, ULONG) override { return E_NOTIMPL; }
  HRESULT GetComment(void*, ULONG*) override { return E_NOTIMPL; }
  HRESULT TestItems(const ULONG*, ULONG) override { return E_NOTIMPL; }

 protected:
  HRESULT PrepareStore();
  void Scan(const std::u16string& relative);

  NQV7Z::ItemDataStore store_;
  ComPtr<IUnknown> host_;
  std::map<ULONG, HANDLE> openFiles_;
  std::list<ULONG> openOrder_;  // of openFiles_, least recently read first
  FolderItemTable table_;
  std::u16string root_;
  CRITICAL_SECTION lock_;
};

class CMemFolder final : public CQVFolder {
 public:
  HRESULT Open(const WCHAR* path) override;
};

HRESULT CreateFolderModule(REFCLSID classId, void** out);

}  // namespace NFOLDER
