/*
 * Builds the text of a shell info tip for an archive by driving an archive module through its
 * query entry. CreateArchiveObject asks the entry for a Quz or 7z object, hands it a CShellOpen
 * callback and collects its read and base interfaces into an OpenedArchive, whose destructor
 * releases whatever was filled. BuildInfoTip then opens the file and either returns a fixed
 * failure text, chosen by whether the callback saw a password request, or lists type, date, size,
 * item count and up to ten item paths. Each label passes through an optional Lookup that can
 * replace its English text.
 */
#include "tip.h"

#include <ui/shellinfo.h>
#include <win/codepage.h>
#include <win/file.h>
#include <win/module.h>
#include <win/names.h>
#include <win/time.h>

#include <cstdio>
#include <cstring>

namespace sennet {

using namespace NQVModule;

namespace {

std::u16string widen(const char* s) { return std::u16string(s, s + std::strlen(s)); }

// The English text is the default; a lookup that finds no entry leaves it as is, and an empty
// lookup is never called.
std::u16string text_of(const Lookup& lookup, const WCHAR* key, const WCHAR* english) {
  std::u16string t = english;
  if (lookup) lookup(key, &t);
  return t;
}

// Compares from the last dot, ignoring case, so "a.QUZ" matches, "a.quz.zip" gives ".zip", and a
// path without a dot is not Quz.
bool ends_with_quz(const std::u16string& path) {
  size_t dot = path.rfind(u'.');
  return dot != std::u16string::npos && shellplug::SameText(std::u16string_view(path).substr(dot), u".quz");
}

}  // namespace

HRESULT CShellOpen::QueryInterface(REFIID riid, void** out) {
  // Only the three callback interfaces are served; other identifiers go to the shared answer
  // table.
  return jx::QueryInterfaceFromTable(this, riid, out,
                                     {{&IID_IQVArchiveBaseCallback, static_cast<IQVArchiveBaseCallback*>(this)},
                                      {&IID_IQVArchivePasswordCallback, static_cast<IQVArchivePasswordCallback*>(this)},
                                      {&IID_IQVArchiveExtractCallback, static_cast<IQVArchiveExtractCallback*>(this)}},
                                     jx::kCallbackAnswers);
}

HRESULT CShellOpen::GetPassword(IUnknown* source, BSTR* password) {
  // Recording E_NOTIMPL lets BuildInfoTip tell an archive that asked for a password from one that
  // just failed to open; the password itself is never written.
  passwordResult_ = E_NOTIMPL;
  return E_NOTIMPL;
}

HRESULT CShellOpen::WriteData(const void* data, ULONG size, ULONG* processed) {
  // Reports every byte as taken but aborts, so the module stops before extracting anything.
  if (processed) *processed = size;
  return E_ABORT;
}

std::u16string FormatTipSize(uint64_t size) {
  // Thresholds are strict, so exactly 1024 bytes prints "1024 B"; 12800 gives 12800 / 1024 =
  // "12.50 KB"; "%.2d" pads 7 to "07".
  char text[64];
  if (size > 1073741824ull)
    std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(size) / 1073741824.0);
  else if (size > 1048576ull)
    std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(size) / 1048576.0);
  else if (size > 1024ull)
    std::snprintf(text, sizeof text, "%.2f KB", static_cast<double>(size) / 1024.0);
  else
    std::snprintf(text, sizeof text, "%.2d B", static_cast<int>(size));
  return widen(text);
}

bool NeedsFullNameLine(std::u16string_view name) {
  // With a null buffer the call returns the bytes the name needs in the ANSI code page, so one
  // name can pass under one page and not another; an empty name gives 0.
  int bytes = WideCharToMultiByte(CP_ACP, 0, name.data(), static_cast<int>(name.size()), nullptr, 0, nullptr, nullptr);
  return bytes > 12;
}

OpenedArchive::~OpenedArchive() {
  // Each pointer is checked, so an object left half-filled by a failing CreateArchiveObject
  // releases only what it holds.
  if (read) read->Release();
  if (base) base->Release();
  if (object) object->Release();
  if (callback) callback->Release();
}

PFN_QueryInterface ModuleEntry(HMODULE module) {
  // A null module yields null without a lookup.
  return module ? reinterpret_cast<PFN_QueryInterface>(GetProcAddress(module, "QueryInterface")) : nullptr;
}

HRESULT CreateArchiveObject(PFN_QueryInterface entry, const GUID& classId, OpenedArchive* out) {
  if (!entry) return E_FAIL;
  void* object = nullptr;
  // Any result other than S_OK, S_FALSE included, ends the call with that result.
  HRESULT hr = entry(&classId, &object);
  if (hr != S_OK) return hr;
  if (!object) return E_FAIL;
  // Stored before the next query so the OpenedArchive destructor releases it if a later step
  // fails.
  out->object = static_cast<IUnknown*>(object);
  IQVModuleCallback* cb = nullptr;
  hr = out->object->QueryInterface(IID_IQVModuleCallback, reinterpret_cast<void**>(&cb));
  if (FAILED(hr)) return hr;
  out->callback = jx::NewObject<CShellOpen>();
  // The module now reports through the CShellOpen; the temporary module-callback reference is
  // dropped, while out->callback keeps the one from NewObject.
  cb->SetCallback(static_cast<IQVArchiveBaseCallback*>(out->callback));
  cb->Release();
  hr = out->object->QueryInterface(IID_IQVModuleReadFile, reinterpret_cast<void**>(&out->read));
  if (FAILED(hr)) return hr;
  return out->object->QueryInterface(IID_IQVModuleBase, reinterpret_cast<void**>(&out->base));
}

namespace {

// An item path as the person reads it on Linux: '/' between the names, each name as spelt.
std::u16string readable_item_path(std::u16string_view path) {
  std::u16string out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find(u'\\', start);
    // With no further backslash, substr from start to npos takes the rest; "sub\c.txt" becomes
    // "sub/c.txt".
    out += win::detail::name_from_windows(path.substr(start, slash == std::u16string_view::npos ? slash : slash - start));
    if (slash == std::u16string_view::npos) return out;
    out += u'/';
    start = slash + 1;
  }
}

}  // namespace

HRESULT BuildInfoTip(PFN_QueryInterface entry, const std::u16string& path, const Lookup& lookup, std::u16string* tip) {
  OpenedArchive a;
  // a is destroyed on every return, releasing the module interfaces.
  HRESULT hr = CreateArchiveObject(entry, ends_with_quz(path) ? CLSID_QVArchiveQuz : CLSID_QVArchive7z, &a);
  if (hr != S_OK) return hr;
  std::u16string text = text_of(lookup, u"Tip", u"Jextor Driver tip:") + u"\r\n";
  size_t slash = path.rfind(u'\\');
  // A path with no backslash gets no full-name line.
  if (slash != std::u16string::npos) {
    // As the person reads it: a backslash of a Linux name comes back from its mapped form.
    std::u16string name = win::detail::name_from_windows(std::u16string_view(path).substr(slash + 1));
    if (NeedsFullNameLine(name)) text += text_of(lookup, u"Fname", u"Full name: ") + name + u"\r\n";
  }
  // The module answers S_FALSE for a file it cannot open as an archive.
  if (a.base->Open(path.c_str()) != S_OK) {
    *tip = a.callback->passwordResult() == E_NOTIMPL
               ? text_of(lookup, u"EncryptName", u"File list of this archive is encrypted.\r\n(Encrypt file name ***)")
               : text_of(lookup, u"OpenError", u"open archive failed!");
    // The fixed text replaces the whole tip, so the header and full-name line are dropped.
    return S_OK;
  }
  ULONG count = 0;
  hr = a.read->GetItemCount(&count);
  if (FAILED(hr)) return hr;
  SHFILEINFOW info = {};
  SHGetFileInfoW(path.c_str(), 0, &info, sizeof info, SHGFI_TYPENAME);
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  // A file gone since the open ends the call with E_FAIL and leaves the tip untouched.
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return E_FAIL;
  FILETIME local = {};
  SYSTEMTIME st = {};
  // The date is taken in local time, so the printed day can differ from the UTC day.
  FileTimeToLocalFileTime(&data.ftLastWriteTime, &local);
  FileTimeToSystemTime(&local, &st);
  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", st.wYear, st.wMonth, st.wDay);
  uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  text += text_of(lookup, u"FILETYPE", u"Type:") + info.szTypeName + u"\r\n";
  text += text_of(lookup, u"FILEDATE", u"Date Modified:") + widen(date) + u"\r\n";
  text += text_of(lookup, u"FILESIZE", u"Size: ") + FormatTipSize(size) + u"\r\n";
  text += text_of(lookup, u"FileNum", u"Quantity of files:") + widen(std::to_string(static_cast<int>(count)).c_str());
  for (ULONG i = 0; i < count; ++i) {
    // Index 10 is the eleventh item: it and all later ones are summed up by one dotted line.
    if (i > 9) {
      text += u"\r\n..................";
      break;
    }
    text += u"\r\n";
    PROPVARIANT v;
    PropVariantInit(&v);
    // An item without a string path still gets its line break, leaving an empty line.
    if (SUCCEEDED(a.read->GetItemProperty(i, 3, &v)) && v.vt == VT_BSTR && v.bstrVal)
      text += readable_item_path(std::u16string_view(v.bstrVal, SysStringLen(v.bstrVal)));
    PropVariantClear(&v);
  }
  *tip = std::move(text);
  return S_OK;
}

}  // namespace sennet
