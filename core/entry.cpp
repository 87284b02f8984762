// The library entry: a class factory for the core, the drive-letter object and the RAM-disk
// settings.
#include "jxkernel.h"

using namespace NQVCore;

extern "C" __attribute__((visibility("default"))) win::HRESULT QueryInterface(const win::GUID* classId, void** out) {
  if (!out) return E_INVALIDARG;
  if (!classId) return E_NOTIMPL;
  auto create = [&]() -> HRESULT {
    if (*classId == CLSID_QVCore) {
      auto* core = new (std::nothrow) CQVCore;
      if (!core) return E_OUTOFMEMORY;
      // The factory's reference keeps the core alive through the query; the Release below frees it
      // whenever nothing was handed out.
      core->AddRef();
      // A core without a completion port is not handed out; its error comes from the last system
      // error.
      HRESULT hr = core->valid() ? core->QueryInterface(*classId, out) : HResultFromLastError();
      core->Release();
      return hr;
    }
    if (*classId == CLSID_QVCoreUnit) return CreateKernelObject<CQVCoreUnit>(*classId, out);
    if (*classId == CLSID_QVRamDisk) return CreateKernelObject<CRamDisk>(*classId, out);
    return E_NOTIMPL;
  };
  return jx::Guarded(create, E_OUTOFMEMORY, E_OUTOFMEMORY);
}
