// The archive module object and what it is built from: the read-ahead window and the item range
// reader of random reads, the item data store of mounted items, the open callbacks and the
// extract callbacks that talk to the handlers of 7z.dll.
//
// A mounted item is read in two layers: ReadItemData asks the item data store, which serves
// written blocks itself and asks ReadSource (this object) for the original bytes. ReadSource
// decodes the item from its start; every decoded block passes through the range reader, which
// copies the asked range out and keeps what follows it in the read-ahead window, so the next
// sequential read needs no decoding.
#pragma once

#include "jxmodule.h"

#include <qvwriteback.h>

#include <brisquel.h>
#include <jxobject.h>

#include <win/module.h>
#include <win/sync.h>

#include <sevenzip/in_file_stream.h>
#include <sevenzip/kit.h>
#include <sevenzip_expand.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace NQV7Z {

using namespace NQVModule;
namespace sz = sevenzip;
namespace kit = sevenzip::kit;
using win::ComPtr;

enum ArchiveKind : ULONG { kKindRar = 1, kKindZip = 2, kKindWim = 3, kKind7z = 4, kKindQuz = 5 };

// Stop code of a stream: the asked range is complete, the handler stops decoding this item.
inline constexpr HRESULT kStopDecoding = sz::expand_code::kStopDecoding;
// Items of at most this size (RAR, ZIP, compressed) are decoded once, whole, into the window.
inline constexpr ULONGLONG kSmallItemMax = 0x400000;
inline constexpr ULONG kWindowSize = 0x200000;
inline constexpr ULONG kWindowUnitMax = 0xA00000;
// A read whose decoding failed: the bytes are not there.
inline constexpr HRESULT kReadDataError = static_cast<HRESULT>(0x80070017);  // ERROR_CRC

// ---- Fast index ------------------------------------------------------------------------------
// One per item, built by BuildFastIndex from the item properties.
struct ItemIndexEntry {
  enum : ULONG { kStored = 1, kEncrypted = 2, kSolid = 4 };
  ULONG flags = 0;
  ULONG crc = 0;
  ULONG sizeHigh = 0;
  ULONG sizeLow = 0;
  ULONG packLow = 0;
  ULONG mtimeLow = 0;
  ULONGLONG position = 0;
  ULONGLONG Size() const { return static_cast<ULONGLONG>(sizeHigh) << 32 | sizeLow; }
};
static_assert(sizeof(ItemIndexEntry) == 32);

// One per item of a ZIP archive, built when it opens: what Brisquel.dll reads it by.
struct BrisquelItemEntry {
  ULONGLONG size = 0;
  ULONGLONG position = 0;
  ULONG crc = 0;
  ULONG stored = 0;
};
static_assert(sizeof(BrisquelItemEntry) == 24);

// What an item's stored CRC (or SHA-1) says of its original bytes as reads hand them out: they
// are summed in order from the item's start, and the read that reaches the end compares. A
// mismatch fails that read and every later one of the item.
struct ItemCheck {
  enum State { kUnknown, kNone, kPending, kGood, kBad };
  State state = kUnknown;
  ULONG expected = 0;
  ULONG sum = 0;
  std::string expectedSha1;  // 20 bytes each (any may match) where the archive keeps a SHA-1 instead (WIM)
  std::shared_ptr<void> sha1;  // its running digest
  ULONGLONG size = 0;
  ULONGLONG summed = 0;  // bytes from the start already summed
  // CRCs of parts read past `summed` (start -> end, CRC): the kernel's read-ahead sends a
  // reader's reads out of order, and each joins the sum once the gap before it is read.
  struct Part {
    ULONGLONG end;
    ULONG crc;
  };
  std::map<ULONGLONG, Part> later;
};

// Archive types of index mode (as the kinds number them).
enum IndexArchiveType : ULONG { kTypeNone = 0, kTypeRar = 1, kTypeZip = 2, kTypeWim = 3 };
// Items from this size on get an index; those without one are refused from 10 MiB on.
inline constexpr ULONGLONG kIndexMinSize = 0x600000;
inline constexpr ULONGLONG kNoIndexMaxSize = 0xA00000;
// The Brisquel extraction's step.
inline constexpr ULONG kBrisquelStep = 0x20000;

// Detection for index mode from the file's head, its tail and the first 512 KiB. 'behindExe'
// when a PE or ELF stub precedes the archive; 'rarVolume' and 'rarFirstVolume' from a RAR main
// header. S_FALSE: none of the three types. Read failures return the Win32 error as HRESULT.
struct IndexDetection {
  ULONG type = kTypeNone;
  bool behindExe = false;
  bool rarVolume = false;
  bool rarNotFirstVolume = false;
  ULONGLONG fileSize = 0;
};
HRESULT DetectIndexArchive(const WCHAR* path, IndexDetection* result);
// RAR 4 ("Rar!" 1A 07 00) or RAR 5 ("Rar!" 1A 07 01 00) marker at 'p' and what its main header
// says about volumes; false when there is no marker.
bool ParseRarMarker(const BYTE* p, size_t n, IndexDetection* result);

// Holds an object lock for one call (the drive calls from several threads).
class Locked {
 public:
  explicit Locked(CRITICAL_SECTION* lock) : lock_(lock) { EnterCriticalSection(lock_); }
  ~Locked() { LeaveCriticalSection(lock_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  CRITICAL_SECTION* lock_;
};

// ---- Item data store ------------------------------------------------------------------------
// Per-item block caches over the owner's source, one shared memory budget.
class ItemDataStore {
 public:
  ItemDataStore() = default;
  ItemDataStore(const ItemDataStore&) = delete;
  ItemDataStore& operator=(const ItemDataStore&) = delete;
  ~ItemDataStore();

  HRESULT Attach(IUnknown* owner);
  HRESULT Write(ULONG item, ULONGLONG offset, const void* data, ULONG length);
  HRESULT Read(ULONG item, ULONGLONG offset, void* buffer, ULONG length);
  HRESULT SetItemSize(ULONG item, ULONGLONG size);
  HRESULT DropItem(ULONG item);
  size_t CacheCount() const { return caches_.size(); }
  bool HasData(ULONG item) const { return caches_.count(item) != 0; }

  ULONGLONG memoryLimit = 0x20000000;

 private:
  HRESULT CreateCache(ULONG item);

  IQVModuleMemManagerCallback* sourceReader_ = nullptr;  // not referenced: the owner outlives the store
  ULONGLONG usageCounter_ = 0;
  std::map<ULONG, IQVModuleMemManager*> caches_;
  PFN_QueryInterface factory_ = nullptr;
};

// ---- Read-ahead window ----------------------------------------------------------------------
struct ReadAheadWindow {
  BYTE* buffer = nullptr;
  ULONG length = 0;    // bytes the window may hold now
  ULONG capacity = 0;  // size of the heap block
  ULONGLONG start = 0;
  ULONG filled = 0;
  ULONG kind = 0;

  ReadAheadWindow() = default;
  ReadAheadWindow(const ReadAheadWindow&) = delete;
  ReadAheadWindow& operator=(const ReadAheadWindow&) = delete;
  ~ReadAheadWindow() { Free(); }

  HRESULT PrepareForKind(ULONG archiveKind);
  // Copies what the window holds of [from, to) from its start; restarts it at 'to' unless it
  // served the whole range.
  HRESULT Take(BYTE* destination, ULONGLONG from, ULONGLONG to, ULONG* taken);
  // A decoded block at or past the range end; kStopDecoding once nothing more is kept.
  HRESULT Store(const void* data, ULONG n, ULONGLONG position);
  HRESULT PrepareUnit(ULONGLONG unitStart, ULONGLONG unitEnd);
  // Makes room for 'bytes' (the whole of a small item); E_OUTOFMEMORY leaves it empty.
  HRESULT Reserve(ULONG bytes);
  void Empty() {
    start = 0;
    filled = 0;
  }
  void Free();
};

// ---- Item range reader -----------------------------------------------------------------------
// Receives the decoded bytes of one item in order and copies out the asked range.
class CItemRangeReader {
 public:
  // Points the reader at [start, end) of an item; another item than before empties the window.
  void Point(ULONG index, ULONGLONG start, ULONGLONG end, BYTE* destination, bool windowEnabled);
  // One decoded block; data may be null for bytes a handler skipped without decoding.
  HRESULT Receive(const void* data, ULONG n);
  // The handler's result for the item; a failure before the reader stopped it fails the read.
  void SetOperationResult(int32_t result);
  // The whole range arrived and no failure was reported before the reader stopped decoding.
  bool Succeeded() const { return copied_ >= end_ - start_ && (stopped_ || result_ == 0); }
  // The handler's result of the last decoding (0 when it reported none or stopped on request).
  int32_t Result() const { return result_; }

  ULONG index = 0xFFFFFFFF;
  ULONGLONG position = 0;
  ULONG toHost = 0;
  ULONG windowEnabled = 0;
  ULONG deliverFlag = 1;
  ULONG ownWindowFlag = 0;
  ReadAheadWindow window;
  ComPtr<IUnknown> host;  // the to-host mode's own reference

  ULONGLONG RangeStart() const { return start_; }

 private:
  ULONGLONG start_ = 0, end_ = 0;
  BYTE* destination_ = nullptr;
  ULONGLONG copied_ = 0;
  bool stopped_ = false;
  int32_t result_ = 0;
};

// ---- Change list ------------------------------------------------------------------------------
// The mounted archive's changed, added and deleted items; an item without a record is the
// original one. Every access is under the owner's object lock.
struct ChangeRecord {
  enum : ULONG { kModified = 1, kAdded = 2, kDeleted = 3 };
  ULONG state = kAdded;
  std::u16string name;  // the item path, without a leading backslash
  ULONGLONG size = 0;
  ULONG attributes = 0;
  FILETIME ctime{}, atime{}, mtime{};
  // The original bytes that still show: a cut item grown again reads zeros past its cut.
  ULONGLONG sourceEnd = ~0ULL;
};

// The source bytes of a read at or past limit are zeros (an item cut in the mount, or grown past
// its original end): they are filled and cut off the read. True when nothing is left to read.
inline bool ZeroPastSource(void* buffer, ULONGLONG offset, ULONG* length, ULONGLONG limit) {
  if (offset >= limit) {
    memset(buffer, 0, *length);
    return true;
  }
  if (limit - offset < *length) {
    const auto keep = static_cast<ULONG>(limit - offset);
    memset(static_cast<BYTE*>(buffer) + keep, 0, *length - keep);
    *length = keep;
  }
  return false;
}

class ChangeList {
 public:
  // The owner's own item properties (not referenced: the owner holds the list).
  IQVModuleReadFile* reader = nullptr;
  ULONG dirty = 0;
  ULONG originalCount = 0;
  ULONG nextNewIndex = 0;
  std::map<ULONG, ChangeRecord> records;
  std::vector<ULONG> updateList;

  // The current property of item i: the record's, else the original archive's.
  HRESULT GetProperty(ULONG index, PROPID id, PROPVARIANT* value) const;
  // S_OK: taken; S_FALSE: refused (wrong type, no such item).
  HRESULT SetProperty(ULONG index, PROPID id, const PROPVARIANT* value);
  ULONG Add();
  void Delete(ULONG index);
  bool HasChanged(ULONG index) const { return index >= originalCount || records.count(index) != 0; }
  // An item added and deleted again (an editor's swap file) leaves no record: no change.
  bool AnyChange() const { return dirty || !records.empty(); }
  // Originals in order without the deleted, then the added items in index order.
  HRESULT BuildUpdateList();
  // Entry i of the update list, or 0xFFFFFFFF.
  ULONG Mapped(ULONG updateIndex) const {
    return updateIndex < updateList.size() ? updateList[updateIndex] : 0xFFFFFFFF;
  }

 private:
  HRESULT RecordOf(ULONG index, ChangeRecord** record);
};

// ---- Open callbacks ----------------------------------------------------------------------------
// The kit's open user interface with the system's additions after its seven slots.
struct IOpenCallbackUI : kit::IOpenCallbackUI {
  virtual HRESULT Open_GetArchiveFileSize(ULONG* size) = 0;
  virtual LONG Open_GetExecutablePrefixFlag() = 0;
  virtual HRESULT Open_SetExtraBlock(const void* data, ULONG size) = 0;
  virtual HRESULT Open_SetRemoteSource(ULONG value) = 0;
  virtual HRESULT Open_GetCacheFileName(WCHAR* buffer, ULONG chars, ULONG* creationDisposition) = 0;
  virtual HRESULT Open_GetMountMode(ULONG* mountMode) = 0;
  virtual HRESULT Open_ReportError(HRESULT code) = 0;
};

// What both open user interfaces keep and relay to the host.
struct OpenRelay {
  IUnknown* host = nullptr;    // one reference
  IUnknown* source = nullptr;  // the module object
  ULONG* remoteFlag = nullptr;
  ULONG* extraSize = nullptr;
  BYTE** extraData = nullptr;
  LONG prefixFlag = 0;
  ULONG archiveFileSize = 0;
  ULONG mountMode = 0;
  bool passwordAsked = false;

  HRESULT SetCompleted(const uint64_t* files);
  HRESULT GetPassword(BSTR* password);
};

class C7ZOpenCallback final : public IOpenCallbackUI {
 public:
  C7ZOpenCallback(IUnknown* host, IUnknown* source);
  ~C7ZOpenCallback();
  OpenRelay relay;

  HRESULT Open_CheckBreak() override { return S_OK; }
  HRESULT Open_SetTotal(const uint64_t*, const uint64_t*) override { return S_OK; }
  HRESULT Open_SetCompleted(const uint64_t* files, const uint64_t*) override { return relay.SetCompleted(files); }
  HRESULT Open_CryptoGetTextPassword(BSTR* password) override { return relay.GetPassword(password); }
  HRESULT Open_GetPasswordIfAny(std::u16string&) override { return S_OK; }
  bool Open_WasPasswordAsked() override { return relay.passwordAsked; }
  void Open_ClearPasswordWasAskedFlag() override { relay.passwordAsked = false; }
  HRESULT Open_GetArchiveFileSize(ULONG* size) override;
  LONG Open_GetExecutablePrefixFlag() override { return relay.prefixFlag; }
  HRESULT Open_SetExtraBlock(const void* data, ULONG size) override;
  HRESULT Open_SetRemoteSource(ULONG value) override;
  HRESULT Open_GetCacheFileName(WCHAR* buffer, ULONG chars, ULONG* creationDisposition) override;
  HRESULT Open_GetMountMode(ULONG* mountMode) override;
  HRESULT Open_ReportError(HRESULT code) override;
  virtual HRESULT QueryInterface(REFIID iid, void** out);
  virtual ULONG AddRef() { return ++refs_; }
  virtual ULONG Release();

 private:
  ULONG refs_ = 0;
};

class C7ZOriOpenCallback final : public kit::IOpenCallbackUI {
 public:
  C7ZOriOpenCallback(IUnknown* host, IUnknown* source);
  ~C7ZOriOpenCallback();
  OpenRelay relay;

  HRESULT Open_CheckBreak() override { return S_OK; }
  HRESULT Open_SetTotal(const uint64_t*, const uint64_t*) override { return S_OK; }
  HRESULT Open_SetCompleted(const uint64_t* files, const uint64_t*) override { return relay.SetCompleted(files); }
  HRESULT Open_CryptoGetTextPassword(BSTR* password) override { return relay.GetPassword(password); }
  HRESULT Open_GetPasswordIfAny(std::u16string&) override { return S_OK; }
  bool Open_WasPasswordAsked() override { return relay.passwordAsked; }
  void Open_ClearPasswordWasAskedFlag() override { relay.passwordAsked = false; }
  virtual HRESULT QueryInterface(REFIID iid, void** out);
  virtual ULONG AddRef() { return ++refs_; }
  virtual ULONG Release();

 private:
  ULONG refs_ = 0;
};

// The kit's open callback answering the system's open extension; further volumes are bound
// volume streams.
class COpenCallbackImp : public kit::OpenCallbackImp, public sz::IExpandOpenCallback {
 public:
  COpenCallbackImp() = default;
  NQV7Z::IOpenCallbackUI* expandUi = nullptr;  // not referenced; cleared when the open ends

  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return kit::OpenCallbackImp::AddRef(); }
  ULONG Release() override { return kit::OpenCallbackImp::Release(); }

  HRESULT GetArchiveFileSize(uint32_t* size) override;
  int32_t GetExecutablePrefixFlag() override;
  HRESULT SetExtraBlock(const void* data, uint32_t size) override;
  HRESULT SetRemoteSource(uint32_t isRemote) override;
  HRESULT GetCacheFileName(char16_t* buffer, uint32_t chars, uint32_t* creationDisposition) override;
  HRESULT GetMountMode(uint32_t* mountMode) override;
  HRESULT ReportOpenError(HRESULT code) override;

 protected:
  ~COpenCallbackImp() override = default;
  HRESULT OpenVolume(const std::u16string& path, sz::IInStream** stream) override;
};

// 0: the file begins with the remote-cache magic; S_FALSE: it does not.
HRESULT IsQncCacheFile(const WCHAR* path);

// Opens 'path' with exactly the requested format into 'link'.
HRESULT OpenArchiveLinkEx(const kit::Codecs& codecs, const std::vector<int>& formats, const WCHAR* path,
                          kit::ArchiveLink& link, std::vector<std::u16string>* volumePaths, ULONGLONG* volumesSize,
                          NQV7Z::IOpenCallbackUI* ui);

// ---- Extract callbacks --------------------------------------------------------------------------
class C7ZOutStream final : public sz::ISequentialOutStream, public jx::ObjectBase {
 public:
  explicit C7ZOutStream() = default;
  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override;
  ComPtr<IUnknown> host;
  // Set once the host stopped the extraction (shared with the extract callback).
  std::shared_ptr<std::atomic<bool>> stopped;

 private:
  ~C7ZOutStream() = default;
};

class C7ZExtractCallback final : public sz::IArchiveExtractCallback,
                                 public sz::ICryptoGetTextPassword,
                                 public jx::ObjectBase {
 public:
  C7ZExtractCallback(IUnknown* host, IUnknown* source, ULONG progressFlag);
  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT SetTotal(uint64_t total) override;
  HRESULT SetCompleted(const uint64_t* completed) override;
  HRESULT GetStream(uint32_t index, sz::ISequentialOutStream** stream, int32_t askExtractMode) override;
  HRESULT PrepareOperation(int32_t) override { return S_OK; }
  HRESULT SetOperationResult(int32_t result) override;
  HRESULT CryptoGetTextPassword(BSTR* password) override;
  // The host stopped the extraction: the archive's Extract ended by that, whatever it answers.
  bool Stopped() const { return stopped_->load(); }

 private:
  ~C7ZExtractCallback() = default;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  ComPtr<C7ZOutStream> current_;
  ComPtr<IUnknown> host_;
  IUnknown* source_;
  ULONG progressFlag_;
  ULONGLONG lastCompleted_ = 0;
};

class C7ZOutBufStream final : public sz::ISequentialOutStream, public jx::ObjectBase {
 public:
  explicit C7ZOutBufStream(CItemRangeReader* reader) : reader_(reader) {}
  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override;

 private:
  ~C7ZOutBufStream() = default;
  CItemRangeReader* reader_;
};

class C7ZExtractBufCallback final : public sz::IArchiveExtractCallback,
                                    public sz::IExpandExtractCallback,
                                    public sz::ICryptoGetTextPassword,
                                    public jx::ObjectBase {
 public:
  C7ZExtractBufCallback(IUnknown* host, IUnknown* source, CItemRangeReader* reader);
  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT SetTotal(uint64_t) override { return S_OK; }
  HRESULT SetCompleted(const uint64_t*) override { return S_OK; }
  HRESULT GetStream(uint32_t index, sz::ISequentialOutStream** stream, int32_t askExtractMode) override;
  HRESULT PrepareOperation(int32_t) override { return S_OK; }
  HRESULT SetOperationResult(int32_t result) override;
  HRESULT CryptoGetTextPassword(BSTR* password) override;
  HRESULT GetDeliveredSize(uint64_t* size) override;
  HRESULT SetDeliverFlag(uint32_t value) override;
  uint64_t GetRangeStart() override;
  HRESULT PrepareWindow(uint64_t unitStart, uint64_t unitEnd) override;

 private:
  ~C7ZExtractBufCallback() = default;
  ComPtr<C7ZOutBufStream> current_;
  ComPtr<IUnknown> host_;
  IUnknown* source_;
  CItemRangeReader* reader_;
};

// The host's password for 'source' (no password interface: S_OK, password untouched).
HRESULT AskHostPassword(IUnknown* host, IUnknown* source, BSTR* password);

// ---- Comments -------------------------------------------------------------------------------------
// The archive comment as UTF-16 bytes (a heap block from malloc), or none (null, 0).
void ReadRarComment(const WCHAR* path, BYTE** comment, ULONG* size);
void ReadZipComment(const WCHAR* path, BYTE** comment, ULONG* size);
// The comment of a RAR main header block given as bytes (tests build them by hand).
bool ParseRarComment(const BYTE* data, size_t size, std::u16string* text);

// Removes what a killed write-back of 'archive' left beside it, unless a write-back runs now.
void ClearStaleWritebackFiles(const std::u16string& archive);

// ---- The module object -------------------------------------------------------------------------------
class CQV7Z final : public IQVModuleBase,
                    public IQVModuleReadFile,
                    public IQVModuleReadBuf,
                    public IQVModuleArchiveFast,
                    public IQVModuleCallback,
                    public IQVModuleMemManagerCallback,
                    public IQVModuleNotify,
                    public IQVModuleWriteBuffer,
                    public IQVModuleQuzWriteback,
                    public IQVModuleCompressFile,
                    public IQVModuleModifyQUZ,
                    public IQVModuleWritebackState,
                    public CUnknown {
 public:
  explicit CQV7Z(ULONG kind);
  ~CQV7Z() override;

  // IUnknown
  JX_MODULE_IUNKNOWN(JX_IFACE(IQVModuleBase), JX_IFACE(IQVModuleReadFile), JX_IFACE(IQVModuleReadBuf),
                     JX_IFACE(IQVModuleArchiveFast), JX_IFACE(IQVModuleCallback), JX_IFACE(IQVModuleMemManagerCallback), JX_IFACE(IQVModuleNotify),
                     JX_IFACE(IQVModuleWriteBuffer), JX_IFACE(IQVModuleQuzWriteback),
                     JX_IFACE(IQVModuleCompressFile), JX_IFACE(IQVModuleModifyQUZ), JX_IFACE(IQVModuleWritebackState))
  // IQVModuleBase
  HRESULT Open(const WCHAR* path) override;
  // IQVModuleReadFile
  HRESULT GetPropertyCount(ULONG* count) override;
  HRESULT GetPropertyInfo(ULONG index, PROPID* propId) override;
  HRESULT GetItemCount(ULONG* count) override;
  HRESULT GetItemProperty(ULONG index, PROPID propId, PROPVARIANT* value) override;
  HRESULT ExtractItems(const ULONG* indices, ULONG count) override;
  HRESULT GetComment(void* buffer, ULONG* size) override;
  HRESULT TestItems(const ULONG* indices, ULONG count) override;
  // IQVModuleReadBuf
  HRESULT ReadItemData(ULONG index, void* buffer, ULONGLONG offset, ULONG length, ULONG* read) override;
  // IQVModuleArchiveFast
  HRESULT BuildFastIndex() override;
  // IQVModuleCallback
  HRESULT SetCallback(IUnknown* host) override;
  // IQVModuleMemManagerCallback (the context is the item index)
  HRESULT ReadSource(void* buffer, ULONGLONG offset, ULONG length, ULONG context) override;
  // IQVModuleNotify
  HRESULT QueryClose() override;
  // IQVModuleWritebackState
  HRESULT GetWritebackRefusal(DWORD* refused) override;
  // IQVModuleWriteBuffer
  HRESULT WriteItemData(ULONG index, const void* buffer, ULONGLONG offset, ULONG length, ULONG* written) override;
  HRESULT SetItemProperty(ULONG index, PROPID propId, const PROPVARIANT* value) override;
  HRESULT AddItem(ULONG* newIndex) override;
  HRESULT DeleteItem(ULONG index) override;
  // IQVModuleQuzWriteback
  HRESULT StartWriteback() override;
  // IQVModuleCompressFile
  HRESULT Compress() override;
  // IQVModuleModifyQUZ
  HRESULT Modify(const WCHAR* path) override;

  // For tests: decodings started by random reads, the volume paths of the open.
  ULONG decodeCount = 0;
  ULONGLONG DecodedBytes() const { return reader_.position; }
  const std::vector<std::u16string>& VolumePaths() const { return volumePaths_; }
  ULONGLONG VolumesSize() const { return volumesSize_; }
  ItemDataStore& Store() { return store_; }
  bool BrisquelUsable() const { return brisquelUsable_ != 0; }
  bool BrisquelLoaded() const { return brisquel_ != nullptr; }
  const std::vector<ItemIndexEntry>& IndexTable() const { return indexTable_; }

 private:
  HRESULT OpenImpl(const WCHAR* path);
  HRESULT OpenQuz();
  HRESULT OpenIndexMode();
  HRESULT OpenIndexInterim();
  HRESULT FinishIndexOpen(HRESULT opened);
  HRESULT BuildIndexTable();
  HRESULT BuildBrisquelTable();
  HRESULT LoadBrisquel();
  void UnloadBrisquel();
  HRESULT BrisquelRead(ULONG index, BYTE* buffer, ULONGLONG offset, ULONG length);
  HRESULT ReadSourceBytes(void* buffer, ULONGLONG offset, ULONG length, ULONG context);
  ItemCheck& CheckOf(ULONG index);
  HRESULT CheckRead(ULONG index, const BYTE* buffer, ULONGLONG offset, ULONG length);
  HRESULT BrisquelExtract(const ULONG* indices, ULONG count, bool test);
  HRESULT IndexQuery(ULONG tag);
  // Refuses (closes and reports) an archive whose handler met damage while opening, such as a
  // set with a part missing: it would list what it holds as if whole.
  HRESULT RefuseIfDamaged();
  // The same damage told to the host (with the handler's text) while the archive stays open, for
  // a listing to show what there is and a job to refuse.
  void TellDamage();
  // Decodes the smallest encrypted item of a mounted archive, so that its password is known good.
  HRESULT CheckItemPassword();
  HRESULT IndexExtract(ULONG index);
  HRESULT SetHostTotal(ULONGLONG total);
  bool UsesBrisquel() const;
  HRESULT OpenPlain();
  HRESULT PrepareMount();
  // Hands the code to the host's SetError and gives E_ABORT. A detail (the part of a set that
  // is missing) is the thread's error info for the length of that call, where the host takes it.
  HRESULT ReportError(HRESULT code, const std::u16string& detail = {});
  void FreeComment();
  HRESULT RunExtract(const ULONG* indices, ULONG count, bool test);
  HRESULT ReadRange(ULONG index, BYTE* buffer, ULONGLONG offset, ULONG length, bool compressed);
  HRESULT ReadSmallItem(ULONG index, BYTE* buffer, ULONGLONG offset, ULONG length, ULONGLONG size);
  HRESULT Decode(ULONG index);
  bool ItemStored(ULONG index) const;
  HRESULT ItemSize(ULONG index, ULONGLONG* size);
  HRESULT OriginalSize(ULONG index, ULONGLONG* size);
  bool Changed() const { return store_.CacheCount() > 0 || changes_.AnyChange(); }
  static DWORD WritebackThread(void* self);
  // The save result to report (0 saved, 1 failed); *wb: the host's report callback, if any.
  LONG Writeback(ComPtr<IQVModuleQuzWritebackCallback>* wb);
  HRESULT Rewrite(const std::u16string& keepPath = {});
  void Keep(HRESULT why);
  HRESULT Replace(HRESULT updated, const std::u16string& tempPath);
  // Takes the hold on the archive for a drive that may write it back; S_OK, or the refusal
  // reported to the host when another drive or program holds it.
  HRESULT HoldForWriteBack();
  void ReleaseHold();
  HRESULT CompressImpl();
  HRESULT KeepHeaderEncryption(sz::IOutArchive* out);
  HRESULT ModifyImpl(const WCHAR* path);

  ULONG kind_;
  kit::Codecs codecs_;
  kit::ArchiveLink link_;
  bool isOpen_ = false;
  ComPtr<IUnknown> host_;
  std::u16string path_;
  ULONG mountMode_ = 0;
  ULONG writebackPossible_ = 0;
  // While a drive may write the archive back, it holds it (win/hold.h); why it may not, if so.
  HANDLE hold_ = INVALID_HANDLE_VALUE;
  DWORD writeRefused_ = 0;
  ULONG saveRequested_ = 0;
  BYTE* comment_ = nullptr;
  ULONG commentSize_ = 0;
  std::vector<std::u16string> volumePaths_;
  ULONGLONG volumesSize_ = 0;
  ULONG itemCount_ = 0;
  // Stored items of a mounted RAR or ZIP (by the handler's method), read without a window.
  std::vector<BYTE> stored_;
  bool storedKnown_ = false;
  ULONGLONG memCacheSize_ = 0x20000000;
  // Fast index and Brisquel.dll.
  std::vector<ItemIndexEntry> indexTable_;
  bool indexTableBuilt_ = false;
  ULONG crcSum_ = 0;
  ULONG rarMultiVolume_ = 0;
  LONG behindExe_ = 0;
  ULONG brisquelUsable_ = 0;
  HMODULE brisquelLibrary_ = nullptr;
  brisquel::IBrisquelReader* brisquel_ = nullptr;
  std::vector<BrisquelItemEntry> brisquelItems_;
  std::map<ULONG, ItemCheck> checks_;  // by original item, under lock_
  ItemDataStore store_;
  ChangeList changes_;
  CItemRangeReader reader_;
  CRITICAL_SECTION lock_;
};

struct PropVar {
  PROPVARIANT v;
  PropVar() { PropVariantInit(&v); }
  ~PropVar() { PropVariantClear(&v); }
};

// RAR5 variable-length integer; false past the end.
inline bool VInt(const BYTE* data, size_t size, size_t* at, uint64_t* value) {
  *value = 0;
  for (int shift = 0; shift < 64 && *at < size; shift += 7) {
    BYTE b = data[(*at)++];
    *value |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

HRESULT CreateArchiveModule(REFCLSID classId, void** out);

}  // namespace NQV7Z
