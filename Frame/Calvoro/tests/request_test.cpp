// Mount command lines, sizes, filters and the console prompter.
#include "calvoro.h"

#include <gtest/gtest.h>

using namespace calvoro;

namespace {

MountRequest parse(std::vector<std::u16string> args, const WCHAR* work = u"C:\\W\\") {
  std::vector<WCHAR*> argv;
  for (auto& a : args) argv.push_back(a.data());
  MountRequest r;
  ParseMountCommandLine(r, work, static_cast<int>(argv.size()), argv.data());
  return r;
}

// Each row gives the expected action (0 for a mount, 1 for -unmount, 2 for -unmountall in these
// rows), the drive letter, the mount folder and the files. For example, "-DRV:X:\Data\Sub" gives
// letter X and folder Data\Sub, with no leading backslash.
TEST(MountRequestTest, ParsesOptionsAndFiles) {
  struct Row {
    const char* label;
    std::vector<std::u16string> args;
    int action;
    WCHAR letter;
    std::u16string folder;
    std::vector<std::u16string> files;
  } rows[] = {
      // letters and folders
      {"ask", {u"-drv:0", u"a.zip"}, 0, kAskLetter, u"", {u"C:\\W\\a.zip"}},
      {"upper-cased", {u"-drv:g", u"a.zip"}, 0, u'G', u"", {u"C:\\W\\a.zip"}},
      {"folder", {u"-DRV:X:\\Data\\Sub", u"a.zip"}, 0, u'X', u"Data\\Sub", {u"C:\\W\\a.zip"}},
      {"slashes", {u"-drv:Z:/tmp/m", u"a.zip"}, 0, u'Z', u"tmp\\m", {u"C:\\W\\a.zip"}},
      {"letter and colon", {u"-drv:X:", u"a.zip"}, 0, u'X', u"", {u"C:\\W\\a.zip"}},
      // The archive cannot take its file's own place: the folder named after it, beside it.
      {"attach folder", {u"-attach:", u"-drv:X", u"X:\\Data\\a.zip"}, 0, u'X', u"\\Data\\a", {u"X:\\Data\\a.zip"}},
      {"attach beside the file", {u"-attach:", u"a.zip"}, 0, u'C', u"\\W\\a", {u"C:\\W\\a.zip"}},
      // unmounting
      {"unmount", {u"-unmount:X"}, 1, u'X', u"", {}},
      {"unmount two behind", {u"-unmount:X:"}, 1, u'X', u"", {}},
      {"unmount empty folder", {u"-unmount:X:\\"}, 1, u'X', u"", {u""}},
      {"unmount folder", {u"-unmount:D:\\a\\b.zip", u"ignored.zip"}, 1, u'D', u"", {u"a\\b.zip"}},
      {"unmount network", {u"-unmount:\\\\host\\share"}, 1, u'\\', u"", {u"host\\share"}},
      {"first action wins", {u"-unmountall", u"-unmount:X"}, 2, 0, u"", {}},
      // paths
      {"UNC", {u"\\\\h\\s\\a.zip"}, 0, 0, u"", {u"\\\\h\\s\\a.zip"}},
      {"two slashes", {u"//h/a.zip"}, 0, 0, u"", {u"//h/a.zip"}},
      {"drive-relative", {u"d:x.zip"}, 0, 0, u"", {u"d:x.zip"}},
      {"http any case", {u"HTTP://h/a.quz"}, 0, 0, u"", {u"HTTP://h/a.quz"}},
      {"ftp", {u"ftp://h/a.quz"}, 0, 0, u"", {u"ftp://h/a.quz"}},
      {"other scheme joined", {u"https://h/a"}, 0, 0, u"", {u"C:\\W\\https://h/a"}},
      {"one character", {u"a"}, 0, 0, u"", {u"C:\\W\\a"}},
      {"absolute native", {u"/tmp/a.zip"}, 0, 0, u"", {u"Z:\\tmp\\a.zip"}},
      // made absolute and normal: one file, one path
      {"dot", {u"./-dash.zip"}, 0, 0, u"", {u"C:\\W\\-dash.zip"}},
      {"dot dot", {u"../d/x.zip"}, 0, 0, u"", {u"C:\\d\\x.zip"}},
      {"qualified with dots", {u"Z:\\tmp\\.\\d\\..\\a.zip"}, 0, 0, u"", {u"Z:\\tmp\\a.zip"}},
  };
  for (auto& row : rows) {
    // The loop shares one set of checks, so the label names the row that failed.
    SCOPED_TRACE(row.label);
    MountRequest r = parse(row.args);
    EXPECT_EQ(r.action, row.action);
    EXPECT_EQ(r.driveLetter, row.letter);
    EXPECT_EQ(Utf16ToUtf8(r.mountFolder), Utf16ToUtf8(row.folder));
    // A fatal check on the count ends the row before the index loop could read past row.files.
    ASSERT_EQ(r.files.size(), row.files.size());
    for (size_t i = 0; i < r.files.size(); ++i) EXPECT_EQ(Utf16ToUtf8(r.files[i]), Utf16ToUtf8(row.files[i]));
  }
}

TEST(MountRequestTest, OptionsAndPartition) {
  // Options kept in moreParameters are looked up in any case: -noopendisk is found as NOOPENDISK,
  // while -nosavemsg:1 is expected not to be there. -sectors:0x4000000 gives sizeBytes 67108864,
  // and -Part: without a number gives partition -1.
  MountRequest r = parse({u"-noopendisk", u"-nosavemsg:1", u"-Part:2", u"-NoWriteBack:", u"-sectors:0x4000000"});
  ASSERT_TRUE(r.moreParameters);
  EXPECT_TRUE(r.moreParameters->Has(u"NOOPENDISK"));
  EXPECT_FALSE(r.moreParameters->Has(u"nosavemsg"));
  EXPECT_EQ(r.partition, 2);
  EXPECT_EQ(r.noWriteBack, 1);
  EXPECT_EQ(r.sizeBytes, 67108864u);
  EXPECT_EQ(parse({u"-Part:"}).partition, -1);
  // moreParameters answers QueryInterface as a COM object does: IUnknown gives S_OK and a
  // reference that must be released, another interface gives E_NOTIMPL, and a null out pointer
  // gives E_INVALIDARG.
  IUnknown* u = nullptr;
  EXPECT_EQ(r.moreParameters->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u)), S_OK);
  u->Release();
  EXPECT_EQ(r.moreParameters->QueryInterface(NQVCore::IID_IQVCore, reinterpret_cast<void**>(&u)), E_NOTIMPL);
  EXPECT_EQ(r.moreParameters->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
}

TEST(MountRequestTest, SizeValues) {
  struct Row {
    const char* text;
    uint64_t value;
  } rows[] = {{"", 0}, {"abc", 0}, {"0x", 0}, {"0x4000000", 0x4000000}, {"0X1fZ", 0x1F}, {"100000000", 100000000},
              {"12ab", 12}, {"18446744073709551615", 18446744073709551615ull},
              // past 2^64 - 1 the value saturates instead of wrapping
              {"18446744073709551616", 18446744073709551615ull}, {"0x10000000000000000", 18446744073709551615ull},
              {"36893488147419103232", 18446744073709551615ull}};
  for (auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ParseSizeValue(Utf8ToUtf16(row.text).c_str()), row.value);
  }
}

TEST(MountRequestTest, QvtExtensionIsTheWholeExtension) {
  struct Row {
    const char16_t* path;
    bool qvt;
  } rows[] = {{u"C:\\a.qvt", true}, {u"C:\\A.QVT", true}, {u"C:\\a.qvtx", false}, {u"C:\\a.qvt\\b", false},
              {u"C:\\d.qvt\\b.zip", false}, {u"qvt", false}};
  for (auto& row : rows) {
    SCOPED_TRACE(Utf16ToUtf8(row.path));
    EXPECT_EQ(HasQvtExtension(row.path), row.qvt);
  }
}

TEST(MountRequestTest, FiltersSources) {
  std::vector<std::pair<WCHAR, std::u16string>> mounts = {{u'D', u"\\a"}, {u'Z', u"\\tmp\\m.zip"}};
  auto own = [](WCHAR l) { return l == u'K'; };
  struct Row {
    const char16_t* file;
    bool pass;
  } rows[] = {{u"K:\\x.zip", false}, {u"C:\\x.zip", true},      {u"D:\\a\\b.zip", false}, {u"d:\\a\\b.zip", false}, {u"D:\\A\\b.zip", true},
              {u"D:\\ab\\c.zip", true}, {u"E:\\a\\b.zip", true}, {u"Z:\\tmp\\m.zip\\in.zip", false}, {u"", true}};
  for (auto& row : rows) {
    SCOPED_TRACE(Utf16ToUtf8(row.file));
    EXPECT_EQ(FilterSourcesInOwnDrives({row.file}, mounts, own), row.pass);
  }
  // One refused file among several makes the whole list fail.
  EXPECT_FALSE(FilterSourcesInOwnDrives({u"C:\\ok.zip", u"K:\\no.zip"}, mounts, own));
}

TEST(MountRequestTest, SystemFolderTargets) {
  struct Row {
    WCHAR letter;
    const char16_t* folder;
    bool refused;
  } rows[] = {{u'C', u"\\Windows\\x", true}, {u'c', u"windows", true},      {u'C', u"WindowsApps", false},
              {u'D', u"\\Windows", false},   {u'Z', u"", true},             {u'Z', u"\\", true},
              {u'Z', u"\\usr\\a", true},     {u'Z', u"\\etc", true},        {u'Z', u"\\tmp\\m", false},
              {u'Z', u"\\library", false},   {u'Z', u"\\home\\u\\m", false}};
  for (auto& row : rows) {
    SCOPED_TRACE(Utf16ToUtf8(row.folder));
    EXPECT_EQ(IsSystemFolderTarget(row.letter, row.folder), row.refused);
  }
}

TEST(MountRequestTest, ConsolePrompterKeepsThings) {
  // KeepingAnswer picks the button that changes nothing: Cancel where the box has one, otherwise
  // No, otherwise OK.
  EXPECT_EQ(ConsolePrompter::KeepingAnswer(MB_YESNOCANCEL | MB_ICONQUESTION), IDCANCEL);
  EXPECT_EQ(ConsolePrompter::KeepingAnswer(MB_OKCANCEL), IDCANCEL);
  EXPECT_EQ(ConsolePrompter::KeepingAnswer(MB_YESNO), IDNO);
  EXPECT_EQ(ConsolePrompter::KeepingAnswer(MB_OK | MB_ICONERROR), IDOK);
  // Line breaks, CRLF or LF alike, become single spaces; the caption and its colon appear only
  // when the caption is not empty.
  EXPECT_EQ(ConsolePrompter::BoxLine(u"a\r\nb\nc", u"Prompt"), "JextorDriver: Prompt: a b c");
  EXPECT_EQ(ConsolePrompter::BoxLine(u"text", u""), "JextorDriver: text");
}

TEST(MountRequestTest, BlankDiskBounds) {
  // The prompter points at this local object, so it is set back to null before the object goes out
  // of scope.
  ConsolePrompter console;
  SetPrompter(&console);
  struct Row {
    uint64_t size;
    int result;
  } rows[] = {{0, 0}, {67108864, 0}, {67108863, -1}, {4294967296ull, 0}, {4294967297ull, -1}, {~0ull, -1}};
  for (auto& row : rows) {
    SCOPED_TRACE(row.size);
    MountRequest r;
    r.sizeBytes = row.size;
    EXPECT_EQ(PrepareBlankTarget(r), row.result);
    // An accepted size adds exactly one file to the request; a refused one adds none.
    EXPECT_EQ(r.files.size(), row.result == 0 ? 1u : 0u);
  }
  SetPrompter(nullptr);
}

TEST(MountWorkerTest, FifteenJobsRunOnceInOrder) {
  std::mutex lock;
  std::vector<std::u16string> ran;
  // The 2 ms sleep keeps each job running while the others queue. The recorded names show that the
  // jobs ran one at a time and in queue order.
  MountWorker worker([&](MountJob& job) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard g(lock);
    ran.push_back(job.files[0]);
  });
  ASSERT_EQ(worker.Start(), 1);
  std::vector<std::thread> queuers;
  // Each job carries one file named after its index, so the runner's record shows the order.
  for (int i = 0; i < 15; ++i) worker.QueueAddToDrive(nullptr, {Utf8ToUtf16(std::to_string(i))}, u"");
  worker.Drain();
  worker.Stop();
  ASSERT_EQ(ran.size(), 15u);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(Utf16ToUtf8(ran[static_cast<size_t>(i)]), std::to_string(i));
}

// A task runs before every job queued after it, whatever the jobs' runner: the offer of the kept
// saves comes before any mount of the start.
TEST(MountWorkerTest, ATaskRunsBeforeTheJobsQueuedAfterIt) {
  std::mutex lock;
  std::vector<std::string> ran;
  MountWorker worker([&](MountJob& job) {
    std::lock_guard g(lock);
    ran.push_back(Utf16ToUtf8(job.files[0]));
  });
  // The task is queued before Start and sleeps 20 ms. A worker that ran jobs beside it would let
  // the digits in first; the expected order rules that out.
  worker.QueueTask([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard g(lock);
    ran.push_back("task");
  });
  for (int i = 0; i < 3; ++i) worker.QueueAddToDrive(nullptr, {Utf8ToUtf16(std::to_string(i))}, u"");
  ASSERT_EQ(worker.Start(), 1);
  worker.Drain();
  worker.Stop();
  EXPECT_EQ(ran, (std::vector<std::string>{"task", "0", "1", "2"}));
}

TEST(MountWorkerTest, StopFreesQueuedJobs) {
  std::atomic<int> ran{0};
  MountWorker worker([&](MountJob&) { ++ran; });
  for (int i = 0; i < 5; ++i) worker.QueueAddToDrive(nullptr, {u"x"}, u"");
  // Queued jobs on a worker that was never started are dropped by Stop without reaching the
  // runner.
  worker.Stop();  // never started: nothing runs
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
