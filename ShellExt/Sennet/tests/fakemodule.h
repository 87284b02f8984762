// A stand-in for JXModule's archive object and JXKrnlUI's magic-page object: what it lists and
// how it fails is set per test.
#pragma once

#include <jxobject.h>
#include <qvmodule.h>
#include <qvsignature.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace fake {

using namespace win;
using namespace NQVModule;

// Settings for each test. lastClass records the class id ModuleEntry was last asked for.
// createResult makes creation fail, and openResult is what Open returns. asksPassword makes Open
// query the host's password callback and then abort. sizes and packed are indexed like paths.
// sizeType chooses how sizes are reported. objectsAlive counts the live Archive objects, so a test
// can check that every one was released.
struct ArchiveConfig {
  GUID lastClass = {};
  HRESULT createResult = S_OK;
  HRESULT openResult = S_OK;
  bool asksPassword = false;
  std::vector<std::u16string> paths;
  std::vector<uint64_t> sizes, packed;
  VARTYPE sizeType = VT_UI8;
  std::string comment;
  int pageId = 7;
  std::u16string pageText = u"Signed by us";
  int objectsAlive = 0;
};
// An inline variable, so every file that includes this header shares one configuration.
inline ArchiveConfig g;

class Archive final : public jx::ObjectBase, public IQVModuleCallback, public IQVModuleReadFile, public IQVModuleBase {
 public:
  Archive() { ++g.objectsAlive; }
  ~Archive() override {
    --g.objectsAlive;
    // Drops the reference taken in SetCallback.
    if (host_) host_->Release();
  }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    return jx::QueryInterfaceFromTable(this, riid, out,
                                       {{&IID_IQVModuleCallback, static_cast<IQVModuleCallback*>(this)},
                                        {&IID_IQVModuleReadFile, static_cast<IQVModuleReadFile*>(this)},
                                        {&IID_IQVModuleBase, static_cast<IQVModuleBase*>(this)}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT SetCallback(IUnknown* host) override {
    host_ = host;
    if (host_) host_->AddRef();
    return S_OK;
  }
  // The path is ignored. With asksPassword and a host, it asks for a password and then returns
  // E_ABORT whatever the answer.
  HRESULT Open(const WCHAR* path) override {
    if (g.asksPassword && host_) {
      IQVArchivePasswordCallback* pw = nullptr;
      if (SUCCEEDED(host_->QueryInterface(IID_IQVArchivePasswordCallback, reinterpret_cast<void**>(&pw)))) {
        BSTR p = nullptr;
        pw->GetPassword(nullptr, &p);
        pw->Release();
      }
      return E_ABORT;
    }
    return g.openResult;
  }
  HRESULT GetPropertyCount(ULONG* count) override { return E_NOTIMPL; }
  HRESULT GetPropertyInfo(ULONG index, PROPID* propId) override { return E_NOTIMPL; }
  HRESULT GetItemCount(ULONG* count) override {
    *count = static_cast<ULONG>(g.paths.size());
    return S_OK;
  }
  // Property 3 is the path as a BSTR, 7 the size and 8 the packed size. Any other property leaves
  // value untouched and still returns S_OK. at() throws when sizes or packed are shorter than
  // paths. VT_UI4 keeps only the low 32 bits, so 5,000,000,000 reads back as 705,032,704.
  HRESULT GetItemProperty(ULONG index, PROPID propId, PROPVARIANT* value) override {
    if (index >= g.paths.size()) return E_INVALIDARG;
    if (propId == 3) {
      value->vt = VT_BSTR;
      value->bstrVal = SysAllocString(g.paths[index].c_str());
    } else if (propId == 7 || propId == 8) {
      uint64_t n = propId == 7 ? g.sizes.at(index) : g.packed.at(index);
      value->vt = g.sizeType;
      if (g.sizeType == VT_UI4) value->ulVal = static_cast<uint32_t>(n);
      else value->uhVal.QuadPart = n;
    }
    return S_OK;
  }
  HRESULT ExtractItems(const ULONG* indices, ULONG count) override { return E_NOTIMPL; }
  // A null buffer only reports the length. With a buffer, at most *size bytes are copied, and
  // *size is then set to the full comment length.
  HRESULT GetComment(void* buffer, ULONG* size) override {
    if (buffer) std::memcpy(buffer, g.comment.data(), std::min<size_t>(*size, g.comment.size()));
    *size = static_cast<ULONG>(g.comment.size());
    return S_OK;
  }
  HRESULT TestItems(const ULONG* indices, ULONG count) override { return E_NOTIMPL; }

 private:
  IUnknown* host_ = nullptr;
};

// Records the class id asked for. A non-S_OK createResult is returned with *out left null.
inline HRESULT ModuleEntry(const GUID* classId, void** out) {
  g.lastClass = *classId;
  *out = nullptr;
  if (g.createResult != S_OK) return g.createResult;
  *out = static_cast<IQVModuleBase*>(jx::NewObject<Archive>());
  return S_OK;
}

class Signature final : public jx::ObjectBase, public QVSignatureCom::ISignatue {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    return jx::QueryInterfaceFromTable(this, riid, out, {{&IID_IUnknown, static_cast<ISignatue*>(this)}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  // Succeeds for any record of at least one byte. The page content and id come from g.
  int Load(const void* record, uint32_t size) override { return size > 0; }
  int Show(HWND) override { return 0; }
  const WCHAR* GetText() override { return g.pageText.c_str(); }
  HRESULT GetContent(BSTR* text, int* pageId) override {
    *text = SysAllocString(g.pageText.c_str());
    *pageId = g.pageId;
    return S_OK;
  }
  int GetRecord(void**, int*) override { return 0; }
};

// Any class id other than CLSID_Signature gives 1 and a null object.
inline HRESULT SignatureEntry(const GUID* classId, void** out) {
  *out = nullptr;
  if (*classId != QVSignatureCom::CLSID_Signature) return 1;
  *out = static_cast<QVSignatureCom::ISignatue*>(jx::NewObject<Signature>());
  return S_OK;
}

}  // namespace fake
