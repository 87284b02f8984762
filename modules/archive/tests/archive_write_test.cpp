// Changes to mounted archives and folders: the write buffer of the archive module object, the
// write-back of Quz archives and folder mounts, through the object and through
// `jx7z --module w SOURCE SCRIPT`.
#include "archive_fixture.h"
#include "jxtest.h"

#include <win/file.h>
#include <win/handle.h>
#include <win/sync.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

namespace archive_module_test {
namespace {

using archive_test::CommandOutput;

std::string Sha(const std::string& file) { return CommandOutput("sha256sum < " + Quote(file)); }

// A tree, its Quz archives (plain, password, password with encrypted names), a script of every
// change and the tree the script should leave.
class WriteBack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new std::string(jxtest::MakeTempDir("wb"));
    const std::string& d = *dir;
    archive_test::MakeTree(d + "/tree");
    mkdir((d + "/tree/emptydir").c_str(), 0777);
    jxtest::WriteFile(d + "/n.txt", "a new file\n");
    jxtest::WriteFile(d + "/w.txt", "XY");
    jxtest::WriteFile(d + "/script",
                      "add\tnew/n.txt\t" + d + "/n.txt\n"
                      "write\ta.txt\t3\t" + d + "/w.txt\n"
                      "write\tempty.txt\t0\t" + d + "/w.txt\n"
                      "size\tsub/b.bin\t1000\n"
                      "rename\tsub/deeper\tsub/moved\n"
                      "delete\temptydir\n"
                      "mkdir\tmade\n");
    // The same changes made by hand.
    ASSERT_EQ(Shell("cd " + Quote(d) + " && cp -a tree expected && cd expected && mkdir new made && cp ../n.txt new/ && "
                    "printf XY | dd of=a.txt bs=1 seek=3 conv=notrunc && printf XY > empty.txt && "
                    "truncate -s 1000 sub/b.bin && mv sub/deeper sub/moved && rmdir emptydir"),
              0);
    const std::pair<const char*, const char*> archives[] = {
        {"a.quz", ""}, {"apw.quz", "-pSecret"}, {"ahe.quz", "-pSecret -mhe"}};
    for (const auto& [name, opts] : archives)
      ASSERT_EQ(Shell("cd " + Quote(d + "/tree") + " && " + Quote(Jx7z()) + " a -tquz " + opts + " ../" + name + " *"), 0);
  }
  static void TearDownTestSuite() {
    Shell("rm -rf " + Quote(*dir));
    delete dir;
  }
  // A fresh copy of one of the suite's archives.
  std::string Copy(const std::string& name, const std::string& as) {
    const std::string to = *dir + "/" + as;
    EXPECT_EQ(Shell("rm -rf " + Quote(to) + "* && cp " + Quote(*dir + "/" + name) + " " + Quote(to)), 0);
    return to;
  }
  // jx7z --module w with the suite's script (or another); standard output in *out.
  int Run(const std::string& source, const std::string& extra, std::string* out, const std::string& prefix = "",
          const std::string& script = "") {
    int code = 0;
    *out = CommandOutput(prefix + Quote(Jx7z()) + " --module w " + Quote(source) + " " +
                             Quote(script.empty() ? *dir + "/script" : script) + " " + extra + " 2>&1",
                         &code);
    return code;
  }
  bool SameTree(const std::string& a, const std::string& b) { return Shell("diff -r " + Quote(a) + " " + Quote(b)) == 0; }

  static std::string* dir;
};
std::string* WriteBack::dir = nullptr;

TEST_F(WriteBack, ScriptsOnPlainPasswordAndEncryptedNames) {
  const struct {
    const char* archive;
    const char* password;
  } rows[] = {{"a.quz", ""}, {"apw.quz", "-pSecret"}, {"ahe.quz", "-pSecret"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.archive);
    const std::string archive = Copy(r.archive, std::string("s-") + r.archive);
    const std::string dump = archive + ".dump", out = archive + ".out";
    std::string said;
    ASSERT_EQ(Run(archive, std::string(r.password) + " --dump " + Quote(dump), &said), 0) << said;
    EXPECT_EQ(said, "query-close: 0x00000000\nstart: 0x00000000\nreport: 0\n");
    EXPECT_TRUE(SameTree(dump, *dir + "/expected"));
    ASSERT_EQ(Shell(Quote(Jx7z()) + " x " + r.password + " " + Quote(archive) + " -o " + Quote(out)), 0);
    EXPECT_TRUE(SameTree(out, *dir + "/expected"));
    EXPECT_EQ(CommandOutput("ls " + Quote(*dir) + " | grep -c '^s-" + r.archive + "\\.tmp'"), "0\n");
    if (std::string(r.archive) == "ahe.quz") {  // names stay hidden without the password
      EXPECT_NE(Shell(Quote(Jx7z()) + " l " + Quote(archive)), 0);
    }
  }
}

TEST_F(WriteBack, UnchangedOrAnsweredNoStartsNothing) {
  const std::string archive = Copy("a.quz", "n.quz");
  const std::string before = Sha(archive);
  jxtest::WriteFile(*dir + "/empty-script", "");
  int code = 0;
  std::string said = CommandOutput(Quote(Jx7z()) + " --module w " + Quote(archive) + " " + Quote(*dir + "/empty-script"), &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(said, "query-close: 0x00000000\nstart: 0x00000001\n");
  EXPECT_EQ(Run(archive, "--answer no", &said), 0);
  EXPECT_EQ(said, "query-close: 0x00000000\nstart: 0x00000001\n");
  EXPECT_EQ(Sha(archive), before);
}

// An editor's swap file, made and deleted again, leaves nothing to save.
TEST_F(WriteBack, AnItemAddedAndDeletedIsNoChange) {
  const std::string archive = Copy("a.quz", "s.quz");
  const std::string before = Sha(archive);
  jxtest::WriteFile(*dir + "/swapdata", "swap");
  // A script of its own: the suite's stays for the tests after this one.
  const std::string script = *dir + "/swap-script";
  jxtest::WriteFile(script, "add\t.f.txt.swp\t" + *dir + "/swapdata\ndelete\t.f.txt.swp\n");
  std::string said;
  EXPECT_EQ(Run(archive, "--answer yes", &said, "", script), 0);
  EXPECT_EQ(said, "query-close: 0x00000000\nstart: 0x00000001\n");
  EXPECT_EQ(Sha(archive), before);
}

// A file of the temporaries' pattern that no save of ours left (the person's own) is never
// removed: the save takes the next name and leaves nothing of its own beside the archive.
TEST_F(WriteBack, ATemporaryNoSaveLeftIsKept) {
  const std::string archive = Copy("a.quz", "t.quz");
  jxtest::WriteFile(archive + ".tmp0", "the person's own");
  std::string said;
  ASSERT_EQ(Run(archive, "", &said), 0) << said;
  EXPECT_EQ(jxtest::ReadFile(archive + ".tmp0"), "the person's own");
  EXPECT_NE(access((archive + ".tmp1").c_str(), F_OK), 0);
  EXPECT_EQ(Shell(Quote(Jx7z()) + " t " + Quote(archive)), 0);
}

TEST_F(WriteBack, ATemporaryNameInUseIsLeftAlone) {
  const std::string archive = Copy("a.quz", "u.quz");
  jxtest::WriteFile(archive + ".tmp0", "someone else's");
  // Held open by a process, the name is in use.
  const int held = open((archive + ".tmp0").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  std::string said;
  ASSERT_EQ(Run(archive, "", &said), 0) << said;
  close(held);
  EXPECT_EQ(jxtest::ReadFile(archive + ".tmp0"), "someone else's");
  EXPECT_NE(access((archive + ".tmp1").c_str(), F_OK), 0);
  EXPECT_EQ(Shell(Quote(Jx7z()) + " t " + Quote(archive)), 0);
}

TEST_F(WriteBack, ReadOnlyArchiveIsReportedAndUntouched) {
  const std::string archive = Copy("a.quz", "ro.quz");
  chmod(archive.c_str(), 0444);
  const std::string before = Sha(archive);
  std::string said;
  EXPECT_EQ(Run(archive, "", &said), 0);
  EXPECT_EQ(said, "report: 2\nquery-close: 0x00000000\nstart: 0x00000001\n");
  EXPECT_EQ(Sha(archive), before);
}

TEST_F(WriteBack, ModeIsKept) {
  const std::string archive = Copy("a.quz", "mode.quz");
  chmod(archive.c_str(), 0751);
  std::string said;
  ASSERT_EQ(Run(archive, "", &said), 0) << said;
  struct stat st;
  ASSERT_EQ(stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST_F(WriteBack, HeldWithoutDeleteSharingGoesBesideIt) {
  for (bool firstTaken : {false, true}) {
    SCOPED_TRACE(firstTaken);
    const std::string archive = Copy("a.quz", "held.quz");
    Shell("rm -f " + Quote(*dir + "/held.new") + "*.quz");
    if (firstTaken) jxtest::WriteFile(*dir + "/held.new.quz", "taken");
    const std::string before = Sha(archive);
    // Another program reads and writes it but does not let it be deleted or replaced.
    HANDLE h = CreateFileW(jxtest::WinPath(archive).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string said;
    EXPECT_EQ(Run(archive, "", &said), 0);
    CloseHandle(h);
    const std::string beside = *dir + (firstTaken ? "/held.new1.quz" : "/held.new.quz");
    EXPECT_EQ(said, "query-close: 0x00000000\nstart: 0x00000000\nreplaced: " + beside + "\nreport: 0\n");
    EXPECT_EQ(Sha(archive), before);
    const std::string out = *dir + "/held.out";
    Shell("rm -rf " + Quote(out));
    ASSERT_EQ(Shell(Quote(Jx7z()) + " x " + Quote(beside) + " -o " + Quote(out)), 0);
    EXPECT_TRUE(SameTree(out, *dir + "/expected"));
  }
}

TEST_F(WriteBack, AFailedUpdateLeavesTheArchiveAlone) {
  const std::string archive = Copy("a.quz", "full.quz");
  const std::string before = Sha(archive);
  std::string said;
  // A file system that takes no more than 1 KiB of this process's writes.
  EXPECT_EQ(Run(archive, "", &said, "bash -c 'trap \"\" XFSZ; ulimit -f 1; exec \"$0\" \"$@\"' "), 1) << said;
  EXPECT_NE(said.find("report: 1\n"), std::string::npos) << said;
  EXPECT_EQ(Sha(archive), before);
  EXPECT_EQ(CommandOutput("ls " + Quote(*dir) + " | grep -c '^full.quz.tmp'"), "0\n");
}

TEST_F(WriteBack, SelfExtractingArchiveStillRuns) {
  // A program, an empty overlay record (L = 4, two empty strings), then the archive.
  const std::string sfx = *dir + "/sfx.quz";
  ASSERT_EQ(Shell("cp /bin/true " + Quote(sfx) + " && printf '\\004\\000\\000\\000\\000\\000\\000\\000' >> " + Quote(sfx) +
                  " && cat " + Quote(*dir + "/a.quz") + " >> " + Quote(sfx) + " && chmod 755 " + Quote(sfx)),
            0);
  ASSERT_EQ(Shell(Quote(Jx7z()) + " t " + Quote(sfx)), 0) << "the test's self-extractor is not recognised";
  std::string said;
  ASSERT_EQ(Run(sfx, "", &said), 0) << said;
  EXPECT_EQ(said, "query-close: 0x00000000\nstart: 0x00000000\nreport: 0\n");
  EXPECT_EQ(Shell(Quote(sfx)), 0);  // still a program, still executable
  const std::string out = *dir + "/sfx.out";
  ASSERT_EQ(Shell(Quote(Jx7z()) + " x " + Quote(sfx) + " -o " + Quote(out)), 0);
  EXPECT_TRUE(SameTree(out, *dir + "/expected"));
}

// Takes the write-back lock as a write-back does, says so on the inherited pipe args[0] and
// waits to be killed, which abandons the lock.
JX_CHILD(hold_writeback_lock) {
  HANDLE lock = CreateMutexW(nullptr, FALSE, u"Quorvel_QUZ_Writeback_Event");
  if (!lock || WaitForSingleObject(lock, INFINITE) != WAIT_OBJECT_0) return 1;
  const int fd = std::stoi(args.at(0));
  if (write(fd, "h", 1) != 1) return 1;
  close(fd);
  for (;;) pause();
}

TEST_F(WriteBack, KilledWriteBackLetsTheNextOneGoOn) {
  const std::string archive = Copy("a.quz", "k.quz");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = jxtest::SpawnChild("hold_writeback_lock", {std::to_string(ready[1])});
  close(ready[1]);
  ASSERT_GT(holder, 0);
  char held = 0;
  ASSERT_EQ(read(ready[0], &held, 1), 1) << "the holder did not take the lock";
  close(ready[0]);
  FILE* second = popen((Quote(Jx7z()) + " --module w " + Quote(archive) + " " + Quote(*dir + "/script") + " 2>&1").c_str(), "r");
  ASSERT_NE(second, nullptr);
  kill(holder, SIGKILL);
  jxtest::WaitChild(holder);
  std::string said;
  char buf[256];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, second)) > 0) said.append(buf, got);
  EXPECT_EQ(WEXITSTATUS(pclose(second)), 0);
  EXPECT_EQ(said, "query-close: 0x00000000\nstart: 0x00000000\nreport: 0\n");
  EXPECT_EQ(Shell(Quote(Jx7z()) + " t " + Quote(archive)), 0);
}

// A host that may end as soon as it has the write-back's report (as jxmount's callback on its
// stack does): nothing of the write-back's thread may reach it afterwards.
class EndsAtReportHost : public MountHost {
 public:
  EndsAtReportHost() : MountHost(true) {}
  ULONG AddRef() override {
    Touched();
    return MountHost::AddRef();
  }
  ULONG Release() override {
    Touched();
    return MountHost::Release();
  }
  HRESULT ReportSaveResult(IUnknown* source, LONG type) override {
    Touched();
    HRESULT hr = MountHost::ReportSaveResult(source, type);
    std::lock_guard g(m_);
    reported_ = true;
    changed_.notify_all();
    return hr;
  }
  bool WaitReport() {
    std::unique_lock g(m_);
    return changed_.wait_for(g, jxtest::kWaitLimit, [&] { return reported_; });
  }
  int late() {
    std::lock_guard g(m_);
    return late_;
  }

 private:
  void Touched() {
    std::lock_guard g(m_);
    if (reported_ && std::this_thread::get_id() != owner_) ++late_;
  }
  std::mutex m_;
  std::condition_variable changed_;
  bool reported_ = false;
  int late_ = 0;
  const std::thread::id owner_ = std::this_thread::get_id();
};

TEST_F(WriteBack, ReportIsTheThreadsLastCallToTheHost) {
  const std::string archive = Copy("a.quz", "last.quz");
  for (const bool hostKeepsObject : {true, false}) {
    SCOPED_TRACE(hostKeepsObject ? "host keeps the object" : "host lets go at once");
    EndsAtReportHost host;
    ASSERT_NE(jxtest::LoadModuleEntry(), nullptr);
    auto* object = new NQV7Z::CQV7Z(NQV7Z::kKindQuz);
    object->AddRef();
    object->SetCallback(static_cast<IQVArchiveBaseCallback*>(&host));
    ASSERT_EQ(object->Open(jxtest::WinPath(archive).c_str()), S_OK);
    ULONG count = 0, item = 0xFFFFFFFF;
    object->GetItemCount(&count);
    for (ULONG i = 0; i < count && item == 0xFFFFFFFF; ++i) {
      PROPVARIANT v;
      PropVariantInit(&v);
      object->GetItemProperty(i, 3, &v);
      if (v.vt == VT_BSTR && archive_test::Slashed(v.bstrVal) == "a.txt") item = i;
      PropVariantClear(&v);
    }
    ASSERT_NE(item, 0xFFFFFFFFu);
    ULONG done = 0;
    ASSERT_EQ(static_cast<IQVModuleWriteBuffer*>(object)->WriteItemData(item, "XY", 0, 2, &done), S_OK);
    ASSERT_EQ(static_cast<IQVModuleNotify*>(object)->QueryClose(), S_OK);
    ASSERT_EQ(static_cast<IQVModuleQuzWriteback*>(object)->StartWriteback(), S_OK);
    if (!hostKeepsObject) object->Release();
    ASSERT_TRUE(host.WaitReport());
    EXPECT_TRUE(host.Called("ReportSaveResult(0)"));
    if (hostKeepsObject) object->Release();
    // Every reference the object and its thread took is back once the object is gone.
    jxtest::WaitUntil([&] { return host.refs() == 1; }, std::chrono::milliseconds(10));
    EXPECT_EQ(host.refs(), 1u);
    EXPECT_EQ(host.late(), 0);
  }
  EXPECT_EQ(Shell(Quote(Jx7z()) + " t " + Quote(archive)), 0);
}

// ---- The write buffer of the object --------------------------------------------------------------

TEST(WriteBuffer, ChangesReadBackAndFollowTheRules) {
  const std::string d = jxtest::MakeTempDir("wbuf");
  jxtest::WriteFile(d + "/f.txt", "0123456789");
  ASSERT_EQ(Shell("cd " + Quote(d) + " && " + Quote(Jx7z()) + " a -tquz a.quz f.txt"), 0);
  Module m(NQV7Z::kKindQuz, true);
  ASSERT_EQ(m.Open(d + "/a.quz"), S_OK);
  auto* w = static_cast<IQVModuleWriteBuffer*>(m.object);
  const ULONG f = static_cast<ULONG>(m.Find("f.txt"));
  HRESULT hr;
  // Written past the end: the item grows to the end of the write.
  ULONG done = 0;
  EXPECT_EQ(w->WriteItemData(f, "AB", 12, 2, &done), S_OK);
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(m.Read(f, 0, 100, &hr), std::string("0123456789\0\0AB", 14));
  // Cut, then grown again: the old bytes past the cut do not come back.
  PROPVARIANT v{};
  v.vt = VT_UI8;
  v.uhVal.QuadPart = 4;
  EXPECT_EQ(w->SetItemProperty(f, 7, &v), S_OK);
  v.uhVal.QuadPart = 8;
  EXPECT_EQ(w->SetItemProperty(f, 7, &v), S_OK);
  EXPECT_EQ(m.Read(f, 0, 100, &hr), std::string("0123\0\0\0\0", 8));
  v.vt = VT_UI4;
  EXPECT_EQ(w->SetItemProperty(f, 7, &v), E_INVALIDARG);  // a size is 64-bit
  // Added items take the next indices; a path loses one leading backslash.
  ULONG a = 0, b = 0;
  EXPECT_EQ(w->AddItem(&a), S_OK);
  EXPECT_EQ(w->AddItem(&b), S_OK);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(w->AddItem(nullptr), E_INVALIDARG);
  PROPVARIANT p{};
  p.vt = VT_BSTR;
  p.bstrVal = SysAllocString(u"\\\\x\\y");
  EXPECT_EQ(w->SetItemProperty(a, 3, &p), S_OK);
  PropVariantClear(&p);
  EXPECT_EQ(m.Read(a, 0, 4, &hr), "");  // size 0
  // Deletes: an added item goes, an original one is marked; both answer S_OK.
  EXPECT_EQ(w->DeleteItem(b), S_OK);
  EXPECT_EQ(w->DeleteItem(f), S_OK);
  EXPECT_EQ(w->DeleteItem(77), S_OK);
  // Outside a mount there is no change list to add to or delete from.
  Module plain(NQV7Z::kKindQuz, false);
  ASSERT_EQ(plain.Open(d + "/a.quz"), S_OK);
  auto* pw = static_cast<IQVModuleWriteBuffer*>(plain.object);
  ULONG none = 0;
  EXPECT_EQ(pw->AddItem(&none), E_FAIL);
  EXPECT_EQ(pw->DeleteItem(0), E_FAIL);
  Shell("rm -rf " + Quote(d));
}

// ---- Folders ----------------------------------------------------------------------------------------

TEST_F(WriteBack, FolderMountChangesStayInMemory) {
  const std::string src = *dir + "/folder";
  ASSERT_EQ(Shell("rm -rf " + Quote(src) + " && cp -a " + Quote(*dir + "/tree") + " " + Quote(src) +
                  " && ln -s .. " + Quote(src + "/sub/loop")),
            0);
  const std::string before = CommandOutput("cd " + Quote(src) + " && find . -printf '%p %s %T@\\n' | sort && find . -type f -print0 | sort -z | xargs -0 cat | sha256sum");
  const std::string dump = *dir + "/folder.dump";
  std::string said;
  ASSERT_EQ(Run(src, "--dump " + Quote(dump), &said), 0) << said;
  EXPECT_EQ(said, "report: 3\nquery-close: 0x00000000\n");
  // The link loop is listed but not entered: it shows as an empty folder.
  EXPECT_EQ(CommandOutput("ls -A " + Quote(dump + "/sub/loop")), "");
  ASSERT_EQ(rmdir((dump + "/sub/loop").c_str()), 0);
  EXPECT_TRUE(SameTree(dump, *dir + "/expected"));
  EXPECT_EQ(CommandOutput("cd " + Quote(src) + " && find . -printf '%p %s %T@\\n' | sort && find . -type f -print0 | sort -z | xargs -0 cat | sha256sum"), before);
}

TEST(Folder, ObjectEdgeCases) {
  const std::string d = jxtest::MakeTempDir("fold");
  mkdir((d + "/root").c_str(), 0777);
  mkdir((d + "/root/sub").c_str(), 0777);
  jxtest::WriteFile(d + "/root/a.txt", "abc");
  jxtest::WriteFile(d + "/root/sub/b.txt", "b");
  auto entry = jxtest::LoadModuleEntry();
  ASSERT_NE(entry, nullptr);
  struct Row {
    const char* label;
    GUID clsid;
    std::string path;
    HRESULT open;
    ULONG count;
  } rows[] = {
      {"folder", CLSID_QVFolder, d + "/root", S_OK, 3},
      {"a file", CLSID_QVFolder, d + "/root/a.txt", S_FALSE, 0},
      {"missing", CLSID_QVFolder, d + "/none", S_FALSE, 0},
      {"empty", CLSID_QVFolder, d + "/root/sub/../../root/sub", S_OK, 1},
      {"memory folder ignores the path", CLSID_QVMemFolder, d + "/none", S_OK, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    ComPtr<IQVModuleBase> base;
    ASSERT_EQ(entry(&r.clsid, base.put_void()), S_OK);
    EXPECT_EQ(base->Open(jxtest::WinPath(r.path).c_str()), r.open);
    if (r.open != S_OK) continue;
    ComPtr<IQVModuleReadFile> reader;
    ASSERT_EQ(base->QueryInterface(IID_IQVModuleReadFile, reader.put_void()), S_OK);
    ULONG count = 99;
    EXPECT_EQ(reader->GetItemCount(&count), S_OK);
    EXPECT_EQ(count, r.count);
  }
  // Reads: past the end of a file zeros; an added item zeros until written.
  ComPtr<IQVModuleBase> base;
  ASSERT_EQ(entry(&CLSID_QVFolder, base.put_void()), S_OK);
  ASSERT_EQ(base->Open(jxtest::WinPath(d + "/root").c_str()), S_OK);
  ComPtr<IQVModuleReadBuf> buf;
  ComPtr<IQVModuleWriteBuffer> w;
  ComPtr<IQVModuleReadFile> reader;
  ComPtr<IQVModuleNotify> notify;
  ASSERT_EQ(base->QueryInterface(IID_IQVModuleReadBuf, buf.put_void()), S_OK);
  ASSERT_EQ(base->QueryInterface(IID_IQVModuleWriteBuffer, w.put_void()), S_OK);
  ASSERT_EQ(base->QueryInterface(IID_IQVModuleReadFile, reader.put_void()), S_OK);
  ASSERT_EQ(base->QueryInterface(IID_IQVModuleNotify, notify.put_void()), S_OK);
  EXPECT_EQ(notify->QueryClose(), S_OK);  // nothing changed
  // Pre-order: a folder's items follow it at once.
  std::vector<std::u16string> paths;
  for (ULONG i = 0; i < 3; ++i) {
    PROPVARIANT v{};
    reader->GetItemProperty(i, 3, &v);
    paths.push_back(v.vt == VT_BSTR ? std::u16string(v.bstrVal) : u"?");
    PropVariantClear(&v);
  }
  const auto sub = std::find(paths.begin(), paths.end(), u"sub");
  ASSERT_NE(sub, paths.end());
  ASSERT_NE(sub + 1, paths.end());
  EXPECT_TRUE(sub[1] == u"sub\\b.txt");
  const ULONG a = static_cast<ULONG>(std::find(paths.begin(), paths.end(), u"a.txt") - paths.begin());
  ASSERT_LT(a, 3u);
  std::string data(6, '\xCC');
  ULONG got = 0;
  EXPECT_EQ(buf->ReadItemData(a, data.data(), 0, 6, &got), S_OK);
  EXPECT_EQ(data, std::string("abc\0\0\0", 6));
  ULONG added = 0;
  ASSERT_EQ(w->AddItem(&added), S_OK);
  EXPECT_EQ(added, 3u);
  ULONG count = 0;
  reader->GetItemCount(&count);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(w->WriteItemData(added, "wxyz", 2, 4, &got), S_OK);
  data.assign(8, '\xCC');
  EXPECT_EQ(buf->ReadItemData(added, data.data(), 0, 8, &got), S_OK);
  EXPECT_EQ(data, std::string("\0\0wxyz\0\0", 8));
  // A rename loses one leading backslash; a deleted item has no properties.
  PROPVARIANT p{};
  p.vt = VT_BSTR;
  p.bstrVal = SysAllocString(u"\\renamed.txt");
  EXPECT_EQ(w->SetItemProperty(a, 3, &p), S_OK);
  PropVariantClear(&p);
  EXPECT_EQ(reader->GetItemProperty(a, 3, &p), S_OK);
  EXPECT_TRUE(p.vt == VT_BSTR && std::u16string(p.bstrVal) == u"renamed.txt");
  PropVariantClear(&p);
  data.assign(3, '\xCC');
  EXPECT_EQ(buf->ReadItemData(a, data.data(), 0, 3, &got), S_OK);  // still read from its file
  EXPECT_EQ(data, "abc");
  EXPECT_EQ(w->DeleteItem(a), S_OK);
  EXPECT_EQ(reader->GetItemProperty(a, 3, &p), S_FALSE);
  EXPECT_EQ(w->DeleteItem(1234), S_OK);
  EXPECT_EQ(jxtest::ReadFile(d + "/root/a.txt"), "abc");
  Shell("rm -rf " + Quote(d));
}

}  // namespace
}  // namespace archive_module_test
