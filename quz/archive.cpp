// Quz reader: archive start, start header, database, volume sets and extraction.
#include <win/string.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "chunkcache.h"
#include "pipeline.h"
#include "quzprivate.h"

namespace quz {

using namespace detail;

namespace {

const uint8_t kSigQ[8] = {'Q', 'U', 'Z', 0, 0, 0, 0, 0};
const uint8_t kSigK[8] = {'K', 'U', 'Z', 0, 0, 0, 0, 0};
// Compared whole against the first eight bytes by SelfExtractorHeadEnd, which is stricter than
// FindProgramEnd, where two leading bytes are enough.
const uint8_t kDosHead[8] = {0x4D, 0x5A, 0x90, 0x00, 0x03, 0x00, 0x00, 0x00};

// Helpers that decode one item's chunks ahead of its sink.
constexpr uint64_t kMaxDecodeThreads = 8;

// Compares exactly eight bytes at p. Callers fill them with read_padded, so the bytes missing from
// a shorter file read as zero and match neither signature.
bool is_signature(const uint8_t* p) { return !std::memcmp(p, kSigQ, 8) || !std::memcmp(p, kSigK, 8); }

// Reads up to size bytes; the missing ones stay zero.
HRESULT read_padded(InFile* f, uint64_t pos, uint8_t* data, size_t size) {
  // Zeroing first makes a short read look like trailing zero bytes, so fixed-size headers can be
  // parsed from a file cut short. Only ReadAt's HRESULT is returned, and got is dropped.
  std::memset(data, 0, size);
  size_t got = 0;
  return f->ReadAt(pos, data, size, &got);
}

// End of an ELF program: the furthest of its tables, sections and segments.
HRESULT elf_end(InFile* f, uint64_t* end) {
  uint8_t eh[64];
  HRESULT hr = read_padded(f, 0, eh, sizeof eh);
  if (FAILED(hr)) return hr;
  bool is64 = eh[4] == 2;
  // Only 32-bit or 64-bit little-endian ELF is measured. Anything else answers S_FALSE, which
  // callers take as no program end found.
  if ((eh[4] != 1 && eh[4] != 2) || eh[5] != 1) return S_FALSE;
  // The header fields sit at different offsets in the two ELF classes, so each read picks its
  // offset by is64.
  uint64_t phoff = is64 ? get64(eh + 32) : get32(eh + 28);
  uint64_t shoff = is64 ? get64(eh + 40) : get32(eh + 32);
  uint16_t phentsize = get16(eh + (is64 ? 54 : 42)), phnum = get16(eh + (is64 ? 56 : 44));
  uint16_t shentsize = get16(eh + (is64 ? 58 : 46)), shnum = get16(eh + (is64 ? 60 : 48));
  // e starts at the ELF header size (64 or 52) and only grows, because each table, segment or
  // section that fits in the file moves it to that region's end.
  uint64_t e = is64 ? 64 : 52;
  uint64_t fileSize = 0;
  hr = f->GetSize(&fileSize);
  if (FAILED(hr)) return hr;
  // Counts a table only when it lies wholly inside the file. The subtraction avoids overflow: with
  // fileSize 1000 and off 900, ten 64-byte entries need 640 > 100, so the header is refused.
  auto table = [&](uint64_t off, uint16_t entsize, uint16_t num) -> bool {
    if (num == 0) return true;
    if (off > fileSize || static_cast<uint64_t>(entsize) * num > fileSize - off) return false;
    e = std::max(e, off + static_cast<uint64_t>(entsize) * num);
    return true;
  };
  if (!table(phoff, phentsize, phnum) || !table(shoff, shentsize, shnum)) return S_FALSE;
  // The reads below take 56 or 32 bytes per program header and 64 or 40 per section header, so
  // smaller entry sizes are refused rather than read across neighbouring entries.
  if (phnum && phentsize < (is64 ? 56 : 32)) return S_FALSE;
  if (shnum && shentsize < (is64 ? 64 : 40)) return S_FALSE;
  std::vector<uint8_t> buf;
  for (uint16_t i = 0; i < phnum; ++i) {
    uint8_t ph[56];
    // A result other than S_OK from read_exact, including a short read, ends the scan and is
    // returned unchanged.
    hr = read_exact(f, phoff + static_cast<uint64_t>(i) * phentsize, ph, is64 ? 56 : 32);
    if (hr != S_OK) return hr;
    uint64_t off = is64 ? get64(ph + 8) : get32(ph + 4);
    uint64_t filesz = is64 ? get64(ph + 32) : get32(ph + 16);
    // A segment running past the file end is ignored rather than refused, so it cannot move the
    // end beyond the file.
    if (off <= fileSize && filesz <= fileSize - off) e = std::max(e, off + filesz);
  }
  for (uint16_t i = 0; i < shnum; ++i) {
    uint8_t sh[64];
    hr = read_exact(f, shoff + static_cast<uint64_t>(i) * shentsize, sh, is64 ? 64 : 40);
    if (hr != S_OK) return hr;
    uint32_t type = get32(sh + 4);
    uint64_t off = is64 ? get64(sh + 24) : get32(sh + 16);
    uint64_t size = is64 ? get64(sh + 32) : get32(sh + 20);
    // Sections of type 8 occupy no bytes in the file, so their offset and size must not move the
    // end.
    if (type == 8 /* no bits */) continue;
    if (off <= fileSize && size <= fileSize - off) e = std::max(e, off + size);
  }
  *end = e;
  return S_OK;
}

// End of a PE image: raw-data position + raw-data size of its last section header. The
// section table follows the optional header, whose size the file header gives (224 bytes for
// 32-bit images, 240 for 64-bit ones).
HRESULT pe_end(InFile* f, uint64_t* end) {
  uint8_t dos[64];
  // Padded reads turn a truncated file into zero fields rather than an error. The new-header
  // position is the 32-bit value at offset 60 of the DOS header.
  HRESULT hr = read_padded(f, 0, dos, sizeof dos);
  if (FAILED(hr)) return hr;
  int32_t lfanew = static_cast<int32_t>(get32(dos + 60));
  if (lfanew < 0) return S_FALSE;
  uint8_t nt[24];
  hr = read_padded(f, static_cast<uint64_t>(lfanew), nt, sizeof nt);
  if (FAILED(hr)) return hr;
  uint16_t count = get16(nt + 6);
  uint16_t optSize = get16(nt + 20);
  // Without sections there is no last section header to measure from.
  if (count == 0) return S_FALSE;
  // Last of count 40-byte section headers: lfanew 128, optSize 240 and count 5 give 128 + 24 + 240
  // + 4 * 40 = 552.
  uint64_t sec = static_cast<uint64_t>(lfanew) + 24 + optSize + static_cast<uint64_t>(count - 1) * 40;
  uint8_t sh[40];
  hr = read_padded(f, sec, sh, sizeof sh);
  if (FAILED(hr)) return hr;
  *end = static_cast<uint64_t>(get32(sh + 20)) + get32(sh + 16);
  return S_OK;
}

}  // namespace

// Chooses the ELF or PE measure by the file's first bytes. A file that is neither answers S_FALSE,
// which FindArchiveStart passes on as not an archive.
HRESULT SelfExtractorHeadEnd(InFile* f, uint64_t* end) {
  uint8_t head[8];
  HRESULT hr = read_padded(f, 0, head, 8);
  if (FAILED(hr)) return hr;
  if (head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return elf_end(f, end);
  if (!std::memcmp(head, kDosHead, 8)) return pe_end(f, end);
  return S_FALSE;
}

// Same choice as SelfExtractorHeadEnd, but it needs only four bytes and accepts any file that
// starts with 'MZ'.
HRESULT FindProgramEnd(InFile* f, uint64_t* end) {
  uint8_t head[4];
  HRESULT hr = read_padded(f, 0, head, 4);
  if (FAILED(hr)) return hr;
  if (head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return elf_end(f, end);
  if (head[0] == 'M' && head[1] == 'Z') return pe_end(f, end);
  return S_FALSE;
}

// An archive either starts at byte 0 or follows a program. At the program's end lies a 4-byte
// length of a gap, and the signature must follow that gap: end 40960 and length 12 put the start
// at 40976.
HRESULT FindArchiveStart(InFile* f, uint64_t* start) {
  uint8_t head[8];
  HRESULT hr = read_padded(f, 0, head, 8);
  if (FAILED(hr)) return hr;
  if (is_signature(head)) {
    *start = 0;
    return S_OK;
  }
  uint64_t e = 0;
  hr = SelfExtractorHeadEnd(f, &e);
  // S_FALSE (not a known program) or a failed measure ends the search with that result.
  if (hr != S_OK) return hr;
  uint8_t l[4];
  // All four length bytes must be there; read_exact's short-read result is returned as is.
  hr = read_exact(f, e, l, 4);
  if (hr != S_OK) return hr;
  uint64_t s = e + 4 + get32(l);
  hr = read_padded(f, s, head, 8);
  if (FAILED(hr)) return hr;
  if (!is_signature(head)) return S_FALSE;
  *start = s;
  return S_OK;
}

// ---- Parts -------------------------------------------------------------------------------------

HRESULT detail::open_part(std::unique_ptr<InFile> file, Part* p) {
  // The part owns the file from here on, even when a check below fails. begin is the archive's
  // start inside that file.
  p->file = std::move(file);
  InFile* f = p->file.get();
  HRESULT hr = FindArchiveStart(f, &p->begin);
  if (hr != S_OK) return hr;
  hr = f->GetSize(&p->fileSize);
  if (FAILED(hr)) return hr;
  // Read padded, so bytes beyond the end of a short file parse as zero instead of failing the
  // read.
  uint8_t h[kStartHeaderSize];
  hr = read_padded(f, p->begin, h, sizeof h);
  if (FAILED(hr)) return hr;
  p->version = h[10];
  // The 16-bit field at offset 8 must be zero and the version at most 5; anything else is an
  // unsupported version.
  if (get16(h + 8) != 0 || p->version > 5) return QUZ_E_VERSION;
  // Version 5 stores a CRC-32 at offset 12, taken over the header with that field zeroed. A copy
  // with those four bytes cleared reproduces it.
  if (p->version == 5) {
    uint8_t z[kStartHeaderSize];
    std::memcpy(z, h, sizeof z);
    put32(z + 12, 0);
    if (crc32(z, sizeof z) != get32(h + 12)) return QUZ_E_HEADER;
  }
  // Versions 0 to 2 are not Quz archives, whatever else their header holds.
  if (p->version < 3) return S_FALSE;
  p->volume = get16(h + 28);
  // Set id and part count are read only for version 5 parts of a volume set. Volume 0 is a single
  // archive, which Open handles without any search.
  if (p->version == 5 && p->volume != 0) {
    p->setId = get32(h + kSetIdOffset);
    p->setParts = get16(h + kSetPartsOffset);
  }
  uint64_t emptyMarker = get64(h + 32);
  p->dbPos = get64(h + 40);
  p->dbSize = get32(h + 48);
  p->dbCheck = get32(h + 52);
  p->coding = get16(h + 56);
  p->extraPos = get64(h + 64);
  p->extraSize = get32(h + 72);
  p->extraCheck = get32(h + 76);
  // The empty marker is accepted only when the start header is the last thing in the file. An
  // archive at 1000 in an 1080-byte file is empty; the same marker in a longer file is an error.
  if (emptyMarker == kAllOnes) {
    // Behind a self-extractor head the empty archive is the last 80 bytes of the file.
    if (p->fileSize - p->begin != kStartHeaderSize) return QUZ_E_EMPTY_MARKER;
    p->empty = true;
    return S_OK;
  }
  // A database position of all ones is allowed only in a set part. Such a part adds data to the
  // concatenation but no items of its own.
  if (p->dbPos == kAllOnes) {
    if (p->volume == 0) return S_FALSE;
    p->noDatabase = true;
    return S_OK;
  }
  // A header that names a database of zero bytes is not taken as an archive.
  if (p->dbSize == 0) return S_FALSE;
  return S_OK;
}

namespace {

// Concatenation of the data regions of the parts of a volume set.
class MultiFile final : public InFile {
 public:
  struct Sub {
    InFile* file;
    uint64_t start;  // in the part's file
    uint64_t size;
    uint64_t offset;  // in the concatenation
  };
  // Add appends in ascending offset order, which the upper_bound search in ReadAt relies on.
  std::vector<Sub> subs;
  uint64_t total = 0;
  // Each region is placed after the previous ones, so parts of 100 and 50 bytes get offsets 0 and
  // 100 and a total of 150.
  void Add(InFile* f, uint64_t start, uint64_t size) {
    subs.push_back({f, start, size, total});
    total += size;
  }
  HRESULT ReadAt(uint64_t pos, void* data, size_t size, size_t* got) override {
    *got = 0;
    uint8_t* out = static_cast<uint8_t*>(data);
    while (size > 0 && pos < total) {
      // Finds the last sub whose offset is at most pos. Because pos < total and the first offset
      // is 0, one exists. A zero-size sub shares its offset with the next one and is skipped this
      // way.
      auto it = std::upper_bound(subs.begin(), subs.end(), pos, [](uint64_t v, const Sub& s) { return v < s.offset; });
      const Sub& s = *(it - 1);
      uint64_t in = pos - s.offset;
      // A read is clipped at the sub's end and carries on in the next sub. pos 90 and size 30 over
      // subs of 100 and 50 bytes read 10 bytes, then 20.
      size_t n = static_cast<size_t>(std::min<uint64_t>(size, s.size - in));
      size_t g = 0;
      HRESULT hr = s.file->ReadAt(s.start + in, out, n, &g);
      *got += g;
      if (FAILED(hr)) return hr;
      // A short read inside a sub ends the whole read with S_OK, and *got tells the caller how
      // much arrived.
      if (g < n) return S_OK;
      out += n;
      pos += n;
      size -= n;
    }
    return S_OK;
  }
  HRESULT GetSize(uint64_t* size) override {
    *size = total;
    return S_OK;
  }
};

// ---- Database ----------------------------------------------------------------------------------

struct Node {
  size_t rec = 0;  // offset of the record in the database
  std::u16string name;
  int32_t parent = -1;  // -1: the root
  bool dir = false;
  // Indices into the nodes vector. Subfolders and files are kept apart so the walk below can emit
  // a folder's files after all its subfolders.
  std::vector<int32_t> subdirs, files;
};

// Longest path accepted, and the budget of path characters for a whole database: beyond them
// the database counts as damaged rather than exhausting memory.
constexpr size_t kMaxPath = 32767;
constexpr uint64_t kPathBudget = uint64_t{64} << 20;

// Parses a decoded database into items in their post-order; QUZ_E_DATABASE when damaged.
// An item's position = base + data offset for a single archive, base + data offset - 80 for a
// part of a volume set (base: the part's region in the concatenated data regions).
HRESULT parse_database(const std::vector<uint8_t>& db, bool volumePart, uint64_t base, uint32_t partNumber,
                       std::vector<Item>* out) {
  const size_t size = db.size();
  std::vector<Node> nodes(1);  // node 0: the root
  nodes[0].dir = true;
  size_t pos = 0;
  uint32_t rootCount = 0;
  // A set part's database begins with a bare 4-byte root count. A single archive's begins with a
  // full record whose field at 74 holds that count.
  if (volumePart) {
    if (size < 4) return QUZ_E_DATABASE;
    rootCount = get32(db.data());
    pos = 4;
  } else {
    if (size < kEntryRecordSize) return QUZ_E_DATABASE;
    rootCount = get32(db.data() + 74);
    pos = kEntryRecordSize;
  }
  // An open folder and how many of its child records are still to come. Records are laid out depth
  // first, so the stack mirrors the folders being read.
  struct Level {
    int32_t node;
    uint32_t left;
  };
  std::vector<Level> stack;
  // Every child needs at least one fixed-size record, so a count above the records left is refused
  // before anything is pushed. The same bound is applied to each folder below.
  if (rootCount > (size - pos) / kEntryRecordSize) return QUZ_E_DATABASE;
  stack.push_back({0, rootCount});
  while (!stack.empty()) {
    if (stack.back().left == 0) {
      stack.pop_back();
      continue;
    }
    --stack.back().left;
    int32_t parent = stack.back().node;
    if (size - pos < kEntryRecordSize) return QUZ_E_DATABASE;
    const uint8_t* r = db.data() + pos;
    uint32_t nameLen = get32(r + 78);
    // The UTF-16 name follows the fixed record. nameLen is widened before doubling so that a huge
    // count cannot wrap around.
    if (static_cast<uint64_t>(nameLen) * 2 > size - pos - kEntryRecordSize) return QUZ_E_DATABASE;
    Node n;
    n.rec = pos;
    n.parent = parent;
    n.dir = (get32(r + 38) & kAttribDirectory) != 0;
    n.name.resize(nameLen);
    for (uint32_t i = 0; i < nameLen; ++i) n.name[i] = static_cast<char16_t>(get16(r + kEntryRecordSize + 2 * i));
    pos += kEntryRecordSize + static_cast<size_t>(nameLen) * 2;
    int32_t idx = static_cast<int32_t>(nodes.size());
    // Only folders read a child count; a file record's field at 74 is ignored.
    uint32_t children = n.dir ? get32(r + 74) : 0;
    nodes.push_back(std::move(n));
    (nodes[idx].dir ? nodes[parent].subdirs : nodes[parent].files).push_back(idx);
    // A folder with children goes on top of the stack, so its records are read next, before its
    // own remaining siblings.
    if (children) {
      if (children > (size - pos) / kEntryRecordSize) return QUZ_E_DATABASE;
      stack.push_back({idx, children});
    }
  }
  // Post-order: subfolders, then files, then the folder itself; the root's files come last.
  std::vector<int32_t> order;
  order.reserve(nodes.size());
  struct Walk {
    int32_t node;
    size_t next;
  };
  std::vector<Walk> walk{{0, 0}};
  while (!walk.empty()) {
    Walk& w = walk.back();
    const Node& n = nodes[w.node];
    // Descends into each subfolder in turn. Once they are done, it emits this folder's files and
    // then the folder: a root with folder A (holding a1) and file r gives a1, A, r.
    if (w.next < n.subdirs.size()) {
      walk.push_back({n.subdirs[w.next++], 0});
      continue;
    }
    for (int32_t fidx : n.files) order.push_back(fidx);
    if (w.node != 0) order.push_back(w.node);
    walk.pop_back();
  }
  uint64_t budget = 0;
  for (int32_t idx : order) {
    const Node& n = nodes[idx];
    const uint8_t* r = db.data() + n.rec;
    Item it;
    it.chunkSize = get32(r + 2);
    it.size = get64(r + 10);
    it.packedSize = get64(r + 18);
    uint64_t dataOffset = get64(r + 26);
    it.coderFlags = get16(r + 36);
    it.attributes = get32(r + 38);
    it.crc = get32(r + 42);
    // A stored CRC of 0 or 0xFFFFFFFF is taken as no CRC, so no check is made against it on
    // extraction.
    it.crcDefined = it.crc != 0 && it.crc != 0xFFFFFFFF;
    auto ft = [](const uint8_t* p) { return FILETIME{get32(p), get32(p + 4)}; };
    it.ctime = ft(r + 46);
    it.atime = ft(r + 54);
    it.mtime = ft(r + 62);
    it.splitBefore = get16(r + 70) != 0;
    it.splitAfter = get16(r + 72) != 0;
    it.isDir = n.dir;
    it.hasData = it.size != 0;
    it.part = partNumber;
    // A zero offset means the item has no chunk table. A set part's offsets count from its start
    // header, which the concatenation leaves out: base 1000 and offset 180 give dataPos 1000 + 100
    // = 1100.
    if (dataOffset != 0) {
      uint64_t rel = volumePart ? dataOffset - kStartHeaderSize : dataOffset;
      // Offsets inside the start header are refused, as is any sum that would overflow 64 bits.
      if (dataOffset < kStartHeaderSize || rel > UINT64_MAX - base) return QUZ_E_DATABASE;
      it.dataPos = base + rel;
    }
    // Data needs a table to be found at and a chunk size to be cut by.
    if (it.hasData && !it.isDir && !it.splitBefore && (dataOffset == 0 || it.chunkSize == 0)) return QUZ_E_DATABASE;
    size_t len = 0;
    // First pass measures the path: each ancestor's name plus one backslash for every node whose
    // parent is not the root. A folder "A" holding "b" gives 3, for "A\b".
    for (int32_t p = idx; p > 0; p = nodes[p].parent) len += nodes[p].name.size() + (nodes[p].parent > 0 ? 1 : 0);
    if (len > kMaxPath) return QUZ_E_DATABASE;
    budget += len;
    if (budget > kPathBudget) return QUZ_E_DATABASE;
    it.path.resize(len);
    size_t end = len;
    // Second pass fills the path from its end backward, so the string is sized once and nothing is
    // prepended.
    for (int32_t p = idx; p > 0; p = nodes[p].parent) {
      const std::u16string& name = nodes[p].name;
      end -= name.size();
      std::copy(name.begin(), name.end(), it.path.begin() + static_cast<ptrdiff_t>(end));
      if (nodes[p].parent > 0) it.path[--end] = u'\\';
    }
    // A stored "/" is a folder separator too.
    std::replace(it.path.begin(), it.path.end(), u'/', u'\\');
    out->push_back(std::move(it));
  }
  return S_OK;
}

}  // namespace

// ---- Archive -----------------------------------------------------------------------------------

struct Archive::Impl {
  OpenCallback* callback = nullptr;
  std::vector<Part> parts;
  MultiFile multi;
  InFile* data = nullptr;  // where items' data positions point
  // Held by KeyFor and by Chunks, so the cached key and the lazily made chunk cache are each set
  // up under one lock.
  std::mutex keyLock;
  // OpenKey asks the callback only once. Its answer, success or failure, is reused by every later
  // call.
  bool passwordAsked = false;
  HRESULT passwordResult = S_OK;
  std::u16string password;
  // One derived key is cached for the last password passed to KeyFor; a different password
  // replaces it.
  bool haveKey = false;
  std::u16string keyPassword;
  AesKey key{};
  // Decoded chunks of ranged reads; made by the first one. Last, so its helpers stop first.
  std::unique_ptr<ChunkCache> chunks;

  ~Impl() {
    // The cache is reset before wipe, so its helpers stop before the key bytes they could still
    // read are zeroed.
    chunks.reset();
    wipe();
  }
  ChunkCache& Chunks() {
    std::lock_guard<std::mutex> lock(keyLock);
    if (!chunks) chunks = std::make_unique<ChunkCache>();
    return *chunks;
  }
  void wipe() {
    // Overwrites the password strings and key bytes in place; the strings keep their length.
    std::fill(password.begin(), password.end(), u'\0');
    std::fill(keyPassword.begin(), keyPassword.end(), u'\0');
    std::memset(key.bytes, 0, sizeof key.bytes);
  }
  // The key of the open callback's password, asked once.
  HRESULT OpenKey(const AesKey** out, Archive* a) {
    if (!passwordAsked) {
      passwordAsked = true;
      passwordResult = callback ? callback->GetPassword(&password) : E_NOTIMPL;
    }
    // Any failure other than E_ABORT, including having no callback (E_NOTIMPL), becomes E_FAIL, so
    // callers can tell a cancelled prompt from a missing password.
    if (passwordResult != S_OK) return passwordResult == E_ABORT ? E_ABORT : E_FAIL;
    *out = &a->KeyFor(password);
    return S_OK;
  }
};

Archive::Archive() : impl_(std::make_unique<Impl>()) {}
Archive::~Archive() = default;

uint32_t Archive::partCount() const { return static_cast<uint32_t>(impl_->parts.size()); }

void Archive::Close() {
  OpenCallback* cb = impl_->callback;
  // Replacing Impl runs ~Impl, which stops cache helpers and wipes keys. The callback is carried
  // over so a Close inside Open keeps the callback that Open just set.
  impl_ = std::make_unique<Impl>();
  impl_->callback = cb;
  items_.clear();
  chains_.clear();
  packedSize_ = 0;
  version_ = 0;
  volumeNumber_ = 0;
  headerCoding_ = 0;
  volumeSet_ = false;
  setDamage_ = 0;
  setDamagedPart_.clear();
  // S_FALSE stands for no extra block having been read.
  extraResult_ = S_FALSE;
  extra_.clear();
}

const AesKey& Archive::KeyFor(const std::u16string& password) {
  // Derivation happens under the lock, so two callers with the same password derive the key only
  // once.
  std::lock_guard<std::mutex> lock(impl_->keyLock);
  if (!impl_->haveKey || impl_->keyPassword != password) {
    impl_->key = DeriveKey(password);
    impl_->keyPassword = password;
    impl_->haveKey = true;
  }
  return impl_->key;
}

// Null until some password has been turned into a key.
const AesKey* Archive::lastKey() const { return impl_->haveKey ? &impl_->key : nullptr; }

// Zero until a ranged read has made the cache.
uint64_t Archive::chunksReadAhead() const { return impl_->chunks ? impl_->chunks->queuedAhead() : 0; }

namespace {

// Decodes a part's database block into items.
HRESULT read_part_database(Archive::Impl* impl, Archive* a, Part& p, bool volumePart, uint64_t regionBase,
                           std::vector<Item>* items) {
  const AesKey* key = nullptr;
  // A key is needed only when the header's coding has the encrypted flag. A cancelled prompt
  // passes on as E_ABORT; any other key failure counts as a damaged database.
  if (p.coding & kCoderEncrypted) {
    HRESULT hr = impl->OpenKey(&key, a);
    if (hr == E_ABORT) return hr;
    if (hr != S_OK) return QUZ_E_DATABASE;
  }
  if (p.dbPos > UINT64_MAX - p.begin) return QUZ_E_DATABASE;
  std::vector<uint8_t> db;
  // coding & 3 keeps the two low coder bits, the same mask applied to items' coder flags at
  // extraction.
  HRESULT hr = read_coded_block(p.file.get(), p.begin + p.dbPos, p.coding & 3, key, p.dbSize, &db);
  // Out of memory is kept as is. Any other decode failure, a short block included, is reported as
  // a database error.
  if (hr != S_OK) return hr == E_OUTOFMEMORY ? hr : QUZ_E_DATABASE;
  // The stored check is the complement of the CRC-32 of the decoded bytes.
  if (~crc32(db.data(), db.size()) != p.dbCheck) return QUZ_E_DATABASE;
  return parse_database(db, volumePart, regionBase, p.volume, items);
}

// Unlike the database, a key failure is returned unchanged, and a bad position or check gives
// S_FALSE. plainCheck picks the plain CRC-32 (volume sets) or its complement (single archives).
HRESULT read_extra(Archive::Impl* impl, Archive* a, Part& p, uint16_t flags, bool plainCheck,
                   std::vector<uint8_t>* out) {
  const AesKey* key = nullptr;
  if (flags & kCoderEncrypted) {
    HRESULT hr = impl->OpenKey(&key, a);
    if (hr != S_OK) return hr;
  }
  if (p.extraPos > UINT64_MAX - p.begin) return S_FALSE;
  HRESULT hr = read_coded_block(p.file.get(), p.begin + p.extraPos, flags, key, p.extraSize, out);
  if (hr != S_OK) return hr;
  uint32_t crc = crc32(out->data(), out->size());
  if ((plainCheck ? crc : ~crc) != p.extraCheck) return S_FALSE;
  return S_OK;
}

}  // namespace

HRESULT Archive::Open(std::unique_ptr<InFile> file, OpenCallback* callback) {
  // Close comes first, so a repeated Open carries no state from an earlier one.
  Close();
  if (!callback) return E_INVALIDARG;
  if (!file) return E_INVALIDARG;
  impl_->callback = callback;
  try {
    Part first;
    HRESULT hr = open_part(std::move(file), &first);
    if (hr != S_OK) {
      Close();
      return hr;
    }
    version_ = first.version;
    headerCoding_ = first.coding;
    volumeNumber_ = first.version == 5 ? first.volume : 0;
    Impl& im = *impl_;
    // A single archive (volume 0, which covers every version below 5) or an empty one uses its one
    // part directly, and data positions point into that file.
    if (volumeNumber_ == 0 || first.empty) {
      im.parts.push_back(std::move(first));
      Part& p = im.parts[0];
      im.data = p.file.get();
      if (!p.empty && !p.noDatabase) {
        // The extra block is read before the database. A cancelled password stops the open; any
        // other extra failure only sets the QUZ_W_EXTRA_BLOCK warning and leaves no extra bytes.
        if (p.version >= 4 && p.hasExtra()) {
          HRESULT xr = read_extra(impl_.get(), this, p, p.coding & 3, false, &extra_);
          if (xr == E_ABORT) {
            Close();
            return xr;
          }
          extraResult_ = xr == S_OK ? S_OK : QUZ_W_EXTRA_BLOCK;
          if (xr != S_OK) extra_.clear();
        }
        hr = read_part_database(impl_.get(), this, p, false, p.begin, &items_);
        if (hr != S_OK) {
          Close();
          return hr;
        }
      }
    } else {
      volumeSet_ = true;
      bool keepPartial = false;
      // The callback decides here whether items split across parts are kept, with a packed size of
      // 0, or dropped.
      callback->OnVolumeSet(&keepPartial);
      std::u16string name;
      hr = callback->GetVolumeName(&name);
      // A caller that cannot name volumes cannot open a set part, so the open is an invalid
      // argument.
      if (hr == E_NOTIMPL) {
        Close();
        return E_INVALIDARG;
      }
      if (hr != S_OK) {
        Close();
        return FAILED(hr) ? hr : S_FALSE;
      }
      std::vector<Part> parts;
      uint16_t v = first.volume;
      const uint32_t setId = first.setId;
      const uint16_t setParts = first.setParts;
      parts.push_back(std::move(first));
      std::vector<std::u16string> names{name};  // of the parts, for the damage report
      // A part that is there but unreadable (cut short, damaged header) ends the set as a
      // missing one does; unlike a missing next part it is damage in any case.
      enum class Found { kYes, kMissing, kDamaged, kOther, kForeign };
      // Classifies a candidate. It is missing when the callback gives no file, damaged when it
      // fails to open or parse, other when it is not version 5 part number want, and foreign when
      // its set id or part count differs from the first part's.
      auto open_named = [&](const std::u16string& n, uint16_t want, Part* out) -> Found {
        std::unique_ptr<InFile> f;
        HRESULT vr = callback->OpenVolume(n, &f);
        if (vr == S_FALSE || (vr == S_OK && !f)) return Found::kMissing;
        if (vr != S_OK || open_part(std::move(f), out) != S_OK) return Found::kDamaged;
        // Another set's part, or one of another version: not ours.
        if (out->version != 5 || out->volume != want || out->empty) return Found::kOther;
        return out->setId == setId && out->setParts == setParts ? Found::kYes : Found::kForeign;
      };
      std::u16string endName;  // the part the forward search stopped at
      bool endDamaged = false;
      // Volume 0xFFFF skips both searches. Otherwise the search walks back toward part 1, then
      // forward.
      if (v != 0xFFFF) {
        std::u16string cur = name;
        // Each earlier part found is inserted at the front, so parts stay in ascending volume
        // order.
        for (uint32_t want = v - 1u; want >= 1; --want) {
          std::u16string prev;
          if (!PrevVolumeName(cur, false, &prev)) break;
          Part p;
          Found found = open_named(prev, static_cast<uint16_t>(want), &p);
          // Part 1 may also exist under the name PrevVolumeName gives with true. That file wins
          // when it is a valid part 1, and it is reported instead when the ordinary name was
          // missing but this one exists in another state.
          if (found != Found::kYes && want == 1) {
            std::u16string exe;
            PrevVolumeName(cur, true, &exe);
            Part q;
            Found viaExe = open_named(exe, 1, &q);
            if (viaExe == Found::kYes) {
              p = std::move(q);
              found = viaExe;
            } else if (found == Found::kMissing && viaExe != Found::kMissing) {
              found = viaExe;
              prev = exe;
            }
          }
          // Missing and other parts end the backward search quietly. kSetStartMissing is set after
          // both searches when part 1 was not reached.
          if (found != Found::kYes) {
            if (found == Found::kDamaged) setDamage_ |= kSetPartDamaged;
            if (found == Found::kForeign) setDamage_ |= kSetPartForeign;
            setDamagedPart_ = prev;
            break;
          }
          parts.insert(parts.begin(), std::move(p));
          names.insert(names.begin(), prev);
          cur = prev;
        }
        cur = name;
        // A set that records its part count ends there: a further part is another set's.
        const uint32_t last = setParts ? setParts : 0xFFFEu;
        // Without a recorded count the search may run up to 0xFFFE, one below the volume number
        // that skips searching.
        for (uint32_t want = v + 1u; want <= last; ++want) {
          std::u16string next;
          if (!NextVolumeName(cur, &next)) break;
          Part p;
          Found found = open_named(next, static_cast<uint16_t>(want), &p);
          if (found != Found::kYes) {
            endName = next;
            // A damaged or foreign next part counts as damage. A missing one counts only when a
            // recorded count says the set goes on. Either way the forward search ends here.
            if (found == Found::kDamaged || found == Found::kForeign) {
              endDamaged = true;
              setDamage_ |= found == Found::kDamaged ? kSetPartDamaged : kSetPartForeign;
              setDamagedPart_ = next;  // a damaged part is named before a missing one
            } else if (setParts) {
              setDamage_ |= kSetPartMissing;  // the count says the set goes on
              if (setDamagedPart_.empty()) setDamagedPart_ = next;
            }
            break;
          }
          parts.push_back(std::move(p));
          names.push_back(next);
          cur = next;
        }
      }
      if (v != 0xFFFF && parts.front().volume != 1) setDamage_ |= kSetStartMissing;
      im.parts = std::move(parts);
      // From here on, items' data positions are offsets in the concatenation of the parts' data
      // regions.
      im.data = &im.multi;
      // Indices into items_ for each path, so a piece from a later part can find an earlier piece
      // or folder with the same path.
      std::unordered_map<std::u16string, std::vector<size_t>> byPath;
      auto add = [&](Item&& it) {
        byPath[it.path].push_back(items_.size());
        items_.push_back(std::move(it));
      };
      int lastExtra = -1;
      for (size_t i = 0; i < im.parts.size(); ++i) {
        Part& p = im.parts[i];
        // A part's data region starts after its start header. It ends at the database, or at the
        // file end when there is no database or an extra block follows.
        uint64_t start = p.begin + kStartHeaderSize;
        uint64_t end = p.fileSize;
        if (!p.noDatabase && !p.hasExtra()) end = p.dbPos > UINT64_MAX - p.begin ? start : p.begin + p.dbPos;
        end = std::min(end, p.fileSize);
        // Read before Add, so it is this part's own offset in the concatenation.
        uint64_t regionBase = im.multi.total;
        std::vector<Item> piece;
        if (!p.noDatabase) {
          hr = read_part_database(impl_.get(), this, p, true, regionBase, &piece);
          if (hr == QUZ_E_DATABASE && i > 0) {
            // A later part cut short or damaged: the set ends before it. The first part's
            // database failing (a wrong password among others) still fails the open.
            endDamaged = true;
            setDamage_ |= kSetPartDamaged;
            setDamagedPart_ = names[i];
            // This part and the ones after it are dropped before joining the concatenation, so no
            // region is added for them.
            im.parts.resize(i);
            break;
          }
          if (hr != S_OK) {
            Close();
            return hr;
          }
        }
        // Added even without a database, so later parts' bases stay right. A region whose end
        // comes before its start counts as empty.
        im.multi.Add(p.file.get(), start, end > start ? end - start : 0);
        if (p.hasExtra() && p.extraSize != 0) lastExtra = static_cast<int>(i);
        for (Item& it : piece) {
          auto found = byPath.find(it.path);
          auto find_if = [&](auto pred) -> Item* {
            if (found == byPath.end()) return nullptr;
            for (size_t k : found->second)
              if (pred(items_[k])) return &items_[k];
            return nullptr;
          };
          // A folder met again replaces the earlier entry, so the latest part's record wins.
          if (it.isDir) {
            if (Item* old = find_if([](const Item& o) { return o.isDir; })) *old = std::move(it);
            else add(std::move(it));
          } else if (it.splitBefore && it.splitAfter) {
            if (!find_if([](const Item& o) { return o.splitAfter; })) add(std::move(it));
          } else if (it.splitBefore) {
            // A final piece completes an earlier open piece. That item stops being split at its
            // end and takes the final piece's CRC and packed size.
            if (Item* old = find_if([](const Item& o) { return !o.isDir && o.splitAfter; })) {
              old->splitAfter = false;
              old->crc = it.crc;
              old->crcDefined = true;
              old->packedSize = it.packedSize;
            } else {
              add(std::move(it));
            }
          } else {
            add(std::move(it));
          }
        }
      }
      // A piece without its other pieces: a part of the set is missing.
      for (const Item& it : items_) {
        // An open piece left at the end means later parts are missing, unless the end was already
        // recorded as damage. A piece that starts split with no earlier piece means the set's
        // start is missing.
        if (it.splitAfter && !endDamaged) {
          setDamage_ |= kSetPartMissing;
          if (setDamagedPart_.empty()) setDamagedPart_ = endName;
        } else if (it.splitBefore && !it.splitAfter) {
          setDamage_ |= kSetStartMissing;
        }
      }
      std::vector<Item> kept;
      int chainFrom = -1;
      for (Item& it : items_) {
        bool split = it.splitBefore || it.splitAfter;
        // Without keepPartial every remaining piece is dropped. When kept, it adds nothing to
        // packedSize_.
        if (split && !keepPartial) continue;
        if (split) it.packedSize = 0;
        if (!split) packedSize_ += it.packedSize;
        kept.push_back(std::move(it));
        // Tracks the last whole item with data. The set records one chain, that item's coder
        // flags, or 0 when there is none.
        if (!split && kept.back().hasData) chainFrom = static_cast<int>(kept.size()) - 1;
      }
      items_ = std::move(kept);
      chains_.push_back(chainFrom >= 0 ? items_[chainFrom].coderFlags : 0);
      if (lastExtra >= 0) {
        Part& p = im.parts[lastExtra];
        // In a volume set the extra block is always LZMA and checked with the plain CRC-32.
        HRESULT xr = read_extra(impl_.get(), this, p, p.coding & kCoderEncrypted, true, &extra_);
        if (xr == E_ABORT) {
          Close();
          return xr;
        }
        extraResult_ = xr == S_OK ? S_OK : QUZ_W_EXTRA_BLOCK;
        if (xr != S_OK) extra_.clear();
      }
      // The set returns here, since packedSize_ and chains_ are already filled.
      return S_OK;
    }
    // For a single archive each distinct coder-flag value among items with data is one chain. An
    // archive with no data still gets a single chain of 0.
    for (const Item& it : items_) {
      packedSize_ += it.packedSize;
      if (it.hasData && std::find(chains_.begin(), chains_.end(), it.coderFlags) == chains_.end())
        chains_.push_back(it.coderFlags);
    }
    if (chains_.empty()) chains_.push_back(0);
    return S_OK;
  } catch (const std::bad_alloc&) {
    // Close drops whatever was half built before returning.
    Close();
    return S_FALSE;
  }
}

// ---- Extraction --------------------------------------------------------------------------------

HRESULT Archive::Extract(uint32_t index, ItemSink* sink, PasswordSource* password, int32_t* result) {
  return ExtractImpl(index, 0, sink, password, nullptr, result);  // no chunk start: the whole item
}

HRESULT Archive::ExtractFrom(uint32_t index, uint64_t from, ItemSink* sink, PasswordSource* password,
                             uint64_t* chunkStart, int32_t* result) {
  // chunkStart is required here. Folders and empty items have no chunks to start from.
  if (index >= items_.size() || !chunkStart) return E_INVALIDARG;
  const Item& it = items_[index];
  if (it.isDir || !it.hasData) return S_FALSE;
  return ExtractImpl(index, from, sink, password, chunkStart, result);
}

namespace {

constexpr size_t kStep = 16 << 10;  // what a random read decodes at a time
constexpr size_t kStepMin = 64 << 10;  // a chunk this small decodes in one step

// One chunk decoded by steps into the sink, as far as the sink takes it. *whole: the chunk when
// it was decoded to its end (then kept in the cache), else null (damaged when not stopped).
HRESULT read_stepwise(ChunkCache& cache, ChunkCache::Job& job, ItemSink* sink, ChunkCache::ChunkPtr* whole,
                      bool* stopped) {
  *whole = nullptr;
  *stopped = false;
  // A chunk outside the data or with implausible sizes is marked S_FALSE when its job is made. It
  // returns S_OK with *whole null, which the caller takes as damage; other non-OK reads become
  // errors.
  if (job.readResult != S_OK) return job.readResult == S_FALSE ? S_OK : FAILED(job.readResult) ? job.readResult : E_FAIL;
  auto chunk = cache.NewChunk();
  chunk->out.resize(job.outSize);
  // The decoder is borrowed from the cache and handed back whatever the outcome.
  std::unique_ptr<LzmaDecoder> lzma = cache.TakeDecoder();
  UnitSteps steps;
  HRESULT hr = steps.Begin(lzma.get(), job.packed.data(), job.pre, job.flags, job.hasKey ? &job.key : nullptr,
                           job.outSize);
  // A chunk up to kStepMin decodes in one step. Larger ones go 16 KiB at a time, so a 256 KiB
  // chunk takes 16 steps and a sink that stops early saves the rest.
  const size_t step = job.outSize > kStepMin ? kStep : job.outSize;
  size_t done = 0;
  while (hr == S_OK && done < job.outSize && !*stopped) {
    const size_t n = std::min(step, job.outSize - done);
    hr = steps.Next(chunk->out.data() + done, n);
    if (hr != S_OK) break;
    const HRESULT w = sink->Write(chunk->out.data() + done, n);
    done += n;
    // QUZ_S_STOP ends the loop after this step has been written. The partial chunk is then not
    // kept.
    if (w == QUZ_S_STOP) *stopped = true;
    else if (w != S_OK) hr = FAILED(w) ? w : E_FAIL;
  }
  cache.GiveDecoder(std::move(lzma));
  if (hr == S_OK && done == job.outSize) *whole = cache.Keep(job, std::move(chunk));
  // The key copied into the job is zeroed whether decoding succeeded or not.
  std::memset(job.key.bytes, 0, sizeof job.key.bytes);
  return hr == S_FALSE ? S_OK : hr;  // S_FALSE: damaged
}

// A ranged read takes its chunks from the cache, which decodes the chunks ahead of a
// sequential reader on its helpers while the sink writes; pos is where chunk first lies. A read
// that continues no reader decodes by steps, no further than the sink takes, and starts no
// read-ahead.
HRESULT read_ranged(ChunkCache& cache, InFile* data, uint64_t fileSize, uint32_t index, const Item& it,
                    const std::vector<uint8_t>& table, uint64_t first, uint64_t pos, uint16_t flags,
                    const AesKey* key, bool checkCrc, ItemSink* sink, int32_t* result) {
  const uint64_t C = it.chunkSize;
  // Rounds up: size 100 with chunk size 40 gives 3 chunks, the last holding 100 - 80 = 20 bytes.
  const uint64_t N = (it.size + C - 1) / C;
  const size_t pre = preamble_size(flags);
  std::vector<uint64_t> starts{pos};  // starts[j]: where chunk first + j lies
  auto job_for = [&](uint64_t k) {
    // Extends starts lazily, adding each earlier chunk's packed size, the 32-bit value at the
    // start of its preamble.
    while (starts.size() <= k - first)
      starts.push_back(starts.back() + get32(&table[static_cast<size_t>((first + starts.size() - 1) * pre)]));
    ChunkCache::Job job;
    job.item = index;
    job.chunk = k;
    job.flags = flags;
    if (key) {
      job.hasKey = true;
      job.key = *key;
    }
    parse_preamble(&table[static_cast<size_t>(k * pre)], flags, &job.pre);
    job.outSize = static_cast<size_t>(k + 1 < N ? C : it.size - k * C);
    const uint64_t at = starts[k - first];
    // A chunk outside the data or with implausible sizes is marked S_FALSE instead of read, so the
    // damage shows when that chunk's turn comes.
    if (at > fileSize || job.pre.packed > fileSize - at || !plausible(flags, job.pre.packed, job.outSize)) {
      job.readResult = S_FALSE;
    } else {
      job.packed.resize(job.pre.packed);
      job.readResult = read_exact(data, at, job.packed.data(), job.packed.size());
    }
    return job;
  };
  uint32_t crc = 0;
  // Stepwise decoding is used only for a read that starts past chunk 0, has no CRC check, and does
  // not continue the cache's earlier reading of this item.
  const bool stepwise = first > 0 && !checkCrc && !cache.Continues(index, first);
  for (uint64_t k = first; k < N; ++k) {
    ChunkCache::ChunkPtr chunk = cache.Find(index, k, key);
    if (!chunk && stepwise) {
      ChunkCache::Job job = job_for(k);
      bool stopped = false;
      HRESULT hr = read_stepwise(cache, job, sink, &chunk, &stopped);
      cache.Took(index, k, C);  // the reader's stream is noted all the same
      if (hr != S_OK) return hr;
      if (stopped) return S_OK;
      if (!chunk) {
        *result = kResultDataError;
        return S_OK;
      }
      hr = sink->OnChunk(k * C + chunk->out.size());
      if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
      continue;
    }
    if (!chunk) chunk = cache.Decode(job_for(k));
    if (chunk->hr != S_OK) {
      cache.Forget(index, k);  // a later read tries again
      if (chunk->hr == S_FALSE) {
        *result = kResultDataError;
        return S_OK;
      }
      return FAILED(chunk->hr) ? chunk->hr : E_FAIL;
    }
    // Took answers how far ahead to queue. Each missing chunk in that range is queued until the
    // cache declines one or a chunk fails to read.
    const size_t ahead = cache.Took(index, k, C);
    for (uint64_t j = k + 1; j <= k + ahead && j < N; ++j) {
      if (cache.Has(index, j, key)) continue;
      ChunkCache::Job job = job_for(j);
      const bool damaged = job.readResult != S_OK;
      if (!cache.Ahead(std::move(job)) || damaged) break;  // nothing behind a damaged chunk is read
    }
    // The CRC runs only for a read from byte 0, so it covers the whole item.
    if (checkCrc) crc = crc32(chunk->out.data(), chunk->out.size(), crc);
    HRESULT hr = sink->Write(chunk->out.data(), chunk->out.size());
    if (hr == QUZ_S_STOP) return S_OK;
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    hr = sink->OnChunk(k * C + chunk->out.size());
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  }
  // The item's stored CRC is the complement of the running CRC-32.
  if (checkCrc && it.crcDefined && it.crc != ~crc) *result = kResultCrcError;
  return S_OK;
}

}  // namespace

HRESULT Archive::ExtractImpl(uint32_t index, uint64_t from, ItemSink* sink, PasswordSource* password,
                             uint64_t* chunkStart, int32_t* result) {
  // A whole item is decoded ahead on helper threads while the sink takes the chunks in order.
  // A ranged read (a mount) often stops after a chunk or two, so it decodes only what it is given.
  const bool whole = chunkStart == nullptr;
  uint64_t start = 0;
  if (whole) chunkStart = &start;
  *result = kResultOk;
  *chunkStart = 0;
  if (index >= items_.size() || !sink) return E_INVALIDARG;
  const Item& it = items_[index];
  // Pieces of a split item cannot be decoded alone.
  if (it.splitBefore || it.splitAfter) return S_FALSE;
  if (it.isDir || !it.hasData) return S_OK;
  if (std::find(chains_.begin(), chains_.end(), it.coderFlags) == chains_.end()) return S_FALSE;
  try {
    const uint16_t flags = it.coderFlags & 3;
    const AesKey* key = nullptr;
    // A PasswordSource given by the caller overrides the open callback's password. Either way a
    // cancel is E_ABORT and any other failure E_FAIL.
    if (flags & kCoderEncrypted) {
      HRESULT hr;
      if (password) {
        std::u16string pw;
        hr = password->GetPassword(&pw);
        if (hr == S_OK) key = &KeyFor(pw);
      } else {
        hr = impl_->OpenKey(&key, this);
      }
      if (hr == E_ABORT) return hr;
      if (hr != S_OK) return E_FAIL;
    }
    InFile* data = impl_->data;
    uint64_t fileSize = 0;
    HRESULT hr = data->GetSize(&fileSize);
    if (FAILED(hr)) return hr;
    const uint64_t C = it.chunkSize;
    const uint64_t N = (it.size + C - 1) / C;
    const size_t pre = preamble_size(flags);
    // The table holds one preamble per chunk at dataPos. A chunk count whose table cannot fit in
    // the data is reported as data damage, not as an error.
    if (it.dataPos > fileSize || N > (fileSize - it.dataPos) / pre) {
      *result = kResultDataError;
      return S_OK;
    }
    std::vector<uint8_t> table(static_cast<size_t>(N * pre));
    hr = read_exact(data, it.dataPos, table.data(), table.size());
    // A failing read_exact is an error, while a short read (not failed, not S_OK) is data damage.
    if (FAILED(hr)) return hr;
    if (hr != S_OK) {
      *result = kResultDataError;
      return S_OK;
    }
    // A read from byte 100000 with chunk size 65536 starts at chunk 1, whose data lies after the
    // table plus chunk 0's packed size.
    const uint64_t first = from / C;
    uint64_t pos = it.dataPos + table.size();
    for (uint64_t k = 0; k < first && k < N; ++k) pos += get32(&table[static_cast<size_t>(k * pre)]);
    *chunkStart = first * C;
    if (!whole)
      return read_ranged(impl_->Chunks(), data, fileSize, index, it, table, first, pos, flags, key, from == 0, sink,
                         result);
    // Threads are capped by usable cores, kMaxDecodeThreads and the chunks left. A single-chunk
    // item decodes on one thread.
    size_t threads = 1;
    if (whole && N >= 2) {
      threads = static_cast<size_t>(std::min<uint64_t>({usable_cores(), kMaxDecodeThreads, N - first}));
    }
    struct Slot {
      std::vector<uint8_t> packed, out;
      Preamble pre;
      HRESULT hr = S_OK;  // of reading, then of decoding
    };
    // Two chunks per helper keep them busy while the caller writes; large chunks get fewer.
    size_t window = threads < 2 ? 1 : std::max<size_t>(threads + 1, std::min<size_t>(2 * threads, (32u << 20) / C));
    std::vector<Slot> slots(window);
    std::vector<std::unique_ptr<LzmaDecoder>> decoders;
    for (size_t i = 0; i < threads; ++i) decoders.push_back(std::make_unique<LzmaDecoder>());
    // The pipeline runs this on a helper for each submitted slot, and worker picks that helper's
    // own decoder.
    Pipeline pipe(threads, window, [&](size_t s, size_t worker) {
      Slot& sl = slots[s];
      // A slot that failed to read skips decoding and reaches Take with its read result.
      if (sl.hr != S_OK) return;
      try {  // nothing may leave a helper thread
        sl.hr = decode_unit(decoders[worker].get(), sl.packed.data(), sl.pre, flags, key, sl.out.data(), sl.out.size());
      } catch (const std::bad_alloc&) {
        sl.hr = E_OUTOFMEMORY;
      }
    });
    uint32_t crc = 0;
    uint64_t next = first;  // the next chunk to read
    for (uint64_t k = first; k < N; ++k) {
      // Keeps the window full of chunks read ahead of the one taken next. Reading happens on this
      // thread and decoding on the helpers.
      while (next < N && !pipe.full()) {
        Slot& sl = slots[pipe.Next()];
        parse_preamble(&table[static_cast<size_t>(next * pre)], flags, &sl.pre);
        uint64_t outSize = next + 1 < N ? C : it.size - next * C;
        sl.hr = S_OK;
        if (pos > fileSize || sl.pre.packed > fileSize - pos || !plausible(flags, sl.pre.packed, outSize)) {
          sl.hr = S_FALSE;
        } else {
          sl.packed.resize(sl.pre.packed);
          sl.out.resize(static_cast<size_t>(outSize));
          sl.hr = read_exact(data, pos, sl.packed.data(), sl.packed.size());
          pos += sl.pre.packed;
        }
        pipe.Submit();
        ++next;
        // A chunk that failed to read is still submitted, so its failure reaches the caller in
        // order.
        if (sl.hr != S_OK) next = N;  // nothing behind a damaged chunk is read
      }
      // Take hands slots back in submission order, so chunks reach the sink in sequence.
      Slot& sl = slots[pipe.Take()];
      if (sl.hr == S_FALSE) {
        *result = kResultDataError;
        return S_OK;
      }
      if (FAILED(sl.hr)) return sl.hr;
      if (from == 0) crc = crc32(sl.out.data(), sl.out.size(), crc);
      hr = sink->Write(sl.out.data(), sl.out.size());
      if (hr == QUZ_S_STOP) return S_OK;
      if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
      hr = sink->OnChunk(k * C + sl.out.size());
      if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    }
    // Encrypted or not: a wrong password that still decodes (stored chunks) shows up here too.
    if (from == 0 && it.crcDefined && it.crc != ~crc) *result = kResultCrcError;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// Gives a caller the raw chunk table and where the packed chunks lie, with no decoding; split,
// folder and empty items answer S_FALSE.
HRESULT Archive::ReadPacked(uint32_t index, std::vector<uint8_t>* table, uint64_t* chunkBytes, InFile** data,
                            uint64_t* chunksPos) {
  if (index >= items_.size()) return E_INVALIDARG;
  const Item& it = items_[index];
  if (it.isDir || !it.hasData || it.splitBefore || it.splitAfter) return S_FALSE;
  InFile* f = impl_->data;
  uint64_t fileSize = 0;
  HRESULT hr = f->GetSize(&fileSize);
  if (FAILED(hr)) return hr;
  const uint64_t N = (it.size + it.chunkSize - 1) / it.chunkSize;
  const size_t pre = preamble_size(it.coderFlags & 3);
  if (it.dataPos > fileSize || N > (fileSize - it.dataPos) / pre) return S_FALSE;
  table->resize(static_cast<size_t>(N * pre));
  hr = read_exact(f, it.dataPos, table->data(), table->size());
  if (hr != S_OK) return hr;
  uint64_t sum = 0;
  for (uint64_t k = 0; k < N; ++k) sum += get32(&(*table)[static_cast<size_t>(k * pre)]);
  // Packed chunks that would run past the end of the data are refused with S_FALSE.
  if (sum > fileSize - it.dataPos - table->size()) return S_FALSE;
  *chunkBytes = sum;
  *data = f;
  *chunksPos = it.dataPos + table->size();
  return S_OK;
}

}  // namespace quz
