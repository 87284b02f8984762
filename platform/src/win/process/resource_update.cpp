// BeginUpdateResourceW / UpdateResourceW / EndUpdateResourceW and EnumResourceNamesW.
//
// An update rebuilds the .jxres directory (layout in resource.cpp) and writes it behind the
// rest of the file; the section header is pointed at it. When the old directory already lay
// behind everything else it is overwritten and the file cut, so repeated updates do not grow the
// file. The program's loaded segments are never touched, so it still runs.
#include "win/modimage.h"
#include "win/handle_internal.h"
#include "win/file_internal.h"
#include "win/pathmap.h"

#include <win/error.h>
#include <win/resource.h>
#include <win/string.h>

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace win {

namespace {

struct Resource {
  DWORD typeId = 0;
  std::u16string typeName;  // upper-cased
  DWORD nameId = 0;
  std::u16string name;
  std::vector<BYTE> data;
};

class ResourceUpdate : public detail::KernelObject {
 public:
  detail::ObjectKind Kind() const override { return detail::ObjectKind::Other; }
  std::string native;
  std::vector<Resource> resources;
  std::mutex lock;
};

// An id or an upper-cased name, as the directory stores keys.
bool key_of(LPCWSTR p, DWORD* id, std::u16string* name) {
  *id = 0;
  name->clear();
  if (!p) return false;
  // Integer resources arrive as small pointer values. Id 0 is rejected, so a valid key never has
  // both id 0 and an empty name.
  if (IS_INTRESOURCE(p)) {
    *id = static_cast<DWORD>(reinterpret_cast<uintptr_t>(p));
    return *id != 0;
  }
  std::u16string s(p);
  if (s.empty()) return false;
  // "#" followed by decimal digits gives an id, so "#42" yields id 42. A non-digit, a zero or a
  // value above 0xFFFF falls through, and the whole string, "#" included, becomes an upper-cased
  // name.
  if (s.size() > 1 && s[0] == u'#') {
    DWORD v = 0;
    bool digits = true;
    for (size_t i = 1; i < s.size() && digits; ++i) {
      // Digits stop counting once v exceeds 0xFFFF, so the multiply cannot overflow. For
      // "#700000", v reaches 70000 at the sixth digit, that digit fails the check, and the string
      // is kept as a name.
      digits = s[i] >= u'0' && s[i] <= u'9' && v <= 0xFFFF;
      v = v * 10 + (s[i] - u'0');
    }
    if (digits && v > 0 && v <= 0xFFFF) {
      *id = v;
      return true;
    }
  }
  // Only ASCII a–z are upper-cased, so names match case-insensitively only for those letters.
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  *name = s;
  return true;
}

// Stores a 32-bit value in host byte order at byte offset at. The vector must already reach at
// least at + 4.
void put32(std::vector<BYTE>* out, size_t at, uint32_t v) { memcpy(out->data() + at, &v, 4); }

// The directory's bytes: header, entries, strings, then each resource's data 16-aligned.
std::vector<BYTE> build_directory(const std::vector<Resource>& rs) {
  // The header is the magic word and the resource count. Each 24-byte entry holds type id, type
  // string offset, name id, name string offset, data offset and data size, all offsets counted
  // from the directory's start.
  std::vector<BYTE> out(8 + 24 * rs.size());
  put32(&out, 0, 0x5352584A);
  put32(&out, 4, static_cast<uint32_t>(rs.size()));
  // Appends a NUL-terminated UTF-8 copy after everything written so far and returns its offset.
  // The entry table was sized up front, so strings always follow it.
  auto add_string = [&](const std::u16string& s) {
    uint32_t at = static_cast<uint32_t>(out.size());
    std::string u = Utf16ToUtf8(s);
    out.insert(out.end(), u.begin(), u.end());
    out.push_back(0);
    return at;
  };
  for (size_t i = 0; i < rs.size(); ++i) {
    size_t e = 8 + 24 * i;
    put32(&out, e, rs[i].typeId);
    // A zero id means the key is a name. Only then is a string stored; otherwise the string offset
    // is 0.
    put32(&out, e + 4, rs[i].typeId ? 0 : add_string(rs[i].typeName));
    put32(&out, e + 8, rs[i].nameId);
    put32(&out, e + 12, rs[i].nameId ? 0 : add_string(rs[i].name));
  }
  for (size_t i = 0; i < rs.size(); ++i) {
    // Rounds up to a multiple of 16 before each data block. A directory ending at 45 puts its
    // first block at (45 + 15) & ~15 = 48.
    out.resize((out.size() + 15) & ~size_t{15});
    put32(&out, 8 + 24 * i + 16, static_cast<uint32_t>(out.size()));
    put32(&out, 8 + 24 * i + 20, static_cast<uint32_t>(rs[i].data.size()));
    out.insert(out.end(), rs[i].data.begin(), rs[i].data.end());
  }
  return out;
}

// Reads the whole file from offset 0 up to the size fstat reports. EINTR is retried, while an
// error or an early end of file fails.
bool read_all(int fd, std::vector<BYTE>* bytes) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  bytes->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes->size()) {
    ssize_t n = pread(fd, bytes->data() + done, bytes->size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes size bytes at offset at, retrying EINTR and continuing after partial writes. Any error or
// zero-byte write fails.
bool write_all(int fd, const BYTE* data, size_t size, uint64_t at) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes the directory into the file at native; false with the last error set.
bool write_directory(const std::string& native, const std::vector<BYTE>& dir) {
  int fd = open(native.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  std::vector<BYTE> file;
  bool ok = read_all(fd, &file);
  Elf64_Ehdr eh{};
  if (ok) ok = file.size() >= sizeof eh;
  if (ok) memcpy(&eh, file.data(), sizeof eh);
  // These checks cover only what the indexing below relies on: a 64-bit ELF whose whole section
  // header table and string-table index lie inside the file.
  ok = ok && memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
       eh.e_shentsize == sizeof(Elf64_Shdr) && eh.e_shnum > 0 && eh.e_shstrndx < eh.e_shnum &&
       eh.e_shoff <= file.size() && uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr) <= file.size() - eh.e_shoff;
  if (!ok) {
    close(fd);
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return false;
  }
  // Copies header i out of the buffer. Callers pass i < e_shnum, which the check above keeps in
  // range.
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    memcpy(&sh, file.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
    return sh;
  };
  Elf64_Shdr strtab = section(eh.e_shstrndx);
  int target = -1;
  // Everything but the directory: headers, tables, segments and the other sections.
  uint64_t others = std::max<uint64_t>(sizeof eh, eh.e_shoff + uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr));
  if (eh.e_phoff && eh.e_phoff <= file.size())
    others = std::max<uint64_t>(others, eh.e_phoff + uint64_t{eh.e_phnum} * eh.e_phentsize);
  for (size_t i = 0; i < eh.e_phnum && eh.e_phoff + (i + 1) * sizeof(Elf64_Phdr) <= file.size(); ++i) {
    Elf64_Phdr ph;
    memcpy(&ph, file.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    others = std::max<uint64_t>(others, ph.p_offset + ph.p_filesz);
  }
  // Index 0 is the null section. Only the first section named .jxres is the target; any later one
  // counts with the others.
  for (size_t i = 1; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh = section(i);
    // Comparing 7 bytes includes the terminating NUL, so a name such as ".jxresX" does not match.
    bool named = strtab.sh_offset + sh.sh_name < file.size() &&
                 strncmp(reinterpret_cast<const char*>(file.data() + strtab.sh_offset + sh.sh_name), ".jxres", 7) == 0;
    if (named && target < 0) {
      target = static_cast<int>(i);
      continue;
    }
    // SHT_NOBITS sections take no file space, so their offsets are ignored.
    if (sh.sh_type != SHT_NOBITS) others = std::max<uint64_t>(others, sh.sh_offset + sh.sh_size);
  }
  if (target < 0) {
    close(fd);
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return false;
  }
  Elf64_Shdr sh = section(static_cast<size_t>(target));
  // Old directory behind everything else: replaced in place; else the new one goes at the end.
  uint64_t at = sh.sh_offset >= others ? others : file.size();
  at = (at + 15) & ~uint64_t{15};
  sh.sh_offset = at;
  sh.sh_size = dir.size();
  // The data is written first, then the header pointing at it. The truncate comes last and drops
  // any tail left by a longer old directory.
  ok = write_all(fd, dir.data(), dir.size(), at) &&
       write_all(fd, reinterpret_cast<const BYTE*>(&sh), sizeof sh, eh.e_shoff + target * sizeof sh) &&
       ftruncate(fd, static_cast<off_t>(at + dir.size())) == 0;
  // errno is kept before close can overwrite it. A failing close is reported only when everything
  // before it succeeded.
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) SetLastErrorFromErrno(err);
  return ok;
}

}  // namespace

// Without deleteExisting, each existing entry's bytes are copied into the list. The list is the
// complete set that EndUpdateResourceW writes, replacing the old directory.
HANDLE BeginUpdateResourceW(LPCWSTR fileName, BOOL deleteExisting) {
  std::string native;
  if (!detail::map_path(fileName, &native, false)) return nullptr;
  DWORD error = 0;
  auto image = detail::ModuleImage::Open(native, &error);
  if (!image) {
    SetLastError(error);
    return nullptr;
  }
  auto update = std::make_shared<ResourceUpdate>();
  update->native = native;
  if (!deleteExisting) {
    for (const auto& e : image->Entries()) {
      Resource r;
      r.typeId = e.typeId;
      r.typeName = e.typeName;
      r.nameId = e.nameId;
      r.name = e.name;
      r.data.assign(e.data, e.data + e.size);
      update->resources.push_back(std::move(r));
    }
  }
  return detail::alloc_handle(update);
}

// The language argument is ignored. Keys compare exactly on id and upper-cased name, so one
// resource per type and name is kept.
BOOL UpdateResourceW(HANDLE handle, LPCWSTR type, LPCWSTR name, WORD, LPVOID data, DWORD size) {
  auto update = detail::lookup_handle_as<ResourceUpdate>(handle, detail::ObjectKind::Other);
  if (!update) return FALSE;
  Resource r;
  if (!key_of(type, &r.typeId, &r.typeName) || !key_of(name, &r.nameId, &r.name) || (!data && size)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard g(update->lock);
  auto& rs = update->resources;
  auto same = [&](const Resource& o) {
    return o.typeId == r.typeId && o.typeName == r.typeName && o.nameId == r.nameId && o.name == r.name;
  };
  auto it = std::find_if(rs.begin(), rs.end(), same);
  // Null data with size 0 deletes the matching resource. Finding no match still returns TRUE.
  if (!data) {
    if (it != rs.end()) rs.erase(it);
    return TRUE;
  }
  r.data.assign(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + size);
  // A replaced resource keeps its position and a new one is appended, so directory order follows
  // first insertion.
  if (it != rs.end()) *it = std::move(r);
  else rs.push_back(std::move(r));
  return TRUE;
}

// The handle is closed in every case. With discard set, the file is never opened.
BOOL EndUpdateResourceW(HANDLE handle, BOOL discard) {
  auto update = detail::lookup_handle_as<ResourceUpdate>(handle, detail::ObjectKind::Other);
  if (!update) return FALSE;
  BOOL ok = TRUE;
  if (!discard) {
    std::lock_guard g(update->lock);
    ok = write_directory(update->native, build_directory(update->resources)) ? TRUE : FALSE;
  }
  // The write's error is saved and restored around CloseHandle, so on failure the caller sees it.
  DWORD error = GetLastError();
  CloseHandle(handle);
  if (!ok) SetLastError(error);
  return ok;
}

BOOL EnumResourceNamesW(HMODULE module, LPCWSTR type, ENUMRESNAMEPROCW proc, LONG_PTR param) {
  if (!proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto image = detail::image_of_module(module);
  if (!image) return FALSE;
  DWORD typeId = 0;
  std::u16string typeName;
  if (!key_of(type, &typeId, &typeName)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool any = false;
  for (const auto& e : image->Entries()) {
    if (e.typeId != typeId || e.typeName != typeName) continue;
    any = true;
    // The name string lives only for this iteration, so its pointer is valid only during the
    // callback.
    std::u16string name = e.name;
    LPWSTR n = e.nameId ? MAKEINTRESOURCEW(e.nameId) : name.data();
    // A callback returning FALSE stops the walk, and the call still succeeds.
    if (!proc(module, type, n, param)) return TRUE;
  }
  // A type with no entries fails with ERROR_RESOURCE_TYPE_NOT_FOUND, even when the module has
  // other resources.
  if (!any) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

}  // namespace win
