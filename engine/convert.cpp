// Convert: one module reads the source while a Quz writer module writes the new archive; the
// decoded blocks pass from the extraction thread to the conversion thread through CQV_Convert.
//
// Hand-over, under one lock:
//   reader (extraction thread)            writer (conversion thread)
//   PrepareItem(i): reading = i            GetItemStream(j): wanted = j, delivered = 0
//   WriteData: offers {i, data, size},     Read: waits for a block of item j, copies from it;
//     waits until it is taken               the block used up wakes the reader
//   SetError(i, r): item i has ended       Read with item j ended: 0 bytes (its end) when
//   extraction over: readerDone              exactly its listed size came, else a failure
// A block of an item the writer is not reading (given no stream), more or fewer bytes than an
// item lists, a reader's item failure, or either side's failure fails the conversion; every
// wait also ends on a failure or on the other side's end, so nothing hangs.
#include "engine.h"

#include <jxobject.h>
#include <win/printf.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace NQVEngine {

namespace {

// Owns its PROPVARIANTs and clears each on destruction. Copying is deleted so no value is cleared
// twice, and a move leaves the source map empty.
struct PropertyMap {
  std::map<PROPID, PROPVARIANT> values;
  PropertyMap() = default;
  PropertyMap(const PropertyMap&) = delete;
  PropertyMap(PropertyMap&& o) noexcept : values(std::move(o.values)) { o.values.clear(); }
  ~PropertyMap() {
    for (auto& [id, v] : values) PropVariantClear(&v);
  }
  const PROPVARIANT* Find(PROPID id) const {
    auto it = values.find(id);
    return it == values.end() ? nullptr : &it->second;
  }
};

// Accepts a size stored as either a 64-bit or a 32-bit unsigned value; anything else, or no size,
// gives 0.
ULONGLONG SizeOf(const PropertyMap& m) {
  const PROPVARIANT* v = m.Find(kpidSize);
  if (!v) return 0;
  return v->vt == VT_UI8 ? v->uhVal.QuadPart : v->vt == VT_UI4 ? v->ulVal : 0;
}

// An explicit IsDir flag wins. Otherwise the directory bit of a 32-bit attribute decides, and no
// information means not a folder.
bool IsFolder(const PropertyMap& m) {
  const PROPVARIANT* d = m.Find(kpidIsDir);
  if (d && d->vt == VT_BOOL) return d->boolVal != 0;
  const PROPVARIANT* a = m.Find(kpidAttrib);
  return a && a->vt == VT_UI4 && (a->ulVal & FILE_ATTRIBUTE_DIRECTORY);
}

// One object answers both the reading module and the Quz writer. It is also the writer's input
// stream, since GetItemStream hands out this object itself, and lock_ guards the state the two
// threads share.
class CQV_Convert final : public IQVArchiveBaseCallback,
                          public IQVArchivePasswordCallback,
                          public IQVArchiveExtractCallback,
                          public IQVArchiveCompressFileCallback,
                          public IQVModuleCompressFileInfo,
                          public IQVArchiveCompressPropertyCallback,
                          public IQVArchiveCompressVolumeCallback,
                          public IQVArchiveOpenCallback,
                          public IQVArchiveCompressOtherCallback,
                          public IQVArchiveCompressCommentCallback,
                          public IQVArchiveCompressInfoCallback,
                          public IQVArchiveCompressInFileStream,
                          public jx::ObjectBase {
 public:
  CQV_Convert(I_QuzCoreUI* u, I_QuzCoreConvertQuzArchiveCallback* c) : ui(u), cb(c) {
    ui->QueryInterface(IID_I_QuzCoreUI2, ui2.put_void());
  }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(
        this, iid, out,
        {{&IID_IQVArchiveBaseCallback, static_cast<IQVArchiveBaseCallback*>(this)},
         {&IID_IQVArchivePasswordCallback, static_cast<IQVArchivePasswordCallback*>(this)},
         {&IID_IQVArchiveExtractCallback, static_cast<IQVArchiveExtractCallback*>(this)},
         {&IID_IQVArchiveCompressFileCallback, static_cast<IQVArchiveCompressFileCallback*>(this)},
         {&IID_IQVModuleCompressFileInfo, static_cast<IQVModuleCompressFileInfo*>(this)},
         {&IID_IQVArchiveCompressPropertyCallback, static_cast<IQVArchiveCompressPropertyCallback*>(this)},
         {&IID_IQVArchiveCompressVolumeCallback, static_cast<IQVArchiveCompressVolumeCallback*>(this)},
         {&IID_IQVArchiveOpenCallback, static_cast<IQVArchiveOpenCallback*>(this)},
         {&IID_IQVArchiveCompressOtherCallback, static_cast<IQVArchiveCompressOtherCallback*>(this)},
         {&IID_IQVArchiveCompressCommentCallback, static_cast<IQVArchiveCompressCommentCallback*>(this)},
         {&IID_IQVArchiveCompressInfoCallback, static_cast<IQVArchiveCompressInfoCallback*>(this)}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  // ---- Reader side ---------------------------------------------------------------------------------
  HRESULT SetTotal(ULONGLONG value) override {
    // The largest total seen is kept; totals reported during the password check are ignored.
    if (!checking && value > total) total = value;
    return S_OK;
  }
  HRESULT SetCompleted(const ULONGLONG* done) override {
    ui->WaitIfPaused();
    // During the password check, progress is not shown and cancel is not checked here; WriteData
    // still checks it.
    if (checking) return S_OK;
    if (ui->IsCancelled() != 0) return E_ABORT;
    if (total && done) ui->SetProgress(0, 0, *done, total);
    return S_OK;
  }
  HRESULT SetError(HRESULT result) override {
    std::lock_guard g(lock_);
    if (opening) {
      // During Open only the first failure's detail is kept; ConvertOne then refuses the archive.
      if (FAILED(result) && openError.empty()) openError = ModuleErrorDetail();
      return S_OK;
    }
    if (checking) {
      if (result != 0) checkFailed = true;
      return S_OK;
    }
    if (result != 0) {
      // Only the first failing item and its result are kept for the final report.
      if (failedItem == 0xFFFFFFFF) {
        failedItem = reading_;
        failedResult = result;
      }
      Fail(E_FAIL);
    }
    // Marking the item ended wakes a Read waiting for more of it, which then checks the byte
    // count.
    if (reading_ < ended_.size()) ended_[reading_] = 1;
    cv_.notify_all();
    return S_OK;
  }
  HRESULT GetPassword(IUnknown*, BSTR* out) override {
    std::lock_guard g(passwordLock_);
    // The writer took its password before the first item: one asked later could not encrypt
    // what is already written, so an item that needs it fails instead of going out plain.
    if (passwordFixed && !password.known) {
      if (out) *out = nullptr;
      return E_ABORT;
    }
    return password.Get([&](BSTR* given) { return cb->GetPassword(given); }, out);
  }
  HRESULT SetScannedItems(ULONG count) override {
    // The status line is updated every 1000 scanned items.
    if (count && count % 1000 == 0) {
      WCHAR text[300];
      wsprintfW(text, u"%s: %d", UiText(ui, u"Get file information", u"GetFileInfoing").c_str(), static_cast<int>(count));
      ui->SetStatusText(text);
    }
    return S_OK;
  }
  HRESULT PrepareItem(ULONG index, LONG) override {
    std::lock_guard g(lock_);
    if (checking) return S_OK;
    // Blocks from WriteData are tagged with this index, so Read can tell whose data they are.
    reading_ = index;
    cv_.notify_all();
    return S_OK;
  }
  HRESULT WriteData(const void* data, ULONG size, ULONG* processed) override {
    if (processed) *processed = 0;
    // A cancel fails the whole hand-over, so the writer's Read stops too.
    if (ui->IsCancelled() != 0) {
      std::lock_guard g(lock_);
      Fail(E_ABORT);
      return E_ABORT;
    }
    ui->WaitIfPaused();
    std::unique_lock g(lock_);
    if (failure_ != S_OK) return failure_;
    // During the check one block is enough to prove the password. The E_ABORT stops the
    // extraction, and ConvertOne treats that result as passing.
    if (checking) {
      if (processed) *processed = size;
      return E_ABORT;
    }
    if (size == 0) return S_OK;
    // The block points into the reader's own buffer, which is only valid during this call. That is
    // why the call waits until the writer has used it all.
    block_ = static_cast<const BYTE*>(data);
    blockLeft_ = size;
    blockItem_ = reading_;
    cv_.notify_all();
    cv_.wait(g, [&] { return blockLeft_ == 0 || failure_ != S_OK || writerDone_; });
    // If the writer ended, or never asked for this item, while bytes were left, the conversion
    // fails.
    if (blockLeft_ != 0 && failure_ == S_OK) Fail(E_FAIL);  // data nobody asked for
    // Cleared before returning, so Read can never copy from a buffer the reader has reused.
    block_ = nullptr;
    blockLeft_ = 0;
    if (failure_ != S_OK) return failure_;
    if (processed) *processed = size;
    return S_OK;
  }

  // ---- Writer side -----------------------------------------------------------------------------------
  HRESULT GetItemCount(ULONG* count) override {
    if (!count) return E_INVALIDARG;
    *count = static_cast<ULONG>(items.size());
    return S_OK;
  }
  HRESULT GetPassword(LONG* defined, LONG* encryptHeaders, BSTR* out) override {
    if (!defined || !out) return E_INVALIDARG;
    *out = nullptr;
    std::lock_guard g(passwordLock_);
    // From here a password learnt later can no longer be used; see GetPassword on the reader side.
    passwordFixed = true;
    *defined = password.text.empty() ? 0 : 1;
    if (!password.text.empty()) *out = SysAllocStringLen(password.text.data(), static_cast<UINT>(password.text.size()));
    // namesEncrypted is set only when the source's password was already known at open.
    if (encryptHeaders) *encryptHeaders = namesEncrypted ? 1 : 0;
    return S_OK;
  }
  HRESULT GetItemProperty(ULONG index, PROPID id, PROPVARIANT* value) override {
    if (index >= items.size() || !value) return E_FAIL;
    const PropertyMap& m = items[index];
    const PROPVARIANT* v = m.Find(id);
    PropVariantClear(value);
    switch (id) {
      case kpidPath:
        // A missing or non-string path is given as an empty string rather than no value.
        if (v && v->vt == VT_BSTR) return PropVariantCopy(value, v);
        value->vt = VT_BSTR;
        value->bstrVal = SysAllocString(u"");
        return S_OK;
      case kpidIsDir:
        if (v) return PropVariantCopy(value, v);
        value->vt = VT_BOOL;
        value->boolVal = IsFolder(m) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
      case kpidAttrib: {
        // A Unix mode kept apart (tar) joins the attributes, so execute bits survive.
        const PROPVARIANT* posix = m.Find(kpidPosixAttrib);
        // A value is copied as it is unless it is a 32-bit attribute without bit 0x8000 and a
        // 32-bit Unix mode exists. In that case the attribute is rebuilt: attributes 0x20 with
        // mode 0x81ED give 0x81ED8020.
        if (v && !(v->vt == VT_UI4 && posix && posix->vt == VT_UI4 && !(v->ulVal & 0x8000)))
          return PropVariantCopy(value, v);
        const PROPVARIANT* d = m.Find(kpidIsDir);
        value->vt = VT_UI4;
        // With no attributes, IsDir decides: 0x10 (FILE_ATTRIBUTE_DIRECTORY) for a folder, 0x80
        // (FILE_ATTRIBUTE_NORMAL) otherwise, and 0 with neither.
        value->ulVal = v ? v->ulVal : d && d->vt == VT_BOOL ? (d->boolVal ? 0x10 : 0x80) : 0;
        if (posix && posix->vt == VT_UI4) value->ulVal = (value->ulVal & 0x7FFF) | 0x8000 | (posix->ulVal << 16);
        return S_OK;
      }
      case kpidSize:
        if (v) return PropVariantCopy(value, v);
        // A missing size is given as 32-bit 0.
        value->vt = VT_UI4;
        value->ulVal = 0;
        return S_OK;
      default:
        if (v) return PropVariantCopy(value, v);
        // Any other missing property is left VT_EMPTY after the clear above.
        return S_OK;
    }
  }
  HRESULT GetItemStream(ULONG index, ULONG* attributes, IQVArchiveCompressInFileStream** stream) override {
    if (!stream || index >= items.size()) return E_INVALIDARG;
    *stream = nullptr;
    // The writer is not running during the check, so no stream is given.
    if (checking) return S_OK;
    const PropertyMap& m = items[index];
    const PROPVARIANT* path = m.Find(kpidPath);
    if (path && path->vt == VT_BSTR && path->bstrVal) ui->SetStatusText(path->bstrVal);
    const PROPVARIANT* a = m.Find(kpidAttrib);
    if (attributes) *attributes = a && a->vt == VT_UI4 ? a->ulVal : 0;
    if (IsFolder(m)) return S_OK;
    {
      std::lock_guard g(lock_);
      // Writer indices and source indices differ because root entries are left out. If source item
      // 0 is "." and skipped, writer item 0 is source item 1, and blocks are matched by the source
      // index.
      wanted_ = sourceIndex[index];
      wantedSize_ = SizeOf(m);
      delivered_ = 0;
    }
    // The reference returned through *stream is the caller's to release.
    AddRef();
    *stream = this;
    return S_OK;
  }
  HRESULT GetVolumeStream(ULONG, IQVArchiveCompressOutFileStream** stream) override {
    if (!stream) return E_INVALIDARG;
    *stream = nullptr;
    // A declined overwrite fails with created still false, so ConvertOne neither deletes the
    // existing file nor reports.
    if (GetFileAttributesW(destination.c_str()) != INVALID_FILE_ATTRIBUTES) {
      if (ui->MessageBox(u"dest file has exist ! overwrite it?", u"OWIT", FileNameOf(destination).c_str(), nullptr,
                         0x24) != 0)
        return E_FAIL;
      DeleteFileW(destination.c_str());
    }
    // The new file is opened with no sharing.
    HANDLE h = CreateFileW(destination.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      ui->ReportError(destination.c_str(), GetLastError(), nullptr, nullptr);
      return E_FAIL;
    }
    // From here a failed conversion deletes the destination.
    created = true;
    auto* out = jx::NewObject<CQV_OutStream>(std::nothrow, h, 0);
    if (!out) {
      CloseHandle(h);
      return E_OUTOFMEMORY;
    }
    *stream = out;
    return S_OK;
  }
  // Every item is new data with new properties; nothing is copied from an existing Quz archive.
  HRESULT GetUpdateItemInfo(ULONG, LONG* newData, LONG* newProps, ULONG* indexInArchive) override {
    if (newData) *newData = 1;
    if (newProps) *newProps = 1;
    if (indexInArchive) *indexInArchive = 0xFFFFFFFF;
    return S_OK;
  }
  HRESULT GetLevel(ULONG* level) override {
    // Fixed writer settings: level 5, solid block size 0, one thread, and a volume size of ~0 so
    // the output is a single file.
    if (level) *level = 5;
    return S_OK;
  }
  HRESULT GetSolidBlockSize(ULONGLONG* size) override {
    if (size) *size = 0;
    return S_OK;
  }
  HRESULT GetThreadCount(ULONG* count) override {
    if (count) *count = 1;
    return S_OK;
  }
  HRESULT GetVolumeSize(ULONG, ULONGLONG* size) override {
    if (size) *size = ~0ULL;
    return S_OK;
  }
  HRESULT GetVolumeValue(LONG* value) override {
    if (value) *value = 0;
    return S_OK;
  }
  LONG GetOtherValue() override { return 1; }
  HRESULT GetComment(void* buffer, ULONG* size) override {
    if (!size) return E_INVALIDARG;
    if (!buffer) {
      *size = static_cast<ULONG>(comment.size());
      return S_OK;
    }
    ULONG n = std::min<ULONG>(*size, static_cast<ULONG>(comment.size()));
    if (n) memcpy(buffer, comment.data(), n);
    *size = n;
    return S_OK;
  }
  HRESULT SetRatioInfo(ULONGLONG in, ULONGLONG out) override {
    if (ui2) ui2->SetCompressionSizes(in, out);
    return S_OK;
  }
  HRESULT Read(void* data, ULONG size, ULONG* processed) override {
    if (processed) *processed = 0;
    // No data can be read during the password check.
    if (checking) return E_FAIL;
    std::unique_lock g(lock_);
    for (;;) {
      if (failure_ != S_OK) return E_FAIL;
      // The end of the wanted item is checked before any pending block. SetError marks the end
      // only after the item's last WriteData has returned, so no block of it is still waiting.
      if (wanted_ < ended_.size() && ended_[wanted_]) {
        // The item's end: exactly its listed size must have come.
        if (delivered_ != wantedSize_) {
          Fail(E_FAIL);
          return E_FAIL;
        }
        return S_OK;
      }
      if (blockLeft_) {
        if (blockItem_ == wanted_) break;
        Fail(E_FAIL);  // the reader offers data of an item the writer is not reading
        return E_FAIL;
      }
      if (readerDone_) {
        Fail(E_FAIL);  // the reader ended without this item
        return E_FAIL;
      }
      // A zero-size read returns without waiting, once no block or end is pending.
      if (size == 0) return S_OK;
      cv_.wait(g);
    }
    // Copies as much of the pending block as fits. The rest stays for the next Read, and the
    // reader keeps waiting until blockLeft_ reaches 0.
    ULONG n = static_cast<ULONG>(std::min<ULONGLONG>(size, blockLeft_));
    memcpy(data, block_, n);
    block_ += n;
    blockLeft_ -= n;
    delivered_ += n;
    // More bytes than the item lists fails at once instead of waiting for its end.
    if (delivered_ > wantedSize_) {
      Fail(E_FAIL);
      return E_FAIL;
    }
    if (blockLeft_ == 0) cv_.notify_all();
    ULONGLONG done = delivered_, whole = wantedSize_;
    // The lock is released before calling the UI, so the reader is never held up by progress
    // drawing.
    g.unlock();
    ui->SetProgress(done, whole, 0, 0);
    if (processed) *processed = n;
    return S_OK;
  }
  // The stream cannot seek; every seek reports position 0.
  HRESULT Seek(LONGLONG, ULONG, ULONGLONG* newPosition) override {
    if (newPosition) *newPosition = 0;
    return S_OK;
  }

  void ReaderFinished(HRESULT result) {
    std::lock_guard g(lock_);
    readerDone_ = true;
    // A non-failure result other than S_OK, such as S_FALSE, still fails the conversion, as
    // E_FAIL.
    if (result != S_OK && failure_ == S_OK) Fail(FAILED(result) ? result : E_FAIL);
    cv_.notify_all();
  }
  void WriterFinished(HRESULT result) {
    std::lock_guard g(lock_);
    writerDone_ = true;
    if (result != S_OK && failure_ == S_OK) Fail(result);
    cv_.notify_all();
  }
  HRESULT Failure() {
    std::lock_guard g(lock_);
    return failure_;
  }

  I_QuzCoreUI* ui;
  I_QuzCoreConvertQuzArchiveCallback* cb;
  ComPtr<I_QuzCoreUI2> ui2;
  std::u16string destination;
  std::vector<PropertyMap> items;
  std::vector<ULONG> sourceIndex;  // per item: its index in the source archive
  std::vector<BYTE> comment;
  KeptPassword password;
  bool passwordFixed = false;  // the writer has asked for it
  bool namesEncrypted = false;
  bool checking = false;
  bool opening = false;        // within the source's Open
  std::u16string openError;    // what the module said about it there
  bool checkFailed = false;
  bool created = false;
  ULONGLONG total = 0;
  ULONG failedItem = 0xFFFFFFFF;  // the source's index of the first item the reader could not decode
  HRESULT failedResult = 0;

 private:
  ~CQV_Convert() = default;
  // Only the first failure is kept. Every failure wakes both sides so that no wait hangs.
  void Fail(HRESULT hr) {
    if (failure_ == S_OK) failure_ = hr;
    cv_.notify_all();
  }

  std::mutex passwordLock_;
  std::mutex lock_;
  std::condition_variable cv_;
  HRESULT failure_ = S_OK;
  ULONG reading_ = 0xFFFFFFFF, blockItem_ = 0xFFFFFFFF, wanted_ = 0xFFFFFFFF;
  const BYTE* block_ = nullptr;
  ULONGLONG blockLeft_ = 0, delivered_ = 0, wantedSize_ = 0;
  bool readerDone_ = false, writerDone_ = false;

 public:
  // Sized in ConvertOne to the source's item count and indexed by source index.
  std::vector<char> ended_;  // per item: the reader has ended it
};

// x.part1.rar -> x.quz; x.zip -> x.quz; x.quz -> x.quz.quz.
std::u16string DestinationOf(const std::u16string& source) {
  // Traces: "x.part1.rar" loses ".part1" (two dots apart by 5 or more, the earlier starting
  // ".part"), becomes "x.rar", then "x.quz". "x.quz" stays "x.quz" after the swap, equals step1,
  // and so gets a second ".quz".
  std::u16string p = source;
  size_t slash = p.rfind(u'\\');
  size_t nameStart = slash == std::u16string::npos ? 0 : slash + 1;
  size_t last = p.rfind(u'.');
  if (last != std::u16string::npos && last > nameStart) {
    size_t earlier = p.rfind(u'.', last - 1);
    if (earlier != std::u16string::npos && earlier >= nameStart && last - earlier >= 5 &&
        EqualsNoCase(std::u16string_view(p).substr(earlier, 5), u".part"))
      p.erase(earlier, last - earlier);
  }
  std::u16string step1 = p;
  last = p.rfind(u'.');
  slash = p.rfind(u'\\');
  // Only a dot after the last backslash counts as an extension, so a folder name with a dot is
  // kept.
  if (last != std::u16string::npos && (slash == std::u16string::npos || last > slash)) p.resize(last);
  p += u".quz";
  if (EqualsNoCase(p, step1)) p += u".quz";
  return p;
}

}  // namespace

HRESULT CQuzCore::ConvertOne(I_QuzCoreUI* ui, I_QuzCoreConvertQuzArchiveCallback* cb, const std::u16string& source,
                             const std::u16string& destination) {
  PFN_QueryInterface factory = Factory();
  if (!factory) return E_FAIL;
  ComPtr<IQVModuleCallback> reader;
  if (CreateModule(factory, CLSID_QVArchive7z, IID_IQVModuleCallback, reader.put_void()) != S_OK) return E_FAIL;
  ComPtr<IQVModuleBase> base;
  ComPtr<IQVModuleReadFile> read;
  if (reader->QueryInterface(IID_IQVModuleBase, base.put_void()) != S_OK ||
      reader->QueryInterface(IID_IQVModuleReadFile, read.put_void()) != S_OK)
    return E_FAIL;
  auto* raw = jx::NewObject<CQV_Convert>(ui, cb);
  ComPtr<CQV_Convert> host = ComPtr<CQV_Convert>::Attach(raw);
  host->destination = destination;
  reader->SetCallback(static_cast<IQVArchiveBaseCallback*>(host.get()));
  // The flag makes SetError record Open's complaints as openError instead of failing items.
  host->opening = true;
  HRESULT hr = base->Open(source.c_str());
  host->opening = false;
  if (hr == S_OK && !host->openError.empty()) hr = E_FAIL;  // items missing: no conversion as if whole
  if (hr != S_OK) {
    if (!host->openError.empty()) ui->ReportError(source.c_str(), 0, host->openError.c_str(), nullptr);
    else if (hr != E_NOTIMPL) ui->ReportError(source.c_str(), 0, u"Open Archive Failed!", u"OpenFailed");
    return E_FAIL;
  }
  // A password already known at open means names were encrypted, so the new archive encrypts them
  // too. Otherwise the password is checked below.
  if (host->password.known) host->namesEncrypted = true;
  else host->checking = true;
  ULONG size = 0;
  // The comment is queried in two calls: first its size, then its bytes. A failed second call
  // drops it.
  if (read->GetComment(nullptr, &size) == S_OK && size) {
    host->comment.resize(size);
    if (read->GetComment(host->comment.data(), &size) != S_OK) host->comment.clear();
  }
  ULONG propCount = 0, itemCount = 0;
  read->GetPropertyCount(&propCount);
  std::vector<PROPID> ids;
  for (ULONG i = 0; i < propCount; ++i) {
    PROPID id = 0;
    if (read->GetPropertyInfo(i, &id) == S_OK) ids.push_back(id);
  }
  // These properties are asked for even when the reader does not list them, since the writer and
  // the checks below use them.
  for (PROPID must : {kpidPath, kpidIsDir, kpidSize, kpidAttrib, kpidMTime, kpidPosixAttrib, kpidEncrypted})
    if (std::find(ids.begin(), ids.end(), must) == ids.end()) ids.push_back(must);
  read->GetItemCount(&itemCount);
  auto encrypted = [](const PropertyMap& m) {
    const PROPVARIANT* e = m.Find(kpidEncrypted);
    return e && e->vt == VT_BOOL && e->boolVal;
  };
  ULONG check = 0xFFFFFFFF;  // the item whose first block proves the password
  bool checkEncrypted = false;
  for (ULONG i = 0; i < itemCount; ++i) {
    PropertyMap m;
    for (PROPID id : ids) {
      PROPVARIANT v;
      PropVariantInit(&v);
      // VT_EMPTY answers are not stored. A property id listed twice replaces the earlier value
      // after clearing it.
      if (read->GetItemProperty(i, id, &v) == S_OK && v.vt != VT_EMPTY) {
        auto& slot = m.values[id];
        PropVariantClear(&slot);
        slot = v;
      } else {
        PropVariantClear(&v);
      }
    }
    // A cancel while listing ends with S_FALSE, before anything is created.
    if (ui->IsCancelled() != 0) return S_FALSE;
    // The archive's own root ("." in a tar made with -C dir .) is no item of the new archive.
    const PROPVARIANT* path = m.Find(kpidPath);
    if (IsFolder(m) && IsRootEntry(path && path->vt == VT_BSTR && path->bstrVal ? path->bstrVal : u"")) continue;
    // An encrypted item decides the password even when plain items come first.
    if (!IsFolder(m) && SizeOf(m) > 0 && (check == 0xFFFFFFFF || (!checkEncrypted && encrypted(m)))) {
      check = i;
      checkEncrypted = encrypted(m);
    }
    host->items.push_back(std::move(m));
    host->sourceIndex.push_back(i);
  }
  // The password is asked (and checked) before anything is written.
  if (host->checking && check != 0xFFFFFFFF) {
    // Only the chosen item is extracted. WriteData aborts after its first block, so this asks for
    // and proves the password without writing.
    HRESULT checked = read->ExtractItems(&check, 1);
    if (host->password.refused) return S_FALSE;
    // E_ABORT is the normal end of the check; any other failure, or an error reported during it,
    // stops the conversion.
    if ((checked != S_OK && checked != E_ABORT) || host->checkFailed) {
      ui->ReportError(source.c_str(), 0, u"Convert failed!", u"ConvertFailed");
      return S_FALSE;
    }
  }
  host->checking = false;
  // Every item starts as not ended before the reader begins.
  host->ended_.assign(itemCount, 0);

  ComPtr<IQVModuleCallback> writer;
  if (CreateModule(factory, CLSID_QVArchiveQuz, IID_IQVModuleCallback, writer.put_void()) != S_OK) return E_FAIL;
  writer->SetCallback(static_cast<IQVArchiveBaseCallback*>(host.get()));
  HRESULT readerResult = S_OK;
  // The reader runs on its own thread while the writer runs here; the two meet only through the
  // host's hand-over. readerResult is read only after the join.
  std::thread extraction([&] {
    readerResult = read->ExtractItems(nullptr, 0xFFFFFFFF);
    host->ReaderFinished(readerResult);
  });
  HRESULT result = WriteArchive(writer.get(), static_cast<IQVArchiveBaseCallback*>(host.get()), kFormatQuz, nullptr);
  // WriterFinished wakes a reader waiting in WriteData, so the join cannot block.
  host->WriterFinished(result);
  extraction.join();
  writer.reset();
  // The writer's own failure comes first, then the hand-over's, then the reader's; a non-failure
  // result from the reader becomes E_FAIL.
  if (result == S_OK) result = host->Failure();
  if (result == S_OK && readerResult != S_OK) result = FAILED(readerResult) ? readerResult : E_FAIL;
  // Only a file this conversion created is removed; a declined or unopened target stays.
  if (result != S_OK && host->created) DeleteFileW(destination.c_str());
  // A job broken off, or a target declined or not created (already said), needs no more words.
  if (result != S_OK && host->created && ui->IsCancelled() == 0) {
    if (host->failedItem != 0xFFFFFFFF) {
      std::u16string name;
      PROPVARIANT v;
      PropVariantInit(&v);
      if (read->GetItemProperty(host->failedItem, kpidPath, &v) == S_OK && v.vt == VT_BSTR && v.bstrVal) name = v.bstrVal;
      PropVariantClear(&v);
      bool encrypted = read->GetItemProperty(host->failedItem, kpidEncrypted, &v) == S_OK && v.vt == VT_BOOL && v.boolVal;
      PropVariantClear(&v);
      // The failed item is named as "<source>\<path in archive>", with whether it was encrypted.
      ReportItemResult(factory, ui, source + u"\\" + name, host->failedResult, encrypted);
    }
    ui->ReportError(source.c_str(), 0, u"Convert failed!", u"ConvertFailed");
  }
  return result;
}

HRESULT CQuzCore::Convert(I_QuzCoreUI* ui, I_QuzCoreConvertQuzArchiveCallback* cb, const PathItem* sources,
                          DWORD count) {
  if (!ui || !cb || !sources) return E_INVALIDARG;
  ComPtr<I_ProcessCallback> process;
  cb->QueryInterface(IID_I_ProcessCallback, process.put_void());
  for (DWORD i = 0; i < count; ++i) {
    // Only an IsCancelled result of exactly E_ABORT stops the remaining sources.
    if (ui->IsCancelled() == E_ABORT) break;
    std::u16string source = sources[i];
    std::u16string destination = DestinationOf(source);
    ui->SetArchiveName(FileNameOf(destination).c_str());
    HRESULT result = E_FAIL;
    // Each conversion runs on a thread of its own that is joined at once; jx::Guarded is given
    // E_FAIL for both fallback results.
    std::thread conversion([&] {
      result = jx::Guarded([&] { return ConvertOne(ui, cb, source, destination); }, E_FAIL, E_FAIL);
    });
    conversion.join();
    ui->NotifyResult(source.c_str(), destination.c_str(), result, 2);
  }
  // Always S_OK; each source's outcome goes to the UI through NotifyResult.
  return S_OK;
}

}  // namespace NQVEngine
