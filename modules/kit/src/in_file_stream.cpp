// The local archive file stream and the volume stream.
#include "kit_private.h"

#include <jxobject.h>
#include <sevenzip/in_file_stream.h>
#include <win/error.h>
#include <win/file.h>
#include <win/handle.h>
#include <win/string.h>

#include <algorithm>

namespace NQV7Z {

namespace sz = sevenzip;
using win::HResultFromLastError;

namespace {
// One system call moves at most this much; handlers loop.
constexpr uint32_t kMaxTransfer = 4u << 20;
}  // namespace

// Only a handle that was actually opened is closed.
CInFileStream::~CInFileStream() {
  if (file_ != win::INVALID_HANDLE_VALUE) win::CloseHandle(file_);
}

// One object answers as in stream, sequential in stream, out stream, IExpandInStream and
// IStreamGetSize. The sequential id maps to the IInStream pointer.
HRESULT CInFileStream::QueryInterface(win::REFIID iid, void** out) {
  return jx::QueryInterfaceFromTable(this, iid, out,
                                     {{&sz::IID_IInStream, static_cast<IInStream*>(this)},
                                      {&sz::IID_ISequentialInStream, static_cast<IInStream*>(this)},
                                      {&sz::IID_IOutStream, static_cast<IOutStream*>(this)},
                                      {&sz::IID_IExpandInStream, static_cast<IExpandInStream*>(this)},
                                      {&sz::IID_IStreamGetSize, static_cast<IStreamGetSize*>(this)}},
                                     jx::kComAnswers);
}

// Counts are atomic. Release deletes the object at zero and returns the count that is left.
win::ULONG CInFileStream::AddRef() { return refs_.fetch_add(1) + 1; }

win::ULONG CInFileStream::Release() {
  win::ULONG left = refs_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

// Any handle already held is closed first, so a second Open switches files. Access is read-only
// with FILE_SHARE_READ, so other readers may open the file too. opened is set to 1 only on
// success.
HRESULT CInFileStream::Open(const char16_t* path, uint32_t* opened) {
  if (!path || !*path) return win::E_INVALIDARG;
  if (file_ != win::INVALID_HANDLE_VALUE) {
    win::CloseHandle(file_);
    file_ = win::INVALID_HANDLE_VALUE;
  }
  file_ = win::CreateFileW(path, win::GENERIC_READ, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING, 0, nullptr);
  if (file_ == win::INVALID_HANDLE_VALUE) return HResultFromLastError();
  if (opened) *opened = 1;
  return win::S_OK;
}

// Caps each read at kMaxTransfer. At end of file it returns S_OK with 0 bytes, which is what stops
// the loop in ReadHead.
HRESULT CInFileStream::Read(void* data, uint32_t size, uint32_t* processed) {
  if (processed) *processed = 0;
  win::DWORD got = 0;
  if (!win::ReadFile(file_, data, std::min(size, kMaxTransfer), &got, nullptr)) return HResultFromLastError();
  if (processed) *processed = got;
  return win::S_OK;
}

HRESULT CInFileStream::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) {
  if (origin > sz::STREAM_SEEK_END) return win::STG_E_INVALIDFUNCTION;
  win::LARGE_INTEGER distance, now;
  distance.QuadPart = offset;
  if (!win::SetFilePointerEx(file_, distance, &now, origin)) return HResultFromLastError();
  if (newPosition) *newPosition = static_cast<uint64_t>(now.QuadPart);
  return win::S_OK;
}

HRESULT CInFileStream::Write(const void* data, uint32_t size, uint32_t* processed) {
  if (processed) *processed = 0;
  win::DWORD done = 0;
  if (!win::WriteFile(file_, data, std::min(size, kMaxTransfer), &done, nullptr)) return HResultFromLastError();
  if (processed) *processed = done;
  return win::S_OK;
}

// The saved position is restored even when SetEndOfFile fails. A truncation error is reported
// ahead of a failed restore.
HRESULT CInFileStream::SetSize(uint64_t size) {
  uint64_t keep = 0;
  HRESULT hr = Seek(0, sz::STREAM_SEEK_CUR, &keep);
  if (hr != win::S_OK) return hr;
  hr = Seek(static_cast<int64_t>(size), sz::STREAM_SEEK_SET, nullptr);
  if (hr != win::S_OK) return hr;
  hr = win::SetEndOfFile(file_) ? win::S_OK : HResultFromLastError();
  HRESULT back = Seek(static_cast<int64_t>(keep), sz::STREAM_SEEK_SET, nullptr);
  return hr != win::S_OK ? hr : back;
}

// A plain file has base 0, so position and size are file offsets. Each output pointer is optional.
HRESULT CInFileStream::GetStreamInfo(uint64_t* base, uint64_t* position, uint64_t* size) {
  uint64_t pos = 0, total = 0;
  HRESULT hr = Seek(0, sz::STREAM_SEEK_CUR, &pos);
  if (hr != win::S_OK) return hr;
  hr = GetSize(&total);
  if (hr != win::S_OK) return hr;
  if (base) *base = 0;
  if (position) *position = pos;
  if (size) *size = total;
  return win::S_OK;
}

// Seeks to the absolute position base plus offset; with the base 0 from GetStreamInfo this is just
// offset.
HRESULT CInFileStream::SeekFromBase(uint64_t base, uint64_t offset) {
  return Seek(static_cast<int64_t>(base + offset), sz::STREAM_SEEK_SET, nullptr);
}

// Unlike the other outputs here, a null size pointer is an error.
HRESULT CInFileStream::GetSize(uint64_t* size) {
  if (!size) return win::E_INVALIDARG;
  win::LARGE_INTEGER s;
  if (!win::GetFileSizeEx(file_, &s)) return HResultFromLastError();
  *size = static_cast<uint64_t>(s.QuadPart);
  return win::S_OK;
}

// Returns nonzero when the volume file opened for shared reading.
win::BOOL CInFileStreamVol::OpenVolume(const char16_t* path) {
  file_ = win::CreateFileW(path, win::GENERIC_READ, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING,
                           win::FILE_ATTRIBUTE_NORMAL, nullptr);
  return file_ != win::INVALID_HANDLE_VALUE;
}

// Keeps a reference on the callback until the destructor, together with the name to remove from
// its list.
void CInFileStreamVol::Bind(sevenzip::kit::OpenCallbackImp* callback, std::u16string name) {
  callback->AddRef();
  callback_ = callback;
  name_ = std::move(name);
}

// Removes only the first entry equal to name_, so a duplicate name stays. OpenWithCallback copies
// fileNames into volumePaths, so names of volume streams already destroyed are absent there.
CInFileStreamVol::~CInFileStreamVol() {
  if (!callback_) return;
  auto& names = callback_->fileNames;
  for (auto it = names.begin(); it != names.end(); ++it) {
    if (*it == name_) {  // names are exact: a.002 and A.002 are two volumes
      names.erase(it);
      break;
    }
  }
  // The callback is released only after its list was edited, so it stays alive while fileNames is
  // touched.
  callback_->Release();
}

}  // namespace NQV7Z
