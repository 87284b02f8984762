// The object model shared by the system's libraries: a reference count that starts at 0 (the
// factory takes the first reference) and is atomic (objects are queried and released from several
// threads), QueryInterface from a table answering E_NOTIMPL for unknown identifiers.
#pragma once

#include <jxcom.h>

#include <atomic>
#include <initializer_list>

namespace jx {

using namespace win;

// The deleting destructor is virtual, so `delete this` frees the whole object; GCC cannot see
// that through a base at a non-zero offset and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
class ObjectBase {
 public:
  virtual ~ObjectBase() = default;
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

// A null out pointer gives E_INVALIDARG; IUnknown answers with the first row's base; an unknown
// identifier gives E_NOTIMPL (not E_NOINTERFACE) and a null out.
inline HRESULT QueryInterfaceFromTable(ObjectBase* self, REFIID riid, void** out,
                                       std::initializer_list<InterfaceRow> rows) {
  if (!out) return E_INVALIDARG;
  IUnknown* found = nullptr;
  if (riid == IID_IUnknown && rows.size() > 0) {
    found = rows.begin()->base;
  } else {
    for (const auto& row : rows) {
      if (*row.iid == riid) {
        found = row.base;
        break;
      }
    }
  }
  if (!found) {
    *out = nullptr;
    return E_NOTIMPL;
  }
  self->AddRefImpl();
  *out = found;
  return S_OK;
}

}  // namespace jx
