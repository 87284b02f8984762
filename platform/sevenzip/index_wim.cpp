// "IndexWim": the WIM handler for mounted images. It lists as the stand-in's WIM handler does;
// a ranged read finds the item's data (by its path in the image's directory tree, then by the
// SHA-1 there in the blob table) and decodes only the chunks from the one holding the range
// start, through libwim's decompressors. WIM data is
// already chunked, so nothing needs an index file and the index query always answers 0.
// What it cannot place (links, data in another part of a split image, odd chunk sizes) is read
// through the listing handler from the item's start.
#include "forwarding_handler.h"
#include "index_common.h"

#include <wimlib.h>

#include <win/names.h>
#include <win/string.h>

#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

namespace sevenzip::standin {

namespace {

using index::ReadAt;

constexpr char kMagic[8] = {'M', 'S', 'W', 'I', 'M', 0, 0, 0};
constexpr size_t kHeaderSize = 208;
constexpr size_t kEntrySize = 50;  // resource header, part number, reference count, SHA-1
constexpr uint8_t kResCompressed = 0x04;
constexpr uint8_t kResSpanned = 0x08;
constexpr uint8_t kResSolid = 0x10;
constexpr uint64_t kSolidResourceSize = 0x100000000ull;  // marks the entry of a solid resource
constexpr uint32_t kMaxChunk = 1u << 26;                  // 64 MiB, the largest solid chunk made here
constexpr uint64_t kMaxBlobTable = 64u << 20;
constexpr uint64_t kMaxMetadata = 256u << 20;

uint64_t Le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

struct ResHeader {
  uint64_t sizeInWim = 0;
  uint8_t flags = 0;
  uint64_t offset = 0;
  uint64_t size = 0;  // uncompressed
};

ResHeader ParseResHeader(const uint8_t* p) {
  return {Le(p, 7), p[7], Le(p + 8, 8), Le(p + 16, 8)};
}

// A stretch of the file holding data: stored, or compressed in chunks of one size.
struct Resource {
  uint64_t offset = 0;     // first byte in the file
  uint64_t sizeInWim = 0;  // bytes in the file
  uint64_t size = 0;       // decoded bytes
  bool compressed = false;
  bool solid = false;
  uint32_t chunkSize = 0;
  wimlib_compression_type type = WIMLIB_COMPRESSION_TYPE_NONE;
  std::vector<uint64_t> solidStarts;  // file offsets of a solid resource's chunks, and its end

  uint64_t Chunks() const { return (size + chunkSize - 1) / chunkSize; }
};

// Where an item's bytes are: a run of one resource's decoded data.
struct Blob {
  size_t resource = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

bool TypeOf(uint32_t value, wimlib_compression_type* type) {
  if (value < WIMLIB_COMPRESSION_TYPE_XPRESS || value > WIMLIB_COMPRESSION_TYPE_LZMS) return false;
  *type = static_cast<wimlib_compression_type>(value);
  return true;
}

// Compression of the image's ordinary resources, from its header flags.
bool HeaderType(uint32_t flags, wimlib_compression_type* type) {
  if (!(flags & 0x2)) return false;  // no compression
  if (flags & 0x20000) *type = WIMLIB_COMPRESSION_TYPE_XPRESS;
  else if (flags & 0x40000) *type = WIMLIB_COMPRESSION_TYPE_LZX;
  else if (flags & 0x80000) *type = WIMLIB_COMPRESSION_TYPE_LZMS;
  else if (flags & 0x200000) *type = WIMLIB_COMPRESSION_TYPE_XPRESS;
  else return false;
  return true;
}

std::u16string Utf16Le(const uint8_t* p, size_t bytes) {
  std::u16string s;
  for (size_t i = 0; i + 1 < bytes; i += 2) s.push_back(static_cast<char16_t>(p[i] | p[i + 1] << 8));
  return s;
}

std::u16string Backslashed(std::u16string p) {
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  return p;
}

// The SHA-1 of every file's unnamed data stream in one image's directory tree (its metadata
// resource: security data, then the root entry), by path as the listing shows it.
class TreeReader {
 public:
  TreeReader(const std::vector<uint8_t>& m, std::map<std::u16string, std::string>* out) : m_(m), out_(out) {}

  bool Run(const std::u16string& prefix) {
    if (m_.size() < 8) return false;
    uint64_t root = (Le(m_.data(), 4) + 7) & ~uint64_t{7};
    if (root + kFixed > m_.size()) return false;
    uint64_t children = Le(m_.data() + root + 16, 8);
    return children == 0 || List(children, prefix, 0);
  }

 private:
  static constexpr uint64_t kFixed = 102;  // an entry before its names

  bool List(uint64_t at, const std::u16string& parent, int depth) {
    if (depth > 256 || !seen_.insert(at).second) return false;  // a loop or absurd nesting
    while (true) {
      if (at + 8 > m_.size()) return false;
      const uint64_t len = Le(m_.data() + at, 8);
      if (len == 0) return true;  // end of this folder
      if (len < kFixed || at + len > m_.size() || ++entries_ > (1u << 24)) return false;
      const uint8_t* e = m_.data() + at;
      const uint32_t attrib = static_cast<uint32_t>(Le(e + 8, 4));
      const uint64_t subdir = Le(e + 16, 8);
      const uint16_t streams = static_cast<uint16_t>(Le(e + 96, 2));
      const uint16_t nameBytes = static_cast<uint16_t>(Le(e + 100, 2));
      if (kFixed + nameBytes > len) return false;
      std::u16string path = win::detail::name_to_windows(Utf16Le(e + kFixed, nameBytes));  // as listed
      if (!parent.empty()) path = parent + u"\\" + path;
      std::string hash(reinterpret_cast<const char*>(e + 64), 20);
      // Alternate stream entries follow; an unnamed one holds the data of a reparse point.
      uint64_t next = (at + len + 7) & ~uint64_t{7};
      for (uint16_t k = 0; k < streams; ++k) {
        if (next + 38 > m_.size()) return false;
        const uint64_t slen = Le(m_.data() + next, 8);
        if (slen < 38 || next + slen > m_.size()) return false;
        if (Le(m_.data() + next + 36, 2) == 0) hash.assign(reinterpret_cast<const char*>(m_.data() + next + 16), 20);
        next = (next + slen + 7) & ~uint64_t{7};
      }
      if (hash != std::string(20, '\0')) (*out_)[path] = hash;
      if ((attrib & 0x10) && subdir != 0 && !List(subdir, path, depth + 1)) return false;
      at = next;
    }
  }

  const std::vector<uint8_t>& m_;
  std::map<std::u16string, std::string>* out_;
  std::set<uint64_t> seen_;
  uint64_t entries_ = 0;
};

class IndexWimHandler final : public ForwardingHandler {
 public:
  HRESULT InitOver(int wimIndex, const GUID& wimClsid) {
    return CreateWimHandler(wimIndex, wimClsid, IID_IInArchive, inner_.put_void());
  }

  HRESULT Open(IInStream* stream, const uint64_t* maxCheck, IArchiveOpenCallback* callback) override {
    Reset();
    if (!stream) return win::E_INVALIDARG;
    HRESULT hr = inner_->Open(stream, maxCheck, callback);
    if (hr != win::S_OK) return hr;
    file_ = Ref(stream);
    try {
      if (!ReadBlobTable()) Reset(false);  // nothing placed: every read goes through the listing
    } catch (const std::bad_alloc&) {
      Reset(false);
    }
    return win::S_OK;
  }

  HRESULT Close() override {
    Reset();
    return inner_->Close();
  }

  HRESULT GetProperty(uint32_t index, PROPID id, PROPVARIANT* value) override {
    if (id == kpid::Size && value) {
      try {
        uint64_t size = 0;
        if (SolidSize(index, &size)) {
          value->vt = win::VT_UI8;
          value->uhVal.QuadPart = size;
          return win::S_OK;
        }
      } catch (const std::bad_alloc&) {
        return win::E_OUTOFMEMORY;
      }
    }
    if (id != kpid::DataSha1) return inner_->GetProperty(index, id, value);
    if (!value) return win::E_INVALIDARG;
    value->vt = win::VT_EMPTY;
    try {
      std::vector<std::string> hashes;
      if (!DataHash(index, &hashes)) return win::S_OK;
      static const char kDigits[] = "0123456789abcdef";
      std::u16string text;
      for (const std::string& hash : hashes) {
        if (!text.empty()) text += u' ';
        for (unsigned char c : hash) {
          text += static_cast<char16_t>(kDigits[c >> 4]);
          text += static_cast<char16_t>(kDigits[c & 15]);
        }
      }
      value->bstrVal = win::SysAllocString(text.c_str());
      if (!value->bstrVal) return win::E_OUTOFMEMORY;
      value->vt = win::VT_BSTR;
      return win::S_OK;
    } catch (const std::bad_alloc&) {
      return win::E_OUTOFMEMORY;
    }
  }

  HRESULT Extract(const uint32_t* indices, uint32_t count, int32_t testMode, IArchiveExtractCallback* cb) override {
    if (index::IsQuery(indices, count, testMode, cb)) return win::S_OK;  // chunked already: no index
    if (!cb) return win::E_INVALIDARG;
    auto range = index::RangeOf(cb);
    if (!range) return inner_->Extract(indices, count, testMode, cb);
    if (count != 1 || !indices || testMode) return index::Finished(inner_->Extract(indices, count, testMode, cb));
    try {
      const Blob* blob = Find(indices[0]);
      if (!blob) return index::Finished(inner_->Extract(indices, count, testMode, cb));
      return ExtractRange(indices[0], *blob, range->GetRangeStart(), cb);
    } catch (const std::bad_alloc&) {
      return win::E_OUTOFMEMORY;
    }
  }

 private:
  ~IndexWimHandler() override { FreeDecoder(); }

  void Reset(bool withFile = true) {
    if (withFile) file_.reset();
    resources_.clear();
    blobs_.clear();
    images_.clear();
    hashes_.clear();
    treesRead_ = false;
    solidBlobs_ = false;
    imageCount_ = 0;
    chunkResource_ = SIZE_MAX;
    std::vector<uint8_t>().swap(chunk_);
    std::vector<uint8_t>().swap(packed_);
  }

  void FreeDecoder() {
    if (decoder_) wimlib_free_decompressor(decoder_);
    decoder_ = nullptr;
  }

  // Header and blob table: every resource of this part that holds item data.
  bool ReadBlobTable() {
    uint8_t h[kHeaderSize];
    if (ReadAt(file_.get(), 0, h, sizeof h) != win::S_OK || memcmp(h, kMagic, 8) != 0) return false;
    uint32_t flags = static_cast<uint32_t>(Le(h + 16, 4));
    uint32_t chunkSize = static_cast<uint32_t>(Le(h + 20, 4));
    if (chunkSize == 0) chunkSize = 32768;
    uint16_t part = static_cast<uint16_t>(Le(h + 40, 2));
    imageCount_ = static_cast<uint32_t>(Le(h + 44, 4));
    wimlib_compression_type type = WIMLIB_COMPRESSION_TYPE_NONE;
    bool compressedImage = HeaderType(flags, &type);
    ResHeader table = ParseResHeader(h + 48);
    if (table.size > kMaxBlobTable || table.size % kEntrySize) return false;
    std::vector<uint8_t> entries(table.size);
    if (table.flags & kResCompressed) {
      // The blob table as one resource of its own.
      if (!compressedImage) return false;
      Resource r{table.offset, table.sizeInWim, table.size, true, false, chunkSize, type, {}};
      resources_.push_back(r);
      HRESULT hr = Decode(0, 0, entries.data(), entries.size());
      resources_.clear();
      chunkResource_ = SIZE_MAX;
      if (hr != win::S_OK) return false;
    } else if (table.sizeInWim != table.size || ReadAt(file_.get(), table.offset, entries.data(), entries.size()) != win::S_OK) {
      return false;
    }
    size_t solidRun = SIZE_MAX;  // first solid resource of the current run
    bool afterSolidHeader = false;
    for (size_t at = 0; at < entries.size(); at += kEntrySize) {
      const uint8_t* e = entries.data() + at;
      ResHeader rh = ParseResHeader(e);
      if (Le(e + 24, 2) != part || (rh.flags & kResSpanned)) continue;
      std::string hash(reinterpret_cast<const char*>(e + 30), 20);
      const bool continuesRun = afterSolidHeader;
      afterSolidHeader = false;
      if (rh.flags & kResSolid) {
        if (rh.size == kSolidResourceSize) {
          // The header in front of the chunk table: decoded size, chunk size, compression.
          uint8_t sh[16];
          if (ReadAt(file_.get(), rh.offset, sh, sizeof sh) != win::S_OK) return false;
          Resource r;
          r.offset = rh.offset;
          r.sizeInWim = rh.sizeInWim;
          r.size = Le(sh, 8);
          r.chunkSize = static_cast<uint32_t>(Le(sh + 8, 4));
          r.compressed = r.solid = true;
          if (r.chunkSize == 0 || r.chunkSize > kMaxChunk || !TypeOf(static_cast<uint32_t>(Le(sh + 12, 4)), &r.type))
            r.chunkSize = 0;  // kept for the offsets of the run, never decoded
          if (!continuesRun) solidRun = resources_.size();
          resources_.push_back(std::move(r));
          afterSolidHeader = true;
          continue;
        }
        // A blob inside the run of solid resources just listed, at an offset into their
        // decoded bytes taken one after the other.
        if (solidRun == SIZE_MAX) continue;
        uint64_t offset = rh.offset;
        for (size_t k = solidRun; k < resources_.size(); ++k) {
          if (offset < resources_[k].size && rh.sizeInWim <= resources_[k].size - offset) {
            if (resources_[k].chunkSize) {
              blobs_.emplace(hash, Blob{k, offset, rh.sizeInWim});
              solidBlobs_ = true;
            }
            break;
          }
          if (offset < resources_[k].size) break;  // across two resources: not placed
          offset -= resources_[k].size;
        }
        continue;
      }
      solidRun = SIZE_MAX;
      Resource r;
      r.offset = rh.offset;
      r.sizeInWim = rh.sizeInWim;
      r.size = rh.size;
      r.compressed = (rh.flags & kResCompressed) != 0;
      r.chunkSize = chunkSize;
      r.type = type;
      if (r.compressed && (!compressedImage || chunkSize > kMaxChunk)) continue;
      if (!r.compressed && r.sizeInWim != r.size) continue;
      if (rh.flags & 0x02)
        images_.push_back(resources_.size());  // an image's directory tree, in image order
      else
        blobs_.emplace(hash, Blob{resources_.size(), 0, rh.size});
      resources_.push_back(std::move(r));
    }
    return true;
  }

  // The images' trees, read at the first ranged read. With several images the listing puts
  // each under a folder named by its number.
  void ReadTrees() {
    treesRead_ = true;
    if (images_.size() != imageCount_) return;
    std::vector<uint8_t> m;
    for (size_t k = 0; k < images_.size(); ++k) {
      const Resource& r = resources_[images_[k]];
      if (r.size > kMaxMetadata) return;
      m.resize(r.size);
      if (Decode(images_[k], 0, m.data(), m.size()) != win::S_OK) return;
      std::u16string prefix = imageCount_ > 1 ? win::Utf8ToUtf16(std::to_string(k + 1)) : u"";
      if (!TreeReader(m, &hashes_).Run(prefix)) {
        hashes_.clear();
        return;
      }
    }
  }

  // What the listing handler says of an item: a folder or not, its size, its path as the trees
  // name it.
  void Listed(uint32_t index, bool* dir, uint64_t* size, std::u16string* path) {
    PROPVARIANT v;
    win::PropVariantInit(&v);
    *dir = inner_->GetProperty(index, kpid::IsDir, &v) == win::S_OK && v.vt == win::VT_BOOL && v.boolVal;
    win::PropVariantClear(&v);
    *size = 0;
    if (inner_->GetProperty(index, kpid::Size, &v) == win::S_OK && v.vt == win::VT_UI8) *size = v.uhVal.QuadPart;
    win::PropVariantClear(&v);
    path->clear();
    if (inner_->GetProperty(index, kpid::Path, &v) == win::S_OK && v.vt == win::VT_BSTR && v.bstrVal)
      *path = Backslashed(v.bstrVal);
    win::PropVariantClear(&v);
  }

  bool IsLink(uint32_t index) {
    PROPVARIANT v;
    win::PropVariantInit(&v);
    const bool link = inner_->GetProperty(index, kpid::SymLink, &v) == win::S_OK && v.vt == win::VT_BSTR &&
                      v.bstrVal && *v.bstrVal;
    win::PropVariantClear(&v);
    return link;
  }

  // The blob the image's tree names as a file's data (null: a folder, a link, a file not named).
  const Blob* NamedBlob(uint32_t index, uint64_t* listedSize) {
    if (blobs_.empty()) return nullptr;
    if (!treesRead_) ReadTrees();
    bool dir = false;
    std::u16string path;
    Listed(index, &dir, listedSize, &path);
    if (dir || path.empty()) return nullptr;
    auto h = hashes_.find(path);
    if (h == hashes_.end()) return nullptr;
    auto it = blobs_.find(h->second);
    if (it == blobs_.end() || IsLink(index)) return nullptr;
    return &it->second;
  }

  // A blob in a solid resource is as big as its entry's size in the WIM says, as wimlib reads
  // it; the entry's uncompressed-size field, which the listing handler goes by, means nothing
  // there (a damaged one lists the file empty or too long). False for every other item.
  bool SolidSize(uint32_t index, uint64_t* size) {
    if (!solidBlobs_) return false;
    uint64_t listed = 0;
    const Blob* blob = NamedBlob(index, &listed);
    if (!blob || !resources_[blob->resource].solid) return false;
    *size = blob->size;
    return true;
  }

  // The item's size as this handler lists it.
  uint64_t SizeOf(uint32_t index, uint64_t listed) {
    uint64_t size = listed;
    return SolidSize(index, &size) ? size : listed;
  }

  const Blob* Find(uint32_t index) {
    uint64_t listed = 0;
    const Blob* blob = NamedBlob(index, &listed);
    // The listed size must be the blob's: a link shows its target instead.
    if (!blob || blob->size != SizeOf(index, listed)) return nullptr;
    return blob;
  }

  // The SHA-1 the image's tree keeps of a file's data; false for folders and links (listed as
  // their target, not their data). A blob table that lost the hash does not change what the data
  // must be. An item the trees do not name (data no file refers to, listed by the listing handler
  // apart, e.g. after a blob table's SHA-1 was changed) must be one of the blobs no file refers
  // to, of its size: their hashes, any of which it may match; false when there is none.
  bool DataHash(uint32_t index, std::vector<std::string>* hashes) {
    if (!treesRead_) ReadTrees();
    if (hashes_.empty()) return false;
    bool skip = false;
    uint64_t size = 0;
    std::u16string path;
    Listed(index, &skip, &size, &path);
    if (skip || path.empty() || IsLink(index)) return false;
    size = SizeOf(index, size);
    auto h = hashes_.find(path);
    if (h == hashes_.end()) {
      if (hashes_.empty()) return false;
      std::set<std::string> named;
      for (const auto& [p, hash] : hashes_) named.insert(hash);
      for (const auto& [hash, blob] : blobs_)
        if (blob.size == size && !named.count(hash)) hashes->push_back(hash);
      return !hashes->empty();
    }
    auto it = blobs_.find(h->second);
    if (it != blobs_.end() && it->second.size != size) return false;
    hashes->push_back(h->second);
    return true;
  }

  // File offsets of chunk k of r and of the chunk after it.
  HRESULT ChunkSpan(Resource& r, uint64_t k, uint64_t* begin, uint64_t* end) {
    uint64_t n = r.Chunks();
    if (r.solid) {
      if (r.solidStarts.empty()) {
        // Compressed sizes of every chunk follow the 16-byte header.
        if (r.sizeInWim < 16 || n > (r.sizeInWim - 16) / 4) return win::S_FALSE;
        std::vector<uint8_t> sizes(n * 4);
        HRESULT hr = ReadAt(file_.get(), r.offset + 16, sizes.data(), sizes.size());
        if (hr != win::S_OK) return hr;
        std::vector<uint64_t> starts(n + 1);
        starts[0] = r.offset + 16 + n * 4;
        for (uint64_t i = 0; i < n; ++i) starts[i + 1] = starts[i] + Le(sizes.data() + i * 4, 4);
        if (starts[n] > r.offset + r.sizeInWim) return win::S_FALSE;
        r.solidStarts = std::move(starts);
      }
      *begin = r.solidStarts[k];
      *end = r.solidStarts[k + 1];
      return win::S_OK;
    }
    // The table holds where chunks 1 .. n-1 start, after the table's end.
    const int width = r.size > 0xFFFFFFFFull ? 8 : 4;
    const uint64_t tableSize = (n - 1) * width;
    if (tableSize > r.sizeInWim) return win::S_FALSE;
    const uint64_t data = r.offset + tableSize;
    uint8_t e[16] = {};
    uint64_t first = k == 0 ? 0 : k - 1;
    int entries = static_cast<int>(std::min<uint64_t>(2, n - 1 - first));
    if (entries > 0) {
      HRESULT hr = ReadAt(file_.get(), r.offset + first * width, e, static_cast<size_t>(entries) * width);
      if (hr != win::S_OK) return hr;
    }
    if (k == 0) {
      *begin = data;
      *end = n > 1 ? data + Le(e, width) : r.offset + r.sizeInWim;
    } else {
      *begin = data + Le(e, width);
      *end = k + 1 < n ? data + Le(e + width, width) : r.offset + r.sizeInWim;
    }
    if (*begin > *end || *end > r.offset + r.sizeInWim) return win::S_FALSE;
    return win::S_OK;
  }

  // Decodes chunk k of resource ri into chunk_ (kept for the next read). S_FALSE: damaged data.
  HRESULT LoadChunk(size_t ri, uint64_t k) {
    if (chunkResource_ == ri && chunkIndex_ == k) return win::S_OK;
    chunkResource_ = SIZE_MAX;
    Resource& r = resources_[ri];
    const uint64_t start = k * r.chunkSize;
    const size_t size = static_cast<size_t>(std::min<uint64_t>(r.chunkSize, r.size - start));
    uint64_t begin = 0, end = 0;
    HRESULT hr = ChunkSpan(r, k, &begin, &end);
    if (hr != win::S_OK) return hr;
    const uint64_t packed = end - begin;
    if (packed > size) return win::S_FALSE;
    chunk_.resize(size);
    if (packed == size) {
      hr = ReadAt(file_.get(), begin, chunk_.data(), size);  // kept as it was
    } else {
      packed_.resize(packed);
      hr = ReadAt(file_.get(), begin, packed_.data(), packed);
      if (hr == win::S_OK) {
        if (!Decoder(r.type, r.chunkSize)) return win::E_OUTOFMEMORY;
        if (wimlib_decompress(packed_.data(), packed, chunk_.data(), size, decoder_) != 0) hr = win::S_FALSE;
      }
    }
    if (packed_.capacity() > (1u << 20)) std::vector<uint8_t>().swap(packed_);  // a solid chunk's: not kept
    if (hr != win::S_OK) return hr;
    chunkResource_ = ri;
    chunkIndex_ = k;
    return win::S_OK;
  }

  bool Decoder(wimlib_compression_type type, uint32_t chunkSize) {
    if (decoder_ && decoderType_ == type && decoderChunk_ == chunkSize) return true;
    FreeDecoder();
    if (wimlib_create_decompressor(type, chunkSize, &decoder_) != 0) {
      decoder_ = nullptr;
      return false;
    }
    decoderType_ = type;
    decoderChunk_ = chunkSize;
    return true;
  }

  // Decoded bytes [from, from + size) of resource ri into 'out' (blob table, trees).
  HRESULT Decode(size_t ri, uint64_t from, uint8_t* out, size_t size) {
    Resource& r = resources_[ri];
    if (from + size > r.size) return win::S_FALSE;
    if (!r.compressed) return ReadAt(file_.get(), r.offset + from, out, size);
    while (size > 0) {
      uint64_t k = from / r.chunkSize;
      HRESULT hr = LoadChunk(ri, k);
      if (hr != win::S_OK) return hr;
      size_t at = static_cast<size_t>(from - k * r.chunkSize);
      size_t n = std::min(size, chunk_.size() - at);
      memcpy(out, chunk_.data() + at, n);
      out += n;
      from += n;
      size -= n;
    }
    return win::S_OK;
  }

  // The item's bytes from the chunk that holds 'from'; the bytes before it are announced
  // without data. Decoding ends at the item's end or when the reader has its range.
  HRESULT ExtractRange(uint32_t index, const Blob& blob, uint64_t from, IArchiveExtractCallback* cb) {
    // A damaged chunk or an early end of the file is damaged data.
    return index::ServeRange(cb, index, from < blob.size, extract::kDataError, [&](ISequentialOutStream* out) {
      Resource& r = resources_[blob.resource];
      const uint64_t end = blob.offset + blob.size;
      uint64_t pos = blob.offset + from;  // in the resource's decoded bytes
      if (!r.compressed) {
        HRESULT hr = index::Skip(out, from);
        chunkResource_ = SIZE_MAX;
        return hr == win::S_OK ? index::Copy(file_.get(), r.offset + pos, end - pos, out, &chunk_) : hr;
      }
      pos = std::max(pos - pos % r.chunkSize, blob.offset);
      HRESULT hr = index::Skip(out, pos - blob.offset);
      while (hr == win::S_OK && pos < end) {
        uint64_t k = pos / r.chunkSize;
        hr = LoadChunk(blob.resource, k);
        if (hr != win::S_OK) break;
        size_t at = static_cast<size_t>(pos - k * r.chunkSize);
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_.size() - at, end - pos));
        hr = index::WriteAll(out, chunk_.data() + at, n);
        pos += n;
      }
      return hr;
    });
  }

  win::ComPtr<IInStream> file_;
  std::vector<Resource> resources_;
  std::map<std::string, Blob> blobs_;  // by SHA-1
  std::vector<size_t> images_;         // resources of the images' trees
  uint32_t imageCount_ = 0;
  bool treesRead_ = false;
  bool solidBlobs_ = false;  // some blob lies in a solid resource
  std::map<std::u16string, std::string> hashes_;  // SHA-1 by item path
  // The last decoded chunk, for the next read of the same place.
  std::vector<uint8_t> chunk_;
  size_t chunkResource_ = SIZE_MAX;
  uint64_t chunkIndex_ = 0;
  std::vector<uint8_t> packed_;
  wimlib_decompressor* decoder_ = nullptr;
  wimlib_compression_type decoderType_ = WIMLIB_COMPRESSION_TYPE_NONE;
  uint32_t decoderChunk_ = 0;
};

}  // namespace

HRESULT CreateIndexWimHandler(int, const GUID&, const GUID& iid, void** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  const Format* wim = nullptr;
  for (const Format& f : Formats())
    if (f.debianIndex >= 0 && win::EqualsNoCase(f.name.c_str(), u"wim")) wim = &f;
  if (!wim) return win::CLASS_E_CLASSNOTAVAILABLE;
  auto* h = new (std::nothrow) IndexWimHandler();
  if (!h) return win::E_OUTOFMEMORY;
  HRESULT hr = h->InitOver(wim->debianIndex, wim->clsid);
  if (hr == win::S_OK) hr = h->QueryInterface(iid, out);
  h->Release();
  return hr;
}

}  // namespace sevenzip::standin
