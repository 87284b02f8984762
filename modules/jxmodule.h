// JXModule's private header: the object model every module class follows, the class table,
// and the creation of the library's own service objects through its own export.
#pragma once

#include <qverror.h>
#include <qvmodule.h>
#include <win/error.h>

#include <atomic>
#include <initializer_list>
#include <utility>

namespace NQVModule {

// The reference-count base of every module object. The count starts at 0; the factory takes
// the first reference. Atomic, because service workers query and release interfaces of one
// object from several threads.
// The deleting destructor is virtual, so `delete this` frees the whole object; GCC cannot see
// that through a base at a non-zero offset and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
class CUnknown {
 public:
  virtual ~CUnknown() = default;
  ULONG AddRefImpl() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG ReleaseImpl() {
    ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{0};
};
#pragma GCC diagnostic pop

// One row of an object's interface table: the identifier and the base that answers it.
struct InterfaceRow {
  const IID* iid;
  IUnknown* base;
};

// QueryInterface of module objects: a null out pointer gives E_INVALIDARG; IUnknown answers with
// the first row's base; an unknown identifier gives E_NOTIMPL (not E_NOINTERFACE) and a null out.
HRESULT QueryInterfaceFromTable(CUnknown* self, REFIID riid, void** out, std::initializer_list<InterfaceRow> rows);

// IUnknown's three slots for a class deriving from CUnknown, answering the listed interfaces.
#define JX_MODULE_IUNKNOWN(...)                                                                   \
  HRESULT QueryInterface(REFIID riid, void** out) override {                                      \
    return ::NQVModule::QueryInterfaceFromTable(this, riid, out, {__VA_ARGS__});                  \
  }                                                                                               \
  ULONG AddRef() override { return AddRefImpl(); }                                                \
  ULONG Release() override { return ReleaseImpl(); }

#define JX_IFACE(Interface) ::NQVModule::InterfaceRow{&IID_##Interface, static_cast<Interface*>(this)}

// 0 stays 0; every other last error becomes (code & 0xFFFF) | 0x80070000.
HRESULT HResultFromLastError();

// ---- Class table ------------------------------------------------------------------
// A class's factory: creates a new object with one reference (or fails) for the identifier.
using ClassCreateFn = HRESULT (*)(REFCLSID classId, void** out);

// Registers the factory for one of the library's class identifiers (by its last two bytes).
// Classes whose code is not in the library yet answer E_NOTIMPL from the entry.
bool RegisterModuleClass(uint16_t lastTwoBytes, ClassCreateFn create);
#define JX_MODULE_CLASS(last, fn) \
  [[maybe_unused]] static const bool jx_module_class_##last = ::NQVModule::RegisterModuleClass(last, fn)

// Creates a new object of type T (count 0), takes the first reference and hands out `iid`.
template <class T, class Interface>
HRESULT CreateObject(void** out) {
  if (!out) return E_INVALIDARG;
  T* object = new (std::nothrow) T();
  if (!object) return E_OUTOFMEMORY;
  object->AddRef();
  *out = static_cast<Interface*>(object);
  return S_OK;
}

// Creates one of the library's own service objects through its own export, found by the module
// handle of "JXModule.dll": loaded under another name, this fails with the system error.
HRESULT CreateServiceObject(REFCLSID classId, void** out);

// Asks an object for an interface; S_FALSE when it gives no pointer.
template <class T>
HRESULT QueryAs(IUnknown* object, REFIID iid, T** out) {
  *out = nullptr;
  if (!object) return S_FALSE;
  HRESULT hr = object->QueryInterface(iid, reinterpret_cast<void**>(out));
  if (FAILED(hr)) return hr;
  return *out ? S_OK : S_FALSE;
}

}  // namespace NQVModule
