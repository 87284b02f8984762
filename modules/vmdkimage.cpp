/*
 * Opens VMDK disk images as a chain of links, each built from one descriptor (a text file or the
 * text embedded in a sparse extent's header), from the top image down through parentFileNameHint
 * names, and serves them as 512-byte sectors. OpenImage parses the whole chain first, checks that
 * each link's CID equals the parentCID of the link above, then lets the disk image base choose a
 * partition and only after that loads grain-table windows for the sparse extents that partition
 * touches. Reads try the top link and pass any sector it lacks down to lower links, with zeros
 * below the bottom. Writes go only to the top link: a sparse extent gets whole new grains appended
 * at its file's end, and WriteSectorsImpl widens a write that starts or ends inside an unallocated
 * grain so that it covers whole grains.
 */
#include "vmdkimage.h"

#include "partparser.h"

#include <win/codepage.h>
#include <win/file.h>
#include <win/string.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace NVMDK {

namespace {

using NPART::ReadLE32;
using NPART::ReadLE64;
using NPART::WriteLE32;

// Sector size in bytes; header fields, table entries and extent offsets all count in these
// sectors.
constexpr ULONG kSector = 512;
// Cap on descriptor text: a standalone file must be smaller, and an embedded area may span at most
// 2048 sectors.
constexpr ULONGLONG kMaxDescriptor = 1u << 20;
// Extent kinds kept in VmdkExtent::type; these are separate from the createType codes 1 to 4 set
// in ParseDescriptor.
constexpr ULONG kSparse = 5;
constexpr ULONG kFlat = 6;


// Case-insensitive prefix test only, so "CIDx" still matches "CID"; ParseExtentLine checks for the
// blank after RW or RDONLY itself.
bool starts_with(const char* text, const char* prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }
const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

}  // namespace

// work_ is not freed by Close, so one buffer serves later opens; only the destructor releases it.
CVMDKImage::~CVMDKImage() {
  Close();
  free(work_);
}

// Clears paths_ as well, because ParseDescriptor refuses any parent name already in it, and clears
// extentSubstituted_ so a new open may rename its extent again.
void CVMDKImage::Close() {
  for (auto& link : links_)
    for (auto& e : link.extents) {
      if (e.file != INVALID_HANDLE_VALUE) CloseHandle(e.file);
      free(e.window);
    }
  links_.clear();
  paths_.clear();
  extentSubstituted_ = 0;
}

HRESULT CVMDKImage::OpenImage(const WCHAR* path) {
  if (!path || !*path) return E_INVALIDARG;
  if (!host_) return E_POINTER;
  // Without this, a second open would append its links after the old ones.
  Close();
  HRESULT hr = ReadDescriptorFile(path);
  // S_FALSE here means the first file is neither a descriptor nor a sparse header; it is passed on
  // unchanged.
  if (hr != S_OK) return hr;
  if (links_.empty()) return S_FALSE;
  ULONG cid = links_[0].cid;
  // Walks the chain top to bottom. Example: top CID=A with parentCID=B, then base CID=B with
  // parentCID=FFFFFFFF passes; if the base now carries CID=C, the open fails with
  // ERR_VMDK_LOWER_FILE_CHANGED.
  for (const VmdkLink& link : links_) {
    if (link.cid != cid) return Fail(ERR_VMDK_LOWER_FILE_CHANGED);
    if (link.extents.empty()) return Fail(ERR_VMDK_FILE_NOT_FIND);
    cid = link.parentCid;
  }
  if (cid != 0xFFFFFFFF) return Fail(ERR_VMDK_DESCRIPTOR_ILLEGAL);
  // The top link ends up read-only when an extent line says RDONLY or its extent file could only
  // be opened for reading.
  if (links_[0].readOnly) cacheOnly_ = 1;

  PartitionRecordList records;
  IUnknown* self = static_cast<IQVModuleBase*>(this);
  // Partitions are parsed over the top link's full size by reading through this object. At this
  // point no windows exist, so GrainEntry reads each table entry from the file. LoadWindows uses
  // firstSector_ and size_, so it runs after a partition is chosen.
  if ((hr = ParsePartitions(self, &records, links_[0].totalSectors)) != S_OK) return hr;
  if ((hr = ChoosePartition(records, self, FALSE)) != S_OK) return hr;
  if ((hr = LoadWindows()) != S_OK) return hr;
  open_ = 1;
  return S_OK;
}

// ---- Descriptors --------------------------------------------------------------------------

HRESULT CVMDKImage::ReadDescriptorFile(const std::u16string& path) {
  // Recorded before opening so that a parent hint naming this file, or any file above it, is
  // refused.
  paths_.push_back(path);
  // Only the first file is the top one: nested calls come from ParseDescriptor after link 0 has
  // been added.
  bool top = links_.empty();
  // Lower images are only ever read.
  DWORD access = top && !cacheOnly_ ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
  HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // A read-write open that fails is retried read-only only when ReadOnlyFallback accepts the
    // error; the whole image then becomes cacheOnly_.
    if (!(access & GENERIC_WRITE) || !ReadOnlyFallback(error)) return FailOpen(error);
    h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FailOpen(GetLastError());
    cacheOnly_ = 1;
  }
  // The file is closed before its descriptor is parsed: an embedded one names this file again.
  struct Closer {
    HANDLE h;
    void Close() {
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      h = INVALID_HANDLE_VALUE;
    }
    ~Closer() { Close(); }
  } closer{h};
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) return HResultFromLastError();
  auto fileSize = static_cast<ULONGLONG>(size.QuadPart);
  BYTE head[kSector] = {};
  ULONG done = 0;
  ULONGLONG zero = 0;
  // A file shorter than one sector leaves done small, so each magic test checks done before
  // comparing.
  HRESULT hr = ReadAt(h, FALSE, &zero, head, kSector, &done);
  if (hr != S_OK) return hr;

  if (done >= 21 && memcmp(head, "# Disk DescriptorFile", 21) == 0) {
    // A text descriptor of 1 MiB or more is not taken as a VMDK at all.
    if (fileSize >= kMaxDescriptor) return S_FALSE;
    std::string text(static_cast<size_t>(fileSize), '\0');
    if ((hr = ReadAt(h, FALSE, &zero, text.data(), static_cast<ULONG>(fileSize), &done)) != S_OK) return hr;
    // Keeps only the bytes actually read.
    text.resize(done);
    closer.Close();
    return ParseDescriptor(text, path, false);
  }
  if (done >= 4 && memcmp(head, "COWD", 4) == 0) return Fail(ERR_VMDK_NOT_SUPPORT_ESX);
  // A sparse extent header. Its embedded descriptor is used only when the file is whole sectors
  // long.
  if (done >= 4 && memcmp(head, "KDMV", 4) == 0 && fileSize % kSector == 0) {
    // Both values are in sectors: where the embedded descriptor starts and how long it is.
    ULONGLONG offset = ReadLE64(head + 0x1C);
    ULONGLONG sectors = ReadLE64(head + 0x24);
    // A zero offset marks a sparse extent with no descriptor of its own, which must be opened
    // through its descriptor file.
    if (offset == 0) return Fail(ERR_VMDK_NEED_DESCRIPTOR);
    if (head[0x4D] | head[0x4E]) return Fail(ERR_VMDK_NOT_SUPPORT_OPTIMIZED);
    // Checks in sector units, and subtracts only after offset is known to be no larger than the
    // file. Example: a 100-sector file with offset 1 allows up to 99 sectors, so 20 passes.
    if (sectors == 0 || sectors > kMaxDescriptor / kSector || offset > fileSize / kSector ||
        sectors > fileSize / kSector - offset)
      return Fail(ERR_VMDK_FILE_DAMAGED);
    // sectors is at most 2048, so the byte count fits the ULONG passed to ReadAt.
    std::string text(static_cast<size_t>(sectors * kSector), '\0');
    ULONGLONG at = offset * kSector;
    if ((hr = ReadAt(h, FALSE, &at, text.data(), static_cast<ULONG>(text.size()), &done)) != S_OK) return hr;
    // An area filled to its end has no terminating zero of its own.
    text.resize(strnlen(text.data(), done));
    // Some tools leave the area of a split disk's extent empty rather than absent.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Fail(ERR_VMDK_NEED_DESCRIPTOR);
    closer.Close();
    return ParseDescriptor(text, path, true);
  }
  return S_FALSE;
}

// Each call appends one link and may recurse into the parent descriptor. Because the recursion can
// reallocate links_, the link is reached by index each time and never through a held reference.
HRESULT CVMDKImage::ParseDescriptor(const std::string& text, const std::u16string& ownPath, bool embedded) {
  size_t link = links_.size();
  links_.emplace_back();
  // Every link below the top is read-only.
  links_[link].readOnly = link != 0;
  // Only a standalone top descriptor records its path; an embedded one lives inside the extent
  // file.
  if (link == 0 && !embedded) links_[link].descriptorPath = ownPath;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // A line over 999 characters makes the text not a descriptor (S_FALSE), not a damaged one.
    if (end - at > 999) return S_FALSE;
    std::string line = text.substr(at, end - at);
    // When the last line has no newline, end equals the size, so at passes it and the loop stops.
    at = end + 1;
    const char* p = skip_blanks(line.c_str());
    HRESULT hr = S_OK;
    if (starts_with(p, "version")) {
      const char* eq = strchr(p, '=');
      if (!eq) return S_FALSE;
      // Only version 1 is accepted; a missing or non-numeric value parses as 0 and fails.
      if (strtoul(skip_blanks(eq + 1), nullptr, 10) != 1) return Fail(ERR_VMDK_NOT_SUPPORT_VER);
    } else if (starts_with(p, "CID") || starts_with(p, "parentCID")) {
      const char* eq = strchr(p, '=');
      if (!eq) return Fail(ERR_VMDK_DESCRIPTOR_ILLEGAL);
      // CIDs are hexadecimal; a value with no hex digits reads as 0.
      auto value = static_cast<ULONG>(strtoul(skip_blanks(eq + 1), nullptr, 16));
      (starts_with(p, "CID") ? links_[link].cid : links_[link].parentCid) = value;
    } else if (starts_with(p, "createType")) {
      const char* q1 = strchr(p, '"');
      const char* q2 = q1 ? strchr(q1 + 1, '"') : nullptr;
      if (!q2 || q2 - q1 - 1 > 30) return Fail(ERR_VMDK_DESCRIPTOR_ILLEGAL);
      std::string type(q1 + 1, q2);
      ULONG& code = links_[link].createType;
      // Tested before the exact names, so every vmfs variant is refused as ESX.
      if (starts_with(type.c_str(), "vmfs")) return Fail(ERR_VMDK_NOT_SUPPORT_ESX);
      // ParseExtentLine pairs these codes with extent kinds: 1 and 3 need SPARSE, 2 and 4 need
      // FLAT.
      if (type == "monolithicSparse") code = 1;
      else if (type == "monolithicFlat") code = 2;
      else if (type == "twoGbMaxExtentSparse") code = 3;
      else if (type == "twoGbMaxExtentFlat") code = 4;
      else if (type == "fullDevice" || type == "partitionedDevice") return Fail(ERR_VMDK_NOT_SUPPORT_PHYSICAL_DISK);
      else if (type == "streamOptimized") return Fail(ERR_VMDK_NOT_SUPPORT_OPTIMIZED);
      else return Fail(ERR_VMDK_DESCRIPTOR_ILLEGAL);
    } else if (starts_with(p, "parentFileNameHint")) {
      std::u16string name;
      // A relative parent name is taken from this descriptor's folder.
      if ((hr = ResolveName(p, ownPath, &name)) != S_OK) return hr;
      // Refuses a parent that is any file already visited in the chain, compared without case, so
      // a loop cannot recurse forever.
      for (const auto& seen : paths_)
        if (EqualsNoCase(seen, name)) return Fail(ERR_VMDK_DESCRIPTOR_ILLEGAL);
      // The parent becomes the next link; since links_ is no longer empty, it is opened for
      // reading only. Its result falls through to the check below.
      hr = ReadDescriptorFile(name);
    } else if (starts_with(p, "NOACCESS")) {
      return Fail(ERR_VMDK_EXTENT_NOACCESS);
    } else if (starts_with(p, "RW") || starts_with(p, "RDONLY")) {
      hr = ParseExtentLine(link, p, ownPath, embedded);
    }
    if (hr != S_OK) return hr;
  }
  return S_OK;
}

// Uses the first quoted string in the line; at most MAX_PATH characters, converted from the ANSI
// code page.
HRESULT CVMDKImage::ResolveName(const char* line, const std::u16string& ownPath, std::u16string* name) {
  const char* q1 = strchr(line, '"');
  const char* q2 = q1 ? strchr(q1 + 1, '"') : nullptr;
  if (!q2 || q2 - q1 - 1 > MAX_PATH) return Fail(ERR_VMDK_DESCRIPTOR_ILLEGAL);
  int length = static_cast<int>(q2 - q1 - 1);
  WCHAR wide[MAX_PATH + 1] = {};
  int n = length ? MultiByteToWideChar(CP_ACP, 0, q1 + 1, length, wide, MAX_PATH) : 0;
  // An empty name or a failed conversion gives S_FALSE.
  if (n <= 0) return S_FALSE;
  std::u16string converted(wide, n);
  // Absolute names (qemu writes "/folder/base.vmdk") stand as they are: '/' is the root of Z:.
  if (converted[0] == u'/' || (converted.size() >= 2 && converted[1] == u':')) {
    // Example: "/folder/base.vmdk" becomes "Z:\folder\base.vmdk"; "C:/vm/a.vmdk" only has its
    // slashes turned.
    if (converted[0] == u'/') converted.insert(0, u"Z:");
    for (WCHAR& c : converted)
      if (c == u'/') c = u'\\';
    *name = converted;
    return S_OK;
  }
  // A name that contains a backslash is taken as given and is not joined to this descriptor's
  // folder.
  if (converted.find(u'\\') != std::u16string::npos) {
    *name = converted;
    return S_OK;
  }
  // Example: own path "C:\vm\disk.vmdk" with name "disk-s001.vmdk" gives "C:\vm\disk-s001.vmdk".
  // An own path with no backslash gives S_FALSE.
  size_t slash = ownPath.rfind(u'\\');
  if (slash == std::u16string::npos) return S_FALSE;
  *name = ownPath.substr(0, slash + 1) + converted;
  return S_OK;
}

HRESULT CVMDKImage::ParseExtentLine(size_t link, const char* line, const std::u16string& ownPath, bool embedded) {
  bool rdonly = starts_with(line, "RDONLY");
  const char* p = line + (rdonly ? 6 : 2);
  // Requires a blank after the keyword, so a word such as "RWX" is refused.
  if (*p != ' ' && *p != '\t') return Fail(ERR_VMDK_DESCRIPTOR_ILLEGAL);
  p = skip_blanks(p);
  char* after = nullptr;
  if (*p < '0' || *p > '9') return Fail(ERR_VMDK_DESCRIPTOR_ILLEGAL);
  ULONGLONG count = strtoull(p, &after, 10);
  // The extent size in sectors must be at least 1 and fit 32 bits.
  if (count == 0 || count > 0xFFFFFFFFull) return Fail(ERR_VMDK_DESCRIPTOR_ILLEGAL);
  p = skip_blanks(after);
  ULONG type;
  if (starts_with(p, "FLAT")) type = kFlat;
  else if (starts_with(p, "SPARSE")) type = kSparse;
  else if (starts_with(p, "VMFS")) return Fail(ERR_VMDK_NOT_SUPPORT_PHYSICAL_DISK);
  else if (starts_with(p, "ZERO")) return Fail(ERR_VMDK_NOT_SUPPORT_TYPE);
  else return Fail(ERR_VMDK_DESCRIPTOR_ILLEGAL);
  std::u16string name;
  HRESULT hr = ResolveName(p, ownPath, &name);
  if (hr != S_OK) return hr;
  // The flat extent's data starts at the sector named after the file name.
  ULONGLONG offsetSectors = 0;
  // ResolveName succeeded, so both quotes exist here.
  const char* q2 = strchr(strchr(p, '"') + 1, '"');
  const char* tail = skip_blanks(q2 + 1);
  // Only a flat extent may give a start sector; for a sparse extent a trailing number is ignored.
  if (type == kFlat && *tail >= '0' && *tail <= '9') offsetSectors = strtoull(tail, nullptr, 10);

  VmdkLink& l = links_[link];
  // For the top link, an embedded descriptor whose first extent names another file gets the file
  // actually opened instead. Once that has happened, any further extent in link 0 fails with
  // ERR_VMDK_FILE_NOT_MATCH.
  if (link == 0) {
    if (extentSubstituted_) return Fail(ERR_VMDK_FILE_NOT_MATCH);
    // A renamed sparse file still opens when its own descriptor lists only this extent.
    if (embedded && l.extents.empty() && !EqualsNoCase(name, ownPath)) {
      name = ownPath;
      extentSubstituted_ = 1;
    }
  }
  // Compared with the createType parsed so far, so the createType line must come before the extent
  // lines.
  bool fits = type == kSparse ? (l.createType == 1 || l.createType == 3) : (l.createType == 2 || l.createType == 4);
  if (!fits) return Fail(ERR_VMDK_DESCRIPTOR_ILLEGAL);
  if (rdonly) l.readOnly = 1;
  // The link's total must stay within 32 bits, since reads and writes arrive as ULONG sector
  // numbers.
  if (static_cast<ULONGLONG>(l.totalSectors) + count > 0xFFFFFFFFull) return Fail(ERR_VMDK_DESCRIPTOR_ILLEGAL);

  l.extents.emplace_back();
  VmdkExtent& e = l.extents.back();
  e.type = type;
  // Extents follow one another in the order listed. Example: extents of 100 and 50 sectors start
  // at 0 and 100.
  e.firstSector = l.totalSectors;
  e.sectorCount = static_cast<ULONG>(count);
  // Read-only extents keep no path. A writable one keeps its path so ReopenReadOnly can reopen it,
  // and is opened unbuffered.
  if (l.readOnly) {
    e.file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, kOverlapped, nullptr);
  } else {
    e.path = name;
    e.file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_NO_BUFFERING | kOverlapped, nullptr);
    if (e.file != INVALID_HANDLE_VALUE) {
      e.readOnly = 0;
      e.unbuffered = TRUE;
    } else if (ReadOnlyFallback(GetLastError())) {
      e.file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, kOverlapped, nullptr);
      l.readOnly = 1;
    }
  }
  if (e.file == INVALID_HANDLE_VALUE) return FailOpen(GetLastError());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(e.file, &size)) return HResultFromLastError();
  e.fileSize = static_cast<ULONGLONG>(size.QuadPart);
  // Every extent file must be whole sectors long.
  if (e.fileSize % kSector != 0) return Fail(ERR_VMDK_FILE_DAMAGED);
  if (type == kSparse) {
    if ((hr = OpenSparse(e, e.sectorCount)) != S_OK) return hr;
  } else {
    e.dataOffset = offsetSectors * kSector;
    // The flat data, from its start sector through count sectors, must lie inside the file; the
    // subtraction comes only after the first test.
    if (offsetSectors > e.fileSize / kSector || count > e.fileSize / kSector - offsetSectors)
      return Fail(ERR_VMDK_FILE_DAMAGED);
  }
  l.totalSectors += e.sectorCount;
  return S_OK;
}

HRESULT CVMDKImage::OpenSparse(VmdkExtent& e, ULONG count) {
  BYTE h[kSector] = {};
  ULONG done = 0;
  ULONGLONG zero = 0;
  HRESULT hr = ReadAt(e.file, e.unbuffered, &zero, h, kSector, &done);
  if (hr != S_OK) return hr;
  if (memcmp(h, "COWD", 4) == 0) return Fail(ERR_VMDK_NOT_SUPPORT_ESX);
  // S_FALSE when the magic is absent: not a sparse extent.
  if (ReadLE32(h) != 0x564D444B) return S_FALSE;
  // These four bytes must hold exactly these values, or the file is taken as damaged.
  if (h[0x49] != 0x0A || h[0x4A] != 0x20 || h[0x4B] != 0x0D || h[0x4C] != 0x0A) return Fail(ERR_VMDK_FILE_DAMAGED);
  if (h[0x4D] | h[0x4E]) return Fail(ERR_VMDK_NOT_SUPPORT_OPTIMIZED);
  // The header's capacity must equal the sector count on the extent line.
  if (ReadLE64(h + 0x0C) != count) return Fail(ERR_VMDK_FILE_NOT_MATCH);
  ULONGLONG grain = ReadLE64(h + 0x14);
  ULONG perTable = ReadLE32(h + 0x2C);
  ULONGLONG redundant = ReadLE64(h + 0x30);
  ULONGLONG directory = ReadLE64(h + 0x38);
  if (directory == ~0ull) return Fail(ERR_VMDK_NOT_SUPPORT_TYPE);
  // Tables of whole sectors and grains of a sane size, or the file is not what it claims.
  if (grain == 0 || grain > 0x10000 || perTable == 0 || perTable > 0x100000 || (perTable * 4) % kSector != 0)
    return Fail(ERR_VMDK_FILE_DAMAGED);
  // Example: grain 128 and perTable 512 give 65536 sectors per table; 4192256 sectors need 64
  // tables, a 256-byte directory in 1 sector, 4-sector tables and a 131072-byte table area.
  ULONGLONG sectorsPerTable = grain * perTable;
  ULONGLONG tables = (count + sectorsPerTable - 1) / sectorsPerTable;
  ULONGLONG directoryBytes = tables * 4;
  ULONGLONG directorySectors = (directoryBytes + kSector - 1) / kSector;
  ULONGLONG tableSectors = perTable * 4 / kSector;
  ULONGLONG areaBytes = tables * perTable * 4;
  ULONGLONG fileSectors = e.fileSize / kSector;
  // A directory and all tables after it must fit in the file, checked in an order that never
  // subtracts past zero.
  auto fits = [&](ULONGLONG dir) {
    return dir <= fileSectors && directorySectors <= fileSectors - dir &&
           areaBytes <= e.fileSize - (dir + directorySectors) * kSector;
  };
  if (!fits(directory) || (redundant != 0 && !fits(redundant))) return Fail(ERR_VMDK_FILE_DAMAGED);
  std::vector<BYTE> dir(static_cast<size_t>(directoryBytes));
  ULONGLONG at = directory * kSector;
  if ((hr = ReadAt(e.file, e.unbuffered, &at, dir.data(), static_cast<ULONG>(directoryBytes), &done)) != S_OK)
    return hr;
  // The tables must lie back to back right after the directory.
  for (ULONGLONG i = 0; i < tables; ++i)
    if (ReadLE32(&dir[i * 4]) != directory + directorySectors + i * tableSectors) return Fail(ERR_VMDK_NOT_SUPPORT_TYPE);
  e.grainSize = static_cast<ULONG>(grain);
  // Rounded up, so a short last grain still counts.
  e.grains = static_cast<ULONG>((count + grain - 1) / grain);
  e.tableOffset = (directory + directorySectors) * kSector;
  e.hasRedundant = redundant != 0;
  // Computed even without a redundant copy, but only used when hasRedundant is set.
  e.redundantTableOffset = (redundant + directorySectors) * kSector;
  e.descriptorOffset = ReadLE64(h + 0x1C);
  e.descriptorSize = ReadLE64(h + 0x24);

  // Every grain's place, checked against the header, descriptor, directories and tables.
  std::vector<COverlappingBlocks::Block> grains;
  const ULONGLONG entries = tables * perTable;
  constexpr ULONGLONG kPiece = 1u << 18;  // entries read at a time
  // Entries are read in batches of 2^18, at most 1 MiB, so a large table never needs one huge
  // buffer.
  std::vector<BYTE> piece(static_cast<size_t>(4 * std::min(entries, kPiece)));
  for (ULONGLONG first = 0; first < entries; first += kPiece) {
    auto n = static_cast<ULONG>(std::min(kPiece, entries - first));
    at = e.tableOffset + 4 * first;
    if ((hr = ReadAt(e.file, e.unbuffered, &at, piece.data(), 4 * n, &done)) != S_OK) return hr;
    for (ULONG i = 0; i < n; ++i) {
      ULONG entry = ReadLE32(&piece[4ull * i]);
      // Each allocated grain is recorded by byte position and grain index; unallocated (zero)
      // entries are skipped.
      if (entry != 0) grains.push_back({static_cast<ULONGLONG>(entry) * kSector, first + i});
    }
  }
  std::vector<COverlappingBlocks::Extent> structures{
      {0, kSector},
      {e.descriptorOffset * kSector, (e.descriptorOffset + e.descriptorSize) * kSector},
      {directory * kSector, e.tableOffset + areaBytes}};
  if (e.hasRedundant) structures.push_back({redundant * kSector, e.redundantTableOffset + areaBytes});
  // Find receives every grain's position, the grain size in bytes and the metadata areas. LinkRead
  // and WriteRange then refuse any grain that Contains reports.
  e.overlapping.Find(std::move(grains), grain * kSector, structures);
  return S_OK;
}

// Each sparse extent in any link that overlaps the chosen partition gets a zero-filled,
// sector-aligned copy of its grain table from the partition's first table sector onward.
HRESULT CVMDKImage::LoadWindows() {
  ULONGLONG partFirst = firstSector_;
  ULONGLONG partEnd = partFirst + size_ / kSector;
  for (auto& link : links_)
    for (auto& e : link.extents) {
      ULONGLONG first = e.firstSector, end = first + e.sectorCount;
      if (e.type != kSparse || end <= partFirst || first >= partEnd) continue;
      ULONGLONG grains = e.sectorCount / e.grainSize;
      // Example: 4192256 sectors with 128-sector grains give 32752 entries in 131008 bytes,
      // rounded to 256 sectors, plus one: 131584 bytes.
      ULONGLONG bytes = ((4 * grains + kSector - 1) / kSector + 1) * kSector;
      ULONGLONG startGrain = (std::max(partFirst, first) - first) / e.grainSize;
      // Rounded down to a multiple of 128 entries so the window starts on a table sector. This
      // lets WriteRange write a window sector straight over the matching sector in the file.
      // Example: start grain 300 gives index 256.
      ULONGLONG firstIndex = startGrain / (kSector / 4) * (kSector / 4);
      free(e.window);
      e.window = AlignedBuffer(static_cast<size_t>(bytes));
      if (!e.window) return E_OUTOFMEMORY;
      memset(e.window, 0, bytes);
      ULONGLONG at = e.tableOffset + 4 * firstIndex;
      ULONG done = 0;
      // Reads only the whole sectors the file holds from that point; the rest of the window stays
      // zero.
      if (at < e.fileSize) {
        ULONG n = static_cast<ULONG>(std::min(bytes, (e.fileSize - at) / kSector * kSector));
        HRESULT hr = ReadAt(e.file, e.unbuffered, &at, e.window, n, &done);
        if (hr != S_OK) return hr;
      }
      e.windowBytes = static_cast<ULONG>(bytes);
      e.windowFirst = firstIndex;
      // The window covers bytes/4 entries. Extents left without a window are read entry by entry
      // and cannot be written.
      e.windowLast = firstIndex + bytes / 4;
    }
  return S_OK;
}

// ---- Sectors -------------------------------------------------------------------------------

HRESULT CVMDKImage::GrainEntry(VmdkExtent& e, ULONGLONG grain, ULONG* entry) {
  // Served from the window when inside it; otherwise four bytes are read from the table in the
  // file.
  if (e.window && grain >= e.windowFirst && grain < e.windowLast) {
    *entry = ReadLE32(e.window + 4 * (grain - e.windowFirst));
    return S_OK;
  }
  // Zeroed so a short read decodes as an unallocated entry.
  BYTE raw[4] = {};
  ULONGLONG at = e.tableOffset + 4 * grain;
  ULONG done = 0;
  HRESULT hr = ReadAt(e.file, e.unbuffered, &at, raw, 4, &done);
  *entry = ReadLE32(raw);
  return hr;
}

// Reads from one link until it reaches sectors the link lacks. It returns with done set to the
// sectors delivered and missing set to how many following sectors lower links must supply.
HRESULT CVMDKImage::LinkRead(size_t level, ULONGLONG sector, ULONG count, BYTE* out, ULONG* done, ULONG* missing) {
  *done = 0;
  *missing = 0;
  VmdkLink& link = links_[level];
  while (count > 0) {
    VmdkExtent* e = nullptr;
    for (auto& x : link.extents)
      if (sector >= x.firstSector && sector < static_cast<ULONGLONG>(x.firstSector) + x.sectorCount) e = &x;
    if (!e) {
      // Past this link's extents: the lower images may still have it.
      *missing = count;
      return S_OK;
    }
    ULONGLONG off = sector - e->firstSector;
    auto n = static_cast<ULONG>(std::min<ULONGLONG>(count, e->sectorCount - off));
    ULONG got = 0;
    if (e->type == kFlat) {
      ULONGLONG at = e->dataOffset + off * kSector;
      // Zeroed first, so a read that ends early leaves zeros and not stale data.
      memset(out, 0, static_cast<size_t>(n) * kSector);
      HRESULT hr = ReadAt(e->file, e->unbuffered, &at, out, n * kSector, &got);
      if (hr != S_OK) return hr;
    } else {
      ULONG left = n;
      ULONGLONG o = off;
      // Grains stored one after another in the file are read as one run.
      ULONGLONG runSector = 0;
      ULONG runCount = 0;
      BYTE* runOut = out;
      // Advances sector, count and out itself, which is why the sparse branch skips the shared
      // advance below.
      auto flush = [&]() -> HRESULT {
        if (runCount == 0) return S_OK;
        ULONGLONG at = runSector * kSector;
        HRESULT hr = ReadAt(e->file, e->unbuffered, &at, runOut, runCount * kSector, &got);
        if (hr != S_OK) return hr;
        *done += runCount;
        sector += runCount;
        count -= runCount;
        out += static_cast<size_t>(runCount) * kSector;
        runOut = out;
        runCount = 0;
        return S_OK;
      };
      while (left > 0) {
        ULONGLONG grain = o / e->grainSize;
        auto within = static_cast<ULONG>(o % e->grainSize);
        ULONG m = std::min(left, e->grainSize - within);
        ULONG entry = 0;
        HRESULT hr = GrainEntry(*e, grain, &entry);
        if (hr != S_OK) return hr;
        if (entry == 0) {
          if ((hr = flush()) != S_OK) return hr;
          *missing = m;
          return S_OK;
        }
        if (e->overlapping.Contains(grain)) return ERR_VMDK_FILE_DAMAGED;
        // A grain reaching past the end of the file is damage, not a short read.
        if ((static_cast<ULONGLONG>(entry) + e->grainSize) * kSector > e->fileSize) return ERR_VMDK_FILE_DAMAGED;
        // A sector number: the grain's start plus the offset inside it.
        ULONGLONG at = static_cast<ULONGLONG>(entry) + within;
        if (runCount > 0 && at != runSector + runCount && (hr = flush()) != S_OK) return hr;
        if (runCount == 0) runSector = at;
        runCount += m;
        left -= m;
        o += m;
      }
      if (HRESULT hr = flush(); hr != S_OK) return hr;
      continue;
    }
    *done += n;
    sector += n;
    count -= n;
    out += static_cast<size_t>(n) * kSector;
  }
  return S_OK;
}

// Falls through level by level: sectors the top lacks come from its parent and so on, and sectors
// no link holds are zeros. Example: if grain 3 is unallocated in the top link, sectors 384 to 511
// are read from level 1.
HRESULT CVMDKImage::ReadFrom(size_t level, ULONGLONG sector, ULONG count, BYTE* out) {
  while (count > 0) {
    if (level >= links_.size()) {
      memset(out, 0, static_cast<size_t>(count) * kSector);
      return S_OK;
    }
    ULONG done = 0, missing = 0;
    HRESULT hr = LinkRead(level, sector, count, out, &done, &missing);
    if (hr != S_OK) return hr;
    sector += done;
    count -= done;
    out += static_cast<size_t>(done) * kSector;
    if (missing) {
      if ((hr = ReadFrom(level + 1, sector, missing, out)) != S_OK) return hr;
      sector += missing;
      count -= missing;
      out += static_cast<size_t>(missing) * kSector;
    }
  }
  return S_OK;
}

HRESULT CVMDKImage::ReadSectorsImpl(ULONG firstSector, ULONG count, void* buffer) {
  if (count == 0) return S_OK;
  if (!buffer) return E_INVALIDARG;
  if (links_.empty()) return S_FALSE;
  // Every read starts at the top link.
  return ReadFrom(0, firstSector, count, static_cast<BYTE*>(buffer));
}

// Writes only to the top link's extents. It returns S_FALSE for sectors beyond them, a read-only
// extent, a grain outside the window, or a partial write into an unallocated grain;
// WriteSectorsImpl widens the write to avoid that last case.
HRESULT CVMDKImage::WriteRange(ULONGLONG sector, ULONG count, const BYTE* data) {
  VmdkLink& top = links_[0];
  while (count > 0) {
    VmdkExtent* e = nullptr;
    for (auto& x : top.extents)
      if (sector >= x.firstSector && sector < static_cast<ULONGLONG>(x.firstSector) + x.sectorCount) e = &x;
    if (!e || e->readOnly) return S_FALSE;
    ULONGLONG off = sector - e->firstSector;
    auto n = static_cast<ULONG>(std::min<ULONGLONG>(count, e->sectorCount - off));
    ULONG done = 0;
    HRESULT hr;
    if (e->type == kFlat) {
      ULONGLONG at = e->dataOffset + off * kSector;
      if ((hr = WriteAt(e->file, e->unbuffered, &at, data, n * kSector, &done)) != S_OK) return hr;
      // A short write is reported as a full disk.
      if (done != n * kSector) return kDiskFull;
    } else {
      ULONG left = n;
      ULONGLONG o = off;
      const BYTE* from = data;
      while (left > 0) {
        ULONGLONG grain = o / e->grainSize;
        auto within = static_cast<ULONG>(o % e->grainSize);
        ULONG m = std::min(left, e->grainSize - within);
        // A window is needed because a new entry is written through its window sector.
        if (!e->window || grain < e->windowFirst || grain >= e->windowLast) return S_FALSE;
        BYTE* slot = e->window + 4 * (grain - e->windowFirst);
        ULONG entry = ReadLE32(slot);
        if (entry == 0) {
          // The last grain may be short. Example: 1000 sectors with 128-sector grains leave 104 in
          // grain 7.
          ULONGLONG grainSectors = std::min<ULONGLONG>(e->grainSize, e->sectorCount - grain * e->grainSize);
          if (within != 0 || m != grainSectors) return S_FALSE;
          // New grains go at the current file end; the entry must fit 32 bits.
          ULONGLONG newSector = e->fileSize / kSector;
          if (newSector + e->grainSize > 0xFFFFFFFFull) return kDiskFull;
          // The data first: the tables point to the grain only once it holds it.
          ULONGLONG at = newSector * kSector;
          if ((hr = WriteAt(e->file, e->unbuffered, &at, from, m * kSector, &done)) != S_OK) return hr;
          if (done != m * kSector) return kDiskFull;
          // For a short last grain, a zero sector at the grain's final sector extends the file to
          // a full grain, so the fileSize increase below matches the file. Example: 104 data
          // sectors, zero sector at newSector+127.
          if (m < e->grainSize) {
            static const BYTE zeros[kSector] = {};
            at = (newSector + e->grainSize - 1) * kSector;
            if ((hr = WriteAt(e->file, e->unbuffered, &at, zeros, kSector, &done)) != S_OK) return hr;
          }
          e->fileSize += static_cast<ULONGLONG>(e->grainSize) * kSector;
          WriteLE32(slot, static_cast<ULONG>(newSector));
          // Byte offset of the table sector holding this entry. Example: grain 300 gives byte 1024
          // (entries 256 to 383), which is window byte 0 when the window starts at index 256.
          ULONGLONG inTable = 4 * grain / kSector * kSector;
          const BYTE* tableSector = e->window + (4 * (grain - e->windowFirst)) / kSector * kSector;
          at = e->tableOffset + inTable;
          if ((hr = WriteAt(e->file, e->unbuffered, &at, tableSector, kSector, &done)) != S_OK) return hr;
          // The redundant copy gets the same sector, so both tables agree.
          if (e->hasRedundant) {
            at = e->redundantTableOffset + inTable;
            if ((hr = WriteAt(e->file, e->unbuffered, &at, tableSector, kSector, &done)) != S_OK) return hr;
          }
        } else {
          if (e->overlapping.Contains(grain)) return ERR_VMDK_FILE_DAMAGED;
          if ((static_cast<ULONGLONG>(entry) + e->grainSize) * kSector > e->fileSize) return ERR_VMDK_FILE_DAMAGED;
          ULONGLONG at = (static_cast<ULONGLONG>(entry) + within) * kSector;
          if ((hr = WriteAt(e->file, e->unbuffered, &at, from, m * kSector, &done)) != S_OK) return hr;
          if (done != m * kSector) return kDiskFull;
        }
        left -= m;
        o += m;
        from += static_cast<size_t>(m) * kSector;
      }
    }
    sector += n;
    count -= n;
    data += static_cast<size_t>(n) * kSector;
  }
  return S_OK;
}

HRESULT CVMDKImage::WriteSectorsImpl(ULONG firstSector, ULONG count, const void* data) {
  if (count == 0) return S_OK;
  if (!data) return E_INVALIDARG;
  if (links_.empty()) return S_FALSE;
  ULONGLONG start = firstSector, end = start + count;
  ULONG head = 0, tail = 0;
  for (auto& e : links_[0].extents) {
    ULONGLONG first = e.firstSector, last = first + e.sectorCount;
    if (e.type != kSparse || end <= first || start >= last) continue;
    if (!e.window) return S_FALSE;
    ULONG entry = 0;
    HRESULT hr;
    // A start inside an unallocated grain needs the head of that grain. Example: 128-sector
    // grains, start 130 gives head 2.
    if (start >= first && (start - first) % e.grainSize != 0) {
      if ((hr = GrainEntry(e, (start - first) / e.grainSize, &entry)) != S_OK) return hr;
      if (entry == 0) head = static_cast<ULONG>((start - first) % e.grainSize);
    }
    // An end inside an unallocated grain needs the rest of it, capped at the extent end. Example:
    // end 140 gives tail 116, so sectors 128 to 255 are written as one grain.
    if (end <= last && (end - first) % e.grainSize != 0) {
      if ((hr = GrainEntry(e, (end - first) / e.grainSize, &entry)) != S_OK) return hr;
      if (entry == 0)
        tail = static_cast<ULONG>(std::min<ULONGLONG>(e.grainSize - (end - first) % e.grainSize, last - end));
    }
  }
  if (head == 0 && tail == 0) return WriteRange(start, count, static_cast<const BYTE*>(data));
  if (head > start) return S_FALSE;
  ULONGLONG total = static_cast<ULONGLONG>(head) + count + tail;
  // The widened range must fit a ULONG byte count.
  if (total * kSector > 0xFFFFFFFFull) return E_INVALIDARG;
  auto bytes = static_cast<ULONG>(total * kSector);
  // work_ only grows and is kept for later writes.
  if (workSize_ < bytes) {
    free(work_);
    work_ = AlignedBuffer(bytes);
    workSize_ = work_ ? bytes : 0;
    if (!work_) return E_OUTOFMEMORY;
  }
  // The head and tail sectors are read with ReadSectors around the caller's data, so WriteRange
  // receives whole grains.
  HRESULT hr = ReadSectors(static_cast<ULONG>(start - head), head, work_);
  if (hr != S_OK) return hr;
  memcpy(work_ + static_cast<size_t>(head) * kSector, data, static_cast<size_t>(count) * kSector);
  if ((hr = ReadSectors(static_cast<ULONG>(end), tail, work_ + (static_cast<size_t>(head) + count) * kSector)) != S_OK)
    return hr;
  return WriteRange(start - head, static_cast<ULONG>(total), work_);
}

// Reopens each writable top extent for reading through its kept path and stops at the first
// failure. An extent with no path gives S_FALSE.
HRESULT CVMDKImage::ReopenReadOnly() {
  if (links_.empty()) return S_FALSE;
  for (auto& e : links_[0].extents) {
    if (e.readOnly) continue;
    if (e.path.empty()) return S_FALSE;
    e.file = ReopenForReading(e.file, e.path);
    e.unbuffered = FALSE;
    e.readOnly = 1;
    if (e.file == INVALID_HANDLE_VALUE) return FailOpen(GetLastError());
  }
  return S_OK;
}

HRESULT CVMDKImage::QueryWriteAccess() {
  IQVArchiveVmdkWarnCallback* cb = nullptr;
  // Without the host callback, writing is allowed.
  if (HostAs(IID_IQVArchiveVmdkWarnCallback, &cb) != S_OK) return S_OK;
  HRESULT hr = cb->WarnVmdkWrite();
  cb->Release();
  // Any answer but S_OK from the callback refuses the write as E_ABORT.
  return hr != S_OK ? E_ABORT : S_OK;
}

namespace {
// Factory that builds a CVMDKImage and returns its IQVModuleDiskImage interface.
HRESULT create_vmdk_image(REFCLSID, void** out) { return CreateObject<CVMDKImage, IQVModuleDiskImage>(out); }
}  // namespace

JX_MODULE_CLASS(0x0006, create_vmdk_image);

}  // namespace NVMDK
