/*
 * Mounts a FAT12, FAT16 or FAT32 volume held in a file or device and serves reads, writes,
 * creation, removal, renaming and attribute changes on it. The whole first allocation table is
 * read into memory. Folders are read into in-memory nodes indexed by a case-folded name key.
 * Changes are first made in memory: SetEntry records changed table sectors and MarkSlots records
 * changed folder sectors. Flush writes the table before the entries when clusters are added, and
 * FlushFreeing writes the entries before the table when clusters are let go. The first write of a
 * mount sets the boot record's dirty bit, and MarkClean clears it only if this mount set it.
 */
#include "fatvolume.h"

#include <win/codepage.h>

#include <fcntl.h>
#include <iconv.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fatfs {

namespace {

// Attribute bits of byte 11 of a 32-byte entry; a byte 11 exactly equal to kLongName marks a
// long-name slot rather than a file.
constexpr uint8_t kReadOnly = 0x01, kLabel = 0x08, kDirectory = 0x10, kArchive = 0x20, kLongName = 0x0F;
// Bits of byte 12 that show the short name's base or extension in lower case; short_shown reads
// them and AddEntry sets them.
constexpr uint8_t kLowerBase = 0x08, kLowerExt = 0x10;
// First byte of a freed slot; short_shown reads a stored 0x05 back as this byte.
constexpr uint8_t kDeleted = 0xE5;
// ReadDir and GrowDir refuse a folder whose clusters would exceed this many slots.
constexpr uint32_t kMaxDirSlots = 65536;  // a directory is at most 2 MiB of entries
// Longest long name in UTF-16 units; 20 long-name slots of 13 units hold 260, so every allowed
// name fits.
constexpr size_t kMaxLongName = 255;

// Little-endian field readers and writers for the boot sector, the table and the entries.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | uint32_t{le16(p + 2)} << 16; }
void put16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void put32(uint8_t* p, uint32_t v) { put16(p, v), put16(p + 2, v >> 16); }
// Zero is not counted as a power of two, so a zero sector size or cluster size fails the check in
// Open.
bool power_of_two(uint32_t v) { return v && !(v & (v - 1)); }

// Decodes UTF-8 into UTF-16 and gives an empty string on a bad lead byte, a cut-off sequence or a
// bad continuation byte, which name_allowed then refuses.
std::u16string to_utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) cp = c, n = 1;
    else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, n = 2;
    else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, n = 3;
    else if ((c & 0xF8) == 0xF0) cp = c & 0x07, n = 4;
    else return {};
    // A sequence that would run past the end of the string.
    if (i + n > s.size()) return {};
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return {};
      cp = cp << 6 | (d & 0x3F);
    }
    i += n;
    // Code points above the basic plane become a surrogate pair; U+1F600 gives 0xF600 after
    // subtracting, so 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// Encodes UTF-16 as UTF-8; a surrogate without a valid partner is encoded as a 3-byte sequence of
// its own value.
std::string to_utf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    // A high surrogate followed by a low one is joined into one code point, and the low unit is
    // consumed.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// Upper case for the letters the names of FAT volumes are compared by: ASCII, Latin-1 and
// Latin Extended-A, Greek and Cyrillic.
char16_t fold(char16_t c) {
  // Only the ranges below are folded; every other unit compares as it is.
  if (c >= u'a' && c <= u'z') return c - 32;
  if (c < 0x80) return c;
  // Latin-1 lower-case letters sit 32 above their capitals; 0xF7 is the division sign and has no
  // capital.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  // Latin Extended-A pairs a capital at an even code with its small letter one above, e.g. 0x101
  // gives 0x100; the excluded codes have no partner one below.
  if (c >= 0x100 && c <= 0x17F && (c & 1) && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) return c - 1;
  // Greek small alpha to omega sit 32 above their capitals; 0x3C2, the final sigma, is left as it
  // is.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  // This Cyrillic block's capitals lie 80 below, at 0x400 to 0x40F.
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

// Key of a folder's byKey map: names that differ only in folded case, such as "Readme.TXT" and
// "README.txt", give the same key and so collide.
std::string key_of(const std::u16string& name) {
  std::u16string k = name;
  for (auto& c : k) c = fold(c);
  return to_utf8(k);
}

// Characters a short name may hold as they are; the c != 0 test is needed because strchr finds the
// terminating NUL when it is asked for 0.
bool short_char(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
         (c < 0x80 && std::strchr("!#$%&'()-@^_`{}~", static_cast<char>(c)) && c != 0);
}

// Refuses empty names, names longer than 255 units, "." and "..", control characters, the reserved
// ASCII punctuation, and a trailing dot or space. An empty result from to_utf16 is refused here as
// well.
bool name_allowed(const std::u16string& n) {
  if (n.empty() || n.size() > kMaxLongName || n == u"." || n == u"..") return false;
  for (char16_t c : n)
    if (c < 0x20 || (c < 0x80 && std::strchr("\"*/:<>?\\|", static_cast<char>(c)))) return false;
  return n.back() != u'.' && n.back() != u' ';
}

// Rotates the sum right by one bit and adds each of the 11 short-name bytes. Long-name slots carry
// this sum in byte 13, which ties them to their short entry.
uint8_t checksum(const uint8_t* shortName) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + shortName[i]);
  return sum;
}

// The OEM code page short names are stored in (as DOS, cameras and Windows write them): the
// system's own (JEXTOR_OEMCP, else the one paired with JEXTOR_ACP, as the layer pairs them), 437
// when neither is set.
unsigned oem_page() {
  // An unset or empty variable gives 0, and so does text that strtoul cannot read as a number.
  auto number = [](const char* name) {
    const char* v = getenv(name);
    return v && *v ? static_cast<unsigned>(strtoul(v, nullptr, 10)) : 0u;
  };
  // JEXTOR_OEMCP wins whenever it is set to a nonzero number.
  if (unsigned oem = number("JEXTOR_OEMCP")) return oem;
  return win::detail::oem_of_ansi(number("JEXTOR_ACP"));
}

// Bytes of a short name in the OEM page; a byte the page does not read stays as it was.
std::u16string from_oem(const std::string& bytes) {
  // Opened once, on the first call, and shared by all later calls; page 65001 is named UTF-8, any
  // other page "CP" with its number, and CP437 is tried when iconv does not know the page.
  static iconv_t cd = [] {
    const unsigned page = oem_page();
    const std::string name = page == 65001 ? "UTF-8" : "CP" + std::to_string(page);
    iconv_t c = iconv_open("UTF-16LE", name.c_str());
    return c != reinterpret_cast<iconv_t>(-1) ? c : iconv_open("UTF-16LE", "CP437");
  }();
  // One UTF-16 unit per input byte is reserved; if the conversion needs more, iconv fails and the
  // byte-for-byte fallback below applies.
  std::u16string out(bytes.size(), u'\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size(), outLeft = out.size() * 2;
  char* at = reinterpret_cast<char*>(out.data());
  // Resets the conversion state, since the descriptor is shared between calls.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (cd == reinterpret_cast<iconv_t>(-1) || iconv(cd, &in, &inLeft, &at, &outLeft) == static_cast<size_t>(-1))
    return std::u16string(bytes.begin(), bytes.end());
  // outLeft counts unused bytes, so half of it is the number of unused units to cut off.
  out.resize(out.size() - outLeft / 2);
  return out;
}

// The name an entry without a long name shows: the short name in the OEM page, lower case
// where flagged.
std::u16string short_shown(const uint8_t* e) {
  std::string baseBytes, extBytes;
  // A stored 0x05 in the first byte stands for a name that really begins with 0xE5, which would
  // otherwise mark a free slot.
  for (int i = 0; i < 8; ++i) baseBytes += static_cast<char>(i == 0 && e[0] == 0x05 ? 0xE5 : e[i]);
  for (int i = 8; i < 11; ++i) extBytes += static_cast<char>(e[i]);
  while (!baseBytes.empty() && baseBytes.back() == ' ') baseBytes.pop_back();
  while (!extBytes.empty() && extBytes.back() == ' ') extBytes.pop_back();
  // Base and extension are converted separately after their space padding is trimmed.
  std::u16string base = from_oem(baseBytes), ext = from_oem(extBytes);
  auto lower = [](std::u16string& s) {
    for (auto& c : s)
      if (c >= u'A' && c <= u'Z') c += 32;
  };
  if (e[12] & kLowerBase) lower(base);
  if (e[12] & kLowerExt) lower(ext);
  // No dot is shown for an empty extension; "README  TXT" shows as README.TXT, or as readme.TXT
  // when only kLowerBase is set.
  return ext.empty() ? base : base + u"." + ext;
}

timespec now() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// Marks a file's contents as changed: the write date and time become now, the access date becomes
// that same day, and the archive bit is set.
void stamp_written(Node* n) {
  ToDos(now().tv_sec, &n->writeDate, &n->writeTime);
  n->accessDate = n->writeDate;
  n->attr |= kArchive;
}

}  // namespace

// Date bits: day in bits 0-4, month in 5-8, years since 1980 in 9-15. Time bits: two-second units
// in 0-4, minutes in 5-10, hours in 11-15. For example, time 0x8C2F gives 17:33:30. A zero date
// means no date and gives time 0.
time_t DosTime(uint16_t date, uint16_t time) {
  if (date == 0) return 0;
  tm t{};
  t.tm_year = 80 + (date >> 9);
  // Month and day are pulled into valid ranges, so that a damaged or zeroed field still makes a
  // time mktime can use.
  t.tm_mon = std::clamp((date >> 5 & 15) - 1, 0, 11);
  t.tm_mday = std::max(date & 31, 1);
  t.tm_hour = time >> 11;
  t.tm_min = time >> 5 & 63;
  t.tm_sec = (time & 31) * 2;
  t.tm_isdst = -1;  // the zone's rule for that day decides
  return mktime(&t);
}

// Converts using local time and clamps to the range the fields can hold.
void ToDos(time_t when, uint16_t* date, uint16_t* time) {
  tm t{};
  localtime_r(&when, &t);
  if (t.tm_year < 80) {
    *date = (1 << 5) | 1, *time = 0;  // 1980-01-01, the first day FAT holds
    return;
  }
  // tm_year 207 is the 127th year after 1980, the last that 7 bits hold; later times get the
  // largest value of every field, with 29 two-second units as 58 seconds.
  if (t.tm_year > 207) {
    *date = (127 << 9) | (12 << 5) | 31, *time = (23 << 11) | (59 << 5) | 29;
    return;
  }
  *date = static_cast<uint16_t>((t.tm_year - 80) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
  *time = static_cast<uint16_t>(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
}

Volume::~Volume() {
  if (fd_ >= 0) close(fd_);
}

// Returns an empty string on success and otherwise the reason. The boot sector's fields decide the
// FAT type and the layout; the free count comes from scanning the table, never from the
// information sector.
std::string Volume::Open(const std::string& path, bool readOnly) {
  readOnly_ = readOnly;
  fd_ = open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd_ < 0) return path + ": " + std::strerror(errno);
  uint8_t b[512];
  if (pread(fd_, b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) return path + ": cannot read its boot sector";
  // Boot sector fields: bytes per sector at 11, sectors per cluster at 13, reserved sectors at 14,
  // table copies at 16, fixed root entries at 17.
  const uint32_t bps = le16(b + 11), spc = b[13], reserved = le16(b + 14), fats = b[16], rootEntries = le16(b + 17);
  // A zero 16-bit table size means that the 32-bit field at 36 holds it; the same holds for the
  // total sector count at 19 and 32.
  const uint32_t fatSize = le16(b + 22) ? le16(b + 22) : le32(b + 36);
  const uint64_t total = le16(b + 19) ? le16(b + 19) : le32(b + 32);
  if (b[510] != 0x55 || b[511] != 0xAA || !power_of_two(bps) || bps < 512 || bps > 4096 || !power_of_two(spc) ||
      reserved == 0 || fats == 0 || fats > 4 || fatSize == 0)
    return path + ": no FAT volume";
  // The fixed root folder rounded up to whole sectors; for example, 512 entries of 32 bytes in
  // 512-byte sectors take 32 sectors.
  const uint64_t rootSectors = (rootEntries * 32ull + bps - 1) / bps;
  const uint64_t dataSector = reserved + uint64_t{fats} * fatSize + rootSectors;
  if (dataSector >= total) return path + ": no FAT volume";
  uint64_t clusters = (total - dataSector) / spc;
  // The data-cluster count alone decides the type; for example, 100000 clusters make FAT32.
  type_ = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
  // A FAT32 volume must have a zero 16-bit table size and no fixed root entries.
  if (type_ == 32 && (le16(b + 22) != 0 || rootEntries != 0)) return path + ": no FAT volume";
  bytesPerSector_ = bps;
  clusterBytes_ = bps * spc;
  fatCount_ = fats;
  fatBytes_ = fatSize * bps;
  // How many entries the table has room for: FAT12 entries take 12 bits, so a 512-byte table holds
  // 341.
  const uint64_t entries = uint64_t{fatBytes_} * 8 / type_;
  if (entries < 3) return path + ": no FAT volume";
  // The usable cluster count is capped by the table's room (less the two entries before cluster 2)
  // and by the largest FAT32 cluster number, so Entry never reads past fat_.
  clusters_ = static_cast<uint32_t>(std::min<uint64_t>(clusters, std::min<uint64_t>(entries - 2, 0x0FFFFFF5)));
  fatStart_ = uint64_t{reserved} * bps;
  rootStart_ = fatStart_ + uint64_t{fats} * fatBytes_;
  rootSlots_ = rootEntries;
  dataStart_ = dataSector * bps;
  // The smallest end-of-chain value for this type.
  endMark_ = type_ == 12 ? 0xFF8 : type_ == 16 ? 0xFFF8 : 0x0FFFFFF8;
  // Only the first copy of the table is read; WriteFat later writes every copy from this one.
  fat_.resize(fatBytes_);
  if (pread(fd_, fat_.data(), fat_.size(), static_cast<off_t>(fatStart_)) != static_cast<ssize_t>(fat_.size()))
    return path + ": cannot read its allocation table";
  // Data clusters are numbered from 2 to clusters_ + 1; each one whose entry is 0 counts as free.
  for (uint32_t c = 2; c < clusters_ + 2; ++c)
    if (Entry(c) == 0) ++free_;
  // The state byte of the extended boot record (bit 0: not cleanly unmounted), where there is one.
  const uint32_t state = type_ == 32 ? 65 : 37;
  // The byte after the state byte must hold one of the two extended-boot-record signatures;
  // without it stateOffset_ stays 0 and no dirty bit is ever written.
  if (b[state + 1] == 0x28 || b[state + 1] == 0x29) {
    stateOffset_ = state;
    state_ = b[state];
    foundDirty_ = state_ & 1;
  }
  root_.attr = kDirectory;
  root_.name = "/";
  if (type_ == 32) {
    // FAT32 keeps its root folder in a cluster chain whose first cluster is stored at offset 44.
    root_.first = le32(b + 44);
    if (root_.first < 2 || root_.first >= clusters_ + 2) return path + ": its root folder is outside the volume";
    // The information sector's number is at offset 48; it is used only when it lies in the
    // reserved area and both its signatures match.
    const uint32_t info = le16(b + 48);
    uint8_t s[512];
    if (info > 0 && info < reserved && pread(fd_, s, sizeof s, off_t{info} * bps) == static_cast<ssize_t>(sizeof s) &&
        le32(s) == 0x41615252 && le32(s + 484) == 0x61417272) {
      infoSector_ = info;
      const uint32_t next = le32(s + 492);
      // A next-free hint out of range is ignored, and nextFree_ keeps its own value.
      if (next >= 2 && next < clusters_ + 2) nextFree_ = next;
      // A stale count is mended with the first change of the table, never by merely mounting: a
      // volume nobody changed is left byte for byte as it was.
    }
  }
  // Only a writable mount of a volume found dirty walks the folders to protect clusters.
  if (foundDirty_ && !readOnly_) ClaimOrphanedClusters();
  return {};
}

// A volume left dirty may hold entries that point at clusters its table marks free (a driver
// that wrote the entry before the chain, then died). Those clusters are kept from allocation, so
// that no new file is written over what such an entry still claims; fsck sorts them out.
void Volume::ClaimOrphanedClusters() {
  // One flag per cluster number; indexes 0 and 1 are never used.
  claimed_.assign(size_t{clusters_} + 2, false);
  // Depth-first walk with an explicit stack; a folder that fails to read is skipped, not the whole
  // walk.
  std::vector<Node*> dirs = {&root_};
  while (!dirs.empty()) {
    Node* dir = dirs.back();
    dirs.pop_back();
    if (ReadDir(dir) != 0) continue;
    for (const auto& c : dir->children) {
      if (c->isDir()) dirs.push_back(c.get());
      // A folder's size field is 0, so one cluster is assumed; a file needs its size rounded up,
      // e.g. 5000 bytes in 4096-byte clusters is 2.
      const uint64_t need = c->isDir() ? 1 : (uint64_t{c->size} + clusterBytes_ - 1) / clusterBytes_;
      uint32_t at = c->first;
      for (uint64_t k = 0; k < need && at >= 2 && at < clusters_ + 2; ++k) {
        const uint32_t next = Entry(at);
        // A free cluster that an entry reaches is claimed, and the walk goes on at the next
        // cluster number.
        if (next == 0 && !claimed_[at]) {
          claimed_[at] = true;
          ++claimedCount_;
          ++at;  // where such a chain went is unknown: the clusters that follow, as they were given
        } else if (next == 0 || IsEnd(next)) {
          if (next != 0) break;
          ++at;
        } else {
          at = next;
        }
      }
    }
  }
  // The claimed clusters leave the free count, which never goes below zero.
  free_ -= std::min(free_, claimedCount_);
}

// FAT12 packs two 12-bit entries into three bytes, so entry c starts at byte c + c/2; an odd entry
// takes the high 12 bits of the pair, e.g. entry 3 is bytes 4-5 shifted right by 4. FAT32's top 4
// bits are not part of the value.
uint32_t Volume::Entry(uint32_t c) const {
  if (type_ == 12) {
    const size_t at = c + c / 2;
    const uint32_t v = fat_[at] | fat_[at + 1] << 8;
    return c & 1 ? v >> 4 : v & 0xFFF;
  }
  if (type_ == 16) return le16(&fat_[c * 2]);
  return le32(&fat_[c * 4]) & 0x0FFFFFFF;
}

void Volume::SetEntry(uint32_t c, uint32_t v) {
  size_t at, span;
  if (type_ == 12) {
    at = c + c / 2, span = 2;
    if (c & 1) {
      // An odd entry shares its first byte's low nibble with the even entry before it, which is
      // kept.
      fat_[at] = static_cast<uint8_t>((fat_[at] & 0x0F) | (v << 4 & 0xF0));
      fat_[at + 1] = static_cast<uint8_t>(v >> 4);
    } else {
      fat_[at] = static_cast<uint8_t>(v);
      // An even entry shares its second byte's high nibble with the odd entry after it, which is
      // kept.
      fat_[at + 1] = static_cast<uint8_t>((fat_[at + 1] & 0xF0) | (v >> 8 & 0x0F));
    }
  } else if (type_ == 16) {
    at = c * 2, span = 2;
    put16(&fat_[at], v);
  } else {
    at = c * 4, span = 4;
    // FAT32's top 4 bits are kept as they were on the disk.
    put32(&fat_[at], (le32(&fat_[at]) & 0xF0000000) | (v & 0x0FFFFFFF));
  }
  // Both the first and the last byte's sectors are marked, because a FAT12 entry can straddle a
  // sector: with 512-byte sectors, cluster 341 sits at bytes 511-512, in sectors 0 and 1.
  dirtyFat_.insert(static_cast<uint32_t>(at / bytesPerSector_));
  dirtyFat_.insert(static_cast<uint32_t>((at + span - 1) / bytesPerSector_));
}

// Builds n->chain from n->first and caches it through chainRead; a first cluster of 0 gives an
// empty chain.
int Volume::ReadChain(Node* n) {
  if (n->chainRead) return 0;
  n->chain.clear();
  for (uint32_t c = n->first; c != 0;) {
    // A cluster number out of range gives -EIO, and so does a chain longer than the volume's
    // cluster count, which catches a chain that loops.
    if (c < 2 || c >= clusters_ + 2 || n->chain.size() > clusters_) return -EIO;
    n->chain.push_back(c);
    const uint32_t next = Entry(c);
    if (IsEnd(next)) break;
    c = next;
    // A free entry in the middle of a chain makes the chain unreadable.
    if (c == 0) return -EIO;
  }
  n->chainRead = true;
  return 0;
}

// Appends count clusters to n's chain, in memory only; the changed table sectors are left for the
// next flush.
int Volume::Allocate(Node* n, uint32_t count) {
  if (int e = ReadChain(n)) return e;
  if (count > free_) return -ENOSPC;
  // Searching from just past the file's last cluster keeps a growing file contiguous where the
  // disk allows it.
  uint32_t hint = n->chain.empty() ? nextFree_ : n->chain.back() + 1;
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t c = hint;
    // One circular pass over all clusters from the hint, wrapping from the end to cluster 2.
    for (uint32_t tried = 0;; ++tried, ++c) {
      if (tried > clusters_) return -EIO;  // the count said there were free clusters
      if (c < 2 || c >= clusters_ + 2) c = 2;
      if (Usable(c)) break;
    }
    // The end mark with its low bits set: 0xFFF, 0xFFFF or 0x0FFFFFFF depending on the type.
    SetEntry(c, 0x0FFFFFFF & (endMark_ | 0xF));
    // The new cluster is marked as the end before it is linked, so the in-memory chain always ends
    // in an end mark.
    if (n->chain.empty()) n->first = c;
    else SetEntry(n->chain.back(), c);
    n->chain.push_back(c);
    --free_;
    hint = c + 1;
  }
  nextFree_ = hint < clusters_ + 2 ? hint : 2;
  infoDirty_ = true;
  return 0;
}

// Keeps the first keep clusters of n's chain and frees the rest, in memory; the caller flushes.
void Volume::FreeFrom(Node* n, size_t keep) {
  if (ReadChain(n) != 0) return;  // a broken chain is left as it is rather than freed wrongly
  if (keep >= n->chain.size()) return;
  for (size_t i = keep; i < n->chain.size(); ++i) {
    SetEntry(n->chain[i], 0);
    ++free_;
  }
  // With nothing kept the file becomes empty; otherwise the new last cluster gets the end mark.
  if (keep == 0) n->first = 0;
  else SetEntry(n->chain[keep - 1], 0x0FFFFFFF & (endMark_ | 0xF));
  // The next search starts no later than the first freed cluster.
  nextFree_ = std::min(nextFree_, n->chain[keep]);
  n->chain.resize(keep);
  infoDirty_ = true;
}

// The dirty bit is set on the disk before the first other byte of the mount is written, on volumes
// that have a state byte.
int Volume::WriteBack(uint64_t offset, const void* data, size_t size) {
  if (!flagged_ && stateOffset_)
    if (int e = SetDirtyFlag(true)) return e;
  return PutBytes(offset, data, size);
}

int Volume::SetDirtyFlag(bool dirty) {
  // Only bit 0 changes; the other bits keep the value the byte had at Open.
  const uint8_t state = static_cast<uint8_t>(dirty ? state_ | 1 : state_ & ~1);
  if (int e = PutBytes(stateOffset_, &state, 1)) return e;
  flagged_ = dirty;
  return 0;
}

int Volume::MarkClean() {
  // A volume that was found dirty stays dirty, so that its check is not skipped.
  if (readOnly_ || !flagged_ || foundDirty_) return 0;
  return SetDirtyFlag(false);
}

// Writes all of size bytes, retrying short writes and EINTR. ENOSPC is passed on, and any other
// failure or a zero-byte write gives -EIO.
int Volume::PutBytes(uint64_t offset, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 && errno == ENOSPC ? -ENOSPC : -EIO;
    // Data may now sit in the system's cache; SyncDevice clears this.
    unsent_ = true;
    p += n, size -= static_cast<size_t>(n), offset += static_cast<uint64_t>(n);
  }
  return 0;
}

// Moves size bytes at offset through n's chain, which must already cover the whole range; an
// offset beyond the chain gives -EIO.
int Volume::IoRun(Node* n, char* buf, size_t size, uint64_t offset, bool write) {
  while (size > 0) {
    const size_t index = offset / clusterBytes_;
    const uint64_t within = offset % clusterBytes_;
    if (index >= n->chain.size()) return -EIO;
    uint64_t length = clusterBytes_ - within;
    // Clusters that follow one another on the disk go in one call.
    for (size_t k = index + 1; length < size && k < n->chain.size() && n->chain[k] == n->chain[k - 1] + 1; ++k)
      length += clusterBytes_;
    const size_t part = static_cast<size_t>(std::min<uint64_t>(length, size));
    const uint64_t at = ClusterOffset(n->chain[index]) + within;
    if (write) {
      if (int e = WriteBack(at, buf, part)) return e;
    } else {
      for (size_t done = 0; done < part;) {
        // Short reads are continued; a read of 0 bytes (end of file) gives -EIO.
        const ssize_t got = pread(fd_, buf + done, part - done, static_cast<off_t>(at + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return -EIO;
        done += static_cast<size_t>(got);
      }
    }
    buf += part, size -= part, offset += part;
  }
  return 0;
}

// Writes zeros from a shared 64 KiB buffer, which IoRun's write path only reads.
int Volume::ZeroRange(Node* n, uint64_t from, uint64_t to) {
  static const std::vector<char> zeros(1 << 16);
  while (from < to) {
    const size_t part = static_cast<size_t>(std::min<uint64_t>(to - from, zeros.size()));
    if (int e = IoRun(n, const_cast<char*>(zeros.data()), part, from, true)) return e;
    from += part;
  }
  return 0;
}

// Reads a folder's raw slots once and builds its children; later calls return at once until loaded
// is cleared.
int Volume::ReadDir(Node* dir) {
  if (dir->loaded) return 0;
  if (!dir->isDir()) return -ENOTDIR;
  dir->raw.clear();
  // The FAT12 and FAT16 root folder is a fixed run of slots after the tables, not a cluster chain.
  if (dir == &root_ && type_ != 32) {
    dir->raw.resize(size_t{rootSlots_} * 32);
    if (pread(fd_, dir->raw.data(), dir->raw.size(), static_cast<off_t>(rootStart_)) !=
        static_cast<ssize_t>(dir->raw.size()))
      return -EIO;
  } else {
    if (int e = ReadChain(dir)) return e;
    if (uint64_t{dir->chain.size()} * clusterBytes_ > kMaxDirSlots * 32ull) return -EIO;
    dir->raw.resize(dir->chain.size() * size_t{clusterBytes_});
    if (int e = IoRun(dir, reinterpret_cast<char*>(dir->raw.data()), dir->raw.size(), 0, false)) return e;
  }
  dir->children.clear();
  dir->byKey.clear();
  // Room for 20 long-name slots of 13 units and a terminator; it is zero-filled when a long name
  // starts, so the name ends at the first unit that was not filled.
  char16_t longName[20 * 13 + 1];
  bool haveLong = false;
  // expect is the sequence number of the last long slot read, and longStart is the slot where the
  // long name began.
  uint32_t expect = 0, longStart = 0;
  uint8_t sum = 0;
  const uint32_t slots = static_cast<uint32_t>(dir->raw.size() / 32);
  for (uint32_t i = 0; i < slots; ++i) {
    const uint8_t* e = &dir->raw[size_t{i} * 32];
    // A first byte of 0 marks the end of the used slots.
    if (e[0] == 0) break;
    if (e[0] == kDeleted) {
      haveLong = false;
      continue;
    }
    if (e[11] == kLongName) {
      const uint32_t seq = e[0] & 0x1F;
      // Bit 0x40 marks the slot stored first, which carries the highest sequence number; more than
      // 20 parts are refused.
      if (e[0] & 0x40) {
        haveLong = seq >= 1 && seq <= 20;
        std::fill(std::begin(longName), std::end(longName), u'\0');
        sum = e[13], longStart = i;
      } else if (!haveLong || seq != expect - 1 || e[13] != sum) {
        haveLong = false;
      }
      if (haveLong) {
        expect = seq;
        // Byte offsets of the 13 UTF-16 units in a long-name slot.
        static constexpr int kAt[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (int k = 0; k < 13; ++k) {
          const char16_t c = le16(e + kAt[k]);
          // 0xFFFF pads the last part of a long name and is read as the end of the name.
          longName[(seq - 1) * 13 + k] = c == 0xFFFF ? u'\0' : c;
        }
      }
      continue;
    }
    // The long name is used only if its parts reached sequence 1 and their checksum matches this
    // short entry; otherwise the short name is shown.
    const bool withLong = haveLong && expect == 1 && checksum(e) == sum;
    haveLong = false;
    // Volume labels are skipped, and so is every entry beginning with '.', which includes "." and
    // "..".
    if ((e[11] & kLabel) || e[0] == '.') continue;
    auto n = std::make_unique<Node>();
    const std::u16string name = withLong ? std::u16string(longName) : short_shown(e);
    if (name.empty()) continue;
    n->name = to_utf8(name);
    std::memcpy(n->shortName, e, 11);
    n->attr = e[11];
    n->lowerCase = e[12];
    n->createTenths = e[13];
    n->createTime = le16(e + 14);
    n->createDate = le16(e + 16);
    n->accessDate = le16(e + 18);
    n->writeTime = le16(e + 22);
    n->writeDate = le16(e + 24);
    // The high 16 bits of the first cluster at offset 20 are used on FAT32 only.
    n->first = (type_ == 32 ? uint32_t{le16(e + 20)} << 16 : 0) | le16(e + 26);
    n->size = n->isDir() ? 0 : le32(e + 28);
    // Slots from slotFirst to slotShort are the entry's long and short slots, which DropEntry and
    // Rename mark deleted.
    n->slotFirst = withLong ? longStart : i;
    n->slotShort = i;
    if (dir->byKey.count(key_of(name))) continue;  // a damaged folder's second entry of a name
    Attach(dir, std::move(n));
  }
  dir->loaded = true;
  return 0;
}

// Takes ownership of n and indexes it under its folded name; a node already under that key is no
// longer found by lookup.
void Volume::Attach(Node* dir, std::unique_ptr<Node> n) {
  n->parent = dir;
  dir->byKey[key_of(to_utf16(n->name))] = n.get();
  dir->children.push_back(std::move(n));
}

// Gives back ownership of n; n must be one of its parent's children.
std::unique_ptr<Node> Volume::Detach(Node* n) {
  Node* dir = n->parent;
  dir->byKey.erase(key_of(to_utf16(n->name)));
  auto it = std::find_if(dir->children.begin(), dir->children.end(), [&](auto& c) { return c.get() == n; });
  std::unique_ptr<Node> owned = std::move(*it);
  dir->children.erase(it);
  return owned;
}

// Empty path components are skipped, so "" and "/" give the root folder and "/a//b/" gives b
// inside a. Each component is matched through key_of, so case does not matter.
int Volume::Lookup(const std::string& path, Node** out) {
  Node* at = &root_;
  for (size_t i = 0; i < path.size();) {
    size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    if (end > i) {
      if (!at->isDir()) return -ENOTDIR;
      if (int e = ReadDir(at)) return e;
      auto found = at->byKey.find(key_of(to_utf16(path.substr(i, end - i))));
      if (found == at->byKey.end()) return -ENOENT;
      at = found->second;
    }
    i = end + 1;
  }
  *out = at;
  return 0;
}

// The name is what follows the last slash, and the folder is looked up from what comes before it;
// for example, "/x" gives the root folder and "x".
int Volume::Parent(const std::string& path, Node** dir, std::string* name) {
  const size_t slash = path.rfind('/');
  *name = path.substr(slash + 1);
  if (int e = Lookup(path.substr(0, slash), dir)) return e;
  if (!(*dir)->isDir()) return -ENOTDIR;
  return ReadDir(*dir);
}

// FAT keeps no owners or modes: uid, gid and umask decide them, and the read-only attribute clears
// all write bits.
void Volume::Stat(const Node* n, struct stat* st) const {
  *st = {};
  st->st_uid = uid;
  st->st_gid = gid;
  st->st_nlink = 1;  // not counted: 1 tells readers to count nothing from it
  st->st_blksize = clusterBytes_;
  if (n->isDir()) {
    st->st_mode = S_IFDIR | (0777 & ~umask);
    // A folder that has not been read reports one cluster.
    st->st_size = n->loaded ? static_cast<off_t>(n->raw.size()) : clusterBytes_;
  } else {
    st->st_mode = S_IFREG | (0666 & ~umask);
    st->st_size = n->size;
  }
  if (n->attr & kReadOnly) st->st_mode &= ~0222;
  // Blocks are the size rounded up to whole clusters in 512-byte units; 5000 bytes in 4096-byte
  // clusters gives 16.
  st->st_blocks = static_cast<blkcnt_t>((uint64_t(st->st_size) + clusterBytes_ - 1) / clusterBytes_ * clusterBytes_ / 512);
  st->st_mtim.tv_sec = DosTime(n->writeDate, n->writeTime);
  st->st_ctim = st->st_mtim;
  // The access date has no time of day, so it reads as the start of that day; with no access date,
  // the modification time is used.
  st->st_atim.tv_sec = n->accessDate ? DosTime(n->accessDate, 0) : st->st_mtim.tv_sec;
}

int Volume::Read(Node* n, char* buf, size_t size, uint64_t offset, size_t* got) {
  *got = 0;
  if (n->isDir()) return -EISDIR;
  // Reading at or past the end gives 0 bytes, not an error.
  if (offset >= n->size) return 0;
  size = static_cast<size_t>(std::min<uint64_t>(size, n->size - offset));
  if (int e = ReadChain(n)) return e;
  if (int e = IoRun(n, buf, size, offset, false)) return e;
  *got = size;
  return 0;
}

int Volume::Write(Node* n, const char* buf, size_t size, uint64_t offset, size_t* done) {
  *done = 0;
  if (readOnly_) return -EROFS;
  if (n->isDir()) return -EISDIR;
  if (size == 0) return 0;
  // The size field has 32 bits, so a file stays below 4 GiB, and a write is cut to end at
  // 0xFFFFFFFF.
  if (offset >= 0xFFFFFFFFull) return -EFBIG;
  size = static_cast<size_t>(std::min<uint64_t>(size, 0xFFFFFFFFull - offset));
  if (int e = ReadChain(n)) return e;
  const uint64_t have = n->chain.size();
  uint64_t need = (offset + size + clusterBytes_ - 1) / clusterBytes_;
  // For example, with 4096-byte clusters, 2 clusters held and 1 free, fits is 12288; a 5000-byte
  // write at 10000 is cut to 2288 bytes, and 3 clusters are needed.
  if (need > have + free_) {
    // What fits is written; the rest is refused by the next write.
    const uint64_t fits = (have + free_) * clusterBytes_;
    // Nothing can be written past both the offset and the current end, so the write fails.
    if (fits <= std::max<uint64_t>(offset, n->size)) return -ENOSPC;
    size = static_cast<size_t>(fits - offset);
    need = have + free_;
  }
  if (need > have)
    if (int e = Allocate(n, static_cast<uint32_t>(need - have))) return e;
  // A gap between the old end and the offset is zeroed, so that it does not show the old contents
  // of newly allocated clusters.
  if (offset > n->size)
    if (int e = ZeroRange(n, n->size, offset)) return e;
  if (int e = IoRun(n, const_cast<char*>(buf), size, offset, true)) return e;
  n->size = static_cast<uint32_t>(std::max<uint64_t>(n->size, offset + size));
  stamp_written(n);
  *done = size;
  // The entry is written at the next flush, after the table that holds its new clusters.
  return StoreEntry(n);
}

// Growing allocates and zeroes the new part, then flushes the table before the entry. Shrinking
// flushes pending changes first, then writes the entry before the table frees anything.
int Volume::Truncate(Node* n, uint64_t size) {
  if (readOnly_) return -EROFS;
  if (n->isDir()) return -EISDIR;
  if (size > 0xFFFFFFFFull) return -EFBIG;
  if (int e = ReadChain(n)) return e;
  const uint64_t need = (size + clusterBytes_ - 1) / clusterBytes_;
  if (size > n->size) {
    if (need > n->chain.size()) {
      if (need - n->chain.size() > free_) return -ENOSPC;
      if (int e = Allocate(n, static_cast<uint32_t>(need - n->chain.size()))) return e;
    }
    if (int e = ZeroRange(n, n->size, size)) return e;
    n->size = static_cast<uint32_t>(size);
    stamp_written(n);
    if (int e = StoreEntry(n)) return e;
    return Flush();
  }
  // Shorter: the entry lets go of the clusters before the table frees them.
  if (int e = Flush()) return e;
  FreeFrom(n, static_cast<size_t>(need));
  n->size = static_cast<uint32_t>(size);
  stamp_written(n);
  if (int e = StoreEntry(n)) return e;
  return FlushFreeing();
}

// For a chained folder, the slot's byte position is looked up through the chain; with 4096-byte
// clusters, slot 200 is byte 6400, that is, 2304 bytes into the second cluster.
uint64_t Volume::SlotOffset(Node* dir, uint32_t slot) {
  if (dir == &root_ && type_ != 32) return rootStart_ + uint64_t{slot} * 32;
  const uint64_t at = uint64_t{slot} * 32;
  return ClusterOffset(dir->chain[at / clusterBytes_]) + at % clusterBytes_;
}

// Records which sectors of the folder hold slots first to first + count - 1; with 512-byte sectors
// (16 slots each), slots 14 to 17 mark sectors 0 and 1.
void Volume::MarkSlots(Node* dir, uint32_t first, uint32_t count) {
  if (count == 0) return;
  const uint32_t perSector = bytesPerSector_ / 32;
  auto& sectors = dirtyDirs_[dir];
  for (uint32_t s = first / perSector; s <= (first + count - 1) / perSector; ++s) sectors.insert(s);
}

// Drops a folder's pending sector writes, so that nothing is written into clusters that are being
// freed.
void Volume::Forget(Node* n) { dirtyDirs_.erase(n); }

// Rewrites n's short entry in its folder's in-memory copy and marks its sector; nothing reaches
// the disk before a flush. The root folder (no parent) and removed files are skipped.
int Volume::StoreEntry(Node* n) {
  Node* dir = n->parent;
  if (!dir || n->removed) return 0;
  uint8_t* e = &dir->raw[size_t{n->slotShort} * 32];
  std::memcpy(e, n->shortName, 11);
  e[11] = n->attr;
  e[12] = n->lowerCase;
  e[13] = n->createTenths;
  put16(e + 14, n->createTime);
  put16(e + 16, n->createDate);
  put16(e + 18, n->accessDate);
  put16(e + 20, type_ == 32 ? n->first >> 16 : 0);
  put16(e + 22, n->writeTime);
  put16(e + 24, n->writeDate);
  put16(e + 26, n->first & 0xFFFF);
  put32(e + 28, n->isDir() ? 0 : n->size);
  MarkSlots(dir, n->slotShort, 1);
  return 0;
}

// Compares against every child's 11 stored bytes; a node detached for a rename is not among them.
bool Volume::ShortTaken(Node* dir, const uint8_t* shortName) const {
  for (const auto& c : dir->children)
    if (!std::memcmp(c->shortName, shortName, 11)) return true;
  return false;
}

// Adds one zeroed cluster to a chained folder, writes it, then writes the table, then updates the
// folder's own entry.
int Volume::GrowDir(Node* dir) {
  if (dir == &root_ && type_ != 32) return -ENOSPC;  // a fixed root folder
  if (dir->raw.size() + clusterBytes_ > kMaxDirSlots * 32ull) return -ENOSPC;
  if (int e = Allocate(dir, 1)) return e;
  const size_t at = dir->raw.size();
  dir->raw.resize(at + clusterBytes_, 0);
  // The cluster is empty on the disk before the table joins it to the folder.
  if (int e = WriteBack(ClusterOffset(dir->chain.back()), &dir->raw[at], clusterBytes_)) return e;
  if (int e = WriteFat()) return e;
  return StoreEntry(dir);
}

int Volume::AddEntry(Node* dir, const std::string& utf8, Node* n) {
  const std::u16string name = to_utf16(utf8);
  // A name that is too long gets -ENAMETOOLONG, and any other refused name gets -EINVAL.
  if (!name_allowed(name)) return name.size() > kMaxLongName ? -ENAMETOOLONG : -EINVAL;
  // The short name: the name itself where it is one (lower case kept by the flags), else the
  // field's basis name, with a "~N" tail only where that lost something or is taken.
  uint8_t sn[11];
  std::memset(sn, ' ', 11);
  uint8_t lower = 0;
  bool needLong = true;
  const size_t dot = name.rfind(u'.');
  {
    // A leading dot, as in ".profile", does not start an extension.
    const std::u16string base = dot == std::u16string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::u16string ext = dot == std::u16string::npos || dot == 0 ? u"" : name.substr(dot + 1);
    // A part fits as it is when all its characters are short-name characters and it is not mixed
    // case; for example, "readme.txt" is stored as "README  TXT" with both lower-case bits and no
    // long slots, while "ReadMe.txt" needs a long name.
    auto uniform = [](const std::u16string& s, bool* isLower) {
      bool up = false, low = false;
      for (char16_t c : s) {
        if (!short_char(c)) return false;
        up |= c >= u'A' && c <= u'Z';
        low |= c >= u'a' && c <= u'z';
      }
      *isLower = low;
      return !(up && low);
    };
    bool baseLower = false, extLower = false;
    if (!base.empty() && base.size() <= 8 && ext.size() <= 3 && uniform(base, &baseLower) && uniform(ext, &extLower)) {
      for (size_t i = 0; i < base.size(); ++i) sn[i] = static_cast<uint8_t>(fold(base[i]));
      for (size_t i = 0; i < ext.size(); ++i) sn[8 + i] = static_cast<uint8_t>(fold(ext[i]));
      // A fitting short name that is already taken falls through to the long-name path.
      if (!ShortTaken(dir, sn)) {
        needLong = false;
        lower = (baseLower ? kLowerBase : 0) | (extLower ? kLowerExt : 0);
      }
    }
  }
  if (needLong) {
    bool lossy = false;
    std::u16string stripped;
    // Spaces and leading dots are dropped from the short name, which marks it as lossy.
    for (char16_t c : name)
      if (c == u' ' || (c == u'.' && stripped.empty())) lossy = true;
      else stripped += c;
    // The last dot separates the extension; every other dot is dropped, which also marks it as
    // lossy.
    const size_t last = stripped.rfind(u'.');
    std::string base, ext;
    for (size_t i = 0; i < stripped.size(); ++i) {
      const char16_t c = stripped[i];
      std::string& part = last != std::u16string::npos && i > last ? ext : base;
      if (i == last) continue;
      if (c == u'.') {
        lossy = true;
        continue;
      }
      if (short_char(c)) part += static_cast<char>(fold(c));
      else part += '_', lossy = true;
    }
    // For example, "Long File Name.txt" strips to "LongFileName.txt", giving "LONGFILE" and "TXT"
    // after the cut, which is lossy.
    if (base.size() > 8) base.resize(8), lossy = true;
    if (ext.size() > 3) ext.resize(3), lossy = true;
    if (base.empty()) base = "_", lossy = true;
    auto compose = [&](const std::string& b) {
      std::memset(sn, ' ', 11);
      std::memcpy(sn, b.data(), b.size());
      std::memcpy(sn + 8, ext.data(), ext.size());
    };
    compose(base);
    if (lossy || ShortTaken(dir, sn)) {
      bool found = false;
      for (uint32_t k = 1; k < 1000000 && !found; ++k) {
        const std::string tail = "~" + std::to_string(k);
        // The base is shortened to leave room for the tail, so that example becomes "LONGFI~1"
        // "TXT", then "LONGFI~2" if that is taken.
        compose(base.substr(0, std::min(base.size(), 8 - tail.size())) + tail);
        found = !ShortTaken(dir, sn);
      }
      if (!found) return -ENOSPC;
    }
  }
  if (sn[0] == kDeleted) sn[0] = 0x05;
  // 13 units per long slot, rounded up; a 16-unit name needs 2 slots plus the short one.
  const uint32_t longSlots = needLong ? static_cast<uint32_t>((name.size() + 12) / 13) : 0;
  const uint32_t count = longSlots + 1;
  // A run of free slots, the folder made longer where it has none.
  uint32_t start = 0;
  // Looks for the first run of free or never-used slots long enough for the entry, growing the
  // folder by one cluster and scanning again until one is found.
  for (;;) {
    const uint32_t slots = static_cast<uint32_t>(dir->raw.size() / 32);
    uint32_t run = 0;
    for (uint32_t i = 0; i < slots && run < count; ++i) {
      const uint8_t first = dir->raw[size_t{i} * 32];
      if (first == 0 || first == kDeleted) {
        if (run++ == 0) start = i;
      } else {
        run = 0;
      }
    }
    if (run >= count) break;
    if (int e = GrowDir(dir)) return e;
  }
  const uint8_t sum = checksum(sn);
  for (uint32_t k = 0; k < longSlots; ++k) {
    const uint32_t seq = longSlots - k;  // the last part first
    uint8_t* e = &dir->raw[size_t{start + k} * 32];
    std::memset(e, 0, 32);
    // Only the slot stored first carries the 0x40 mark.
    e[0] = static_cast<uint8_t>(seq | (k == 0 ? 0x40 : 0));
    e[11] = kLongName;
    e[13] = sum;
    static constexpr int kAt[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (int j = 0; j < 13; ++j) {
      const size_t at = (seq - 1) * 13 + j;
      // Name units, then one 0 terminator if there is room, then 0xFFFF padding; a 16-unit name's
      // second part holds units 13-15, a 0, and nine 0xFFFF.
      put16(e + kAt[j], at < name.size() ? name[at] : at == name.size() ? 0 : 0xFFFF);
    }
  }
  std::memcpy(n->shortName, sn, 11);
  n->lowerCase = lower;
  n->name = utf8;
  n->parent = dir;
  n->slotFirst = start;
  n->slotShort = start + longSlots;
  // The short slot is zeroed before StoreEntry fills it from n, so n's attributes, times and first
  // cluster must already be set.
  std::memset(&dir->raw[size_t{n->slotShort} * 32], 0, 32);
  // The long slots are marked here; StoreEntry marks the short slot.
  MarkSlots(dir, start, longSlots);
  return StoreEntry(n);
}

// Marks every long and short slot of n's entry deleted; its clusters are not touched.
int Volume::DropEntry(Node* n) {
  Node* dir = n->parent;
  for (uint32_t i = n->slotFirst; i <= n->slotShort; ++i) dir->raw[size_t{i} * 32] = kDeleted;
  MarkSlots(dir, n->slotFirst, n->slotShort - n->slotFirst + 1);
  return 0;
}

int Volume::Create(const std::string& path, bool dir, Node** out) {
  if (readOnly_) return -EROFS;
  Node* parent = nullptr;
  std::string name;
  if (int e = Parent(path, &parent, &name)) return e;
  // Case-insensitive, through key_of.
  if (parent->byKey.count(key_of(to_utf16(name)))) return -EEXIST;
  auto n = std::make_unique<Node>();
  n->attr = dir ? kDirectory : kArchive;
  const timespec t = now();
  ToDos(t.tv_sec, &n->createDate, &n->createTime);
  n->createTenths = static_cast<uint8_t>((t.tv_sec % 2) * 100 + t.tv_nsec / 10000000);
  n->writeDate = n->accessDate = n->createDate;
  n->writeTime = n->createTime;
  // A new node has no clusters, so there is no chain to read.
  n->chainRead = true;
  if (dir) {
    if (int e = Allocate(n.get(), 1)) return e;
    // "." and "..": the folder and its parent (0 for the root folder).
    n->raw.assign(clusterBytes_, 0);
    n->loaded = true;
    // For the root folder, ".." holds 0.
    const uint32_t up = parent == &root_ ? 0 : parent->first;
    for (int k = 0; k < 2; ++k) {
      uint8_t* e = &n->raw[k * 32];
      std::memset(e, ' ', 11);
      e[0] = '.';
      if (k) e[1] = '.';
      e[11] = kDirectory;
      const uint32_t c = k ? up : n->first;
      put16(e + 14, n->createTime), put16(e + 16, n->createDate), put16(e + 18, n->accessDate);
      put16(e + 22, n->writeTime), put16(e + 24, n->writeDate);
      put16(e + 20, type_ == 32 ? c >> 16 : 0), put16(e + 26, c & 0xFFFF);
    }
    // Its cluster, then the table, then the entry that points at them.
    int e = WriteBack(ClusterOffset(n->first), n->raw.data(), n->raw.size());
    if (e == 0) e = WriteFat();
    if (e == 0) e = AddEntry(parent, name, n.get());
    // On failure, the folder's cluster is freed again and the flush writes that table change.
    if (e != 0) {
      FreeFrom(n.get(), 0);
      Flush();
      return e;
    }
  } else if (int e = AddEntry(parent, name, n.get())) {
    Flush();
    return e;
  }
  *out = n.get();
  Attach(parent, std::move(n));
  // A new file's entry goes with its first flush (its close), in the sector written then anyway.
  return dir ? Flush() : 0;
}

// Removes the entry at once; a file still open keeps its clusters until its last Close.
int Volume::Remove(const std::string& path, bool dir) {
  if (readOnly_) return -EROFS;
  Node* n = nullptr;
  if (int e = Lookup(path, &n)) return e;
  if (n == &root_) return -EBUSY;
  if (dir != n->isDir()) return dir ? -ENOTDIR : -EISDIR;
  if (dir) {
    if (int e = ReadDir(n)) return e;
    if (!n->children.empty()) return -ENOTEMPTY;
  }
  // Pending allocations are written first, so that the freeing below runs in entries-then-table
  // order.
  if (int e = Flush()) return e;
  if (int e = DropEntry(n)) return e;
  std::unique_ptr<Node> owned = Detach(n);
  Forget(owned.get());  // nothing more is written into a folder that goes
  if (owned->openCount > 0) {
    owned->removed = true;
    orphans_.push_back(std::move(owned));
  } else {
    FreeFrom(owned.get(), 0);
  }
  return FlushFreeing();
}

int Volume::Rename(const std::string& from, const std::string& to, bool noReplace) {
  if (readOnly_) return -EROFS;
  Node* n = nullptr;
  if (int e = Lookup(from, &n)) return e;
  if (n == &root_) return -EBUSY;
  Node* dir = nullptr;
  std::string name;
  if (int e = Parent(to, &dir, &name)) return e;
  // Moving a folder to a place under itself is refused.
  for (Node* up = dir; up; up = up->parent)
    if (up == n) return -EINVAL;  // into itself
  auto there = dir->byKey.find(key_of(to_utf16(name)));
  // A rename that changes only the case of a name within the same folder finds n itself here and
  // replaces nothing.
  if (there != dir->byKey.end() && there->second != n) {
    Node* old = there->second;
    if (noReplace) return -EEXIST;
    if (old->isDir() && !n->isDir()) return -EISDIR;
    if (!old->isDir() && n->isDir()) return -ENOTDIR;
    if (int e = Remove(to, old->isDir())) return e;
  }
  // Only an exact match of folder and name does nothing; "a.txt" to "A.TXT" still rewrites the
  // entry.
  if (n->parent == dir && n->name == name) return 0;
  // The new entry is written before the old one goes, so that a failure loses nothing.
  Node* oldDir = n->parent;
  const uint32_t oldFirst = n->slotFirst, oldShort = n->slotShort;
  uint8_t oldShortName[11];
  std::memcpy(oldShortName, n->shortName, 11);
  const uint8_t oldLower = n->lowerCase;
  std::memset(n->shortName, 0, 11);  // its own short name may be taken again
  const std::string oldName = n->name;
  // Detaching takes the old name out of the folder's key map, so a case-only rename does not
  // collide with itself.
  std::unique_ptr<Node> owned = Detach(n);
  // On failure, every field AddEntry may have changed is put back and the node is reattached where
  // it was.
  if (int e = AddEntry(dir, name, n)) {
    n->name = oldName, n->parent = oldDir, n->slotFirst = oldFirst, n->slotShort = oldShort, n->lowerCase = oldLower;
    std::memcpy(n->shortName, oldShortName, 11);
    Attach(oldDir, std::move(owned));
    Flush();
    return e;
  }
  // The new entry reaches the disk before the old slots are marked deleted.
  int e = Flush();
  for (uint32_t i = oldFirst; i <= oldShort; ++i) oldDir->raw[size_t{i} * 32] = kDeleted;
  MarkSlots(oldDir, oldFirst, oldShort - oldFirst + 1);
  Attach(dir, std::move(owned));
  if (e == 0 && n->isDir() && oldDir != dir) {
    // ".." names the new parent.
    if ((e = ReadDir(n)) == 0 && n->raw.size() >= 64) {
      const uint32_t up = dir == &root_ ? 0 : dir->first;
      uint8_t* dots = &n->raw[32];
      put16(dots + 20, type_ == 32 ? up >> 16 : 0), put16(dots + 26, up & 0xFFFF);
      MarkSlots(n, 1, 1);
    }
  }
  const int f = Flush();
  return e ? e : f;
}

// UTIME_OMIT leaves a time as it is and UTIME_NOW takes the current time; the access field has no
// time of day, so that part is discarded.
int Volume::SetTimes(Node* n, const timespec* access, const timespec* modify) {
  if (readOnly_) return -EROFS;
  if (n == &root_) return 0;  // the root folder has no entry to keep times in
  uint16_t unused;
  if (access && access->tv_nsec != UTIME_OMIT)
    ToDos(access->tv_nsec == UTIME_NOW ? now().tv_sec : access->tv_sec, &n->accessDate, &unused);
  if (modify && modify->tv_nsec != UTIME_OMIT)
    ToDos(modify->tv_nsec == UTIME_NOW ? now().tv_sec : modify->tv_sec, &n->writeDate, &n->writeTime);
  if (int e = StoreEntry(n)) return e;
  return Flush();
}

int Volume::SetReadOnly(Node* n, bool readOnly) {
  if (readOnly_) return -EROFS;
  if (n == &root_) return 0;
  n->attr = static_cast<uint8_t>(readOnly ? n->attr | kReadOnly : n->attr & ~kReadOnly);
  if (int e = StoreEntry(n)) return e;
  return Flush();
}

// The last Close of a removed file frees its clusters; if the flush fails, the clusters stay
// allocated. The node is destroyed at the end, so n must not be used afterwards.
void Volume::Close(Node* n) {
  if (--n->openCount > 0 || !n->removed) return;
  if (Flush() == 0) {
    FreeFrom(n, 0);
    FlushFreeing();
  }
  orphans_.erase(std::find_if(orphans_.begin(), orphans_.end(), [&](auto& o) { return o.get() == n; }));
}

// Each run of consecutive changed sectors goes to every copy of the table; dirty sectors {3, 4, 5,
// 9} take two writes per copy. A failed write does not stop the others; the last error is
// returned, and the changed set is cleared in any case.
int Volume::WriteFat() {
  if (readOnly_) return 0;
  int error = 0;
  // Runs of changed sectors go in one write per copy of the table.
  for (auto it = dirtyFat_.begin(); it != dirtyFat_.end();) {
    const uint32_t first = *it;
    uint32_t count = 1;
    for (++it; it != dirtyFat_.end() && *it == first + count; ++it) ++count;
    for (uint32_t k = 0; k < fatCount_; ++k)
      if (int e = WriteBack(fatStart_ + uint64_t{k} * fatBytes_ + uint64_t{first} * bytesPerSector_,
                            &fat_[size_t{first} * bytesPerSector_], size_t{count} * bytesPerSector_))
        error = e;
  }
  dirtyFat_.clear();
  return error;
}

// Sectors past the end of the folder's copy are skipped, and the last sector may be written only
// in part.
int Volume::WriteEntries() {
  if (readOnly_) return 0;
  int error = 0;
  for (auto& [dir, sectors] : dirtyDirs_)
    for (uint32_t s : sectors) {
      const size_t at = size_t{s} * bytesPerSector_;
      if (at >= dir->raw.size()) continue;
      const size_t length = std::min<size_t>(bytesPerSector_, dir->raw.size() - at);
      if (int e = WriteBack(SlotOffset(dir, static_cast<uint32_t>(at / 32)), &dir->raw[at], length)) error = e;
    }
  dirtyDirs_.clear();
  return error;
}

// Table first: used when clusters are added, so that no entry on the disk points at clusters the
// table does not yet hold.
int Volume::Flush() {
  const int fat = WriteFat();
  const int entries = WriteEntries();
  return fat ? fat : entries;
}

// Entries first: used when clusters are freed, so that the table never frees clusters an entry on
// the disk still points at.
int Volume::FlushFreeing() {
  const int entries = WriteEntries();
  const int fat = WriteFat();
  return entries ? entries : fat;
}

int Volume::Sync() {
  int error = Flush();
  if (!readOnly_ && infoDirty_ && infoSector_) {
    uint8_t counts[8];
    // The table's count: clusters kept from a dirty volume's entries are free in it.
    put32(counts, free_ + claimedCount_);
    put32(counts + 4, nextFree_);
    if (int e = WriteBack(uint64_t{infoSector_} * bytesPerSector_ + 488, counts, sizeof counts)) error = e;
    infoDirty_ = false;
  }
  // What the device file still caches goes to the device too.
  if (int e = SyncDevice(); e && error == 0) error = e;
  return error;
}

int Volume::Commit() {
  const int error = Flush();
  if (readOnly_ || !unsent_) return error;
  // A plain file's cached pages outlive any process; a device file that a FUSE server serves
  // (a drive's raw device file) may hold them for a server that can die before it gets them.
  if (served_ < 0) {
    struct statfs fs;
    // Checked once and cached; served_ is -1 until it is known.
    served_ = fstatfs(fd_, &fs) == 0 && fs.f_type == kFuseMagic;
  }
  if (!served_) return error;
  const int e = SyncDevice();
  return error ? error : e;
}

// Flushes the device file's cached data; ENOSPC and EDQUOT give -ENOSPC, and other failures give
// -EIO.
int Volume::SyncDevice() {
  if (readOnly_) return 0;
  if (fdatasync(fd_) != 0) {
    // A device file without a sync of its own says ENOSYS or EINVAL; its cache was written all the same.
    if (errno == ENOSPC || errno == EDQUOT) return -ENOSPC;
    if (errno != ENOSYS && errno != EINVAL) return -EIO;
  }
  unsent_ = false;
  return 0;
}

}  // namespace fatfs
