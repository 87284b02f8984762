// The non-window half of OLE: storage media, the task allocator and the per-thread count of
// OleInitialize. Drag and drop is in the window layer (platform/ui/oledrag.cpp).
#include <win/memory.h>
#include <win/ole.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace win {

// Afterwards the medium is reset to TYMED_NULL with null handle and owner, so releasing the same
// medium twice does nothing the second time.
void ReleaseStgMedium(STGMEDIUM* medium) {
  if (!medium) return;
  if (medium->pUnkForRelease) {
    // The owner frees the data; the receiver only lets go of the owner.
    medium->pUnkForRelease->Release();
  } else {
    // Without an owner, what gets freed depends on tymed: a global block, a task-allocated file
    // name, or one reference on a stream or storage. Any other tymed frees nothing.
    switch (medium->tymed) {
      case TYMED_HGLOBAL:
        if (medium->hGlobal) GlobalFree(medium->hGlobal);
        break;
      case TYMED_FILE:
        CoTaskMemFree(medium->lpszFileName);
        break;
      case TYMED_ISTREAM:
      case TYMED_ISTORAGE:
        // Both interfaces start with IUnknown's slots.
        if (medium->pstm) reinterpret_cast<IUnknown*>(medium->pstm)->Release();
        break;
      default:
        break;
    }
  }
  medium->tymed = TYMED_NULL;
  medium->hGlobal = nullptr;
  medium->pUnkForRelease = nullptr;
}

// ---- Task allocator ------------------------------------------------------------------------

void* CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes ? bytes : 1); }
// A size of 0 becomes 1, so a block is never shrunk to nothing or freed through realloc. That
// matches CoTaskMemAlloc, which always asks for at least one byte.
void* CoTaskMemRealloc(void* block, SIZE_T bytes) { return std::realloc(block, bytes ? bytes : 1); }
void CoTaskMemFree(void* block) { std::free(block); }

namespace {

class TaskAllocator final : public IMalloc {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMalloc) {
      *out = static_cast<IMalloc*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // One object for the process: counting never frees it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  void* Alloc(SIZE_T bytes) override { return CoTaskMemAlloc(bytes); }
  void* Realloc(void* block, SIZE_T bytes) override { return CoTaskMemRealloc(block, bytes); }
  void Free(void* block) override { CoTaskMemFree(block); }
  // malloc_usable_size can report more than was asked for, because it gives the usable size of the
  // block.
  SIZE_T GetSize(void* block) override { return block ? malloc_usable_size(block) : static_cast<SIZE_T>(-1); }
  // -1 means "cannot tell", since any non-null block may have come from this allocator or
  // elsewhere. A null block is reported as not allocated.
  int DidAlloc(void* block) override { return block ? -1 : 0; }
  void HeapMinimize() override {}
};

// This single static allocator is what CoGetMalloc and SHGetMalloc hand out, with no reference
// taken.
TaskAllocator g_allocator;
// The count is per thread, so OleInitialize on one thread does not affect another.
thread_local int t_oleCount = 0;

}  // namespace

HRESULT CoGetMalloc(DWORD context, IMalloc** out) {
  if (!out) return E_INVALIDARG;
  // Only context 1 is accepted, and the same static allocator is returned for every caller.
  if (context != 1) {
    *out = nullptr;
    return E_INVALIDARG;
  }
  *out = &g_allocator;
  return S_OK;
}

HRESULT SHGetMalloc(IMalloc** out) { return CoGetMalloc(1, out); }

// ---- OLE per thread ------------------------------------------------------------------------

HRESULT OleInitialize(void* reserved) {
  if (reserved) return E_INVALIDARG;
  // The first call on a thread returns S_OK and later calls return S_FALSE. Each call raises the
  // count.
  return t_oleCount++ == 0 ? S_OK : S_FALSE;
}

void OleUninitialize() {
  // The count never goes below zero, so extra uninitialize calls are ignored.
  if (t_oleCount > 0) --t_oleCount;
}

int OleInitCount() { return t_oleCount; }

}  // namespace win

// ---- Format enumerator ---------------------------------------------------------------------


namespace win {
namespace {

class FormatEnumerator final : public IEnumFORMATETC {
 public:
  // The enumerator owns its own copy of the formats, so the caller's array may go away after
  // creation.
  FormatEnumerator(std::vector<FORMATETC> formats, size_t position) : formats_(std::move(formats)), position_(position) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IEnumFORMATETC) {
      *out = static_cast<IEnumFORMATETC*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT Next(ULONG count, FORMATETC* out, ULONG* fetched) override {
    // fetched may be null only when at most one item is asked for.
    if (!out || (count > 1 && !fetched)) return E_INVALIDARG;
    ULONG n = 0;
    while (n < count && position_ < formats_.size()) out[n++] = formats_[position_++];
    if (fetched) *fetched = n;
    // With 3 formats at position 2, Next(2) copies one item, sets *fetched to 1 and returns
    // S_FALSE.
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    size_t left = formats_.size() - position_;
    // The step is clamped to what remains. With 3 formats at position 1, Skip(5) moves to position
    // 3 and returns S_FALSE.
    position_ += count < left ? count : left;
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumFORMATETC** out) override {
    if (!out) return E_INVALIDARG;
    // The clone copies both the list and the current position, then moves independently of the
    // original.
    auto* copy = new (std::nothrow) FormatEnumerator(formats_, position_);
    *out = copy;
    if (!copy) return E_OUTOFMEMORY;
    copy->AddRef();
    return S_OK;
  }

 private:
  std::vector<FORMATETC> formats_;
  size_t position_;
  // The count starts at 0, and each creator adds the first reference itself.
  std::atomic<ULONG> refs_{0};
};

}  // namespace

HRESULT SHCreateStdEnumFmtEtc(UINT count, const FORMATETC* formats, IEnumFORMATETC** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  // A count of 0 with null formats is allowed and gives an empty enumerator.
  if (count && !formats) return E_INVALIDARG;
  auto* e = new (std::nothrow) FormatEnumerator(std::vector<FORMATETC>(formats, formats + count), 0);
  if (!e) return E_OUTOFMEMORY;
  e->AddRef();
  *out = e;
  return S_OK;
}

}  // namespace win
