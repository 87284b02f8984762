// Brisquel.dll: serves the stored and deflated items of a ZIP archive by their local header's
// position. Stored items are read in place; deflated ones through the index engine's
// checkpoints, built as reads first decode past them and kept in an index file once an item
// of 6 MiB or more has been decoded to its end.
#include <brisquel.h>

#include <archive_index/index.h>
#include <jxguard.h>
#include <jxobject.h>

#include <win/file.h>
#include <win/handle.h>
#include <win/path.h>
#include <win/string.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace brisquel {

namespace {

namespace ai = archive_index;

constexpr ULONG kMaxStep = 1 << 20;  // the most one ReadAt hands out

// The archive file through the layer's file handle.
class FileSource final : public ai::ByteSource {
 public:
  ~FileSource() override { Close(); }
  void Close() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
  }
  bool ReadAt(uint64_t offset, void* buffer, size_t n) override {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return false;
    auto* p = static_cast<BYTE*>(buffer);
    while (n > 0) {
      DWORD want = n > 0x40000000 ? 0x40000000u : static_cast<DWORD>(n);
      DWORD got = 0;
      if (!ReadFile(file, p, want, &got, nullptr) || got == 0) return false;
      p += got;
      n -= got;
    }
    return true;
  }
  HANDLE file = INVALID_HANDLE_VALUE;
};

struct Item {
  ai::ZipEntry entry;
  uint64_t dataOffset = 0;
  bool located = false;
  std::unique_ptr<ai::DeflateItem> deflate;
};

class BrisquelReader final : public IBrisquelReader, public jx::ObjectBase {
 public:
  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** out) override {
    return jx::QueryInterfaceFromTable(this, riid, out, {{&IID_IBrisquelReader, static_cast<IBrisquelReader*>(this)}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  // IBrisquelReader
  HRESULT Open(const WCHAR* archivePath) override;
  HRESULT ReadAt(ULONGLONG itemPosition, ULONG stored, ULONGLONG offset, const void** data, ULONG* length) override;

  ~BrisquelReader() override {
    pool_.reset();  // paused decoders point at the items
  }

 private:
  HRESULT ReadLocked(ULONGLONG itemPosition, ULONGLONG offset, const void** data, ULONG* length);

  std::mutex lock_;
  FileSource source_;
  ai::Identity identity_;
  std::map<uint64_t, Item> items_;  // by local header position
  std::unique_ptr<ai::DecoderPool> pool_ = std::make_unique<ai::DecoderPool>();
  std::vector<uint8_t> buffer_;
};

HRESULT BrisquelReader::Open(const WCHAR* archivePath) {
  std::lock_guard guard(lock_);
  if (!archivePath || !*archivePath) return E_INVALIDARG;
  pool_ = std::make_unique<ai::DecoderPool>();
  items_.clear();
  source_.Close();
  WCHAR full[1024];
  DWORD n = GetFullPathNameW(archivePath, 1024, full, nullptr);
  std::u16string path = n > 0 && n < 1024 ? std::u16string(full, n) : std::u16string(archivePath);
  source_.file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (source_.file == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
  LARGE_INTEGER size;
  FILETIME mtime{};
  if (!GetFileSizeEx(source_.file, &size) || !GetFileTime(source_.file, nullptr, nullptr, &mtime)) {
    source_.Close();
    return HRESULT_FROM_WIN32(GetLastError());
  }
  identity_.archive = win::Utf16ToUtf8(path);
  identity_.size = static_cast<uint64_t>(size.QuadPart);
  identity_.mtime = static_cast<uint64_t>(mtime.dwHighDateTime) << 32 | mtime.dwLowDateTime;
  std::vector<ai::ZipEntry> entries;
  if (!ai::ReadZipDirectory(source_, identity_.size, &entries)) {
    source_.Close();
    return E_FAIL;
  }
  for (auto& e : entries) {
    // Only what it can serve: stored or deflated, not encrypted.
    if (e.encrypted || (e.method != 0 && e.method != 8)) {
      items_.clear();
      source_.Close();
      return E_FAIL;
    }
    Item item;
    item.entry = std::move(e);
    items_[item.entry.localHeader] = std::move(item);
  }
  return S_OK;
}

HRESULT BrisquelReader::ReadAt(ULONGLONG itemPosition, ULONG, ULONGLONG offset, const void** data, ULONG* length) {
  if (!data || !length) return E_INVALIDARG;
  std::lock_guard guard(lock_);
  return jx::Guarded([&] { return ReadLocked(itemPosition, offset, data, length); });
}

HRESULT BrisquelReader::ReadLocked(ULONGLONG itemPosition, ULONGLONG offset, const void** data, ULONG* length) {
  *data = nullptr;
  const ULONG wanted = *length;
  *length = 0;
  auto it = items_.find(itemPosition);
  if (it == items_.end() || source_.file == INVALID_HANDLE_VALUE) return E_FAIL;
  Item& item = it->second;
  const ai::ZipEntry& e = item.entry;
  if (offset >= e.size || wanted == 0) return S_FALSE;
  if (!item.located) {
    if (!ai::ZipDataOffset(source_, e, &item.dataOffset) || item.dataOffset + e.packSize > identity_.size)
      return E_FAIL;
    item.located = true;
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>({wanted, kMaxStep, e.size - offset}));
  buffer_.resize(want);
  // The item's own method decides, whatever the caller believes.
  if (e.method == 0) {
    if (e.packSize != e.size) return E_FAIL;
    if (!source_.ReadAt(item.dataOffset + offset, buffer_.data(), want)) return E_FAIL;
  } else {
    if (!item.deflate) {
      ai::Identity id = identity_;
      id.item = e.localHeader;
      // No CRC check here: the caller's extraction checks it and reports a mismatch itself.
      item.deflate = std::make_unique<ai::DeflateItem>(id, item.dataOffset, e.packSize, e.size, 0);
    }
    size_t filled = 0;
    ai::Result r = item.deflate->Read(source_, *pool_, offset, [&](uint64_t at, const uint8_t* p, size_t n) {
      if (at != offset + filled) return false;
      size_t take = std::min(n, want - filled);
      memcpy(buffer_.data() + filled, p, take);
      filled += take;
      return filled < want;
    });
    if ((r != ai::Result::kStopped && r != ai::Result::kDone) || filled != want) return E_FAIL;
  }
  *data = buffer_.data();
  *length = static_cast<ULONG>(want);
  return S_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT QueryInterface(const GUID* iid, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!iid) return E_INVALIDARG;
  auto* reader = new (std::nothrow) BrisquelReader();
  if (!reader) return E_OUTOFMEMORY;
  reader->AddRef();
  HRESULT hr = reader->QueryInterface(*iid, out);
  reader->Release();
  return hr;
}

}  // namespace brisquel
