// Lang.dll: the language module. One instance serves the whole process; each text file adds to
// (and may override) what earlier files loaded, so every client finds every section.
//
// Text files are small XML documents, UTF-8 (BOM optional) or UTF-16LE with BOM:
//   <lang>
//     <section name="//Calvoro">
//       <s key="ERR_QVT_PASSWORD_ERROR">Password Error!</s>
//     </section>
//   </lang>
// Sections and keys compare without case.
//
// Menu and dialog sections key their texts by command or control id in decimal ("32774");
// a popup of a menu by "p" and its position path ("p0", "p0.2"), a dialog's own title by
// "Caption".
#include <qvlanguage.h>
#include <win/file.h>
#include <win/menu.h>
#include <win/string.h>
#include <win/window.h>

#include <map>
#include <mutex>
#include <new>
#include <string>

namespace {

using namespace NQVModule;

// Orders keys with CompareNoCase, so "//Strings" and "//strings" are one map entry; when a later
// file assigns through operator[], the value is replaced but the spelling first stored is kept.
struct NoCaseLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const { return CompareNoCase(a, b) < 0; }
};
using Section = std::map<std::u16string, std::u16string, NoCaseLess>;

// Fails when the file cannot be opened, is 16 << 20 = 16,777,216 bytes or larger, or reads short;
// an empty file succeeds with an empty string without calling ReadFile.
bool read_file(const WCHAR* path, std::string* out) {
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  bool ok = GetFileSizeEx(h, &size) && size.QuadPart < (16 << 20);
  if (ok) {
    out->resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    ok = out->empty() || (ReadFile(h, out->data(), static_cast<DWORD>(out->size()), &got, nullptr) && got == out->size());
  }
  CloseHandle(h);
  return ok;
}

// Bytes FF FE select UTF-16LE: the BOM is skipped and each following pair becomes one unit, low
// byte first, with a trailing odd byte dropped. Anything else is UTF-8, with its EF BB BF BOM
// removed when present.
std::u16string decode(const std::string& bytes) {
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
    std::u16string s;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      s += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
    return s;
  }
  std::string_view v(bytes);
  if (v.substr(0, 3) == "\xEF\xBB\xBF") v.remove_prefix(3);
  return Utf8ToUtf16(v);
}

// Expands the five named entities and decimal or hex numeric references. An unknown, empty, zero
// or above-0x10FFFF reference is kept as written: only its '&' is copied and scanning resumes on
// the next character. Example: "&#;" gives e = "#", size 1, so c stays 0 and the text is
// unchanged.
std::u16string unescape(std::u16string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != u'&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(u';', i);
    if (semi == std::u16string_view::npos) {
      out += s[i];
      continue;
    }
    std::u16string_view e = s.substr(i + 1, semi - i - 1);
    char32_t c = 0;
    if (e == u"amp") c = u'&';
    else if (e == u"lt") c = u'<';
    else if (e == u"gt") c = u'>';
    else if (e == u"quot") c = u'"';
    else if (e == u"apos") c = u'\'';
    else if (e.size() > 1 && e[0] == u'#') {
      // Only a lowercase 'x' selects base 16; strtoul stops at the first non-digit, so "&#12ab;"
      // yields 12.
      std::string digits = Utf16ToUtf8(e.substr(e[1] == u'x' ? 2 : 1));
      c = static_cast<char32_t>(strtoul(digits.c_str(), nullptr, e[1] == u'x' ? 16 : 10));
    }
    if (c == 0 || c > 0x10FFFF) {
      out += s[i];
      continue;
    }
    // A code point above the BMP becomes a surrogate pair: 0x10000 minus 0x10000 is 0, giving D800
    // DC00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i = semi;
  }
  return out;
}

// The value of attribute `name` inside one tag's text, or nullopt.
bool attribute(std::u16string_view tag, std::u16string_view name, std::u16string* value) {
  // A match counts only at the tag's start or after a space or tab, followed by optional spaces
  // and '='; the value runs to the next quote of the same kind and is unescaped. A missing closing
  // quote returns false.
  size_t pos = 0;
  while ((pos = tag.find(name, pos)) != std::u16string_view::npos) {
    size_t eq = pos + name.size();
    while (eq < tag.size() && tag[eq] == u' ') ++eq;
    if (eq < tag.size() && tag[eq] == u'=' && (pos == 0 || tag[pos - 1] == u' ' || tag[pos - 1] == u'\t')) {
      size_t q = eq + 1;
      while (q < tag.size() && tag[q] == u' ') ++q;
      if (q < tag.size() && (tag[q] == u'"' || tag[q] == u'\'')) {
        size_t end = tag.find(tag[q], q + 1);
        if (end == std::u16string_view::npos) return false;
        *value = unescape(tag.substr(q + 1, end - q - 1));
        return true;
      }
    }
    // Resumes past a rejected occurrence, so in `s xkey="a" key="b"` the second occurrence is the
    // one found.
    pos = eq;
  }
  return false;
}

class Language final : public IQVLanguage {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_INVALIDARG;
    if (riid == IID_IUnknown || riid == IID_IQVLanguage) {
      *out = static_cast<IQVLanguage*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The one instance lives as long as the library.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }

  // Returns E_FAIL only when the file cannot be read; damaged text still returns S_OK, merging
  // whichever complete entries the parse reached.
  HRESULT LoadLanguageFile(const WCHAR* path) override {
    if (!path) return E_INVALIDARG;
    std::string bytes;
    if (!read_file(path, &bytes)) return E_FAIL;
    try {
      Merge(decode(bytes));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  // The section is copied so no lock is held during menu calls; an unknown section gives S_FALSE
  // and leaves the menu untouched.
  HRESULT TranslateMenu(void* menu, const WCHAR* section) override {
    if (!menu || !section) return E_INVALIDARG;
    Section texts;
    if (!Copy(section, &texts)) return S_FALSE;
    TranslateItems(static_cast<HMENU>(menu), texts, u"p");
    return S_OK;
  }

  HRESULT TranslateDialog(HWND window, const WCHAR* section) override {
    if (!window || !section) return E_INVALIDARG;
    Section texts;
    if (!Copy(section, &texts)) return S_FALSE;
    // The key "Caption" holds the dialog's own title; children are matched by their decimal
    // control id, so id 1001 looks up "1001", and children whose id is 0 are skipped.
    if (auto it = texts.find(u"Caption"); it != texts.end()) SetWindowTextW(window, it->second.c_str());
    EnumChildWindows(window, [&](HWND child) {
      int id = GetDlgCtrlID(child);
      if (id == 0) return TRUE;
      auto it = texts.find(Utf8ToUtf16(std::to_string(id)));
      if (it != texts.end()) SetWindowTextW(child, it->second.c_str());
      return TRUE;
    });
    return S_OK;
  }

  // On S_FALSE or any error *text is left as the caller set it, which lets callers pass a default;
  // on success the old string is freed and replaced, sized by the stored length.
  HRESULT GetString(const WCHAR* section, const WCHAR* key, BSTR* text) override {
    if (!section || !key || !text) return E_INVALIDARG;
    std::lock_guard g(lock_);
    auto s = sections_.find(section);
    if (s == sections_.end()) return S_FALSE;
    auto k = s->second.find(key);
    if (k == s->second.end()) return S_FALSE;
    BSTR t = SysAllocStringLen(k->second.data(), static_cast<UINT>(k->second.size()));
    if (!t) return E_OUTOFMEMORY;
    SysFreeString(*text);
    *text = t;
    return S_OK;
  }

 private:
  bool Copy(const WCHAR* section, Section* out) {
    std::lock_guard g(lock_);
    auto s = sections_.find(section);
    if (s == sections_.end()) return false;
    *out = s->second;
    return true;
  }

  // Popups are keyed by position path, other items by command id. Example: the second item of the
  // first popup, when itself a popup, is found under "p0.1".
  static void TranslateItems(HMENU menu, const Section& texts, const std::u16string& path) {
    int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
      UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
      // A popup's item count in the high byte can look like MF_SEPARATOR.
      if (state == static_cast<UINT>(-1) || (!(state & MF_POPUP) && (state & MF_SEPARATOR))) continue;
      std::u16string key;
      std::u16string position = path + Utf8ToUtf16(std::to_string(i));
      HMENU sub = GetSubMenu(menu, i);
      if (sub) key = position;
      else key = Utf8ToUtf16(std::to_string(GetMenuItemID(menu, i)));
      auto it = texts.find(key);
      if (it != texts.end()) {
        // Keeps the check, gray and disable bits; a popup passes its own submenu handle as the id
        // so the submenu stays attached after the text changes.
        UINT flags = MF_BYPOSITION | (state & (MF_CHECKED | MF_GRAYED | MF_DISABLED)) | (sub ? MF_POPUP : MF_STRING);
        UINT_PTR id = sub ? reinterpret_cast<UINT_PTR>(sub) : GetMenuItemID(menu, i);
        ModifyMenuW(menu, static_cast<UINT>(i), flags, id, it->second.c_str());
      }
      if (sub) TranslateItems(sub, texts, position + u".");
    }
  }

  // Parses into a local map with no lock held, so a throw while parsing changes nothing; tags
  // other than section, /section and `s ` are skipped, and `s` entries outside a section are
  // ignored. Later files win per key.
  void Merge(const std::u16string& doc) {
    std::map<std::u16string, Section, NoCaseLess> loaded;
    Section* current = nullptr;
    size_t pos = 0;
    while ((pos = doc.find(u'<', pos)) != std::u16string::npos) {
      size_t end = doc.find(u'>', pos);
      if (end == std::u16string::npos) break;
      std::u16string_view tag(doc.data() + pos + 1, end - pos - 1);
      std::u16string value;
      if (tag.starts_with(u"section") && attribute(tag, u"name", &value)) {
        // The pointer stays valid while more sections are inserted, as std::map never moves its
        // nodes.
        current = &loaded[value];
      } else if (tag.starts_with(u"/section")) {
        current = nullptr;
      } else if (current && tag.starts_with(u"s ") && attribute(tag, u"key", &value)) {
        size_t close = doc.find(u"</s>", end + 1);
        // A missing "</s>" ends the parse, but entries already collected are still merged.
        if (close == std::u16string::npos) break;
        (*current)[value] = unescape(std::u16string_view(doc).substr(end + 1, close - end - 1));
        // Moves past the '>' of "</s>" so its text is not scanned again as a tag.
        end = close + 3;
      }
      pos = end + 1;
    }
    std::lock_guard g(lock_);
    for (auto& [name, entries] : loaded) {
      Section& target = sections_[name];
      for (auto& [key, text] : entries) target[key] = std::move(text);
    }
  }

  // Guards sections_ for GetString, Copy and the merging half of Merge.
  std::mutex lock_;
  std::map<std::u16string, Section, NoCaseLess> sections_;
};

// Created on first call, since initialising a function-local static is thread-safe, and never
// deleted, so every pointer handed out stays valid.
Language& instance() {
  static Language* language = new Language;
  return *language;
}

}  // namespace

// Exported by the name "QueryInterface"; it rejects null pointers and hands back the single
// instance.
extern "C" __attribute__((visibility("default"))) win::HRESULT QueryInterface(const win::GUID* iid, void** out) {
  if (!out || !iid) return win::E_INVALIDARG;
  return instance().QueryInterface(*iid, out);
}
