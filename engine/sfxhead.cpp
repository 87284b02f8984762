// The self-extractor head: the stub carried as resource "SFX_EXE" 101, its icon, logo and
// manifest replaced through the resource update calls, then the overlay record at the end of
// the program image. The overlay is written last: every resource update moves that end.
#include "engine.h"

#include <quzformat.h>

#include <win/resource.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace NQVEngine {

namespace {

// Has no body; only its address is used, as a point inside this module for SelfModule.
void SfxHeadAnchor() {}

// Finds the module that holds this code, which may be a library rather than the running program,
// so the stub is taken from wherever it was linked in. The unchanged-refcount flag means the
// handle needs no FreeLibrary; on failure the result stays nullptr.
HMODULE SelfModule() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&SfxHeadAnchor), &self);
  return self;
}

// The whole of a file that must exist and be writable (a read-only file changes nothing).
bool ReadWritableFile(const WCHAR* path, std::vector<BYTE>* bytes) {
  if (!path || !*path) return false;
  HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size;
  // Empty files and files of 256 MiB or more are refused; the cap also keeps the size inside the
  // DWORD that ReadFile takes.
  bool ok = GetFileSizeEx(h, &size) && size.QuadPart > 0 && size.QuadPart < 0x10000000;
  if (ok) {
    bytes->resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    ok = ReadFile(h, bytes->data(), static_cast<DWORD>(bytes->size()), &got, nullptr) && got == bytes->size();
  }
  CloseHandle(h);
  return ok;
}

// Little-endian reads, the byte order of icon files and group-icon resources; callers check the
// bounds before reading.
uint16_t Get16(const BYTE* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Enumeration callback that inserts each numeric RT_ICON id into the std::set passed as param.
// String names are skipped, and returning TRUE keeps the enumeration going.
BOOL CollectIconId(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) {
  if (IS_INTRESOURCE(name)) reinterpret_cast<std::set<DWORD>*>(param)->insert(static_cast<DWORD>(reinterpret_cast<uintptr_t>(name)));
  return TRUE;
}

// A resource of the program file as bytes; false when it has none.
bool ReadResource(const WCHAR* target, LPCWSTR type, LPCWSTR name, std::vector<BYTE>* out, std::set<DWORD>* iconIds) {
  // Loaded as a data file, the target's resources can be read without running or relocating it. It
  // is freed before returning, so the update calls that follow can rewrite the file.
  HMODULE data = LoadLibraryExW(target, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!data) return false;
  if (iconIds) EnumResourceNamesW(data, RT_ICON, CollectIconId, reinterpret_cast<LONG_PTR>(iconIds));
  // Only language 1033 is looked up, the same language every update below writes.
  HRSRC r = FindResourceExW(data, type, name, 1033);
  bool ok = r != nullptr;
  if (ok) {
    const BYTE* p = static_cast<const BYTE*>(LockResource(LoadResource(data, r)));
    DWORD size = SizeofResource(data, r);
    ok = p != nullptr;
    if (ok) out->assign(p, p + size);
  }
  FreeLibrary(data);
  return ok;
}

void ReplaceIcon(const WCHAR* target, const WCHAR* iconFile) {
  std::vector<BYTE> ico;
  if (!ReadWritableFile(iconFile, &ico) || ico.size() < 6) return;
  std::set<DWORD> existing;
  std::vector<BYTE> group;
  std::set<DWORD> s;  // the images the old group names
  // A group entry is 14 bytes after the 6-byte header, with its image id at byte 12. Entries that
  // would run past the resource are not read. s ends up holding the ids the old group names, and
  // the new images get these ids first.
  if (ReadResource(target, RT_GROUP_ICON, MAKEINTRESOURCEW(128), &group, &existing) && group.size() >= 6) {
    size_t n = Get16(group.data() + 4);
    for (size_t i = 0; i < n && 6 + 14 * (i + 1) <= group.size(); ++i) s.insert(Get16(group.data() + 6 + 14 * i + 12));
  }
  size_t count = Get16(ico.data() + 4);
  // An icon-file entry is 16 bytes: the same first 12 bytes as a group entry, then a 4-byte size
  // at 8 and a 4-byte offset at 12 in place of the 2-byte id.
  if (count == 0 || 6 + 16 * count > ico.size()) return;
  // Every image must lie inside the icon file.
  for (size_t i = 0; i < count; ++i) {
    const BYTE* e = ico.data() + 6 + 16 * i;
    // Widened to 64 bits so that offset plus size cannot wrap before the comparison.
    uint64_t size = Get32(e + 8), offset = Get32(e + 12);
    if (size == 0 || offset > ico.size() || size > ico.size() - offset) return;
  }
  HANDLE update = BeginUpdateResourceW(target, FALSE);
  if (!update) return;
  std::vector<BYTE> dir(ico.begin(), ico.begin() + 6);
  std::vector<DWORD> ids;
  DWORD next = 1;
  // Ids go out lowest old id first, then the lowest ids that no RT_ICON in the file uses. Example:
  // the old group names 1 and 2, the file holds 1, 2 and 3, and the new icon has 4 images; they
  // get 1, 2, 4 and 5.
  for (size_t i = 0; i < count; ++i) {
    DWORD id;
    if (!s.empty()) {
      id = *s.begin();
      s.erase(s.begin());
    } else {
      while (existing.count(next)) ++next;
      id = next++;
    }
    ids.push_back(id);
    const BYTE* e = ico.data() + 6 + 16 * i;
    dir.insert(dir.end(), e, e + 12);
    // The 16-bit id takes the place of the 4-byte offset, so the 12 copied bytes plus the id form
    // a 14-byte group entry.
    dir.push_back(static_cast<BYTE>(id));
    dir.push_back(static_cast<BYTE>(id >> 8));
  }
  bool ok = UpdateResourceW(update, RT_GROUP_ICON, MAKEINTRESOURCEW(128), 1033, dir.data(), static_cast<DWORD>(dir.size()));
  for (size_t i = 0; ok && i < count; ++i) {
    const BYTE* e = ico.data() + 6 + 16 * i;
    ok = UpdateResourceW(update, RT_ICON, MAKEINTRESOURCEW(ids[i]), 1033, ico.data() + Get32(e + 12), Get32(e + 8));
  }
  // Old images the new group no longer names are deleted with null data and size zero. For
  // example, a 1-image icon replacing a 3-image group frees ids 2 and 3.
  for (DWORD surplus : s) UpdateResourceW(update, RT_ICON, MAKEINTRESOURCEW(surplus), 1033, nullptr, 0);
  // If any update failed, the whole batch is discarded and the target stays as it was.
  EndUpdateResourceW(update, ok ? FALSE : TRUE);
}

void ReplaceLogo(const WCHAR* target, const WCHAR* logoFile) {
  std::vector<BYTE> logo, old;
  if (!ReadWritableFile(logoFile, &logo)) return;
  // The logo is replaced only when the stub already carries SFXJPG 206; the old bytes themselves
  // are not used.
  if (!ReadResource(target, u"SFXJPG", MAKEINTRESOURCEW(206), &old, nullptr)) return;
  HANDLE update = BeginUpdateResourceW(target, FALSE);
  if (!update) return;
  bool ok = UpdateResourceW(update, u"SFXJPG", MAKEINTRESOURCEW(206), 1033, logo.data(), static_cast<DWORD>(logo.size()));
  EndUpdateResourceW(update, ok ? FALSE : TRUE);
}

void RequireAdministrator(const WCHAR* target) {
  std::vector<BYTE> manifest;
  if (!ReadResource(target, RT_MANIFEST, MAKEINTRESOURCEW(1), &manifest, nullptr)) return;
  std::string text(manifest.begin(), manifest.end());
  // Only the first quoted asInvoker is changed, and 11 is its length with the quotes. A manifest
  // without it is left as it is.
  size_t at = text.find("\"asInvoker\"");
  if (at == std::string::npos) return;
  text.replace(at, 11, "\"requireAdministrator\"");
  HANDLE update = BeginUpdateResourceW(target, FALSE);
  if (!update) return;
  bool ok = UpdateResourceW(update, RT_MANIFEST, MAKEINTRESOURCEW(1), 1033, text.data(), static_cast<DWORD>(text.size()));
  EndUpdateResourceW(update, ok ? FALSE : TRUE);
}

void WriteOverlay(const WCHAR* target, QuzSfxSettings* settings) {
  // Sharing is read-only, so no other writer can move the file's end while the overlay is placed.
  HANDLE h = CreateFileW(target, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  uint64_t e = 0;
  // Anything after the reported head end is overwritten, then cut off by SetEndOfFile, so the
  // overlay ends the file.
  if (quz::SelfExtractorHeadEnd(HandleInFile(h).get(), &e) == S_OK) {
    quz::QuzSfxOverlay overlay;
    overlay.extractPath = std::u16string(settings->extractPath, win::wcslen(settings->extractPath));
    overlay.setupProgram = std::u16string(settings->setupProgram, win::wcslen(settings->setupProgram));
    std::vector<uint8_t> bytes = overlay.Bytes();
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(e);
    DWORD written = 0;
    // archiveOffset is set only when the seek, the write and the truncation all succeed. It is the
    // head end plus the overlay's length, which is where the archive is to follow.
    if (SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
        WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size() &&
        SetEndOfFile(h))
      settings->archiveOffset = static_cast<DWORD>(e + bytes.size());
  }
  CloseHandle(h);
}

}  // namespace

bool WriteSelfExtractorHead(const WCHAR* target, QuzSfxSettings* settings) {
  // Index 259 of each of the four paths is forced to NUL, so wcslen and the later readers stop
  // inside the fields even if the caller left them unterminated.
  settings->extractPath[259] = settings->setupProgram[259] = settings->iconFile[259] = settings->logoFile[259] = 0;
  if (GetFileAttributesW(target) != INVALID_FILE_ATTRIBUTES) DeleteFileW(target);
  HANDLE h = CreateFileW(target, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  HMODULE self = SelfModule();
  // FindResourceW takes the name before the type: name 101, type SFX_EXE.
  HRSRC r = self ? FindResourceW(self, MAKEINTRESOURCEW(101), u"SFX_EXE") : nullptr;
  const void* stub = r ? LockResource(LoadResource(self, r)) : nullptr;
  DWORD size = r ? SizeofResource(self, r) : 0;
  DWORD written = 0;
  // A missing or empty stub resource returns false and leaves an empty target.
  bool ok = stub && size && WriteFile(h, stub, size, &written, nullptr) && written == size && SetEndOfFile(h);
  CloseHandle(h);
  if (!ok) return false;
  // The handle is closed first because each step below reopens the file by path. None of these
  // steps reports failure, so true means only that the stub was written.
  ReplaceIcon(target, settings->iconFile);
  ReplaceLogo(target, settings->logoFile);
  if (settings->requireAdministrator) RequireAdministrator(target);
  WriteOverlay(target, settings);
  // A program runs only with its execute bits.
  SetFileAttributesW(target, FILE_ATTRIBUTE_ARCHIVE | 0x8000 | (0755u << 16));
  return true;
}

}  // namespace NQVEngine
