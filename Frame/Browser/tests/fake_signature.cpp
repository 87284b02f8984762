// A stand-in JXKrnlUI.dll for tests while the real one is absent: only its magic-page object,
// with the record reading the browser relies on. Show appends "show" to $JXFAKE_SIGNATURE_LOG.
#include <qvsignature.h>
#include <win/string.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace win;
using namespace QVSignatureCom;

// Reads four bytes as a little-endian 32-bit value. p[3] is widened first so its high bit cannot
// land in a sign bit.
uint32_t u32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// Reads little-endian UTF-16 units up to the first zero unit or the last whole pair of bytes. An
// odd trailing byte is dropped, so 5 bytes give at most 2 units.
std::u16string wide(const uint8_t* p, size_t bytes) {
  std::u16string s;
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    char16_t c = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
    if (!c) break;
    s += c;
  }
  return s;
}

class FakeSignature final : public ISignatue {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (riid != IID_IUnknown) return E_NOTIMPL;
    *out = this;
    ++refs_;
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (!left) delete this;
    return left;
  }
  // A record of at least 28 bytes with "VQSP" at offset 4 holds a table of (type, size) pairs,
  // with the data blocks following in table order. The header is 28 bytes for version 2 and 24
  // otherwise, so version 2 with count 2 has its data at 28 + 16 = 44. Any other record is read
  // whole as text. The method returns 1 only when a page was found.
  int Load(const void* record, uint32_t size) override {
    const auto* p = static_cast<const uint8_t*>(record);
    loaded_ = true;
    text_.clear();
    page_.clear();
    html_.clear();
    // Kept so that GetRecord can write the text back into the caller's buffer.
    record_ = const_cast<uint8_t*>(p);
    if (size < 28) return 0;
    if (std::memcmp(p + 4, "VQSP", 4) != 0) {
      text_ = wide(p, size);
      version_ = 0;
      return 0;
    }
    version_ = p[2] | (p[3] << 8);
    uint32_t count = u32(p + 12);
    size_t table = version_ == 2 ? 28 : 24;
    size_t data = table + 8ull * count;
    if (data > size) return 0;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t type = u32(p + table + 8 * i), bytes = u32(p + table + 8 * i + 4);
      // A block that reaches past size stops the walk, and what earlier blocks set is kept.
      if (data + bytes > size) break;
      if (type == 0) text_ = wide(p + data, bytes);
      else if (type == 100) page_ = wide(p + data, bytes);
      else if (type == 1) html_.assign(reinterpret_cast<const char*>(p + data), bytes ? bytes - 1 : 0), page_ = u"page.html";
      data += bytes;
    }
    return page_.empty() ? 0 : 1;
  }
  int Show(HWND) override {
    if (page_.empty()) return 0;
    if (const char* log = getenv("JXFAKE_SIGNATURE_LOG")) {
      if (FILE* f = fopen(log, "a")) {
        fputs("show\n", f);
        fclose(f);
      }
    }
    return 1;
  }
  // Null before any Load. After a Load that found no text, it is an empty string.
  const WCHAR* GetText() override { return loaded_ ? text_.c_str() : nullptr; }
  HRESULT GetContent(BSTR* out, int* pageId) override {
    *pageId = 0;
    if (page_.empty()) return E_NOTIMPL;
    *out = html_.empty() ? SysAllocString(page_.c_str()) : SysAllocString(Utf8ToUtf16(html_).c_str());
    return S_OK;
  }
  // With no text it succeeds with an empty record. Otherwise only version 2 gives a record back:
  // the text and its terminator, copied over the start of the loaded record.
  int GetRecord(void** data, int* size) override {
    if (!loaded_) return 0;
    if (text_.empty()) {
      *data = nullptr;
      *size = 0;
      return 1;
    }
    if (version_ != 2) return 0;
    std::memcpy(record_, text_.c_str(), (text_.size() + 1) * 2);
    *data = record_;
    *size = static_cast<int>(text_.size() * 2 + 2);
    return 1;
  }

 private:
  ULONG refs_ = 0;
  bool loaded_ = false;
  int version_ = 0;
  uint8_t* record_ = nullptr;
  std::u16string text_, page_;
  std::string html_;
};

}  // namespace

// Any class id but CLSID_Signature fails with E_FAIL. The object comes back holding one reference.
extern "C" __attribute__((visibility("default"))) HRESULT QueryInterface(const GUID* classId, void** out) {
  *out = nullptr;
  if (*classId != CLSID_Signature) return E_FAIL;
  auto* s = new FakeSignature;
  s->AddRef();
  *out = s;
  return S_OK;
}
