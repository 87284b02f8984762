// "IndexRar": the RAR handler for mounted archives. It lists as the stand-in's RAR handler does
// (RAR 4 or RAR 5, whichever opens) and refuses a volume that is not the first of its set.
// It walks the block headers of every volume itself, so a ranged read of a stored item reads
// its bytes by position, across volumes. Compressed items decode from their start (a solid
// archive's from its first item); from 6 MiB on, that decoding leaves decoded chunks behind in
// an index file, and later reads start at the chunk of their range.
#include "forwarding_handler.h"
#include "index_common.h"
#include "rar_walk.h"
#include "volume_recorder.h"

#include <jxobject.h>
#include <win/string.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sevenzip::standin {

namespace {

using index::ReadAt;

using namespace rar_walk;

constexpr uint64_t kIndexWorthy = archive_index::kIndexMinSize;  // smaller ones decode from their start cheaply
constexpr uint32_t kSolidUnit = 0xFFFFFFFF;  // the key of a solid archive's one unit
constexpr HRESULT kNeedsIndex = 1;

uint32_t ArchiveU4(IInArchive* a, PROPID id) {
  PROPVARIANT v;
  win::PropVariantInit(&v);
  uint32_t n = a->GetArchiveProperty(id, &v) == win::S_OK && v.vt == win::VT_UI4 ? v.ulVal : 0;
  win::PropVariantClear(&v);
  return n;
}

bool ArchiveBool(IInArchive* a, PROPID id) {
  PROPVARIANT v;
  win::PropVariantInit(&v);
  bool yes = a->GetArchiveProperty(id, &v) == win::S_OK && v.vt == win::VT_BOOL && v.boolVal != 0;
  win::PropVariantClear(&v);
  return yes;
}

// Decoded bytes of a run of items, each at its place in the unit the chunks keep.
struct Unit {
  std::unique_ptr<archive_index::ChunkItem> chunks;
  archive_index::Identity id;
  uint64_t size = 0;
  std::vector<uint64_t> offsets;  // by item index: where its bytes start in the unit
};

// The listing handler's decoding of a unit's run: every byte feeds the chunks; the bytes of the
// item read go on to 'out' from 'deliverFrom' (those before 'from' as writes without data).
class UnitPass final : public IArchiveExtractCallback, public ISequentialOutStream, public jx::ObjectBase {
 public:
  UnitPass(Unit& unit, uint32_t target, ISequentialOutStream* out, uint64_t from, uint64_t deliverFrom)
      : unit_(unit), target_(target), out_(out), from_(from), deliverFrom_(deliverFrom) {}

  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(this, iid, out,
                                       {{&IID_IArchiveExtractCallback, static_cast<IArchiveExtractCallback*>(this)},
                                        {&IID_IProgress, static_cast<IArchiveExtractCallback*>(this)},
                                        {&IID_ISequentialOutStream, static_cast<ISequentialOutStream*>(this)}},
                                       jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }

  HRESULT SetTotal(uint64_t) override { return win::S_OK; }
  HRESULT SetCompleted(const uint64_t*) override { return win::S_OK; }
  HRESULT GetStream(uint32_t index, ISequentialOutStream** stream, int32_t) override {
    if (index >= unit_.offsets.size()) return win::E_INVALIDARG;
    current_ = index;
    position_ = 0;
    AddRef();
    *stream = static_cast<ISequentialOutStream*>(this);
    return win::S_OK;
  }
  HRESULT PrepareOperation(int32_t) override { return win::S_OK; }
  HRESULT SetOperationResult(int32_t result) override {
    if (result != extract::kOK) damaged_ = true;
    if (current_ == target_) result_ = result;
    return win::S_OK;
  }
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
    if (processed) *processed = size;
    auto* p = static_cast<const uint8_t*>(data);
    const uint64_t at = position_;
    position_ += size;
    if (!p) return win::S_OK;
    unit_.chunks->Feed(unit_.offsets[current_] + at, p, size);
    if (current_ != target_) return win::S_OK;
    uint64_t begin = std::max(at, deliverFrom_);
    const uint64_t end = at + size;
    if (begin < end && begin < from_) {
      const uint64_t upTo = std::min(end, from_);
      HRESULT hr = index::Skip(out_, upTo - begin);
      if (hr != win::S_OK) return hr;
      begin = upTo;
    }
    return begin < end ? index::WriteAll(out_, p + (begin - at), static_cast<size_t>(end - begin)) : win::S_OK;
  }

  int32_t result() const { return result_; }
  bool damaged() const { return damaged_; }

 private:
  ~UnitPass() = default;

  Unit& unit_;
  uint32_t target_;
  ISequentialOutStream* out_;
  uint64_t from_, deliverFrom_;
  uint32_t current_ = 0;
  uint64_t position_ = 0;
  int32_t result_ = extract::kOK;
  bool damaged_ = false;
};

class IndexRarHandler final : public ForwardingHandler {
 public:
  HRESULT InitOver(std::vector<const Format*> formats) {
    formats_ = std::move(formats);
    return Make(0);
  }

  HRESULT Open(IInStream* stream, const uint64_t* maxCheck, IArchiveOpenCallback* callback) override {
    Reset();
    if (!stream) return win::E_INVALIDARG;
    HRESULT hr = win::S_FALSE;
    const std::u16string name = OwnName(callback);  // asked first: the callback then names the last volume
    // RAR 4 or RAR 5: the handler that opens it lists it.
    for (size_t k = 0; k < formats_.size(); ++k) {
      if (k != current_ && Make(k) != win::S_OK) break;
      if (k > 0 && stream->Seek(0, STREAM_SEEK_SET, nullptr) != win::S_OK) break;
      volumes_.clear();
      volumes_.push_back(Ref(stream));
      names_.assign(1, name);
      auto* recorder = jx::NewObject<VolumeRecorder>(std::nothrow, callback, &volumes_, &names_);
      if (!recorder) return win::E_OUTOFMEMORY;
      hr = inner_->Open(stream, maxCheck, recorder);
      recorder->Release();
      if (hr == win::S_OK || hr == win::E_ABORT) break;
      inner_->Close();
    }
    if (hr != win::S_OK) {
      volumes_.clear();
      return hr;
    }
    try {
      std::vector<Entry> entries;
      HeaderWalker walker(volumes_);
      Walk w = walker.Run(&entries);
      if (w == Walk::NotFirstVolume) {
        Close();
        return win::S_FALSE;  // a set is mounted from its first volume
      }
      // Only in a set, and where the listing handler met damage too: the walk's reading of a
      // volume's end is then the part to name.
      if (walker.damaged() != HeaderWalker::kNone && walker.damaged() < names_.size() &&
          (names_.size() > 1 || ArchiveBool(inner_.get(), kpid::IsVolume)) && ArchiveU4(inner_.get(), kpid::ErrorFlags) != 0)
        damagedName_ = names_[walker.damaged()];
      uint32_t count = 0;
      inner_->GetNumberOfItems(&count);
      if (w == Walk::Ok && Matches(entries, count)) entries_ = std::move(entries);
      identity_ = index::ArchiveIdentity(stream, callback);
    } catch (const std::bad_alloc&) {
      entries_.clear();  // read by decoding
    }
    return win::S_OK;
  }

  HRESULT Close() override {
    Reset();
    return inner_->Close();
  }

  // The listing handler names a missing volume but not one cut short, and takes a last volume
  // cut short for one with a next that is missing: a volume cut short is named first.
  HRESULT GetArchiveProperty(PROPID id, PROPVARIANT* value) override {
    if (id != kpid::Error || damagedName_.empty()) return inner_->GetArchiveProperty(id, value);
    if (!value) return win::E_POINTER;
    win::PropVariantInit(value);
    value->bstrVal = win::SysAllocString((u"Volume cut short or damaged: " + damagedName_).c_str());
    if (!value->bstrVal) return win::E_OUTOFMEMORY;
    value->vt = win::VT_BSTR;
    return win::S_OK;
  }

  HRESULT Extract(const uint32_t* indices, uint32_t count, int32_t testMode, IArchiveExtractCallback* cb) override {
    if (index::IsQuery(indices, count, testMode, cb)) return Query(*indices);
    if (!cb) return win::E_INVALIDARG;
    auto range = index::RangeOf(cb);
    if (!range) return inner_->Extract(indices, count, testMode, cb);
    // Reads of several items decode from the start; a test of one item (the index building's
    // pass) is read as its whole range.
    if (count != 1 || !indices) return index::Finished(inner_->Extract(indices, count, testMode, cb));
    const uint32_t i = indices[0];
    try {
      if (testMode && !UnitOf(i)) return index::Finished(inner_->Extract(indices, count, testMode, cb));
      if (i < entries_.size() && entries_[i].stored && entries_[i].complete && !BoolProp(inner_.get(), i, kpid::Encrypted))
        return ReadStored(i, range->GetRangeStart(), cb);
      return DecodeRange(i, range.get(), cb);
    } catch (const std::bad_alloc&) {
      return win::E_OUTOFMEMORY;
    }
  }

 private:
  HRESULT Make(size_t k) {
    inner_.reset();
    current_ = k;
    return formats_[k]->own->create(formats_[k]->debianIndex, formats_[k]->clsid, IID_IInArchive, inner_.put_void());
  }

  // The name the open callback gives the opened file ("" without one).
  static std::u16string OwnName(IArchiveOpenCallback* callback) {
    win::ComPtr<IArchiveOpenVolumeCallback> volume;
    if (!callback || callback->QueryInterface(IID_IArchiveOpenVolumeCallback, volume.put_void()) != win::S_OK || !volume)
      return {};
    PROPVARIANT v;
    win::PropVariantInit(&v);
    std::u16string name;
    if (volume->GetProperty(kpid::Name, &v) == win::S_OK && v.vt == win::VT_BSTR && v.bstrVal) name = v.bstrVal;
    win::PropVariantClear(&v);
    return name;
  }

  void Reset() {
    volumes_.clear();
    names_.clear();
    damagedName_.clear();
    entries_.clear();
    units_.clear();
    identity_ = archive_index::Identity{};
  }

  // The walk must list what the listing handler lists, item by item; an item whose parts do
  // not add up (a link, a missing volume) is read by decoding.
  bool Matches(std::vector<Entry>& entries, uint32_t count) {
    if (entries.size() != count) return false;
    for (uint32_t i = 0; i < count; ++i) {
      Entry& e = entries[i];
      if (e.dir != BoolProp(inner_.get(), i, kpid::IsDir)) return false;
      uint64_t packed = 0;
      for (const Segment& s : e.segments) packed += s.size;
      if (e.dir || e.size != NumberProp(inner_.get(), i, kpid::Size) || packed != e.size) e.stored = false;
    }
    return true;
  }

  bool Solid() {
    PROPVARIANT v;
    win::PropVariantInit(&v);
    bool solid = inner_->GetArchiveProperty(kpid::Solid, &v) == win::S_OK && v.vt == win::VT_BOOL && v.boolVal != 0;
    win::PropVariantClear(&v);
    return solid;
  }

  // The item a tag names (its CRC plus its index), or the whole solid archive (the sum of the
  // CRCs): 0 nothing to build, 0xFFFF no index possible (encrypted data), else one is wanted.
  HRESULT Query(uint32_t tag) {
    uint32_t count = 0;
    inner_->GetNumberOfItems(&count);
    uint32_t sum = 0;
    uint64_t total = 0;
    bool encrypted = false;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t crc = static_cast<uint32_t>(NumberProp(inner_.get(), i, kpid::CRC));
      sum += crc;
      total += NumberProp(inner_.get(), i, kpid::Size);
      encrypted = encrypted || BoolProp(inner_.get(), i, kpid::Encrypted);
      if (crc + i != tag) continue;
      if (BoolProp(inner_.get(), i, kpid::Encrypted)) return expand_code::kNoIndex;
      if (i < entries_.size() && entries_[i].stored) return win::S_OK;
      Unit* unit = UnitOf(i);
      return !unit || unit->chunks->Indexed() ? win::S_OK : kNeedsIndex;
    }
    if (sum != tag || !Solid()) return win::E_INVALIDARG;
    if (encrypted) return expand_code::kNoIndex;
    if (total < kIndexWorthy) return win::S_OK;
    Unit* unit = nullptr;
    for (uint32_t k = 0; k < count && !unit && count >= 2; ++k) unit = UnitOf(k);
    return unit && unit->chunks->Indexed() ? win::S_OK : kNeedsIndex;
  }

  // An archive opened without its path gets chunks for the open only: its index file could not
  // be told from another's.
  bool Unnamed() const { return identity_.archive.empty(); }

  // The unit whose chunks hold item i: the whole archive when it is solid, else the item alone.
  // Null when none is kept: encrypted data, a stored item, a unit under 6 MiB.
  Unit* UnitOf(uint32_t i) {
    uint32_t count = 0;
    inner_->GetNumberOfItems(&count);
    if (i >= count || BoolProp(inner_.get(), i, kpid::IsDir)) return nullptr;
    if (i < entries_.size() && entries_[i].stored && entries_[i].complete) return nullptr;
    const bool solid = count >= 2 && Solid();
    const uint32_t key = solid ? kSolidUnit : i;
    auto found = units_.find(key);
    if (found != units_.end()) return found->second.chunks ? &found->second : nullptr;
    Unit& unit = units_[key];
    unit.offsets.assign(count, 0);
    bool encrypted = false;
    for (uint32_t k = solid ? 0 : i; k < (solid ? count : i + 1); ++k) {
      unit.offsets[k] = unit.size;
      unit.size += NumberProp(inner_.get(), k, kpid::Size);
      encrypted = encrypted || BoolProp(inner_.get(), k, kpid::Encrypted);
    }
    if (encrypted || unit.size < kIndexWorthy) return nullptr;
    unit.id = identity_;
    unit.id.item = solid ? UINT64_MAX : i;
    unit.chunks = std::make_unique<archive_index::ChunkItem>(unit.id, unit.size, Unnamed());
    return &unit;
  }

  // A stored item: its bytes from 'from' straight out of the volumes.
  HRESULT ReadStored(uint32_t i, uint64_t from, IArchiveExtractCallback* cb) {
    const Entry& e = entries_[i];
    // A volume that ends early is an unexpected end.
    return index::ServeRange(cb, i, from < e.size, extract::kUnexpectedEnd, [&](ISequentialOutStream* out) {
      HRESULT hr = index::Skip(out, from);
      std::vector<uint8_t> buf;
      uint64_t skip = from;
      for (size_t k = 0; hr == win::S_OK && k < e.segments.size(); ++k) {
        const Segment& s = e.segments[k];
        if (skip >= s.size) {
          skip -= s.size;
          continue;
        }
        hr = index::Copy(volumes_[s.volume].get(), s.offset + skip, s.size - skip, out, &buf);
        skip = 0;
      }
      return hr;
    });
  }

  // A compressed item (in a solid archive: the run of items up to it) decodes from its start:
  // the listing handler decodes it and the reader keeps what lies in its range. The window may
  // keep what follows, up to the item's end. Where its unit keeps chunks, a read starts at the
  // chunk of its range, or decodes from the start and fills the chunks on the way.
  HRESULT DecodeRange(uint32_t i, IExpandExtractCallback* range, IArchiveExtractCallback* cb) {
    const uint64_t size = NumberProp(inner_.get(), i, kpid::Size);
    Unit* unit = UnitOf(i);
    if (!unit) {
      HRESULT hr = range->PrepareWindow(0, size);
      if (win::FAILED(hr)) return hr;
      return index::Finished(inner_->Extract(&i, 1, 0, cb));
    }
    const uint64_t from = range->GetRangeStart();
    return index::ServeRange(cb, i, from < size, extract::kDataError, [&](ISequentialOutStream* out) {
      const uint64_t base = unit->offsets[i];
      uint64_t delivered = 0;
      if (base + from < unit->chunks->Covered()) {
        const uint64_t k = (base + from) / archive_index::kChunkSize * archive_index::kChunkSize;
        HRESULT hr = range->PrepareWindow(std::max(k, base) - base,
                                          std::min(k + archive_index::kChunkSize, base + size) - base);
        if (win::FAILED(hr)) return hr;
        hr = index::Skip(out, from);
        if (hr != win::S_OK) return hr;
        delivered = from;
        unit->chunks->Read(base + from, [&](uint64_t at, const uint8_t* p, size_t n) {
          n = static_cast<size_t>(std::min<uint64_t>(n, base + size - at));
          hr = index::WriteAll(out, p, n);
          delivered = at + n - base;
          return hr == win::S_OK && delivered < size;
        });
        if (hr != win::S_OK || delivered >= size) return hr;
        // Past the chunks held (or a damaged index dropped them): decode from the start.
      } else {
        HRESULT hr = range->PrepareWindow(0, size);
        if (win::FAILED(hr)) return hr;
      }
      return Pass(*unit, i, out, from, delivered);
    });
  }

  // Decodes the unit's run up to item i, filling the chunks.
  HRESULT Pass(Unit& unit, uint32_t i, ISequentialOutStream* out, uint64_t from, uint64_t delivered) {
    std::vector<uint32_t> run;
    for (uint32_t k = unit.id.item == UINT64_MAX ? 0 : i; k <= i; ++k) run.push_back(k);
    auto* pass = jx::NewObject<UnitPass>(unit, i, out, from, delivered);
    HRESULT hr = inner_->Extract(run.data(), static_cast<uint32_t>(run.size()), 0, pass);
    const int32_t result = pass->result();
    const bool damaged = pass->damaged();
    pass->Release();
    // Chunks held are what decoding gives, but no index file outlives a run that failed its checks.
    if (damaged && unit.chunks->Indexed()) {
      unlink(unit.chunks->IndexPath().c_str());
      unit.chunks = std::make_unique<archive_index::ChunkItem>(unit.id, unit.size, Unnamed());
    }
    if (hr != win::S_OK) return hr;
    return result == extract::kOK ? win::S_OK : win::S_FALSE;
  }

  std::vector<const Format*> formats_;  // RAR 4, then RAR 5
  size_t current_ = 0;                  // the one inner_ is made of
  std::vector<win::ComPtr<IInStream>> volumes_;
  std::vector<std::u16string> names_;  // of volumes_
  std::u16string damagedName_;         // the volume cut short, when the listing found damage
  std::vector<Entry> entries_;  // by item, when the walk matched the listing
  archive_index::Identity identity_;
  std::map<uint32_t, Unit> units_;  // by item, or kSolidUnit
};

}  // namespace

HRESULT CreateIndexRarHandler(int, const GUID&, const GUID& iid, void** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  std::vector<const Format*> rar;
  for (const char16_t* name : {u"Rar", u"Rar5"})
    for (const Format& f : Formats())
      if (f.own && f.debianIndex >= 0 && win::EqualsNoCase(f.name.c_str(), name)) rar.push_back(&f);
  if (rar.empty()) return win::CLASS_E_CLASSNOTAVAILABLE;
  auto* h = new (std::nothrow) IndexRarHandler();
  if (!h) return win::E_OUTOFMEMORY;
  HRESULT hr = h->InitOver(std::move(rar));
  if (hr == win::S_OK) hr = h->QueryInterface(iid, out);
  h->Release();
  return hr;
}

}  // namespace sevenzip::standin
