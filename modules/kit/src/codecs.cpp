// The codec loader: 7z.dll loaded by path and its format and method tables read once.
#include "kit_private.h"

#include <win/string.h>

#include <cstring>

namespace sevenzip::kit {

namespace {

// Splits on single spaces only. Runs of spaces yield no empty words, so "gz  tgz" gives {"gz",
// "tgz"}. Word positions matter because extensions and addExtensions are paired by index.
std::vector<std::u16string> SplitWords(const std::u16string& s) {
  std::vector<std::u16string> out;
  std::u16string word;
  for (char16_t c : s) {
    if (c == u' ') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) out.push_back(word);
  return out;
}

// Each property read gets its own scoped PROPVARIANT that is cleared when its block ends. The
// accessors return empty, false or 0 on a type mismatch, so a getter that fails or answers with
// another type reads as absent.
struct Prop {
  PROPVARIANT v;
  Prop() { win::PropVariantInit(&v); }
  ~Prop() { win::PropVariantClear(&v); }
  std::u16string Text() const {
    return v.vt == win::VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal, win::SysStringLen(v.bstrVal)) : u"";
  }
  // Takes the BSTR's raw bytes by byte length for binary properties such as the class id and
  // signatures, not as UTF-16 text.
  std::string Bytes() const {
    return v.vt == win::VT_BSTR && v.bstrVal
               ? std::string(reinterpret_cast<const char*>(v.bstrVal), win::SysStringByteLen(v.bstrVal))
               : std::string();
  }
  bool Bool() const { return v.vt == win::VT_BOOL && v.boolVal != 0; }
  uint32_t U32() const { return v.vt == win::VT_UI4 ? v.ulVal : 0; }
};

}  // namespace

// Matching ignores case. The returned index also selects the paired entry of addExtensions, and -1
// means no match.
int FormatInfo::FindExtension(std::u16string_view ext) const {
  for (size_t i = 0; i < extensions.size(); ++i)
    if (win::EqualsNoCase(extensions[i], ext)) return static_cast<int>(i);
  return -1;
}

Codecs::~Codecs() {
  formats_.clear();
  methods_.clear();
  detail::free_module(module_);
}

// A second call after a successful load returns S_OK at once, even for another path. Without
// GetNumberOfFormats, GetHandlerProperty2 or CreateObject, the module is freed and
// ERROR_PROC_NOT_FOUND is returned. The two method exports are optional.
HRESULT Codecs::Load(const char16_t* path) {
  if (module_) return win::S_OK;
  HRESULT hr = win::S_OK;
  void* module = detail::load_module(path, &hr);
  if (!module) return hr;
  auto getNumberOfFormats = reinterpret_cast<Func_GetNumberOfFormats>(detail::module_proc(module, "GetNumberOfFormats"));
  auto getHandlerProperty2 = reinterpret_cast<Func_GetHandlerProperty2>(detail::module_proc(module, "GetHandlerProperty2"));
  auto getNumberOfMethods = reinterpret_cast<Func_GetNumberOfMethods>(detail::module_proc(module, "GetNumberOfMethods"));
  auto getMethodProperty = reinterpret_cast<Func_GetMethodProperty>(detail::module_proc(module, "GetMethodProperty"));
  auto createObject = reinterpret_cast<Func_CreateObject>(detail::module_proc(module, "CreateObject"));
  if (!getNumberOfFormats || !getHandlerProperty2 || !createObject) {
    detail::free_module(module);
    return win::HRESULT_FROM_WIN32(win::ERROR_PROC_NOT_FOUND);
  }
  // The module and createObject_ are kept only after the required exports are found.
  // CreateInArchive and CreateOutArchive call through createObject_.
  module_ = module;
  createObject_ = createObject;

  uint32_t count = 0;
  // A failed count reads as no formats, and Load still succeeds with an empty table.
  if (getNumberOfFormats(&count) != win::S_OK) count = 0;
  for (uint32_t i = 0; i < count; ++i) {
    FormatInfo f;
    {
      Prop p;
      // Getter results are not checked; a failed read leaves the Prop empty, so the field becomes
      // empty, false or 0.
      getHandlerProperty2(i, handler_prop::Name, &p.v);
      f.name = p.Text();
    }
    {
      Prop p;
      getHandlerProperty2(i, handler_prop::ClassID, &p.v);
      std::string b = p.Bytes();
      // Skipped formats shift the positions: indices into formats_, used by OpenArchive and
      // CreateInArchive, can differ from the handler indices in the module.
      if (b.size() != sizeof(GUID)) continue;  // a format without class id cannot be created
      memcpy(&f.clsid, b.data(), sizeof(GUID));
    }
    {
      Prop p;
      getHandlerProperty2(i, handler_prop::Extension, &p.v);
      f.extensions = SplitWords(p.Text());
    }
    {
      Prop p;
      getHandlerProperty2(i, handler_prop::AddExtension, &p.v);
      auto adds = SplitWords(p.Text());
      // addExtensions is sized to match extensions so that entry k belongs to extension k. A "*"
      // leaves the entry empty, and words past the extension count are dropped. For example, "gz
      // tgz" with "* .tar" gives {"", ".tar"}.
      f.addExtensions.resize(f.extensions.size());
      for (size_t k = 0; k < adds.size() && k < f.addExtensions.size(); ++k)
        if (adds[k] != u"*") f.addExtensions[k] = adds[k];
    }
    {
      Prop p;
      getHandlerProperty2(i, handler_prop::Update, &p.v);
      f.update = p.Bool();
    }
    {
      Prop p;
      getHandlerProperty2(i, handler_prop::KeepName, &p.v);
      f.keepName = p.Bool();
    }
    {
      Prop p;
      getHandlerProperty2(i, handler_prop::Signature, &p.v);
      std::string sig = p.Bytes();
      // The single signature goes first; signatures from the multi list are appended after it.
      if (!sig.empty()) f.signatures.push_back(sig);
    }
    {
      // Several signatures: each preceded by its length in one byte.
      Prop p;
      getHandlerProperty2(i, handler_prop::MultiSignature, &p.v);
      std::string all = p.Bytes();
      for (size_t k = 0; k < all.size();) {
        // Each entry is a length byte followed by that many bytes: 3,'a','b','c',2,'x','y' yields
        // "abc" and "xy". A zero length or one running past the end stops the scan and keeps the
        // entries already read.
        size_t len = static_cast<uint8_t>(all[k++]);
        if (len == 0 || k + len > all.size()) break;
        f.signatures.push_back(all.substr(k, len));
        k += len;
      }
    }
    {
      Prop p;
      getHandlerProperty2(i, handler_prop::SignatureOffset, &p.v);
      // One offset serves every signature of the format; SignatureMatches compares each signature
      // at it.
      f.signatureOffset = p.U32();
    }
    {
      Prop p;
      getHandlerProperty2(i, handler_prop::Flags, &p.v);
      f.flags = p.U32();
    }
    formats_.push_back(std::move(f));
  }

  // Methods are read only when both method exports exist; otherwise the method table stays empty.
  if (getNumberOfMethods && getMethodProperty) {
    uint32_t n = 0;
    if (getNumberOfMethods(&n) != win::S_OK) n = 0;
    for (uint32_t i = 0; i < n; ++i) {
      MethodInfo m;
      {
        Prop p;
        getMethodProperty(i, method_prop::ID, &p.v);
        // The id keeps its default unless the value is VT_UI8.
        if (p.v.vt == win::VT_UI8) m.id = p.v.uhVal.QuadPart;
      }
      {
        Prop p;
        getMethodProperty(i, method_prop::Name, &p.v);
        m.name = p.Text();
      }
      {
        Prop p;
        getMethodProperty(i, method_prop::Decoder, &p.v);
        // Decoder and encoder support is judged only by the property being a BSTR; its content is
        // not read.
        m.decoder = p.v.vt == win::VT_BSTR;
      }
      {
        Prop p;
        getMethodProperty(i, method_prop::Encoder, &p.v);
        m.encoder = p.v.vt == win::VT_BSTR;
      }
      methods_.push_back(std::move(m));
    }
  }
  return win::S_OK;
}

// Returns the first format whose name matches ignoring case, or -1.
int Codecs::FindFormat(std::u16string_view name) const {
  for (size_t i = 0; i < formats_.size(); ++i)
    if (win::EqualsNoCase(formats_[i].name, name)) return static_cast<int>(i);
  return -1;
}

// Same as FindFormat, but formats without update support never match.
int Codecs::FindFormatForUpdate(std::u16string_view name) const {
  for (size_t i = 0; i < formats_.size(); ++i)
    if (formats_[i].update && win::EqualsNoCase(formats_[i].name, name)) return static_cast<int>(i);
  return -1;
}

// Before a successful Load, formats_ is empty, so every index is rejected here before
// createObject_ is reached.
HRESULT Codecs::CreateInArchive(int formatIndex, IInArchive** out) const {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  if (formatIndex < 0 || static_cast<size_t>(formatIndex) >= formats_.size()) return win::E_INVALIDARG;
  return createObject_(&formats_[formatIndex].clsid, &IID_IInArchive, reinterpret_cast<void**>(out));
}

HRESULT Codecs::CreateOutArchive(int formatIndex, IOutArchive** out) const {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  if (formatIndex < 0 || static_cast<size_t>(formatIndex) >= formats_.size()) return win::E_INVALIDARG;
  return createObject_(&formats_[formatIndex].clsid, &IID_IOutArchive, reinterpret_cast<void**>(out));
}

// Drops the directory and the last extension. If that extension is one of the format's, its paired
// addExtensions entry is appended. With {"gz","tgz"} and {"",".tar"}: "d\a.tgz" gives "a.tar",
// "a.gz" gives "a", "a.xyz" gives "a". ".gz" stays unchanged because its dot is at 0.
std::u16string GetDefaultItemName(const FormatInfo& format, std::u16string_view fileName) {
  size_t slash = fileName.find_last_of(u"\\/");
  std::u16string name(slash == std::u16string_view::npos ? fileName : fileName.substr(slash + 1));
  size_t dot = name.rfind(u'.');
  if (dot == std::u16string::npos || dot == 0) return name;
  std::u16string ext = name.substr(dot + 1);
  int k = format.FindExtension(ext);
  std::u16string base = name.substr(0, dot);
  if (k >= 0 && static_cast<size_t>(k) < format.addExtensions.size()) base += format.addExtensions[k];
  return base;
}

}  // namespace sevenzip::kit
