// The write-back of a mounted Quz archive: on a thread of its own, the handler rewrites the
// archive with the change list and the item data store into a temporary file beside it, which
// then takes the archive's name in one step.
//
// Why the order matters: the temporary file is flushed to disk and given the archive's permission
// bits before one rename replaces the archive, so a crash at any moment leaves a complete archive
// under its name (the old or the new one), never a deleted one. One write-back runs at a time in
// the session, under a named mutex: a killed write-back abandons it, and the next one goes on.
#include "qv7z.h"

#include <jxobject.h>
#include <quzformat.h>

#include <win/file.h>
#include <win/handle.h>
#include <win/names.h>
#include <win/namefit.h>
#include <win/env.h>
#include <win/path.h>
#include <win/profile.h>
#include <win/string.h>
#include <win/sync.h>
#include <win/thread.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstring>

namespace NQV7Z {

namespace {

constexpr WCHAR kWritebackLockName[] = u"Quorvel_QUZ_Writeback_Event";
constexpr ULONG kNameTries = 65536;

bool Exists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The start of the names made beside the archive: the archive's own path, unless its name is so
// long that "NAME" + tail would pass the 255 bytes a name may have; then as much of the name as
// leaves room for the tail.
std::u16string BesideStem(const std::u16string& archive, size_t tailBytes) {
  const size_t sep = archive.find_last_of(u"\\/");
  const size_t at = sep == std::u16string::npos ? 0 : sep + 1;
  const std::u16string_view name = std::u16string_view(archive).substr(at);
  if (win::detail::native_name_from_windows(name).size() + tailBytes <= win::detail::kMaxNativeName) return archive;
  return archive.substr(0, at) + win::detail::name_start_within(name, win::detail::kMaxNativeName - tailBytes);
}

// The temporaries of a save: STEM.tmp0 .. STEM.tmp65535.
constexpr size_t kTempTailBytes = 9;
std::u16string TempStem(const std::u16string& archive) { return BesideStem(archive, kTempTailBytes) + u".tmp"; }

// Whether some process has the file open, as far as this user can see the processes.
bool HeldByAnyProcess(const std::string& native) {
  DIR* proc = opendir("/proc");
  if (!proc) return true;  // cannot tell: keep the file
  bool held = false;
  while (dirent* p = readdir(proc)) {
    if (held) break;
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    const std::string fds = std::string("/proc/") + p->d_name + "/fd";
    DIR* d = opendir(fds.c_str());
    if (!d) continue;
    while (dirent* f = readdir(d)) {
      char target[PATH_MAX];
      ssize_t n = readlinkat(dirfd(d), f->d_name, target, sizeof target - 1);
      if (n > 0 && native.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) {
        held = true;
        break;
      }
    }
    closedir(d);
  }
  closedir(proc);
  return held;
}

// The temporaries a write-back made and has not finished with, noted before each is created and
// forgotten once it is gone or its name was told: all that a later mount may remove. A file of
// the same name that is not noted (the person's own, a complete save that kept its name) stays.
std::u16string unfinished_list() {
  WCHAR folder[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, folder) != S_OK) return {};
  PathAppendW(folder, u"Jextor Driver");
  if (!PathIsDirectoryW(folder)) SHCreateDirectoryExW(nullptr, folder, nullptr);
  PathAppendW(folder, u"Writeback.ini");
  return folder;
}

// The path's key in the list: a hash of its case-folded form (a path may hold '=' or ';').
std::u16string unfinished_key(const std::u16string& path) {
  std::u16string folded = path;
  CharUpperBuffW(folded.data(), static_cast<DWORD>(folded.size()));
  uint64_t h = 0xcbf29ce484222325ull;
  for (WCHAR c : folded) h = (h ^ c) * 0x100000001b3ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return Utf8ToUtf16(hex);
}

// What makes the file at the path the one a save created: its device, inode and birth time (a
// file the person made later under the same name has another birth time, even on a reused inode).
// Empty when it cannot be told.
std::u16string file_identity(const std::u16string& path) {
  std::string native;
  if (!win::detail::native_path_of(path.c_str(), &native)) return {};
  struct statx st{};
  if (statx(AT_FDCWD, native.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &st) != 0 || !S_ISREG(st.stx_mode))
    return {};
  char text[96];
  const bool born = (st.stx_mask & STATX_BTIME) != 0;
  std::snprintf(text, sizeof text, "%u:%u:%llu:%lld.%09u", st.stx_dev_major, st.stx_dev_minor,
                static_cast<unsigned long long>(st.stx_ino), born ? static_cast<long long>(st.stx_btime.tv_sec) : -1ll,
                born ? st.stx_btime.tv_nsec : 0u);
  return Utf8ToUtf16(text);
}

// Noted before the file is made (so no kill leaves one unnoted), with no identity yet: such a
// note lets only an empty file go. Once made, the file's identity is noted.
void NoteUnfinished(const std::u16string& temp, const std::u16string& identity = u"-") {
  const std::u16string list = unfinished_list();
  if (!list.empty())
    WritePrivateProfileStringW(u"Unfinished", unfinished_key(temp).c_str(), identity.c_str(), list.c_str());
}

void ForgetUnfinished(const std::u16string& temp) {
  const std::u16string list = unfinished_list();
  if (!list.empty()) WritePrivateProfileStringW(u"Unfinished", unfinished_key(temp).c_str(), nullptr, list.c_str());
}

// Whether the file under the name is still the one a save made and never finished.
bool IsUnfinished(const std::u16string& temp) {
  const std::u16string list = unfinished_list();
  WCHAR noted[128] = {};
  if (list.empty() || GetPrivateProfileStringW(u"Unfinished", unfinished_key(temp).c_str(), u"", noted, 128, list.c_str()) == 0)
    return false;
  const std::u16string identity = file_identity(temp);
  if (identity.empty()) return false;
  // Killed between making the file and noting it: still empty, as the save made it.
  if (std::u16string_view(noted) == u"-") {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    return GetFileAttributesExW(temp.c_str(), GetFileExInfoStandard, &data) && data.nFileSizeHigh == 0 &&
           data.nFileSizeLow == 0;
  }
  return identity == noted;
}

// The temporaries a killed write-back left beside the archive (X.quz.tmp0, X.quz.tmp1, ...):
// removed when noted as unfinished and no process holds one. Called under the write-back mutex,
// so no write-back of this session is writing one.
void ClearStaleTemporaries(const std::u16string& archive) {
  const size_t sep = archive.find_last_of(u"\\/");
  const std::u16string folder = sep == std::u16string::npos ? std::u16string() : archive.substr(0, sep + 1);
  const std::u16string stem = TempStem(archive);
  const std::u16string prefix = stem.substr(folder.size());
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((stem + u"*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::u16string name = data.cFileName;
    if (name.size() <= prefix.size() || !SameName(std::u16string_view(name).substr(0, prefix.size()), prefix)) continue;
    if (!std::all_of(name.begin() + prefix.size(), name.end(), [](WCHAR c) { return c >= u'0' && c <= u'9'; }))
      continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::u16string path = folder + name;
    std::string native;
    if (!IsUnfinished(path)) {
      // Another file under a noted name is not the save's: the note goes, the file stays.
      if (!Exists(path) || !file_identity(path).empty()) ForgetUnfinished(path);
      continue;
    }
    if (!win::detail::native_path_of(path.c_str(), &native) || HeldByAnyProcess(native)) continue;
    if (DeleteFileW(path.c_str())) ForgetUnfinished(path);
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

HRESULT SeekFile(HANDLE file, int64_t offset, DWORD origin, uint64_t* position) {
  LARGE_INTEGER to{}, at{};
  to.QuadPart = offset;
  if (!SetFilePointerEx(file, to, &at, origin)) return HResultFromLastError();
  if (position) *position = static_cast<uint64_t>(at.QuadPart);
  return S_OK;
}

// ---- Streams --------------------------------------------------------------------------------

// The current bytes of one item: written blocks from the store, the rest from the archive.
class C7ZWriteBackFileStream final : public sz::IInStream,
                                     public sz::IStreamGetSize,
                                     public jx::ObjectBase {
 public:
  C7ZWriteBackFileStream(ItemDataStore* store, ULONG item, ULONGLONG size) : store_(store), item_(item), size_(size) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(this, iid, out,
                                       {{&sz::IID_IInStream, static_cast<sz::IInStream*>(this)},
                                        {&sz::IID_IStreamGetSize, static_cast<sz::IStreamGetSize*>(this)}},
                                       jx::kCallbackAnswers);
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override {
    if (processed) *processed = 0;
    if (position_ >= size_) return S_OK;
    uint32_t n = size_ - position_ < size ? static_cast<uint32_t>(size_ - position_) : size;
    HRESULT hr = store_->Read(item_, position_, data, n);
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;  // a short item would corrupt the archive
    if (processed) *processed = n;
    position_ += n;
    return S_OK;
  }
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override {
    switch (origin) {
      case sz::STREAM_SEEK_SET: position_ = static_cast<uint64_t>(offset); break;
      case sz::STREAM_SEEK_CUR: position_ += static_cast<uint64_t>(offset); break;
      case sz::STREAM_SEEK_END: position_ = size_ + static_cast<uint64_t>(offset); break;
      default: return E_INVALIDARG;
    }
    if (newPosition) *newPosition = position_;
    return S_OK;
  }
  HRESULT GetSize(uint64_t* size) override {
    if (!size) return E_INVALIDARG;
    *size = size_;
    return S_OK;
  }

 private:
  ~C7ZWriteBackFileStream() = default;
  ItemDataStore* store_;
  ULONG item_;
  ULONGLONG size_;
  ULONGLONG position_ = 0;
};

// The temporary output file of the write-back.
class CMountOutStream final : public sz::IOutStream, public jx::ObjectBase {
 public:
  HRESULT Open(const std::u16string& path) {
    // CREATE_NEW: a name taken meanwhile by someone else is never overwritten.
    file_ = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file_ == INVALID_HANDLE_VALUE ? HResultFromLastError() : S_OK;
  }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(this, iid, out, {{&sz::IID_IOutStream, static_cast<sz::IOutStream*>(this)}},
                                       jx::kCallbackAnswers);
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
    DWORD done = 0;
    BOOL ok = WriteFile(file_, data, size, &done, nullptr);
    if (processed) *processed = done;
    return ok ? S_OK : HResultFromLastError();
  }
  // The handler sees the archive start as position 0: a self-extractor's head lies before it.
  void SetBase(uint64_t base) { base_ = base; }
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override {
    if (origin == FILE_BEGIN) offset += static_cast<int64_t>(base_);
    uint64_t at = 0;
    HRESULT hr = SeekFile(file_, offset, origin, &at);
    if (hr == S_OK && newPosition) *newPosition = at - base_;
    return hr;
  }
  HRESULT SetSize(uint64_t size) override {
    size += base_;
    uint64_t at = 0;
    HRESULT hr = SeekFile(file_, 0, FILE_CURRENT, &at);
    if (hr == S_OK) hr = SeekFile(file_, static_cast<int64_t>(size), FILE_BEGIN, nullptr);
    if (hr == S_OK && !SetEndOfFile(file_)) hr = HResultFromLastError();
    HRESULT back = SeekFile(file_, static_cast<int64_t>(at), FILE_BEGIN, nullptr);
    return hr == S_OK ? back : hr;
  }
  // The bytes reach the disk before the file may take the archive's name.
  HRESULT Flush() { return FlushFileBuffers(file_) ? S_OK : HResultFromLastError(); }
  void Close() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }
  HANDLE File() const { return file_; }

 private:
  ~CMountOutStream() { Close(); }
  HANDLE file_ = INVALID_HANDLE_VALUE;
  uint64_t base_ = 0;
};

// ---- The write-back update callback -------------------------------------------------------------

class C7ZWriteArchiveUpdate final : public sz::IArchiveUpdateCallback2,
                                    public sz::ICryptoGetTextPassword2,
                                    public sz::IExpandUpdateCallback,
                                    public jx::ObjectBase {
 public:
  C7ZWriteArchiveUpdate(IUnknown* host, IUnknown* source) : source_(source) {
    if (host) host->AddRef();
    host_ = ComPtr<IUnknown>::Attach(host);
  }
  // keepPath: the new archive goes there (a new file) instead of beside the archive.
  HRESULT Init(ItemDataStore* store, ChangeList* table, ULONG commentSize, const BYTE* comment,
               const std::u16string& archivePath, ULONG headSize, const std::u16string& keepPath = {}) {
    if (!store || !table || (commentSize && !comment)) return E_INVALIDARG;
    store_ = store;
    table_ = table;
    commentSize_ = commentSize;
    comment_ = comment;
    archivePath_ = archivePath;
    headSize_ = headSize;
    keepPath_ = keepPath;
    return S_OK;
  }
  const std::u16string& TempPath() const { return tempPath_; }
  CMountOutStream* Output() const { return output_.get(); }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(
        this, iid, out,
        {{&sz::IID_IArchiveUpdateCallback2, static_cast<sz::IArchiveUpdateCallback2*>(this)},
         {&sz::IID_IArchiveUpdateCallback, static_cast<sz::IArchiveUpdateCallback2*>(this)},
         {&sz::IID_IProgress, static_cast<sz::IArchiveUpdateCallback2*>(this)},
         {&sz::IID_ICryptoGetTextPassword2, static_cast<sz::ICryptoGetTextPassword2*>(this)},
         {&sz::IID_IExpandUpdateCallback, static_cast<sz::IExpandUpdateCallback*>(this)}},
        jx::kCallbackAnswers);
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  // IProgress
  HRESULT SetTotal(uint64_t total) override {
    ComPtr<IQVModuleQuzWritebackCallback> wb = Writeback();
    return wb ? wb->BeginWriteback(source_, total) : S_OK;
  }
  HRESULT SetCompleted(const uint64_t* done) override {
    if (!done) return E_INVALIDARG;
    ComPtr<IQVModuleQuzWritebackCallback> wb = Writeback();
    return wb ? wb->SetWritebackProgress(source_, *done) : S_OK;
  }
  // IArchiveUpdateCallback
  HRESULT GetUpdateItemInfo(uint32_t index, int32_t* newData, int32_t* newProperties, uint32_t* indexInArchive) override {
    if (!newData || !newProperties || !indexInArchive) return E_INVALIDARG;
    const ULONG item = table_->Mapped(index);
    if (item == 0xFFFFFFFF) return S_FALSE;
    const bool added = item >= table_->originalCount;
    // An added item always brings its own contents (its store bytes, or none): the handler has
    // nothing of it to keep.
    *newData = added || store_->HasData(item) ? 1 : 0;
    *indexInArchive = added ? 0xFFFFFFFF : item;
    *newProperties = table_->HasChanged(item) ? 1 : 0;
    return S_OK;
  }
  HRESULT GetProperty(uint32_t index, PROPID id, PROPVARIANT* value) override {
    if (!value) return E_INVALIDARG;
    const ULONG item = table_->Mapped(index);
    if (item == 0xFFFFFFFF) return S_FALSE;
    return table_->GetProperty(item, id, value);
  }
  HRESULT GetStream(uint32_t index, sz::ISequentialInStream** stream) override {
    if (!stream) return E_INVALIDARG;
    *stream = nullptr;
    const ULONG item = table_->Mapped(index);
    if (item == 0xFFFFFFFF) return S_FALSE;
    PROPVARIANT v;
    PropVariantInit(&v);
    HRESULT hr = table_->GetProperty(item, sz::kpid::IsDir, &v);
    if (hr != S_OK) return hr;
    if (v.vt != VT_BOOL) return S_FALSE;
    if (v.boolVal) return S_OK;
    hr = table_->GetProperty(item, sz::kpid::Size, &v);
    if (hr != S_OK) return hr;
    if (v.vt != VT_UI8) return S_FALSE;
    auto* s = jx::NewObject<C7ZWriteBackFileStream>(std::nothrow, store_, item, v.uhVal.QuadPart);
    if (!s) return S_FALSE;
    *stream = static_cast<sz::IInStream*>(s);
    return S_OK;
  }
  HRESULT SetOperationResult(int32_t result) override {
    ComPtr<IQVModuleQuzWritebackCallback> wb = Writeback();
    return wb ? wb->SetOperationResult(source_, result) : S_OK;
  }
  // IArchiveUpdateCallback2
  HRESULT GetVolumeSize(uint32_t, uint64_t*) override { return E_NOTIMPL; }
  HRESULT GetVolumeStream(uint32_t index, sz::ISequentialOutStream** stream) override {
    if (index != 0 || !stream) return E_INVALIDARG;  // the rewritten archive is one file
    *stream = nullptr;
    if (archivePath_.empty()) return E_FAIL;
    auto* out = jx::NewObject<CMountOutStream>(std::nothrow);
    if (!out) return E_OUTOFMEMORY;
    HRESULT hr = HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
    if (!keepPath_.empty()) {
      hr = out->Open(keepPath_);
      if (hr == S_OK) tempPath_ = keepPath_;
    }
    for (ULONG n = 0; n < kNameTries && keepPath_.empty(); ++n) {
      std::u16string name = TempStem(archivePath_) + Utf8ToUtf16(std::to_string(n));
      if (Exists(name)) continue;
      NoteUnfinished(name);
      hr = out->Open(name);
      if (hr == S_OK) {
        NoteUnfinished(name, file_identity(name));
        tempPath_ = std::move(name);
        break;
      }
      ForgetUnfinished(name);
      if (hr != HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)) break;
    }
    if (hr != S_OK) {
      out->Release();
      return hr;
    }
    output_ = ComPtr<CMountOutStream>::Attach(out);
    out->AddRef();
    *stream = static_cast<sz::IOutStream*>(out);
    return S_OK;
  }
  // ICryptoGetTextPassword2
  HRESULT CryptoGetTextPassword2(int32_t* defined, BSTR* password) override {
    ComPtr<IQVModuleQuzWritebackCallback> wb = Writeback();
    if (!wb) {
      if (defined) *defined = 0;
      return S_OK;
    }
    LONG d = 0;
    HRESULT hr = wb->GetWritebackPassword(source_, &d, password);
    if (defined) *defined = d;
    return hr;
  }
  // IExpandUpdateCallback
  HRESULT GetComment(void* buffer, uint32_t* size) override {
    if (!size) return E_INVALIDARG;
    if (!buffer) {
      *size = commentSize_;
      return S_OK;
    }
    if (*size < commentSize_) return E_INVALIDARG;
    if (commentSize_) memcpy(buffer, comment_, commentSize_);
    return S_OK;
  }
  // The bytes before the archive start of a self-extracting archive: the write-back puts them
  // back in front, so the saved file still runs.
  HRESULT GetVolumeValue(uint32_t* value) override {
    if (!value) return E_INVALIDARG;
    *value = headSize_;
    return S_OK;
  }
  int32_t GetOtherFlag() override { return 1; }

 private:
  ~C7ZWriteArchiveUpdate() = default;
  ComPtr<IQVModuleQuzWritebackCallback> Writeback() const {
    ComPtr<IQVModuleQuzWritebackCallback> wb;
    QueryAs(host_.get(), IID_IQVModuleQuzWritebackCallback, wb.put());
    return wb;
  }

  ComPtr<IUnknown> host_;
  IUnknown* source_;
  std::u16string archivePath_;
  std::u16string keepPath_;
  std::u16string tempPath_;
  ItemDataStore* store_ = nullptr;
  ChangeList* table_ = nullptr;
  ULONG commentSize_ = 0;
  const BYTE* comment_ = nullptr;
  ULONG headSize_ = 0;
  ComPtr<CMountOutStream> output_;
};

// ---- The self-extracting head -------------------------------------------------------------------

class HandleInFile final : public quz::InFile {
 public:
  explicit HandleInFile(HANDLE file) : file_(file) {}
  HRESULT ReadAt(uint64_t pos, void* data, size_t size, size_t* got) override {
    *got = 0;
    HRESULT hr = SeekFile(file_, static_cast<int64_t>(pos), FILE_BEGIN, nullptr);
    if (hr != S_OK) return hr;
    auto* p = static_cast<BYTE*>(data);
    while (*got < size) {
      DWORD n = 0;
      DWORD want = size - *got > 0x400000 ? 0x400000 : static_cast<DWORD>(size - *got);
      if (!ReadFile(file_, p + *got, want, &n, nullptr)) return HResultFromLastError();
      if (n == 0) break;
      *got += n;
    }
    return S_OK;
  }
  HRESULT GetSize(uint64_t* size) override {
    LARGE_INTEGER s{};
    if (!GetFileSizeEx(file_, &s)) return HResultFromLastError();
    *size = static_cast<uint64_t>(s.QuadPart);
    return S_OK;
  }

 private:
  HANDLE file_;
};

// The length of the program in front of the archive (0 for a plain archive).
HRESULT HeadSize(const std::u16string& archive, ULONG* size) {
  *size = 0;
  HANDLE f = CreateFileW(archive.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return HResultFromLastError();
  HandleInFile in(f);
  uint64_t start = 0;
  HRESULT hr = quz::FindArchiveStart(&in, &start);
  CloseHandle(f);
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  if (start > 0xFFFFFFFF) return E_FAIL;
  *size = static_cast<ULONG>(start);
  return S_OK;
}

HRESULT CopyHead(const std::u16string& archive, HANDLE to, ULONG size) {
  if (!size) return S_OK;
  HANDLE f = CreateFileW(archive.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return HResultFromLastError();
  HandleInFile in(f);
  std::vector<BYTE> head(size);
  size_t got = 0;
  HRESULT hr = in.ReadAt(0, head.data(), size, &got);
  CloseHandle(f);
  if (hr != S_OK) return hr;
  if (got != size) return E_FAIL;
  hr = SeekFile(to, 0, FILE_BEGIN, nullptr);
  if (hr != S_OK) return hr;
  DWORD written = 0;
  if (!WriteFile(to, head.data(), size, &written, nullptr)) return HResultFromLastError();
  return written == size ? S_OK : E_FAIL;
}

// The new archive keeps the old one's permission bits (an executable self-extractor stays one).
void CopyPermissions(const std::u16string& from, const std::u16string& to) {
  std::string a, b;
  struct stat st;
  if (!win::detail::native_path_of(from.c_str(), &a) || !win::detail::native_path_of(to.c_str(), &b)) return;
  if (stat(a.c_str(), &st) == 0) chmod(b.c_str(), st.st_mode & 07777);
}

// X.quz -> X.new.quz, X.new1.quz, ...: the first name not taken (the last one tried after that).
std::u16string SideBySideName(const std::u16string& archive) {
  size_t sep = archive.find_last_of(u"\\/");
  size_t dot = archive.rfind(u'.');
  if (dot == std::u16string::npos || (sep != std::u16string::npos && dot < sep)) dot = archive.size();
  const std::u16string ext = archive.substr(dot);
  // ".new65535" and the extension fit beside the stem.
  const std::u16string stem = BesideStem(archive.substr(0, dot), 9 + win::detail::native_name_from_windows(ext).size());
  std::u16string name;
  for (ULONG n = 0; n < kNameTries; ++n) {
    name = stem + u".new" + (n ? Utf8ToUtf16(std::to_string(n)) : std::u16string()) + ext;
    if (!Exists(name)) break;
  }
  return name;
}

}  // namespace

// ---- The object's side ---------------------------------------------------------------------------

void ClearStaleWritebackFiles(const std::u16string& archive) {
  HANDLE lock = CreateMutexW(nullptr, FALSE, kWritebackLockName);
  if (!lock) return;
  const DWORD waited = WaitForSingleObject(lock, 0);  // a write-back under way: its turn to clear
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
    ClearStaleTemporaries(archive);
    ReleaseMutex(lock);
  }
  CloseHandle(lock);
}

HRESULT CQV7Z::StartWriteback() {
  EnterCriticalSection(&lock_);
  const bool start = host_ && mountMode_ && Changed() && kind_ == kKindQuz && writebackPossible_ && saveRequested_;
  LeaveCriticalSection(&lock_);
  if (!start) return S_FALSE;
  // The thread's own reference: a host that lets go early does not free the object under it.
  AddRef();
  HANDLE thread = CreateThread(nullptr, 0, &CQV7Z::WritebackThread, this, 0, nullptr);
  if (!thread) {
    HRESULT hr = HResultFromLastError();
    Release();
    return FAILED(hr) ? hr : E_FAIL;
  }
  CloseHandle(thread);
  return S_OK;
}

// The report is the thread's last act: a host may end (and its callback with it) as soon as it
// has it, so every reference goes back before. A host waiting for the report keeps itself alive.
DWORD CQV7Z::WritebackThread(void* self) {
  auto* object = static_cast<CQV7Z*>(self);
  IUnknown* source = static_cast<IQVModuleBase*>(object);
  ComPtr<IQVModuleQuzWritebackCallback> wb;
  const LONG result = object->Writeback(&wb);
  const DWORD why = GetLastError();
  IQVModuleQuzWritebackCallback* report = wb.get();
  wb.reset();
  // The host's own reference may have gone meanwhile: then the object goes here, and the report
  // names no source.
  if (object->Release() == 0) source = nullptr;
  if (report) {
    SetLastError(why);
    report->ReportSaveResult(source, result);
  }
  return 0;
}

LONG CQV7Z::Writeback(ComPtr<IQVModuleQuzWritebackCallback>* wb) {
  QueryAs(host_.get(), IID_IQVModuleQuzWritebackCallback, wb->put());
  HRESULT hr = E_FAIL;
  HANDLE lock = CreateMutexW(nullptr, FALSE, kWritebackLockName);
  if (lock) {
    const DWORD waited = WaitForSingleObject(lock, INFINITE);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {  // abandoned: a killed write-back
      EnterCriticalSection(&lock_);
      hr = jx::Guarded([&] { return Rewrite(); });
      // Cancelled: the person chose to keep the drive as it is. Otherwise the host may keep it all.
      if (hr != S_OK && hr != E_ABORT) Keep(hr);
      LeaveCriticalSection(&lock_);
      ReleaseMutex(lock);
    }
    CloseHandle(lock);
  }
  // A cancelled save wrote nothing: it is reported as not saved, so the host keeps the changes.
  const bool saved = hr == S_OK;
  // Why a save failed, for the host's report: its thread's last error.
  if (hr == E_ABORT) SetLastError(ERROR_CANCELLED);
  else if (!saved) SetLastError(HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<DWORD>(hr));
  return saved ? 0 : 1;
}

// The new archive made where the host keeps what a failed save could not write; the save's
// failure stays what is reported.
void CQV7Z::Keep(HRESULT why) {
  ComPtr<IQVModuleQuzKeepCallback> keep;
  if (QueryAs(host_.get(), IID_IQVModuleQuzKeepCallback, keep.put()) != S_OK || !keep) return;
  IUnknown* source = static_cast<IQVModuleBase*>(this);
  BSTR path = nullptr;
  const HRESULT asked = keep->GetKeepPath(source, &path);
  const std::u16string at = path ? std::u16string(path) : std::u16string();
  SysFreeString(path);
  if (asked != S_OK || at.empty()) return;
  if (jx::Guarded([&] { return Rewrite(at); }) == S_OK) keep->OnChangesKept(source, at.c_str(), why);
}

HRESULT CQV7Z::Rewrite(const std::u16string& keepPath) {
  if (!mountMode_ || kind_ != kKindQuz || !Changed()) return S_OK;
  if (!isOpen_ || !link_.Archive()) return E_FAIL;
  ComPtr<sz::IOutArchive> outArchive;
  HRESULT hr = link_.Archive()->QueryInterface(sz::IID_IOutArchive, outArchive.put_void());
  if (FAILED(hr)) return hr;
  if (!outArchive) return E_FAIL;
  ULONG head = 0;
  hr = HeadSize(path_, &head);
  // An archive that is gone leaves no head to copy: what is kept is the archive alone.
  if (hr != S_OK && keepPath.empty()) return hr;
  if (hr != S_OK) head = 0;
  auto* update = jx::NewObject<C7ZWriteArchiveUpdate>(std::nothrow, host_.get(), static_cast<IQVModuleBase*>(this));
  if (!update) return E_OUTOFMEMORY;
  ComPtr<C7ZWriteArchiveUpdate> callback = ComPtr<C7ZWriteArchiveUpdate>::Attach(update);
  hr = callback->Init(&store_, &changes_, commentSize_, comment_, path_, head, keepPath);
  if (hr != S_OK) return hr;
  hr = changes_.BuildUpdateList();
  if (hr != S_OK) return hr;
  if (keepPath.empty()) ClearStaleTemporaries(path_);
  ComPtr<sz::ISequentialOutStream> out;
  hr = callback->GetVolumeStream(0, out.put());
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  hr = CopyHead(path_, callback->Output()->File(), head);
  callback->Output()->SetBase(head);
  if (hr == S_OK) {
    hr = outArchive->UpdateItems(out.get(), static_cast<uint32_t>(changes_.updateList.size()),
                                 static_cast<sz::IArchiveUpdateCallback2*>(callback.get()));
  }
  if (hr == S_OK) hr = callback->Output()->Flush();
  callback->Output()->Close();
  out.reset();
  if (!keepPath.empty()) {
    // Kept for a later start: the archive is still read from, and nothing half made stays.
    if (hr != S_OK) DeleteFileW(keepPath.c_str());
    return hr;
  }
  if (hr == S_OK) {
    // The old file is no longer read: it may be replaced now. The hold, which denies that, goes
    // with it: the drive's changes are in the new archive.
    outArchive.reset();
    link_.Close();
    isOpen_ = false;
    ReleaseHold();
  }
  return Replace(hr, callback->TempPath());
}

HRESULT CQV7Z::Replace(HRESULT updated, const std::u16string& tempPath) {
  if (tempPath.empty() || !Exists(tempPath)) {
    if (!tempPath.empty()) ForgetUnfinished(tempPath);
    return updated == S_OK ? E_FAIL : updated;
  }
  if (updated != S_OK) {
    if (DeleteFileW(tempPath.c_str())) ForgetUnfinished(tempPath);
    return updated;
  }
  CopyPermissions(path_, tempPath);
  // One step: the archive's name always holds a complete archive.
  if (MoveFileExW(tempPath.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ForgetUnfinished(tempPath);
    return S_OK;
  }
  // Refused (read-only, held without delete sharing): the new archive goes beside the old one.
  std::u16string where = SideBySideName(path_);
  if (!MoveFileExW(tempPath.c_str(), where.c_str(), MOVEFILE_WRITE_THROUGH)) where = tempPath;
  // Complete, and its name is told: no longer a leftover of an unfinished save.
  ForgetUnfinished(tempPath);
  ComPtr<IQVModuleQuzWritebackCallback> wb;
  if (QueryAs(host_.get(), IID_IQVModuleQuzWritebackCallback, wb.put()) == S_OK)
    wb->OnFileReplaced(static_cast<IQVModuleBase*>(this), where.c_str());
  return S_OK;
}

}  // namespace NQV7Z
