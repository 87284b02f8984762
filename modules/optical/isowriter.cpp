/*
 * Writes an ISO 9660 image with a Joliet supplementary tree from the nodes a CSession collects.
 * AddNode places each item under its parent in sorted order and derives its Joliet long name and
 * its uppercase ISO name, changing characters to avoid sibling clashes. WriteImage runs RunPass
 * twice over the same layout: the counting pass only advances the sector counter and records every
 * extent, path-table position and directory size, and the writing pass uses those to fill the
 * descriptors and send sectors through IsoSectorWriter to the target. The first error from a
 * write, stream read or progress callback is kept in the writer and ends the pass.
 */
#include "isowriter.h"

#include "targetfile.h"

#include <win/codepage.h>
#include <win/file.h>
#include <win/handle.h>
#include <win/names.h>
#include <win/string.h>
#include <win/time.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>

namespace NISO {

namespace {

constexpr size_t kSector = 2048;
constexpr size_t kLongNameMax = 65;
const char kPreparer[] = "Quorvel software";

// Both-byte-order field, little-endian in p[0..3] and big-endian in p[4..7]: 0x12345678 becomes 78
// 56 34 12 12 34 56 78.
void PutBoth32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
    p[7 - i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
// 2048 (0x0800) becomes 00 08 08 00.
void PutBoth16(uint8_t* p, uint16_t v) {
  p[0] = p[3] = static_cast<uint8_t>(v);
  p[1] = p[2] = static_cast<uint8_t>(v >> 8);
}
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Joliet names and labels are UCS-2 high byte first: "AB" becomes 00 41 00 42.
std::string UcsBigEndian(const std::u16string& s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c >> 8));
    out.push_back(static_cast<char>(c & 0xFF));
  }
  return out;
}

char16_t FoldAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Only ASCII letters are folded, so "abc" and "ABC" compare equal; when one name is a prefix of
// the other, the shorter sorts first.
bool LongNameLess(const std::u16string& a, const std::u16string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = FoldAscii(a[i]), y = FoldAscii(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Digits and letters cycle '0'..'9', 'A'..'Z', back to '0': '9' gives 'A' and 'Z' gives '0'.
// Lowercase runs up to 'z', which also gives '0'; any other character just moves to the next code.
template <class Char>
Char BumpChar(Char c) {
  if (c == '9') return 'A';
  if (c == 'z' || c == 'Z') return '0';
  return static_cast<Char>(c + 1);
}

// The local time's fields and its offset from GMT in 15-minute units.
bool LocalFields(time_t t, struct tm& out, int& offsetQuarters) {
  if (!localtime_r(&t, &out)) return false;
  // tm_gmtoff is seconds east of GMT, so +3600 gives 4.
  offsetQuarters = static_cast<int>(out.tm_gmtoff / 900);
  return true;
}

// Writes 14 digits of local date and time, "00" hundredths, and the offset byte; if the local time
// cannot be formed, the field is left as it is.
void PutDescriptorDate(uint8_t* p, time_t now) {
  struct tm tm {};
  int offset = 0;
  if (!LocalFields(now, tm, offset)) return;
  char digits[96];
  snprintf(digits, sizeof digits, "%04d%02d%02d%02d%02d%02d00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  memcpy(p, digits, 16);
  p[16] = static_cast<uint8_t>(static_cast<int8_t>(offset));
}

// The name sits at an odd offset of the packed record: read as bytes.
std::u16string FromRecordName(const IsoItemRecord* item) {
  // Copies a fixed 520 characters from the record and stops at the first zero, or at 520 when
  // there is none.
  WCHAR name[520];
  memcpy(name, reinterpret_cast<const uint8_t*>(item) + offsetof(IsoItemRecord, name), sizeof name);
  size_t n = 0;
  while (n < 520 && name[n]) ++n;
  return std::u16string(name, n);
}

}  // namespace

// ---- Names --------------------------------------------------------------------------

std::u16string ShortenLongName(const std::u16string& input) {
  // Repeats until the name fits kLongNameMax. With no dot it is cut. A first dot past position 61
  // keeps 61 characters plus everything from the dot: a 66-character stem with ".txt" becomes 65
  // long. An earlier dot keeps the stem and at most three characters after the dot.
  std::u16string name = input;
  while (name.size() > kLongNameMax) {
    size_t dot = name.find(u'.');
    if (dot == std::u16string::npos) {
      name.resize(kLongNameMax);
    } else if (dot > 61) {
      name = name.substr(0, 61) + name.substr(dot);
    } else {
      std::u16string ext = name.substr(dot + 1, 3);
      name = name.substr(0, dot + 1) + ext;
    }
  }
  return name;
}

// Control characters and both slashes become '_'; all other characters pass unchanged.
std::u16string JolietName(const std::u16string& name) {
  std::u16string out = name;
  for (char16_t& c : out)
    if (c < 0x20 || c == u'\\' || c == u'/') c = u'_';
  return out;
}

// Changes the last character, or the one before a three-character extension when the name has at
// least 6 characters: "report.txt" becomes "reporu.txt".
void BumpNameEnd(std::u16string& name) {
  if (name.empty()) return;
  size_t at = name.size() - 1;
  if (name.size() >= 6 && name[name.size() - 4] == u'.') at = name.size() - 5;
  name[at] = BumpChar(name[at]);
}

// Keeps the part before the first dot and at most three characters after it, trims the part until
// part, dot, extension and two more fit in 32 (a stem of at most 26 with an extension, 30
// without), then uppercases ASCII letters: "archive.tar.gz" gives "ARCHIVE.TAR".
std::u16string MakeIsoName(const std::u16string& longName) {
  size_t dot = longName.find(u'.');
  std::u16string part = longName.substr(0, dot);
  std::u16string ext;
  if (dot != std::u16string::npos) ext = longName.substr(dot + 1, 3);
  size_t extra = (dot != std::u16string::npos) ? 1 + ext.size() : 0;
  while (!part.empty() && part.size() + extra + 2 > 32) part.pop_back();
  std::u16string out = part;
  if (dot != std::u16string::npos) out += u'.' + ext;
  for (char16_t& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
  return out;
}

// The year is stored as years since 1900, clamped to 0..255; if the local time cannot be formed,
// all seven bytes stay zero.
void IsoRecordingDate(const FILETIME& utc, uint8_t out[7]) {
  timespec ts = win::detail::file_time_to_unix_time(utc);
  struct tm tm {};
  int offset = 0;
  memset(out, 0, 7);
  if (!LocalFields(ts.tv_sec, tm, offset)) return;
  out[0] = static_cast<uint8_t>(std::clamp(tm.tm_year, 0, 255));
  out[1] = static_cast<uint8_t>(tm.tm_mon + 1);
  out[2] = static_cast<uint8_t>(tm.tm_mday);
  out[3] = static_cast<uint8_t>(tm.tm_hour);
  out[4] = static_cast<uint8_t>(tm.tm_min);
  out[5] = static_cast<uint8_t>(tm.tm_sec);
  out[6] = static_cast<uint8_t>(static_cast<int8_t>(offset));
}

// ---- GrowBuffer ---------------------------------------------------------------------

void GrowBuffer::Append(const void* bytes, size_t n) {
  // The first append allocates n rounded up to whole granules (at least one) and zero-fills it.
  if (capacity_ == 0) {
    capacity_ = (n + kGranule - 1) / kGranule * kGranule;
    if (capacity_ == 0) capacity_ = kGranule;
    data_.assign(capacity_, 0);
    memcpy(data_.data(), bytes, n);
    length_ = n;
    return;
  }
  // Bytes go in place only while length_ + n stays below capacity_.
  if (length_ + n < capacity_) {
    memcpy(data_.data() + length_, bytes, n);
    length_ += n;
    return;
  }
  size_t oldCapacity = capacity_;
  // Capacity grows to the next granule past length_ + n. With noSplit_ the new bytes start at the
  // old capacity, leaving zeros behind them, so no record crosses a granule boundary.
  capacity_ = ((length_ + n) / kGranule + 1) * kGranule;
  data_.resize(capacity_, 0);
  size_t at = noSplit_ ? oldCapacity : length_;
  memcpy(data_.data() + at, bytes, n);
  length_ = at + n;
}

// ---- IsoSectorWriter ----------------------------------------------------------------

IsoSectorWriter::~IsoSectorWriter() {
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

// Closes any handle still held and returns to counting mode; WriteImage calls it before handing
// over the target's handle.
void IsoSectorWriter::Reset() {
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  file = INVALID_HANDLE_VALUE;
  counting = true;
  sectors = totalSectors = 0;
  progress = nullptr;
  context = nullptr;
  error = S_OK;
  gathered_ = 0;
}

void IsoSectorWriter::WriteSector(const void* sector) { WriteSectors(sector, 1); }

void IsoSectorWriter::WriteSectors(const void* data, size_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < count; ++i, p += kSector) {
    // Every sector advances the count, even while counting or after an error, so both passes lay
    // out the same positions.
    ++sectors;
    if (counting || error != S_OK) continue;
    // Progress gets the count capped at totalSectors; a return of 0 records E_ABORT, and later
    // sectors are only counted.
    if (progress && progress(context, std::min(sectors, totalSectors), totalSectors) == 0) {
      error = E_ABORT;
      continue;
    }
    if (!gather_) gather_.reset(new uint8_t[kGather * kSector]);
    memcpy(gather_.get() + gathered_ * kSector, p, kSector);
    if (++gathered_ == kGather) Flush();
  }
}

// The gathered count is cleared even when an earlier error stops the write, so old sectors are
// never written later.
void IsoSectorWriter::Flush() {
  if (gathered_ == 0 || counting) return;
  size_t bytes = gathered_ * kSector;
  gathered_ = 0;
  if (error != S_OK) return;
  DWORD written = 0;
  if (!WriteFile(file, gather_.get(), static_cast<DWORD>(bytes), &written, nullptr)) {
    error = HResultFromLastError();
  } else if (written != bytes) {
    error = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  }
}

// ---- CSession -----------------------------------------------------------------------

CSession::CSession(IUnknown* host, DWORD disposition) : host_(host), disposition_(disposition) {
  if (host_) host_->AddRef();
  auto root = std::make_unique<IsoNode>();
  root->directory = true;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  root->creationTime = root->lastAccessTime = root->lastWriteTime = now;
  IsoRecordingDate(now, root->recordingDate);
  nodes_.push_back(std::move(root));
  memset(primary_ + 40, ' ', 32);
}

CSession::~CSession() {
  if (host_) host_->Release();
}

// A handle is RootHandle plus the node's index in nodes_; values below RootHandle or past the end
// give null.
const IsoNode* CSession::NodeOf(IsoHandle handle) const {
  if (handle < RootHandle || handle - RootHandle >= nodes_.size()) return nullptr;
  return nodes_[handle - RootHandle].get();
}

// The primary label gets the ANSI bytes, cut to 32 and space-padded; the Joliet label gets the
// first 16 UTF-16 units as 32 big-endian bytes, zero-padded.
uintptr_t CSession::SetVolumeLabel(const WCHAR* label) {
  std::u16string text = label ? std::u16string(label) : std::u16string();
  std::string ansi = win::detail::utf16_to_ansi(text);
  if (ansi.size() > 32) ansi.resize(32);
  memset(primary_ + 40, ' ', 32);
  memcpy(primary_ + 40, ansi.data(), ansi.size());
  std::string ucs = UcsBigEndian(text.substr(0, 16));
  memset(supplementary_ + 40, 0, 32);
  memcpy(supplementary_ + 40, ucs.data(), ucs.size());
  return 1;
}

IsoHandle CSession::AddFolder(IsoHandle parent, const IsoItemRecord* item) { return AddNode(parent, item); }
IsoHandle CSession::AddFile(IsoHandle parent, const IsoItemRecord* item) { return AddNode(parent, item); }

IsoHandle CSession::AddNode(IsoHandle parentHandle, const IsoItemRecord* item) {
  IsoNode* parent = const_cast<IsoNode*>(NodeOf(parentHandle));
  // Every failure, including bad_alloc, returns handle 0.
  if (!parent || !parent->directory || !item) return 0;
  try {
    auto node = std::make_unique<IsoNode>();
    node->directory = item->directory != 0;
    node->size = node->directory ? 0 : item->size;
    node->itemIndex = node->directory ? 0 : item->itemIndex;
    // The record is packed: its times are copied as bytes.
    memcpy(&node->creationTime, &item->creationTime, sizeof(FILETIME));
    memcpy(&node->lastAccessTime, &item->lastAccessTime, sizeof(FILETIME));
    memcpy(&node->lastWriteTime, &item->lastWriteTime, sizeof(FILETIME));
    IsoRecordingDate(node->lastWriteTime, node->recordingDate);

    const std::u16string given = win::detail::name_from_windows(FromRecordName(item));
    std::u16string name = JolietName(given);
    if (name.size() > kLongNameMax) name = ShortenLongName(name);
    // Only a name that JolietName or shortening changed is bumped, up to 30 times, against the
    // siblings' long names; an unchanged name equal to a sibling's is kept.
    if (name != given)
      for (int i = 0; i < 30 && parent->childLongNames.count(name); ++i) BumpNameEnd(name);
    node->longName = name;

    // Equal ISO names would hide each other: later ones get a changed name part, the first keeps its own.
    std::string iso = win::detail::utf16_to_ansi(MakeIsoName(name));
    if (!iso.empty() && parent->childIsoNames.count(iso)) {
      size_t dot = iso.find('.');
      // Changes start at the character before the dot, or at the last character when there is no
      // dot or the dot leads. Each position gets 36 tries before moving one place left, up to 288
      // tries. Example: "REPORT.TXT" already taken gives "REPORU.TXT". Non-ASCII bytes and '?'
      // from the ANSI conversion restart at '0'.
      size_t at = (dot == std::string::npos || dot == 0) ? iso.size() - 1 : dot - 1;
      for (int tries = 0; parent->childIsoNames.count(iso) && tries < 36 * 8; ++tries) {
        if (tries > 0 && tries % 36 == 0 && at > 0) --at;
        char c = iso[at];
        iso[at] = (static_cast<unsigned char>(c) >= 0x80 || c == '?') ? '0' : BumpChar(c);
      }
    }
    node->isoName = iso;

    node->parent = parent;
    IsoNode* raw = node.get();
    // upper_bound keeps children sorted by LongNameLess, with a new equal name placed after
    // existing ones.
    auto pos = std::upper_bound(parent->children.begin(), parent->children.end(), raw,
                                [](const IsoNode* a, const IsoNode* b) { return LongNameLess(a->longName, b->longName); });
    nodes_.push_back(std::move(node));
    parent->children.insert(pos, raw);
    parent->childLongNames.insert(raw->longName);
    parent->childIsoNames.insert(raw->isoName);
    return RootHandle + nodes_.size() - 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// Emits folders level by level, root first. The ISO pass numbers them: root 1, then 2 upward in
// emitted order. The Joliet pass runs later and reuses those numbers for the parent fields. Each
// record is 8 bytes plus the name, padded to even length: "DOC" gives 12 bytes.
void CSession::BuildPathTable(bool joliet, GrowBuffer& out) {
  for (size_t depth = 0; depth < levels_.size(); ++depth) {
    for (IsoNode* dir : levels_[depth]) {
      std::string name;
      if (depth == 0) {
        name = joliet ? std::string(2, '\0') : std::string(1, '\0');
        if (!joliet) dir->dirNumber = 1;
      } else {
        name = joliet ? UcsBigEndian(dir->longName) : dir->isoName;
        if (!joliet) dir->dirNumber = ++dirCounter_;
      }
      uint8_t rec[8 + 256] = {};
      rec[0] = static_cast<uint8_t>(name.size());
      PutLE32(rec + 2, joliet ? dir->jolietExtent : dir->isoExtent);
      // A parent is always on an earlier level, so its number is already set when its children are
      // emitted.
      uint16_t parentNumber = depth == 0 ? 1 : dir->parent->dirNumber;
      rec[6] = static_cast<uint8_t>(parentNumber);
      rec[7] = static_cast<uint8_t>(parentNumber >> 8);
      memcpy(rec + 8, name.data(), name.size());
      size_t len = 8 + name.size() + (name.size() & 1);
      out.Append(rec, len);
    }
  }
}

void CSession::BuildDirectory(const IsoNode* dir, bool joliet, GrowBuffer& out) {
  auto record = [&](const IsoNode* node, const std::string& name, bool isDir) {
    uint8_t rec[34 + 256] = {};
    // 33 fixed bytes plus the name, with a pad byte when the name length is even so the record is
    // even: "DOCS" gives 38, and "A.TXT" also gives 38.
    size_t len = 33 + name.size() + ((name.size() & 1) == 0 ? 1 : 0);
    rec[0] = static_cast<uint8_t>(len);
    // Files use isoExtent in both trees, so Joliet and ISO entries share one copy of the data;
    // folders have separate extents per tree.
    uint32_t extent = joliet && isDir ? node->jolietExtent : node->isoExtent;
    uint32_t size = isDir ? (joliet ? node->jolietDirSize : node->isoDirSize) : node->size;
    PutBoth32(rec + 2, extent);
    PutBoth32(rec + 10, size);
    memcpy(rec + 18, node->recordingDate, 7);
    rec[25] = isDir ? 2 : 0;
    PutBoth16(rec + 28, 1);
    rec[32] = static_cast<uint8_t>(name.size());
    memcpy(rec + 33, name.data(), name.size());
    out.Append(rec, len);
  };
  record(dir, std::string(1, '\0'), true);
  // The "." record has name byte 0 and ".." has name byte 1; the root's ".." points at the root
  // itself.
  record(dir->parent ? dir->parent : dir, std::string(1, '\1'), true);
  for (const IsoNode* child : dir->children) {
    record(child, joliet ? UcsBigEndian(child->longName) : child->isoName, child->directory);
  }
}

// While counting, only the sector count moves. When writing, any sector past the buffer's capacity
// is sent as zeros.
void CSession::WriteBuffer(const GrowBuffer& buffer, size_t count) {
  if (writer_.counting) {
    writer_.sectors += static_cast<uint32_t>(count);
    return;
  }
  static const uint8_t zero[kSector] = {};
  for (size_t i = 0; i < count; ++i) {
    size_t off = i * kSector;
    writer_.WriteSector(off + kSector <= buffer.Capacity() ? buffer.Data() + off : zero);
  }
}

void CSession::WriteFileData(IsoNode* file) {
  // Sizes round up to whole sectors: 5000 bytes take 3. A zero-size file gets extent 0 and no
  // sectors.
  uint32_t count = (file->size + kSector - 1) / kSector;
  if (writer_.counting) {
    file->isoExtent = count ? writer_.sectors : 0;
    writer_.sectors += count;
    return;
  }
  if (count == 0) return;
  // A host without file streams gives no data: that image would be wrong, so it fails.
  IQVArchiveCompressFileCallback* files = nullptr;
  if (QueryAs(host_, IID_IQVArchiveCompressFileCallback, &files) != S_OK) {
    writer_.error = E_FAIL;
    return;
  }
  IQVArchiveCompressInFileStream* stream = nullptr;
  ULONG attributes = 0;
  HRESULT hr = files->GetItemStream(file->itemIndex, &attributes, &stream);
  files->Release();
  if (FAILED(hr) || !stream) {
    if (stream) stream->Release();
    writer_.error = FAILED(hr) ? hr : E_FAIL;
    return;
  }
  // Read in runs of sectors; a short last sector is padded with zeros.
  constexpr uint32_t kRunSectors = 64;
  if (!readBuffer_) readBuffer_.reset(new uint8_t[kRunSectors * kSector]);
  uint8_t* run = readBuffer_.get();
  uint32_t left = file->size;
  // Each run reads only the bytes still left in the file; the rest of its last sector stays zero
  // from the memset.
  for (uint32_t i = 0; i < count && writer_.error == S_OK;) {
    uint32_t sectors = std::min(kRunSectors, count - i);
    uint32_t want = std::min<uint32_t>(left, sectors * kSector), got = 0;
    memset(run, 0, sectors * kSector);
    // A Read may return fewer bytes; only 0 bytes before the listed size is an early end.
    while (got < want) {
      ULONG processed = 0;
      hr = stream->Read(run + got, want - got, &processed);
      if (FAILED(hr)) {
        writer_.error = hr;
        break;
      }
      // A count larger than what was asked is treated as a failure, not trusted.
      if (processed == 0 || processed > want - got) {
        writer_.error = processed == 0 ? HRESULT_FROM_WIN32(ERROR_HANDLE_EOF) : E_FAIL;
        break;
      }
      got += processed;
    }
    if (writer_.error != S_OK) break;
    left -= want;
    writer_.WriteSectors(run, sectors);
    i += sectors;
  }
  stream->Release();
}

// Runs only in the writing pass, when totalSectors, the path-table positions and the root's
// extents are known from the counting pass. The same loop fills the primary descriptor and then
// the Joliet one, which differs in type, escape sequence, table and root fields, and the encoding
// of its text fields.
void CSession::FinishDescriptors() {
  time_t now = time(nullptr);
  const IsoNode* root = Root();
  for (int joliet = 0; joliet < 2; ++joliet) {
    uint8_t* d = joliet ? supplementary_ : primary_;
    d[0] = joliet ? 2 : 1;
    memcpy(d + 1, "CD001", 5);
    d[6] = 1;
    d[7] = 0;
    if (!joliet) memset(d + 8, ' ', 32);
    PutBoth32(d + 80, writer_.totalSectors);
    if (joliet) memcpy(d + 88, "%/E", 3);
    PutBoth16(d + 120, 1);
    PutBoth16(d + 124, 1);
    PutBoth16(d + 128, 2048);
    PutBoth32(d + 132, joliet ? jolietPathTableLength_ : isoPathTableLength_);
    uint32_t table = joliet ? jolietPathTableSector_ : isoPathTableSector_;
    PutLE32(d + 140, table);
    PutLE32(d + 144, joliet ? 0 : table);
    // Root directory record.
    uint8_t* r = d + 156;
    memset(r, 0, 34);
    r[0] = 34;
    PutBoth32(r + 2, joliet ? root->jolietExtent : root->isoExtent);
    PutBoth32(r + 10, joliet ? root->jolietDirSize : root->isoDirSize);
    memcpy(r + 18, root->recordingDate, 7);
    r[25] = 2;
    PutBoth16(r + 28, 1);
    r[32] = 1;
    if (joliet) {
      memset(d + 190, 0, 128);
      std::string pub = UcsBigEndian(std::u16string(u"Quorvel software"));
      for (int f = 0; f < 2; ++f) {
        memset(d + 318 + 128 * f, 0, 128);
        memcpy(d + 318 + 128 * f, pub.data(), pub.size());
      }
      memset(d + 574, 0, 128);
    } else {
      memset(d + 190, ' ', 128);
      for (int f = 0; f < 2; ++f) {
        memset(d + 318 + 128 * f, ' ', 128);
        memcpy(d + 318 + 128 * f, kPreparer, sizeof kPreparer);  // with its zero byte
      }
      memset(d + 574, ' ', 128);
    }
    memset(d + 702, ' ', 111);
    PutDescriptorDate(d + 813, now);
    PutDescriptorDate(d + 830, now);
    memset(d + 847, 0, 34);
    d[881] = 1;
  }
  terminator_[0] = 255;
  memcpy(terminator_ + 1, "CD001", 5);
  terminator_[6] = 1;
}

// Layout: 16 zero sectors, primary, supplementary and terminator descriptors, the ISO path table,
// the Joliet path table, ISO folders level by level, Joliet folders, then file data. The counting
// pass records positions; the writing pass repeats the same order.
void CSession::RunPass() {
  writer_.sectors = 0;
  dirCounter_ = 1;
  // Folders level by level, in tree order.
  levels_.assign(1, {nodes_.front().get()});
  while (true) {
    std::vector<IsoNode*> next;
    for (IsoNode* dir : levels_.back())
      for (IsoNode* child : dir->children)
        if (child->directory) next.push_back(child);
    if (next.empty()) break;
    levels_.push_back(std::move(next));
  }

  static const uint8_t zero[kSector] = {};
  for (int i = 0; i < 16; ++i) writer_.WriteSector(zero);
  // In the counting pass the descriptors are sent unfinished, since only their sector count
  // matters.
  if (!writer_.counting) FinishDescriptors();
  writer_.WriteSector(primary_);
  writer_.WriteSector(supplementary_);
  writer_.WriteSector(terminator_);
  if (writer_.error != S_OK) return;

  {
    GrowBuffer table(false);
    BuildPathTable(false, table);
    isoPathTableSector_ = writer_.sectors;
    isoPathTableLength_ = static_cast<uint32_t>(table.Length());
    WriteBuffer(table, (table.Length() + kSector - 1) / kSector);
  }
  if (writer_.error != S_OK) return;
  {
    GrowBuffer table(false);
    BuildPathTable(true, table);
    jolietPathTableSector_ = writer_.sectors;
    jolietPathTableLength_ = static_cast<uint32_t>(table.Length());
    WriteBuffer(table, table.Capacity() / kSector);
  }
  for (int joliet = 0; joliet < 2; ++joliet) {
    for (auto& level : levels_) {
      for (IsoNode* dir : level) {
        if (writer_.error != S_OK) return;
        GrowBuffer extent(true);
        BuildDirectory(dir, joliet != 0, extent);
        // A folder's extent and size are stored while counting; the size is its whole buffer
        // capacity, so it covers full sectors.
        if (writer_.counting) {
          (joliet ? dir->jolietExtent : dir->isoExtent) = writer_.sectors;
          (joliet ? dir->jolietDirSize : dir->isoDirSize) = static_cast<uint32_t>(extent.Capacity());
        }
        WriteBuffer(extent, extent.Capacity() / kSector);
      }
    }
  }
  // File data, depth first: a folder's contents at the place of the folder.
  std::vector<std::pair<IsoNode*, size_t>> walk{{nodes_.front().get(), 0}};
  while (!walk.empty() && writer_.error == S_OK) {
    auto& [dir, next] = walk.back();
    if (next == dir->children.size()) {
      walk.pop_back();
      continue;
    }
    IsoNode* child = dir->children[next++];
    if (child->directory) {
      walk.push_back({child, 0});
    } else {
      WriteFileData(child);
    }
  }
  writer_.Flush();
}

HRESULT CSession::WriteImage(IsoProgressFn progress, const WCHAR* path, void* context) {
  if (!path || !*path) return E_FAIL;
  // The count includes the root folder.
  const size_t folders = std::count_if(nodes_.begin(), nodes_.end(), [](const auto& n) { return n->directory; });
  if (folders > kIsoMaxFolders) return kIsoTooManyFolders;
  TargetFile target;
  // The reason the image cannot be made (a folder that is not there, a full disk) is the job's.
  if (const HRESULT made = target.Create(path, disposition_, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ); made != S_OK)
    return FAILED(made) ? made : E_FAIL;
  writer_.Reset();
  writer_.file = target.Handle();
  writer_.progress = progress;
  writer_.context = context;
  HRESULT hr = S_OK;
  try {
    writer_.counting = true;
    RunPass();
    writer_.totalSectors = writer_.sectors;
    writer_.counting = false;
    RunPass();
    hr = writer_.error;
    // Both passes must reach the same sector count, otherwise the extents written in the
    // descriptors and records would not match the file.
    if (hr == S_OK && writer_.sectors != writer_.totalSectors) hr = E_FAIL;
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  writer_.file = INVALID_HANDLE_VALUE;  // the target closes it
  return hr == S_OK ? target.Commit() : hr;
}

}  // namespace NISO
