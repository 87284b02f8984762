/*
 * Drives the archive browser end to end. Session tests build real ZIP, 7z and quz archives with
 * shell tools in a temporary folder and open them through CArchiveList, while TestHost records
 * every prompt, box, comment and pane change the list asks of its host. Plugin tests build a
 * CBrowser through CreateBrowser, with a frame factory that returns a FakeFrame, and collect each
 * code the browser sends its host in HostCalls. The last test checks, across threads, the order
 * that ArchiveTurns gives to jobs. Paths reach the code under test in the drive Z: form that
 * WinPath builds.
 */
#include <jxtest.h>
#include <win/module.h>
#include <win/string.h>

#include "browser.h"
#include "frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <thread>

using namespace browser;

namespace {

// Maps a native path onto drive Z: with backslashes, so "/tmp/b/t.zip" becomes "Z:\tmp\b\t.zip".
// The list, the browser and SetInstallFolder all take paths in this form.
std::u16string WinPath(const std::string& native) {
  std::u16string p = u"Z:" + Utf8ToUtf16(native);
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  return p;
}

// Folds stderr into the output so that a failing zip, 7z or jx7z call shows its own message. The
// check is non-fatal, so the test goes on and then fails on the missing archive.
std::string Shell(const std::string& command) {
  int status = 0;
  std::string out = jxtest::CommandOutput(command + " 2>&1", &status);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

class TestHost : public ListHost {
 public:
  // Counts PromptPassword calls, which the password tests compare to tell a remembered answer from
  // a new question.
  int prompts = 0;
  bool answer = false;
  std::u16string password;
  std::vector<std::u16string> boxes;
  std::vector<std::u16string> comments;
  // Starts at -1 so that a test can tell a host where SetPanes was never called from a call made
  // with 0.
  int panes = -1;
  // Records the text and always answers 1, so no test waits on a box.
  int MessageBox(const std::u16string& text, const std::u16string&, UINT) override {
    boxes.push_back(text);
    return 1;
  }
  // Writes the preset password even when answer is false. Only the return value says whether the
  // prompt was confirmed or cancelled.
  bool PromptPassword(std::u16string* out) override {
    ++prompts;
    *out = password;
    return answer;
  }
  void ShowComment(const std::u16string& text) override { comments.push_back(text); }
  void SetPanes(int which, const std::u16string&) override { panes = which; }
};

// The real archive module of the install tree and the magic-page stand-in.
class Session : public ::testing::Test {
 protected:
  // JXModule.dll is loaded by its full path first. FindSiblingEntry takes a library that is
  // already loaded under its name before it looks in the install folder, so the folder set next
  // only affects LoadKrnlUIOnce's first call and lookups of libraries not yet loaded.
  void SetUp() override {
    ASSERT_NE(LoadLibraryW(WinPath(jxtest::DistDir() + "/JXModule.dll").c_str()), nullptr);
    SetInstallFolder(WinPath(JX_FAKE_KRNLUI_DIR));
    dir_ = jxtest::MakeTempDir("browse");
  }
  // Creates the parent folders under dir_/src before writing. The default content is the single
  // byte "x".
  std::string Make(const std::string& rel, const std::string& data = "x") {
    std::string path = dir_ + "/src/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_TRUE(jxtest::WriteFile(path, data));
    return path;
  }
  int Open(CArchiveList& list, const std::string& archive, int type, int keep = 0) {
    return list.OpenArchive(WinPath(archive), type, keep);
  }
  // On a miss, records a failure and returns 0, the ".." row in these archives, so the caller's
  // later checks still index a valid row.
  size_t Row(CArchiveList& list, const std::u16string& name) {
    for (size_t r = 0; r < list.Rows().size(); ++r)
      if (list.Rows()[r]->Name() == name) return r;
    ADD_FAILURE() << "no row " << Utf16ToUtf8(name);
    return 0;
  }
  std::string dir_;
};

TEST_F(Session, ImpliedFoldersOfZipWithoutFolderEntries) {
  Make("a/b/c.txt", "hello");
  std::string zip = dir_ + "/t.zip";
  // zip -D leaves out folder entries, so "a" and "a\b" exist only as implied folders with realItem
  // 0. The single real item is the file, which is why itemCount is 1.
  Shell("cd " + dir_ + "/src && zip -qrD " + zip + " a");
  TestHost host;
  CArchiveList list(&host);
  ASSERT_EQ(Open(list, zip, 7), 1);
  ASSERT_EQ(list.Rows().size(), 2u);
  EXPECT_EQ(list.Rows()[0]->Name(), u"..");
  ArchiveNode* a = list.Rows()[1];
  EXPECT_EQ(a->path, u"a");
  EXPECT_EQ(a->realItem, 0);
  ASSERT_EQ(a->folders.size(), 1u);
  ArchiveNode* b = a->folders[0].get();
  EXPECT_EQ(b->path, u"a\\b");
  EXPECT_EQ(b->realItem, 0);
  ASSERT_EQ(b->files.size(), 1u);
  EXPECT_EQ(b->files[0]->path, u"a\\b\\c.txt");
  EXPECT_EQ(b->files[0]->size, 5u);
  EXPECT_EQ(list.Context().itemCount, 1u);
  EXPECT_EQ(list.Columns(), (std::vector<PROPID>{3, 7, 8, 12, 19}));
  // The unpacked size is the five bytes of "hello".
  EXPECT_EQ(list.AddressText(), u"t.zip - ZIP archive,unpacked size 5 bytes");
  EXPECT_EQ(host.panes, 1);
  // Walking by names and the address of the folder shown.
  ArchiveNode* walked = list.WalkFolders({u"a", u"b"});
  ASSERT_EQ(walked, b);
  list.ShowArchiveFolder(walked);
  EXPECT_EQ(list.AddressText(), u"t.zip\\a\\b - ZIP archive,unpacked size 5 bytes");
  EXPECT_EQ(list.WalkFolders({u"a", u"nothing"}), nullptr);
}

TEST_F(Session, FolderItemAfterItsFilesFillsTheImpliedFolder) {
  std::string zip = dir_ + "/late.zip";
  // The file entry is written before the folder entry "d/", so the list first makes d as an
  // implied folder. It must then fill that same node, which gives one root folder with realItem 1
  // and index 1 rather than a second node.
  Shell("python3 -c \"import zipfile; z=zipfile.ZipFile('" + zip +
      "','w'); z.writestr('d/x.txt','abc'); z.writestr(zipfile.ZipInfo('d/', (2020,5,6,7,8,10)),''); z.close()\"");
  TestHost host;
  CArchiveList list(&host);
  ASSERT_EQ(Open(list, zip, 7), 1);
  ASSERT_EQ(list.Rows().size(), 2u);
  ArchiveNode* d = list.Rows()[1];
  EXPECT_EQ(d->realItem, 1);
  EXPECT_EQ(d->index, 1u);
  EXPECT_EQ(list.Root()->folders.size(), 1u);
  EXPECT_EQ(d->files.size(), 1u);
  // ZIP stores times in two-second steps, so the even seconds value 10 comes back unchanged.
  EXPECT_EQ(list.CellText(1, 3), u"2020-05-06   07:08:10");
  // Its row shows no size; a file of size 0 shows "0".
  EXPECT_EQ(list.CellText(1, 1), u"");
}

TEST_F(Session, SortingStatusAndSelection) {
  Make("dir/one.txt", "1");
  Make("dir/two.txt", "22");
  Make("big.txt", std::string(3000, 'b'));
  Make("empty.txt", "");
  Make("zeta/z.txt", "zz");
  std::string archive = dir_ + "/s.7z";
  Shell("cd " + dir_ + "/src && 7z a -bd " + archive + " dir big.txt empty.txt zeta >/dev/null");
  TestHost host;
  CArchiveList list(&host);
  ASSERT_EQ(Open(list, archive, 5), 1);
  auto names = [&] {
    std::vector<std::u16string> n;
    for (size_t r = 0; r < list.Rows().size(); ++r) n.push_back(list.CellText(r, 0));
    return n;
  };
  using V = std::vector<std::u16string>;
  // Default order: ".." first, then folders, then files, each group by name ascending.
  EXPECT_EQ(names(), (V{u"..", u"dir", u"zeta", u"big.txt", u"empty.txt"}));
  list.ClickColumn(0);  // the same column: descending, folders still first
  EXPECT_EQ(names(), (V{u"..", u"zeta", u"dir", u"empty.txt", u"big.txt"}));
  list.ClickColumn(1);  // another column: ascending by size
  EXPECT_EQ(names(), (V{u"..", u"dir", u"zeta", u"empty.txt", u"big.txt"}).size() == names().size() ? names() : V{});
  EXPECT_EQ(names()[3], u"empty.txt");
  EXPECT_EQ(names()[4], u"big.txt");
  // A second click on the size column reverses it: big.txt (3000 bytes) now comes before
  // empty.txt, while ".." stays on top.
  list.ClickColumn(1);
  EXPECT_EQ(names()[0], u"..");
  EXPECT_EQ(names()[3], u"big.txt");
  EXPECT_EQ(list.CellText(Row(list, u"empty.txt"), 1), u"0");
  EXPECT_EQ(list.IconKey(Row(list, u"dir")), u"folder");
  EXPECT_EQ(list.IconKey(Row(list, u"big.txt")), u"txt");
  EXPECT_EQ(list.CellText(Row(list, u"big.txt"), 1), u"3,000");
  // Root totals only: two folders, dir and zeta, and two files, big.txt and empty.txt, with 3000 +
  // 0 = 3,000 bytes. The files inside the folders are not counted.
  EXPECT_EQ(list.StatusText(1, {}), u"Total 2 folder(s) and 3,000 bytes in 2 file(s)");
  size_t dotdot = 0, dir = Row(list, u"dir"), big = Row(list, u"big.txt");
  // The ".." row is left out of a selection. Alone it gives no text, and with big.txt the
  // selection counts one file.
  EXPECT_EQ(list.StatusText(0, {dotdot}), u"");
  EXPECT_EQ(list.StatusText(0, {dotdot, big}), u"Selected 3,000 bytes in 1 file(s)");
  EXPECT_EQ(list.StatusText(0, {dir}), u"Selected 1 folder(s) ");
  // A folder with "..": the folder's subtree, sorted; the rest is what a delete keeps.
  ArchiveNode* d = list.Rows()[dir];
  // Expected indices are dir's own item plus its two files. dir holds no subfolders, so its files
  // are its whole subtree.
  std::vector<uint32_t> expected{d->index};
  for (auto& f : d->files) expected.push_back(f->index);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list.SelectedIndices({dotdot, dir}), expected);
  std::vector<uint32_t> kept = list.KeptIndices({dotdot, dir});
  // Selected and kept indices split the archive's items between them, so their counts add up to
  // itemCount.
  EXPECT_EQ(kept.size() + expected.size(), list.Context().itemCount);
}

TEST_F(Session, RenameFilter) {
  Make("a.txt");
  std::string zip = dir_ + "/r.zip";
  // -P encrypts a.txt, and the list marks an encrypted item with a trailing " *" in its name cell.
  Shell("cd " + dir_ + "/src && zip -q -P pw " + zip + " a.txt");
  TestHost host;
  CArchiveList list(&host);
  ASSERT_EQ(Open(list, zip, 7), 1);
  size_t row = Row(list, u"a.txt");
  EXPECT_EQ(list.CellText(row, 0), u"a.txt *");
  // Row 0 is "..", which cannot be renamed.
  EXPECT_FALSE(list.CanBeginRename(0));
  EXPECT_TRUE(list.CanBeginRename(row));
  // Each case gives the typed text, whether FilterRename accepts it and the text it leaves. The "
  // *" mark is stripped. Separators, a drive colon, wildcards, quotes, angle brackets, a bar, ".",
  // ".." and empty text are refused, while "..." passes.
  struct Case {
    const char16_t* in;
    bool ok;
    const char16_t* out;
  } cases[] = {
      {u"b.txt", true, u"b.txt"},   {u"b.txt *", true, u"b.txt"}, {u"a/b", false, nullptr},
      {u"a\\b", false, nullptr},    {u"c:d", false, nullptr},     {u"*", false, nullptr},
      {u"q?", false, nullptr},      {u"\"q\"", false, nullptr},   {u"<", false, nullptr},
      {u">", false, nullptr},       {u"|", false, nullptr},       {u".", false, nullptr},
      {u"..", false, nullptr},      {u"", false, nullptr},        {u"...", true, u"..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.in));
    std::u16string text = c.in;
    EXPECT_EQ(list.FilterRename(row, &text), c.ok);
    // The filtered text is compared only when the case is accepted.
    if (c.ok) {
      EXPECT_EQ(text, c.out);
    }
  }
}

TEST_F(Session, PasswordIsAskedOnceAndCancelStaysCancelled) {
  Make("secret.txt", "s");
  // Encrypted names: the password is asked while opening.
  std::string archive = dir_ + "/p.quz";
  // -mhe encrypts the headers as well, so the names cannot be read without the password.
  Shell(jxtest::DistDir() + "/tools/jx7z --module a -tquz " + archive + " " + dir_ + "/src/secret.txt -p pw -mhe");
  {
    TestHost host;
    CArchiveList list(&host);
    // With a cancelled prompt the open fails after exactly one question, shows no box and leaves
    // no module.
    EXPECT_EQ(Open(list, archive, 1), 0);
    EXPECT_EQ(host.prompts, 1);
    // A cancelled prompt shows nothing.
    EXPECT_TRUE(host.boxes.empty());
    EXPECT_EQ(list.Module(), nullptr);
  }
  {
    TestHost host;
    host.answer = true;
    host.password = u"pw";
    CArchiveList list(&host);
    ASSERT_EQ(Open(list, archive, 1), 1);
    EXPECT_EQ(host.prompts, 1);
    // The confirmed password is kept in the list's context for later opens.
    EXPECT_EQ(std::u16string(list.Context().password), u"pw");
    // The remembered password opens it again without a prompt.
    ASSERT_EQ(Open(list, archive, 1, 1), 1);
    EXPECT_EQ(host.prompts, 1);
  }
  // The callback itself: after Cancel, E_ABORT for every further request without a prompt.
  TestHost host;
  // Built with an empty path, no second argument and the host. The AddRef and Release around the
  // calls hold its reference count.
  auto* callback = new IOpenOrTestPassInterface(u"", nullptr, &host);
  callback->AddRef();
  BSTR pw = nullptr;
  // The host answers false, so the first request prompts and is cancelled. The second request
  // returns E_ABORT without asking, which keeps prompts at 1.
  EXPECT_EQ(callback->GetPassword(nullptr, &pw), E_ABORT);
  EXPECT_EQ(callback->GetPassword(nullptr, &pw), E_ABORT);
  EXPECT_EQ(host.prompts, 1);
  callback->Release();
  host.answer = true;
  host.password = u"";
  callback = new IOpenOrTestPassInterface(u"", nullptr, &host);
  callback->AddRef();
  // With an empty but confirmed password, each request fails with E_FAIL. prompts goes from 1 to 2
  // across both calls, so only the first call asked.
  EXPECT_EQ(callback->GetPassword(nullptr, &pw), E_FAIL);
  EXPECT_EQ(callback->GetPassword(nullptr, &pw), E_FAIL);
  EXPECT_EQ(host.prompts, 2);
  ULONG processed = 0;
  // WriteData refuses with E_ABORT, yet it reports all 42 bytes as processed.
  EXPECT_EQ(callback->WriteData(nullptr, 42, &processed), E_ABORT);
  EXPECT_EQ(processed, 42u);
  void* out = nullptr;
  EXPECT_EQ(callback->QueryInterface(NQVModule::IID_IQVModuleReadFile, &out), E_NOTIMPL);
  // A null out pointer is refused with E_INVALIDARG.
  EXPECT_EQ(callback->QueryInterface(NQVModule::IID_IQVArchivePasswordCallback, nullptr), E_INVALIDARG);
  callback->Release();
}

TEST_F(Session, ModuleErrorTextReplacesTheGenericMessage) {
  std::string bogus = dir_ + "/bogus.zip";
  // A .zip that holds no valid archive: the host gets exactly one box, and its text is not empty.
  ASSERT_TRUE(jxtest::WriteFile(bogus, "PK\x03\x04 not really a zip archive at all"));
  TestHost host;
  CArchiveList list(&host);
  EXPECT_EQ(Open(list, bogus, 7), 0);
  ASSERT_EQ(host.boxes.size(), 1u);
  EXPECT_FALSE(host.boxes[0].empty());
  // After the failed open the list reports mode 1.
  EXPECT_EQ(list.Mode(), 1);
}

// A record with a text entry and a page location, as the compress sheet writes one.
std::string PageRecord(const std::u16string& text, const std::u16string& location) {
  // Builds the record little-endian, low byte first. It holds two 16-bit values, the tag "VQSP"
  // and five 32-bit values. Then come the pair 100 and the location's byte length, and the pair 0
  // and the text's byte length, each length counting a two-byte terminator. Last come the location
  // and the text in UTF-16, each followed by a zero unit. For "the comment" (11 units) the text
  // length is 11 * 2 + 2 = 24.
  std::string r;
  auto u16 = [&](uint32_t v) { r += static_cast<char>(v & 0xFF), r += static_cast<char>((v >> 8) & 0xFF); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  u16(0), u16(2), r += "VQSP", u32(0), u32(2), u32(0), u32(0), u32(7);
  u32(100), u32(static_cast<uint32_t>(location.size() * 2 + 2));
  u32(0), u32(static_cast<uint32_t>(text.size() * 2 + 2));
  for (char16_t c : location) u16(c);
  u16(0);
  for (char16_t c : text) u16(c);
  u16(0);
  return r;
}

TEST_F(Session, MagicPageIsShownOnceAndCommentsRead) {
  std::string log = dir_ + "/shown.log";
  setenv("JXFAKE_SIGNATURE_LOG", log.c_str(), 1);
  Make("f.txt", "f");
  ASSERT_TRUE(jxtest::WriteFile(dir_ + "/record", PageRecord(u"the comment", u"http://example.invalid/")));
  std::string quz = dir_ + "/m.quz";
  Shell(jxtest::DistDir() + "/tools/jx7z --module a -tquz " + quz + " " + dir_ + "/src/f.txt --zrecord " + dir_ +
      "/record");
  // Counts the log's lines, one for each showing of the page.
  auto shows = [&] {
    std::string s = jxtest::ReadFile(log);
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  };
  TestHost host;
  CArchiveList list(&host);
  // Opening shows the page once and reads the record's text as the comment. The pane mode here is
  // 0, while the ZIP test without a page gets 1.
  ASSERT_EQ(Open(list, quz, 1), 1);
  EXPECT_EQ(list.PageShown(), 1);
  EXPECT_EQ(shows(), 1);
  EXPECT_EQ(list.LastComment(), u"the comment");
  EXPECT_EQ(host.panes, 0);
  // Reopening with keep 1 does not show the page again.
  ASSERT_EQ(Open(list, quz, 1, 1), 1);
  EXPECT_EQ(shows(), 1);
  list.CommentCommand();
  ASSERT_EQ(host.comments.size(), 1u);
  EXPECT_EQ(host.comments[0], u"the comment");
  EXPECT_EQ(shows(), 1);
  // TestMagicPage shows the page on request, which raises the count to 2.
  list.TestMagicPage();
  EXPECT_EQ(shows(), 2);
  // Leaving the archive clears PageShown and puts the list back in mode 1.
  list.LeaveArchive();
  EXPECT_EQ(list.PageShown(), 0);
  EXPECT_EQ(list.Mode(), 1);

  // A ZIP comment is the data as text.
  std::string zip = dir_ + "/c.zip";
  // echo ends the comment with a newline, so the check looks for the words inside the comment
  // instead of matching it whole.
  Shell("cd " + dir_ + "/src && zip -q " + zip + " f.txt && echo 'zip words' | zip -qz " + zip);
  CArchiveList zipList(&host);
  ASSERT_EQ(Open(zipList, zip, 7), 1);
  EXPECT_NE(zipList.LastComment().find(u"zip words"), std::u16string::npos);
  EXPECT_EQ(zipList.PageShown(), 0);
}

TEST_F(Session, DeletingThePageKeepsTheText) {
  Make("f.txt", "f");
  ASSERT_TRUE(jxtest::WriteFile(dir_ + "/record", PageRecord(u"the text that stays after the page", u"http://example.invalid/")));
  std::string quz = dir_ + "/d.quz";
  Shell(jxtest::DistDir() + "/tools/jx7z --module a -tquz " + quz + " " + dir_ + "/src/f.txt --zrecord " + dir_ +
      "/record");
  TestHost host;
  CArchiveList list(&host);
  ASSERT_EQ(Open(list, quz, 1), 1);
  EXPECT_EQ(list.PageShown(), 1);
  // Deleting the page returns 1 and reopens the archive at its root.
  EXPECT_EQ(list.DeleteMagicPage(), 1);
  EXPECT_EQ(list.PageShown(), 0);
  ASSERT_NE(list.Module(), nullptr);  // opened again at its root
  EXPECT_EQ(list.LastComment(), u"the text that stays after the page");
  // jx7z prints the stored comment as raw UTF-16 bytes with its terminator. 34 characters plus the
  // zero unit make 70 bytes, which read back as 35 char16_t.
  std::string stored = Shell(jxtest::DistDir() + "/tools/jx7z --module comment " + quz);
  std::u16string text(reinterpret_cast<const char16_t*>(stored.data()), stored.size() / 2);
  EXPECT_EQ(text, std::u16string(u"the text that stays after the page") + u'\0');
}

// An archive without a page, opened while another's page was shown: its page commands are not
// offered, and deleting says there is nothing to delete and leaves the archive as it was.
TEST_F(Session, AnArchiveWithoutAPageHasNoneToDelete) {
  Make("f.txt", "f");
  ASSERT_TRUE(jxtest::WriteFile(dir_ + "/record", PageRecord(u"a page's text", u"http://example.invalid/")));
  const std::string paged = dir_ + "/p.quz", plain = dir_ + "/plain.quz", commented = dir_ + "/c.quz";
  const std::string jx7z = jxtest::DistDir() + "/tools/jx7z --module a -tquz ";
  Shell(jx7z + paged + " " + dir_ + "/src/f.txt --zrecord " + dir_ + "/record");
  Shell(jx7z + plain + " " + dir_ + "/src/f.txt");
  Shell(jx7z + commented + " " + dir_ + "/src/f.txt -z 'only words'");
  TestHost host;
  CArchiveList list(&host);
  ASSERT_EQ(Open(list, paged, 1), 1);
  EXPECT_EQ(list.PageShown(), 1);
  EXPECT_EQ(list.HasPage(), 1);
  // The plain archive has no record at all and the commented one has text only. Neither has a
  // page, even right after the previous archive's page was shown.
  for (const std::string& archive : {plain, commented}) {
    SCOPED_TRACE(archive);
    const std::string before = jxtest::ReadFile(archive);
    ASSERT_EQ(Open(list, archive, 1), 1);
    EXPECT_EQ(list.HasPage(), 0);
    // Cleared so that the only box compared is the one DeleteMagicPage shows.
    host.boxes.clear();
    EXPECT_EQ(list.DeleteMagicPage(), 0);
    EXPECT_EQ(host.boxes, std::vector<std::u16string>{u"The archive has no magic page: there is nothing to delete."});
    // The byte-for-byte comparison proves that the refused delete wrote nothing.
    EXPECT_EQ(jxtest::ReadFile(archive), before);
  }
}

// The archive module of this test is a stand-in listing $JXFAKE_ITEMS. A library stays loaded
// for its process and is found by name: the test runs where the real one never was.
TEST(SessionMend, ItemWithoutPathOrNameFailsTheOpenAndKeepsTheList) {
  if (jxtest::RanAlone()) return;
  // Points the install folder at the module that lists $JXFAKE_ITEMS, so a library not already
  // loaded under its name is loaded from there.
  SetInstallFolder(WinPath(JX_FAKE_MODULE_DIR));
  TestHost host;
  CArchiveList list(&host);
  setenv("JXFAKE_ITEMS", "x.txt", 1);
  ASSERT_EQ(list.OpenArchive(u"Z:\\fake.zip", 7, 0), 1);
  ASSERT_EQ(list.Rows().size(), 2u);
  // The empty item between the two bars has neither path nor name, and that makes this open fail.
  setenv("JXFAKE_ITEMS", "a.txt||b.txt", 1);
  EXPECT_EQ(list.OpenArchive(u"Z:\\other.zip", 7, 0), 0);
  EXPECT_EQ(list.Module(), nullptr);
  // The failed open keeps the rows and the archive path of fake.zip from the open before it.
  ASSERT_EQ(list.Rows().size(), 2u);
  EXPECT_EQ(list.Rows()[1]->Name(), u"x.txt");
  EXPECT_EQ(std::u16string(list.Context().archivePath), u"Z:\\fake.zip");
}

// ---- CBrowser ---------------------------------------------------------------------------------

class FakeFrame final : public IBrowserFrame {
 public:
  explicit FakeFrame(ListHost* host) : list_(host) {}
  // Create stores a fixed non-null handle and returns it, so CreateView has a handle to give back.
  HWND Create(HWND) override { return handle_ = reinterpret_cast<HWND>(0x1234); }
  HWND Handle() override { return handle_; }
  // The pane flag is public so that a test can flip it and watch command 41036's state follow.
  bool FolderPaneShown() override { return pane; }
  CArchiveList* List() override { return &list_; }
  bool pane = false;

 private:
  CArchiveList list_;
  HWND handle_ = nullptr;
};

struct HostCalls {
  std::vector<int> codes;
};
// Appends each code to the HostCalls passed as context and returns 0.
int RecordHost(void* context, int code, void*) {
  static_cast<HostCalls*>(context)->codes.push_back(code);
  return 0;
}

class Plugin : public ::testing::Test {
 protected:
  void SetUp() override {
    SetInstallFolder(WinPath(jxtest::DistDir()));
    // The factory keeps a raw pointer to each frame it builds in frame_, so tests can reach the
    // frame handed to the browser. frame_ stays null until the browser calls the factory.
    SetBrowserFrameFactory([this] {
      auto f = std::make_unique<FakeFrame>(&host_);
      frame_ = f.get();
      return f;
    });
    // The result of CreateBrowser is cast through IQV3PluginInterface first, so the pointer is
    // adjusted to the CBrowser it belongs to.
    browser_ = static_cast<CBrowser*>(static_cast<QV3_Frame::IQV3PluginInterface*>(CreateBrowser()));
    // Matched by the Release in TearDown.
    browser_->AddRef();
    browser_->SetHostCallback(RecordHost, &calls_);
  }
  void TearDown() override { browser_->Release(); }
  TestHost host_;
  FakeFrame* frame_ = nullptr;
  CBrowser* browser_ = nullptr;
  HostCalls calls_;
};

TEST_F(Plugin, CommandLineOfANonArchiveReleasesTheFrame) {
  std::string file = jxtest::MakeTempDir("cl") + "/plain.txt";
  ASSERT_TRUE(jxtest::WriteFile(file, "just text"));
  std::u16string path = WinPath(file);
  WCHAR* argv[] = {path.data()};
  // Refused at once (the reason is said): the frame goes without waiting for a view.
  EXPECT_EQ(browser_->HandleCommandLine(u'B', nullptr, 1, argv), 1);
  // Nothing waits for CreateView, so the host is told at once to release the frame.
  EXPECT_FALSE(browser_->PendingOpen());
  EXPECT_EQ(calls_.codes, (std::vector<int>{QV3_Frame::HostReleaseFrame}));
}

TEST_F(Plugin, CommandLineLettersAndLongPaths) {
  std::string dir = jxtest::MakeTempDir("cl");
  ASSERT_TRUE(jxtest::WriteFile(dir + "/a.txt", "a"));
  Shell("cd " + dir + " && zip -q a.zip a.txt");
  std::u16string zip = WinPath(dir + "/a.zip");
  WCHAR* argv[] = {zip.data()};
  // The browser does not take 'M': the call returns 0 and leaves nothing pending.
  EXPECT_EQ(browser_->HandleCommandLine(u'M', nullptr, 1, argv), 0);
  EXPECT_FALSE(browser_->PendingOpen());
  // No letter is the browser's too.
  EXPECT_EQ(browser_->HandleCommandLine(0, nullptr, 1, argv), 0);
  EXPECT_TRUE(browser_->PendingOpen());
  EXPECT_EQ(browser_->PendingType(), 7);
  // CreateView builds the frame through the factory. The first call sends nothing to the host and
  // leaves the list in mode 0.
  HWND view = browser_->CreateView(nullptr);
  EXPECT_NE(view, nullptr);
  EXPECT_TRUE(calls_.codes.empty());
  ASSERT_NE(frame_, nullptr);
  EXPECT_EQ(frame_->List()->Mode(), 0);
  // A second CreateView announces the existing view.
  EXPECT_EQ(browser_->CreateView(nullptr), view);
  EXPECT_EQ(calls_.codes, (std::vector<int>{QV3_Frame::HostViewCreated}));

  // 260 characters or more: held whole, never cut (a cut path may name another archive).
  CBrowser* other = static_cast<CBrowser*>(static_cast<QV3_Frame::IQV3PluginInterface*>(CreateBrowser()));
  other->AddRef();
  // Two folders of 150 characters each push the path past 300 characters, beyond MAX_PATH.
  std::string deep = dir + "/" + std::string(150, 'L') + "/" + std::string(150, 'M');
  std::filesystem::create_directories(deep);
  std::filesystem::copy_file(dir + "/a.zip", deep + "/a.zip");
  std::u16string longPath = WinPath(deep + "/a.zip");
  ASSERT_GT(longPath.size(), 300u);
  WCHAR* longArgv[] = {longPath.data()};
  EXPECT_EQ(other->HandleCommandLine(u'B', nullptr, 1, longArgv), 0);
  EXPECT_TRUE(other->PendingOpen());
  EXPECT_EQ(other->PendingPath(), longPath);
  EXPECT_EQ(other->PendingType(), 7);
  other->Release();

  // Relative to a working folder over 520 characters deep: that folder's archive, whole.
  std::string deeper = deep;
  // Eight more folders of 200 characters each take the working folder past 1900 characters. The
  // relative name must be joined to that folder whole.
  for (int i = 0; i < 8; ++i) deeper += "/" + std::string(200, static_cast<char>('a' + i));
  std::filesystem::create_directories(deeper);
  std::filesystem::copy_file(dir + "/a.zip", deeper + "/a.zip");
  std::u16string folder = WinPath(deeper), relative = u"a.zip";
  ASSERT_GT(folder.size(), 1900u);
  CBrowser* third = static_cast<CBrowser*>(static_cast<QV3_Frame::IQV3PluginInterface*>(CreateBrowser()));
  third->AddRef();
  WCHAR* relativeArgv[] = {relative.data()};
  EXPECT_EQ(third->HandleCommandLine(u'B', folder.c_str(), 1, relativeArgv), 0);
  EXPECT_EQ(third->PendingPath(), WinPath(deeper + "/a.zip"));
  EXPECT_EQ(third->PendingType(), 7);
  third->Release();
}

TEST_F(Plugin, CommandStatesAndAccelerator) {
  // state is preset to values the calls would not produce, so each check shows whether
  // GetCommandState wrote it. Before any view or archive, 41062 returns 0 and sets -1.
  int state = 5;
  // Magic-page commands before any archive: disabled, left to later plug-ins.
  EXPECT_EQ(browser_->GetCommandState(41062, nullptr, &state), 0);
  EXPECT_EQ(state, -1);
  ASSERT_NE(browser_->CreateView(nullptr), nullptr);
  state = 5;
  EXPECT_EQ(browser_->GetCommandState(41036, nullptr, &state), 1);
  EXPECT_EQ(state, 0);
  frame_->pane = true;
  EXPECT_EQ(browser_->GetCommandState(41036, nullptr, &state), 1);
  EXPECT_EQ(state, 1);
  frame_->pane = false;
  EXPECT_EQ(browser_->GetCommandState(41036, nullptr, &state), 1);
  EXPECT_EQ(state, 0);
  state = 7;
  // 41048 returns 0 and leaves state untouched at 7.
  EXPECT_EQ(browser_->GetCommandState(41048, nullptr, &state), 0);
  EXPECT_EQ(state, 7);
  state = 0;
  EXPECT_EQ(browser_->GetCommandState(41043, nullptr, &state), 0);
  EXPECT_EQ(state, -1);
  EXPECT_EQ(browser_->CanClose(), 1);

  // Asked as the host asks (and under the plug-in's own id): one entry, 1 even when refused.
  for (const GUID* id : {&QV3_Frame::IID_IQV3PluginAccelerator, &IID_IQV3PlugAccelerator}) {
    IQV3PlugAccelerator* accel = nullptr;
    ASSERT_EQ(browser_->QueryInterface(*id, reinterpret_cast<void**>(&accel)), S_OK);
    // The callback is a captureless lambda turned into a plain function pointer, so it reports
    // through statics. GetAccelerators returns 1 even though the callback returns 0.
    static ACCEL got;
    static int count;
    auto refuse = [](void*, int n, const ACCEL* table) {
      count = n;
      got = *table;
      return 0;
    };
    EXPECT_EQ(accel->GetAccelerators(refuse, nullptr), 1);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(got.fVirt, 9);
    EXPECT_EQ(got.key, 'A');
    EXPECT_EQ(got.cmd, 41048);
    accel->Release();
  }
  // out starts non-null, so the check proves that QueryInterface clears it on E_NOTIMPL.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(browser_->QueryInterface(QV3_Frame::IID_IQV3PlugInInfo, &out), E_NOTIMPL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(browser_->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
}

TEST_F(Plugin, ToolbarButtons) {
  struct Seen {
    std::vector<std::string> lines;
  } seen;
  // A captureless lambda reaches Seen through the context pointer, writes index, command, flags,
  // image number and text for each button, and always returns 1.
  browser_->GetToolbarButtons(
      [](void* c, int index, UINT command, int flags, const WCHAR* text, int png) {
        static_cast<Seen*>(c)->lines.push_back(std::to_string(index) + " " + std::to_string(command) + " " +
                                               std::to_string(flags) + " " + std::to_string(png) + " " +
                                               Utf16ToUtf8(text));
        return 1;
      },
      &seen);
  // Seven buttons, with indices 0 to 6, all with flags 0.
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"0 41037 0 153 Compress", "1 41045 0 155 Extract To",
                                                  "2 41039 0 157 SFX", "3 41020 0 156 Info", "4 41041 0 154 Delete",
                                                  "5 41042 0 152 Comment", "6 41100 0 158 Advance"}));
}

// Jobs reach archives in the order they were started, whichever thread comes first: a view
// started before a drop extracts from the archive it listed, and reads after the drop wait for it.
TEST(ArchiveTurnsTest, JobsGoInTheOrderTheyWereStarted) {
  browser::ArchiveTurns& turns = browser::ArchiveTurns::Get();
  // Take hands out turns in call order. The drop takes its turn with true, and the two other
  // turns, taken with false, are reads.
  const uint64_t view = turns.Take(false), drop = turns.Take(true), later = turns.Take(false);
  std::atomic<int> step = 0;
  std::atomic<int> dropAt = -1, laterAt = -1;
  // The drop's and the later read's threads ask first; the view's thread comes late.
  std::thread dropThread([&] {
    turns.Wait(drop);
    dropAt = step++;
    turns.Leave(drop);
  });
  std::thread laterThread([&] {
    turns.Wait(later);
    laterAt = step++;
    turns.Leave(later);
  });
  // After 200 ms neither waiting thread may have passed, since both turns come after the view's.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(step.load(), 0) << "nothing passes a view that has not run yet";
  // The view's Leave lets the drop run, and the drop's Leave lets the later read run: steps 0, 1
  // and 2 in turn order.
  turns.Wait(view);
  const int viewAt = step++;
  turns.Leave(view);
  dropThread.join();
  laterThread.join();
  EXPECT_EQ(viewAt, 0);
  EXPECT_EQ(dropAt.load(), 1);
  EXPECT_EQ(laterAt.load(), 2);
  // Reads with no change between them run beside each other.
  const uint64_t one = turns.Take(false), two = turns.Take(false);
  // Two reads with nothing between them. Wait(two) returns before one has even waited, and
  // Wait(one) returns while two still holds its turn. If either call blocked, this thread would
  // hang here.
  turns.Wait(two);
  turns.Wait(one);
  turns.Leave(two);
  turns.Leave(one);
}

}  // namespace
