// jx7z --module a|u|d|rn|c: plays the compress host of the archive module object, as the archive
// engine does.
//
//   a -tFORMAT ARCHIVE FILE... [-mx=N] [-ms=BYTES] [-mmt=N] [-p PW] [-mhe] [-v SIZE] [-z TEXT]
//       a new 7z, zip or quz archive (-v, -z: quz only); names as jx7z a gives them
//   u ARCHIVE FILE...        add, or replace the items of the same path
//   d ARCHIVE NAME...        delete (a folder with everything below it)
//   rn ARCHIVE OLD NEW ...   rename (a folder's items follow it)
//                            (d and rn refuse a NAME or OLD that matches no item: exit 2)
//   c ARCHIVE -z TEXT        set the comment of a quz archive in place ("" removes it)
//   --zrecord FILE in place of -z TEXT stores the file's bytes as they are (a page record)
//
// Every archive is written under a temporary name beside its own and renamed into place only
// when the module reports success, so a failure (a damaged archive, a wrong password, a full
// disk) leaves what was there untouched. A rewritten archive keeps the old file's mode.
#include "jx7z.h"

#include <jxobject.h>
#include <qverror.h>
#include <qvmodule.h>
#include <win/module.h>
#include <win/names.h>
#include <win/string.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <random>

namespace jx7z {

using namespace NQVModule;
using win::ComPtr;

namespace {

// Defaults are level 5, a solid block of 4 << 30 bytes, and 1 thread. A volumeSize of 0 means a
// single output file. files[0] is the archive, and hasPassword tells an empty -p apart from no -p.
struct WriteArgs {
  std::string command, type, kind;
  std::vector<std::string> files;  // the archive first
  ULONG level = 5;
  ULONGLONG solidBytes = 4ull << 30;
  ULONG threads = 1;
  std::u16string password;
  bool hasPassword = false, encryptHeaders = false;
  uint64_t volumeSize = 0;
  std::u16string comment;
  bool hasComment = false;
  std::string recordFile;
};

// Parses a decimal number with an optional unit: b or B, or lowercase k, m or g (shift 10, 20 or
// 30). For example, "4g" gives 4 << 30 = 4294967296. The shift check rejects any value whose high
// bits would be lost, and "1.5m" fails because ".5m" is not a unit.
bool ParseUnsigned(const std::string& s, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s.c_str(), &end, 10);
  if (s.empty() || errno) return false;
  std::string unit = end;
  int shift = unit.empty() || unit == "b" || unit == "B" ? 0 : unit == "k" ? 10 : unit == "m" ? 20 : unit == "g" ? 30 : -1;
  if (shift < 0 || (shift && v >> (64 - shift))) return false;
  *out = v << shift;
  return true;
}

// --kind may appear anywhere. The first other argument is the command, and after "--" every
// remaining argument is a file. A single "-" is taken as a file name, and any other unknown dash
// argument is an error. The checks after the loop make sure each command has the operands it
// needs.
bool ParseWriteArgs(int argc, char** argv, WriteArgs* a, std::string* why) {
  ModuleArgReader args(argc, argv);
  for (std::string s; args.Next(&s);) {
    std::string v;
    uint64_t n = 0;
    if (s == "--kind") {
      if (!args.Value(&a->kind)) return *why = "--kind needs a value", false;
    } else if (a->command.empty()) {
      a->command = s;
    } else if (s == "--") {
      args.Rest(&a->files);
    } else if (s.rfind("-t", 0) == 0 && s.size() > 2) {
      a->type = s.substr(2);
    } else if (s.rfind("-mx=", 0) == 0) {
      // The level is limited to what fits in a ULONG.
      if (!ParseUnsigned(s.substr(4), &n) || n > 0xFFFFFFFFu) return *why = "bad level " + s, false;
      a->level = static_cast<ULONG>(n);
    } else if (s.rfind("-ms=", 0) == 0) {
      if (!ParseUnsigned(s.substr(4), &a->solidBytes)) return *why = "bad solid block size " + s, false;
    } else if (s.rfind("-mmt=", 0) == 0) {
      // The thread count must be from 1 to 256.
      if (!ParseUnsigned(s.substr(5), &n) || n == 0 || n > 256) return *why = "bad thread count " + s, false;
      a->threads = static_cast<ULONG>(n);
    } else if (s == "-mhe") {
      a->encryptHeaders = true;
    } else if (s.rfind("-p", 0) == 0) {
      if (!args.Joined(s, 2, &v)) return *why = "-p needs a password", false;
      a->password = win::Utf8ToUtf16(v);
      a->hasPassword = true;
    } else if (s.rfind("-v", 0) == 0) {
      if (!args.Joined(s, 2, &v) || !ParseUnsigned(v, &a->volumeSize) || a->volumeSize == 0)
        return *why = "bad volume size", false;
    } else if (s == "-z") {
      if (!args.Value(&v)) return *why = "-z needs a text", false;
      a->comment = win::Utf8ToUtf16(v);
      a->hasComment = true;
    } else if (s == "--zrecord") {
      if (!args.Value(&v)) return *why = "--zrecord needs a file", false;
      a->recordFile = v;
      // --zrecord also sets hasComment, so c accepts it. When both forms are given, the record
      // file wins where the comment bytes are built.
      a->hasComment = true;
    } else if (s.size() > 1 && s[0] == '-') {
      return *why = "unknown switch " + s, false;
    } else {
      a->files.push_back(s);
    }
  }
  const std::string& c = a->command;
  if (a->files.empty()) return *why = "no archive named", false;
  if (c == "a" && a->type.empty()) return *why = "a needs -tFORMAT", false;
  if ((c == "a" || c == "u") && a->files.size() < 2) return *why = c + " needs files", false;
  if (c == "d" && a->files.size() < 2) return *why = "d needs names", false;
  // rn needs the archive plus OLD NEW pairs, so the total count of names must be odd and at least
  // 3.
  if (c == "rn" && (a->files.size() < 3 || a->files.size() % 2 == 0)) return *why = "rn needs OLD NEW pairs", false;
  if (c == "c" && !a->hasComment) return *why = "c needs -z TEXT", false;
  return true;
}

// The bytes of a record file, empty when it cannot be read.
std::vector<uint8_t> RecordFile(const std::string& path) {
  // The whole file is read in 4096-byte chunks. A file that cannot be opened gives an empty
  // vector, which is the same result as an empty file.
  std::vector<uint8_t> r;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return r;
  uint8_t buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) r.insert(r.end(), buffer, buffer + n);
  fclose(f);
  return r;
}

// The comment alone as a signature page record: header, one text entry, the text with its NUL.
std::vector<uint8_t> CommentRecord(const std::u16string& text) {
  std::vector<uint8_t> r;
  // An empty text gives an empty record, and that means no comment at all.
  if (text.empty()) return r;
  // Every field is written little-endian; u32 writes the low half first.
  auto u16 = [&](uint32_t v) { r.push_back(v & 0xFF), r.push_back((v >> 8) & 0xFF); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  std::random_device random;
  u16(0);
  u16(2);
  for (char c : std::string("VQSP")) r.push_back(static_cast<uint8_t>(c));
  u32(0);
  u32(1);  // entries
  u32(0);  // minimum width
  u32(0);  // minimum height
  // Each call gets a new random page id, so two records built from the same text differ in this
  // field.
  u32(random());  // page id
  u32(0);  // text
  // The text's byte length includes its NUL: "hi" gives 2 * 2 + 2 = 6.
  u32(static_cast<uint32_t>(text.size() * 2 + 2));
  for (char16_t c : text) u16(c);
  u16(0);
  return r;
}

std::string Errno(const std::string& what) { return what + ": " + strerror(errno); }

// Turns the current errno into an HRESULT through its Win32 code, which is how the stream methods
// report failures to the module.
HRESULT ErrnoResult() { return win::HRESULT_FROM_WIN32(win::ErrnoToWin32(errno)); }

// A source file as the host's compress input stream.
class FileIn final : public IQVArchiveCompressInFileStream, public jx::ObjectBase {
 public:
  // Owns fd. The destructor is private, so the stream is freed only by the last Release, and that
  // closes the file.
  explicit FileIn(int fd) : fd_(fd) {}
  // Handed over directly: IUnknown only.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(this, iid, out, {{nullptr, this}}, jx::kComAnswers);
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  // Retries a read cut off by a signal. A short read still returns S_OK with the count, and 0
  // bytes means end of file.
  HRESULT Read(void* data, ULONG size, ULONG* processed) override {
    if (processed) *processed = 0;
    ssize_t n;
    do n = read(fd_, data, size);
    while (n < 0 && errno == EINTR);
    if (n < 0) return ErrnoResult();
    if (processed) *processed = static_cast<ULONG>(n);
    return S_OK;
  }
  // Origins 0, 1 and 2 map to SEEK_SET, SEEK_CUR and SEEK_END. Any other origin is rejected.
  HRESULT Seek(LONGLONG offset, ULONG origin, ULONGLONG* newPosition) override {
    if (origin > 2) return E_INVALIDARG;
    off_t at = lseek(fd_, offset, origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END);
    if (at < 0) return ErrnoResult();
    if (newPosition) *newPosition = static_cast<ULONGLONG>(at);
    return S_OK;
  }

 private:
  ~FileIn() { close(fd_); }
  int fd_;
};

// An archive file (or part) being written, as the host's compress output stream.
class FileOut final : public IQVArchiveCompressOutFileStream, public jx::ObjectBase {
 public:
  // Owns fd, which is closed at the last Release. Writes go through pos_ with pwrite instead of
  // the descriptor's own offset.
  explicit FileOut(int fd) : fd_(fd) {}
  // Handed over directly: IUnknown only.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(this, iid, out, {{nullptr, this}}, jx::kComAnswers);
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  // Loops until every byte is written, retrying EINTR. A write that stores nothing is reported as
  // ENOSPC, so a full disk fails the call instead of looping forever.
  HRESULT Write(const void* data, ULONG size, ULONG* processed) override {
    if (processed) *processed = 0;
    const char* p = static_cast<const char*>(data);
    ULONG done = 0;
    while (done < size) {
      ssize_t n = pwrite(fd_, p + done, size - done, static_cast<off_t>(pos_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = ENOSPC;
        return ErrnoResult();
      }
      done += static_cast<ULONG>(n);
      pos_ += static_cast<uint64_t>(n);
    }
    if (processed) *processed = done;
    return S_OK;
  }
  // Only moves pos_, so a seek past the end is allowed and the next Write fills the gap. For
  // example, with a 1000-byte file, Seek(-10, 2) sets pos_ to 990. A position below 0 is rejected.
  HRESULT Seek(LONGLONG offset, ULONG origin, ULONGLONG* newPosition) override {
    if (origin > 2) return E_INVALIDARG;
    LONGLONG base = 0;
    if (origin == 1) {
      base = static_cast<LONGLONG>(pos_);
    } else if (origin == 2) {
      struct stat st;
      if (fstat(fd_, &st) != 0) return ErrnoResult();
      base = st.st_size;
    }
    if (base + offset < 0) return E_INVALIDARG;
    pos_ = static_cast<uint64_t>(base + offset);
    if (newPosition) *newPosition = pos_;
    return S_OK;
  }
  // Truncates or extends the file. pos_ is not changed.
  HRESULT SetSize(ULONGLONG size) override { return ftruncate(fd_, static_cast<off_t>(size)) == 0 ? S_OK : ErrnoResult(); }
  // Flushed to the disk, so a rename that follows never names a half-written file.
  bool Sync() { return fsync(fd_) == 0; }

 private:
  ~FileOut() { close(fd_); }
  int fd_;
  uint64_t pos_ = 0;
};

// One item of the archive to write: kept from the opened archive (by its index, possibly with
// a new path) or new from a source on disk.
struct Entry {
  // kept is 0xFFFFFFFF for a new item. A non-null source marks a new item read from disk, and it
  // points into the caller's vector of sources, which must not be resized while the entries are in
  // use.
  ULONG kept = 0xFFFFFFFF;
  const Source* source = nullptr;
  std::u16string newPath;  // a renamed kept item
};

// What the host keeps of an item of the opened archive.
struct OldItem {
  // path uses '/' separators. size is 0 when the size property is neither VT_UI8 nor VT_UI4.
  std::string path;  // '/' separated
  bool dir = false, encrypted = false;
  uint64_t size = 0;
};

// Answers every callback that the archive module makes while it opens, tests, compresses or
// modifies an archive. It also keeps the plan (entries, comment) and collects every file it
// creates so that a failed run can remove them.
class WriteHost final : public IQVArchiveBaseCallback,
                        public IQVArchivePasswordCallback,
                        public IQVArchiveExtractCallback,
                        public IQVArchiveCompressFileCallback,
                        public IQVModuleCompressFileInfo,
                        public IQVArchiveCompressCommentCallback,
                        public IQVArchiveCompressVolumeCallback,
                        public IQVArchiveCompressPropertyCallback,
                        public IQVArchiveQuzModifyCallback {
 public:
  explicit WriteHost(const WriteArgs& a) : a_(a) {}

  // The volume, property and modify interfaces are offered only with -v, for the command a, and
  // for the command c respectively. In every other case their row carries no IID.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(
        this, iid, out,
        {{&IID_IQVArchiveBaseCallback, static_cast<IQVArchiveBaseCallback*>(this)},
         {&IID_IQVArchivePasswordCallback, static_cast<IQVArchivePasswordCallback*>(this)},
         {&IID_IQVArchiveExtractCallback, static_cast<IQVArchiveExtractCallback*>(this)},
         {&IID_IQVArchiveCompressFileCallback, static_cast<IQVArchiveCompressFileCallback*>(this)},
         {&IID_IQVModuleCompressFileInfo, static_cast<IQVModuleCompressFileInfo*>(this)},
         {&IID_IQVArchiveCompressCommentCallback, static_cast<IQVArchiveCompressCommentCallback*>(this)},
         {a_.volumeSize ? &IID_IQVArchiveCompressVolumeCallback : nullptr,
          static_cast<IQVArchiveCompressVolumeCallback*>(this)},
         {a_.command == "a" ? &IID_IQVArchiveCompressPropertyCallback : nullptr,
          static_cast<IQVArchiveCompressPropertyCallback*>(this)},
         {a_.command == "c" ? &IID_IQVArchiveQuzModifyCallback : nullptr,
          static_cast<IQVArchiveQuzModifyCallback*>(this)}},
        jx::kComAnswers);
  }
  // Only counts references. The host lives on ModuleWriteMain's stack, and nothing deletes it at
  // zero.
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }  // lives on the stack of the command

  // IQVArchiveBaseCallback
  HRESULT SetTotal(ULONGLONG) override { return S_OK; }
  HRESULT SetCompleted(const ULONGLONG*) override { return S_OK; }
  // Code 0 and codes whose top four bits are 0xA are ignored. Codes 1 to 9 count as item failures.
  // Every other code is kept, and the last one kept is the one reported.
  HRESULT SetError(HRESULT code) override {
    if (code == 0 || (static_cast<uint32_t>(code) & 0xF0000000u) == 0xA0000000u) return S_OK;  // done; a warning
    if (code > 0 && code <= 9) {
      itemFailures++;  // one item's result (test of the password, or an item that could not be read)
      return S_OK;
    }
    moduleErrors.push_back(code);
    return S_OK;
  }
  // IQVArchivePasswordCallback
  HRESULT GetPassword(IUnknown*, BSTR* password) override {
    if (!a_.hasPassword) {
      passwordNeeded = true;
      return E_ABORT;
    }
    *password = SysAllocString(a_.password.c_str());
    return *password ? S_OK : E_OUTOFMEMORY;
  }
  // IQVArchiveExtractCallback (the password probe only tests)
  HRESULT PrepareItem(ULONG, LONG) override { return S_OK; }
  // The password probe only tests: the extracted data is thrown away but reported as taken in
  // full.
  HRESULT WriteData(const void*, ULONG size, ULONG* processed) override {
    if (processed) *processed = size;
    return S_OK;
  }
  // IQVArchiveCompressFileCallback
  HRESULT GetItemCount(ULONG* count) override {
    *count = static_cast<ULONG>(entries.size());
    return S_OK;
  }
  // Without -p, defined is 0 and an empty password is still returned when one is asked for.
  HRESULT GetPassword(LONG* defined, LONG* encryptHeaders, BSTR* password) override {
    if (defined) *defined = a_.hasPassword ? 1 : 0;
    if (encryptHeaders) *encryptHeaders = a_.encryptHeaders ? 1 : 0;
    if (!password) return S_OK;
    *password = SysAllocString(a_.hasPassword ? a_.password.c_str() : u"");
    return *password ? S_OK : E_OUTOFMEMORY;
  }
  // A new item answers from its source on disk. A renamed kept item answers property 3 with its
  // new path. Every other property of a kept item is forwarded to the opened archive under its old
  // index.
  HRESULT GetItemProperty(ULONG index, PROPID id, PROPVARIANT* value) override {
    if (!value || index >= entries.size()) return E_INVALIDARG;
    const Entry& e = entries[index];
    if (e.source) return GetSourceProperty(*e.source, id, value);
    PropVariantInit(value);
    if (id == 3 && !e.newPath.empty()) {
      value->bstrVal = SysAllocString(e.newPath.c_str());
      if (!value->bstrVal) return E_OUTOFMEMORY;
      value->vt = VT_BSTR;
      return S_OK;
    }
    return reader->GetItemProperty(e.kept, id, value);
  }
  // Only new items have streams. A folder gets attributes 0x10 and no stream. A file gets 0x20 and
  // is opened without following a final symbolic link, and a failure is recorded in failure, which
  // is reported ahead of the module's own errors.
  HRESULT GetItemStream(ULONG index, ULONG* attributes, IQVArchiveCompressInFileStream** stream) override {
    *stream = nullptr;
    if (index >= entries.size() || !entries[index].source) return E_INVALIDARG;
    const Source& s = *entries[index].source;
    if (S_ISDIR(s.st.st_mode)) {
      *attributes = 0x10;
      return S_OK;
    }
    *attributes = 0x20;
    int fd = open(s.native.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      failure = Errno(s.native);
      return ErrnoResult();
    }
    *stream = jx::NewObject<FileIn>(fd);
    return S_OK;
  }
  // A single output has only index 0, which writes to temp. Parts count from 1 and each one writes
  // to its part name plus the partial suffix. Every name is added to written as soon as it is
  // opened, so RemoveWritten can remove it.
  HRESULT GetVolumeStream(ULONG index, IQVArchiveCompressOutFileStream** stream) override {
    *stream = nullptr;
    std::string name;
    if (!a_.volumeSize) {
      if (index != 0) return E_INVALIDARG;
      name = temp;
    } else {
      if (index == 0) return E_INVALIDARG;  // parts count from 1
      name = parts.Name(index) + kPartialSuffix;
    }
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
      failure = Errno(name);
      return ErrnoResult();
    }
    written.push_back(name);
    // open's mode is filtered by the umask, so fchmod sets the old archive's mode exactly.
    if (mode != 0666) fchmod(fd, mode);  // the old archive's mode, whatever the umask
    auto* out = jx::NewObject<FileOut>(fd);
    // Attach takes over the reference that NewObject returned for outs, and the AddRef is the
    // reference handed to the module.
    outs.push_back(ComPtr<FileOut>::Attach(out));
    out->AddRef();
    *stream = out;
    return S_OK;
  }
  // IQVModuleCompressFileInfo
  HRESULT GetUpdateItemInfo(ULONG index, LONG* newData, LONG* newProps, ULONG* indexInArchive) override {
    if (index >= entries.size()) return E_INVALIDARG;
    const Entry& e = entries[index];
    if (newData) *newData = e.source ? 1 : 0;
    if (newProps) *newProps = e.source || !e.newPath.empty() ? 1 : 0;
    if (indexInArchive) *indexInArchive = e.kept;
    return S_OK;
  }
  // IQVArchiveCompressCommentCallback
  HRESULT GetComment(void* buffer, ULONG* size) override {
    if (!size) return E_INVALIDARG;
    if (!buffer) {
      *size = static_cast<ULONG>(comment.size());
      return S_OK;
    }
    if (*size < comment.size()) return E_INVALIDARG;
    memcpy(buffer, comment.data(), comment.size());
    *size = static_cast<ULONG>(comment.size());
    return S_OK;
  }
  // IQVArchiveCompressVolumeCallback
  HRESULT GetVolumeSize(ULONG, ULONGLONG* size) override {
    *size = a_.volumeSize;
    return S_OK;
  }
  // The value is 0, so no self-extractor head is written before the archive.
  HRESULT GetVolumeValue(LONG* value) override {
    *value = 0;  // no self-extractor head before the archive
    return S_OK;
  }
  // IQVArchiveCompressPropertyCallback
  HRESULT GetLevel(ULONG* level) override {
    *level = a_.level;
    return S_OK;
  }
  HRESULT GetSolidBlockSize(ULONGLONG* size) override {
    *size = a_.solidBytes;
    return S_OK;
  }
  HRESULT GetThreadCount(ULONG* count) override {
    *count = a_.threads;
    return S_OK;
  }
  // IQVArchiveQuzModifyCallback
  HRESULT GetModifyOptions(LONG, LONG, LONG*, LONG*) override { return S_OK; }
  // Returns the prepared comment bytes as the replacement. An empty comment gives null and size 0,
  // which is how c "" removes the comment.
  HRESULT GetModifyData(const void*, ULONG, const void** replacement, ULONG* replacementSize) override {
    *replacement = comment.empty() ? nullptr : comment.data();
    *replacementSize = static_cast<ULONG>(comment.size());
    return S_OK;
  }

  // Closes every output; true when all of them reached the disk.
  bool CloseOutputs(bool sync) {
    bool ok = true;
    for (auto& o : outs) ok = (!sync || o->Sync()) && ok;
    outs.clear();
    return ok;
  }
  // Removes every file that is still listed in written. A successful rename clears the list first,
  // so a file that is already in place is never removed.
  void RemoveWritten() {
    CloseOutputs(false);
    for (const auto& f : written) unlink(f.c_str());
    written.clear();
  }

  // Borrowed from ModuleWriteMain's ComPtr. It is set only for u, d and rn, which open the
  // existing archive.
  IQVModuleReadFile* reader = nullptr;
  std::vector<Entry> entries;
  std::vector<uint8_t> comment;
  std::string temp;
  // A new archive is created with 0666 under the umask. A rewrite copies the old file's permission
  // bits here.
  mode_t mode = 0666;
  QuzPartNames parts;
  std::vector<std::string> written;
  std::vector<ComPtr<FileOut>> outs;
  std::vector<HRESULT> moduleErrors;
  int itemFailures = 0;
  bool passwordNeeded = false;
  std::string failure;

 private:
  const WriteArgs& a_;
  ULONG refs_ = 1;
};

// The module's text for a code (the error lookup object of JXModule.dll), else the code.
std::string ModuleErrorText(PFN_QueryInterface entry, HRESULT code) {
  std::string text = ErrorText(code);
  ComPtr<IQVModuleErrorLookup> lookup;
  if (entry(&CLSID_QVErrorLookup, lookup.put_void()) != S_OK || !lookup) return text;
  BSTR message = nullptr;
  BOOL warning = FALSE;
  if (lookup->GetErrorText(code, &message, &warning) == S_OK && message && *message) {
    std::string looked = win::Utf16ToUtf8(message);
    while (!looked.empty() && strchr(" \r\n.", looked.back())) looked.pop_back();
    text = looked + " (" + ErrorText(code) + ")";
  }
  SysFreeString(message);
  return text;
}

std::u16string Backslashed(const std::string& p) {
  std::u16string w = win::detail::path_to_windows(win::Utf8ToUtf16(p), u'/');
  return w;
}

// Removes trailing slashes and any number of leading "./": "././a/b/" becomes "a/b".
std::string Trimmed(std::string name) {
  while (!name.empty() && name.back() == '/') name.pop_back();
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  return name;
}

// True for the name itself and for anything below it as a folder: "a" covers "a/b" but not "ab".
bool Under(const std::string& path, const std::string& name) {
  return path == name || (path.size() > name.size() && path.compare(0, name.size(), name) == 0 && path[name.size()] == '/');
}

// The object of the kind that suits the file: by its signature, else a Quz archive.
GUID KindOf(const WriteArgs& a) {
  // --kind wins. Otherwise the first six bytes decide: the 7z signature gives 7z, "PK" with at
  // least four bytes read gives zip, and anything else gives quz, including a file that cannot be
  // read. An unknown --kind also gives quz.
  std::string k = a.kind;
  if (k.empty()) {
    char head[6] = {};
    FILE* f = fopen(a.files[0].c_str(), "rb");
    size_t n = f ? fread(head, 1, sizeof head, f) : 0;
    if (f) fclose(f);
    if (n == 6 && memcmp(head, "7z\xBC\xAF\x27\x1C", 6) == 0) k = "7z";
    else if (n >= 4 && head[0] == 'P' && head[1] == 'K') k = "zip";
    else k = "quz";
  }
  if (k == "7z") return CLSID_QVArchive7z;
  if (k == "zip") return CLSID_QVArchiveZip;
  if (k == "rar") return CLSID_QVArchiveRar;
  if (k == "wim") return CLSID_QVArchiveWim;
  return CLSID_QVArchiveQuz;
}

// Compares without regard to case. A type other than 7z, zip or quz gives the empty GUID, and
// ModuleWriteMain refuses that type for a.
GUID KindOfType(const std::string& type) {
  std::u16string t = win::Utf8ToUtf16(type);
  if (win::EqualsNoCase(t.c_str(), u"7z")) return CLSID_QVArchive7z;
  if (win::EqualsNoCase(t.c_str(), u"zip")) return CLSID_QVArchiveZip;
  if (win::EqualsNoCase(t.c_str(), u"quz")) return CLSID_QVArchiveQuz;
  return GUID{};
}

// The list of the opened archive and the entries of the rewrite that the command asks for.
int PlanRewrite(const WriteArgs& a, WriteHost& host, const std::vector<Source>& sources) {
  ULONG count = 0;
  HRESULT hr = host.reader->GetItemCount(&count);
  if (hr != S_OK) return Fatal(a.files[0] + ": " + ErrorText(hr));
  std::vector<OldItem> old(count);
  for (ULONG i = 0; i < count; ++i) {
    Prop path, dir, size, encrypted;
    host.reader->GetItemProperty(i, 3, &path.v);
    host.reader->GetItemProperty(i, 6, &dir.v);
    host.reader->GetItemProperty(i, 7, &size.v);
    host.reader->GetItemProperty(i, 15, &encrypted.v);
    old[i].path = path.v.vt == VT_BSTR && path.v.bstrVal ? Slashed(path.v.bstrVal) : "";
    old[i].dir = dir.v.vt == VT_BOOL && dir.v.boolVal;
    old[i].encrypted = encrypted.v.vt == VT_BOOL && encrypted.v.boolVal;
    old[i].size = size.v.vt == VT_UI8 ? size.v.uhVal.QuadPart : size.v.vt == VT_UI4 ? size.v.ulVal : 0;
  }
  // Kept items of an encrypted archive must match the password the new items get: it is
  // tested on the smallest encrypted item before anything is written.
  ULONG probe = 0xFFFFFFFF;
  // The smallest encrypted file that is not empty is chosen, so the test reads as little as
  // possible. For example, with sizes 900 and 40, the item of 40 bytes is tested.
  for (ULONG i = 0; i < count; ++i)
    if (old[i].encrypted && !old[i].dir && old[i].size && (probe == 0xFFFFFFFF || old[i].size < old[probe].size))
      probe = i;
  if (probe != 0xFFFFFFFF) {
    if (!a.hasPassword) return Fatal(a.files[0] + ": a password is needed (-p)");
    // TestItems runs the extract callbacks. A wrong password shows up either as a failing result
    // or as item codes 1 to 9 counted by SetError.
    hr = host.reader->TestItems(&probe, 1);
    if (host.passwordNeeded) return Fatal(a.files[0] + ": a password is needed (-p)");
    if (hr != S_OK || host.itemFailures) return Fatal(a.files[0] + ": wrong password or damaged data");
  }

  std::vector<std::string> names;
  for (size_t k = 1; k < a.files.size(); ++k) names.push_back(Trimmed(a.files[k]));
  // A name that matches no item is a mistake of the command, not a change that was made.
  if (a.command == "d" || a.command == "rn")
    for (size_t k = 0; k < names.size(); k += a.command == "rn" ? 2 : 1)
      if (std::none_of(old.begin(), old.end(), [&](const OldItem& o) { return Under(o.path, names[k]); }))
        return Fatal(a.files[0] + ": " + a.files[k + 1] + ": no such item");
  std::vector<std::string> replaced;
  // For u, an old item is replaced only when its path equals a source name exactly.
  for (const Source& s : sources) replaced.push_back(Slashed(s.name));
  for (ULONG i = 0; i < count; ++i) {
    Entry e;
    e.kept = i;
    const std::string& p = old[i].path;
    if (a.command == "u") {
      if (std::find(replaced.begin(), replaced.end(), p) != replaced.end()) continue;
    } else if (a.command == "d") {
      if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return Under(p, n); })) continue;
    } else if (a.command == "rn") {
      // The first pair that matches wins. For example, with the pairs "a b" and "a/x c", the item
      // "a/x/y" becomes "b/x/y".
      for (size_t k = 0; k + 1 < names.size(); k += 2)
        if (Under(p, names[k])) {
          e.newPath = Backslashed(names[k + 1] + p.substr(names[k].size()));
          break;
        }
    }
    host.entries.push_back(e);
  }
  // New items come after all kept ones. Each one points into sources, which the caller keeps
  // unchanged until Compress returns.
  for (const Source& s : sources) host.entries.push_back(Entry{0xFFFFFFFF, &s, {}});
  return kExitOk;
}

}  // namespace

bool IsModuleWriteCommand(const std::string& c) { return c == "a" || c == "u" || c == "d" || c == "rn" || c == "c"; }

// Creates the module object of the chosen kind, points its callbacks at a host on this stack, then
// either modifies a quz archive in place (c) or compresses to temporary files and renames them
// over the archive once every check has passed.
int ModuleWriteMain(int argc, char** argv) {
  WriteArgs a;
  std::string why;
  if (!ParseWriteArgs(argc, argv, &a, &why)) return Fatal(why);
  const std::string& c = a.command;
  const std::string& archive = a.files[0];

  // A drive that writes the archive back at its unmap would undo what is written here.
  if (std::string held = HeldArchiveReason(archive); !held.empty()) return Fatal(held);

  win::HMODULE library = win::LoadLibraryW(InstallFile("JXModule.dll").c_str());
  auto entry = library ? reinterpret_cast<PFN_QueryInterface>(win::GetProcAddress(library, "QueryInterface")) : nullptr;
  if (!entry) return Fatal("cannot load JXModule.dll");

  WriteHost host(a);
  // a takes its kind from -t, c is always quz, and u, d and rn go by --kind or the file's first
  // bytes.
  GUID kind = c == "a" ? KindOfType(a.type) : c == "c" ? CLSID_QVArchiveQuz : KindOf(a);
  if (c == "a" && kind == GUID{}) return Fatal("format " + a.type + " cannot be created");
  // -v and -z are allowed only when a creates a quz archive. c may set a comment on its own.
  if ((a.volumeSize || (a.hasComment && c != "c")) && (c != "a" || kind != CLSID_QVArchiveQuz))
    return Fatal("-v and -z make new quz archives only");
  ComPtr<IUnknown> object;
  HRESULT hr = entry(&kind, object.put_void());
  if (hr != S_OK) return Fatal("cannot create the archive module: " + ErrorText(hr));
  ComPtr<IQVModuleCallback> callback;
  ComPtr<IQVModuleBase> base;
  if (object->QueryInterface(IID_IQVModuleCallback, callback.put_void()) != S_OK ||
      object->QueryInterface(IID_IQVModuleBase, base.put_void()) != S_OK)
    return Fatal("the archive module has no host interface");
  // Set before any Open or Modify, so password requests and errors during those calls reach the
  // host.
  callback->SetCallback(static_cast<IQVArchiveBaseCallback*>(&host));

  if (c == "c") {
    // The comment bytes must be ready before Modify, because GetModifyData hands them out during
    // that call.
    host.comment = a.recordFile.empty() ? CommentRecord(a.comment) : RecordFile(a.recordFile);
    ComPtr<IQVModuleModifyQUZ> modify;
    if (object->QueryInterface(IID_IQVModuleModifyQUZ, modify.put_void()) != S_OK) return Fatal("no in-place change");
    hr = modify->Modify(SystemPath(archive).c_str());
    if (host.passwordNeeded) return Fatal(archive + ": a password is needed (-p)");
    if (hr != S_OK) return Fatal(archive + ": " + ModuleErrorText(entry, hr));
    return kExitOk;
  }

  std::vector<Source> sources;
  if (c == "a" || c == "u") {
    std::vector<std::string> named(a.files.begin() + 1, a.files.end());
    if (!CollectSources(archive, named, &sources, &why, c == "u")) return Fatal(why);
  }
  ComPtr<IQVModuleReadFile> reader;
  if (c == "a") {
    // a has no archive to open, so every entry is a new source.
    for (const Source& s : sources) host.entries.push_back(Entry{0xFFFFFFFF, &s, {}});
    host.comment = a.recordFile.empty() ? CommentRecord(a.comment) : RecordFile(a.recordFile);
  } else {
    struct stat st;
    if (stat(archive.c_str(), &st) != 0) return Fatal(Errno(archive));
    // Only the permission bits are kept, and GetVolumeStream applies them to the new files.
    host.mode = st.st_mode & 07777;
    hr = base->Open(SystemPath(archive).c_str());
    if (hr != S_OK) {
      if (host.passwordNeeded) return Fatal(archive + ": a password is needed (-p)");
      // An error the module reported through SetError is preferred over the HRESULT of Open, and
      // the last one reported is used.
      if (!host.moduleErrors.empty()) return Fatal(archive + ": " + ModuleErrorText(entry, host.moduleErrors.back()));
      if (hr == S_FALSE) return Fatal(archive + ": cannot open the file as an archive");
      return Fatal(archive + ": " + ModuleErrorText(entry, hr));
    }
    if (object->QueryInterface(IID_IQVModuleReadFile, reader.put_void()) != S_OK) return Fatal("no item list");
    host.reader = reader.get();
    int code = PlanRewrite(a, host, sources);
    if (code != kExitOk) return code;
    // A Quz archive keeps its comment or signature page.
    ULONG size = 0;
    if (reader->GetComment(nullptr, &size) == S_OK && size) {
      host.comment.resize(size);
      if (reader->GetComment(host.comment.data(), &size) != S_OK) host.comment.clear();
    }
  }

  ComPtr<IQVModuleCompressFile> compress;
  if (object->QueryInterface(IID_IQVModuleCompressFile, compress.put_void()) != S_OK)
    return Fatal("the archive module cannot write archives");
  // The archive is written under this name and moved over the real one only after success.
  host.temp = archive + kPartialSuffix;
  if (a.volumeSize) host.parts.Set(archive, sources, a.files.size() - 1, a.volumeSize);
  hr = compress->Compress();
  // Success needs S_OK from Compress, no recorded stream failure, no module error and no item
  // failure.
  bool ok = hr == S_OK && host.failure.empty() && host.moduleErrors.empty() && host.itemFailures == 0;
  // CloseOutputs always runs, but it syncs only for a successful rewrite (every command except a).
  ok = host.CloseOutputs(ok && c != "a") && ok;
  if (ok && a.volumeSize) {
    ok = host.parts.Widen(&host.written, &host.failure, kPartialSuffix);
    // Each part loses the partial suffix in written order, and the renames stop at the first
    // failure.
    for (size_t k = 0; ok && k < host.written.size(); ++k) {
      std::string final = host.written[k].substr(0, host.written[k].size() - strlen(kPartialSuffix));
      if (rename(host.written[k].c_str(), final.c_str()) != 0) {
        host.failure = Errno(final);
        ok = false;
      }
    }
    if (ok) host.written.clear();
  } else if (ok) {
    // An empty written list means the module never opened an output, which counts as a failure
    // just as a failed rename does.
    if (host.written.empty() || rename(host.temp.c_str(), archive.c_str()) != 0) {
      host.failure = Errno(archive);
      ok = false;
    } else {
      host.written.clear();
    }
  }
  if (ok) return kExitOk;
  // Every output still listed is removed. The reasons are then checked in order: missing password,
  // recorded failure, module error, refusal, failing HRESULT, and last the item failures.
  host.RemoveWritten();
  if (host.passwordNeeded) return Fatal(archive + ": a password is needed (-p)");
  if (!host.failure.empty()) return Fatal(host.failure);
  if (!host.moduleErrors.empty()) return Fatal(archive + ": " + ModuleErrorText(entry, host.moduleErrors.back()));
  if (hr == S_FALSE) return Fatal(archive + ": the module refused the job (format or level not supported)");
  if (hr != S_OK) return Fatal(archive + ": " + ModuleErrorText(entry, hr));
  return Fatal(archive + ": an item could not be stored");
}

}  // namespace jx7z
