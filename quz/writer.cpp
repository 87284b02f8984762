// Quz writer: items in chunks of 2^d bytes (d within 15..21, so every archive can be mounted and
// no LZMA stream reaches back further than the reader's 1 MiB dictionary), compressed on several
// threads and written in order; one file or a volume set.
//
// Layout per part: start header, data region (chunk tables and chunks), database block, and in
// the last part the extra block. Chunk tables are reserved and filled in behind their chunks, so
// every output stays open until the end; the start headers are written last, so an archive whose
// writing failed has none and does not open.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>
#include <win/names.h>
#include <win/string.h>

#include <algorithm>
#include <deque>

#include "pipeline.h"
#include "quzprivate.h"

namespace quz {

using namespace detail;

namespace {

constexpr int kMinChunkLog = 15;
constexpr int kMaxChunkLog = 21;
constexpr size_t kMaxPathChars = 32767;
constexpr int kDatabaseLevel = 3;  // LZMA preset of the database and the extra block

int default_chunk_log(int level) {
  static const int table[10] = {17, 15, 15, 16, 16, 17, 17, 18, 18, 21};
  return table[level];
}

// ---- Tree --------------------------------------------------------------------------------------

struct TreeNode {
  std::u16string name;
  bool dir = false;
  int32_t parent = -1;
  int32_t item = -1;  // index into the caller's items; -1 for a folder made for a path
  std::vector<int32_t> children;
  size_t depth = 0;
  size_t pathChars = 0;
};

// What one part's database says about one node.
struct Record {
  uint32_t chunkSize = 0;
  uint64_t size = 0, packed = 0, dataOffset = 0;
  uint16_t flags = 0;
  uint32_t crc = 0;
  bool splitBefore = false, splitAfter = false;
};

struct FileResult {
  uint32_t chunkSize = 0;
  uint16_t flags = 0;
  uint64_t packed = 0;
  uint32_t crc = 0;  // stored form
  uint64_t tablePos = 0;  // in the concatenated data regions
};

HRESULT build_tree(const std::vector<NewItem>& items, std::vector<TreeNode>* nodes) {
  nodes->assign(1, TreeNode{});
  (*nodes)[0].dir = true;
  for (size_t i = 0; i < items.size(); ++i) {
    const NewItem& it = items[i];
    std::vector<std::u16string> parts;
    std::u16string cur;
    for (char16_t c : it.path) {
      if (c == u'\\' || c == u'/') {
        if (!cur.empty()) parts.push_back(std::move(cur));
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    if (!cur.empty()) parts.push_back(std::move(cur));
    if (parts.empty() || it.path.size() > kMaxPathChars) return E_INVALIDARG;
    bool isDir = (it.attributes & kAttribDirectory) != 0;
    int32_t parent = 0;
    for (size_t k = 0; k < parts.size(); ++k) {
      bool last = k + 1 == parts.size();
      int32_t found = -1;
      if (!last || isDir) {
        for (int32_t c : (*nodes)[parent].children)
          if ((*nodes)[c].dir && win::SameName((*nodes)[c].name, parts[k])) found = c;
      }
      if (found < 0) {
        TreeNode n;
        n.name = parts[k];
        n.dir = !last || isDir;
        n.parent = parent;
        n.depth = (*nodes)[parent].depth + 1;
        n.pathChars = (*nodes)[parent].pathChars + n.name.size() + 1;
        found = static_cast<int32_t>(nodes->size());
        nodes->push_back(std::move(n));
        (*nodes)[parent].children.push_back(found);
      }
      if (last) {
        if ((*nodes)[found].item >= 0 && isDir) return E_INVALIDARG;  // the same folder twice
        (*nodes)[found].item = static_cast<int32_t>(i);
      }
      parent = found;
    }
  }
  return S_OK;
}

// Serialises the nodes marked in `in` (ancestors of marked nodes come along).
class DatabaseBuilder {
 public:
  DatabaseBuilder(const std::vector<TreeNode>& nodes, const std::vector<NewItem>& items)
      : nodes_(nodes), items_(items) {}
  std::vector<uint8_t> Build(const std::vector<const Record*>& in, bool volumePart) {
    std::vector<char> keep(nodes_.size(), 0);
    for (size_t i = 1; i < nodes_.size(); ++i)
      if (in[i])
        for (int32_t p = static_cast<int32_t>(i); p > 0 && !keep[p]; p = nodes_[p].parent) keep[p] = 1;
    std::vector<uint8_t> out;
    uint32_t top = count(0, keep);
    if (volumePart) {
      out.resize(4);
      put32(out.data(), top);
    } else {
      out.resize(kEntryRecordSize, 0);
      put32(out.data() + 74, top);
    }
    // Depth-first with an explicit stack: deep trees must not exhaust the call stack.
    std::vector<std::pair<int32_t, size_t>> stack{{0, 0}};
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      const auto& ch = nodes_[node].children;
      while (next < ch.size() && !keep[ch[next]]) ++next;
      if (next == ch.size()) {
        stack.pop_back();
        continue;
      }
      int32_t c = ch[next++];
      write_record(c, in[c], count(c, keep), &out);
      if (nodes_[c].dir) stack.push_back({c, 0});
    }
    return out;
  }

 private:
  uint32_t count(int32_t node, const std::vector<char>& keep) const {
    uint32_t n = 0;
    for (int32_t c : nodes_[node].children) n += keep[c] ? 1 : 0;
    return n;
  }
  void write_record(int32_t idx, const Record* r, uint32_t children, std::vector<uint8_t>* out) const {
    const TreeNode& n = nodes_[idx];
    size_t at = out->size();
    out->resize(at + kEntryRecordSize + n.name.size() * 2, 0);
    uint8_t* p = out->data() + at;
    uint32_t attrib = n.dir ? kAttribDirectory : 0;
    if (n.item >= 0) {
      const NewItem& it = items_[static_cast<size_t>(n.item)];
      attrib = (it.attributes & ~kAttribDirectory) | attrib;
      auto ft = [](uint8_t* q, const FILETIME& t) {
        put32(q, t.dwLowDateTime);
        put32(q + 4, t.dwHighDateTime);
      };
      ft(p + 46, it.ctime);
      ft(p + 54, it.atime);
      ft(p + 62, it.mtime);
    }
    if (r && !n.dir) {
      put32(p + 2, r->chunkSize);
      put64(p + 10, r->size);
      put64(p + 18, r->packed);
      put64(p + 26, r->dataOffset);
      put16(p + 36, r->flags);
      put32(p + 42, r->crc);
      put16(p + 70, r->splitBefore ? 1 : 0);
      put16(p + 72, r->splitAfter ? 1 : 0);
    }
    put32(p + 38, attrib);
    put32(p + 74, n.dir ? children : 0);
    put32(p + 78, static_cast<uint32_t>(n.name.size()));
    for (size_t i = 0; i < n.name.size(); ++i) put16(p + kEntryRecordSize + 2 * i, n.name[i]);
  }
  const std::vector<TreeNode>& nodes_;
  const std::vector<NewItem>& items_;
};

// ---- Output space ------------------------------------------------------------------------------

// Archive bytes the first part holds behind a self-extractor head. A head too big for the
// volume size does not count: that part is the program plus one volume of archive.
uint64_t first_part_room(const WriterSettings& s) {
  if (s.volumeSize >= s.firstOffset && s.volumeSize - s.firstOffset >= 1024) return s.volumeSize - s.firstOffset;
  return s.volumeSize;
}

// The data regions of all parts as one address space; opens parts as capacity runs out.
class Space {
 public:
  Space(WriteTarget* target, const WriterSettings& s, bool volumes) : target_(target), s_(s), volumes_(volumes) {}

  struct PartState {
    OutFile* out = nullptr;
    uint64_t base = 0;    // archive start in the part's file
    uint64_t region = 0;  // first byte of the data region in the address space
    uint64_t length = 0;  // bytes of data written so far
    uint64_t reserve = 64;  // room kept for this part's database: count, preamble, padding, records
    std::vector<std::pair<int32_t, Record>> pieces;  // node, record
  };
  std::vector<PartState> parts;
  uint64_t cursor = 0;
  int32_t currentNode = -1;  // the file whose bytes are being written
  uint64_t currentReserve = 0;  // database room one piece of it needs

  HRESULT Begin() { return OpenPart(); }

  uint64_t Capacity(const PartState& p) const {
    if (!volumes_) return UINT64_MAX;
    uint64_t room = parts.size() == 1 ? first_part_room(s_) : s_.volumeSize;
    uint64_t fixed = kStartHeaderSize + p.reserve;
    return room > fixed ? room - fixed : 0;
  }
  uint64_t Free() const { return Capacity(parts.back()) - std::min(Capacity(parts.back()), parts.back().length); }

  // Starts a file's data: its table's first byte decides its part.
  HRESULT StartFile(int32_t node, uint64_t reserve) {
    currentNode = node;
    currentReserve = reserve;
    if (volumes_) {
      parts.back().reserve += reserve;
      if (Free() == 0) {
        parts.back().reserve -= reserve;
        HRESULT hr = OpenPart();
        if (FAILED(hr)) return hr;
        parts.back().reserve += reserve;
        if (Free() == 0) return E_INVALIDARG;  // a part cannot hold even one byte of data
      }
    }
    return S_OK;
  }
  void EndFile() { currentNode = -1; }

  HRESULT Append(const uint8_t* data, size_t size) {
    while (size > 0) {
      uint64_t free = Free();
      if (free == 0) {
        HRESULT hr = OpenPart();
        if (FAILED(hr)) return hr;
        if (currentNode >= 0) parts.back().reserve += currentReserve;
        if (Free() == 0) return E_INVALIDARG;
        continue;
      }
      size_t n = static_cast<size_t>(std::min<uint64_t>(free, size));
      PartState& p = parts.back();
      HRESULT hr = p.out->WriteAt(p.base + kStartHeaderSize + p.length, data, n);
      if (FAILED(hr)) return hr;
      p.length += n;
      cursor += n;
      data += n;
      size -= n;
    }
    return S_OK;
  }

  // Overwrites bytes already appended (chunk tables), across parts if need be.
  HRESULT Patch(uint64_t pos, const uint8_t* data, size_t size) {
    for (PartState& p : parts) {
      if (size == 0) break;
      if (pos >= p.region + p.length || pos < p.region) continue;
      size_t n = static_cast<size_t>(std::min<uint64_t>(size, p.region + p.length - pos));
      HRESULT hr = p.out->WriteAt(p.base + kStartHeaderSize + (pos - p.region), data, n);
      if (FAILED(hr)) return hr;
      pos += n;
      data += n;
      size -= n;
    }
    return size == 0 ? S_OK : E_FAIL;
  }

  // Part index holding address pos.
  size_t PartOf(uint64_t pos) const {
    for (size_t i = parts.size(); i-- > 0;)
      if (pos >= parts[i].region) return i;
    return 0;
  }

  HRESULT OpenPart() {
    PartState p;
    uint32_t index = volumes_ ? static_cast<uint32_t>(parts.size() + 1) : 0;
    if (index > 0xFFFE) return E_INVALIDARG;
    HRESULT hr = target_->GetVolume(index, &p.out);
    if (FAILED(hr)) return hr;
    if (hr != S_OK || !p.out) return E_FAIL;
    p.base = parts.empty() ? s_.firstOffset : 0;
    p.region = cursor;
    // No start header until the end: a failed write leaves nothing that opens.
    uint8_t zero[kStartHeaderSize] = {};
    hr = p.out->WriteAt(p.base, zero, sizeof zero);
    if (FAILED(hr)) return hr;
    parts.push_back(std::move(p));
    return S_OK;
  }

 private:
  WriteTarget* target_;
  const WriterSettings& s_;
  bool volumes_;
};

// Reads a file exactly: a source that ends early has changed under us.
HRESULT read_full(DataSource* src, uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    size_t got = 0;
    HRESULT hr = src->Read(data + done, size - done, &got);
    if (FAILED(hr)) return hr;
    if (got == 0) return E_FAIL;
    done += got;
  }
  return S_OK;
}

// A kept item decoded into an unnamed temporary file, read back as a source.
class TempSource final : public DataSource, public ItemSink {
 public:
  ~TempSource() override {
    if (fd_ >= 0) ::close(fd_);
  }
  HRESULT Create() {
    const char* dir = getenv("TMPDIR");
    fd_ = ::open(dir && *dir ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    return fd_ >= 0 ? S_OK : win::HRESULT_FROM_WIN32(win::ErrnoToWin32(errno));
  }
  HRESULT Write(const void* data, size_t size) override {
    FdFile f(fd_, false);
    HRESULT hr = f.WriteAt(written_, data, size);
    written_ += size;
    return hr;
  }
  HRESULT Read(void* data, size_t size, size_t* got) override {
    FdFile f(fd_, false);
    HRESULT hr = f.ReadAt(read_, data, size, got);
    read_ += *got;
    return hr;
  }

 private:
  int fd_ = -1;
  uint64_t written_ = 0, read_ = 0;
};

class Writer {
 public:
  Writer(const std::vector<NewItem>& items, const WriterSettings& s, WriteTarget* target)
      : items_(items), s_(s), target_(target), space_(target, s, s.volumeSize != UINT64_MAX) {}
  ~Writer() { OPENSSL_cleanse(key_.bytes, sizeof key_.bytes); }

  HRESULT Run();

 private:
  HRESULT WriteFile(int32_t node);
  HRESULT QueueFile(int32_t node, DataSource* src);
  HRESULT EmitOne();
  HRESULT Drain();
  HRESULT StartFile(int32_t node);
  void AddPieces(int32_t node);
  bool KeyFits(Archive* a, uint32_t index);
  HRESULT CopyPacked(int32_t node, bool* copied);
  HRESULT Finish();
  std::vector<uint8_t> Header(uint16_t volume, uint64_t dbPos, uint32_t dbSize, uint32_t dbCheck, uint16_t coding,
                              uint64_t extraPos, uint32_t extraSize, uint32_t extraCheck, bool empty,
                              uint32_t setId = 0, uint16_t setParts = 0);
  HRESULT Progress(uint64_t n) {
    done_ += n;
    return target_->SetCompleted(done_);
  }

  const std::vector<NewItem>& items_;
  const WriterSettings& s_;
  WriteTarget* target_;
  Space space_;
  std::vector<TreeNode> nodes_;
  uint16_t chunkFlags_ = 0;
  uint32_t chunkSize_ = 0;
  int level_ = 5;
  int nice_ = 0;
  uint32_t threads_ = 1;
  AesKey key_{};
  bool volumes_ = false;
  uint64_t done_ = 0;
  std::vector<FileResult> results_;  // per node
  std::vector<char> unavailable_;    // per node: its source was gone, stored empty

  // Chunks on their way through the helpers: read in order, compressed in parallel, written in
  // the same order. The slots and coders outlive the pipeline that uses them.
  struct ChunkJob {
    std::vector<uint8_t> in, out;
    Preamble pre;
    HRESULT hr = S_OK;
  };
  // A file whose chunks are in the pipeline; its table is filled in as they come out.
  struct QueuedFile {
    int32_t node = -1;
    uint64_t chunks = 0, written = 0;
    std::vector<uint8_t> table;
    uint64_t packed = 0;
    uint32_t crc = 0;
  };
  std::vector<std::unique_ptr<LzmaEncoder>> encoders_;
  std::vector<ChunkJob> jobs_;
  std::vector<uint8_t> copyBuffer_;  // kept files' packed bytes on their way through
  std::deque<QueuedFile> queued_;
  std::unique_ptr<Pipeline> pipe_;
};

HRESULT Writer::Run() {
  if (s_.level < 0 || s_.level > 9) return E_INVALIDARG;
  level_ = s_.level;
  int log = s_.chunkLog < 0 ? default_chunk_log(level_) : s_.chunkLog;
  log = std::clamp(log, kMinChunkLog, kMaxChunkLog);
  chunkSize_ = uint32_t{1} << log;
  nice_ = s_.fastBytes;
  threads_ = std::clamp<uint32_t>(s_.threads, 1, 64);
  volumes_ = s_.volumeSize != UINT64_MAX;
  // A part must hold its header, some data and its database; the first one also the head.
  if (volumes_ && s_.volumeSize < 1024) return E_INVALIDARG;
  chunkFlags_ = static_cast<uint16_t>((s_.hasPassword ? kCoderEncrypted : 0) | (level_ == 0 ? kCoderStored : 0));
  if (s_.hasPassword) key_ = DeriveKey(s_.password);
  HRESULT hr = build_tree(items_, &nodes_);
  if (FAILED(hr)) return hr;
  results_.assign(nodes_.size(), FileResult{});
  unavailable_.assign(nodes_.size(), 0);
  uint64_t total = 0;
  for (const NewItem& it : items_) total += (it.attributes & kAttribDirectory) ? 0 : it.size;
  hr = target_->SetTotal(total);
  if (FAILED(hr)) return hr;
  hr = space_.Begin();
  if (FAILED(hr)) return hr;
  for (size_t i = 0; i < threads_; ++i)
    encoders_.push_back(std::make_unique<LzmaEncoder>(std::max(level_, 1), nice_, std::min(chunkSize_, kLzmaDict)));
  // Two chunks per helper: one being compressed, one read and waiting.
  jobs_.resize(threads_ < 2 ? 1 : 2 * threads_);
  pipe_ = std::make_unique<Pipeline>(threads_, jobs_.size(), [this](size_t slot, size_t worker) {
    ChunkJob& j = jobs_[slot];
    try {  // nothing may leave a helper thread
      j.hr = encode_unit(encoders_[worker].get(), j.in.data(), j.in.size(), chunkFlags_,
                        (chunkFlags_ & kCoderEncrypted) ? &key_ : nullptr, &j.out, &j.pre);
    } catch (const std::bad_alloc&) {
      j.hr = E_OUTOFMEMORY;
    }
  });
  for (size_t n = 1; n < nodes_.size(); ++n) {
    if (nodes_[n].dir || nodes_[n].item < 0 || items_[static_cast<size_t>(nodes_[n].item)].size == 0) continue;
    hr = WriteFile(static_cast<int32_t>(n));
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  }
  hr = Drain();
  if (FAILED(hr)) return hr;
  pipe_.reset();
  return Finish();
}

// The file's data starts here: its table's first byte decides its part.
HRESULT Writer::StartFile(int32_t node) {
  const TreeNode& tn = nodes_[node];
  // Room one piece of this file takes in a part's database (with its folders).
  uint64_t reserve = tn.depth * kEntryRecordSize + tn.pathChars * 2;
  HRESULT hr = space_.StartFile(node, reserve);
  if (FAILED(hr)) return hr;
  results_[node].tablePos = space_.cursor;
  return S_OK;
}

HRESULT Writer::WriteFile(int32_t node) {
  const NewItem& it = items_[static_cast<size_t>(nodes_[node].item)];
  if (!it.data && it.keepFrom) {
    bool copied = false;
    HRESULT hr = CopyPacked(node, &copied);
    if (FAILED(hr) || copied) return hr;
  }
  if (it.data) return QueueFile(node, it.data);
  if (!it.keepFrom) return E_INVALIDARG;  // contents promised by the size but no source
  // An encrypted kept item decodes with the password for kept items; when that one does not fit
  // it (a password being changed), with the one the archive was opened with.
  const bool encrypted = it.keepIndex < it.keepFrom->items().size() && it.keepFrom->items()[it.keepIndex].encrypted();
  std::unique_ptr<TempSource> tmp;
  HRESULT hr = S_OK;
  for (PasswordSource* password : {s_.keepPassword, static_cast<PasswordSource*>(nullptr)}) {
    if (tmp && !(password == nullptr && s_.keepPassword && encrypted)) break;
    tmp = std::make_unique<TempSource>();
    hr = tmp->Create();
    if (FAILED(hr)) return hr;
    int32_t result = kResultOk;
    hr = it.keepFrom->Extract(it.keepIndex, tmp.get(), password, &result);
    if (hr == S_OK && result != kResultOk) hr = E_FAIL;
    if (hr == S_OK || hr == E_ABORT || hr == E_OUTOFMEMORY) break;
  }
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  // The temporary file is read to its end before QueueFile returns.
  return QueueFile(node, tmp.get());
}

// Pieces: every part from the one holding the table's first byte to the one holding the last.
void Writer::AddPieces(int32_t node) {
  const FileResult& r = results_[node];
  const NewItem& it = items_[static_cast<size_t>(nodes_[node].item)];
  size_t first = space_.PartOf(r.tablePos);
  size_t last = space_.parts.size() - 1;
  for (size_t p = first; p <= last; ++p) {
    Record rec;
    rec.chunkSize = r.chunkSize;
    rec.size = it.size;
    rec.flags = r.flags;
    rec.splitBefore = p > first;
    rec.splitAfter = p < last;
    rec.packed = r.packed;
    if (p == first) rec.dataOffset = kStartHeaderSize + (r.tablePos - space_.parts[p].region);
    if (p == last) rec.crc = r.crc;  // the last piece carries the CRC into the merged item
    space_.parts[p].pieces.push_back({node, rec});
  }
  space_.EndFile();
}

// Whether the kept item's chunks were encrypted with the new archive's key: the key the archive
// last decoded with, or, when that is another one or none, the password for kept items proven by
// decoding this item whole (its CRC must match).
bool Writer::KeyFits(Archive* a, uint32_t index) {
  auto same = [&] {
    const AesKey* k = a->lastKey();
    return k && CRYPTO_memcmp(k->bytes, key_.bytes, sizeof key_.bytes) == 0;
  };
  if (same()) return true;
  if (!s_.keepPassword) return false;
  struct Discard final : ItemSink {
    HRESULT Write(const void*, size_t) override { return S_OK; }
  } sink;
  int32_t result = kResultOk;
  return a->Extract(index, &sink, s_.keepPassword, &result) == S_OK && result == kResultOk &&
         a->items()[index].crcDefined && same();
}

HRESULT Writer::CopyPacked(int32_t node, bool* copied) {
  *copied = false;
  const NewItem& it = items_[static_cast<size_t>(nodes_[node].item)];
  Archive* a = it.keepFrom;
  if (it.keepIndex >= a->items().size()) return E_INVALIDARG;
  const Item& old = a->items()[it.keepIndex];
  // A stored kept item stays stored under LZMA settings: packing it now would only cost time. (A
  // store asked for is still done, and a volume set is read with one method for all its items.)
  const uint16_t oldFlags = old.coderFlags & 3;
  const bool methodFits = oldFlags == chunkFlags_ || (!volumes_ && oldFlags == (chunkFlags_ | kCoderStored));
  if (!methodFits || old.chunkSize > kMaxMountChunk || old.size != it.size) return S_OK;
  if ((chunkFlags_ & kCoderEncrypted) && !KeyFits(a, it.keepIndex)) return S_OK;
  std::vector<uint8_t> table;
  uint64_t bytes = 0, pos = 0;
  InFile* src = nullptr;
  HRESULT hr = a->ReadPacked(it.keepIndex, &table, &bytes, &src, &pos);
  if (hr != S_OK) return S_OK;  // damaged: decoding will tell
  // Copied bytes go behind every chunk still in the pipeline.
  hr = Drain();
  if (FAILED(hr)) return hr;
  hr = StartFile(node);
  if (FAILED(hr)) return hr;
  hr = space_.Append(table.data(), table.size());
  if (FAILED(hr)) return hr;
  // One buffer for every kept file: an update copies thousands of small ones.
  if (copyBuffer_.empty()) copyBuffer_.resize(1 << 20);
  for (uint64_t left = bytes; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, copyBuffer_.size()));
    hr = read_exact(src, pos, copyBuffer_.data(), n);
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    hr = space_.Append(copyBuffer_.data(), n);
    if (FAILED(hr)) return hr;
    pos += n;
    left -= n;
  }
  FileResult& r = results_[node];
  r.chunkSize = old.chunkSize;
  r.flags = oldFlags;
  r.packed = table.size() + bytes;
  r.crc = old.crcDefined ? old.crc : 0;
  AddPieces(node);
  *copied = true;
  return Progress(it.size);
}

// Reads the file's chunks into the pipeline; they are written as the helpers finish them.
HRESULT Writer::QueueFile(int32_t node, DataSource* src) {
  const NewItem& it = items_[static_cast<size_t>(nodes_[node].item)];
  HRESULT opened = src->Open();
  if (FAILED(opened)) return opened;
  if (opened == S_FALSE) {
    unavailable_[node] = 1;
    return S_OK;
  }
  const uint64_t C = chunkSize_;
  const uint64_t N = (it.size + C - 1) / C;
  const size_t pre = preamble_size(chunkFlags_);
  if (N > (UINT64_MAX / pre) || N * pre > SIZE_MAX / 2) return E_OUTOFMEMORY;
  queued_.emplace_back();
  QueuedFile& f = queued_.back();  // a deque keeps it in place while others come and go
  f.node = node;
  f.chunks = N;
  f.table.assign(static_cast<size_t>(N * pre), 0);
  for (uint64_t k = 0; k < N; ++k) {
    while (pipe_->full()) {
      HRESULT hr = EmitOne();
      if (FAILED(hr)) return hr;
    }
    ChunkJob& j = jobs_[pipe_->Next()];
    j.in.resize(static_cast<size_t>(k + 1 < N ? C : it.size - k * C));
    HRESULT hr = read_full(src, j.in.data(), j.in.size());
    if (FAILED(hr)) return hr;
    f.crc = crc32(j.in.data(), j.in.size(), f.crc);
    pipe_->Submit();
  }
  // A source longer than its announced size has changed while being read.
  uint8_t extra;
  size_t got = 0;
  HRESULT hr = src->Read(&extra, 1, &got);
  if (FAILED(hr)) return hr;
  return got != 0 ? E_FAIL : S_OK;
}

// Writes the oldest chunk of the pipeline behind the ones before it.
HRESULT Writer::EmitOne() {
  ChunkJob& j = jobs_[pipe_->Take()];
  if (FAILED(j.hr)) return j.hr;
  QueuedFile& f = queued_.front();
  const size_t pre = preamble_size(chunkFlags_);
  HRESULT hr;
  if (f.written == 0) {
    hr = StartFile(f.node);
    if (FAILED(hr)) return hr;
    hr = space_.Append(f.table.data(), f.table.size());  // filled in behind the chunks
    if (FAILED(hr)) return hr;
    f.packed = f.table.size();
  }
  store_preamble(&f.table[static_cast<size_t>(f.written * pre)], chunkFlags_, j.pre);
  hr = space_.Append(j.out.data(), j.out.size());
  if (FAILED(hr)) return hr;
  f.packed += j.out.size();
  hr = Progress(j.in.size());
  if (FAILED(hr)) return hr;
  if (++f.written < f.chunks) return S_OK;
  FileResult& r = results_[f.node];
  hr = space_.Patch(r.tablePos, f.table.data(), f.table.size());
  if (FAILED(hr)) return hr;
  r.chunkSize = chunkSize_;
  r.flags = chunkFlags_;
  r.packed = f.packed;
  r.crc = ~f.crc;
  if (r.crc == 0xFFFFFFFF) r.crc = 0;
  AddPieces(f.node);
  queued_.pop_front();
  return S_OK;
}

HRESULT Writer::Drain() {
  while (pipe_->pending() > 0) {
    HRESULT hr = EmitOne();
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

std::vector<uint8_t> Writer::Header(uint16_t volume, uint64_t dbPos, uint32_t dbSize, uint32_t dbCheck,
                                    uint16_t coding, uint64_t extraPos, uint32_t extraSize, uint32_t extraCheck,
                                    bool empty, uint32_t setId, uint16_t setParts) {
  std::vector<uint8_t> h(kStartHeaderSize, 0);
  std::memcpy(h.data(), "QUZ", 3);
  h[10] = 5;
  put32(&h[kSetIdOffset], setId);
  put16(&h[28], volume);
  put16(&h[kSetPartsOffset], setParts);
  put64(&h[32], empty ? kAllOnes : 0);
  put64(&h[40], dbPos);
  put32(&h[48], dbSize);
  put32(&h[52], dbCheck);
  put16(&h[56], coding);
  put64(&h[64], extraPos);
  put32(&h[72], extraSize);
  put32(&h[76], extraCheck);
  put32(&h[12], crc32(h.data(), h.size()));
  return h;
}

HRESULT Writer::Finish() {
  const bool headersEncrypted = s_.hasPassword && s_.encryptHeaders;
  const AesKey* key = headersEncrypted ? &key_ : nullptr;
  // Databases of volume parts are stored, so their room is known before the part is filled.
  const uint16_t coding = static_cast<uint16_t>((headersEncrypted ? kCoderEncrypted : 0) |
                                                (volumes_ || level_ == 0 ? kCoderStored : 0));
  const uint16_t extraCoding = volumes_ ? (coding & kCoderEncrypted) : coding;
  // The database is written again by every update: LZMA's fast mode packs it about 4 times
  // quicker than the normal one, for some 2% more bytes of it.
  LzmaEncoder blockEncoder(kDatabaseLevel, 0, kLzmaDict);
  DatabaseBuilder builder(nodes_, items_);

  if (items_.empty() && s_.comment.empty() && !volumes_) {
    std::vector<uint8_t> h = Header(0, kAllOnes, 0, 0, coding, kAllOnes, 0, 0xFFFFFFFF, true);
    Space::PartState& p = space_.parts[0];
    HRESULT hr = p.out->WriteAt(p.base, h.data(), h.size());
    if (FAILED(hr)) return hr;
    return p.out->SetSize(p.base + kStartHeaderSize);
  }

  std::vector<uint8_t> extraPacked;
  Preamble extraPre;
  if (!s_.comment.empty()) {
    if (s_.comment.size() > UINT32_MAX) return E_INVALIDARG;
    HRESULT hr = encode_unit(&blockEncoder, s_.comment.data(), s_.comment.size(), extraCoding, key, &extraPacked,
                            &extraPre);
    if (FAILED(hr)) return hr;
  }
  const size_t pre = preamble_size(coding);

  auto records_of = [&](const Space::PartState& p, bool last) {
    std::vector<Record> store(nodes_.size());
    std::vector<const Record*> in(nodes_.size(), nullptr);
    for (const auto& [node, rec] : p.pieces) {
      store[node] = rec;
      in[node] = &store[node];
    }
    if (last) {
      // Folders and empty files go with the last part.
      for (size_t n = 1; n < nodes_.size(); ++n)
        if (!in[n] && (nodes_[n].dir || items_[static_cast<size_t>(nodes_[n].item)].size == 0 || unavailable_[n]))
          in[n] = &store[n];
    }
    return std::make_pair(std::move(store), std::move(in));
  };
  auto coded_size = [&](size_t raw) -> uint64_t {
    return pre + ((coding & kCoderEncrypted) ? (raw + 15) / 16 * 16 : raw);
  };

  if (volumes_) {
    // The last part needs room for the folders, the empty files and the extra block too.
    auto [store, in] = records_of(space_.parts.back(), true);
    std::vector<uint8_t> db = builder.Build(in, true);
    uint64_t need = coded_size(db.size()) + (extraPacked.empty() ? 0 : preamble_size(extraCoding) + extraPacked.size());
    Space::PartState& lp = space_.parts.back();
    uint64_t room = space_.parts.size() == 1 ? first_part_room(s_) : s_.volumeSize;
    if (kStartHeaderSize + lp.length + need > room) {
      HRESULT hr = space_.OpenPart();
      if (FAILED(hr)) return hr;
      room = s_.volumeSize;
      auto again = records_of(space_.parts.back(), true);
      if (kStartHeaderSize + coded_size(builder.Build(again.second, true).size()) +
              (extraPacked.empty() ? 0 : preamble_size(extraCoding) + extraPacked.size()) > room)
        return E_INVALIDARG;
    }
  }

  // The headers go last: every part of a set carries the set's mark, made from all its databases.
  struct PartHead {
    uint64_t dbPos, extraPos;
    uint32_t dbSize, dbCheck, extraSize, extraCheck;
  };
  std::vector<PartHead> heads;
  uint32_t setId = 0;
  for (size_t i = 0; i < space_.parts.size(); ++i) {
    Space::PartState& p = space_.parts[i];
    bool last = i + 1 == space_.parts.size();
    auto [store, in] = records_of(p, last);
    std::vector<uint8_t> db;
    if (volumes_) {
      db = builder.Build(in, true);
    } else {
      for (size_t n = 1; n < nodes_.size(); ++n) in[n] = &store[n];
      for (const auto& [node, rec] : p.pieces) store[node] = rec;
      db = builder.Build(in, false);
    }
    if (db.size() > UINT32_MAX) return E_INVALIDARG;
    std::vector<uint8_t> packed;
    Preamble dbPre;
    HRESULT hr = encode_unit(&blockEncoder, db.data(), db.size(), coding, key, &packed, &dbPre);
    if (FAILED(hr)) return hr;
    uint64_t pos = kStartHeaderSize + p.length;
    uint8_t head[16];
    store_preamble(head, coding, dbPre);
    const uint64_t dbPos = pos;
    hr = p.out->WriteAt(p.base + pos, head, preamble_size(coding));
    if (SUCCEEDED(hr)) hr = p.out->WriteAt(p.base + pos + preamble_size(coding), packed.data(), packed.size());
    if (FAILED(hr)) return hr;
    pos += preamble_size(coding) + packed.size();
    uint64_t extraPos = kAllOnes;
    uint32_t extraSize = 0, extraCheck = 0xFFFFFFFF;
    if (last && !extraPacked.empty()) {
      extraPos = pos;
      store_preamble(head, extraCoding, extraPre);
      hr = p.out->WriteAt(p.base + pos, head, preamble_size(extraCoding));
      if (SUCCEEDED(hr))
        hr = p.out->WriteAt(p.base + pos + preamble_size(extraCoding), extraPacked.data(), extraPacked.size());
      if (FAILED(hr)) return hr;
      pos += preamble_size(extraCoding) + extraPacked.size();
      extraSize = static_cast<uint32_t>(s_.comment.size());
      uint32_t crc = crc32(s_.comment.data(), s_.comment.size());
      // A volume set's extra block is checked with the plain CRC-32, a single archive's with
      // its ones' complement.
      extraCheck = volumes_ ? crc : ~crc;
    }
    hr = p.out->SetSize(p.base + pos);
    if (FAILED(hr)) return hr;
    heads.push_back({dbPos, extraPos, static_cast<uint32_t>(db.size()), ~crc32(db.data(), db.size()), extraSize,
                     extraCheck});
    setId = crc32(db.data(), db.size(), setId);
  }
  if (!volumes_) setId = 0;
  else if (setId == 0) setId = 1;  // 0 is a set written without the mark
  const uint16_t setParts = volumes_ ? static_cast<uint16_t>(heads.size()) : 0;
  for (size_t i = 0; i < heads.size(); ++i) {
    const PartHead& ph = heads[i];
    Space::PartState& p = space_.parts[i];
    std::vector<uint8_t> h = Header(volumes_ ? static_cast<uint16_t>(i + 1) : 0, ph.dbPos, ph.dbSize, ph.dbCheck, coding,
                                    ph.extraPos, ph.extraSize, ph.extraCheck, false, setId, setParts);
    HRESULT hr = p.out->WriteAt(p.base, h.data(), h.size());
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace

HRESULT WriteArchive(const std::vector<NewItem>& items, const WriterSettings& settings, WriteTarget* target) {
  if (!target) return E_INVALIDARG;
  try {
    Writer w(items, settings, target);
    return w.Run();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace quz
