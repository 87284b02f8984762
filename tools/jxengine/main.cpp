// jxengine: runs the archive engine's jobs from the command line. It loads the install tree's
// JXKrnl.dll and plays the progress window (ui) and the job callback (cb): every question is
// answered from the options and printed as one line, so tests read what the engine asked.
//
//   jxengine compress ARCHIVE ITEM... [-f quz|sfx|7z|zip|iso] [-l N] [-s SOLID] [-t THREADS]
//            [-v BYTES] [-p PW] [--encrypt-names] [-y|-n] [--delete] [--into DIR] [--pairs]
//            [--comment FILE] [--sfx-dest T] [--sfx-run T] [--sfx-icon F] [--sfx-logo F]
//            [--sfx-admin] [--disc X [--speed N]]
//   jxengine update ARCHIVE [--add PATH]... [--keep-all] [--keep I,J] [--delete NAME]... [-p PW] [--into DIR]
//   jxengine rename ARCHIVE OLD NEW [--indices I,J]
//   jxengine extract ARCHIVE... -o DIR [--indices I,J] [--own-folder]
//            [--overwrite yes|all|no|none|rename] [-p PW] [--notify 0|4]
//   jxengine test ARCHIVE... [--indices I,J]
//   jxengine convert SOURCE... [-p PW] [-y|-n]
//   jxengine detect FILE...
// --progress adds the progress, status and size lines. --cancel-after BYTES answers every
// cancel question with yes once the job's overall progress has reached BYTES. The last line is "done: 0xHHHHHHHH";
// the exit code is 0 for S_OK, 1 for S_FALSE, 2 for any other result, 64 for a usage error.
#include <jxobject.h>
#include <qvengine.h>
#include <qvmodule.h>

#include <archivetype.h>

#include <win/file.h>
#include <win/module.h>
#include <win/names.h>
#include <win/path.h>
#include <win/string.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

using namespace NQVEngine;
using namespace win;

namespace {

// Callbacks can arrive from several engine threads, which is also why Ui guards its counters.
// Every output line is therefore written under this mutex.
std::mutex g_print;

// Flushing after each line keeps the output complete and in order for a test that reads the pipe
// while the job runs.
void Line(const std::string& text) {
  std::lock_guard g(g_print);
  fprintf(stdout, "%s\n", text.c_str());
  fflush(stdout);
}

// Prints eight uppercase hex digits, so E_ABORT prints as 0x80004004.
std::string Hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// A relative path is joined to the working directory, or left relative if getcwd fails. Trailing
// slashes are dropped except for "/" itself, and the result goes on drive Z: in Windows form, the
// form the engine's jobs take.
std::u16string SystemPath(const std::string& native) {
  std::string abs = native;
  if (abs.empty() || abs[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) abs = std::string(cwd) + "/" + native;
  }
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  return u"Z:" + win::detail::path_to_windows(Utf8ToUtf16(abs), u'/');
}

// A Windows path as the native path it stands for; other texts unchanged.
std::string Native(const WCHAR* text) {
  // Z: paths are mapped back by dropping "Z:". Other drive-letter paths go through native_path_of
  // and stay as text if it fails. Captions and item names pass through unchanged.
  if (!text) return "";
  std::u16string s = text;
  if (s.size() >= 3 && (s[0] == u'Z' || s[0] == u'z') && s[1] == u':' && s[2] == u'\\') {
    return Utf16ToUtf8(win::detail::path_from_windows(s.substr(2), u'/'));
  }
  if (s.size() >= 3 && s[1] == u':' && s[2] == u'\\') {
    std::string native;
    if (detail::native_path_of(text, &native)) return native;
  }
  return Utf16ToUtf8(s);
}

// An item name as "7z l" prints it ('/' separated) to the archive's form.
std::u16string ItemName(const std::string& name) {
  // Trailing backslashes are dropped so "dir/" and "dir" give the same name, which Under()
  // compares exactly.
  std::u16string s = win::detail::path_to_windows(Utf8ToUtf16(name), u'/');
  while (!s.empty() && s.back() == u'\\') s.pop_back();
  return s;
}

struct Options {
  std::string command;
  std::vector<std::string> files;
  int format = kFormatQuz;
  int level = 5;
  uint64_t solid = 0;
  int threads = 1;
  // ~0 means no -v was given. The value reaches the engine unchanged through GetVolumeSize.
  uint64_t volume = ~0ULL;
  bool hasPassword = false;
  std::u16string password;
  bool encryptNames = false;
  int answer = -1;  // 1 yes, 0 no, -1 not asked
  bool deleteSources = false;
  std::u16string into;
  bool pairs = false;
  std::vector<BYTE> comment;
  // Filled by the --sfx-* options: the destination and program as the given text, the icon and
  // logo as Z: paths the engine can open.
  QuzSfxSettings sfx{};
  std::string disc;
  int speed = 0;
  std::vector<std::string> add;
  bool keepAll = false;
  std::vector<DWORD> keep;
  bool hasKeep = false;
  std::vector<std::string> remove;
  std::vector<DWORD> indices;
  bool hasIndices = false;
  std::string out;
  bool ownFolder = false;
  // Stays kOverNo unless --overwrite names another answer. AskOverwrite returns it for every file.
  int overwrite = kOverNo;
  // Stays -1 without --notify. main turns 0 and 4 into option bits for extract and test.
  int notify = -1;
  bool progress = false;
  // IsCancelled compares the progress count against this, so ~0 keeps answering S_OK unless the
  // count reaches 2^64 - 1.
  uint64_t cancelAfter = ~0ULL;
};

// Exit 64 marks a usage error. noreturn lets the value lambda in Parse and main call it with no
// fallback path.
[[noreturn]] void Usage(const std::string& why) {
  fprintf(stderr, "jxengine: %s\n", why.c_str());
  exit(64);
}

// Splits at commas into decimal indices, keeping order and duplicates: "3,0,7" gives {3, 0, 7}. An
// empty part or trailing text, as in "1,,2", "1,", "2x" or an empty list, is a usage error.
std::vector<DWORD> IndexList(const std::string& text) {
  std::vector<DWORD> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    char* end = nullptr;
    unsigned long v = strtoul(part.c_str(), &end, 10);
    if (part.empty() || *end) Usage("bad index list: " + text);
    out.push_back(static_cast<DWORD>(v));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

// Copies at most 259 characters plus a terminator, so field must hold 260. Longer text is cut.
void CopyText(WCHAR* field, const std::u16string& text) {
  size_t n = std::min<size_t>(text.size(), 259);
  std::copy(text.begin(), text.begin() + n, field);
  field[n] = 0;
}

Options Parse(int argc, char** argv) {
  Options o;
  if (argc < 2) Usage("no command");
  o.command = argv[1];
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) Usage(std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  // Options may come in any order. Anything not starting with '-', or "-" alone, is a file.
  // Numeric values go through atoi or strtoull unchecked, so unparsable text becomes 0. --delete
  // takes an item name under update and is a flag elsewhere, so the order of those two branches
  // matters.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-f") {
      std::string f = value(i);
      // An unknown format maps to 0, which the next check rejects. This relies on every named
      // format constant being nonzero.
      o.format = f == "quz" ? kFormatQuz : f == "sfx" ? kFormatQuzSfx : f == "7z" ? kFormat7z : f == "zip" ? kFormatZip
               : f == "iso" ? kFormatIso : 0;
      if (!o.format) Usage("unknown format " + f);
    } else if (a == "-l") o.level = atoi(value(i).c_str());
    else if (a == "-s") o.solid = strtoull(value(i).c_str(), nullptr, 10);
    else if (a == "-t") o.threads = atoi(value(i).c_str());
    else if (a == "-v") o.volume = strtoull(value(i).c_str(), nullptr, 10);
    else if (a == "-p") {
      o.hasPassword = true;
      o.password = Utf8ToUtf16(value(i));
    } else if (a == "--encrypt-names") o.encryptNames = true;
    else if (a == "-y") o.answer = 1;
    else if (a == "-n") o.answer = 0;
    else if (a == "--delete" && o.command == "update") o.remove.push_back(value(i));
    else if (a == "--delete") o.deleteSources = true;
    else if (a == "--into") o.into = ItemName(value(i));
    else if (a == "--pairs") o.pairs = true;
    else if (a == "--comment") {
      std::ifstream f(value(i), std::ios::binary);
      if (!f) Usage("cannot read the comment file");
      // The raw bytes of the file become the signature page that GetSignaturePageData hands to the
      // engine.
      o.comment.assign(std::istreambuf_iterator<char>(f), {});
    } else if (a == "--sfx-dest") CopyText(o.sfx.extractPath, Utf8ToUtf16(value(i)));
    else if (a == "--sfx-run") CopyText(o.sfx.setupProgram, Utf8ToUtf16(value(i)));
    else if (a == "--sfx-icon") CopyText(o.sfx.iconFile, SystemPath(value(i)));
    else if (a == "--sfx-logo") CopyText(o.sfx.logoFile, SystemPath(value(i)));
    else if (a == "--sfx-admin") o.sfx.requireAdministrator = 1;
    else if (a == "--disc") o.disc = value(i);
    else if (a == "--speed") o.speed = atoi(value(i).c_str());
    else if (a == "--add") o.add.push_back(value(i));
    else if (a == "--keep-all") o.keepAll = true;
    else if (a == "--keep") {
      o.keep = IndexList(value(i));
      o.hasKeep = true;
    } else if (a == "--indices") {
      o.indices = IndexList(value(i));
      o.hasIndices = true;
    } else if (a == "-o") o.out = value(i);
    else if (a == "--own-folder") o.ownFolder = true;
    else if (a == "--overwrite") {
      std::string w = value(i);
      // Uses the same scheme as -f: an unknown word maps to 0 and is rejected.
      o.overwrite = w == "yes" ? kOverYes : w == "all" ? kOverYesAll : w == "no" ? kOverNo : w == "none" ? kOverNoAll
                  : w == "rename" ? kOverRename : 0;
      if (!o.overwrite) Usage("unknown overwrite answer " + w);
    } else if (a == "--notify") {
      o.notify = atoi(value(i).c_str());
      if (o.notify != 0 && o.notify != 4) Usage("--notify takes 0 or 4");
    } else if (a == "--progress") o.progress = true;
    else if (a == "--cancel-after") o.cancelAfter = strtoull(value(i).c_str(), nullptr, 10);
    else if (a.size() > 1 && a[0] == '-') Usage("unknown option " + a);
    else o.files.push_back(a);
  }
  return o;
}

// ---- The progress window -------------------------------------------------------------------------
class Ui final : public I_QuzCoreUI, public I_QuzCoreUI2 {
 public:
  // main builds options per command, and GetOptions hands it back unchanged.
  Ui(const Options& o, DWORD options) : o_(o), options_(options) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(
        this, iid, out,
        {{&IID_I_QuzCoreUI, static_cast<I_QuzCoreUI*>(this)}, {&IID_I_QuzCoreUI2, static_cast<I_QuzCoreUI2*>(this)}});
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  int ShowProgress(int) override { return 0; }
  int MessageBox(const WCHAR* text, const WCHAR* key, const WCHAR* caption, const WCHAR*, DWORD type) override {
    std::string t = Utf16ToUtf8(text ? text : u""), k = Utf16ToUtf8(key ? key : u"");
    // This type is printed as a notice and returns 0 with no answer line.
    if (type == 0x30) {
      Line("notice: " + t + " [" + k + "]");
      return 0;
    }
    // Every other box is a question. Only -y answers yes (0); -n and no answer both give no (1).
    bool yes = o_.answer == 1;
    Line("ask: " + Native(caption) + ": " + t + " [" + k + "] -> " + (yes ? "yes" : "no"));
    return yes ? 0 : 1;
  }
  int ReportError(const WCHAR* name, DWORD systemError, const WCHAR* text, const WCHAR* key) override {
    // A null text means only a system error code is known, so that code is printed instead.
    if (!text) Line("error: " + Native(name) + ": system " + std::to_string(systemError));
    else Line("error: " + Native(name) + ": " + Utf16ToUtf8(text) + " [" + Utf16ToUtf8(key ? key : u"") + "]");
    return 0;
  }
  int SetProgress(ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d) override {
    {
      // Bytes done: the job's overall count, or the sum of the item counts (a, from each
      // item's start) where the job reports only those.
      std::lock_guard g(count_);
      // When only item counts arrive (c and d zero), a is added as its growth since the last
      // report, or whole when it went back because a new item started. a = 100, 300, then 50 sums
      // to 100 + 200 + 50 = 350. A zero a is ignored.
      if (c == 0 && d == 0 && a != 0) {
        itemSum_ += a >= lastItem_ ? a - lastItem_ : a;
        lastItem_ = a;
      }
      // done_ only grows: it takes the largest of its old value, the overall count c and the item
      // sum. The counter is updated even when --progress is off.
      done_.store(std::max<ULONGLONG>({done_.load(), c, itemSum_}));
    }
    if (o_.progress)
      Line("progress: " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(d));
    return 0;
  }
  int SetStatusText(const WCHAR* text) override {
    if (o_.progress) Line("status: " + Native(text));
    return 0;
  }
  // Answers every text request with the default text, cut to capacity - 1 characters: "hello" with
  // capacity 4 gives "hel" and returns 3.
  int GetText(const WCHAR* defaultText, const WCHAR*, WCHAR* out, int capacity) override {
    if (!out || capacity <= 0) return -1;
    std::u16string t = defaultText ? defaultText : u"";
    size_t n = std::min<size_t>(t.size(), static_cast<size_t>(capacity - 1));
    std::copy(t.begin(), t.begin() + n, out);
    out[n] = 0;
    return static_cast<int>(n);
  }
  int SetArchiveName(const WCHAR* name) override {
    Line("name: " + Utf16ToUtf8(name ? name : u""));
    return 0;
  }
  HRESULT IsCancelled() override {
    // Returns S_OK until the progress count reaches --cancel-after, then E_ABORT on every later
    // call.
    if (done_.load() < o_.cancelAfter) return S_OK;
    // exchange makes the "cancelled at" line appear only once, even when several threads ask at
    // the same moment.
    if (!cancelled_.exchange(true)) Line("cancelled at " + std::to_string(done_.load()));
    return E_ABORT;
  }
  // main reuses the same bits with different meanings per command. For example, kOptAsk stands for
  // -y/-n in compress but for --own-folder in extract.
  DWORD GetOptions() override { return options_; }
  int NotifyResult(const WCHAR* path, const WCHAR* second, int error, int kind) override {
    // Only kind 2 failures are kept, and the first one wins; convert turns it into the job's
    // result. Every notification is printed either way.
    if (kind == 2 && error != 0 && firstFailure == 0) firstFailure = error;
    Line("notify: " + std::to_string(kind) + " " + Hex(static_cast<uint32_t>(error)) + " " + Native(path) +
         (second ? " -> " + Native(second) : std::string()));
    return 0;
  }
  int WaitIfPaused() override { return 0; }
  int SetCompressionSizes(ULONGLONG in, ULONGLONG out) override {
    if (o_.progress) Line("sizes: " + std::to_string(in) + " " + std::to_string(out));
    return 0;
  }
  // Stays zero until a kind 2 notification reports a nonzero error.
  HRESULT firstFailure = 0;

 private:
  const Options& o_;
  DWORD options_;
  std::atomic<ULONGLONG> done_{0};  // the furthest overall progress reported
  std::mutex count_;
  // Holds the item-count sum and the last item count seen, both guarded by count_.
  ULONGLONG itemSum_ = 0, lastItem_ = 0;
  std::atomic<bool> cancelled_{false};
};

HRESULT AskPassword(const Options& o, BSTR* out) {
  *out = nullptr;
  // out is nulled first so a refusal leaves no stale value. Without -p the answer is E_ABORT, and
  // the line shows tests which way it went.
  Line(std::string("password? -> ") + (o.hasPassword ? "given" : "refused"));
  if (!o.hasPassword) return E_ABORT;
  *out = SysAllocString(o.password.c_str());
  return *out ? S_OK : E_OUTOFMEMORY;
}

// ---- Job callbacks ----------------------------------------------------------------------------------
class Callbacks final : public I_QuzCoreCompressCallback,
                        public I_QuzCoreExtractCallback,
                        public I_QuzCoreConvertQuzArchiveCallback,
                        public I_QuzCoreModifyArchiveCallback,
                        public I_ProcessCallback {
 public:
  // format is 0 for extract, test and convert. kind is what GetOperationKind reports: 1 for a
  // whole-archive extract or test, 0 otherwise.
  Callbacks(const Options& o, int format, int kind) : o_(o), format_(format), kind_(kind) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    // The modify-archive row gets an IID only when --into was given, so only then can that
    // interface be matched.
    return jx::QueryInterfaceFromTable(
        this, iid, out,
        {{&IID_I_QuzCoreCompressCallback, static_cast<I_QuzCoreCompressCallback*>(this)},
         {&IID_I_QuzCoreExtractCallback, static_cast<I_QuzCoreExtractCallback*>(this)},
         {&IID_I_QuzCoreConvertQuzArchiveCallback, static_cast<I_QuzCoreConvertQuzArchiveCallback*>(this)},
         {!o_.into.empty() ? &IID_I_QuzCoreModifyArchiveCallback : nullptr,
          static_cast<I_QuzCoreModifyArchiveCallback*>(this)},
         {&IID_I_ProcessCallback, static_cast<I_ProcessCallback*>(this)}});
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // Compress
  int GetArchiveFormat() override { return format_; }
  // Points into Options, which lives for all of main. It is null without -p.
  const WCHAR* GetPassword() override { return o_.hasPassword ? o_.password.c_str() : nullptr; }
  // Copies the settings into the caller's scratch and returns that pointer.
  const QuzSfxSettings* GetSfxSettings(QuzSfxSettings* scratch) override {
    *scratch = o_.sfx;
    return scratch;
  }
  // Null with no --comment, in which case the size below is 0 as well.
  const void* GetSignaturePageData() override { return o_.comment.empty() ? nullptr : o_.comment.data(); }
  DWORD GetSignaturePageSize() override { return static_cast<DWORD>(o_.comment.size()); }
  int GetCompressionLevel() override { return o_.level; }
  ULONGLONG GetSolidBlockSize() override { return o_.solid; }
  int GetThreadCount() override { return o_.threads; }
  ULONGLONG GetVolumeSize() override { return o_.volume; }
  // Returns an empty string, not null, when --into is absent.
  const WCHAR* GetArchiveFolder() override { return o_.into.c_str(); }
  // Extract
  int AskOverwrite(const WCHAR* path) override {
    // The answer is the same every time, and the line shows its numeric value.
    Line("overwrite? " + Native(path) + " -> " + std::to_string(o_.overwrite));
    return o_.overwrite;
  }
  HRESULT GetPassword(BSTR* out) override { return AskPassword(o_, out); }
  int ShowSignaturePage(const void*, DWORD size) override {
    Line("comment: " + std::to_string(size) + " bytes");
    return 0;
  }
  int GetFlag3() override { return 0; }
  int IsQuietOpen() override { return 0; }
  // Convert
  HRESULT GetKnownPassword(BSTR* out) override {
    *out = nullptr;
    // No known password is ever offered: out is nulled and E_NOTIMPL returned.
    return E_NOTIMPL;
  }
  // Process
  int Reserved3() override { return 0; }
  int GetOperationKind() override { return kind_; }

 private:
  const Options& o_;
  int format_;
  int kind_;
};

// ---- Names to indices through the read side ----------------------------------------------------------
class ListHost final : public NQVModule::IQVArchivePasswordCallback {
 public:
  // Answers only the password question of the read side while ListItems opens an archive.
  explicit ListHost(const Options& o) : o_(o) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(
        this, iid, out,
        {{&NQVModule::IID_IQVArchivePasswordCallback, static_cast<NQVModule::IQVArchivePasswordCallback*>(this)}});
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // Gives the same answers as AskPassword but prints nothing, which keeps listing out of the test
  // output.
  HRESULT GetPassword(IUnknown*, BSTR* out) override {
    *out = nullptr;
    if (!o_.hasPassword) return E_ABORT;
    *out = SysAllocString(o_.password.c_str());
    return S_OK;
  }

 private:
  const Options& o_;
};

// The install tree is the parent of the executable's directory, found through /proc/self/exe, so
// /x/bin/jxengine gives SystemPath("/x/bin/..") + "\\" + name. readlink does not terminate its
// result, hence the spare byte. If readlink fails, the parent of the working directory is used.
std::u16string InstallFile(const char16_t* name) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string dir = ".";
  if (n > 0) {
    buf[n] = 0;
    dir = buf;
    dir = dir.substr(0, dir.rfind('/'));
  }
  return SystemPath(dir + "/..") + u"\\" + name;
}

// Opens the archive through the read side of JXModule.dll and collects one name per item, so
// position i can be passed back as item index i. Quz and Quz-SFX archives get the Quz reader and
// any other detected type the 7z reader. An undetected type (0) fails.
bool ListItems(const Options& o, const std::u16string& archive, std::vector<std::u16string>* names) {
  HMODULE lib = LoadLibraryW(InstallFile(u"JXModule.dll").c_str());
  if (!lib) return false;
  auto entry = reinterpret_cast<NQVModule::PFN_QueryInterface>(GetProcAddress(lib, "QueryInterface"));
  int type = DetectArchiveType(archive.c_str());
  const GUID& cls = type == kTypeQuz || type == kTypeQuzSfx ? NQVModule::CLSID_QVArchiveQuz : NQVModule::CLSID_QVArchive7z;
  IUnknown* object = nullptr;
  bool ok = entry && type && entry(&cls, reinterpret_cast<void**>(&object)) == S_OK && object;
  if (ok) {
    ListHost host(o);
    NQVModule::IQVModuleCallback* callback = nullptr;
    NQVModule::IQVModuleBase* base = nullptr;
    NQVModule::IQVModuleReadFile* read = nullptr;
    object->QueryInterface(NQVModule::IID_IQVModuleCallback, reinterpret_cast<void**>(&callback));
    object->QueryInterface(NQVModule::IID_IQVModuleBase, reinterpret_cast<void**>(&base));
    object->QueryInterface(NQVModule::IID_IQVModuleReadFile, reinterpret_cast<void**>(&read));
    ok = callback && base && read && callback->SetCallback(&host) == S_OK && base->Open(archive.c_str()) == S_OK;
    ULONG count = 0;
    if (ok) ok = read->GetItemCount(&count) == S_OK;
    for (ULONG i = 0; ok && i < count; ++i) {
      PROPVARIANT v;
      PropVariantInit(&v);
      // The string in property 3 is taken as the name. An item without one gets an empty name,
      // which keeps positions aligned with indices.
      read->GetItemProperty(i, 3, &v);
      names->push_back(v.vt == VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal) : std::u16string());
      PropVariantClear(&v);
    }
    if (read) read->Release();
    if (base) base->Release();
    if (callback) callback->Release();
    object->Release();
  }
  // FreeLibrary comes after every Release and also runs when no object was created.
  FreeLibrary(lib);
  return ok;
}

// The item itself and everything below it.
bool Under(const std::u16string& path, const std::u16string& name) {
  // For the name a\b, both a\b and a\b\c match, but a\bc does not.
  return path == name || (path.size() > name.size() && path.compare(0, name.size(), name) == 0 && path[name.size()] == u'\\');
}

int FormatOfArchive(const std::u16string& path) {
  switch (DetectArchiveType(path.c_str())) {
    case kTypeQuz: return kFormatQuz;
    case kTypeQuzSfx: return kFormatQuzSfx;
    case kType7z: return kFormat7z;
    case kTypeZip: return kFormatZip;
    // ISO and undetected types give 0.
    default: return 0;
  }
}

int Finish(HRESULT hr) {
  Line("done: " + Hex(static_cast<uint32_t>(hr)));
  // Maps S_OK to 0, S_FALSE to 1 and anything else to 2, after printing the closing line.
  return hr == S_OK ? 0 : hr == S_FALSE ? 1 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  // detect needs no engine, so it runs before JXKrnl.dll is loaded. Each line is the detected type
  // number, a tab and the argument as given.
  if (o.command == "detect") {
    if (o.files.empty()) Usage("detect needs files");
    for (const auto& f : o.files) Line(std::to_string(DetectArchiveType(SystemPath(f).c_str())) + "\t" + f);
    return 0;
  }
  HMODULE krnl = LoadLibraryW(InstallFile(u"JXKrnl.dll").c_str());
  auto create = krnl ? reinterpret_cast<PFN_GetIQV_QuzCore>(GetProcAddress(krnl, "GetIQV_QuzCore")) : nullptr;
  if (!create) {
    fprintf(stderr, "jxengine: cannot load JXKrnl.dll\n");
    return 2;
  }
  IQV_QuzCore* core = create();
  if (!core) return 2;
  // Wraps PathItem so that a vector of them forms the contiguous array the engine reads. addPath
  // may reallocate, so list() and buffers.data() are read only after the last add.
  struct PathBuf {
    PathItem text;
  };
  std::vector<PathBuf> buffers;
  std::vector<PathBuf>& paths = buffers;
  auto addPath = [&](const std::u16string& p) {
    buffers.emplace_back();
    CopyText(buffers.back().text, p);
  };
  auto list = [&]() { return reinterpret_cast<const PathItem*>(buffers.data()); };
  HRESULT hr = E_FAIL;
  int exitCode = -1;
  if (o.command == "compress") {
    if (o.files.size() < 2 && o.disc.empty()) Usage("compress needs an archive and items");
    // -y or -n turns on questions. --delete, --encrypt-names, --pairs and --disc each set their
    // own bit.
    DWORD options = (o.answer >= 0 ? DWORD{kOptAsk} : 0) | (o.deleteSources ? DWORD{kOptDelete} : 0) |
                    (o.encryptNames ? DWORD{kOptEncryptNames} : 0) | (o.pairs ? DWORD{kOptPairs} : 0) |
                    (o.disc.empty() ? 0 : DWORD{kOptDisc});
    Ui ui(o, options);
    Callbacks cb(o, o.format, 0);
    std::u16string archive = SystemPath(o.files[0]);
    std::vector<ArchiveItemSource> pairs;
    std::vector<const ArchiveItemSource*> pointers;
    DWORD count = 0;
    const void* items = nullptr;
    if (!o.disc.empty()) {
      addPath(Utf8ToUtf16(o.disc));
      // A disc job passes one path, the drive text, with the speed in the high 16 bits of the
      // count: --speed 8 gives 0x00080001.
      count = 1 | (static_cast<DWORD>(o.speed) << 16);
      items = buffers.data();
    } else if (o.pairs) {
      // Each item is SRC=PATH, split at the first '='. The engine receives pointers into pairs,
      // which is not resized afterwards, so they stay valid.
      pairs.resize(o.files.size() - 1);
      for (size_t i = 1; i < o.files.size(); ++i) {
        size_t eq = o.files[i].find('=');
        if (eq == std::string::npos) Usage("--pairs takes SRC=PATH");
        CopyText(pairs[i - 1].source, SystemPath(o.files[i].substr(0, eq)));
        CopyText(pairs[i - 1].pathInArchive, ItemName(o.files[i].substr(eq + 1)));
      }
      for (const auto& p : pairs) pointers.push_back(&p);
      count = static_cast<DWORD>(pointers.size());
      items = pointers.data();
    } else {
      for (size_t i = 1; i < o.files.size(); ++i) addPath(SystemPath(o.files[i]));
      count = static_cast<DWORD>(paths.size());
      items = buffers.data();
    }
    hr = core->Compress(&ui, &cb, items, count, archive.c_str());
  } else if (o.command == "update" || o.command == "rename") {
    // rename takes exactly ARCHIVE OLD NEW, and update needs at least the archive.
    if (o.files.empty() || (o.command == "rename" && o.files.size() != 3)) Usage(o.command + ": wrong arguments");
    std::u16string archive = SystemPath(o.files[0]);
    Ui ui(o, 0);
    Callbacks cb(o, FormatOfArchive(archive), 0);
    // The indices start as --indices for rename and --keep for update. Names replace them when
    // rename has no --indices or update has a --delete.
    std::vector<DWORD> chosen = o.command == "rename" ? o.indices : o.keep;
    bool byName = o.command == "rename" ? !o.hasIndices : !o.remove.empty();
    if (byName) {
      std::vector<std::u16string> names;
      if (!ListItems(o, archive, &names)) {
        Line("error: " + o.files[0] + ": cannot list the archive");
        core->Destroy();
        return Finish(E_FAIL);
      }
      chosen.clear();
      for (DWORD i = 0; i < names.size(); ++i) {
        bool hit = false;
        // rename chooses the items under OLD, and update keeps those under no --delete name. With
        // names a, a\x and b, "--delete a" keeps {2} and renaming a chooses {0, 1}.
        if (o.command == "rename") hit = Under(names[i], ItemName(o.files[1]));
        for (const auto& r : o.remove) hit = hit || Under(names[i], ItemName(r));
        // A rename names the items it moves; a deletion keeps the rest.
        if (hit == (o.command == "rename")) chosen.push_back(i);
      }
      // This is checked only after a successful listing, so a listing failure is reported first.
      if (o.hasKeep && o.command == "update") Usage("--keep and --delete exclude each other");
    }
    if (o.command == "rename") {
      hr = core->Rename(&ui, &cb, chosen.data(), static_cast<DWORD>(chosen.size()), ItemName(o.files[1]).c_str(),
                        ItemName(o.files[2]).c_str(), archive.c_str());
    } else {
      for (const auto& a : o.add) addPath(SystemPath(a));
      // --add paths go in as new items, and the last argument is 1 with --keep-all.
      hr = core->Update(&ui, &cb, chosen.data(), static_cast<DWORD>(chosen.size()), list(),
                        static_cast<DWORD>(paths.size()), archive.c_str(), o.keepAll ? 1 : 0);
    }
  } else if (o.command == "extract" || o.command == "test") {
    if (o.files.empty()) Usage(o.command + " needs archives");
    if (o.command == "extract" && o.out.empty()) Usage("extract needs -o DIR");
    for (const auto& f : o.files) addPath(SystemPath(f));
    // extract and test reuse the compress bits with their own meanings: kOptAsk for --own-folder,
    // kOptDelete for --notify 0 and kOptEncryptNames for --notify 4.
    DWORD options = 0;
    if (o.ownFolder) options |= kOptAsk;
    if (o.notify == 0) options |= kOptDelete;
    if (o.notify == 4) options |= kOptEncryptNames;
    Ui ui(o, options);
    // Several archives always count as whole, so --indices applies only to a single archive.
    bool whole = o.files.size() > 1 || !o.hasIndices;
    Callbacks cb(o, 0, whole ? 1 : 0);
    if (o.command == "extract") {
      std::u16string dest = SystemPath(o.out);
      // A whole extract passes the archive count with no index list. An indexed one passes the
      // indices of the single archive.
      hr = whole ? core->Extract(&ui, &cb, list(), nullptr, static_cast<DWORD>(paths.size()), dest.c_str())
                 : core->Extract(&ui, &cb, list(), o.indices.data(), static_cast<DWORD>(o.indices.size()), dest.c_str());
    } else if (o.hasIndices) {
      hr = core->Test(&ui, &cb, list(), o.indices.data(), static_cast<DWORD>(o.indices.size()));
    } else {
      // Without indices, a single archive is tested with count 0 and several archives with their
      // number.
      hr = core->Test(&ui, &cb, list(), nullptr, paths.size() > 1 ? static_cast<DWORD>(paths.size()) : 0);
    }
  } else if (o.command == "convert") {
    if (o.files.empty()) Usage("convert needs sources");
    for (const auto& f : o.files) addPath(SystemPath(f));
    Ui ui(o, 0);
    Callbacks cb(o, 0, 0);
    hr = core->Convert(&ui, &cb, list(), static_cast<DWORD>(paths.size()));
    // The slot answers S_OK; each conversion's result came with its notify line.
    if (hr == S_OK && ui.firstFailure) hr = ui.firstFailure;
  } else {
    Usage("unknown command " + o.command);
  }
  // Every command that gets here destroys the core once. Ui and Callbacks were scoped to their
  // branch and are already gone.
  core->Destroy();
  if (exitCode >= 0) return exitCode;
  return Finish(hr);
}
