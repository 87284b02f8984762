// The object model shared by the system's libraries and the 7-Zip side: a reference count that
// starts at 0 (whoever makes the object takes the first reference) and is atomic (objects are
// queried and released from several threads), QueryInterface from a table answering E_NOTIMPL for
// unknown identifiers.
#pragma once

#include <jxcom.h>

#include <atomic>
#include <initializer_list>
#include <new>
#include <utility>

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

// Makes an object and takes the first reference for the caller.
template <class T, class... Args>
T* NewObject(Args&&... args) {
  T* object = new T(std::forward<Args>(args)...);
  object->AddRefImpl();
  return object;
}
// The same, nullptr when memory runs out.
template <class T, class... Args>
T* NewObject(const std::nothrow_t&, Args&&... args) {
  T* object = new (std::nothrow) T(std::forward<Args>(args)...);
  if (object) object->AddRefImpl();
  return object;
}

// One row of an object's interface table: the identifier (nullptr: the row is switched off) and
// the base that answers it.
struct InterfaceRow {
  const IID* iid;
  IUnknown* base;
};

// What a table answers for a null out pointer and for an identifier it does not list. The
// system's own objects answer E_NOTIMPL; the 7-Zip protocol and plain COM say E_NOINTERFACE; the
// archive module's 7-Zip streams and callbacks and the programs' callback hosts answer a null out
// as the system's objects do and an unknown identifier as COM does.
struct QueryAnswers {
  HRESULT nullOut;
  HRESULT unknown;
};
inline constexpr QueryAnswers kSystemAnswers{E_INVALIDARG, E_NOTIMPL};
inline constexpr QueryAnswers kComAnswers{E_POINTER, E_NOINTERFACE};
inline constexpr QueryAnswers kCallbackAnswers{E_INVALIDARG, E_NOINTERFACE};

// IUnknown answers with the first row's base; an identifier not listed gets answers.unknown and a
// null out.
template <class Self>
HRESULT QueryInterfaceFromTable(Self* self, REFIID riid, void** out, std::initializer_list<InterfaceRow> rows,
                                QueryAnswers answers = kSystemAnswers) {
  if (!out) return answers.nullOut;
  IUnknown* found = nullptr;
  if (riid == IID_IUnknown && rows.size() > 0) {
    found = rows.begin()->base;
  } else {
    for (const auto& row : rows) {
      if (row.iid && *row.iid == riid) {
        found = row.base;
        break;
      }
    }
  }
  if (!found) {
    *out = nullptr;
    return answers.unknown;
  }
  self->AddRef();
  *out = found;
  return S_OK;
}

}  // namespace jx
