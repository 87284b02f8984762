// Quz: the stand-in's own handler of Quz archives, quz::Archive behind IInArchive and
// quz::WriteArchive behind IOutArchive. Streams and callbacks of the caller are adapted to the
// library's InFile / OutFile / OpenCallback / ItemSink / DataSource. The "Quz" (open) and "quz"
// (update) rows make the same object, so an opened archive can be updated by its own handler.
#include "standin.h"

#include <quzformat.h>

#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include <win/string.h>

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

// An IOutStream written at positions (the writer fills chunk tables in behind the chunks).
class StreamOutFile final : public quz::OutFile {
 public:
  explicit StreamOutFile(IOutStream* stream) : stream_(stream) {}
  HRESULT WriteAt(uint64_t pos, const void* data, size_t size) override {
    HRESULT hr = stream_->Seek(static_cast<int64_t>(pos), STREAM_SEEK_SET, nullptr);
    if (hr != win::S_OK) return win::FAILED(hr) ? hr : win::E_FAIL;
    auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
      uint32_t want = size > 0x40000000 ? 0x40000000u : static_cast<uint32_t>(size);
      uint32_t done = 0;
      hr = stream_->Write(p, want, &done);
      if (hr != win::S_OK) return win::FAILED(hr) ? hr : win::E_FAIL;
      if (done == 0) return win::E_FAIL;
      p += done;
      size -= done;
    }
    return win::S_OK;
  }
  HRESULT SetSize(uint64_t size) override { return stream_->SetSize(size); }

 private:
  IOutStream* stream_;
};

class UpdateTarget final : public quz::WriteTarget {
 public:
  UpdateTarget(IOutStream* out, IArchiveUpdateCallback* cb) : file_(out), cb_(cb) {}
  HRESULT GetVolume(uint32_t index, quz::OutFile** out) override {
    if (index != 0) return win::E_NOTIMPL;
    *out = &file_;
    return win::S_OK;
  }
  HRESULT SetTotal(uint64_t total) override { return cb_->SetTotal(total); }
  HRESULT SetCompleted(uint64_t done) override { return cb_->SetCompleted(&done); }

 private:
  StreamOutFile file_;
  IArchiveUpdateCallback* cb_;
};

// A new item's contents, asked from the update callback when the writer first reads them.
class UpdateSource final : public quz::DataSource {
 public:
  UpdateSource(IArchiveUpdateCallback* cb, uint32_t index) : cb_(cb), index_(index) {}
  HRESULT Read(void* data, size_t size, size_t* got) override {
    *got = 0;
    if (done_) return win::S_OK;
    if (!stream_) {
      HRESULT hr = cb_->GetStream(index_, stream_.put());
      if (hr != win::S_OK) return win::FAILED(hr) ? hr : win::E_FAIL;
      if (!stream_) return win::E_FAIL;  // a file with a size has contents
    }
    uint32_t want = size > 0x40000000 ? 0x40000000u : static_cast<uint32_t>(size);
    uint32_t n = 0;
    HRESULT hr = stream_->Read(data, want, &n);
    if (hr != win::S_OK) return win::FAILED(hr) ? hr : win::E_FAIL;
    *got = n;
    if (n == 0) {
      done_ = true;
      stream_.reset();
      return cb_->SetOperationResult(update::kOK);
    }
    return win::S_OK;
  }

 private:
  IArchiveUpdateCallback* cb_;
  uint32_t index_;
  win::ComPtr<ISequentialInStream> stream_;
  bool done_ = false;
};

HRESULT NumberValue(const PROPVARIANT& v, uint32_t* n) {
  if (v.vt == win::VT_UI4) {
    *n = v.ulVal;
    return win::S_OK;
  }
  if (v.vt == win::VT_BSTR && v.bstrVal) {
    std::u16string s = v.bstrVal;
    uint64_t value = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
      value = value * 10 + (s[i] - u'0');
      if (value > 0xFFFFFFFFu) return win::E_INVALIDARG;
    }
    if (i == 0) return win::E_INVALIDARG;
    int shift = 0;
    if (i + 1 == s.size()) {
      char16_t unit = s[i] | 0x20;
      shift = unit == u'b' ? 0 : unit == u'k' ? 10 : unit == u'm' ? 20 : unit == u'g' ? 30 : -1;
      if (shift < 0) return win::E_INVALIDARG;
    } else if (i != s.size()) {
      return win::E_INVALIDARG;
    }
    value <<= shift;
    if (value > 0xFFFFFFFFu) return win::E_INVALIDARG;
    *n = static_cast<uint32_t>(value);
    return win::S_OK;
  }
  return win::E_INVALIDARG;
}

HRESULT SwitchValue(const PROPVARIANT& v, bool* on) {
  if (v.vt == win::VT_EMPTY) *on = true;
  else if (v.vt == win::VT_BOOL) *on = v.boolVal != 0;
  else if (v.vt == win::VT_UI4) *on = v.ulVal != 0;
  else if (v.vt == win::VT_BSTR && v.bstrVal && (win::EqualsNoCase(v.bstrVal, u"on") || win::EqualsNoCase(v.bstrVal, u"+")))
    *on = true;
  else if (v.vt == win::VT_BSTR && v.bstrVal && (win::EqualsNoCase(v.bstrVal, u"off") || win::EqualsNoCase(v.bstrVal, u"-")))
    *on = false;
  else
    return win::E_INVALIDARG;
  return win::S_OK;
}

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

class QuzHandler final : public IInArchive,
                         public IOutArchive,
                         public ISetProperties,
                         public win::RefCounted<QuzHandler> {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return win::E_POINTER;
    *out = nullptr;
    if (Same(iid, win::IID_IUnknown) || Same(iid, IID_IInArchive))
      *out = static_cast<IInArchive*>(this);
    else if (Same(iid, IID_IOutArchive))
      *out = static_cast<IOutArchive*>(this);
    else if (Same(iid, IID_ISetProperties))
      *out = static_cast<ISetProperties*>(this);
    else
      return win::E_NOINTERFACE;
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

  // Options: x level (0 stores), d chunk size (a power of two or its exponent; kept within
  // 32 KiB..2 MiB by the writer), fb LZMA fast bytes, mt threads, he encrypted headers.
  HRESULT SetProperties(const char16_t* const* names, const PROPVARIANT* values, uint32_t count) override {
    if (count && (!names || !values)) return win::E_INVALIDARG;
    quz::WriterSettings s = settings_;
    for (uint32_t i = 0; i < count; ++i) {
      if (!names[i]) return win::E_INVALIDARG;
      std::u16string name = names[i];
      const PROPVARIANT& v = values[i];
      uint32_t n = 0;
      if (win::EqualsNoCase(name.c_str(), u"x")) {
        if (NumberValue(v, &n) != win::S_OK || n > 9) return win::E_INVALIDARG;
        s.level = static_cast<int>(n);
      } else if (win::EqualsNoCase(name.c_str(), u"d")) {
        if (NumberValue(v, &n) != win::S_OK || n == 0) return win::E_INVALIDARG;
        int log = 0;
        if (n <= 32 && v.vt == win::VT_UI4) {
          log = static_cast<int>(n);  // "d=20" is the exponent
        } else {
          while (log < 31 && (1u << (log + 1)) <= n) ++log;  // a size rounds down to a power of two
        }
        s.chunkLog = log;
      } else if (win::EqualsNoCase(name.c_str(), u"fb")) {
        if (NumberValue(v, &n) != win::S_OK || n < 5 || n > 273) return win::E_INVALIDARG;
        s.fastBytes = static_cast<int>(n);
      } else if (win::EqualsNoCase(name.c_str(), u"mt")) {
        bool on = false;
        if (NumberValue(v, &n) == win::S_OK) {
          s.threads = n == 0 ? 1 : std::min<uint32_t>(n, 256);
        } else if (SwitchValue(v, &on) == win::S_OK) {
          unsigned cores = std::thread::hardware_concurrency();
          s.threads = on ? (cores ? cores : 1) : 1;
        } else {
          return win::E_INVALIDARG;
        }
      } else if (win::EqualsNoCase(name.c_str(), u"he")) {
        bool on = false;
        if (SwitchValue(v, &on) != win::S_OK) return win::E_INVALIDARG;
        s.encryptHeaders = on;
      } else {
        return win::E_INVALIDARG;
      }
    }
    settings_ = s;
    return win::S_OK;
  }

  HRESULT GetFileTimeType(uint32_t* type) override {
    if (!type) return win::E_POINTER;
    *type = 0;  // FILETIME precision
    return win::S_OK;
  }

  HRESULT UpdateItems(ISequentialOutStream* out, uint32_t count, IArchiveUpdateCallback* cb) override {
    if (!out || !cb) return win::E_INVALIDARG;
    try {
      return Update(out, count, cb);
    } catch (const std::bad_alloc&) {
      return win::E_OUTOFMEMORY;
    } catch (...) {
      return win::E_FAIL;
    }
  }

 private:
  friend class win::RefCounted<QuzHandler>;
  ~QuzHandler() = default;

  HRESULT Update(ISequentialOutStream* out, uint32_t count, IArchiveUpdateCallback* cb) {
    win::ComPtr<IOutStream> seekable;
    if (out->QueryInterface(IID_IOutStream, seekable.put_void()) != win::S_OK || !seekable)
      return win::E_NOTIMPL;  // chunk tables are written behind their chunks

    quz::WriterSettings settings = settings_;
    win::ComPtr<ICryptoGetTextPassword2> asker;
    cb->QueryInterface(IID_ICryptoGetTextPassword2, asker.put_void());
    if (asker) {
      int32_t defined = 0;
      BSTR text = nullptr;
      HRESULT hr = asker->CryptoGetTextPassword2(&defined, &text);
      if (hr == win::S_OK && defined) {
        settings.hasPassword = true;
        settings.password = text ? text : u"";
      }
      win::SysFreeString(text);
      if (hr != win::S_OK) return win::FAILED(hr) ? hr : win::E_ABORT;
    }
    if (!settings.hasPassword) settings.encryptHeaders = false;

    std::vector<quz::NewItem> items;
    std::vector<std::unique_ptr<UpdateSource>> sources;
    const auto& old = archive_.items();
    for (uint32_t i = 0; i < count; ++i) {
      int32_t newData = 0, newProps = 0;
      uint32_t inArchive = 0xFFFFFFFF;
      HRESULT hr = cb->GetUpdateItemInfo(i, &newData, &newProps, &inArchive);
      if (hr != win::S_OK) return win::FAILED(hr) ? hr : win::E_FAIL;
      bool kept = open_ && inArchive < old.size();
      if ((!newData || !newProps) && !kept) return win::E_INVALIDARG;
      quz::NewItem it;
      if (kept) {
        const quz::Item& o = old[inArchive];
        it.path = o.path;
        it.attributes = o.attributes;
        it.ctime = o.ctime, it.atime = o.atime, it.mtime = o.mtime;
        it.size = o.size;
      }
      if (newProps) {
        if (ItemBool(cb, i, kpid::IsAnti)) continue;  // a deletion: the item is left out
        PROPVARIANT v;
        win::PropVariantInit(&v);
        hr = cb->GetProperty(i, kpid::Path, &v);
        if (hr != win::S_OK) return win::FAILED(hr) ? hr : win::E_FAIL;
        if (v.vt != win::VT_BSTR || !v.bstrVal || !*v.bstrVal) {
          win::PropVariantClear(&v);
          return win::E_INVALIDARG;
        }
        it.path = v.bstrVal;
        win::PropVariantClear(&v);
        bool dir = ItemBool(cb, i, kpid::IsDir);
        if (cb->GetProperty(i, kpid::Attrib, &v) == win::S_OK && v.vt == win::VT_UI4) it.attributes = v.ulVal;
        win::PropVariantClear(&v);
        if (dir) it.attributes |= quz::kAttribDirectory;
        else it.attributes &= ~quz::kAttribDirectory;
        ItemTime(cb, i, kpid::CTime, &it.ctime);
        ItemTime(cb, i, kpid::ATime, &it.atime);
        ItemTime(cb, i, kpid::MTime, &it.mtime);
      }
      bool dir = (it.attributes & quz::kAttribDirectory) != 0;
      if (newData) {
        it.size = 0;
        if (!dir) {
          PROPVARIANT v;
          win::PropVariantInit(&v);
          hr = cb->GetProperty(i, kpid::Size, &v);
          if (hr != win::S_OK) return win::FAILED(hr) ? hr : win::E_FAIL;
          if (v.vt == win::VT_UI8) it.size = v.uhVal.QuadPart;
          else if (v.vt == win::VT_UI4) it.size = v.ulVal;
          win::PropVariantClear(&v);
          sources.push_back(std::make_unique<UpdateSource>(cb, i));
          it.data = sources.back().get();
        }
      } else if (!dir) {
        it.keepFrom = &archive_;
        it.keepIndex = inArchive;
      }
      items.push_back(std::move(it));
    }
    UpdateTarget target(seekable.get(), cb);
    return quz::WriteArchive(items, settings, &target);
  }

  static bool ItemBool(IArchiveUpdateCallback* cb, uint32_t i, PROPID id) {
    PROPVARIANT v;
    win::PropVariantInit(&v);
    bool yes = cb->GetProperty(i, id, &v) == win::S_OK && v.vt == win::VT_BOOL && v.boolVal != 0;
    win::PropVariantClear(&v);
    return yes;
  }
  static void ItemTime(IArchiveUpdateCallback* cb, uint32_t i, PROPID id, win::FILETIME* t) {
    PROPVARIANT v;
    win::PropVariantInit(&v);
    if (cb->GetProperty(i, id, &v) == win::S_OK && v.vt == win::VT_FILETIME) *t = v.filetime;
    win::PropVariantClear(&v);
  }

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
  quz::WriterSettings settings_;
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
