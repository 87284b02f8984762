// The engine object: creation (JXModule from JXKrnl's own folder), the library export, the
// module factory and the helpers every job shares.
#include "engine.h"

#include <new>

namespace NQVEngine {

namespace {

// Anchors GetModuleHandleExW's address lookup to this library.
void Anchor() {}

}  // namespace

// Only backslashes count as separators: "C:\a\b.txt" gives "b.txt", a path without one comes back
// whole, and a trailing backslash gives an empty name.
std::u16string FileNameOf(std::u16string_view path) {
  size_t slash = path.rfind(u'\\');
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

// For "C:\a\b\f.txt" with isFolder false the chain is "C:\a\b", "C:\a", "C:"; the walk also stops
// when the only separator left is at index 1, as in a leading "\\".
DWORD CreateFolders(const std::u16string& path, bool isFolder) {
  std::vector<std::u16string> chain;
  if (isFolder) chain.push_back(path);
  std::u16string p = path;
  for (;;) {
    if (!p.empty() && p.back() == u'\\') p.pop_back();
    size_t slash = p.rfind(u'\\');
    if (slash == std::u16string::npos || slash == 1) break;
    p.resize(slash);
    chain.push_back(p);
  }
  DWORD error = 0;
  // Walking the chain backwards creates the outermost folder first; later folders are still tried
  // after a failure, but only the first error is kept.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (GetFileAttributesW(it->c_str()) == INVALID_FILE_ATTRIBUTES && !CreateDirectoryW(it->c_str(), nullptr) &&
        !error)
      error = GetLastError();
  return error;
}

std::u16string UiText(I_QuzCoreUI* ui, const WCHAR* text, const WCHAR* key) {
  WCHAR buffer[260] = {};
  // A failed lookup, an empty answer or a null ui all fall back to the default text.
  if (ui && ui->GetText(text, key, buffer, 260) >= 0 && buffer[0]) return buffer;
  return text;
}

const GUID* WriterClassOf(int format) {
  switch (format) {
    case kFormatQuz:
    case kFormatQuzSfx: return &CLSID_QVArchiveQuz;
    case kFormat7z: return &CLSID_QVArchive7z;
    case kFormatZip: return &CLSID_QVArchiveZip;
    case kFormatIso: return &CLSID_QVCDImage;
    default: return nullptr;
  }
}

const GUID* ReaderClassOf(int type) {
  if (type == kTypeQuz || type == kTypeQuzSfx) return &CLSID_QVArchiveQuz;
  // Every nonzero type other than the two Quz types is read through the 7z class.
  return type ? &CLSID_QVArchive7z : nullptr;
}

HRESULT CreateModule(PFN_QueryInterface factory, REFCLSID classId, REFIID iid, void** out) {
  *out = nullptr;
  IUnknown* object = nullptr;
  HRESULT hr = factory(&classId, reinterpret_cast<void**>(&object));
  // An S_OK with no object becomes E_FAIL; any other result, including other success codes, is
  // passed back unchanged.
  if (hr != S_OK || !object) return hr != S_OK ? hr : E_FAIL;
  hr = object->QueryInterface(iid, out);
  // The factory's reference is dropped here; *out keeps the one QueryInterface added.
  object->Release();
  return hr;
}

bool IsRootEntry(std::u16string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    char16_t c = path[i];
    if (c == u'/' || c == u'\\') continue;
    // A single "." between separators is allowed, but "..", "..." or any other character makes the
    // name an ordinary entry.
    if (c != u'.' || (i + 1 < path.size() && path[i + 1] == u'.')) return false;
  }
  return true;
}

HRESULT LastErrorResult() {
  DWORD e = GetLastError();
  return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
}

// The attributes (with the Unix mode) of an existing file, from a directory search.
DWORD FoundAttributes(const std::u16string& path) {
  WIN32_FIND_DATAW fd;
  HANDLE f = FindFirstFileW(path.c_str(), &fd);
  if (f == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
  FindClose(f);
  return fd.dwFileAttributes;
}

// Puts the finished temporary file in the archive's place: one checked replace; the old
// archive's mode is kept. On failure the temporary goes and the old archive stays.
HRESULT ReplaceArchive(I_QuzCoreUI* ui, const std::u16string& temp, const std::u16string& archive) {
  // The old attributes must be read before the move, which replaces the file they belong to.
  DWORD old = FoundAttributes(archive);
  if (!MoveFileExW(temp.c_str(), archive.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DWORD e = GetLastError();
    DeleteFileW(temp.c_str());
    ui->ReportError(archive.c_str(), e, nullptr, nullptr);
    return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
  }
  if (old != INVALID_FILE_ATTRIBUTES && (old & 0x8000)) SetFileAttributesW(archive.c_str(), old);
  return S_OK;
}

bool RefuseHeldArchive(I_QuzCoreUI* ui, const std::u16string& archive) {
  WCHAR letter = 0;
  if (!FileHeldForWriteBack(archive.c_str(), &letter)) return false;
  std::u16string why = HeldFileReason(letter);
  why[0] = u'I';
  ui->ReportError(archive.c_str(), 0, why.c_str(), nullptr);
  return true;
}

CQuzCore::CQuzCore() {
  HMODULE self = nullptr;
  WCHAR path[260] = {};
  // FROM_ADDRESS with Anchor resolves this library rather than the host program, and
  // UNCHANGED_REFCOUNT means this handle needs no FreeLibrary.
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&Anchor), &self)) {
    DWORD n = GetModuleFileNameW(self, path, 260);
    // A result of 260 means the path was truncated, so no module is loaded.
    if (n > 0 && n < 260) {
      std::u16string p(path, n);
      size_t slash = p.rfind(u'\\');
      if (slash != std::u16string::npos) {
        p.resize(slash + 1);
        p += u"JXModule.dll";
        moduleLibrary = LoadLibraryW(p.c_str());  // may fail: every job then answers E_FAIL
      }
    }
  }
}

void CQuzCore::Destroy() {
  if (moduleLibrary) FreeLibrary(moduleLibrary);
  // The destructor is private, so this is the only way to free the engine; the object must not be
  // touched after the call.
  delete this;
}

PFN_QueryInterface CQuzCore::Factory() const {
  if (!moduleLibrary) return nullptr;
  // Also nullptr when JXModule lacks a "QueryInterface" export.
  return reinterpret_cast<PFN_QueryInterface>(GetProcAddress(moduleLibrary, "QueryInterface"));
}

}  // namespace NQVEngine

extern "C" __attribute__((visibility("default"))) NQVEngine::IQV_QuzCore* GetIQV_QuzCore() {
  auto* none = static_cast<NQVEngine::IQV_QuzCore*>(nullptr);
  // The nothrow new yields nullptr instead of throwing when allocation fails.
  return jx::Guarded([]() -> NQVEngine::IQV_QuzCore* { return new (std::nothrow) NQVEngine::CQuzCore(); }, none,
                     none);
}
