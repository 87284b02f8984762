/*
 * Reads a UDF volume from a disc image. Open finds an anchor descriptor, walks the volume
 * descriptor sequence, turns the logical volume's partition maps into Partition records (physical,
 * sparable, virtual or metadata), loads any virtual allocation table and metadata file, then reads
 * the file set and the root folder. Locate turns a partition-relative address into a byte offset
 * on the image, and every other reader goes through it. ReadEntry parses a file entry into a Node
 * with byte extents, ReadData reads through them, and Load parses a folder's identifiers into
 * child Nodes when it is first listed. Open must succeed before Load or Read is used.
 */
#include "udfvolume.h"

#include "bytes.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace discfs {
namespace {

// Descriptor tag identifiers.
constexpr uint16_t kSparingTable = 0, kPrimary = 1, kAnchor = 2, kPointer = 3, kPartition = 5, kLogicalVolume = 6,
                   kTerminating = 8, kFileSet = 256, kFileId = 257, kAllocationExtent = 258, kIndirect = 259,
                   kFileEntry = 261, kExtendedFileEntry = 266;

// Bounds against damaged or hostile images.
constexpr size_t kMaxExtents = size_t{1} << 20;      // per file
constexpr int kMaxChains = 4096;                      // allocation extents followed per file
// Load refuses a folder larger than this with EIO, before it allocates a buffer for the folder.
constexpr uint64_t kMaxFolderBytes = uint64_t{64} << 20;
// Only this many bytes of a symbolic link's data are read and parsed into its target.
constexpr size_t kMaxLinkBytes = 4096;

// A descriptor tag of kind `ident` whose checksum and CRC hold within `avail` bytes; its recorded
// location must be `location` unless that is null.
bool tag_ok(const unsigned char* d, size_t avail, uint16_t ident, const uint32_t* location) {
  // The tag's checksum at byte 4 is the low byte of the sum of the other 15 header bytes, so a sum
  // of 0x1234 must match 0x34; the check of avail against 16 also keeps avail - 16 below from
  // wrapping.
  if (avail < 16 || le16(d) != ident) return false;
  unsigned sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum += d[i];
  if ((sum & 0xff) != d[4]) return false;
  const size_t crcLength = le16(d + 10);
  // The CRC covers crcLength bytes after the 16-byte header, and they must lie within avail.
  if (crcLength > avail - 16 || crc_itu(d + 16, crcLength) != le16(d + 8)) return false;
  // A null location skips the check, as Load does for file identifiers, which lie inside folder
  // data and carry no block of their own.
  return !location || le32(d + 12) == *location;
}

// A recorded timestamp as UTC: a local time carries its own offset from UTC in minutes.
timespec udf_time(const unsigned char* t) {
  const uint16_t zone = le16(t);
  // The low 12 bits are a signed count of minutes: 0xFFF gives -1 and 0x801 gives -2047; the type
  // is in the top 4 bits.
  int offset = zone & 0xfff;
  if (offset & 0x800) offset -= 0x1000;
  const int year = static_cast<int16_t>(le16(t + 2));
  const unsigned month = t[4], day = t[5], hour = t[6], minute = t[7], second = t[8];
  // A field out of range gives a zero timespec, the epoch, instead of an invalid date.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return {};
  int64_t s = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // -2047: no offset recorded; type 1 is local time, 0 is UTC already.
  if (zone >> 12 == 1 && offset != -2047 && offset >= -1440 && offset <= 1440) s -= offset * 60;
  // Centiseconds, hundreds of microseconds and microseconds, each capped at 99: 12, 34 and 56 give
  // 120000000 + 3400000 + 56000 = 123456000 ns.
  const long ns = std::min(t[9], uint8_t{99}) * 10000000L + std::min(t[10], uint8_t{99}) * 100000L +
                  std::min(t[11], uint8_t{99}) * 1000L;
  return {static_cast<time_t>(s), ns};
}

// An OSTA compressed Unicode identifier (its first byte says 8 or 16 bits a character);
// *form says how it came out (see put_name_char).
std::string cs0_name(const unsigned char* d, size_t n, NameForm* form) {
  // Ids 8 and 254 take one byte per character; ids 16 and 255 take big-endian 16-bit units, so any
  // other id, or n below 2, gives an empty name with form kWhole.
  std::string out;
  *form = NameForm::kWhole;
  if (n < 2) return out;
  const unsigned id = d[0];
  if (id == 8 || id == 254) {
    for (size_t i = 1; i < n; ++i) put_name_char(out, d[i], form);
  } else if (id == 16 || id == 255) {
    for (size_t i = 1; i + 1 < n; i += 2) {
      uint32_t c = static_cast<uint32_t>(d[i] << 8 | d[i + 1]);
      // A high surrogate is joined only when a whole second unit follows and is a low one: D83D
      // DE00 becomes 0x1F600. Otherwise each unit goes to put_name_char alone.
      if (c >= 0xd800 && c < 0xdc00 && i + 3 < n) {
        const uint32_t low = static_cast<uint32_t>(d[i + 2] << 8 | d[i + 3]);
        if (low >= 0xdc00 && low < 0xe000) {
          c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
          i += 2;
        }
      }
      put_name_char(out, c, form);
    }
  }
  return out;
}

// The same decoding for callers that do not need to know the form, such as link_target.
std::string cs0_name(const unsigned char* d, size_t n) {
  NameForm form;
  return cs0_name(d, n, &form);
}

mode_t mode_of(uint32_t permissions, uint16_t icbFlags) {
  // Each class has a 5-bit field; its low three bits are execute, write and read. Other's are bits
  // 0-2, group's bits 5-7 shift down by 2, and owner's bits 10-12 shift down by 4, so 0x1C00
  // becomes 0700.
  mode_t m = (permissions & 07) | (permissions >> 2 & 070) | (permissions >> 4 & 0700);
  // ICB flag bits 0x40, 0x80 and 0x100 give setuid, setgid and sticky.
  if (icbFlags & 0x40) m |= S_ISUID;
  if (icbFlags & 0x80) m |= S_ISGID;
  if (icbFlags & 0x100) m |= S_ISVTX;
  return m;
}

// A symbolic link's path components as a path.
std::string link_target(const unsigned char* d, size_t n) {
  // Each component is a type byte, a length byte, two more bytes and then the name. For example,
  // type 2 followed by type 5 "a" and type 5 "b" builds "/a/b/", and the trailing '/' is dropped
  // to give "/a/b".
  std::string path;
  for (size_t at = 0; at + 4 <= n;) {
    const unsigned type = d[at], length = d[at + 1];
    // A component that would run past the data ends parsing, and the path built so far is kept.
    if (at + 4 + length > n) break;
    const std::string name = cs0_name(d + at + 4, length);
    at += 4 + length;
    switch (type) {
      case 1:  // a root agreed between writer and reader; with no name, the root
        // A type 1 component that has a name is skipped without adding anything.
        if (length) continue;
        [[fallthrough]];
      case 2: path = "/"; continue;
      case 3: path += ".."; break;
      case 4: path += "."; break;
      case 5: path += name; break;
      // Unknown component types add nothing.
      default: continue;
    }
    path += '/';
  }
  // A lone "/" is kept as it is.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// The block is resized to a whole sector even when the read fails; the division test keeps sector
// * blockSize_ from overflowing.
bool UdfVolume::ReadSector(uint64_t sector, std::vector<unsigned char>* block) const {
  block->resize(blockSize_);
  return sector <= UINT64_MAX / blockSize_ && image_.Read(sector * blockSize_, block->data(), blockSize_);
}

// *run, when asked for, gets the number of blocks that lie one after another on the image from
// *at, so ReadAllocation can take them in one piece. A caller may pass no run.
bool UdfVolume::Locate(const Address& a, uint64_t* at, uint64_t* run) const {
  uint64_t blocks = 1;
  if (a.partition >= partitions_.size()) return false;
  const Partition& p = partitions_[a.partition];
  switch (p.type) {
    case Partition::Type::Physical:
      if (a.block >= p.length) return false;
      *at = (p.start + a.block) * blockSize_;
      blocks = p.length - a.block;
      break;
    case Partition::Type::Sparable: {
      if (a.block >= p.length) return false;
      // A sparing entry moves a whole packet. With a packet of 32 and block 70, the packet starts
      // at 64. If 64 was moved to 5000, *at becomes (5000 + 6) blocks and the run is 32 - 6 = 26.
      const uint32_t packet = a.block - a.block % p.packet;
      auto it = p.spared.find(packet);
      if (it != p.spared.end()) {
        *at = (uint64_t{it->second} + (a.block - packet)) * blockSize_;
        blocks = p.packet - (a.block - packet);
      } else {
        // Up to the next packet that was moved.
        *at = (p.start + a.block) * blockSize_;
        auto next = p.spared.upper_bound(packet);
        blocks = (next == p.spared.end() ? p.length : std::min<uint64_t>(next->first, p.length)) - a.block;
      }
      break;
    }
    case Partition::Type::Virtual:
      // UINT32_MAX marks a virtual block with no physical block behind it.
      if (a.block >= p.table.size() || p.table[a.block] == UINT32_MAX) return false;
      // The assignment inside the condition sets *run to 1 when it is asked for and never makes
      // the result false.
      return Locate(Address{p.physical, p.table[a.block]}, at, nullptr) && (!run || (*run = 1));
    case Partition::Type::Metadata: {
      // The metadata file is read as bytes: upper_bound finds the first extent whose end lies past
      // the wanted byte.
      const uint64_t want = uint64_t{a.block} * blockSize_;
      auto it = std::upper_bound(p.fileEnds.begin(), p.fileEnds.end(), want);
      if (it == p.fileEnds.end()) return false;
      const Extent& e = p.file[static_cast<size_t>(it - p.fileEnds.begin())];
      // A metadata block in an unrecorded extent cannot be located.
      if (e.zeros) return false;
      // *it - e.length is where the extent starts within the metadata file.
      const uint64_t into = want - (*it - e.length);
      *at = e.at + into;
      // A run of at least 1 block is reported even when less than a whole block is left in the
      // extent.
      blocks = std::max<uint64_t>((e.length - into) / blockSize_, 1);
      break;
    }
  }
  if (run) *run = blocks;
  return true;
}

// The block must carry the wanted tag, and its recorded location must be the partition-relative
// block it was read from.
bool UdfVolume::ReadTagged(const Address& a, uint16_t ident, std::vector<unsigned char>* block) const {
  uint64_t at = 0;
  if (!Locate(a, &at)) return false;
  block->resize(blockSize_);
  return image_.Read(at, block->data(), blockSize_) && tag_ok(block->data(), blockSize_, ident, &a.block);
}

// Reads at most 4096 sectors of one extent. A partition descriptor keyed by a number already seen
// replaces the earlier one, and the logical volume descriptor with the highest sequence number
// wins, a later one on a tie. It returns false only when pointers nest deeper than 8, which stops
// pointer loops.
bool UdfVolume::ReadVolumeDescriptors(uint64_t first, uint64_t count, int depth) {
  std::vector<unsigned char> d;
  count = std::min<uint64_t>(count, 4096);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t sector = first + i;
    // A block that holds no descriptor ends the sequence, as a terminating one does.
    if (sector > UINT32_MAX || !ReadSector(sector, &d)) return true;
    const uint32_t location = static_cast<uint32_t>(sector);
    const uint16_t ident = le16(d.data());
    if (!tag_ok(d.data(), d.size(), ident, &location) || ident == kTerminating) return true;
    if (ident == kPointer) {
      // The sequence goes on elsewhere.
      if (depth > 8) return false;
      // The pointer gives the next extent's length in bytes at byte 20 and its location at byte
      // 24. Descriptors after the pointer in the current extent are not read.
      return ReadVolumeDescriptors(le32(d.data() + 24), le32(d.data() + 20) / blockSize_, depth + 1);
    }
    if (ident == kPartition) {
      const uint16_t number = le16(d.data() + 22);
      // Bytes 188 and 192 are the partition's starting sector and its length in blocks, which Open
      // copies into p.start and p.length.
      partitionDescriptors_[number] = {le32(d.data() + 188), le32(d.data() + 192)};
    } else if (ident == kLogicalVolume) {
      const uint32_t sequence = le32(d.data() + 16);
      if (!haveLvd_ || sequence >= lvdSequence_) {
        logicalVolume_ = d;
        lvdSequence_ = sequence;
        haveLvd_ = true;
      }
    }
  }
  return true;
}

bool UdfVolume::LoadMetadataFile(Partition& p) {
  // Tries the metadata file first and its mirror second; UINT32_MAX marks one that is absent. An
  // entry that is a folder or has an unrecorded extent is passed over.
  for (uint32_t at : {p.fileAt, p.mirrorAt}) {
    if (at == UINT32_MAX) continue;
    Node file;
    if (!ReadEntry(Address{p.physical, at}, &file) || file.isDir()) continue;
    bool ok = true;
    for (const Extent& e : file.extents) ok = ok && !e.zeros;
    if (!ok) continue;
    // These extents are byte offsets on the image, which Locate's metadata case reads directly.
    p.file = file.extents;
    p.fileEnds = file.extentEnds;
    return true;
  }
  return false;
}

bool UdfVolume::LoadVirtualTable(Partition& p) {
  const Partition& physical = partitions_[p.physical];
  const uint64_t last = image_.Size() / blockSize_;
  if (last == 0) return false;
  // The last block written: the image's last, or (an image kept at its full size) the last block
  // that is not zeros, looked for within 64 MiB of the end.
  std::vector<uint64_t> candidates = {last - 1};
  std::vector<unsigned char> chunk;
  // With 2048-byte blocks, each chunk is 512 blocks and the scan stops after 32768 blocks.
  const uint64_t chunkBlocks = (uint64_t{1} << 20) / blockSize_, most = (uint64_t{64} << 20) / blockSize_;
  for (uint64_t end = last; end > 0 && last - end < most;) {
    const uint64_t first = end > chunkBlocks ? end - chunkBlocks : 0;
    chunk.resize((end - first) * blockSize_);
    if (!image_.Read(first * blockSize_, chunk.data(), chunk.size())) break;
    uint64_t b = end;
    while (b > first) {
      const unsigned char* block = chunk.data() + (b - 1 - first) * blockSize_;
      if (std::any_of(block, block + blockSize_, [](unsigned char c) { return c != 0; })) break;
      --b;
    }
    if (b > first) {
      candidates.push_back(b - 1);
      break;
    }
    end = first;
  }
  // The first candidate that holds a usable table wins, so the image's last block is tried before
  // the last non-zero one.
  for (uint64_t sector : candidates) {
    // The candidate must lie at or after the physical partition's start, and its offset into the
    // partition must fit in 32 bits.
    if (sector < physical.start || sector - physical.start > UINT32_MAX) continue;
    Node file;
    unsigned type = 0;
    // Passing type makes ReadEntry accept the file types 0 and 248, which it refuses otherwise.
    if (!ReadEntry(Address{p.physical, static_cast<uint32_t>(sector - physical.start)}, &file, &type) ||
        file.size > std::min(uint64_t{64} << 20, image_.Size()) || file.size < 36)
      continue;
    std::vector<unsigned char> data(static_cast<size_t>(file.size));
    if (ReadData(&file, reinterpret_cast<char*>(data.data()), data.size(), 0) != static_cast<ssize_t>(data.size()))
      continue;
    size_t from = 0, to = data.size();
    // For type 248, the first two bytes give the header's length, and the table starts after it.
    if (type == 248) {
      from = le16(data.data());  // after the table's header
    } else if (type == 0 && std::memcmp(data.data() + data.size() - 36 + 1, "*UDF Virtual Alloc Tbl", 22) == 0) {
      to = data.size() - 36;  // before the identifier that ends a 1.50 table
    } else {
      continue;
    }
    // A header length running past the data rejects the candidate.
    if (from > to) continue;
    p.table.clear();
    // Each entry is a 4-byte physical block for the virtual block of its index; a trailing piece
    // shorter than 4 bytes is dropped.
    for (size_t at = from; at + 4 <= to; at += 4) p.table.push_back(le32(data.data() + at));
    return true;
  }
  return false;
}

// Returns an empty string on success, otherwise the reason the volume cannot be read. Block sizes
// are tried in the order 2048, 512, 1024, 4096, with the anchor at sector 256, last - 1 or last -
// 257.
std::string UdfVolume::Open() {
  const uint64_t size = image_.Size();
  std::vector<unsigned char> anchor;
  bool found = false;
  for (uint32_t bs : {2048u, 512u, 1024u, 4096u}) {
    blockSize_ = bs;
    const uint64_t last = size / bs;
    // On a small image, last - 1 or last - 257 wraps to a huge value, and the sector > last test
    // rejects it.
    for (uint64_t sector : {uint64_t{256}, last - 1, last - 257}) {
      if (sector > last || sector > UINT32_MAX || !ReadSector(sector, &anchor)) continue;
      const uint32_t location = static_cast<uint32_t>(sector);
      if (tag_ok(anchor.data(), anchor.size(), kAnchor, &location)) {
        found = true;
        break;
      }
    }
    if (found) break;
  }
  if (!found) return "no UDF anchor volume descriptor";
  // The main sequence comes from anchor bytes 16 and 20, the reserve one from bytes 24 and 28. The
  // reserve is read, from cleared state, when the main one fails or lacks a logical volume or
  // partition descriptor.
  if (!ReadVolumeDescriptors(le32(anchor.data() + 20), le32(anchor.data() + 16) / blockSize_, 0) || !haveLvd_ ||
      partitionDescriptors_.empty()) {
    partitionDescriptors_.clear();
    haveLvd_ = false;
    if (!ReadVolumeDescriptors(le32(anchor.data() + 28), le32(anchor.data() + 24) / blockSize_, 0) || !haveLvd_ ||
        partitionDescriptors_.empty())
      return "its volume descriptors are damaged";
  }
  const unsigned char* lvd = logicalVolume_.data();
  if (le32(lvd + 212) != blockSize_) return "its logical block size differs from its sector size";

  // Partition maps, in the order long allocation descriptors count them.
  const uint32_t mapBytes = std::min<uint32_t>(le32(lvd + 264), blockSize_ - 440);
  const uint32_t mapCount = le32(lvd + 268);
  std::vector<size_t> metadata, virtuals;
  // At most 64 maps are read, and the loop also stops when fewer than 2 bytes of map data are
  // left.
  for (uint32_t i = 0, at = 440; i < mapCount && i < 64 && at + 2 <= 440 + mapBytes; ++i) {
    const unsigned char* m = lvd + at;
    const unsigned type = m[0], length = m[1];
    if (length < 6 || at + length > 440 + mapBytes) return "its partition maps are damaged";
    at += length;
    Partition p;
    // A type 1 map holds its partition number at byte 4; a type 2 map holds it at byte 38.
    p.number = le16(m + 4);
    if (type == 2) {
      if (length < 64) return "its partition maps are damaged";
      // The 23-byte identifier is matched by prefix, so any trailing bytes do not matter.
      const std::string id(reinterpret_cast<const char*>(m + 5), 23);
      p.number = le16(m + 38);
      if (id.rfind("*UDF Metadata Partition", 0) == 0) {
        p.type = Partition::Type::Metadata;
        p.fileAt = le32(m + 40);
        p.mirrorAt = le32(m + 44);
        metadata.push_back(partitions_.size());
      } else if (id.rfind("*UDF Sparable Partition", 0) == 0) {
        p.type = Partition::Type::Sparable;
        p.packet = le16(m + 40);
        if (p.packet == 0) return "its sparing table is damaged";
        // At most 4 table locations are tried, each table at most 1 MiB rounded up to whole
        // blocks; the first one whose tag and identifier check is used.
        const unsigned tables = std::min<unsigned>(m[42], 4);
        const uint32_t tableBytes = std::min<uint32_t>(le32(m + 44), 1u << 20);
        bool read = false;
        for (unsigned t = 0; t < tables && !read && 48 + 4 * t + 4 <= length; ++t) {
          const uint64_t sector = le32(m + 48 + 4 * t);
          std::vector<unsigned char> table((tableBytes + blockSize_ - 1) / blockSize_ * blockSize_);
          if (table.size() < 56 || !image_.Read(sector * blockSize_, table.data(), table.size())) continue;
          const uint32_t location = static_cast<uint32_t>(sector);
          if (!tag_ok(table.data(), table.size(), kSparingTable, &location) ||
              std::memcmp(table.data() + 17, "*UDF Sparing Table", 18) != 0)
            continue;
          // Entries are 8 bytes from byte 56, and the count at byte 48 is capped so every entry
          // lies in the buffer.
          const size_t entries = std::min<size_t>(le16(table.data() + 48), (table.size() - 56) / 8);
          for (size_t e = 0; e < entries; ++e) {
            const uint32_t original = le32(table.data() + 56 + 8 * e), mapped = le32(table.data() + 56 + 8 * e + 4);
            // Entries whose original is 0xfffffff0 or above are skipped; the rest are keyed by
            // packet start, as Locate looks them up.
            if (original < 0xfffffff0) p.spared[original] = mapped;
          }
          read = true;
        }
        if (!read) return "its sparing tables are damaged";
      } else if (id.rfind("*UDF Virtual Partition", 0) == 0) {
        p.type = Partition::Type::Virtual;
        virtuals.push_back(partitions_.size());
      } else {
        return "it has a partition kind not read here";
      }
    } else if (type != 1) {
      return "its partition maps are damaged";
    }
    partitions_.push_back(std::move(p));
  }
  if (partitions_.empty()) return "it has no partitions";
  // Every map's partition number must have a descriptor; that descriptor gives the map's start and
  // length.
  for (Partition& p : partitions_) {
    auto it = partitionDescriptors_.find(p.number);
    if (it == partitionDescriptors_.end()) return "a partition it names is not described";
    p.start = it->second.first;
    p.length = it->second.second;
  }
  // The virtual allocation table and the metadata file live in the physical partition of the
  // same number; the table first, as a metadata partition may sit on a virtual one.
  auto physical_of = [&](Partition& p) {
    // Takes the first physical or sparable map with the same number and records its index in
    // p.physical.
    for (size_t j = 0; j < partitions_.size(); ++j) {
      const Partition& q = partitions_[j];
      if ((q.type == Partition::Type::Physical || q.type == Partition::Type::Sparable) && q.number == p.number) {
        p.physical = static_cast<uint16_t>(j);
        return true;
      }
    }
    return false;
  };
  for (size_t i : virtuals)
    if (!physical_of(partitions_[i]) || !LoadVirtualTable(partitions_[i]))
      return "its virtual allocation table (a write-once disc's) is missing or damaged";
  for (size_t i : metadata)
    if (!physical_of(partitions_[i]) || !LoadMetadataFile(partitions_[i])) return "its metadata partition is damaged";

  // The file set, and its root folder.
  std::vector<unsigned char> fsd;
  // The file set's address is read from bytes 252 and 256 of the logical volume descriptor, and
  // the root folder's address from bytes 404 and 408 of the file set descriptor.
  if (!ReadTagged(Address{le16(lvd + 256), le32(lvd + 252)}, kFileSet, &fsd)) return "its file set descriptor is damaged";
  if (!ReadEntry(Address{le16(fsd.data() + 408), le32(fsd.data() + 404)}, &root) || !root.isDir())
    return "its root folder is damaged";
  return {};
}

bool UdfVolume::ReadAllocation(const unsigned char* area, size_t length, int kind, uint16_t partition, Node* n) {
  // Kind 0 holds short descriptors (8 bytes, in the entry's own partition), kind 1 long ones (16
  // bytes, partition at byte 8), and kind 2 extended ones (20 bytes, location at byte 12 and
  // partition at byte 16).
  const size_t step = kind == 0 ? 8 : kind == 1 ? 16 : 20;
  // Descriptors past the file's end say nothing: reading stops there.
  const uint64_t wanted = n->size;
  uint64_t total = 0;
  int chains = 0;
  std::vector<unsigned char> next;
  for (size_t at = 0; at + step <= length && total < wanted; at += step) {
    const unsigned char* d = area + at;
    const uint32_t raw = le32(d);
    // Length is in the low 30 bits and the type in the top 2. Type 0 is recorded, types 1 and 2
    // are read as zeros, and type 3 continues the list elsewhere; a zero length ends the list.
    const uint32_t bytes = raw & 0x3fffffff, type = raw >> 30;
    if (bytes == 0) break;
    Address a{partition, le32(d + 4)};
    if (kind == 1) a.partition = le16(d + 8);
    if (kind == 2) a = Address{le16(d + 16), le32(d + 12)};
    if (type == 3) {
      // The descriptors go on in an allocation extent descriptor.
      if (++chains > kMaxChains || !ReadTagged(a, kAllocationExtent, &next)) return false;
      area = next.data() + 24;
      length = std::min<size_t>(le32(next.data() + 20), blockSize_ - 24);
      // The unsigned wrap is intended: adding step back gives 0.
      at = 0 - step;  // the loop's step brings it to 0
      continue;
    }
    if (type != 0) {
      if (n->extents.size() >= kMaxExtents) return false;
      n->extents.push_back({0, bytes, true});
    } else {
      // Logical blocks in a row may lie apart on the image (a metadata or sparable partition).
      uint64_t left = bytes;
      for (uint64_t b = a.block; left;) {
        uint64_t where = 0, run = 0;
        if (b > UINT32_MAX || !Locate(Address{a.partition, static_cast<uint32_t>(b)}, &where, &run)) return false;
        // With 2048-byte blocks, 10240 bytes over a run of 3 blocks take 6144 bytes, then the rest
        // from the next Locate; a piece that follows the last one on the image is merged into it.
        const uint64_t piece = std::min(left, run * blockSize_);
        Extent* last = n->extents.empty() ? nullptr : &n->extents.back();
        if (last && !last->zeros && last->at + last->length == where) {
          last->length += piece;
        } else {
          if (n->extents.size() >= kMaxExtents) return false;
          n->extents.push_back({where, piece, false});
        }
        left -= piece;
        b += run;
      }
    }
    total += bytes;
  }
  return true;
}

// Up to 16 hops of indirect entries are followed. When an entry's strategy field reads 4096 and
// the next block holds an indirect entry with a non-zero length, that entry is followed to a newer
// file entry.
bool UdfVolume::ReadEntry(Address icb, Node* n, unsigned* systemType) {
  std::vector<unsigned char> d;
  uint64_t at = 0;
  // Follow indirect entries (a write-once strategy's ICB), a few at most.
  for (int hops = 0;; ++hops) {
    if (hops > 16 || !Locate(icb, &at)) return false;
    d.resize(blockSize_);
    if (!image_.Read(at, d.data(), blockSize_)) return false;
    const uint16_t ident = le16(d.data());
    if (ident == kIndirect && tag_ok(d.data(), d.size(), kIndirect, &icb.block)) {
      icb = Address{le16(d.data() + 36 + 8), le32(d.data() + 36 + 4)};
      continue;
    }
    if (!tag_ok(d.data(), d.size(), ident, &icb.block) || (ident != kFileEntry && ident != kExtendedFileEntry))
      return false;
    if (le16(d.data() + 20) == 4096) {
      std::vector<unsigned char> next;
      const Address after{icb.partition, icb.block + 1};
      if (icb.block != UINT32_MAX && ReadTagged(after, kIndirect, &next) && le32(next.data() + 36) & 0x3fffffff) {
        icb = Address{le16(next.data() + 36 + 8), le32(next.data() + 36 + 4)};
        continue;
      }
    }
    break;
  }
  const unsigned char* e = d.data();
  const bool extended = le16(e) == kExtendedFileEntry;
  // The file type byte picks the kind of file, and a type not listed below makes the entry
  // unreadable.
  const unsigned fileType = e[27];
  const uint16_t flags = le16(e + 34);
  switch (fileType) {
    case 4: n->mode = S_IFDIR; break;
    case 12: n->mode = S_IFLNK; break;
    case 9: n->mode = S_IFIFO; break;
    case 10: n->mode = S_IFSOCK; break;
    case 5: case 249: case 250: case 251: n->mode = S_IFREG; break;  // real-time, metadata files
    case 0: case 248:  // a virtual allocation table
      // Only LoadVirtualTable, which passes systemType, may read a virtual allocation table as a
      // file.
      if (!systemType) return false;
      n->mode = S_IFREG;
      break;
    default: return false;
  }
  if (systemType) *systemType = fileType;
  n->mode |= mode_of(le32(e + 44), flags);
  // A link count of 0 is read as 1.
  n->links = std::max<uint32_t>(le16(e + 48), 1);
  n->size = le64(e + 56);
  n->atime = udf_time(e + (extended ? 80 : 72));
  n->mtime = udf_time(e + (extended ? 92 : 84));
  n->ctime = udf_time(e + (extended ? 116 : 96));
  // The partition is stored plus 1 in the high 32 bits, so no inode is 0: partition 0, block 5
  // gives 0x100000005.
  n->ino = (uint64_t{icb.partition} + 1) << 32 | icb.block;
  const size_t header = extended ? 216 : 176;
  const uint32_t eaBytes = le32(e + (extended ? 208 : 168)), adBytes = le32(e + (extended ? 212 : 172));
  // Both areas must fit in the block after the header; the subtractions cannot wrap because header
  // is below every block size tried.
  if (eaBytes > blockSize_ - header || adBytes > blockSize_ - header - eaBytes) return false;
  n->extents.clear();
  const int kind = flags & 7;
  if (kind == 3) {
    // The bytes are in the entry itself.
    if (n->size > adBytes) return false;
    // The extent points at the entry's own allocation area on the image, right after its extended
    // attributes.
    n->extents.push_back({at + header + eaBytes, n->size, false});
  } else {
    if (kind > 2 || !ReadAllocation(e + header + eaBytes, adBytes, kind, icb.partition, n)) return false;
  }
  // Extents past the file's end are rounded up to blocks: cut them to its length.
  uint64_t end = 0;
  n->extentEnds.clear();
  for (size_t i = 0; i < n->extents.size(); ++i) {
    Extent& x = n->extents[i];
    // Extents of 4096 and 4096 bytes on a 5000-byte file become 4096 and 904, with ends 4096 and
    // 5000. When the extents cover less than the size, the ends stop short and ReadData fails past
    // them.
    x.length = std::min(x.length, n->size - end);
    end += x.length;
    n->extentEnds.push_back(end);
    if (end == n->size) {
      n->extents.resize(i + 1);
      break;
    }
  }
  n->extentEnds.resize(n->extents.size());
  if (S_ISLNK(n->mode)) {
    std::string data(static_cast<size_t>(std::min<uint64_t>(n->size, kMaxLinkBytes)), '\0');
    if (ReadData(n, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) return false;
    n->target = link_target(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }
  // A folder's count leaves out its own "." (the parent's record and its folders' ".." count).
  if (n->isDir()) ++n->links;
  return true;
}

// Returns the bytes read, 0 at or past the end, or -EIO. upper_bound finds the first extent ending
// past offset: with ends {4096, 5000}, offset 4096 starts in extent 1 at its byte 0.
ssize_t UdfVolume::ReadData(const Node* n, char* buffer, size_t length, uint64_t offset) {
  if (offset >= n->size) return 0;
  length = static_cast<size_t>(std::min<uint64_t>(length, n->size - offset));
  size_t done = 0;
  auto it = std::upper_bound(n->extentEnds.begin(), n->extentEnds.end(), offset);
  for (size_t i = static_cast<size_t>(it - n->extentEnds.begin()); done < length; ++i) {
    // Bytes the extents do not cover cannot be read.
    if (i >= n->extents.size()) return -EIO;
    const Extent& x = n->extents[i];
    const uint64_t start = n->extentEnds[i] - x.length, from = offset + done - start;
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(length - done, x.length - from));
    // Unrecorded extents read as zeros without touching the image.
    if (x.zeros) std::memset(buffer + done, 0, piece);
    else if (!image_.Read(x.at + from, buffer + done, piece)) return -EIO;
    done += piece;
  }
  return static_cast<ssize_t>(done);
}

int UdfVolume::Load(Node* dir) {
  // A folder is parsed once; a damaged one keeps failing.
  if (dir->loaded) return 0;
  if (dir->damaged) return -EIO;
  // A folder's records are all recorded: none lies in a hole, and none is larger than the image.
  if (dir->size > kMaxFolderBytes || dir->size > image_.Size()) return -EIO;
  for (const Extent& x : dir->extents)
    if (x.zeros) return -EIO;
  std::vector<unsigned char> data(static_cast<size_t>(dir->size));
  if (ReadData(dir, reinterpret_cast<char*>(data.data()), data.size(), 0) != static_cast<ssize_t>(data.size()))
    return -EIO;
  bool any = false;
  std::vector<PendingName> pending;
  // Each record has its characteristics at byte 18, its name length at 19, its entry's address at
  // 24 and 28 and its own data length at 36; its name follows that data, and the record is padded
  // to 4 bytes.
  for (size_t at = 0; at + 38 <= data.size();) {
    const unsigned char* f = data.data() + at;
    const size_t nameBytes = f[19], useBytes = le16(f + 36);
    const size_t length = (38 + nameBytes + useBytes + 3) / 4 * 4;
    // A damaged record ends the folder: what was read before it stays.
    if (length > data.size() - at && 38 + nameBytes + useBytes > data.size() - at) break;
    if (!tag_ok(f, std::min(length, data.size() - at), kFileId, nullptr)) break;
    at += length;
    any = true;
    const unsigned characteristics = f[18];
    if (characteristics & (0x04 | 0x08)) continue;  // deleted, or the parent
    auto n = std::make_unique<Node>();
    NameForm form;
    n->name = cs0_name(f + 38 + useBytes, nameBytes, &form);
    // Empty names, "." and "..", and a whole name already listed are dropped, so the first record
    // of a name wins.
    if (n->name.empty() || n->name == "." || n->name == ".." || (form == NameForm::kWhole && dir->byName.count(n->name)))
      continue;
    const Address icb{le16(f + 28), le32(f + 24)};
    if (!ReadEntry(icb, n.get())) {
      // Listed, but failing when opened: the damage stays with that file.
      n->damaged = true;
      // A damaged entry is still listed, as a folder or a file by characteristics bit 0x02, with
      // no data and the root's times.
      n->mode = characteristics & 0x02 ? S_IFDIR | 0555 : S_IFREG | 0444;
      n->size = 0;
      n->extents.clear();
      n->extentEnds.clear();
      n->mtime = n->atime = n->ctime = root.mtime;
      n->ino = (uint64_t{icb.partition} + 1) << 32 | icb.block;  // a listing leaves out number 0
    }
    if (form == NameForm::kWhole) dir->Add(std::move(n));
    else pending.push_back({std::move(n), crc_itu(f + 38 + useBytes + 1, nameBytes ? nameBytes - 1 : 0), form});
  }
  dir->AddPending(pending);
  // A non-empty folder with no valid record fails without being marked loaded, so it is parsed
  // again on the next call.
  if (!any && !data.empty()) return -EIO;
  dir->loaded = true;
  return 0;
}

ssize_t UdfVolume::Read(Node* file, char* buffer, size_t length, uint64_t offset) {
  // A file whose entry failed in Load is listed but cannot be read.
  if (file->damaged) return -EIO;
  return ReadData(file, buffer, length, offset);
}

}  // namespace discfs
