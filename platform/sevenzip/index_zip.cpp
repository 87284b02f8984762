// "IndexZip": Debian's Zip handler lists the archive; this one adds each item's position (its
// local header's offset in the file), answers the index query and serves ranged reads of a
// mounted item from the index engine: stored items by position, deflated ones from the nearest
// checkpoint, everything else (other methods, encrypted items) from decoded chunks that the
// first pass from the item's start leaves behind.
#include "forwarding_handler.h"
#include "index_common.h"

#include <jxobject.h>
#include <archive_index/index.h>
#include <sevenzip_expand.h>

#include <win/codepage.h>
#include <win/names.h>
#include <win/string.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

namespace sevenzip::standin {

namespace {

namespace ai = archive_index;

// The testMode value that marks the index query. It counts only together with a count of zero and
// no callback, and then the first index holds an item's tag rather than an item number.
constexpr int32_t kQueryMode = 0xFFF;
// The query's answer for an item that can be indexed but whose checkpoints or chunks are not held
// yet.
constexpr uint32_t kZipNeedsIndex = 1;
// Stored bytes are copied through one buffer of this many bytes (256 KiB) per read of the archive.
constexpr size_t kStep = 256 * 1024;

// Methods Debian's handler decodes: store, deflate, deflate64, bzip2, LZMA, zstd, xz, PPMd.
bool Decodable(uint16_t method) {
  // Method numbers as the ZIP directory records them. For any other method the index query answers
  // kNoIndex and Extract leaves the item to the inner handler.
  switch (method) {
    case 0: case 8: case 9: case 12: case 14: case 93: case 95: case 98: return true;
    default: return false;
  }
}

// Debian's handler reads a name without the UTF-8 flag as UTF-8; each byte that is not UTF-8
// arrives here as U+DC00 + byte ("caf\uDC82.txt"). An entry made on Unix holds its file's own
// name bytes and keeps them; any other is rebuilt into its bytes and read in the OEM code page,
// as ZIP tools read it ("café.txt" for 437). False when there is nothing to redo.
bool OemName(std::u16string_view shown, uint8_t madeOn, std::u16string* out) {
  // The host byte of the entry's "made by" field; 3 marks Unix.
  constexpr uint8_t kUnix = 3;
  if (madeOn == kUnix || std::none_of(shown.begin(), shown.end(), win::detail::is_byte_escape)) return false;
  // Separators and the characters Windows forbids go back to their byte form first; the bytes
  // come back whole from their escapes.
  const std::string bytes = win::Utf16ToUtf8(win::detail::path_from_windows(shown, u'/'));
  // Without MB_ERR_INVALID_CHARS any bytes convert (a stray lead byte of a double-byte page
  // becomes the page's default character).
  int n = win::MultiByteToWideChar(win::CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  // A count of zero or less means there were no bytes or the conversion failed; the shown name is
  // then kept.
  if (n <= 0) return false;
  std::u16string decoded(static_cast<size_t>(n), u'\0');
  // The second call fills the buffer sized by the first call. Any other count leaves the name as
  // shown.
  if (win::MultiByteToWideChar(win::CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), decoded.data(), n) != n)
    return false;
  *out = win::detail::path_to_windows(decoded, u'/');
  return true;
}

// The archive stream read by position.
class StreamSource final : public ai::ByteSource {
 public:
  // Seeks once, then reads until n bytes have arrived. A failed seek, a failed read or a read of
  // zero bytes (the end of the stream) gives false, and the buffer may then be part filled.
  bool ReadAt(uint64_t offset, void* buffer, size_t n) override {
    if (!stream || stream->Seek(static_cast<int64_t>(offset), 0, nullptr) != win::S_OK) return false;
    auto* p = static_cast<uint8_t*>(buffer);
    while (n > 0) {
      uint32_t got = 0;
      // IInStream::Read takes a 32-bit count, so large requests go in pieces of at most 1 GiB.
      uint32_t want = n > 0x40000000 ? 0x40000000u : static_cast<uint32_t>(n);
      if (stream->Read(p, want, &got) != win::S_OK || got == 0) return false;
      p += got;
      n -= got;
    }
    return true;
  }
  // Set by Open and cleared by Forget; while it is null every read fails.
  win::ComPtr<IInStream> stream;
};

// Owns one PROPVARIANT, initialised on construction and cleared on destruction, so each inner
// GetProperty result is released even when the call failed.
struct Prop {
  PROPVARIANT v;
  Prop() { win::PropVariantInit(&v); }
  ~Prop() { win::PropVariantClear(&v); }
  // An unsigned number of either width; any other type, including empty for an absent property,
  // counts as 0.
  uint64_t Number() const {
    if (v.vt == win::VT_UI8) return v.uhVal.QuadPart;
    if (v.vt == win::VT_UI4) return v.ulVal;
    return 0;
  }
};

// Writes the outer stream; remembers a stop or a failure.
struct Delivery {
  ISequentialOutStream* out = nullptr;
  HRESULT hr = win::S_OK;
  bool stopped = false;

  // Sends n bytes in pieces of at most 1 GiB. Null data sends the same counts with no bytes, which
  // is how skipped lead-in bytes are announced. kStopDecoding sets stopped, because the reader has
  // its range. Any other non-S_OK result is kept in hr, with success codes such as S_FALSE turned
  // into E_FAIL. In both cases false ends the caller's loop.
  bool Write(const void* data, uint64_t n) {
    auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      uint32_t step = n > 0x40000000 ? 0x40000000u : static_cast<uint32_t>(n);
      uint32_t done = 0;
      HRESULT r = out->Write(p, step, &done);
      if (r == expand_code::kStopDecoding) {
        stopped = true;
        return false;
      }
      if (r != win::S_OK) {
        hr = win::FAILED(r) ? r : win::E_FAIL;
        return false;
      }
      // With null data there is no pointer to advance; only the count drops.
      if (p) p += step;
      n -= step;
    }
    return true;
  }
};

// The inner handler's decoding of one item from its start: the bytes fill the chunks and go
// on to the outer stream from 'deliverFrom' (those before 'from' as writes without data).
class ChunkPass final : public IArchiveExtractCallback,
                        public ICryptoGetTextPassword,
                        public ISequentialOutStream,
                        public jx::ObjectBase {
 public:
  // from is the first byte the reader wants. deliverFrom is how far earlier output has already
  // reached the stream, and bytes before it are only fed to the chunks.
  ChunkPass(IArchiveExtractCallback* outer, ai::ChunkItem* chunks, Delivery* delivery, uint64_t from,
            uint64_t deliverFrom)
      : outer_(outer), chunks_(chunks), delivery_(delivery), from_(from), deliverFrom_(deliverFrom) {}

  // One object answers for the extract callback (also as IProgress), the password interface and
  // the output stream, so the inner handler finds all of them here.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(this, iid, out,
                                       {{&IID_IArchiveExtractCallback, static_cast<IArchiveExtractCallback*>(this)},
                                        {&IID_IProgress, static_cast<IArchiveExtractCallback*>(this)},
                                        {&IID_ICryptoGetTextPassword, static_cast<ICryptoGetTextPassword*>(this)},
                                        {&IID_ISequentialOutStream, static_cast<ISequentialOutStream*>(this)}},
                                       jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }

  HRESULT SetTotal(uint64_t) override { return win::S_OK; }
  HRESULT SetCompleted(const uint64_t*) override { return win::S_OK; }
  // Every item's stream is this object itself; the added reference belongs to the caller, which
  // releases it.
  HRESULT GetStream(uint32_t, ISequentialOutStream** stream, int32_t) override {
    AddRef();
    *stream = static_cast<ISequentialOutStream*>(this);
    return win::S_OK;
  }
  HRESULT PrepareOperation(int32_t) override { return win::S_OK; }
  // Kept for ReadChunks, which returns it when neither the stream nor the inner handler failed.
  HRESULT SetOperationResult(int32_t result) override {
    result_ = result;
    return win::S_OK;
  }
  // The inner handler's password request goes on to the outer callback. If the outer callback has
  // no password interface, the extraction is aborted.
  HRESULT CryptoGetTextPassword(BSTR* password) override {
    win::ComPtr<ICryptoGetTextPassword> asker;
    if (outer_->QueryInterface(IID_ICryptoGetTextPassword, asker.put_void()) != win::S_OK || !asker)
      return win::E_ABORT;
    return asker->CryptoGetTextPassword(password);
  }
  // Reports the whole size as taken and moves position_ for every write. The bytes go to the chunk
  // store first. The part below from_ but at or past deliverFrom_ then goes out without data, and
  // the part at or past both goes out as bytes. Example: at = 0, size = 64 KiB, from_ = 40 KiB and
  // deliverFrom_ = 0 give 40 KiB without data and then 24 KiB of bytes.
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
    if (processed) *processed = size;
    auto* p = static_cast<const uint8_t*>(data);
    const uint64_t at = position_;
    position_ += size;
    // A write without data has nothing to store or deliver; only the position moves.
    if (!p) return win::S_OK;
    chunks_->Feed(at, p, size);
    uint64_t begin = std::max(at, deliverFrom_);
    const uint64_t end = at + size;
    if (begin < end && begin < from_) {
      uint64_t upTo = std::min(end, from_);
      if (!delivery_->Write(nullptr, upTo - begin)) return Stop();
      begin = upTo;
    }
    if (begin < end && !delivery_->Write(p + (begin - at), end - begin)) return Stop();
    return win::S_OK;
  }
  int32_t result() const { return result_; }

 private:
  ~ChunkPass() = default;
  // A stop by the reader is returned as kStopDecoding so the inner handler ends its pass;
  // otherwise the outer stream's failure is returned.
  HRESULT Stop() { return delivery_->stopped ? expand_code::kStopDecoding : delivery_->hr; }

  IArchiveExtractCallback* outer_;
  ai::ChunkItem* chunks_;
  Delivery* delivery_;
  uint64_t from_, deliverFrom_;
  uint64_t position_ = 0;
  int32_t result_ = extract::kOK;
};

class IndexZipHandler final : public ForwardingHandler {
 public:
  HRESULT Open(IInStream* stream, const uint64_t* maxCheck, IArchiveOpenCallback* cb) override;
  HRESULT Close() override;
  HRESULT GetProperty(uint32_t index, PROPID id, PROPVARIANT* value) override;
  HRESULT GetNumberOfProperties(uint32_t* count) override;
  HRESULT GetPropertyInfo(uint32_t index, BSTR* name, PROPID* id, VARTYPE* type) override;
  HRESULT Extract(const uint32_t* indices, uint32_t count, int32_t testMode, IArchiveExtractCallback* cb) override;

 protected:
  ~IndexZipHandler() override { Forget(); }

 private:
  // One per listed item. It holds the directory entry Map paired with it (null when there is none)
  // and the tag the index query finds it by. The data position, deflate checkpoints and decoded
  // chunks are made on first need.
  struct Item {
    const ai::ZipEntry* entry = nullptr;
    uint32_t tag = 0;
    bool isDir = false;
    uint64_t dataOffset = 0;
    // Set once dataOffset has been read from the local header and checked to fit in the file.
    bool located = false;
    std::unique_ptr<ai::DeflateItem> deflate;
    std::unique_ptr<ai::ChunkItem> chunks;
  };

  void Forget();
  void Map();
  uint32_t Query(uint32_t tag);
  bool Locate(Item& item);
  HRESULT ExtractRange(uint32_t index, IArchiveExtractCallback* cb, IExpandExtractCallback* range);
  int32_t ReadStored(Item& item, uint64_t from, Delivery& d);
  int32_t ReadDeflate(Item& item, uint64_t from, Delivery& d, IExpandExtractCallback* range);
  int32_t ReadChunks(uint32_t index, Item& item, uint64_t from, Delivery& d, IArchiveExtractCallback* cb,
                     IExpandExtractCallback* range);

  StreamSource source_;
  uint64_t fileSize_ = 0;
  ai::Identity identity_;
  std::vector<ai::ZipEntry> entries_;
  std::vector<Item> items_;
  // Whether the inner handler already lists a position column. GetNumberOfProperties sets it, and
  // adds one column when the inner handler has none.
  bool innerHasPosition_ = false;
  // One pool for the open archive, made in Open and passed to every deflate read.
  std::unique_ptr<ai::DecoderPool> pool_;
};

// The order matters: items point into entries_, so they are cleared before it.
void IndexZipHandler::Forget() {
  pool_.reset();  // paused decoders point at the items
  items_.clear();
  entries_.clear();
  source_.stream.reset();
}

// The inner handler opens first, because its listing is what Map pairs. A directory that cannot be
// read leaves entries_ empty, so no item is paired and every read goes to the inner handler.
// Running out of memory closes the inner handler again and fails the open.
HRESULT IndexZipHandler::Open(IInStream* stream, const uint64_t* maxCheck, IArchiveOpenCallback* cb) {
  Forget();
  HRESULT hr = inner_->Open(stream, maxCheck, cb);
  if (hr != win::S_OK) return hr;
  try {
    source_.stream = Ref(stream);
    identity_ = index::ArchiveIdentity(stream, cb);
    fileSize_ = identity_.size;
    pool_ = std::make_unique<ai::DecoderPool>();
    if (!ai::ReadZipDirectory(source_, fileSize_, &entries_)) entries_.clear();
    Map();
  } catch (const std::bad_alloc&) {
    Forget();
    inner_->Close();
    return win::E_OUTOFMEMORY;
  }
  return win::S_OK;
}

HRESULT IndexZipHandler::Close() {
  Forget();
  return inner_->Close();
}

// Pairs the listed items with the directory's entries by order, checked by size and CRC; an
// item without a sure partner is served by the inner handler alone.
void IndexZipHandler::Map() {
  // A failed count is taken as no items.
  uint32_t count = 0;
  if (inner_->GetNumberOfItems(&count) != win::S_OK) count = 0;
  items_.clear();
  items_.resize(count);
  // Entry numbers sorted by local header offset. The sort is stable, so entries with equal offsets
  // keep directory order.
  std::vector<size_t> byPosition(entries_.size());
  for (size_t k = 0; k < byPosition.size(); ++k) byPosition[k] = k;
  std::stable_sort(byPosition.begin(), byPosition.end(),
                   [&](size_t a, size_t b) { return entries_[a].localHeader < entries_[b].localHeader; });
  std::vector<bool> used(entries_.size(), false);
  // Three tries, in order: the entry with the same number, then the entry at the same rank by file
  // position, then the first unused entry that fits. Example: item 2 of size 10 and CRC c takes
  // entry 2 if that entry is unused, has size 10 and has CRC c.
  for (uint32_t i = 0; i < count; ++i) {
    Prop size, crc, pack, mtime, dir;
    inner_->GetProperty(i, kpid::Size, &size.v);
    inner_->GetProperty(i, kpid::CRC, &crc.v);
    inner_->GetProperty(i, kpid::PackSize, &pack.v);
    inner_->GetProperty(i, kpid::MTime, &mtime.v);
    inner_->GetProperty(i, kpid::IsDir, &dir.v);
    Item& item = items_[i];
    item.isDir = dir.v.vt == win::VT_BOOL && dir.v.boolVal;
    // A missing CRC counts as 0, so it matches only an entry whose CRC is 0.
    const uint32_t c = crc.v.vt == win::VT_UI4 ? crc.v.ulVal : 0;
    // The tag is built from the CRC, the item number, the low 32 bits of the packed size and the
    // low half of the modification time; Query looks items up by it.
    item.tag = IndexTag(c, i, static_cast<uint32_t>(pack.Number()),
                        mtime.v.vt == win::VT_FILETIME ? mtime.v.filetime.dwLowDateTime : 0);
    auto fits = [&](size_t k) {
      return !used[k] && entries_[k].size == size.Number() && entries_[k].crc == c;
    };
    size_t found = SIZE_MAX;
    if (i < entries_.size() && fits(i)) found = i;
    else if (i < byPosition.size() && fits(byPosition[i])) found = byPosition[i];
    else
      for (size_t k = 0; k < entries_.size() && found == SIZE_MAX; ++k)
        if (fits(k)) found = k;
    // Left with a null entry: the inner handler alone serves this item, and it gets no added
    // position.
    if (found == SIZE_MAX) continue;
    // Marked used so no two items share one entry.
    used[found] = true;
    item.entry = &entries_[found];
  }
}

HRESULT IndexZipHandler::GetNumberOfProperties(uint32_t* count) {
  HRESULT hr = inner_->GetNumberOfProperties(count);
  if (hr != win::S_OK) return hr;
  innerHasPosition_ = false;
  for (uint32_t i = 0; i < *count; ++i) {
    BSTR name = nullptr;
    PROPID id = 0;
    VARTYPE type = 0;
    if (inner_->GetPropertyInfo(i, &name, &id, &type) == win::S_OK && id == kpid::Position) innerHasPosition_ = true;
    win::SysFreeString(name);
  }
  // The added position column sits at the index just past the inner columns.
  if (!innerHasPosition_) *count += 1;
  return win::S_OK;
}

// An index equal to the inner count is the added position column, which has no name.
HRESULT IndexZipHandler::GetPropertyInfo(uint32_t index, BSTR* name, PROPID* id, VARTYPE* type) {
  uint32_t inner = 0;
  HRESULT hr = inner_->GetNumberOfProperties(&inner);
  if (hr != win::S_OK) return hr;
  if (index < inner) return inner_->GetPropertyInfo(index, name, id, type);
  if (index > inner) return win::E_INVALIDARG;
  if (name) *name = nullptr;
  if (id) *id = kpid::Position;
  if (type) *type = win::VT_UI8;
  return win::S_OK;
}

HRESULT IndexZipHandler::GetProperty(uint32_t index, PROPID id, PROPVARIANT* value) {
  // The position is the paired entry's local header offset. An unpaired item is left to the inner
  // handler.
  if (id == kpid::Position && index < items_.size() && items_[index].entry) {
    win::PropVariantClear(value);
    value->vt = win::VT_UI8;
    value->uhVal.QuadPart = items_[index].entry->localHeader;
    return win::S_OK;
  }
  HRESULT hr = inner_->GetProperty(index, id, value);
  // Names flagged UTF-8 (general purpose bit 11) stay as the inner handler shows them.
  const bool utf8Flag = index < items_.size() && items_[index].entry && (items_[index].entry->flags & 0x800);
  if (hr == win::S_OK && id == kpid::Path && !utf8Flag && value->vt == win::VT_BSTR && value->bstrVal) {
    // An unpaired item counts as made on host 0, so its name may still be redone.
    const uint8_t madeOn = index < items_.size() && items_[index].entry ? items_[index].entry->madeOn : 0;
    std::u16string name;
    if (OemName(std::u16string_view(value->bstrVal, win::SysStringLen(value->bstrVal)), madeOn, &name)) {
      // If the new string cannot be allocated, the shown name stays.
      if (win::BSTR b = win::SysAllocStringLen(name.data(), static_cast<win::UINT>(name.size()))) {
        win::SysFreeString(value->bstrVal);
        value->bstrVal = b;
      }
    }
  }
  return hr;
}

// Reads the local header only once, and later calls reuse dataOffset. It gives false when the
// header cannot be read or the packed data would run past the file's end. The item then stays
// unlocated, so a later call tries again.
bool IndexZipHandler::Locate(Item& item) {
  if (!item.located) {
    if (!ai::ZipDataOffset(source_, *item.entry, &item.dataOffset) ||
        item.dataOffset + item.entry->packSize > fileSize_)
      return false;
    item.located = true;
  }
  return true;
}

// Only the first item with the tag is considered. The answer is 0 for an unknown tag, a folder, an
// unpaired item, an item that needs no index or one already indexed. It is kNoIndex for a method
// that cannot be decoded and kZipNeedsIndex otherwise.
uint32_t IndexZipHandler::Query(uint32_t tag) {
  for (uint32_t i = 0; i < items_.size(); ++i) {
    Item& item = items_[i];
    if (item.tag != tag) continue;
    if (item.isDir || !item.entry) return 0;
    const ai::ZipEntry& e = *item.entry;
    // Plain stored data is read by position, and items below the minimum size are decoded whole,
    // so neither needs an index.
    if ((e.method == 0 && !e.encrypted) || e.size < ai::kIndexMinSize) return 0;
    if (!Decodable(e.method)) return expand_code::kNoIndex;
    if (e.method == 8 && !e.encrypted) {
      // The identity takes the local header offset as its item, which keeps this item's index
      // apart from the others'. An item that cannot be located gets no deflate item and answers
      // kZipNeedsIndex.
      if (!item.deflate && Locate(item)) {
        ai::Identity id = identity_;
        id.item = e.localHeader;
        item.deflate = std::make_unique<ai::DeflateItem>(id, item.dataOffset, e.packSize, e.size, e.crc);
      }
      return item.deflate && item.deflate->Indexed() ? 0 : kZipNeedsIndex;
    }
    // An encrypted item's chunks never outlive the open; others may be on disk already.
    if (!item.chunks && !e.encrypted) {
      ai::Identity id = identity_;
      id.item = e.localHeader;
      item.chunks = std::make_unique<ai::ChunkItem>(id, e.size, false);
    }
    return item.chunks && item.chunks->Indexed() ? 0 : kZipNeedsIndex;
  }
  return 0;
}

HRESULT IndexZipHandler::Extract(const uint32_t* indices, uint32_t count, int32_t testMode,
                                 IArchiveExtractCallback* cb) {
  try {
    // The query form: count 0, kQueryMode and no callback. The returned HRESULT carries Query's
    // number.
    if (indices && count == 0 && testMode == kQueryMode && !cb) return static_cast<HRESULT>(Query(*indices));
    win::ComPtr<IExpandExtractCallback> range;
    // A ranged read needs one paired file item and a callback that offers IExpandExtractCallback.
    // Anything else, including an undecodable or unlocatable item, goes to the inner handler's
    // Extract unchanged.
    if (cb && count == 1 && indices && indices[0] < items_.size() && items_[indices[0]].entry &&
        !items_[indices[0]].isDir && cb->QueryInterface(IID_IExpandExtractCallback, range.put_void()) == win::S_OK &&
        range) {
      const ai::ZipEntry& e = *items_[indices[0]].entry;
      if (Decodable(e.method) && Locate(items_[indices[0]])) return ExtractRange(indices[0], cb, range.get());
    }
  } catch (const std::bad_alloc&) {
    return win::E_OUTOFMEMORY;
  }
  return inner_->Extract(indices, count, testMode, cb);
}

HRESULT IndexZipHandler::ExtractRange(uint32_t index, IArchiveExtractCallback* cb, IExpandExtractCallback* range) {
  Item& item = items_[index];
  const ai::ZipEntry& e = *item.entry;
  // The first byte wanted. Earlier bytes are announced without data, so the reader's byte counts
  // match the item.
  const uint64_t from = range->GetRangeStart();
  win::ComPtr<ISequentialOutStream> out;
  HRESULT hr = cb->GetStream(index, out.put(), extract::kExtract);
  if (hr != win::S_OK) return hr;
  hr = cb->PrepareOperation(extract::kExtract);
  if (hr != win::S_OK) return hr;
  int32_t result = extract::kOK;
  // A null stream, or a start at or past the item's end, writes nothing and reports kOK.
  if (out && from < e.size) {
    Delivery d;
    d.out = out.get();
    if (e.method == 0 && !e.encrypted)
      result = ReadStored(item, from, d);
    else if (e.method == 8 && !e.encrypted)
      result = ReadDeflate(item, from, d, range);
    else
      result = ReadChunks(index, item, from, d, cb, range);
    // A stop by the reader counts as success. A failed write returns its failure and sets no
    // operation result.
    if (d.stopped) result = extract::kOK;
    else if (d.hr != win::S_OK) return d.hr;
  }
  out.reset();
  return cb->SetOperationResult(result);
}

int32_t IndexZipHandler::ReadStored(Item& item, uint64_t from, Delivery& d) {
  const ai::ZipEntry& e = *item.entry;
  // Stored data must be as long packed as unpacked, or it is damaged.
  if (e.packSize != e.size) return extract::kDataError;
  // A failed announcement returns kOK; ExtractRange finds the stop or the failure in the Delivery.
  if (from && !d.Write(nullptr, from)) return extract::kOK;
  std::vector<uint8_t> buffer(kStep);
  for (uint64_t at = from; at < e.size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kStep, e.size - at));
    // A short read of the archive is an unexpected end.
    if (!source_.ReadAt(item.dataOffset + at, buffer.data(), n)) return extract::kUnexpectedEnd;
    if (!d.Write(buffer.data(), n)) return extract::kOK;
    at += n;
  }
  return extract::kOK;
}

int32_t IndexZipHandler::ReadDeflate(Item& item, uint64_t from, Delivery& d, IExpandExtractCallback* range) {
  const ai::ZipEntry& e = *item.entry;
  if (!item.deflate) {
    ai::Identity id = identity_;
    id.item = e.localHeader;
    item.deflate = std::make_unique<ai::DeflateItem>(id, item.dataOffset, e.packSize, e.size, e.crc);
  }
  uint64_t unitStart = 0, unitEnd = 0;
  // Unit sets the decoded span this read covers around from. The reader is told of it through
  // PrepareWindow before any bytes arrive, and a refusal fails the read as a data error.
  item.deflate->Unit(from, &unitStart, &unitEnd);
  if (range->PrepareWindow(unitStart, unitEnd) != win::S_OK) return extract::kDataError;
  if (from && !d.Write(nullptr, from)) return extract::kOK;
  // The callback returns the Delivery's answer, so a stop or a failed write ends the decoding.
  ai::Result r = item.deflate->Read(source_, *pool_, from, [&](uint64_t, const uint8_t* p, size_t n) {
    return d.Write(p, n);
  });
  switch (r) {
    case ai::Result::kDone:
    // kStopped also covers a failed write; ExtractRange sees that failure in the Delivery.
    case ai::Result::kStopped: return extract::kOK;
    case ai::Result::kReadError: return extract::kUnexpectedEnd;
    default: return extract::kDataError;
  }
}

int32_t IndexZipHandler::ReadChunks(uint32_t index, Item& item, uint64_t from, Delivery& d,
                                    IArchiveExtractCallback* cb, IExpandExtractCallback* range) {
  const ai::ZipEntry& e = *item.entry;
  if (!item.chunks) {
    ai::Identity id = identity_;
    id.item = e.localHeader;
    item.chunks = std::make_unique<ai::ChunkItem>(id, e.size, e.encrypted);
  }
  // How far output has reached the stream. The later pass from the start delivers only past this
  // point.
  uint64_t delivered = 0;
  // Bytes below Covered() come from held chunks, and the window is the one chunk of kChunkSize
  // that holds from, cut at the item's end. Example: from at 2.5 chunks gives k = 2 and a window
  // from 2 to 3 chunks.
  if (from < item.chunks->Covered()) {
    const uint64_t k = from / ai::kChunkSize;
    if (range->PrepareWindow(k * ai::kChunkSize, std::min<uint64_t>(e.size, (k + 1) * ai::kChunkSize)) != win::S_OK)
      return extract::kDataError;
    if (from && !d.Write(nullptr, from)) return extract::kOK;
    delivered = from;
    // delivered follows the last byte written, so a stop in the middle leaves it where output
    // ended.
    item.chunks->Read(from, [&](uint64_t at, const uint8_t* p, size_t n) {
      if (!d.Write(p, n)) return false;
      delivered = at + n;
      return true;
    });
    if (d.stopped || d.hr != win::S_OK || delivered >= e.size) return extract::kOK;
    // Past the chunks held (or a damaged chunk dropped them): a decoding from the start goes on.
  } else if (range->PrepareWindow(0, e.size) != win::S_OK) {
    return extract::kDataError;
  }
  // The pass decodes the item from byte 0 through the inner handler, fills the chunks as it goes,
  // and delivers only from the larger of from and delivered.
  auto* pass = jx::NewObject<ChunkPass>(cb, item.chunks.get(), &d, from, delivered);
  const uint32_t one = index;
  // testMode 0: a real extraction, into the pass.
  HRESULT hr = inner_->Extract(&one, 1, 0, pass);
  const int32_t result = pass->result();
  pass->Release();
  if (d.stopped) return extract::kOK;
  if (d.hr != win::S_OK) return extract::kOK;  // the caller's failure, returned by ExtractRange
  // An inner failure with no stop and no failed write counts as damaged data.
  if (hr != win::S_OK) return extract::kDataError;
  return result;
}

}  // namespace

// The plain "zip" row is the same handler: its ranged reads answer only callers that ask for them.
HRESULT CreateZipHandler(int, const GUID& clsid, const GUID& iid, void** out) {
  return CreateForwarding<IndexZipHandler>(clsid, iid, out);
}

HRESULT CreateIndexZipHandler(int, const GUID&, const GUID& iid, void** out) {
  // Picks the "zip" row, matched in any case, that has an inner index. If there is no such row the
  // class is unavailable.
  for (const auto& f : Formats())
    if (f.debianIndex >= 0 && win::EqualsNoCase(f.name, u"zip")) return CreateForwarding<IndexZipHandler>(f.clsid, iid, out);
  return win::CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace sevenzip::standin
