// File streams of the kit: archives and sources read, archives written.
#include "kit_private.h"

#include <sevenzip/in_file_stream.h>

#include <win/error.h>
#include <win/file.h>
#include <win/handle.h>

#include <algorithm>

namespace sevenzip::kit {

namespace {

using detail::hresult_from_last_error;
using detail::same_guid;

// One system call moves at most this much; handlers loop.
constexpr uint32_t kMaxTransfer = 4u << 20;

// Origins above STREAM_SEEK_END are refused. Other origins are handed unchanged to
// SetFilePointerEx as its move method. The new position is optional.
HRESULT SeekHandle(win::HANDLE file, int64_t offset, uint32_t origin, uint64_t* newPosition) {
  if (origin > STREAM_SEEK_END) return win::STG_E_INVALIDFUNCTION;
  win::LARGE_INTEGER distance, now;
  distance.QuadPart = offset;
  if (!win::SetFilePointerEx(file, distance, &now, origin)) return hresult_from_last_error();
  if (newPosition) *newPosition = static_cast<uint64_t>(now.QuadPart);
  return win::S_OK;
}

// Owns the handle and closes it when the last reference is released. The private destructor leaves
// deletion to RefCounted.
class OutFileStream final : public IOutStream, public win::RefCounted<OutFileStream> {
 public:
  explicit OutFileStream(win::HANDLE file) : file_(file) {}
  // All three interface ids answer with the same IOutStream pointer. A reference is added only on
  // success, and the out pointer stays null otherwise.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return win::E_POINTER;
    *out = nullptr;
    if (same_guid(iid, win::IID_IUnknown) || same_guid(iid, IID_ISequentialOutStream) || same_guid(iid, IID_IOutStream))
      *out = static_cast<IOutStream*>(this);
    else
      return win::E_NOINTERFACE;
    AddRef();
    return win::S_OK;
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }
  // May write less than asked: a 10 MiB request moves at most 4 MiB. Callers must loop on
  // processed.
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
    if (processed) *processed = 0;
    win::DWORD done = 0;
    if (!win::WriteFile(file_, data, std::min(size, kMaxTransfer), &done, nullptr)) return hresult_from_last_error();
    if (processed) *processed = done;
    return win::S_OK;
  }
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override {
    return SeekHandle(file_, offset, origin, newPosition);
  }
  // Ends the file at 'size'; the position is kept.
  HRESULT SetSize(uint64_t size) override {
    // The current position is saved so that it can be restored after the end of the file is moved.
    uint64_t keep = 0;
    HRESULT hr = SeekHandle(file_, 0, STREAM_SEEK_CUR, &keep);
    if (hr != win::S_OK) return hr;
    hr = SeekHandle(file_, static_cast<int64_t>(size), STREAM_SEEK_SET, nullptr);
    if (hr != win::S_OK) return hr;
    if (!win::SetEndOfFile(file_)) return hresult_from_last_error();
    return SeekHandle(file_, static_cast<int64_t>(keep), STREAM_SEEK_SET, nullptr);
  }

 private:
  friend class win::RefCounted<OutFileStream>;
  ~OutFileStream() { win::CloseHandle(file_); }
  win::HANDLE file_;
};

}  // namespace

// On failure the new stream is released and *out stays null. On success *out holds the opened
// stream.
HRESULT CreateInFileStream(const char16_t* path, IInStream** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  if (!path || !*path) return win::E_INVALIDARG;
  auto* s = new (std::nothrow) NQV7Z::CInFileStream();
  if (!s) return win::E_OUTOFMEMORY;
  HRESULT hr = s->Open(path, nullptr);
  if (hr != win::S_OK) {
    s->Release();
    return hr;
  }
  *out = s;
  return win::S_OK;
}

HRESULT CreateOutFileStream(const char16_t* path, IOutStream** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  if (!path || !*path) return win::E_INVALIDARG;
  // CREATE_ALWAYS truncates an existing file. Share mode 0 refuses any other open of it while this
  // handle lives.
  win::HANDLE file = win::CreateFileW(path, win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr, win::CREATE_ALWAYS,
                                      win::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == win::INVALID_HANDLE_VALUE) return hresult_from_last_error();
  auto* s = new (std::nothrow) OutFileStream(file);
  if (!s) {
    // No stream owns the handle yet, so it is closed here.
    win::CloseHandle(file);
    return win::E_OUTOFMEMORY;
  }
  *out = s;
  return win::S_OK;
}

}  // namespace sevenzip::kit
