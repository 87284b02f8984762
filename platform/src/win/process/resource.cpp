// Resources: the .jxres section written by jx_embed_resources (cmake/Jextor.cmake).
//
// Section layout, little-endian, every offset from the start of the section:
//   u32 magic "JXRS" (0x5352584A), u32 count,
//   count x { u32 typeId, u32 typeString, u32 nameId, u32 nameString, u32 dataOffset, u32 size }
// An id of 0 means the string (NUL-terminated, upper-cased UTF-8) at the given offset is used;
// an id goes with a string offset of 0. The section is not allocated (never loaded by the
// dynamic loader), so the module's file is mapped read-only and walked through its section
// headers. Every offset and size is checked against the file and the section: a damaged file
// gives ERROR_BAD_EXE_FORMAT.
#include "win/modimage.h"

#include <win/error.h>
#include <win/resource.h>
#include <win/string.h>

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string_view>

namespace win {

namespace detail {

namespace {

constexpr uint32_t kMagic = 0x5352584A;
// The header is the magic plus the count, two u32s, and each entry has six u32 fields, so entry i
// starts at byte 8 + 24 * i (entry 2 at byte 56).
constexpr size_t kHeaderSize = 8;
constexpr size_t kEntrySize = 24;

// Copies through memcpy, so fields at any offset inside the mapped file can be read without an
// aligned access; the value comes out in host byte order.
template <class T>
T load(const BYTE* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

// [offset, offset + length) lies inside [0, total).
bool in_bounds(uint64_t offset, uint64_t length, uint64_t total) { return offset <= total && length <= total - offset; }

// The NUL-terminated string at offset inside a table of the given size.
std::optional<std::string_view> string_at(const BYTE* table, uint64_t size, uint64_t offset) {
  // An offset equal to size is refused too.
  if (offset >= size) return std::nullopt;
  const char* s = reinterpret_cast<const char*>(table + offset);
  // strnlen is capped at the bytes left, so the scan never leaves the table. If no NUL is found
  // there (n equals the remainder), the string is unterminated and refused: with size 10 and
  // offset 7, "ab\0" gives n = 2, but "abc" gives n = 3 = 10 - 7.
  size_t n = strnlen(s, size - offset);
  if (n == size - offset) return std::nullopt;
  return std::string_view(s, n);
}

}  // namespace

// Checks a file before dlopen sees it. Returns 0 for a regular 64-bit ELF whose program header
// table and every PT_LOAD and PT_DYNAMIC file range lie inside the file. Otherwise returns
// ERROR_BAD_EXE_FORMAT, or a Win32 code mapped from the open error.
DWORD check_loadable_file(const std::string& path) {
  // O_NONBLOCK keeps open from waiting on a FIFO; the S_ISREG test below then rejects it.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ERROR_MOD_NOT_FOUND : ErrnoToWin32(errno);
  struct stat st;
  Elf64_Ehdr eh;
  // The && chain stops at the first failure, so eh is inspected only after a full header read. The
  // table size is computed in 64 bits before the bounds test.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pread(fd, &eh, sizeof eh, 0) == sizeof eh &&
            memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
            eh.e_phentsize == sizeof(Elf64_Phdr) && eh.e_phnum > 0 &&
            in_bounds(eh.e_phoff, uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr), static_cast<uint64_t>(st.st_size));
  if (ok) {
    std::vector<Elf64_Phdr> ph(eh.e_phnum);
    size_t bytes = ph.size() * sizeof(Elf64_Phdr);
    ok = pread(fd, ph.data(), bytes, static_cast<off_t>(eh.e_phoff)) == static_cast<ssize_t>(bytes);
    for (size_t i = 0; ok && i < ph.size(); ++i)
      if (ph[i].p_type == PT_LOAD || ph[i].p_type == PT_DYNAMIC)
        ok = in_bounds(ph[i].p_offset, ph[i].p_filesz, static_cast<uint64_t>(st.st_size));
  }
  // The descriptor is closed on every path, whether the checks passed or failed.
  close(fd);
  return ok ? 0 : ERROR_BAD_EXE_FORMAT;
}

// Maps the whole file read-only, then parses it. On any failure it sets *error and returns
// nullptr.
std::shared_ptr<ModuleImage> ModuleImage::Open(const std::string& path, DWORD* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = errno == ENOENT || errno == ENOTDIR ? ERROR_MOD_NOT_FOUND : ErrnoToWin32(errno);
    return nullptr;
  }
  struct stat st;
  // Files smaller than an ELF header are refused, so parse can read the header at base_ without a
  // bounds check.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    close(fd);
    *error = ERROR_BAD_EXE_FORMAT;
    return nullptr;
  }
  void* base = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  // errno is saved because close may overwrite it.
  int mapErr = errno;
  // The mapping stays valid after the descriptor is closed.
  close(fd);
  if (base == MAP_FAILED) {
    *error = ErrnoToWin32(mapErr);
    return nullptr;
  }
  std::shared_ptr<ModuleImage> image(new ModuleImage);
  image->path_ = path;
  image->base_ = static_cast<const BYTE*>(base);
  image->size_ = static_cast<size_t>(st.st_size);
  // The image already owns base_, so when parse fails the destructor unmaps the file.
  if (!image->parse(error)) return nullptr;
  return image;
}

ModuleImage::~ModuleImage() {
  if (base_) munmap(const_cast<BYTE*>(base_), size_);
}

// Accepts only the address of an element's start inside entries_, so an HRSRC not taken from this
// image is refused. With 3 entries of size S, first + 2S passes but first + S + 1 fails.
bool ModuleImage::Owns(const void* p) const {
  auto v = reinterpret_cast<uintptr_t>(p);
  auto first = reinterpret_cast<uintptr_t>(entries_.data());
  return !entries_.empty() && v >= first && v < first + entries_.size() * sizeof(ResourceEntry) &&
         (v - first) % sizeof(ResourceEntry) == 0;
}

bool ModuleImage::parse(DWORD* error) {
  *error = ERROR_BAD_EXE_FORMAT;
  const uint64_t fileSize = size_;
  auto eh = load<Elf64_Ehdr>(base_);
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_ident[EI_VERSION] != EV_CURRENT)
    return false;
  // A file without section headers parses successfully, with hasSection_ left false.
  if (eh.e_shoff == 0) return true;  // no section headers: no resources
  if (eh.e_shentsize != sizeof(Elf64_Shdr)) return false;
  // Only section 0 is bounds-checked here, because it may hold the real section count or
  // string-table index.
  if (!in_bounds(eh.e_shoff, sizeof(Elf64_Shdr), fileSize)) return false;
  auto section = [&](uint64_t i) { return load<Elf64_Shdr>(base_ + eh.e_shoff + i * sizeof(Elf64_Shdr)); };

  // Counts too large for the header live in section 0.
  uint64_t count = eh.e_shnum;
  // When e_shnum is 0, the section count is stored in sh_size of section 0.
  if (count == 0) count = section(0).sh_size;
  // Caps count at the headers that fit after e_shoff, which keeps every section(i) read inside the
  // file. A 4096-byte file with e_shoff 4000 allows one 64-byte header.
  if (count > (fileSize - eh.e_shoff) / sizeof(Elf64_Shdr)) return false;
  uint64_t strIndex = eh.e_shstrndx;
  // SHN_XINDEX means the string-table index is stored in sh_link of section 0.
  if (strIndex == SHN_XINDEX) strIndex = section(0).sh_link;
  if (strIndex == SHN_UNDEF || strIndex >= count) return false;
  Elf64_Shdr strtab = section(strIndex);
  if (strtab.sh_type != SHT_STRTAB || !in_bounds(strtab.sh_offset, strtab.sh_size, fileSize)) return false;
  const BYTE* names = base_ + strtab.sh_offset;

  const BYTE* dir = nullptr;
  uint64_t dirSize = 0;
  // Section 0 is the reserved null entry, so the scan starts at 1. The first section named .jxres
  // is used; any name offset outside the string table fails the whole parse.
  for (uint64_t i = 1; i < count; ++i) {
    Elf64_Shdr sh = section(i);
    auto name = string_at(names, strtab.sh_size, sh.sh_name);
    if (!name) return false;
    if (*name != ".jxres") continue;
    // A SHT_NOBITS section has no bytes in the file to read.
    if (sh.sh_type == SHT_NOBITS || !in_bounds(sh.sh_offset, sh.sh_size, fileSize)) return false;
    dir = base_ + sh.sh_offset;
    dirSize = sh.sh_size;
    break;
  }
  // A file without the section is valid and simply has no resources.
  if (!dir) return true;

  if (dirSize < kHeaderSize || load<uint32_t>(dir) != kMagic) return false;
  uint64_t entries = load<uint32_t>(dir + 4);
  // Division keeps the fit test from overflowing: a dirSize of 56 allows (56 - 8) / 24 = 2
  // entries.
  if (entries > (dirSize - kHeaderSize) / kEntrySize) return false;
  std::vector<ResourceEntry> parsed;
  parsed.reserve(entries);
  for (uint64_t i = 0; i < entries; ++i) {
    const BYTE* e = dir + kHeaderSize + i * kEntrySize;
    ResourceEntry r{};
    // One of id and string, never both or neither.
    auto key = [&](uint32_t id, uint32_t offset, DWORD* outId, std::u16string* outName) {
      // Exactly one of id and offset must be nonzero.
      if ((id == 0) == (offset == 0)) return false;
      if (id) {
        // Ids are kept to 16 bits, the same range that key_of accepts.
        if (id > 0xFFFF) return false;
        *outId = id;
        return true;
      }
      // String offsets are relative to the section start and are bounded by its size.
      auto s = string_at(dir, dirSize, offset);
      if (!s || s->empty()) return false;
      *outName = Utf8ToUtf16(*s);
      return true;
    };
    if (!key(load<uint32_t>(e), load<uint32_t>(e + 4), &r.typeId, &r.typeName) ||
        !key(load<uint32_t>(e + 8), load<uint32_t>(e + 12), &r.nameId, &r.name))
      return false;
    uint32_t dataOffset = load<uint32_t>(e + 16);
    r.size = load<uint32_t>(e + 20);
    // The data must lie inside the section; a size of 0 is allowed.
    if (!in_bounds(dataOffset, r.size, dirSize)) return false;
    r.data = dir + dataOffset;
    parsed.push_back(std::move(r));
  }
  // entries_ is set only after every entry has passed its checks.
  entries_ = std::move(parsed);
  hasSection_ = true;
  return true;
}

}  // namespace detail

namespace {

// A nonzero id makes a numeric key. Otherwise name views the caller's string, which must outlive
// the Key.
struct Key {
  DWORD id = 0;
  std::u16string_view name;
};

// An id (MAKEINTRESOURCEW or "#123") or a string.
Key key_of(LPCWSTR p) {
  // IS_INTRESOURCE values are ids carried in the pointer itself.
  if (IS_INTRESOURCE(p)) return {static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)), {}};
  std::u16string_view s(p, wcslen(p));
  if (s.size() > 1 && s[0] == u'#') {
    DWORD id = 0;
    bool digits = true;
    for (WCHAR c : s.substr(1)) {
      // The id > 0xFFFF test stops accumulation before a DWORD can overflow. "#65536" still leaves
      // the loop with id 65536, fails the range check and becomes a name.
      if (c < u'0' || c > u'9' || id > 0xFFFF) {
        digits = false;
        break;
      }
      id = id * 10 + (c - u'0');
    }
    if (digits && id > 0 && id <= 0xFFFF) return {id, {}};
  }
  // Anything else, including "#", "#0" or "#12a", is matched as a name.
  return {0, s};
}

bool matches(const Key& k, DWORD id, const std::u16string& name) {
  // A numeric key matches only an equal id; a name key matches only named entries, compared
  // without regard to case.
  if (k.id) return id == k.id;
  return id == 0 && !k.name.empty() && EqualsNoCase(k.name, name);
}

// Scans entries in section order, and the first entry matching both type and name wins. The error
// says whether any entry had the type.
HRSRC find_resource(HMODULE module, LPCWSTR type, LPCWSTR name) {
  auto image = detail::image_of_module(module);
  if (!image) return nullptr;
  if (!image->HasResources()) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  Key t = key_of(type), n = key_of(name);
  bool typeFound = false;
  for (const auto& e : image->Entries()) {
    if (!matches(t, e.typeId, e.typeName)) continue;
    typeFound = true;
    // The HRSRC is the entry's address inside the image's vector, which Owns checks later.
    if (matches(n, e.nameId, e.name)) return const_cast<detail::ResourceEntry*>(&e);
  }
  SetLastError(typeFound ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
  return nullptr;
}

// The entry behind an HRSRC of this module, or nullptr with the last error set.
const detail::ResourceEntry* entry_of(HMODULE module, HRSRC resource, std::shared_ptr<detail::ModuleImage>* keep) {
  auto image = detail::image_of_module(module);
  if (!image) return nullptr;
  if (!resource || !image->Owns(resource)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  *keep = std::move(image);
  return static_cast<const detail::ResourceEntry*>(resource);
}

}  // namespace

// Its arguments come name before type, so they are reordered for find_resource.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) { return find_resource(module, type, name); }

// The language argument is ignored.
HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD) { return find_resource(module, type, name); }

HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
  std::shared_ptr<detail::ModuleImage> keep;
  const auto* e = entry_of(module, resource, &keep);
  // The handle points into the read-only mapping, and LockResource returns it unchanged.
  return e ? const_cast<BYTE*>(e->data) : nullptr;
}

LPVOID LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE module, HRSRC resource) {
  std::shared_ptr<detail::ModuleImage> keep;
  const auto* e = entry_of(module, resource, &keep);
  return e ? e->size : 0;
}

// No per-resource memory is allocated, so there is nothing to release.
BOOL FreeResource(HGLOBAL) { return FALSE; }

}  // namespace win
