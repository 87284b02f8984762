// The one exception guard of every boundary: library entries, COM methods, callbacks, thread
// procedures and FUSE operations. No C++ exception crosses one of them; each kind of boundary
// names the results it gives instead:
//   Guarded(body)                              HRESULT: E_OUTOFMEMORY, else E_FAIL
//   Guarded(body, S_FALSE, S_FALSE)            an Open that reads any failure as "not mine"
//   Guarded(body, -ENOMEM, -EIO, note)         a FUSE operation, telling `note` what was thrown
#pragma once

#include <win/error.h>

#include <exception>
#include <new>

namespace jx {

// Told the text of an exception other than out-of-memory (null when it is not a std::exception).
struct NoNote {
  void operator()(const char*) const noexcept {}
};

template <class Result, class Body, class Note = NoNote>
Result Guarded(Body&& body, Result outOfMemory, Result failure, Note&& note = {}) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return outOfMemory;
  } catch (const std::exception& e) {
    note(e.what());
    return failure;
  } catch (...) {
    note(nullptr);
    return failure;
  }
}

template <class Body>
win::HRESULT Guarded(Body&& body) noexcept {
  return Guarded(body, win::E_OUTOFMEMORY, win::E_FAIL);
}

}  // namespace jx
