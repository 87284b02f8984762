/*
 * Supplies the figures of the archive property page: a kind description from a detection code,
 * item counts and size totals from a listing, a compression percentage, and the signature text
 * stored in an archive comment. ListArchive and LoadMagicPage both open the archive with
 * CreateArchiveObject through the given module entry and read through its reader. A non-S_OK
 * success from creation or opening becomes E_FAIL, so callers see only S_OK as success.
 */
#include "pagefigures.h"

#include <qvsignature.h>
#include <win/codepage.h>

#include <cstring>
#include <vector>

namespace sennet {

using namespace NQVModule;

namespace {

std::u16string figure_text_of(const Lookup& lookup, const WCHAR* key, const WCHAR* english) {
  std::u16string t = english;
  if (lookup) lookup(key, &t);
  return t;
}

// Sizes may come as 32-bit or 64-bit unsigned values; any other type is skipped rather than
// counted.
bool size_of(const PROPVARIANT& v, uint64_t* out) {
  if (v.vt == VT_UI4) *out = v.ulVal;
  else if (v.vt == VT_UI8) *out = v.uhVal.QuadPart;
  else return false;
  return true;
}

}  // namespace

// Codes 1, 5 and 7 give plain QUZ, 7-Zip and ZIP, and 2, 6 and 8 their self-extractors, so code 8
// gives "Self-extractor ZIP Archive"; any other code gives an empty string.
std::u16string PageDescription(int code, const Lookup& lookup) {
  bool sfx = false;
  const char16_t* kind = nullptr;
  switch (code) {
    case 1: kind = u"QUZ"; break;
    case 2: kind = u"QUZ"; sfx = true; break;
    case 5: kind = u"7-Zip"; break;
    case 6: kind = u"7-Zip"; sfx = true; break;
    case 7: kind = u"ZIP"; break;
    case 8: kind = u"ZIP"; sfx = true; break;
    default: return {};
  }
  std::u16string prefix = sfx ? figure_text_of(lookup, u"SELF_EXTRACT", u"Self-extractor") : figure_text_of(lookup, u"QuorvelID", u"Jextor Driver");
  return prefix + u" " + kind + u" " + figure_text_of(lookup, u"Archive", u"Archive");
}

HRESULT ListArchive(PFN_QueryInterface entry, const std::u16string& path, bool ownFormat, ArchiveTotals* out) {
  OpenedArchive a;
  HRESULT hr = CreateArchiveObject(entry, ownFormat ? CLSID_QVArchiveQuz : CLSID_QVArchive7z, &a);
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  hr = a.base->Open(path.c_str());
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  ULONG count = 0;
  hr = a.read->GetItemCount(&count);
  if (FAILED(hr)) return hr;
  ArchiveTotals t;
  t.count = count;
  for (ULONG i = 0; i < count; ++i) {
    // Property 7 adds to the unpacked total and 8 to the packed total; a failing read ends the
    // listing and leaves *out untouched.
    for (PROPID id : {7u, 8u}) {
      PROPVARIANT v;
      PropVariantInit(&v);
      hr = a.read->GetItemProperty(i, id, &v);
      uint64_t n = 0;
      if (SUCCEEDED(hr) && size_of(v, &n)) (id == 7 ? t.unpacked : t.packed) += n;
      PropVariantClear(&v);
      if (FAILED(hr)) return hr;
    }
  }
  *out = t;
  return S_OK;
}

int RatioPercent(uint64_t unpacked, uint64_t packed) {
  if (unpacked == 0) return 0;
  // Packed share of the unpacked size, truncated: 250 packed of 1000 gives 25, and an unpacked
  // size of 0 gives 0.
  return static_cast<int>(packed * 100 / unpacked);
}

HRESULT LoadMagicPage(PFN_QueryInterface module, SignatureEntry krnlui, const std::u16string& path,
                      std::string* content, std::u16string* userId) {
  if (path.empty()) return E_INVALIDARG;
  if (!module || !krnlui) return E_FAIL;
  OpenedArchive a;
  HRESULT hr = CreateArchiveObject(module, CLSID_QVArchiveQuz, &a);
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  hr = a.base->Open(path.c_str());
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  ULONG size = 0;
  // The first call only asks for the comment size; zero means there is no comment, and the result
  // is S_FALSE.
  hr = a.read->GetComment(nullptr, &size);
  if (FAILED(hr)) return hr;
  if (size == 0) return S_FALSE;
  std::vector<uint8_t> record;
  try {
    record.resize(size);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  hr = a.read->GetComment(record.data(), &size);
  if (FAILED(hr)) return hr;
  // The second call may report a different size; one larger than the buffer is refused.
  if (size > record.size()) return E_FAIL;
  void* object = nullptr;
  hr = krnlui(&QVSignatureCom::CLSID_Signature, &object);
  if (hr != S_OK || !object) return FAILED(hr) ? hr : E_FAIL;
  auto* sig = static_cast<QVSignatureCom::ISignatue*>(object);
  HRESULT result = E_FAIL;
  // A zero result from Load leaves the E_FAIL preset as the result.
  if (sig->Load(record.data(), size) != 0) {
    BSTR text = nullptr;
    int id = 0;
    result = sig->GetContent(&text, &id);
    if (SUCCEEDED(result)) {
      // n counts the terminating null, which the strlen below trims; a failed conversion leaves an
      // empty string.
      int n = WideCharToMultiByte(CP_ACP, 0, text ? text : u"", -1, nullptr, 0, nullptr, nullptr);
      std::string ansi(n > 0 ? static_cast<size_t>(n) : 1, '\0');
      if (n > 0) WideCharToMultiByte(CP_ACP, 0, text ? text : u"", -1, ansi.data(), n, nullptr, nullptr);
      ansi.resize(std::strlen(ansi.c_str()));
      *content = ansi;
      // The user ID is the decimal form of id read as unsigned.
      std::string u = std::to_string(static_cast<unsigned>(id));
      *userId = std::u16string(u.begin(), u.end());
      result = S_OK;
    }
    SysFreeString(text);
  }
  sig->Release();
  return result;
}

}  // namespace sennet
