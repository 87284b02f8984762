// jx7z --module l|t|x, comment and cat: plays the host of the archive module object that
// JXModule.dll creates, as the mount service and the archive tools do.
#include "jx7z.h"

#include <quzformat.h>
#include <sevenzip/links.h>

#include <jxobject.h>
#include <qverror.h>
#include <qvmodule.h>
#include <win/module.h>
#include <win/names.h>
#include <win/string.h>
#include <win/time.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace jx7z {

using namespace NQVModule;
using win::ComPtr;

namespace {

// Filled by ParseModuleArgs. The first argument that is not a recognised switch becomes the
// command and every later one a file. After ModuleMain, source keeps the archive exactly as given,
// password included, while files[0] holds the form shown in messages.
struct ModuleArgs {
  std::string command;
  std::vector<std::string> files;
  std::string outDir, kind, ranges, cache;
  std::string source;  // the archive as given (files[0] is how messages show it)
  std::u16string password;
  bool hasPassword = false;
  // Used only by cat. A length of UINT64_MAX means "to the item's end". block is the size of each
  // ReadItemData request; the parser keeps it between 1 and 0xFFFFFFFF because the read takes a
  // ULONG.
  uint64_t offset = 0, length = UINT64_MAX, block = 131072;
  bool times = false;
};

// Loops because write may take fewer bytes than asked, and retries on EINTR. A zero-byte write or
// any other error returns false, so callers report a failure instead of spinning.
bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The host: errors, passwords, items to extract or test; for cat it asks for mounting.
class Host final : public IQVArchiveBaseCallback,
                   public IQVArchivePasswordCallback,
                   public IQVArchiveExtractCallback,
                   public IQVArchiveFastExtractCallback,
                   public IQVArchiveQncCreateCallback {
 public:
  // Keeps a reference to the parsed arguments, so they must outlive the host. mount decides
  // whether the fast-extract callback is offered.
  Host(const ModuleArgs& a, bool mount) : a_(a), mount_(mount) {}

  // The fast-extract row carries a real IID only for mount commands (cat, index), and the cache
  // row only when --cache names a file; otherwise those rows hold a null IID.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    // Without --cache the fetched blocks stay in memory: no cache callback then.
    return jx::QueryInterfaceFromTable(
        this, iid, out,
        {{&IID_IQVArchiveBaseCallback, static_cast<IQVArchiveBaseCallback*>(this)},
         {&IID_IQVArchivePasswordCallback, static_cast<IQVArchivePasswordCallback*>(this)},
         {&IID_IQVArchiveExtractCallback, static_cast<IQVArchiveExtractCallback*>(this)},
         {mount_ ? &IID_IQVArchiveFastExtractCallback : nullptr, static_cast<IQVArchiveFastExtractCallback*>(this)},
         {!a_.cache.empty() ? &IID_IQVArchiveQncCreateCallback : nullptr,
          static_cast<IQVArchiveQncCreateCallback*>(this)}},
        jx::kComAnswers);
  }
  ULONG AddRef() override { return ++refs_; }
  // The count never frees anything: the host lives on ModuleMain's stack and must outlive every
  // use of the module object.
  ULONG Release() override { return --refs_; }  // lives on main's stack

  HRESULT SetTotal(ULONGLONG) override { return S_OK; }
  HRESULT SetCompleted(const ULONGLONG*) override { return S_OK; }
  HRESULT SetError(HRESULT code) override;
  // Without -p, it records passwordNeeded and answers E_ABORT. Callers then report "a password is
  // needed (-p)" rather than a generic error, and OpenModule stops trying further kinds.
  HRESULT GetPassword(IUnknown*, BSTR* password) override {
    if (!a_.hasPassword) {
      passwordNeeded = true;
      return E_ABORT;
    }
    *password = SysAllocString(a_.password.c_str());
    // A failed SysAllocString yields a null BSTR, reported as E_OUTOFMEMORY.
    return *password ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT PrepareItem(ULONG index, LONG askMode) override;
  HRESULT WriteData(const void* data, ULONG size, ULONG* processed) override;
  HRESULT Reserved() override { return S_OK; }
  // Reached only when --cache was given, since QueryInterface offers this interface only then.
  HRESULT GetCacheFileName(WCHAR* buffer, LONG chars, LONG* disposition) override {
    return QncCacheFileAnswer(a_.cache, buffer, chars, disposition);
  }

  // Drops a file left open (the job stopped).
  void Abandon() { Close(false); }

  // Set by ModuleMain once Open has succeeded; ItemPath, PrepareItem, Cat and Index all read items
  // through it.
  IQVModuleReadFile* reader = nullptr;
  std::string archive, root;
  // extracting separates x from t. inItem is true from PrepareItem until that item's result
  // arrives in SetError.
  bool extracting = false, inItem = false;
  // errors counts refused or damaged items and module errors, turning the exit code into 1. fatal
  // holds a local write failure, which turns it into 2.
  int errors = 0;
  bool passwordNeeded = false;
  std::string fatal;

 private:
  // Finishes or drops whatever PrepareItem opened: a partial file, or a link whose target is still
  // being collected.
  void Close(bool ok);
  std::string ItemPath(ULONG index, std::u16string* wide = nullptr);
  // Returns S_FALSE, the same answer PrepareItem gives for the root and folders, and counts the
  // item so the run exits with 1.
  HRESULT Refuse(const std::string& why) {
    fprintf(stderr, "jx7z: %s: refused: %s\n", path_.c_str(), why.c_str());
    ++errors;
    return S_FALSE;
  }

  const ModuleArgs& a_;
  bool mount_;
  ULONG refs_ = 1;
  std::string path_, final_, temp_, linkData_, linkProp_;
  // -1 means nothing is open (a folder, a refused item, or a test); -2 means a link whose target
  // accumulates in linkData_; any other value is the descriptor of temp_.
  int fd_ = -1;
  bool isLink_ = false;
  std::string key_;  // the item's path below the destination, '/'-separated
  // Created on the first link, rooted at root. It remembers every link made so far, so later
  // targets and paths are checked against them.
  std::optional<sevenzip::links::LinkSet> links_;
  uint32_t mode_ = 0;
  win::FILETIME mtime_{};
  bool hasTime_ = false;
};

// Property 3 is the item's path. The result is UTF-8 with '/' separators and is empty when the
// property is missing. wide receives the raw path for quz::SafeComponents.
std::string Host::ItemPath(ULONG index, std::u16string* wide) {
  Prop p;
  std::u16string path;
  if (reader->GetItemProperty(index, 3, &p.v) == S_OK && p.v.vt == VT_BSTR && p.v.bstrVal) path = p.v.bstrVal;
  if (wide) *wide = path;
  return win::Utf16ToUtf8(win::detail::path_from_windows(path, u'/'));
}

// Handles three cases. Code 0 completes the current item. Codes 1 to 9 inside an item are that
// item's failure. Anything else is a module-level error or warning.
HRESULT Host::SetError(HRESULT code) {
  if (code == 0) {
    // An item's result: 0 completes it.
    if (inItem) Close(true);
    inItem = false;
    return S_OK;
  }
  // The range check keeps kText[code] within its ten entries; code 0 never reaches here.
  if (inItem && code > 0 && code <= 9) {
    static const char* const kText[] = {"ok", "unsupported method", "data error", "CRC error", "unavailable data",
                                        "unexpected end of data", "data after the end", "not an archive",
                                        "headers error", "wrong password"};
    // inItem is cleared before Close(false) so the partial file is deleted and a later result
    // cannot complete it.
    inItem = false;
    Close(false);
    fprintf(stderr, "jx7z: %s: %s\n", path_.c_str(), kText[code]);
    ++errors;
    return S_OK;
  }
  // Codes whose top nibble is 0xA are warnings and are printed without counting. For example,
  // 0xA0000001 is a warning, while 0x80004005 is counted as an error.
  bool warning = (static_cast<uint32_t>(code) & 0xF0000000u) == 0xA0000000u;
  // The module may set a text beside the code for the length of this call (the part of a set
  // that is missing).
  win::ComPtr<win::IErrorInfo> info;
  win::BSTR text = nullptr;
  std::string detail;
  if (win::GetErrorInfo(0, info.put()) == S_OK && info && info->GetDescription(&text) == S_OK && text)
    detail = ": " + win::Utf16ToUtf8(std::u16string(text, win::SysStringLen(text)));
  // The description is read only during this call, then freed here.
  win::SysFreeString(text);
  fprintf(stderr, "jx7z: %s: module %s %s%s\n", archive.c_str(), warning ? "warning" : "error", Hex(code).c_str(),
          detail.c_str());
  if (!warning) ++errors;
  return S_OK;
}

// Starts with Close(false), so a file left open by an item that never got a result is deleted.
// Only extraction (askMode 0 while extracting) goes on to build anything on disk.
HRESULT Host::PrepareItem(ULONG index, LONG askMode) {
  Close(false);
  inItem = true;
  std::u16string wide;
  path_ = ItemPath(index, &wide);
  if (path_.empty()) return S_FALSE;  // the archive's root ("./")
  if (!extracting || askMode != 0) return S_OK;
  std::string why;
  // An empty result means the path was refused, as with "..", absolute names or drive prefixes;
  // why gives the reason.
  std::vector<std::string> parts = quz::SafeComponents(wide, &why);
  if (parts.empty()) return Refuse(why);
  // Creates the folders for every component but the last, which is the item itself.
  if (!MakeParents(root, parts, parts.size() - 1, &why)) return Refuse(why);
  final_ = root;
  for (const auto& p : parts) final_ += "/" + p;
  key_.clear();
  // For parts {"a","b","c"}, key_ becomes "a/b/c" and final_ becomes root + "/a/b/c".
  for (const auto& p : parts) key_ += (key_.empty() ? "" : "/") + p;
  Prop dir, attrib, posix, link, mtime;
  mode_ = 0;
  // Property 9 holds the attributes. When bit 0x8000 is set, the high 16 bits carry the POSIX
  // mode, so 0x81A48000 gives 0x81A4. Property 53, when present, overrides it.
  if (reader->GetItemProperty(index, 9, &attrib.v) == S_OK && attrib.v.vt == VT_UI4 && (attrib.v.ulVal & 0x8000))
    mode_ = attrib.v.ulVal >> 16;
  if (reader->GetItemProperty(index, 53, &posix.v) == S_OK && posix.v.vt == VT_UI4) mode_ = posix.v.ulVal;
  hasTime_ = reader->GetItemProperty(index, 12, &mtime.v) == S_OK && mtime.v.vt == VT_FILETIME;
  if (hasTime_) mtime_ = mtime.v.filetime;
  // Property 6 marks a folder. lstat does not follow a link at that place, so a link there counts
  // as "a file in the way". An existing folder is reused, and S_FALSE asks for no data.
  if (reader->GetItemProperty(index, 6, &dir.v) == S_OK && dir.v.vt == VT_BOOL && dir.v.boolVal) {
    struct stat st;
    if (lstat(final_.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Refuse("a file is in the way of a folder");
    } else if (mkdir(final_.c_str(), 0777) != 0) {
      return Refuse(std::string("cannot create folder: ") + strerror(errno));
    }
    return S_FALSE;
  }
  // 0xA000 is the symbolic-link type in the mode's type bits. A target given as property 54 also
  // makes the item a link.
  isLink_ = (mode_ & 0xF000) == 0xA000;
  linkData_.clear();
  linkProp_.clear();
  if (reader->GetItemProperty(index, 54, &link.v) == S_OK && link.v.vt == VT_BSTR && link.v.bstrVal) {
    isLink_ = true;
    linkProp_ = win::Utf16ToUtf8(link.v.bstrVal);
  }
  if (isLink_) {
    // No file is opened for a link; Close makes it once the item completes.
    fd_ = -2;  // the target arrives as data (or came as a property)
    return S_OK;
  }
  // Data goes to a temporary name that Close renames, so the final name never shows a half-written
  // file. O_NOFOLLOW makes the open fail if that name is a link, and O_TRUNC reuses a leftover
  // partial.
  temp_ = final_ + kPartialSuffix;
  fd_ = open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    // A file that cannot be created stops the whole extraction, and the run exits with 2.
    fatal = "cannot create file: " + std::string(strerror(errno));
    return E_ABORT;
  }
  return S_OK;
}

// A null data pointer is only test progress. A link's target is capped at 1 MiB (1 << 20 bytes).
// Data for an item with no open file is accepted and dropped.
HRESULT Host::WriteData(const void* data, ULONG size, ULONG* processed) {
  if (processed) *processed = 0;
  if (!data) return S_OK;  // progress of a test
  if (fd_ == -2) {
    if (linkData_.size() + size > (1u << 20)) return E_FAIL;
    linkData_.append(static_cast<const char*>(data), size);
  } else if (fd_ >= 0) {
    if (!WriteAll(fd_, data, size)) {
      fatal = "cannot write file: " + std::string(strerror(errno));
      return E_ABORT;
    }
  }
  if (processed) *processed = size;
  return S_OK;
}

// A link completes only with ok set. Its target is checked against root and earlier links, any
// existing entry is unlinked, and then the symlink is made and recorded. A file completes by
// setting its time and mode, closing, and renaming.
void Host::Close(bool ok) {
  if (fd_ == -1) return;
  if (fd_ == -2) {
    fd_ = -1;
    if (!ok) return;
    // Some handlers give the target as data, some only as a property.
    if (linkData_.empty()) linkData_ = linkProp_;
    if (!links_) links_.emplace(root);
    std::string why;
    if (!links_->LinkResolvesInside(key_, linkData_, &why)) {
      fprintf(stderr, "jx7z: %s: refused: %s\n", path_.c_str(), why.c_str());
      ++errors;
      return;
    }
    unlink(final_.c_str());
    if (symlink(linkData_.c_str(), final_.c_str()) != 0) {
      fprintf(stderr, "jx7z: %s: cannot create link: %s\n", path_.c_str(), strerror(errno));
      ++errors;
      return;
    }
    links_->AddLink(key_, linkData_);
    return;
  }
  int fd = fd_;
  fd_ = -1;
  if (!ok) {
    close(fd);
    unlink(temp_.c_str());
    return;
  }
  if (hasTime_) {
    timespec times[2];
    // UTIME_OMIT leaves the access time as it is; only the modification time comes from the
    // archive.
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = win::detail::file_time_to_unix_time(mtime_);
    futimens(fd, times);
  }
  // Only permission bits are applied, so setuid, setgid and sticky bits are dropped. A mode of 0
  // keeps the permissions open() gave.
  if (mode_ & 0777) fchmod(fd, mode_ & 0777);
  // A close failure is reported too, since delayed write errors may surface there.
  if (close(fd) != 0 || rename(temp_.c_str(), final_.c_str()) != 0) {
    fatal = "cannot write file: " + std::string(strerror(errno));
    unlink(temp_.c_str());
  }
}

// Base 0 accepts decimal, 0x hex and leading-0 octal, so "0x20000" gives 131072. Empty text,
// trailing characters and overflow (errno set) are refused.
bool ParseNumber(const std::string& s, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s.c_str(), &end, 0);
  if (s.empty() || *end || errno) return false;
  *out = v;
  return true;
}

// Arguments may come in any order. -o and -p take their value joined or as the next argument. An
// unknown switch becomes the command if none is set yet, otherwise a file.
bool ParseModuleArgs(int argc, char** argv, ModuleArgs* a, std::string* why) {
  ModuleArgReader args(argc, argv);
  for (std::string s; args.Next(&s);) {
    std::string v;
    if (s == "--kind") {
      if (!args.Value(&a->kind)) return *why = "--kind needs a value", false;
    } else if (s == "--offset" || s == "--length" || s == "--block") {
      uint64_t n = 0;
      if (!args.Value(&v) || !ParseNumber(v, &n)) return *why = "bad number for " + s, false;
      if (s == "--offset") a->offset = n;
      else if (s == "--length") a->length = n;
      else if (n == 0 || n > 0xFFFFFFFFu) return *why = "bad block size", false;
      else a->block = n;
    } else if (s == "--ranges") {
      if (!args.Value(&a->ranges)) return *why = "--ranges needs a file", false;
    } else if (s == "--cache") {
      if (!args.Value(&a->cache)) return *why = "--cache needs a file", false;
    } else if (s == "--times") {
      a->times = true;
    } else if (s.rfind("-o", 0) == 0) {
      // A bare -o at the end leaves outDir empty, which x rejects afterwards.
      a->outDir = args.Joined(s, 2, &v) ? v : "";
    } else if (s.rfind("-p", 0) == 0) {
      a->password = win::Utf8ToUtf16(args.Joined(s, 2, &v) ? v : "");
      a->hasPassword = true;
    } else if (a->command.empty()) {
      a->command = s;
    } else {
      a->files.push_back(s);
    }
  }
  if (a->files.empty()) return *why = "no archive named", false;
  return true;
}

// The module object for the first kind whose Open succeeds; E_ABORT stops the search.
HRESULT OpenModule(PFN_QueryInterface entry, const ModuleArgs& a, Host* host, bool mount, ComPtr<IUnknown>* out,
                   std::string* kindName) {
  // Kinds are tried in table order. --kind selects exactly one, and without it, mount commands
  // skip 7z. An unknown --kind matches no row and returns S_FALSE.
  struct KindRow {
    const char* name;
    GUID clsid;
  };
  const KindRow kinds[] = {{"quz", CLSID_QVArchiveQuz}, {"wim", CLSID_QVArchiveWim}, {"zip", CLSID_QVArchiveZip},
                           {"rar", CLSID_QVArchiveRar}, {"7z", CLSID_QVArchive7z}};
  HRESULT last = S_FALSE;
  for (const auto& k : kinds) {
    if (!a.kind.empty() ? a.kind != k.name : (mount && std::string(k.name) == "7z")) continue;
    ComPtr<IUnknown> object;
    HRESULT hr = entry(&k.clsid, object.put_void());
    // If the object cannot be created, the search stops at once instead of trying the next kind.
    if (hr != S_OK) return hr;
    ComPtr<IQVModuleCallback> callback;
    ComPtr<IQVModuleBase> base;
    if (object->QueryInterface(IID_IQVModuleCallback, callback.put_void()) != S_OK ||
        object->QueryInterface(IID_IQVModuleBase, base.put_void()) != S_OK)
      return E_NOINTERFACE;
    // The callback is set before Open so that password and error calls made during Open reach the
    // host.
    callback->SetCallback(static_cast<IQVArchiveBaseCallback*>(host));
    hr = base->Open(SourcePath(a.source).c_str());
    if (hr == S_OK) {
      *out = object;
      *kindName = k.name;
      return S_OK;
    }
    // E_ABORT, for example from GetPassword without -p, ends the search. Other failures move on,
    // and the last one is returned.
    if (hr == E_ABORT) return hr;
    last = hr;
  }
  return last;
}

// The fast index, as the mount service builds it before it mounts.
HRESULT BuildIndex(IUnknown* object) {
  // An object without the fast interface counts as indexed.
  ComPtr<IQVModuleArchiveFast> fast;
  if (object->QueryInterface(IID_IQVModuleArchiveFast, fast.put_void()) != S_OK) return S_OK;
  return fast->BuildFastIndex();
}

// What Brisquel.dll serves: a ZIP whose items are all stored or deflated, none encrypted.
bool BrisquelServes(IQVModuleReadFile* reader, const std::string& kind) {
  // Property 22 is the method and property 15 the encrypted flag. Deflate64 is ruled out by name
  // because it also begins with "Deflate". A ZIP with no items answers true.
  if (kind != "zip") return false;
  ULONG count = 0;
  if (reader->GetItemCount(&count) != S_OK) return false;
  for (ULONG i = 0; i < count; ++i) {
    Prop method, encrypted;
    reader->GetItemProperty(i, 22, &method.v);
    reader->GetItemProperty(i, 15, &encrypted.v);
    if (encrypted.v.vt == VT_BOOL && encrypted.v.boolVal) return false;
    std::u16string m = method.v.vt == VT_BSTR && method.v.bstrVal ? method.v.bstrVal : u"";
    bool deflate = m.rfind(u"Deflate", 0) == 0 && m.rfind(u"Deflate64", 0) != 0;
    if (m.rfind(u"Store", 0) != 0 && !deflate) return false;
  }
  return true;
}

int Index(IUnknown* object, Host& host, const ModuleArgs& a, const std::string& kind,
          std::chrono::steady_clock::time_point started) {
  // seconds are measured from before OpenModule, so they include opening the archive as well as
  // building the index.
  HRESULT hr = BuildIndex(object);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ULONG count = 0;
  host.reader->GetItemCount(&count);
  printf("index: %s brisquel=%d items=%lu seconds=%.3f\n", Hex(hr).c_str(), BrisquelServes(host.reader, kind) ? 1 : 0,
         static_cast<unsigned long>(count), seconds);
  fflush(stdout);
  // The line is printed whatever the result; only a successful index exits with 0.
  if (hr == S_OK) return kExitOk;
  if (host.passwordNeeded) return Fatal(a.files[0] + ": a password is needed (-p)");
  return Fatal(a.files[0] + ": the index could not be built: " + ErrorText(hr));
}

// Random reads need the fast index first. ITEM "#N" selects index N when N is below the item
// count. Anything else, including an out-of-range "#N", is matched against paths as l prints them.
int Cat(IUnknown* object, Host& host, const ModuleArgs& a) {
  ComPtr<IQVModuleReadBuf> buf;
  if (object->QueryInterface(IID_IQVModuleReadBuf, buf.put_void()) != S_OK) return Fatal("no random reads");
  HRESULT indexed = BuildIndex(object);
  if (indexed != S_OK) {
    if (host.passwordNeeded) return Fatal(a.files[0] + ": a password is needed (-p)");
    return Fatal(a.files[0] + ": the index could not be built: " + ErrorText(indexed));
  }
  const std::string& item = a.files[1];
  ULONG count = 0;
  host.reader->GetItemCount(&count);
  ULONG index = 0xFFFFFFFF;
  uint64_t n = 0;
  if (item.size() > 1 && item[0] == '#' && ParseNumber(item.substr(1), &n) && n < count) index = static_cast<ULONG>(n);
  for (ULONG i = 0; index == 0xFFFFFFFF && i < count; ++i) {
    Prop p;
    std::string path;
    if (host.reader->GetItemProperty(i, 3, &p.v) == S_OK && p.v.vt == VT_BSTR && p.v.bstrVal) {
      path = win::Utf16ToUtf8(win::detail::path_from_windows(p.v.bstrVal, u'/'));
    }
    if (path == item) index = i;
  }
  if (index == 0xFFFFFFFF) return Fatal(a.files[0] + ": no item " + item);

  // With --times, each read prints offset, requested length, bytes returned and microseconds to
  // standard error.
  auto timed = [&](uint64_t offset, ULONG length, std::vector<char>& data, ULONG* got) {
    auto t0 = std::chrono::steady_clock::now();
    HRESULT hr = buf->ReadItemData(index, data.data(), offset, length, got);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    if (a.times)
      fprintf(stderr, "%llu %lu %lu %lld\n", static_cast<unsigned long long>(offset), static_cast<unsigned long>(length),
              static_cast<unsigned long>(*got), static_cast<long long>(us));
    return hr;
  };
  auto failed = [&](HRESULT hr, uint64_t offset) -> int {
    if (host.passwordNeeded) return Fatal(a.files[0] + ": a password is needed (-p)");
    // This code gets its own text here because ErrorText has no entry for it.
    std::string why = hr == static_cast<HRESULT>(0x80070017) ? "data error" : ErrorText(hr);
    fprintf(stderr, "jx7z: %s: read at %llu failed: %s\n", a.files[0].c_str(), static_cast<unsigned long long>(offset),
            why.c_str());
    return kExitDataError;
  };

  std::vector<char> data;
  // Each line of the ranges file is "OFFSET LENGTH", and lines that do not start with two numbers
  // are skipped. A length of 0 still gets a one-byte buffer so data() points at storage. Output is
  // the reads concatenated in order.
  if (!a.ranges.empty()) {
    std::ifstream in(a.ranges);
    if (!in) return Fatal(a.ranges + ": cannot read");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      unsigned long long offset = 0, length = 0;
      if (!(fields >> offset >> length)) continue;
      if (length > 0xFFFFFFFFull) return Fatal("range too long: " + line);
      data.resize(length ? length : 1);
      ULONG got = 0;
      HRESULT hr = timed(offset, static_cast<ULONG>(length), data, &got);
      if (hr != S_OK) return failed(hr, offset);
      if (!WriteAll(1, data.data(), got)) return Fatal("cannot write to standard output");
    }
    return kExitOk;
  }
  Prop sizeProp;
  uint64_t size = 0;
  if (host.reader->GetItemProperty(index, 7, &sizeProp.v) == S_OK && sizeProp.v.vt == VT_UI8)
    size = sizeProp.v.uhVal.QuadPart;
  // When --length is absent or offset + length wraps, the read stops at the item's size. So offset
  // 100 with length 50 ends at 150.
  uint64_t end = a.length == UINT64_MAX || a.offset + a.length < a.offset ? size : a.offset + a.length;
  data.resize(a.block);
  if (size == 0 && a.offset == 0) {
    // An empty item is still asked once: one whose data the archive lost says so.
    ULONG got = 0;
    HRESULT hr = timed(0, a.block, data, &got);
    if (hr != S_OK) return failed(hr, 0);
  }
  for (uint64_t at = a.offset; at < end;) {
    // The last request is cut to what remains: with block 131072 and 1000 bytes left, it asks for
    // 1000.
    ULONG want = static_cast<ULONG>(std::min<uint64_t>(a.block, end - at));
    ULONG got = 0;
    HRESULT hr = timed(at, want, data, &got);
    if (hr != S_OK) return failed(hr, at);
    // Returning no bytes ends the loop, for instance when --length reaches past the item's end.
    if (got == 0) break;  // past the item's end
    if (!WriteAll(1, data.data(), got)) return Fatal("cannot write to standard output");
    at += got;
  }
  return kExitOk;
}

}  // namespace

// Sixteen bytes fit "0x", eight digits and the terminator.
std::string Hex(HRESULT code) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(code));
  return buf;
}

// True when --module appears anywhere, or when the first argument is comment or cat.
bool WantsModule(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--module") == 0) return true;
  return argc > 1 && (strcmp(argv[1], "comment") == 0 || strcmp(argv[1], "cat") == 0);
}

// Finds the first real argument, skipping --module and --kind with its value. A write command
// hands the whole command line to ModuleWriteMain before any parsing here.
int ModuleMain(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--module") == 0) continue;
    if (strcmp(argv[i], "--kind") == 0) {
      ++i;
      continue;
    }
    if (IsModuleWriteCommand(argv[i])) return ModuleWriteMain(argc, argv);
    break;
  }
  ModuleArgs a;
  std::string why;
  if (!ParseModuleArgs(argc, argv, &a, &why)) return Fatal(why);
  const std::string& c = a.command;
  if (c == "w") {
    int status = ScriptMain(argc, argv);
    // The write-back thread may still be letting go of the object: no exit-time teardown under it.
    fflush(stdout);
    fflush(stderr);
    // _exit runs no static destructors or atexit handlers and does not flush stdio, hence the
    // explicit flushes above.
    _exit(status);
  }
  if (c != "l" && c != "t" && c != "x" && c != "comment" && c != "cat" && c != "index")
    return Fatal("unknown command " + c);
  if (c == "x" && a.outDir.empty()) return Fatal("x needs -o DIR");
  if (c == "cat" && a.files.size() < 2) return Fatal("cat needs an item");

  // The library is loaded from the install tree and never freed; its exported QueryInterface
  // creates every module object.
  win::HMODULE library = win::LoadLibraryW(InstallFile("JXModule.dll").c_str());
  auto entry = library ? reinterpret_cast<PFN_QueryInterface>(win::GetProcAddress(library, "QueryInterface")) : nullptr;
  if (!entry) return Fatal("cannot load JXModule.dll");

  const bool mount = c == "cat" || c == "index";
  a.source = a.files[0];
  // Host holds a reference to a, so it sees this shown form in files[0] and the real archive in
  // source.
  a.files[0] = ShownSource(a.source);  // messages never show a password
  Host host(a, mount);
  host.archive = a.files[0];
  ComPtr<IUnknown> object;
  std::string kindName;
  const auto started = std::chrono::steady_clock::now();
  HRESULT hr = OpenModule(entry, a, &host, mount, &object, &kindName);
  if (hr != S_OK) {
    if (host.passwordNeeded) return Fatal(a.files[0] + ": a password is needed (-p)");
    if (hr == S_FALSE) return Fatal(a.files[0] + ": cannot open the file as an archive");
    return Fatal(a.files[0] + ": " + ErrorText(hr));
  }
  ComPtr<IQVModuleReadFile> reader;
  if (object->QueryInterface(IID_IQVModuleReadFile, reader.put_void()) != S_OK) return Fatal("no item list");
  // The host keeps a raw pointer; the ComPtr above keeps the reader alive until ModuleMain
  // returns.
  host.reader = reader.get();

  if (c == "comment") {
    ULONG size = 0;
    // The first call, with a null buffer, asks only for the size. An empty comment writes nothing
    // and still exits with 0.
    if (reader->GetComment(nullptr, &size) != S_OK) return Fatal(a.files[0] + ": no comment");
    std::vector<char> bytes(size ? size : 1);
    if (size && reader->GetComment(bytes.data(), &size) != S_OK) return Fatal(a.files[0] + ": comment unreadable");
    return WriteAll(1, bytes.data(), size) ? kExitOk : Fatal("cannot write to standard output");
  }
  if (c == "cat") return Cat(object.get(), host, a);
  if (c == "index") return Index(object.get(), host, a, kindName, started);
  if (c == "l") {
    ULONG count = 0;
    hr = reader->GetItemCount(&count);
    if (hr != S_OK) return Fatal(a.files[0] + ": " + ErrorText(hr));
    for (ULONG i = 0; i < count; ++i) {
      Prop size, crc, attrib, path;
      // Property 7 is the size (UI8 or UI4), 19 the CRC and 9 the attributes. A missing value
      // prints 0 or "-", and the root item, whose path is empty, is skipped.
      reader->GetItemProperty(i, 7, &size.v);
      reader->GetItemProperty(i, 19, &crc.v);
      reader->GetItemProperty(i, 9, &attrib.v);
      reader->GetItemProperty(i, 3, &path.v);
      std::u16string p = path.v.vt == VT_BSTR && path.v.bstrVal ? path.v.bstrVal : u"";
      if (p.empty()) continue;  // the archive's root
      p = win::detail::path_from_windows(p, u'/');
      unsigned long long bytes = size.v.vt == VT_UI8 ? size.v.uhVal.QuadPart : size.v.vt == VT_UI4 ? size.v.ulVal : 0;
      char crcText[16] = "-";
      if (crc.v.vt == VT_UI4) snprintf(crcText, sizeof crcText, "%08X", static_cast<uint32_t>(crc.v.ulVal));
      printf("%llu %s %X %s\n", bytes, crcText, attrib.v.vt == VT_UI4 ? static_cast<uint32_t>(attrib.v.ulVal) : 0u,
             win::Utf16ToUtf8(p).c_str());
    }
    return kExitOk;
  }
  if (c == "x") {
    if (mkdir(a.outDir.c_str(), 0777) != 0 && errno != EEXIST) return Fatal(a.outDir + ": " + strerror(errno));
    // The destination is resolved once to an absolute path without links, and every item is built
    // below that root.
    char* real = realpath(a.outDir.c_str(), nullptr);
    if (!real) return Fatal(a.outDir + ": " + strerror(errno));
    host.root = real;
    free(real);
    host.extracting = true;
    hr = reader->ExtractItems(nullptr, 0xFFFFFFFF);
  } else {
    hr = reader->TestItems(nullptr, 0xFFFFFFFF);
  }
  // Deletes any partial file an aborted job left. The checks below go in order: a missing
  // password, then a local write failure, then the call's own result, then counted item errors.
  host.Abandon();
  if (host.passwordNeeded) return Fatal(a.files[0] + ": a password is needed (-p)");
  if (!host.fatal.empty()) return Fatal(host.fatal);
  if (hr != S_OK) return Fatal(a.files[0] + ": " + ErrorText(hr));
  return host.errors ? kExitDataError : kExitOk;
}

}  // namespace jx7z
