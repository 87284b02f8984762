// Quz: the stand-in's own reader of Quz archives, quz::Archive behind IInArchive. Streams and
// callbacks of the caller are adapted to the library's InFile / OpenCallback / ItemSink.
#include "standin.h"

#include <quzformat.h>

#include <cstring>
#include <mutex>
#include <new>

namespace sevenzip::standin {

namespace {

bool Same(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

// An IInStream read at positions; the archive reads it from one thread at a time, the lock
// keeps the seek and the read together anyway.
class StreamFile final : public quz::InFile {
 public:
  explicit StreamFile(IInStream* stream) : stream_(Ref(stream)) {}
  HRESULT ReadAt(uint64_t pos, void* data, size_t size, size_t* got) override {
    std::lock_guard<std::mutex> lock(mutex_);
    *got = 0;
    HRESULT hr = stream_->Seek(static_cast<int64_t>(pos), STREAM_SEEK_SET, nullptr);
    if (hr != win::S_OK) return win::FAILED(hr) ? hr : win::E_FAIL;
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
      uint32_t want = size > 0x40000000 ? 0x40000000u : static_cast<uint32_t>(size);
      uint32_t done = 0;
      hr = stream_->Read(p, want, &done);
      if (hr != win::S_OK) return win::FAILED(hr) ? hr : win::E_FAIL;
      if (done == 0) break;
      p += done;
      size -= done;
      *got += done;
    }
    return win::S_OK;
  }
  HRESULT GetSize(uint64_t* size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    HRESULT hr = stream_->Seek(0, STREAM_SEEK_END, size);
    return hr == win::S_OK ? hr : (win::FAILED(hr) ? hr : win::E_FAIL);
  }

 private:
  std::mutex mutex_;
  win::ComPtr<IInStream> stream_;
};

HRESULT AskPassword(ICryptoGetTextPassword* source, std::u16string* password) {
  if (!source) return win::E_NOTIMPL;
  BSTR text = nullptr;
  HRESULT hr = source->CryptoGetTextPassword(&text);
  if (hr == win::S_OK) password->assign(text ? text : u"");
  win::SysFreeString(text);
  return hr == win::S_OK ? hr : (win::FAILED(hr) ? hr : win::E_ABORT);
}

// The caller's open callback as the library sees it: password and neighbouring parts.
class OpenAdapter final : public quz::OpenCallback {
 public:
  explicit OpenAdapter(IArchiveOpenCallback* cb) {
    if (!cb) return;
    cb->QueryInterface(IID_ICryptoGetTextPassword, password_.put_void());
    cb->QueryInterface(IID_IArchiveOpenVolumeCallback, volume_.put_void());
  }
  HRESULT GetPassword(std::u16string* password) override { return AskPassword(password_.get(), password); }
  HRESULT GetVolumeName(std::u16string* name) override {
    if (!volume_) return win::E_NOTIMPL;
    PROPVARIANT v;
    win::PropVariantInit(&v);
    HRESULT hr = volume_->GetProperty(kpid::Name, &v);
    bool ok = hr == win::S_OK && v.vt == win::VT_BSTR && v.bstrVal;
    if (ok) name->assign(v.bstrVal);
    win::PropVariantClear(&v);
    return ok ? win::S_OK : win::E_NOTIMPL;
  }
  HRESULT OpenVolume(const std::u16string& name, std::unique_ptr<quz::InFile>* file) override {
    if (!volume_) return win::S_FALSE;
    win::ComPtr<IInStream> stream;
    HRESULT hr = volume_->GetStream(name.c_str(), stream.put());
    if (hr == win::S_FALSE || (hr == win::S_OK && !stream)) return win::S_FALSE;
    if (hr != win::S_OK) return hr;
    auto* f = new (std::nothrow) StreamFile(stream.get());
    if (!f) return win::E_OUTOFMEMORY;
    file->reset(f);
    return win::S_OK;
  }

 private:
  win::ComPtr<ICryptoGetTextPassword> password_;
  win::ComPtr<IArchiveOpenVolumeCallback> volume_;
};

class ExtractPassword final : public quz::PasswordSource {
 public:
  explicit ExtractPassword(ICryptoGetTextPassword* source) : source_(source) {}
  HRESULT GetPassword(std::u16string* password) override { return AskPassword(source_, password); }

 private:
  ICryptoGetTextPassword* source_;
};

// Writes an item to the caller's stream (none: test mode) and reports progress per chunk.
class StreamSink final : public quz::ItemSink {
 public:
  StreamSink(ISequentialOutStream* out, IArchiveExtractCallback* cb, uint64_t base)
      : out_(out), cb_(cb), base_(base) {}
  HRESULT Write(const void* data, size_t size) override {
    if (!out_) return win::S_OK;
    auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
      uint32_t want = size > 0x40000000 ? 0x40000000u : static_cast<uint32_t>(size);
      uint32_t done = 0;
      HRESULT hr = out_->Write(p, want, &done);
      if (hr != win::S_OK) {
        failed_ = true;
        return win::FAILED(hr) ? hr : win::E_FAIL;
      }
      if (done == 0) {
        failed_ = true;
        return win::E_FAIL;
      }
      p += done;
      size -= done;
    }
    return win::S_OK;
  }
  HRESULT OnChunk(uint64_t done) override {
    uint64_t at = base_ + done;
    HRESULT hr = cb_->SetCompleted(&at);
    if (hr != win::S_OK) failed_ = true;
    return hr;
  }
  // True when the failure came from the caller (stream or progress), not from the archive.
  bool failed() const { return failed_; }

 private:
  ISequentialOutStream* out_;
  IArchiveExtractCallback* cb_;
  uint64_t base_;
  bool failed_ = false;
};

struct PropInfo {
  PROPID id;
  VARTYPE type;
};
constexpr PropInfo kItemProps[] = {
    {kpid::Path, win::VT_BSTR},         {kpid::IsDir, win::VT_BOOL},       {kpid::Size, win::VT_UI8},
    {kpid::PackSize, win::VT_UI8},      {kpid::Attrib, win::VT_UI4},       {kpid::CTime, win::VT_FILETIME},
    {kpid::ATime, win::VT_FILETIME},    {kpid::MTime, win::VT_FILETIME},   {kpid::Encrypted, win::VT_BOOL},
    {kpid::CRC, win::VT_UI4},           {kpid::Method, win::VT_BSTR},      {kpid::QuzChunkSize, win::VT_UI8},
};
constexpr PropInfo kArchiveProps[] = {
    {kpid::Method, win::VT_BSTR},  {kpid::PhySize, win::VT_UI8},    {kpid::NumBlocks, win::VT_UI4},
    {kpid::IsVolume, win::VT_BOOL}, {kpid::NumVolumes, win::VT_UI4}, {kpid::Encrypted, win::VT_BOOL},
};

void SetBool(PROPVARIANT* v, bool b) {
  v->vt = win::VT_BOOL;
  v->boolVal = b ? win::VARIANT_TRUE : win::VARIANT_FALSE;
}
void SetU8(PROPVARIANT* v, uint64_t n) {
  v->vt = win::VT_UI8;
  v->uhVal.QuadPart = n;
}
void SetU4(PROPVARIANT* v, uint32_t n) {
  v->vt = win::VT_UI4;
  v->ulVal = n;
}
HRESULT SetText(PROPVARIANT* v, const std::u16string& s) {
  v->bstrVal = win::SysAllocString(s.c_str());
  if (!v->bstrVal) return win::E_OUTOFMEMORY;
  v->vt = win::VT_BSTR;
  return win::S_OK;
}
void SetTime(PROPVARIANT* v, const win::FILETIME& t) {
  if (t.dwLowDateTime == 0 && t.dwHighDateTime == 0) return;  // not stored
  v->vt = win::VT_FILETIME;
  v->filetime = t;
}

HRESULT Info(const PropInfo* table, uint32_t count, uint32_t index, BSTR* name, PROPID* id, VARTYPE* type) {
  if (index >= count) return win::E_INVALIDARG;
  if (name) *name = nullptr;
  if (id) *id = table[index].id;
  if (type) *type = table[index].type;
  return win::S_OK;
}

class QuzHandler final : public IInArchive, public win::RefCounted<QuzHandler> {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return win::E_POINTER;
    *out = nullptr;
    if (!Same(iid, win::IID_IUnknown) && !Same(iid, IID_IInArchive)) return win::E_NOINTERFACE;
    *out = static_cast<IInArchive*>(this);
    AddRef();
    return win::S_OK;
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }

  HRESULT Open(IInStream* stream, const uint64_t*, IArchiveOpenCallback* callback) override {
    Close();
    if (!stream) return win::E_INVALIDARG;
    try {
      auto adapter = std::make_unique<OpenAdapter>(callback);
      HRESULT hr = archive_.Open(std::make_unique<StreamFile>(stream), adapter.get());
      if (hr != win::S_OK) {
        archive_.Close();
        return hr;
      }
      callback_ = std::move(adapter);  // the archive asks it for passwords later
      open_ = true;
      return win::S_OK;
    } catch (const std::bad_alloc&) {
      archive_.Close();
      return win::E_OUTOFMEMORY;
    }
  }

  HRESULT Close() override {
    archive_.Close();
    callback_.reset();
    open_ = false;
    return win::S_OK;
  }

  HRESULT GetNumberOfItems(uint32_t* count) override {
    if (!count) return win::E_POINTER;
    *count = open_ ? static_cast<uint32_t>(archive_.items().size()) : 0;
    return win::S_OK;
  }

  HRESULT GetProperty(uint32_t index, PROPID id, PROPVARIANT* v) override {
    if (!v) return win::E_POINTER;
    win::PropVariantInit(v);
    if (!open_ || index >= archive_.items().size()) return win::E_INVALIDARG;
    const quz::Item& it = archive_.items()[index];
    switch (id) {
      case kpid::Path: return SetText(v, it.path);
      case kpid::IsDir: SetBool(v, it.isDir); break;
      case kpid::Size: if (!it.isDir) SetU8(v, it.size); break;
      case kpid::PackSize: if (!it.isDir) SetU8(v, it.packedSize); break;
      case kpid::Attrib: SetU4(v, it.attributes); break;
      case kpid::CTime: SetTime(v, it.ctime); break;
      case kpid::ATime: SetTime(v, it.atime); break;
      case kpid::MTime: SetTime(v, it.mtime); break;
      case kpid::Encrypted: SetBool(v, it.encrypted()); break;
      case kpid::CRC: if (it.crcDefined) SetU4(v, ~it.crc); break;  // stored complemented
      case kpid::Method: if (it.hasData) return SetText(v, quz::ItemMethod(it)); break;
      case kpid::SplitBefore: SetBool(v, it.splitBefore); break;
      case kpid::SplitAfter: SetBool(v, it.splitAfter); break;
      case kpid::QuzChunkSize: if (it.hasData) SetU8(v, it.chunkSize); break;
      default: break;
    }
    return win::S_OK;
  }

  HRESULT GetArchiveProperty(PROPID id, PROPVARIANT* v) override {
    if (!v) return win::E_POINTER;
    win::PropVariantInit(v);
    if (!open_) return win::S_OK;
    switch (id) {
      case kpid::Method: {
        std::u16string m = quz::ArchiveMethod(archive_.chains());
        if (!m.empty()) return SetText(v, m);
        break;
      }
      case kpid::PhySize: SetU8(v, archive_.packedSize()); break;
      case kpid::NumBlocks: SetU4(v, static_cast<uint32_t>(archive_.chains().size())); break;
      case kpid::IsVolume: SetBool(v, archive_.isVolumeSet()); break;
      case kpid::NumVolumes: if (archive_.isVolumeSet()) SetU4(v, archive_.partCount()); break;
      case kpid::Encrypted: SetBool(v, (archive_.headerCoding() & quz::kCoderEncrypted) != 0); break;
      default: break;
    }
    return win::S_OK;
  }

  HRESULT GetNumberOfProperties(uint32_t* count) override {
    if (!count) return win::E_POINTER;
    *count = std::size(kItemProps);
    return win::S_OK;
  }
  HRESULT GetPropertyInfo(uint32_t index, BSTR* name, PROPID* id, VARTYPE* type) override {
    return Info(kItemProps, std::size(kItemProps), index, name, id, type);
  }
  HRESULT GetNumberOfArchiveProperties(uint32_t* count) override {
    if (!count) return win::E_POINTER;
    *count = std::size(kArchiveProps);
    return win::S_OK;
  }
  HRESULT GetArchivePropertyInfo(uint32_t index, BSTR* name, PROPID* id, VARTYPE* type) override {
    return Info(kArchiveProps, std::size(kArchiveProps), index, name, id, type);
  }

  HRESULT Extract(const uint32_t* indices, uint32_t count, int32_t testMode, IArchiveExtractCallback* cb) override {
    if (!cb) return win::E_INVALIDARG;
    if (!open_) return win::E_FAIL;
    try {
      return ExtractItems(indices, count, testMode, cb);
    } catch (const std::bad_alloc&) {
      return win::E_OUTOFMEMORY;
    } catch (...) {
      return win::E_FAIL;
    }
  }

 private:
  friend class win::RefCounted<QuzHandler>;
  ~QuzHandler() = default;

  HRESULT ExtractItems(const uint32_t* indices, uint32_t count, int32_t testMode, IArchiveExtractCallback* cb) {
    const auto& items = archive_.items();
    std::vector<uint32_t> all;
    if (count == 0xFFFFFFFF) {
      for (uint32_t i = 0; i < items.size(); ++i) all.push_back(i);
      indices = all.data();
      count = static_cast<uint32_t>(all.size());
    }
    if (count && !indices) return win::E_INVALIDARG;
    uint64_t total = 0;
    for (uint32_t k = 0; k < count; ++k) {
      if (indices[k] >= items.size()) return win::E_INVALIDARG;
      total += items[indices[k]].size;
    }
    HRESULT hr = cb->SetTotal(total);
    if (hr != win::S_OK) return hr;

    win::ComPtr<ICryptoGetTextPassword> asker;
    cb->QueryInterface(IID_ICryptoGetTextPassword, asker.put_void());
    ExtractPassword password(asker.get());

    uint64_t completed = 0;
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t index = indices[k];
      const quz::Item& it = items[index];
      int32_t ask = testMode ? extract::kTest : extract::kExtract;
      win::ComPtr<ISequentialOutStream> out;
      hr = cb->GetStream(index, out.put(), ask);
      if (hr != win::S_OK) return hr;
      if (!out && ask == extract::kExtract) ask = extract::kSkip;  // the caller does not want it
      hr = cb->PrepareOperation(ask);
      if (hr != win::S_OK) return hr;

      int32_t result = extract::kOK;
      if (ask != extract::kSkip && !it.isDir && it.size > 0) {
        StreamSink sink(out.get(), cb, completed);
        int32_t r = quz::kResultOk;
        hr = archive_.Extract(index, &sink, asker ? &password : nullptr, &r);
        if (sink.failed() || hr == win::E_ABORT) return win::FAILED(hr) ? hr : win::E_FAIL;
        if (hr == win::S_FALSE)
          result = extract::kUnsupportedMethod;  // no coder chain of the archive fits the item
        else if (win::FAILED(hr))
          result = extract::kDataError;  // unreadable file or a missing password: this item only
        else
          result = r == quz::kResultOk ? extract::kOK : r == quz::kResultCrcError ? extract::kCRCError
                                                                                  : extract::kDataError;
      }
      completed += it.size;
      out.reset();
      hr = cb->SetOperationResult(result);
      if (hr != win::S_OK) return hr;
      hr = cb->SetCompleted(&completed);
      if (hr != win::S_OK) return hr;
    }
    return win::S_OK;
  }

  quz::Archive archive_;
  std::unique_ptr<OpenAdapter> callback_;
  bool open_ = false;
};

}  // namespace

HRESULT CreateQuzHandler(int, const GUID&, const GUID& iid, void** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  auto* h = new (std::nothrow) QuzHandler();
  if (!h) return win::E_OUTOFMEMORY;
  HRESULT hr = h->QueryInterface(iid, out);
  h->Release();
  return hr;
}

}  // namespace sevenzip::standin
