// File streams of the kit: archives and sources read, archives written.
#include "kit_private.h"

#include <win/error.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace sevenzip::kit {

namespace {

using detail::SameGuid;

HRESULT LastErrorFromErrno() { return win::HRESULT_FROM_WIN32(win::ErrnoToWin32(errno)); }

// One system call moves at most this much; handlers loop.
constexpr uint32_t kMaxTransfer = 4u << 20;

HRESULT SeekFd(int fd, int64_t offset, uint32_t origin, uint64_t* newPosition) {
  int whence = origin == STREAM_SEEK_SET ? SEEK_SET : origin == STREAM_SEEK_CUR ? SEEK_CUR : origin == STREAM_SEEK_END ? SEEK_END : -1;
  if (whence < 0) return win::STG_E_INVALIDFUNCTION;
  off_t pos = lseek(fd, offset, whence);
  if (pos < 0) return errno == EINVAL ? win::HRESULT_FROM_WIN32(131 /* ERROR_NEGATIVE_SEEK */) : LastErrorFromErrno();
  if (newPosition) *newPosition = static_cast<uint64_t>(pos);
  return win::S_OK;
}

class InFileStream final : public IInStream, public IStreamGetSize, public win::RefCounted<InFileStream> {
 public:
  explicit InFileStream(int fd) : fd_(fd) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return win::E_POINTER;
    *out = nullptr;
    if (SameGuid(iid, win::IID_IUnknown) || SameGuid(iid, IID_ISequentialInStream) || SameGuid(iid, IID_IInStream))
      *out = static_cast<IInStream*>(this);
    else if (SameGuid(iid, IID_IStreamGetSize))
      *out = static_cast<IStreamGetSize*>(this);
    else
      return win::E_NOINTERFACE;
    AddRef();
    return win::S_OK;
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override {
    if (processed) *processed = 0;
    ssize_t n;
    do n = read(fd_, data, std::min(size, kMaxTransfer));
    while (n < 0 && errno == EINTR);
    if (n < 0) return LastErrorFromErrno();
    if (processed) *processed = static_cast<uint32_t>(n);
    return win::S_OK;
  }
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override {
    return SeekFd(fd_, offset, origin, newPosition);
  }
  HRESULT GetSize(uint64_t* size) override {
    if (!size) return win::E_INVALIDARG;
    struct stat st;
    if (fstat(fd_, &st) != 0) return LastErrorFromErrno();
    *size = static_cast<uint64_t>(st.st_size);
    return win::S_OK;
  }

 private:
  friend class win::RefCounted<InFileStream>;
  ~InFileStream() { close(fd_); }
  int fd_;
};

class OutFileStream final : public IOutStream, public win::RefCounted<OutFileStream> {
 public:
  explicit OutFileStream(int fd) : fd_(fd) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return win::E_POINTER;
    *out = nullptr;
    if (SameGuid(iid, win::IID_IUnknown) || SameGuid(iid, IID_ISequentialOutStream) || SameGuid(iid, IID_IOutStream))
      *out = static_cast<IOutStream*>(this);
    else
      return win::E_NOINTERFACE;
    AddRef();
    return win::S_OK;
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
    if (processed) *processed = 0;
    ssize_t n;
    do n = write(fd_, data, std::min(size, kMaxTransfer));
    while (n < 0 && errno == EINTR);
    if (n < 0) return LastErrorFromErrno();
    if (processed) *processed = static_cast<uint32_t>(n);
    return win::S_OK;
  }
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override {
    return SeekFd(fd_, offset, origin, newPosition);
  }
  HRESULT SetSize(uint64_t size) override {
    return ftruncate(fd_, static_cast<off_t>(size)) == 0 ? win::S_OK : LastErrorFromErrno();
  }

 private:
  friend class win::RefCounted<OutFileStream>;
  ~OutFileStream() { close(fd_); }
  int fd_;
};

}  // namespace

HRESULT CreateInFileStream(const char16_t* path, IInStream** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  if (!path || !*path) return win::E_INVALIDARG;
  int fd = open(detail::NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LastErrorFromErrno();
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    return win::HRESULT_FROM_WIN32(win::ERROR_ACCESS_DENIED);
  }
  auto* s = new (std::nothrow) InFileStream(fd);
  if (!s) {
    close(fd);
    return win::E_OUTOFMEMORY;
  }
  *out = s;
  return win::S_OK;
}

HRESULT CreateOutFileStream(const char16_t* path, IOutStream** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  if (!path || !*path) return win::E_INVALIDARG;
  int fd = open(detail::NativePath(path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return LastErrorFromErrno();
  auto* s = new (std::nothrow) OutFileStream(fd);
  if (!s) {
    close(fd);
    return win::E_OUTOFMEMORY;
  }
  *out = s;
  return win::S_OK;
}

}  // namespace sevenzip::kit
