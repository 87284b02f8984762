// The format probe: the module classes are asked in the order of their class ids until one
// takes the source, recognises it and fails, or the ids run out.
#include "jxkernel.h"

#include <win/module.h>

#include <memory>

namespace NQVCore {

using namespace NQVModule;

namespace {
// The ids 0x00..0xFE of the module classes; 0xFF is where the probe gives up.
constexpr int kLastProbedId = 0xFE;

template <class T>
struct Released {
  void operator()(T* p) const {
    if (p) p->Release();
  }
};
template <class T>
using Ref = std::unique_ptr<T, Released<T>>;

// Steps 5 and 6 for an opened archive: its comment goes to the client, then its fast index.
HRESULT accept_archive(IUnknown* object, IUnknown* callback) {
  if (Ref<IQVModuleReadFile> reader{QueryAs<IQVModuleReadFile>(object, IID_IQVModuleReadFile)}) {
    ULONG size = 0;
    HRESULT hr = reader->GetComment(nullptr, &size);
    if (hr != E_NOTIMPL) {
      if (hr != S_OK) return hr;
      if (size > 0) {
        std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[size]);
        if (!buffer) return E_OUTOFMEMORY;
        ULONG got = size;
        hr = reader->GetComment(buffer.get(), &got);
        if (hr != S_OK) return hr;
        Ref<IQVCoreResultCallback> result{QueryAs<IQVCoreResultCallback>(callback, IID_IQVCoreResultCallback)};
        if (!result) return E_NOINTERFACE;
        // The module may have written less than it first asked for, never more.
        hr = result->OnArchiveComment(buffer.get(), got < size ? got : size);
        if (hr != S_OK) return hr;
      }
    }
  }
  if (Ref<IQVModuleArchiveFast> fast{QueryAs<IQVModuleArchiveFast>(object, IID_IQVModuleArchiveFast)}) {
    HRESULT hr = fast->BuildFastIndex();
    if (hr != S_OK) return hr;
  }
  return S_OK;
}
}  // namespace

HRESULT ProbeSourceWith(PFN_ModuleEntry entry, const WCHAR* path, IUnknown** source, IUnknown* callback) {
  *source = nullptr;
  for (int id = 0; id <= kLastProbedId; ++id) {
    const GUID classId = ModuleClassId(static_cast<uint16_t>(id));
    IUnknown* raw = nullptr;
    HRESULT hr = entry ? entry(&classId, reinterpret_cast<void**>(&raw)) : E_NOTIMPL;
    Ref<IUnknown> object{raw};
    if (hr != S_OK || !object) continue;
    if (Ref<IQVModuleCallback> host{QueryAs<IQVModuleCallback>(object.get(), IID_IQVModuleCallback)})
      host->SetCallback(callback);
    Ref<IQVModuleBase> base{QueryAs<IQVModuleBase>(object.get(), IID_IQVModuleBase)};
    if (!base) continue;
    hr = base->Open(path);
    // The module recognised the file and failed on it, or the user cancelled: no other class
    // gets the file.
    if (hr == E_ABORT || hr == E_FAIL) return E_FAIL;
    if (hr != S_OK) continue;
    base.reset();
    void* probe = nullptr;
    bool image = object->QueryInterface(IID_IQVModuleDiskImage, &probe) == S_OK ||
                 object->QueryInterface(IID_IQVModuleImage, &probe) == S_OK;
    if (probe) static_cast<IUnknown*>(probe)->Release();
    if (!image) {
      hr = accept_archive(object.get(), callback);
      if (hr != S_OK) return hr;
    }
    *source = object.release();
    return S_OK;
  }
  return E_FAIL;
}

HRESULT ProbeSource(const WCHAR* path, IUnknown** source, CQVCoreInterface* coreInterface) {
  // The library is found in the program's folder and stays loaded.
  HMODULE module = LoadLibraryW(u"JXModule.dll");
  auto entry = module ? reinterpret_cast<PFN_ModuleEntry>(GetProcAddress(module, "QueryInterface")) : nullptr;
  return ProbeSourceWith(entry, path, source, coreInterface->callback());
}

}  // namespace NQVCore
