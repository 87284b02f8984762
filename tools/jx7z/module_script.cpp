// jx7z --module w SOURCE SCRIPT [--dump DIR] [--answer yes|no] [-p PW] [--kind K]: opens an
// archive (or a folder) for mounting, applies SCRIPT through the write buffer as a mounted drive
// would, optionally dumps every live item, then closes it the way an unmount does: QueryClose
// (the save question answered by --answer), StartWriteback and the wait for its report.
//
// SCRIPT: UTF-8 lines, fields split by one tab, paths with '/':
//   add PATH FILE | mkdir PATH | write PATH OFFSET FILE | size PATH N | rename PATH NEWPATH |
//   delete PATH        (rename and delete take a folder's items along)
#include "jx7z.h"

#include <jxobject.h>
#include <qvmodule.h>
#include <win/module.h>
#include <win/path.h>
#include <win/names.h>
#include <win/string.h>
#include <win/time.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>

namespace jx7z {

using namespace NQVModule;
using win::ComPtr;

namespace {

struct ScriptArgs {
  std::string source, script, dump, kind;
  bool answer = true;
  std::u16string password;
  bool hasPassword = false;
};

// The host of one script run; it outlives the object's last reference (that may be dropped by
// the write-back thread), so it is never freed.
class ScriptHost final : public IQVArchiveBaseCallback,
                         public IQVArchivePasswordCallback,
                         public IQVArchiveFastExtractCallback,
                         public IQVModuleQuzWritebackCallback {
 public:
  // Keeps a reference to the parsed arguments rather than a copy, so those arguments must stay
  // alive for as long as the module may still call back, including from the write-back thread.
  explicit ScriptHost(const ScriptArgs& a) : a_(a) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(
        this, iid, out,
        {{&IID_IQVArchiveBaseCallback, static_cast<IQVArchiveBaseCallback*>(this)},
         {&IID_IQVArchivePasswordCallback, static_cast<IQVArchivePasswordCallback*>(this)},
         {&IID_IQVArchiveFastExtractCallback, static_cast<IQVArchiveFastExtractCallback*>(this)},
         {&IID_IQVModuleQuzWritebackCallback, static_cast<IQVModuleQuzWritebackCallback*>(this)}},
        jx::kComAnswers);
  }
  // The counts are fixed because nothing here is counted: the host is created once with new and
  // never deleted, so no Release can ever free it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  // IQVArchiveBaseCallback
  HRESULT SetTotal(ULONGLONG) override { return S_OK; }
  HRESULT SetCompleted(const ULONGLONG*) override { return S_OK; }
  // Only the latest code is kept; ScriptMain reports it in place of the HRESULT of a failed open
  // when it is nonzero.
  HRESULT SetError(HRESULT code) override {
    error = code;
    return S_OK;
  }
  // IQVArchivePasswordCallback
  HRESULT GetPassword(IUnknown*, BSTR* password) override {
    // With no -p given, the password request is refused with E_ABORT and the flag lets ScriptMain
    // ask for -p instead of printing the abort code.
    if (!a_.hasPassword) {
      passwordNeeded = true;
      return E_ABORT;
    }
    *password = SysAllocString(a_.password.c_str());
    // SysAllocString gives null when it cannot allocate, which is returned as E_OUTOFMEMORY.
    return *password ? S_OK : E_OUTOFMEMORY;
  }
  // IQVArchiveFastExtractCallback: present, so the source opens for mounting.
  HRESULT Reserved() override { return S_OK; }
  // IQVModuleQuzWritebackCallback
  HRESULT AskSaveOnUnmount(IUnknown*, LONG* save) override {
    *save = a_.answer ? 1 : 0;
    // The save question on close is answered from --answer, which defaults to yes.
    return S_OK;
  }
  // Every report type is printed, but only types 0 and 1 end WaitReport and only type 1 marks the
  // run as failed. Other types are printed and the wait goes on.
  HRESULT ReportSaveResult(IUnknown*, LONG type) override {
    printf("report: %d\n", static_cast<int>(type));
    fflush(stdout);
    // The flag is set and the waiters are woken under the same lock that WaitReport's predicate
    // reads the flag under, so a report that arrives before the wait starts is not lost.
    std::lock_guard g(lock_);
    if (type == 1) failed = true;
    if (type == 0 || type == 1) {
      reported_ = true;
      cv_.notify_all();
    }
    return S_OK;
  }
  HRESULT OnFileReplaced(IUnknown*, const WCHAR* path) override {
    std::string native;
    // A null path prints as empty. When the conversion to a native path fails, the Windows form is
    // printed as UTF-8.
    if (!path || !win::detail::native_path_of(path, &native)) native = path ? win::Utf16ToUtf8(path) : "";
    printf("replaced: %s\n", native.c_str());
    fflush(stdout);
    return S_OK;
  }
  // Without -p, defined is 0 and the password out parameter is left untouched.
  HRESULT GetWritebackPassword(IUnknown*, LONG* defined, BSTR* password) override {
    *defined = a_.hasPassword ? 1 : 0;
    if (a_.hasPassword) *password = SysAllocString(a_.password.c_str());
    return S_OK;
  }
  HRESULT BeginWriteback(IUnknown*, ULONGLONG) override { return S_OK; }
  HRESULT SetWritebackProgress(IUnknown*, ULONGLONG) override { return S_OK; }
  HRESULT SetOperationResult(IUnknown*, LONG) override { return S_OK; }

  // Returns only after a report of type 0 or 1. The predicate also covers spurious wakeups and a
  // report that came before this call.
  void WaitReport() {
    std::unique_lock g(lock_);
    cv_.wait(g, [&] { return reported_; });
  }

  // These three are public so that ScriptMain can read them after open and after write-back: the
  // last SetError code, a refused password request, and a failed save report.
  HRESULT error = 0;
  bool passwordNeeded = false;
  bool failed = false;

 private:
  const ScriptArgs& a_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool reported_ = false;
};

// Converts a script path with '/' separators into the form that property 3 (the item path) is set
// with.
std::u16string ItemPath(const std::string& slashPath) {
  std::u16string p = win::detail::path_to_windows(win::Utf8ToUtf16(slashPath), u'/');
  return p;
}

FILETIME Now() {
  FILETIME t{};
  win::GetSystemTimeAsFileTime(&t);
  return t;
}

// The live items by path ('/' separators), as the drive's tree would hold them.
class Script {
 public:
  // The three interface pointers are borrowed from ScriptMain's ComPtrs. folder selects the size
  // handling of WriteFrom and Dump for a folder source.
  Script(IQVModuleReadFile* reader, IQVModuleWriteBuffer* writer, IQVModuleReadBuf* buf, bool folder)
      : reader_(reader), writer_(writer), buf_(buf), folder_(folder) {}

  // Fills items_ from the reader's list, keyed by '/' path. An item is skipped when property 3
  // does not give a non-null BSTR or when the converted path is empty. Property 6 marks a folder
  // only when it is a nonzero VT_BOOL. If two items share a path, the later index wins.
  bool Load(std::string* why) {
    ULONG count = 0;
    HRESULT hr = reader_->GetItemCount(&count);
    // The comma expression stores the reason and returns false; this pattern reports every error
    // in this file.
    if (hr != S_OK) return *why = "no item list: " + ErrorText(hr), false;
    for (ULONG i = 0; i < count; ++i) {
      Prop path, dir;
      if (reader_->GetItemProperty(i, 3, &path.v) != S_OK || path.v.vt != VT_BSTR || !path.v.bstrVal) continue;
      std::u16string w = win::detail::path_from_windows(path.v.bstrVal, u'/');
      if (w.empty()) continue;
      reader_->GetItemProperty(i, 6, &dir.v);
      items_[win::Utf16ToUtf8(w)] = {i, dir.v.vt == VT_BOOL && dir.v.boolVal != 0};
    }
    return true;
  }

  // Splits the line on single tabs and runs one command. A blank line, or a line whose first field
  // is empty, does nothing. Each command needs an exact field count: for example "write
  // a/b<TAB>100<TAB>x.bin" has 4 fields, and a fifth field fails the line.
  bool Apply(const std::string& line, std::string* why) {
    std::vector<std::string> f;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t')) f.push_back(field);
    if (f.empty() || f[0].empty()) return true;
    const std::string& op = f[0];
    auto need = [&](size_t n) {
      if (f.size() == n) return true;
      *why = "bad script line: " + line;
      return false;
    };
    if (op == "add" || op == "mkdir") {
      if (!need(op == "add" ? 3 : 2)) return false;
      // Adding at a path that already exists deletes that item and everything under it first, so
      // the new item takes its place.
      if (items_.count(f[1]) && !Delete(f[1], why)) return false;
      ULONG index = 0;
      HRESULT hr = writer_->AddItem(&index);
      if (hr != S_OK) return *why = "AddItem: " + ErrorText(hr), false;
      const bool dir = op == "mkdir";
      Prop p;
      p.v.vt = VT_BSTR;
      // Property 3 receives the item path in the module's separator form.
      p.v.bstrVal = SysAllocString(ItemPath(f[1]).c_str());
      if (writer_->SetItemProperty(index, 3, &p.v) != S_OK) return *why = "cannot name " + f[1], false;
      PROPVARIANT v{};
      v.vt = VT_FILETIME;
      v.filetime = Now();
      // Properties 10, 11 and 12 all get the current time. Their results are not checked.
      for (PROPID id : {10u, 11u, 12u}) writer_->SetItemProperty(index, id, &v);
      v.vt = VT_UI4;
      // Property 9 gets 0x10 for a mkdir and 0x20 for an add.
      v.ulVal = dir ? 0x10 : 0x20;
      writer_->SetItemProperty(index, 9, &v);
      // The entry is recorded before WriteFrom runs, because WriteFrom finds the item through
      // items_.
      items_[f[1]] = {index, dir};
      // mkdir is done at this point. add copies FILE into the new item starting at offset 0.
      return dir || WriteFrom(f[1], 0, f[2], why);
    }
    if (op == "write") {
      uint64_t offset = 0;
      // OFFSET must be a plain decimal number. The item must already exist, and WriteFrom checks
      // that.
      if (!need(4) || !Number(f[2], &offset, why)) return false;
      return WriteFrom(f[1], offset, f[3], why);
    }
    if (op == "size") {
      uint64_t n = 0;
      if (!need(3) || !Number(f[2], &n, why)) return false;
      // Sets property 7 to N directly; whether the data is cut or extended is left to the write
      // buffer.
      auto it = Find(f[1], why);
      if (it == items_.end()) return false;
      PROPVARIANT v{};
      v.vt = VT_UI8;
      v.uhVal.QuadPart = n;
      HRESULT hr = writer_->SetItemProperty(it->second.index, 7, &v);
      if (hr != S_OK) return *why = "size " + f[1] + ": " + ErrorText(hr), false;
      return true;
    }
    if (op == "rename") {
      if (!need(3)) return false;
      if (Find(f[1], why) == items_.end()) return false;
      // Only an item at exactly NEWPATH blocks the rename.
      if (items_.count(f[2])) return *why = "rename: " + f[2] + " exists", false;
      std::map<std::string, Entry> moved;
      // Every item at or under PATH is renamed by swapping the prefix. For example, renaming "a"
      // to "b" turns "a/x/y" into "b" + "/x/y" = "b/x/y", while "ab" stays as it is.
      for (auto it = items_.begin(); it != items_.end();) {
        if (Under(it->first, f[1])) {
          std::string to = f[2] + it->first.substr(f[1].size());
          Prop p;
          p.v.vt = VT_BSTR;
          p.v.bstrVal = SysAllocString(ItemPath(to).c_str());
          if (writer_->SetItemProperty(it->second.index, 3, &p.v) != S_OK) return *why = "cannot rename " + it->first, false;
          moved[to] = it->second;
          // Moved entries are erased here and gathered in a separate map, so no renamed key is
          // inserted into the map while it is being walked.
          it = items_.erase(it);
        } else {
          ++it;
        }
      }
      // merge moves the renamed entries back into items_ under their new keys.
      items_.merge(moved);
      return true;
    }
    if (op == "delete") return need(2) && Delete(f[1], why);
    *why = "unknown script command: " + op;
    return false;
  }

  // Every live item under dir, read through ReadItemData.
  bool Dump(const std::string& dir, std::string* why) {
    // An existing DIR is accepted; any other mkdir failure stops the dump.
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return *why = dir + ": " + strerror(errno), false;
    // One 1 MiB buffer is reused for every read of every item.
    std::vector<char> data(1 << 20);
    for (const auto& [path, e] : items_) {
      std::stringstream parts(path);
      std::string part, at = dir;
      std::vector<std::string> comps;
      while (std::getline(parts, part, '/')) {
        // A path with an empty, "." or ".." component stops the dump with an error. Examples are
        // "a//b", "../x", or a path that starts with '/'.
        if (part.empty() || part == "." || part == "..") return *why = "unsafe item path " + path, false;
        comps.push_back(part);
      }
      for (size_t k = 0; k + 1 < comps.size(); ++k) {
        at += "/" + comps[k];
        // Results are ignored here; a parent folder that could not be made shows up as an error
        // when the file is opened.
        mkdir(at.c_str(), 0777);
      }
      at += "/" + comps.back();
      if (e.dir) {
        if (mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) return *why = at + ": " + strerror(errno), false;
        continue;
      }
      // An existing file is truncated. O_NOFOLLOW makes the open fail when the last component is a
      // symbolic link.
      int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
      if (fd < 0) return *why = at + ": " + strerror(errno), false;
      // An archive cuts reads at the item's end; a folder reads as far as asked, so its size counts.
      uint64_t offset = 0, end = UINT64_MAX;
      Prop size;
      if (folder_ && reader_->GetItemProperty(e.index, 7, &size.v) == S_OK && size.v.vt == VT_UI8)
        end = size.v.uhVal.QuadPart;
      while (offset < end) {
        // Each read is capped by both the buffer and the bytes left. For example, a folder item of
        // 3 MiB + 5 bytes reads three times 1 MiB and then 5 bytes.
        ULONG want = static_cast<ULONG>(std::min<uint64_t>(data.size(), end - offset));
        ULONG got = 0;
        HRESULT hr = buf_->ReadItemData(e.index, data.data(), offset, want, &got);
        if (hr != S_OK) {
          close(fd);
          return *why = "read " + path + ": " + ErrorText(hr), false;
        }
        // A read of zero bytes ends the item.
        if (got == 0) break;
        if (write(fd, data.data(), got) != static_cast<ssize_t>(got)) {
          close(fd);
          return *why = at + ": " + strerror(errno), false;
        }
        offset += got;
      }
      close(fd);
    }
    return true;
  }

 private:
  struct Entry {
    ULONG index;
    bool dir;
  };
  // Matches the path itself or anything below it: "a" covers "a" and "a/b" but not "ab".
  static bool Under(const std::string& path, const std::string& top) {
    return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
  }
  // Accepts only a whole decimal string. An empty string, trailing text, or an errno set by
  // strtoull (such as overflow past 64 bits) is rejected.
  static bool Number(const std::string& s, uint64_t* n, std::string* why) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), &end, 10);
    if (s.empty() || *end || errno) return *why = "bad number " + s, false;
    *n = v;
    return true;
  }
  // Sets the reason on a miss, so each caller only has to compare the result with end().
  std::map<std::string, Entry>::iterator Find(const std::string& path, std::string* why) {
    auto it = items_.find(path);
    if (it == items_.end()) *why = "no item " + path;
    return it;
  }
  // The path must exist. It is then deleted along with every item below it; the DeleteItem results
  // are not checked.
  bool Delete(const std::string& path, std::string* why) {
    if (Find(path, why) == items_.end()) return false;
    for (auto it = items_.begin(); it != items_.end();) {
      if (Under(it->first, path)) {
        writer_->DeleteItem(it->second.index);
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
    return true;
  }
  // Streams FILE into the item in 1 MiB chunks at consecutive offsets, and each chunk must be
  // accepted in full. For example, 2.5 MiB at offset 100 writes at 100, 100 + 1 MiB and 100 + 2
  // MiB, which leaves offset at 100 + 2.5 MiB. An empty file writes nothing.
  bool WriteFrom(const std::string& path, uint64_t offset, const std::string& file, std::string* why) {
    auto it = Find(path, why);
    if (it == items_.end()) return false;
    std::ifstream in(file, std::ios::binary);
    if (!in) return *why = file + ": cannot read", false;
    std::vector<char> data(1 << 20);
    while (in) {
      in.read(data.data(), static_cast<std::streamsize>(data.size()));
      const auto n = static_cast<ULONG>(in.gcount());
      if (n == 0) break;
      ULONG written = 0;
      HRESULT hr = writer_->WriteItemData(it->second.index, data.data(), offset, n, &written);
      if (hr != S_OK || written != n) return *why = "write " + path + ": " + ErrorText(hr), false;
      offset += n;
    }
    // For a folder, the size only grows to the end of the last write and never shrinks. For an
    // archive, property 7 is left alone.
    if (folder_) {
      // A folder keeps sizes as told: the drive's file system tells it the new end of file.
      Prop size;
      if (reader_->GetItemProperty(it->second.index, 7, &size.v) == S_OK && size.v.vt == VT_UI8 &&
          size.v.uhVal.QuadPart < offset) {
        PROPVARIANT v{};
        v.vt = VT_UI8;
        v.uhVal.QuadPart = offset;
        if (writer_->SetItemProperty(it->second.index, 7, &v) != S_OK) return *why = "size " + path, false;
      }
    }
    return true;
  }

  // These pointers are borrowed and stay valid while ScriptMain holds its ComPtrs, which it does
  // until every script line has run and the dump is done.
  IQVModuleReadFile* reader_;
  IQVModuleWriteBuffer* writer_;
  IQVModuleReadBuf* buf_;
  bool folder_;
  std::map<std::string, Entry> items_;
};

// Anything that starts with -p sets the password, either joined ("-pX") or taken from the next
// argument by Joined. When neither is there, the password is empty but still counts as given. The
// plain arguments must be exactly w SOURCE SCRIPT.
bool ParseScriptArgs(int argc, char** argv, ScriptArgs* a, std::string* why) {
  std::vector<std::string> plain;
  ModuleArgReader args(argc, argv);
  for (std::string s; args.Next(&s);) {
    std::string v;
    if (s == "--dump") {
      if (!args.Value(&a->dump)) return *why = "--dump needs a folder", false;
    } else if (s == "--answer") {
      if (!args.Value(&v) || (v != "yes" && v != "no")) return *why = "--answer takes yes or no", false;
      a->answer = v == "yes";
    } else if (s == "--kind") {
      if (!args.Value(&a->kind)) return *why = "--kind needs a value", false;
    } else if (s.rfind("-p", 0) == 0) {
      a->password = win::Utf8ToUtf16(args.Joined(s, 2, &v) ? v : "");
      a->hasPassword = true;
    } else {
      plain.push_back(s);
    }
  }
  if (plain.size() != 3 || plain[0] != "w") return *why = "usage: jx7z --module w SOURCE SCRIPT [--dump DIR] [--answer yes|no]", false;
  a->source = plain[1];
  a->script = plain[2];
  return true;
}

// A source that stat shows to be a directory is tried only as a folder. Any other source is tried
// as quz, wim, zip and then rar, and --kind limits the attempts to the row of that name. A failed
// creation or a missing host interface stops the search, an open failure moves on to the next
// kind, and E_ABORT from open stops it.
HRESULT OpenSource(PFN_QueryInterface entry, const ScriptArgs& a, ScriptHost* host, ComPtr<IUnknown>* out) {
  struct KindRow {
    const char* name;
    GUID clsid;
  };
  struct stat st;
  const bool folder = stat(a.source.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const KindRow archives[] = {{"quz", CLSID_QVArchiveQuz}, {"wim", CLSID_QVArchiveWim}, {"zip", CLSID_QVArchiveZip},
                              {"rar", CLSID_QVArchiveRar}};
  const KindRow folders[] = {{"folder", CLSID_QVFolder}};
  // S_FALSE stays as the result when no row was tried, for example when --kind names a kind that
  // is not in the list.
  HRESULT last = S_FALSE;
  auto tryKinds = [&](const KindRow* rows, size_t n) -> bool {
    for (size_t k = 0; k < n; ++k) {
      if (!a.kind.empty() && a.kind != rows[k].name) continue;
      ComPtr<IUnknown> object;
      HRESULT hr = entry(&rows[k].clsid, object.put_void());
      if (hr != S_OK) {
        last = hr;
        return true;
      }
      ComPtr<IQVModuleCallback> callback;
      ComPtr<IQVModuleBase> base;
      if (object->QueryInterface(IID_IQVModuleCallback, callback.put_void()) != S_OK ||
          object->QueryInterface(IID_IQVModuleBase, base.put_void()) != S_OK) {
        last = E_NOINTERFACE;
        return true;
      }
      // The callback is set before Open, so password and error callbacks made during the open
      // reach the host.
      callback->SetCallback(static_cast<IQVArchiveBaseCallback*>(host));
      hr = base->Open(SystemPath(a.source).c_str());
      if (hr == S_OK) {
        *out = object;
        return true;
      }
      last = hr;
      if (hr == E_ABORT) return true;
    }
    return false;
  };
  if (folder) tryKinds(folders, 1);
  else tryKinds(archives, sizeof archives / sizeof archives[0]);
  return *out ? S_OK : last;
}

}  // namespace

// Order of the run: parse the arguments, load the module, open the source, run every script line
// through the write buffer, optionally dump, then QueryClose and StartWriteback. The exit status
// is kExitDataError only when the write-back reports type 1.
int ScriptMain(int argc, char** argv) {
  ScriptArgs a;
  std::string why;
  if (!ParseScriptArgs(argc, argv, &a, &why)) return Fatal(why);
  std::ifstream script(a.script);
  if (!script) return Fatal(a.script + ": cannot read");
  // The module is loaded from the install folder and entered through its exported QueryInterface,
  // which creates objects by class ID.
  win::HMODULE library = win::LoadLibraryW(InstallFile("JXModule.dll").c_str());
  auto entry = library ? reinterpret_cast<PFN_QueryInterface>(win::GetProcAddress(library, "QueryInterface")) : nullptr;
  if (!entry) return Fatal("cannot load JXModule.dll");

  auto* host = new ScriptHost(a);  // never freed: see ScriptHost
  ComPtr<IUnknown> object;
  HRESULT hr = OpenSource(entry, a, host, &object);
  if (hr != S_OK) {
    if (host->passwordNeeded) return Fatal(a.source + ": a password is needed (-p)");
    // A code passed to SetError takes the place of the HRESULT that OpenSource returned.
    if (host->error) hr = host->error;
    if (hr == S_FALSE) return Fatal(a.source + ": cannot open it for mounting");
    return Fatal(a.source + ": " + ErrorText(hr));
  }
  ComPtr<IQVModuleReadFile> reader;
  ComPtr<IQVModuleWriteBuffer> writer;
  ComPtr<IQVModuleReadBuf> buf;
  if (object->QueryInterface(IID_IQVModuleReadFile, reader.put_void()) != S_OK ||
      object->QueryInterface(IID_IQVModuleWriteBuffer, writer.put_void()) != S_OK ||
      object->QueryInterface(IID_IQVModuleReadBuf, buf.put_void()) != S_OK)
    return Fatal(a.source + ": the module takes no changes");
  struct stat st;
  // This is the same directory test that OpenSource used, so Script treats the source exactly as
  // it was opened.
  const bool folder = stat(a.source.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  Script run(reader.get(), writer.get(), buf.get(), folder);
  if (!run.Load(&why)) return Fatal(why);
  std::string line;
  while (std::getline(script, line)) {
    // Removes the CR of a CRLF line so that the last field does not end with it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!run.Apply(line, &why)) return Fatal(why);
  }
  // The dump runs after every line, so it shows the buffered state that the write-back will see.
  if (!a.dump.empty() && !run.Dump(a.dump, &why)) return Fatal(why);

  ComPtr<IQVModuleNotify> notify;
  // QueryClose is optional. Its result is only printed and does not change the exit status.
  if (object->QueryInterface(IID_IQVModuleNotify, notify.put_void()) == S_OK) {
    hr = notify->QueryClose();
    printf("query-close: %s\n", Hex(hr).c_str());
    fflush(stdout);
  }
  ComPtr<IQVModuleQuzWriteback> writeback;
  if (object->QueryInterface(IID_IQVModuleQuzWriteback, writeback.put_void()) == S_OK) {
    // A failing HRESULT ends the run at once. S_OK waits for the report. Any other success code
    // skips the wait.
    hr = writeback->StartWriteback();
    printf("start: %s\n", Hex(hr).c_str());
    fflush(stdout);
    if (FAILED(hr)) return kExitFatal;
    if (hr == S_OK) {
      // Like a host that lets go at once: the write-back keeps the object alive itself.
      writeback.reset();
      notify.reset();
      buf.reset();
      writer.reset();
      reader.reset();
      object.reset();
      // The wait comes after every reference has been dropped, so the report can only arrive
      // through the write-back's own hold on the object.
      host->WaitReport();
    }
  }
  // failed is set only by a report of type 1.
  return host->failed ? kExitDataError : kExitOk;
}

}  // namespace jx7z
