// JXModule's private header: the object model every module class follows, the class table,
// and the creation of the library's own service objects through its own export.
#pragma once

#include <jxguard.h>
#include <jxobject.h>
#include <qverror.h>
#include <qvmodule.h>
#include <win/error.h>

#include <atomic>
#include <initializer_list>
#include <utility>

namespace NQVModule {

// The reference-count base of every module object (count from 0, atomic) and the interface table.
using CUnknown = jx::ObjectBase;
using jx::InterfaceRow;
using jx::QueryInterfaceFromTable;

// IUnknown's three slots for a class deriving from CUnknown, answering the listed interfaces.
#define JX_MODULE_IUNKNOWN(...)                                                                   \
  HRESULT QueryInterface(REFIID riid, void** out) override {                                      \
    return ::NQVModule::QueryInterfaceFromTable(this, riid, out, {__VA_ARGS__});                  \
  }                                                                                               \
  ULONG AddRef() override { return AddRefImpl(); }                                                \
  ULONG Release() override { return ReleaseImpl(); }

#define JX_IFACE(Interface) ::NQVModule::InterfaceRow{&IID_##Interface, static_cast<Interface*>(this)}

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
