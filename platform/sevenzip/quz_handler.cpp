// Quz: the stand-in's own handler of Quz archives, quz::Archive behind IInArchive and
// quz::WriteArchive behind IOutArchive. Streams and callbacks of the caller are adapted to the
// library's InFile / OutFile / OpenCallback / ItemSink / DataSource. The "Quz" (open) and "quz"
// (update) rows make the same object, so an opened archive can be updated by its own handler.
#include "standin.h"

#include <jxguard.h>
#include <jxobject.h>
#include <quzformat.h>
#include <sevenzip_expand.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include <win/string.h>

namespace sevenzip::standin {

namespace {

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
    cb->QueryInterface(IID_IExpandOpenCallback, expand_.put_void());
  }
  // The extra block goes to the host; one that cannot be read is only a warning.
  void Report(const quz::Archive& archive) {
    if (!expand_) return;
    if (archive.extraBlockResult() == win::S_OK)
      expand_->SetExtraBlock(archive.extraBlock().data(), static_cast<uint32_t>(archive.extraBlock().size()));
    else if (archive.extraBlockResult() == quz::QUZ_W_EXTRA_BLOCK)
      expand_->ReportOpenError(expand_code::kQuzCommentWarning);
  }
  HRESULT GetPassword(std::u16string* password) override { return AskPassword(password_.get(), password); }
  // The host learns that the archive is a set (it is then not written back in place) and may
  // ask to keep the items whose other pieces are missing: a mount answers 1 and drops them.
  void OnVolumeSet(bool* keepPartialItems) override {
    if (!expand_) return;
    expand_->SetRemoteSource(1);
    uint32_t mode = 1;
    expand_->GetMountMode(&mode);
    *keepPartialItems = mode == 0;
  }
  HRESULT GetVolumeName(std::u16string* name) override {
    if (!volume_) return win::E_NOTIMPL;
    PROPVARIANT v;
    win::PropVariantInit(&v);
    HRESULT hr = volume_->GetProperty(kpid::Name, &v);
    bool ok = hr == win::S_OK && v.vt == win::VT_BSTR && v.bstrVal;
    if (ok) name->assign(v.bstrVal);
    win::PropVariantClear(&v);
    if (ok) return win::S_OK;
    return win::FAILED(hr) ? hr : win::S_FALSE;  // no name to find the other parts by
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
  win::ComPtr<IExpandOpenCallback> expand_;
};

class FixedPassword final : public quz::PasswordSource {
 public:
  explicit FixedPassword(const std::u16string& password) : password_(password) {}
  HRESULT GetPassword(std::u16string* password) override {
    *password = password_;
    return win::S_OK;
  }

 private:
  const std::u16string& password_;
};

class ExtractPassword final : public quz::PasswordSource {
 public:
  explicit ExtractPassword(ICryptoGetTextPassword* source) : source_(source) {}
  HRESULT GetPassword(std::u16string* password) override { return AskPassword(source_, password); }

 private:
  ICryptoGetTextPassword* source_;
};

// Writes an item to the caller's stream (none: nothing is written) and, given the callback,
// reports progress per chunk.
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
      if (hr == expand_code::kStopDecoding && ranged_) return quz::QUZ_S_STOP;  // the range is complete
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
    if (ranged_ || !cb_) return win::S_OK;  // a mounted read or an extraction: no progress here
    uint64_t at = base_ + done;
    HRESULT hr = cb_->SetCompleted(&at);
    if (hr != win::S_OK) failed_ = true;
    return hr;
  }
  // True when the failure came from the caller (stream or progress), not from the archive.
  bool failed() const { return failed_; }
  void SetRanged() { ranged_ = true; }

 private:
  ISequentialOutStream* out_;
  IArchiveExtractCallback* cb_;
  uint64_t base_;
  bool failed_ = false;
  bool ranged_ = false;
};

// An IOutStream written at positions (the writer fills chunk tables in behind the chunks).
// shift: bytes the writer leaves for a self-extractor head that the caller's stream already
// hides (its position 0 is the archive start), taken off every position.
class StreamOutFile final : public quz::OutFile {
 public:
  StreamOutFile(IOutStream* stream, uint64_t shift, uint64_t* written = nullptr)
      : stream_(Ref(stream)), shift_(shift), written_(written) {}
  HRESULT WriteAt(uint64_t pos, const void* data, size_t size) override {
    if (pos < shift_ || pos - shift_ > INT64_MAX) return win::E_INVALIDARG;
    if (written_) *written_ += size;
    HRESULT hr = stream_->Seek(static_cast<int64_t>(pos - shift_), STREAM_SEEK_SET, nullptr);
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
  HRESULT SetSize(uint64_t size) override {
    if (size < shift_) return win::E_INVALIDARG;
    return stream_->SetSize(size - shift_);
  }

 private:
  win::ComPtr<IOutStream> stream_;
  uint64_t shift_;
  uint64_t* written_;
};

// Where the writer's files go: index 0 (one file) to the stream given to UpdateItems, or else
// to the callback's volume stream 0; the parts 1, 2, ... of a volume set to its volume streams.
// Every stream stays referenced until the writer is done: it fills chunk tables in behind their
// chunks, possibly in an earlier part.
class UpdateTarget final : public quz::WriteTarget {
 public:
  UpdateTarget(IOutStream* single, IArchiveUpdateCallback* cb, IArchiveUpdateCallback2* volumes, uint64_t shift,
               bool progress)
      : single_(single), cb_(cb), volumes_(volumes), shift_(shift), progress_(progress) {
    if (progress_) cb_->QueryInterface(IID_ICompressProgressInfo, ratio_.put_void());
  }
  HRESULT GetVolume(uint32_t index, quz::OutFile** out) override {
    *out = nullptr;
    win::ComPtr<IOutStream> stream;
    if (index == 0 && single_) {
      stream = Ref(single_);
    } else {
      if (!volumes_) return win::E_NOTIMPL;
      win::ComPtr<ISequentialOutStream> seq;
      HRESULT hr = volumes_->GetVolumeStream(index, seq.put());
      if (hr != win::S_OK) return win::FAILED(hr) ? hr : win::E_FAIL;
      if (!seq) return win::E_FAIL;
      if (seq->QueryInterface(IID_IOutStream, stream.put_void()) != win::S_OK || !stream)
        return win::E_NOTIMPL;  // chunk tables are written behind their chunks
    }
    // The head's room is before the archive start of the first file only.
    files_.push_back(std::make_unique<StreamOutFile>(stream.get(), index <= 1 ? shift_ : 0, &written_));
    *out = files_.back().get();
    return win::S_OK;
  }
  HRESULT SetTotal(uint64_t total) override { return progress_ ? cb_->SetTotal(total) : win::S_OK; }
  HRESULT SetCompleted(uint64_t done) override {
    if (!progress_) return win::S_OK;
    // Bytes read against bytes written, for the caller's compression ratio.
    if (ratio_) ratio_->SetRatioInfo(&done, &written_);
    return cb_->SetCompleted(&done);
  }

 private:
  win::ComPtr<ICompressProgressInfo> ratio_;
  uint64_t written_ = 0;
  IOutStream* single_;
  IArchiveUpdateCallback* cb_;
  IArchiveUpdateCallback2* volumes_;
  uint64_t shift_;
  bool progress_;
  std::vector<std::unique_ptr<StreamOutFile>> files_;
};

// A new item's contents, asked from the update callback when the writer first reads them.
class UpdateSource final : public quz::DataSource {
 public:
  UpdateSource(IArchiveUpdateCallback* cb, uint32_t index) : cb_(cb), index_(index) {}
  // S_FALSE from the callback: the source could not be opened and was reported; the item is
  // stored without data and ends with an error result, as the other writers do.
  HRESULT Open() override {
    if (stream_ || done_) return win::S_OK;
    HRESULT hr = cb_->GetStream(index_, stream_.put());
    if (hr == win::S_FALSE || (hr == win::S_OK && !stream_)) {
      done_ = true;
      stream_.reset();
      HRESULT reported = cb_->SetOperationResult(update::kError);
      return win::FAILED(reported) ? reported : win::S_FALSE;
    }
    if (hr != win::S_OK) {
      done_ = true;
      stream_.reset();
      cb_->SetOperationResult(update::kError);
      return win::FAILED(hr) ? hr : win::E_FAIL;
    }
    return win::S_OK;
  }
  HRESULT Read(void* data, size_t size, size_t* got) override {
    *got = 0;
    if (done_) return win::S_OK;
    if (!stream_) {
      HRESULT hr = cb_->GetStream(index_, stream_.put());
      if (hr != win::S_OK || !stream_) {
        // A file with a size has contents: without them the archive would be wrong.
        done_ = true;
        stream_.reset();
        cb_->SetOperationResult(update::kError);
        return win::FAILED(hr) ? hr : win::E_FAIL;
      }
    }
    uint32_t want = size > 0x40000000 ? 0x40000000u : static_cast<uint32_t>(size);
    uint32_t n = 0;
    HRESULT hr = stream_->Read(data, want, &n);
    if (hr != win::S_OK) {
      done_ = true;
      stream_.reset();
      cb_->SetOperationResult(update::kError);  // the item that failed, before the update ends
      return win::FAILED(hr) ? hr : win::E_FAIL;
    }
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
// The listed properties; GetProperty and GetArchiveProperty answer more. The chunk size is
// listed as 32-bit (what a chunk can be) and answered as 64-bit, which the mount check expects.
constexpr PropInfo kItemProps[] = {
    {kpid::Path, win::VT_BSTR},          {kpid::Size, win::VT_UI8},         {kpid::PackSize, win::VT_UI8},
    {kpid::MTime, win::VT_FILETIME},     {kpid::CTime, win::VT_FILETIME},   {kpid::ATime, win::VT_FILETIME},
    {kpid::Attrib, win::VT_UI4},         {kpid::QuzChunkSize, win::VT_UI4}, {kpid::Encrypted, win::VT_BOOL},
    {kpid::SplitBefore, win::VT_BOOL},   {kpid::SplitAfter, win::VT_BOOL},
};
constexpr PropInfo kArchiveProps[] = {
    {kpid::Method, win::VT_BSTR},
    {kpid::Solid, win::VT_BOOL},
    {kpid::NumBlocks, win::VT_UI4},
};
// Packed stream k of a block: 0x10000 + k, answered by the block's first item.
constexpr PROPID kPackedStream0 = 0x10000;

// The extra block as text: the comment is UTF-16LE and may end in a NUL. A signature page
// record reads as whatever text its bytes make; the host gets the bytes themselves.
std::u16string CommentText(const std::vector<uint8_t>& block) {
  std::u16string text;
  for (size_t i = 0; i + 1 < block.size(); i += 2) {
    char16_t c = static_cast<char16_t>(block[i] | (block[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

// The caller's archive file as the in-place change reads and writes it.
class ModifyFile final : public quz::File {
 public:
  ModifyFile(IInStream* in, IOutStream* out) : reader_(in), out_(Ref(out)) {}
  HRESULT ReadAt(uint64_t pos, void* data, size_t size, size_t* got) override {
    return reader_.ReadAt(pos, data, size, got);
  }
  HRESULT GetSize(uint64_t* size) override { return reader_.GetSize(size); }
  HRESULT WriteAt(uint64_t pos, const void* data, size_t size) override {
    StreamOutFile writer(out_.get(), 0);
    return writer.WriteAt(pos, data, size);
  }
  HRESULT SetSize(uint64_t size) override { return out_->SetSize(size); }

 private:
  StreamFile reader_;
  win::ComPtr<IOutStream> out_;
};

// The modify callback as the library asks it: the password, then the new block.
class ModifyAdapter final : public quz::ModifyCallback {
 public:
  ModifyAdapter(ICryptoGetTextPassword* password, IExpandModifyDataCallback* data)
      : password_(password), data_(data) {}
  HRESULT GetPassword(std::u16string* password) override { return AskPassword(password_, password); }
  HRESULT GetNewBlock(const std::vector<uint8_t>& current, std::vector<uint8_t>* replacement) override {
    const void* data = current.data();
    uint32_t size = static_cast<uint32_t>(current.size());
    HRESULT hr = data_->GetModifyData(current.data(), size, &data, &size);
    if (win::FAILED(hr)) return hr;
    if (hr != win::S_OK) {
      unchanged_ = true;
      return win::E_ABORT;  // nothing is written before the new block is known
    }
    if (size && !data) return win::E_INVALIDARG;
    const auto* p = static_cast<const uint8_t*>(data);
    replacement->assign(p, p + size);
    return win::S_OK;
  }
  bool unchanged() const { return unchanged_; }

 private:
  ICryptoGetTextPassword* password_;
  IExpandModifyDataCallback* data_;
  bool unchanged_ = false;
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
                         public ISetCompressCodecsInfo,
                         public IExpandModifyArchive,
                         public jx::ObjectBase {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(this, iid, out,
                                       {{&IID_IInArchive, static_cast<IInArchive*>(this)},
                                        {&IID_IOutArchive, static_cast<IOutArchive*>(this)},
                                        {&IID_ISetProperties, static_cast<ISetProperties*>(this)},
                                        {&IID_ISetCompressCodecsInfo, static_cast<ISetCompressCodecsInfo*>(this)},
                                        {&IID_IExpandModifyArchive, static_cast<IExpandModifyArchive*>(this)}},
                                       jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }

  HRESULT Open(IInStream* stream, const uint64_t*, IArchiveOpenCallback* callback) override {
    Close();
    if (!stream || !callback) return win::E_INVALIDARG;
    try {
      // The format records no end of its own: the archive is the whole file it was opened from.
      physSize_ = 0;
      stream->Seek(0, STREAM_SEEK_END, &physSize_);
      auto adapter = std::make_unique<OpenAdapter>(callback);
      HRESULT hr = archive_.Open(std::make_unique<StreamFile>(stream), adapter.get());
      if (hr != win::S_OK) {
        archive_.Close();
        return hr;
      }
      adapter->Report(archive_);
      callback_ = std::move(adapter);  // the archive asks it for passwords later
      IndexBlocks();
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
    block_.clear();
    blockFirst_.clear();
    blockPacked_.clear();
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
    if (id >= kPackedStream0 && id < kPackedStream0 + 0x10000) {
      // A block has one packed stream: the chunks of its items.
      int32_t b = block_[index];
      if (id == kPackedStream0 && b >= 0 && blockFirst_[b] == index) SetU8(v, blockPacked_[b]);
      return win::S_OK;
    }
    switch (id) {
      case kpid::Path: if (!it.path.empty()) return SetText(v, it.path); break;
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
      case kpid::IsAnti: SetBool(v, false); break;
      case kpid::Block: if (block_[index] >= 0) SetU4(v, static_cast<uint32_t>(block_[index])); break;
      // Every item answers: the mount check refuses an archive with an item that does not.
      case kpid::QuzChunkSize: SetU8(v, it.hasData ? it.chunkSize : 0); break;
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
      case kpid::PhySize: SetU8(v, physSize_); break;
      case kpid::NumBlocks: SetU4(v, static_cast<uint32_t>(archive_.chains().size())); break;
      case kpid::Solid: SetBool(v, archive_.items().size() > 1); break;
      case kpid::ErrorFlags: {
        uint32_t damage = archive_.setDamage(), flags = 0;
        if (damage & quz::kSetStartMissing) flags |= arc_error::UnavailableStart;
        if (damage & (quz::kSetPartMissing | quz::kSetPartDamaged | quz::kSetPartForeign))
          flags |= arc_error::UnexpectedEnd;
        if (flags) SetU4(v, flags);
        break;
      }
      case kpid::Error: {
        // Items in a lost part are not listed at all: the user hears which part to look for.
        const std::u16string& part = archive_.setDamagedPart();
        if (archive_.setDamage() == 0 || part.empty()) break;
        size_t slash = part.find_last_of(u"\\/");
        std::u16string file = slash == std::u16string::npos ? part : part.substr(slash + 1);
        uint32_t damage = archive_.setDamage();
        if (damage & quz::kSetPartForeign) return SetText(v, u"Volume of another archive: " + file);
        bool damaged = (damage & quz::kSetPartDamaged) != 0;
        return SetText(v, (damaged ? u"Volume cut short or damaged: " : u"Missing volume: ") + file);
      }
      case kpid::IsVolume: SetBool(v, archive_.isVolumeSet()); break;
      case kpid::NumVolumes: if (archive_.isVolumeSet()) SetU4(v, archive_.partCount()); break;
      case kpid::Encrypted: SetBool(v, (archive_.headerCoding() & quz::kCoderEncrypted) != 0); break;
      case kpid::Comment:
        if (archive_.extraBlockResult() == win::S_OK) {
          std::u16string text = CommentText(archive_.extraBlock());
          if (!text.empty()) return SetText(v, text);
        }
        break;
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
    return jx::Guarded([&] { return ExtractItems(indices, count, testMode, cb); });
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

  // The handler's coders are its own; the table is kept for the handler's lifetime only.
  HRESULT SetCompressCodecsInfo(ICompressCodecsInfo* info) override {
    codecs_ = Ref(info);
    return win::S_OK;
  }

  // Replaces the extra block (comment or signature page) of a single archive in place.
  HRESULT ModifyArchive(IInStream* file, IUnknown* callback) override {
    if (!file || !callback) return win::E_INVALIDARG;
    try {
      win::ComPtr<IOutStream> out;
      if (file->QueryInterface(IID_IOutStream, out.put_void()) != win::S_OK || !out) return win::E_INVALIDARG;
      win::ComPtr<IExpandModifyDataCallback> data;
      if (callback->QueryInterface(IID_IExpandModifyDataCallback, data.put_void()) != win::S_OK || !data)
        return win::E_NOINTERFACE;
      win::ComPtr<ICryptoGetTextPassword> password;
      callback->QueryInterface(IID_ICryptoGetTextPassword, password.put_void());
      ModifyFile f(file, out.get());
      ModifyAdapter adapter(password.get(), data.get());
      HRESULT hr = quz::ModifyExtraBlock(&f, &adapter);
      if (adapter.unchanged()) return win::S_FALSE;
      return hr;
    } catch (const std::bad_alloc&) {
      return win::E_OUTOFMEMORY;
    }
  }

  HRESULT GetFileTimeType(uint32_t* type) override {
    if (!type) return win::E_POINTER;
    *type = 0;  // FILETIME precision
    return win::S_OK;
  }

  // out: the archive in one file; null when the callback gives the volume streams.
  HRESULT UpdateItems(ISequentialOutStream* out, uint32_t count, IArchiveUpdateCallback* cb) override {
    if (!cb) return win::E_INVALIDARG;
    return jx::Guarded([&] { return Update(out, count, cb); });
  }

 private:
  ~QuzHandler() = default;

  // GetOtherFlag of IExpandUpdateCallback: 1 (a compress job, a write-back) when the handler
  // reports its own progress through SetTotal / SetCompleted; 0 (a conversion) when the items'
  // bytes are handed over by a reader that reports the progress of the same job to the same
  // host object, so the handler stays silent instead of mixing its counts into the reader's.
  HRESULT Update(ISequentialOutStream* out, uint32_t count, IArchiveUpdateCallback* cb) {
    // Parts are written as a whole; a set cannot be rewritten item by item.
    if (open_ && archive_.isVolumeSet()) return quz::QUZ_E_MULTI_VOLUME;
    win::ComPtr<IArchiveUpdateCallback2> volumes;
    cb->QueryInterface(IID_IArchiveUpdateCallback2, volumes.put_void());
    win::ComPtr<IExpandUpdateCallback> expand;
    cb->QueryInterface(IID_IExpandUpdateCallback, expand.put_void());

    quz::WriterSettings settings = settings_;
    if (volumes) {
      uint64_t size = UINT64_MAX;
      HRESULT hr = volumes->GetVolumeSize(0, &size);
      if (hr == win::S_OK && size != 0 && size != UINT64_MAX) settings.volumeSize = size;
      else if (win::FAILED(hr) && hr != win::E_NOTIMPL) return hr;
    }
    win::ComPtr<IOutStream> seekable;
    if (settings.volumeSize == UINT64_MAX) {
      if (out) {
        if (out->QueryInterface(IID_IOutStream, seekable.put_void()) != win::S_OK || !seekable)
          return win::E_NOTIMPL;  // chunk tables are written behind their chunks
      } else if (!volumes) {
        return win::E_INVALIDARG;
      }
    }
    bool progress = true;
    if (expand) {
      uint32_t size = 0;
      HRESULT hr = expand->GetComment(nullptr, &size);
      if (win::FAILED(hr)) return hr;
      if (hr == win::S_OK && size > 0) {
        std::vector<uint8_t> comment(size);
        uint32_t room = size;
        hr = expand->GetComment(comment.data(), &room);
        if (win::FAILED(hr)) return hr;
        if (hr == win::S_OK) settings.comment = std::move(comment);
      }
      uint32_t head = 0;
      hr = expand->GetVolumeValue(&head);
      if (win::FAILED(hr)) return hr;
      settings.firstOffset = hr == win::S_OK ? head : 0;
      progress = expand->GetOtherFlag() != 0;
    } else if (open_ && archive_.extraBlockResult() == win::S_OK) {
      settings.comment = archive_.extraBlock();  // a rewrite keeps the comment it cannot be told
    }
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
    // A rewrite keeps the archive's names as hidden as they were.
    if (open_ && (archive_.headerCoding() & quz::kCoderEncrypted)) settings.encryptHeaders = true;
    if (!settings.hasPassword) settings.encryptHeaders = false;
    // Kept encrypted items are proven and decoded with the password this update was given (a
    // write-back has the mount's); the writer falls back to the one the archive was opened with.
    FixedPassword keepPassword(settings.password);
    if (settings.hasPassword) settings.keepPassword = &keepPassword;

    std::vector<quz::NewItem> items;
    std::vector<std::unique_ptr<UpdateSource>> sources;
    std::vector<uint32_t> emptyFiles;  // new files without bytes: no stream is asked for them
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
          if (it.size == 0) {
            emptyFiles.push_back(i);
          } else {
            sources.push_back(std::make_unique<UpdateSource>(cb, i));
            it.data = sources.back().get();
          }
        }
      } else if (!dir) {
        it.keepFrom = &archive_;
        it.keepIndex = inArchive;
      }
      items.push_back(std::move(it));
    }
    UpdateTarget target(seekable.get(), cb, volumes.get(), settings.firstOffset, progress);
    HRESULT hr = quz::WriteArchive(items, settings, &target);
    if (hr != win::S_OK) return win::FAILED(hr) ? hr : win::E_FAIL;
    // Every new file gets its result; those with bytes had it when their stream ended.
    for (size_t k = 0; k < emptyFiles.size(); ++k) {
      hr = cb->SetOperationResult(update::kOK);
      if (win::FAILED(hr)) return hr;
    }
    return win::S_OK;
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

  // Ranged read of a mounted item: decoding starts at the chunk holding the range start; the
  // stream first hears the bytes before that chunk as writes without data, so its count of the
  // item's bytes stays right.
  HRESULT ExtractRange(const uint32_t* indices, uint32_t count, IArchiveExtractCallback* cb, IExpandExtractCallback* range) {
    const auto& items = archive_.items();
    if (count != 1 || !indices || indices[0] >= items.size()) return win::S_FALSE;
    const uint32_t index = indices[0];
    const quz::Item& it = items[index];
    if (it.isDir || !it.hasData || it.chunkSize == 0) return win::S_FALSE;
    const uint64_t from = range->GetRangeStart();
    win::ComPtr<ISequentialOutStream> out;
    HRESULT hr = cb->GetStream(index, out.put(), extract::kExtract);
    if (hr != win::S_OK) return hr;
    hr = cb->PrepareOperation(extract::kExtract);
    if (hr != win::S_OK) return hr;
    int32_t result = extract::kOK;
    if (out && from < it.size) {
      for (uint64_t skip = from / it.chunkSize * it.chunkSize; skip > 0;) {
        uint32_t n = skip > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(skip);
        uint32_t done = 0;
        hr = out->Write(nullptr, n, &done);
        if (hr == expand_code::kStopDecoding) return win::S_OK;
        if (hr != win::S_OK) return win::FAILED(hr) ? hr : win::E_FAIL;
        skip -= n;
      }
      win::ComPtr<ICryptoGetTextPassword> asker;
      cb->QueryInterface(IID_ICryptoGetTextPassword, asker.put_void());
      ExtractPassword password(asker.get());
      StreamSink sink(out.get(), cb, 0);
      sink.SetRanged();
      uint64_t start = 0;
      int32_t r = quz::kResultOk;
      hr = archive_.ExtractFrom(index, from, &sink, asker ? &password : nullptr, &start, &r);
      if (hr == win::S_FALSE) return hr;  // no coder chain fits the item
      if (win::FAILED(hr)) return hr;
      result = r == quz::kResultOk ? extract::kOK : r == quz::kResultCrcError ? extract::kCRCError : extract::kDataError;
    }
    out.reset();
    return cb->SetOperationResult(result);
  }

  HRESULT ExtractItems(const uint32_t* indices, uint32_t count, int32_t testMode, IArchiveExtractCallback* cb) {
    win::ComPtr<IExpandExtractCallback> range;
    if (cb->QueryInterface(IID_IExpandExtractCallback, range.put_void()) == win::S_OK && range)
      return ExtractRange(indices, count, cb, range.get());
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
      if (it.splitBefore || it.splitAfter) continue;  // a piece of a file is not a file
      const bool data = !it.isDir && it.size > 0;
      // No coder chain of the archive fits the item: nothing it holds can be decoded. Found
      // before its output is asked for, so no empty file is left standing for it.
      if (data && block_[index] < 0) return win::S_FALSE;
      const int32_t ask = testMode ? extract::kTest : extract::kExtract;
      win::ComPtr<ISequentialOutStream> out;
      hr = cb->GetStream(index, out.put(), ask);
      if (hr != win::S_OK) return hr;
      hr = cb->PrepareOperation(ask);
      if (hr != win::S_OK) return hr;

      // An item the caller takes no stream for is decoded all the same, so its result is true.
      int32_t result = extract::kOK;
      if (data) {
        // Progress per chunk when testing; an extraction's progress is its writes.
        StreamSink sink(out.get(), testMode ? cb : nullptr, completed);
        int32_t r = quz::kResultOk;
        hr = archive_.Extract(index, &sink, asker ? &password : nullptr, &r);
        if (sink.failed() || hr == win::E_ABORT) return win::FAILED(hr) ? hr : win::E_FAIL;
        if (hr == win::S_FALSE) return hr;  // no coder chain fits the item
        if (win::FAILED(hr))
          result = extract::kDataError;  // unreadable file or a missing password: this item only
        else
          result = r == quz::kResultOk ? extract::kOK : r == quz::kResultCrcError ? extract::kCRCError
                                                                                  : extract::kDataError;
      }
      completed += it.size;
      out.reset();
      hr = cb->SetOperationResult(result);
      if (hr != win::S_OK) return hr;
    }
    return win::S_OK;
  }

  // Block of each item: the coder chain its data is decoded with; none (-1) for folders, empty
  // files, pieces of a split file and items no chain fits.
  void IndexBlocks() {
    const auto& items = archive_.items();
    const auto& chains = archive_.chains();
    block_.assign(items.size(), -1);
    blockFirst_.assign(chains.size(), UINT32_MAX);
    blockPacked_.assign(chains.size(), 0);
    for (uint32_t i = 0; i < items.size(); ++i) {
      const quz::Item& it = items[i];
      if (it.isDir || !it.hasData || it.splitBefore || it.splitAfter) continue;
      auto c = std::find(chains.begin(), chains.end(), it.coderFlags);
      if (c == chains.end()) continue;
      const int32_t b = static_cast<int32_t>(c - chains.begin());
      block_[i] = b;
      if (blockFirst_[b] == UINT32_MAX) blockFirst_[b] = i;
      blockPacked_[b] += it.packedSize;
    }
  }

  quz::Archive archive_;
  std::unique_ptr<OpenAdapter> callback_;
  std::vector<int32_t> block_;         // per item
  std::vector<uint32_t> blockFirst_;   // per block: its first item
  std::vector<uint64_t> blockPacked_;  // per block: the packed bytes of its items
  bool open_ = false;
  uint64_t physSize_ = 0;
  quz::WriterSettings settings_;
  win::ComPtr<ICompressCodecsInfo> codecs_;
};

}  // namespace

HRESULT CreateQuzHandler(int, const GUID&, const GUID& iid, void** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  auto* h = jx::NewObject<QuzHandler>(std::nothrow);
  if (!h) return win::E_OUTOFMEMORY;
  HRESULT hr = h->QueryInterface(iid, out);
  h->Release();
  return hr;
}

}  // namespace sevenzip::standin
