/*
 * Reads an ISO 9660 image through an Image and shows it as a Node tree. Open must run first: it
 * scans the volume descriptors for the block size and root record, and it chooses Rock Ridge,
 * Joliet or plain names, which every later call depends on. Load reads a folder's records whole
 * the first time it is asked, builds nodes through FromRecord (which reads Rock Ridge entries
 * through ReadSystemUse), joins multi-extent records into one file and hands renamed children to
 * AddPending. Read serves bytes through ReadRaw across the extents, or through ReadZisofs, which
 * decodes one block at a time and keeps the last block it decoded.
 */
#include "isovolume.h"

#include "bytes.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace discfs {

namespace {

// Volume descriptors start at sector 16 and are always spaced 2048 bytes apart, whatever logical
// block size the primary descriptor gives.
constexpr uint64_t kFirstDescriptor = 16 * 2048;
// Caps the descriptor scan, so an image whose set has no terminator still stops after 64 sectors.
constexpr int kMostDescriptors = 64;
// A folder's records are read whole; no real folder comes near this.
constexpr uint64_t kLargestFolder = 64ull << 20;
// Continuation areas of one record's Rock Ridge entries followed at most.
constexpr int kMostContinuations = 16;
// Compared against the first eight bytes of a zisofs file's header in ReadZisofs.
constexpr unsigned char kZisofsMagic[8] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};

// A recorded local time and its offset from GMT in quarter hours, as UTC.
timespec utc(int64_t year, int month, int day, int hour, int minute, int second, long nsec, int8_t quarters) {
  // Out-of-range fields give a zero timespec. The year is not checked. A second of 60 is let
  // through for a leap second.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return {};
  // Offsets beyond the range the format allows are taken as none.
  const int offset = quarters >= -48 && quarters <= 52 ? quarters : 0;
  // For example, 12:00 local time with quarters = 4 (one hour ahead of GMT) takes 4 * 15 * 60 =
  // 3600 seconds off and gives 11:00 UTC.
  const int64_t t = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                    hour * 3600 + minute * 60 + second - offset * 15 * 60;
  return {static_cast<time_t>(t), nsec};
}

// The 7-byte form of directory records and short Rock Ridge times.
timespec short_time(const unsigned char* b) {
  // The year is stored as an offset from 1900 (byte 99 gives 1999). Byte 6 is the signed offset in
  // quarter hours.
  return utc(1900 + b[0], b[1], b[2], b[3], b[4], b[5], 0, static_cast<int8_t>(b[6]));
}

// The 17-byte form: "YYYYMMDDHHMMSScc" and the offset.
timespec long_time(const unsigned char* b) {
  // Sixteen digits are split 4+2+2+2+2+2+2. The last group is hundredths of a second, so it is
  // scaled by 10,000,000 to nanoseconds. Any non-digit gives a zero time. A field of all '0'
  // digits gets past this loop but is then rejected by utc, because its month is 0.
  int v[7] = {};
  const int widths[7] = {4, 2, 2, 2, 2, 2, 2};
  // `at` moves on by the width of the group just parsed, so at i = 6 it stands at 14.
  for (int i = 0, at = 0; i < 7; at += widths[i++])
    for (int k = 0; k < widths[i]; ++k) {
      if (b[at + k] < '0' || b[at + k] > '9') return {};
      v[i] = v[i] * 10 + (b[at + k] - '0');
    }
  return utc(v[0], v[1], v[2], v[3], v[4], v[5], v[6] * 10000000L, static_cast<int8_t>(b[16]));
}

// Joliet names are UTF-16 big-endian; *form says how the name came out (see put_name_char).
std::string joliet_name(const unsigned char* p, size_t length, NameForm* form) {
  std::string out;
  // Takes the bytes in pairs. An odd trailing byte is dropped.
  for (size_t i = 0; i + 1 < length; i += 2) {
    uint32_t c = static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    // A high surrogate followed by a low one makes one code point. For example, D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate with no low one after it is
    // passed on alone.
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < length) {
      const uint32_t low = static_cast<uint32_t>(p[i + 2] << 8 | p[i + 3]);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    put_name_char(out, c, form);
  }
  return out;
}

// A name without its version (";1") and without the dot of a name that has no extension.
std::string without_version(std::string name) {
  // "FILE.TXT;1" becomes "FILE.TXT". "README.;1" becomes "README." and then "README". The size
  // check keeps a one-character name from being emptied.
  if (const size_t semi = name.rfind(';'); semi != std::string::npos) name.resize(semi);
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  return name;
}

// A record's fixed fields.
struct Record {
  uint64_t block = 0;   // first block of the data, past any extended attribute record
  uint64_t length = 0;
  uint8_t flags = 0;
  const unsigned char* id = nullptr;
  size_t idLength = 0;
};

bool parse_record(const unsigned char* p, size_t length, Record* r) {
  // Rejects records shorter than the 33 fixed bytes plus a 1-byte id, records with an empty id,
  // and ids that run past the record.
  if (length < 34 || p[32] == 0 || 33u + p[32] > length) return false;
  // Fields used: the extent block at 2, the data length at 10, the flags at 25, the id length at
  // 32 and the id at 33. p[1] is the extended attribute length in blocks, which is added so the
  // block points at the data.
  r->block = uint64_t{le32(p + 2)} + p[1];
  r->length = le32(p + 10);
  r->flags = p[25];
  r->id = p + 33;
  r->idLength = p[32];
  return true;
}

// The "." record's id is the single byte 0 and the ".." record's id is the single byte 1.
bool self_or_parent(const Record& r) { return r.idLength == 1 && (r.id[0] == 0 || r.id[0] == 1); }

}  // namespace

std::string IsoVolume::Kind() const {
  switch (names_) {
    case Names::RockRidge: return "ISO 9660 with Rock Ridge";
    case Names::Joliet: return "ISO 9660 with Joliet";
    default: return "ISO 9660";
  }
}

// An empty string means success. Otherwise the text gives the reason the image was refused.
std::string IsoVolume::Open() {
  unsigned char d[2048];
  unsigned char primary[34] = {}, joliet[34] = {};
  bool havePrimary = false, haveJoliet = false;
  for (int i = 0; i < kMostDescriptors; ++i) {
    // Stops at the first sector that cannot be read or that lacks the standard identifier at bytes
    // 1 to 5. Type 255 ends the set.
    if (!image_.Read(kFirstDescriptor + uint64_t{2048} * i, d, sizeof d) || std::memcmp(d + 1, "CD001", 5) != 0) break;
    if (d[0] == 255) break;
    // Only the first primary descriptor (type 1) counts. Its 34-byte root record sits at 156 and
    // its block size at 128.
    if (d[0] == 1 && !havePrimary) {
      std::memcpy(primary, d + 156, sizeof primary);
      blockSize_ = le16(d + 128);
      havePrimary = true;
    } else if (d[0] == 2 && !haveJoliet && d[88] == '%' && d[89] == '/' &&
               (d[90] == '@' || d[90] == 'C' || d[90] == 'E')) {
      // A supplementary descriptor (type 2) whose escape sequence is one of the three Joliet ones.
      // Only the first such descriptor is kept.
      std::memcpy(joliet, d + 156, sizeof joliet);
      haveJoliet = true;
    }
  }
  if (!havePrimary) return "no ISO 9660 volume descriptor";
  if (blockSize_ != 512 && blockSize_ != 1024 && blockSize_ != 2048) return "a block size no disc has";
  Record r;
  // Flag value 2 marks a folder. A root record without it is refused.
  if (!parse_record(primary, sizeof primary, &r) || !(r.flags & 2)) return "a damaged root folder record";

  // Rock Ridge announces itself in the first entry of the root folder's own record.
  unsigned char first[255];
  const uint64_t rootAt = r.block * blockSize_;
  // 255 bytes is the largest a record can be. The check needs room for the 34 header bytes plus a
  // 7-byte SP entry, and an id length of 1 (the "." record). The id is odd in length, so the
  // system use area starts at 34 with no pad byte.
  if (image_.Read(rootAt, first, sizeof first) && first[0] >= 34 + 7 && first[32] == 1) {
    const unsigned char* su = first + 34;
    // The SP entry carries two check bytes, and its byte 6 gives how many bytes to skip at the
    // start of every other record's system use area. That value becomes suspSkip_.
    if (su[0] == 'S' && su[1] == 'P' && su[2] >= 7 && su[4] == 0xBE && su[5] == 0xEF) {
      names_ = Names::RockRidge;
      suspSkip_ = su[6];
    }
  }
  // Joliet is used only when there is no Rock Ridge. `r` is replaced with the Joliet root, so the
  // whole tree is read from the Joliet records.
  if (names_ != Names::RockRidge && haveJoliet) {
    names_ = Names::Joliet;
    if (!parse_record(joliet, sizeof joliet, &r) || !(r.flags & 2)) return "a damaged Joliet root folder record";
  }
  root.mode = S_IFDIR | 0555;
  root.links = 2;
  root.size = r.length;
  root.extents = {{r.block * blockSize_, r.length}};
  // Offset 18 of a directory record holds its 7-byte recording time.
  root.mtime = root.atime = root.ctime = short_time((names_ == Names::Joliet ? joliet : primary) + 18);
  if (names_ == Names::RockRidge) {
    // The root's own modes and times are in its "." record.
    std::string ignored;
    bool relocated = false;
    uint64_t childAt = 0;
    // Starts at the SP entry itself, which ReadSystemUse steps over as an entry it does not know.
    const size_t skip = 34;
    if (first[0] > skip) ReadSystemUse(first + skip, first[0] - skip, &root, &ignored, &relocated, &childAt);
    // The entries may have changed the type, the link target, zisofs or size. A root must stay a
    // folder of its recorded length, so only the permission bits are kept from them.
    root.mode = S_IFDIR | (root.mode & 01777);
    root.target.clear();
    root.zisofs = false;
    root.size = r.length;
  }
  return {};
}

void IsoVolume::ReadSystemUse(const unsigned char* area, size_t length, Node* n, std::string* name, bool* relocated,
                              uint64_t* childAt) {
  std::string more;
  bool linkSeparator = false, haveMode = false;
  uint32_t mode = 0;
  // Each entry has a two-letter signature and its length at byte 2. The walk stops at ST, or at an
  // entry that is shorter than 4 bytes or runs past the area. When entries are repeated, only the
  // last CE in an area is followed.
  for (int hop = 0;; ++hop) {
    uint64_t nextAt = 0, nextLength = 0;
    for (size_t at = 0; at + 4 <= length;) {
      const unsigned char* e = area + at;
      const size_t size = e[2];
      if (size < 4 || at + size > length) break;
      const char a = static_cast<char>(e[0]), b = static_cast<char>(e[1]);
      if (a == 'S' && b == 'T') break;
      if (a == 'C' && b == 'E' && size >= 28) {
        // A continuation area lies at a block plus an offset. Its length is checked below.
        nextAt = uint64_t{le32(e + 4)} * blockSize_ + le32(e + 12);
        nextLength = le32(e + 20);
      } else if (a == 'N' && b == 'M' && size >= 5) {
        // Flag values 2 and 4 mark "." and "..", which add nothing. Other NM pieces are appended,
        // so a name split across several NM entries is joined.
        if (!(e[4] & 6)) name->append(reinterpret_cast<const char*>(e + 5), size - 5);
      } else if (a == 'P' && b == 'X' && size >= 36) {
        mode = le32(e + 4);
        haveMode = true;
        // The link count is kept at 1 or more, so a recorded 0 still shows as 1.
        n->links = std::max<uint32_t>(1, le32(e + 12));
      } else if (a == 'S' && b == 'L' && size >= 5) {
        // Each component is a flag byte, a length byte and then its text. Flag 8 starts again at
        // "/", 2 is ".", 4 is "..", and 1 means the component goes on in the next one, so no '/'
        // follows it. For example, root then "etc" gives "/etc". The target and the separator
        // state carry across SL entries.
        for (const unsigned char *c = e + 5, *end = e + size; c + 2 <= end && c + 2 + c[1] <= end; c += 2 + c[1]) {
          const unsigned flags = c[0];
          if (flags & 8) {
            n->target = "/";
            linkSeparator = false;
            continue;
          }
          if (linkSeparator) n->target += '/';
          if (flags & 2) n->target += '.';
          else if (flags & 4) n->target += "..";
          else n->target.append(reinterpret_cast<const char*>(c + 2), c[1]);
          linkSeparator = !(flags & 1);
        }
      } else if (a == 'T' && b == 'F' && size >= 5) {
        const unsigned flags = e[4];
        // Flag bit 7 picks the 17-byte form. Bits 0 to 6 each mark a recorded time, in bit order.
        // Every marked time moves `t` on, but only bits 1 to 3 are stored (modify, access,
        // attributes).
        const size_t width = flags & 0x80 ? 17 : 7;
        const unsigned char* t = e + 5;
        for (unsigned bit = 0; bit < 7; ++bit) {
          if (!(flags & (1u << bit))) continue;
          if (t + width > e + size) break;
          const timespec when = width == 7 ? short_time(t) : long_time(t);
          if (bit == 1) n->mtime = when;
          if (bit == 2) n->atime = when;
          if (bit == 3) n->ctime = when;
          t += width;
        }
      } else if (a == 'R' && b == 'E') {
        *relocated = true;
      } else if (a == 'C' && b == 'L' && size >= 12) {
        *childAt = le32(e + 4);
      } else if (a == 'Z' && b == 'F' && size >= 16 && e[4] == 'p' && e[5] == 'z' && e[7] >= 15 && e[7] <= 17) {
        // A block size zisofs does not have: the entry is not one, the file is its stored bytes.
        n->zisofs = true;
        n->zLog2 = e[7];
        n->size = le32(e + 8);
      }
      at += size;
    }
    // Stops when there is no continuation, when it is longer than one block, or after
    // kMostContinuations hops. A chain that loops back on itself therefore ends.
    if (!nextLength || nextLength > blockSize_ || hop >= kMostContinuations) break;
    more.assign(nextLength, '\0');
    if (!image_.Read(nextAt, more.data(), more.size())) break;
    area = reinterpret_cast<const unsigned char*>(more.data());
    length = more.size();
  }
  if (haveMode) {
    // A node that is already a folder stays a folder, whatever PX says. 01777 keeps the permission
    // bits and the sticky bit and drops setuid and setgid.
    n->mode = (S_ISDIR(n->mode) ? S_IFDIR : S_ISLNK(mode) ? S_IFLNK : S_IFREG) | (mode & 01777);
  }
  // A stray SL on a file that is not a link leaves no target behind.
  if (!S_ISLNK(n->mode)) n->target.clear();
}

std::unique_ptr<Node> IsoVolume::FromRecord(const unsigned char* p, size_t length, NameForm* form) {
  *form = NameForm::kWhole;
  Record r;
  // Flag 4 marks an associated file.
  if (!parse_record(p, length, &r) || self_or_parent(r) || (r.flags & 4)) return nullptr;
  auto n = std::make_unique<Node>();
  const bool dir = r.flags & 2;
  n->mode = dir ? S_IFDIR | 0555 : S_IFREG | 0444;
  n->links = dir ? 2 : 1;
  n->mtime = n->atime = n->ctime = short_time(p + 18);
  n->size = r.length;
  n->extents = {{r.block * blockSize_, r.length}};
  const std::string plain(reinterpret_cast<const char*>(r.id), r.idLength);
  if (names_ == Names::Joliet) {
    n->name = without_version(joliet_name(r.id, r.idLength, form));
  } else {
    // Plain names in lower case, as Linux has always shown them (d-characters are upper case only).
    n->name = without_version(plain);
    for (char& c : n->name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (names_ == Names::RockRidge) {
    // The system use area follows the id, plus a pad byte when the id length is even, plus the SP
    // skip. For example, idLength 10 gives 33 + 10 + 1 = 44 before the skip.
    const size_t start = 33 + r.idLength + (r.idLength % 2 == 0 ? 1 : 0) + suspSkip_;
    std::string name;
    bool relocated = false;
    uint64_t childAt = 0;
    if (start < length) ReadSystemUse(p + start, length - start, n.get(), &name, &relocated, &childAt);
    // A record marked RE is the moved copy inside the relocation folder. It is shown through its
    // CL record instead.
    if (relocated) return nullptr;
    if (!name.empty()) n->name = name;
    if (childAt) {
      // A folder moved elsewhere to keep the tree shallow is shown where it was made.
      unsigned char self[34];
      Record moved;
      // The moved folder's "." record, at the start of its first block, gives the length to read.
      if (!image_.Read(childAt * blockSize_, self, sizeof self) || !parse_record(self, sizeof self, &moved)) return nullptr;
      n->mode = S_IFDIR | (n->mode & 01777);
      n->links = 2;
      n->size = moved.length;
      n->extents = {{childAt * blockSize_, moved.length}};
      n->target.clear();
    }
    if (n->isDir()) {
      n->zisofs = false;
      // A folder keeps no size a PX or ZF entry may have set. It is exactly its records' length.
      n->size = n->extents.front().length;
    }
  }
  // A name is one path component, whatever the image says.
  if (n->name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    // Once the form is kReplaced, AddPending gives the name a CRC tail instead of letting it
    // collide with a whole name.
    std::replace(n->name.begin(), n->name.end(), '/', '_');
    std::replace(n->name.begin(), n->name.end(), '\0', '_');
    *form = NameForm::kReplaced;
  }
  return n;
}

int IsoVolume::Load(Node* dir) {
  // Called again for every lookup through this folder. The flag makes every call after the first
  // free. A folder with no extents counts as loaded and empty.
  if (dir->loaded) return 0;
  if (dir->extents.empty()) {
    dir->loaded = true;
    return 0;
  }
  const Extent e = dir->extents.front();
  const uint64_t length = std::min(e.length, kLargestFolder);
  std::string data(length, '\0');
  if (!image_.Read(e.at, data.data(), data.size())) return -EIO;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  Node* growing = nullptr;  // a file whose next extent follows in the next record
  std::string growingId;
  std::vector<PendingName> pending;
  // Records never cross a block boundary. A zero or short length byte ends the records in that
  // block, and reading goes on at the next block.
  for (uint64_t block = 0; block < length; block += blockSize_) {
    const uint64_t end = std::min<uint64_t>(block + blockSize_, length);
    for (uint64_t at = block; at < end;) {
      const size_t size = bytes[at];
      if (size < 34 || at + size > end) break;  // the rest of the block is padding (or damage)
      const unsigned char* p = bytes + at;
      at += size;
      Record r;
      if (!parse_record(p, size, &r) || self_or_parent(r)) continue;
      const std::string id(reinterpret_cast<const char*>(r.id), r.idLength);
      // Flag 0x80 means the file goes on in the next record with the same id. Those records add
      // extents instead of nodes. A zisofs file keeps its decoded size.
      if (growing && id == growingId) {
        growing->extents.push_back({r.block * blockSize_, r.length});
        if (!growing->zisofs) growing->size += r.length;
        if (!(r.flags & 0x80)) growing = nullptr;
        continue;
      }
      growing = nullptr;
      NameForm form;
      std::unique_ptr<Node> n = FromRecord(p, size, &form);
      if (!n) continue;
      Node* added = n.get();
      // The Node stays where it is when its unique_ptr moves into `pending`, so a pending file can
      // still take more extents. When Add refuses a duplicate, `added` is null and no run starts.
      if (form == NameForm::kWhole) added = dir->Add(std::move(n));
      else pending.push_back({std::move(n), crc_itu(r.id, r.idLength), form});
      if (added && (r.flags & 0x80) && !added->isDir()) {
        growing = added;
        growingId = id;
      }
    }
  }
  // Pending names are added only after every whole name is in place, so their tails can avoid all
  // of them.
  dir->AddPending(pending);
  dir->loaded = true;
  // The folder that relocated folders were moved to shows nothing once they are back in place.
  if (dir == &root && names_ == Names::RockRidge) {
    for (const char* moved : {"rr_moved", ".rr_moved"}) {
      auto it = root.byName.find(moved);
      // Load on the relocation folder drops its RE records, so it is normally empty. A relocation
      // folder that still holds other entries, or that cannot be read, stays visible.
      if (it == root.byName.end() || !it->second->isDir() || Load(it->second) != 0 || !it->second->children.empty())
        continue;
      Node* gone = it->second;
      root.byName.erase(it);
      root.children.erase(std::find_if(root.children.begin(), root.children.end(),
                                       [&](const std::unique_ptr<Node>& c) { return c.get() == gone; }));
    }
  }
  return 0;
}

ssize_t IsoVolume::ReadRaw(const Node* file, char* buffer, size_t length, uint64_t offset) {
  size_t done = 0;
  // Treats the extents as consecutive file bytes. `offset` first skips whole extents. The count is
  // short when the extents run out before `length`.
  for (const Extent& e : file->extents) {
    if (done == length) break;
    if (offset >= e.length) {
      offset -= e.length;
      continue;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length - done, e.length - offset));
    if (!image_.Read(e.at + offset, buffer + done, n)) return -EIO;
    done += n;
    offset = 0;
  }
  return static_cast<ssize_t>(done);
}

ssize_t IsoVolume::Read(Node* file, char* buffer, size_t length, uint64_t offset) {
  if (offset >= file->size) return 0;
  // Reads past the end give 0, and reads across it are clipped to the size.
  length = static_cast<size_t>(std::min<uint64_t>(length, file->size - offset));
  if (file->zisofs) return ReadZisofs(file, buffer, length, offset);
  const ssize_t got = ReadRaw(file, buffer, length, offset);
  // Extents shorter than the size they add up to: the image is damaged.
  return got >= 0 && static_cast<size_t>(got) != length ? -EIO : got;
}

// zisofs: a header, a table of where each block's zlib stream starts, then the streams; a block
// whose stream is empty holds zeros. Only the blocks asked for are decoded.
ssize_t IsoVolume::ReadZisofs(Node* file, char* buffer, size_t length, uint64_t offset) {
  // Blocks of 32, 64 or 128 KiB.
  if (file->zLog2 < 15 || file->zLog2 > 17) return -EIO;
  const uint64_t blockSize = uint64_t{1} << file->zLog2;
  uint64_t stored = 0;
  for (const Extent& e : file->extents) stored += e.length;
  unsigned char head[16];
  // The 16-byte header: the magic, the header size in 4-byte units at byte 12, and the log2 block
  // size at byte 13, which must match the ZF entry.
  if (ReadRaw(file, reinterpret_cast<char*>(head), sizeof head, 0) != sizeof head ||
      std::memcmp(head, kZisofsMagic, sizeof kZisofsMagic) != 0 || head[13] != file->zLog2)
    return -EIO;
  // For example, size 100000 with 32768-byte blocks gives 4 blocks and 5 pointers. Pointer k+1
  // ends block k's stream.
  const uint64_t tableAt = uint64_t{head[12]} * 4, blocks = (file->size + blockSize - 1) / blockSize;
  if (tableAt < sizeof head || tableAt + (blocks + 1) * 4 > stored) return -EIO;
  size_t done = 0;
  while (done < length) {
    // For example, offset 70000 gives block 2 and within = 70000 - 65536 = 4464.
    const uint64_t block = (offset + done) / blockSize, within = (offset + done) % blockSize;
    // The last block is shorter. For size 100000, block 3 holds 100000 - 98304 = 1696 bytes.
    const uint64_t want = std::min<uint64_t>(blockSize, file->size - block * blockSize);
    if (cachedFile_ != file || cachedBlock_ != block) {
      // The cache is marked invalid before cached_ is overwritten, so a failure partway through
      // leaves no half-written block marked as valid.
      cachedFile_ = nullptr;
      unsigned char pointers[8];
      if (ReadRaw(file, reinterpret_cast<char*>(pointers), sizeof pointers, tableAt + block * 4) != sizeof pointers)
        return -EIO;
      const uint64_t from = le32(pointers), to = le32(pointers + 4);
      // The stream must lie after the table and inside the stored bytes, and be no more than 1.5
      // blocks plus 64 bytes long.
      if (to < from || to > stored || from < tableAt || to - from > blockSize + blockSize / 2 + 64) return -EIO;
      // Filled with zeros first, so an empty stream gives a block of zeros.
      cached_.assign(want, '\0');
      if (to > from) {
        std::string packed(to - from, '\0');
        if (ReadRaw(file, packed.data(), packed.size(), from) != static_cast<ssize_t>(packed.size())) return -EIO;
        z_stream z = {};
        if (inflateInit(&z) != Z_OK) return -ENOMEM;
        z.next_in = reinterpret_cast<Bytef*>(packed.data());
        z.avail_in = static_cast<uInt>(packed.size());
        z.next_out = reinterpret_cast<Bytef*>(cached_.data());
        z.avail_out = static_cast<uInt>(cached_.size());
        const int rc = inflate(&z, Z_FINISH);
        const uint64_t produced = cached_.size() - z.avail_out;
        inflateEnd(&z);
        // One inflate call must finish the stream and produce exactly the block's length.
        if (rc != Z_STREAM_END || produced != want) return -EIO;
      }
      cachedFile_ = file;
      cachedBlock_ = block;
    }
    // Copies the rest of this block or of the request, whichever is less, then loops to the next
    // block.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length - done, want - within));
    std::memcpy(buffer + done, cached_.data() + within, n);
    done += n;
  }
  return static_cast<ssize_t>(done);
}

}  // namespace discfs
