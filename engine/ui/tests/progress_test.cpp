// Operations, the progress window and the job objects, offscreen with a fake engine.
#include "fake_engine.h"

#include <gtest/gtest.h>
#include <jxtest.h>
#include <ui/lsan.h>
#include <ui/ui.h>
#include <win/win.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <sys/stat.h>

#include <atomic>
#include <fstream>

using namespace jxkrnlui;
using namespace win;

extern "C" NQVKrnlUI::IQV_QuzUI* GetIQV_QuzCoreUI();

namespace {

// The offscreen platform must be set before EnsureApplication builds the application. Every test
// asserts on the result, so a null application stops the test before any window is touched.
QApplication* start() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  SetSomebodyAnswersForTest(true);  // the tests answer the windows, by script or by hand
  return ui::EnsureApplication();
}

// Sets the script (empty: none) and a fresh log; returns the log's path.
std::string script(const std::string& lines) {
  // Every call makes a fresh temporary folder, so a log from an earlier test can never satisfy a
  // has_line check here.
  std::string dir = jxtest::MakeTempDir("krnlui");
  if (lines.empty()) {
    // An empty script unsets the variable, so no script from an earlier test stays in force.
    unsetenv("JEXTOR_UI_SCRIPT");
  } else {
    jxtest::WriteFile(dir + "/script", lines);
    setenv("JEXTOR_UI_SCRIPT", (dir + "/script").c_str(), 1);
  }
  setenv("JEXTOR_UI_LOG", (dir + "/log").c_str(), 1);
  return dir + "/log";
}

// The whole log is read again on each call, and a log that was never written gives an empty list.
std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// This is an exact whole-line match, not a substring search.
bool has_line(const std::string& log, const std::string& line) {
  for (const auto& l : lines(log))
    if (l == line) return true;
  return false;
}

// The library converts a native path into its Windows text form, so the tests can build
// engine-side paths from real temporary folders.
std::u16string win_path(const std::string& native) { return ui::WindowsPathText(Utf8ToUtf16(native)); }

// The UI pointer handed to the engine is used as the progress dialog itself. The static_cast does
// no check.
CLiteQuzCoreUIDlg* dlg_of(NQVEngine::I_QuzCoreUI* ui) { return static_cast<CLiteQuzCoreUIDlg*>(ui); }

// A caller whose slots answer what the test sets.
struct Caller : NQVKrnlUI::IQV_UICallBack {
  // A null password stands for "no known password", and KnownCallerPasswordShowsNoPrompt switches
  // it between runs.
  const WCHAR* password = nullptr;
  const WCHAR* GetArchiveFolder() override { return nullptr; }
  const WCHAR* GetPassword() override { return password; }
  int GetArchiveFormat() override { return 7; }
  int GetFlag3() override { return 0; }
  int IsQuietOpen() override { return 0; }
  int OnResult(const WCHAR*, const WCHAR*, int, int) override { return 0; }
};

// Only items[0] is filled. count is passed through unchanged, and with kUIDisc it carries a value
// the engine must see whole. The result is the UI's code: 0 on success and E_ABORT when the job
// fails.
int compress_to(const char16_t* target, uint32_t options = 0, int count = 1, NQVKrnlUI::IQV_UICallBack* caller = nullptr) {
  PathItem items[3] = {};
  CopyPath(items[0], u"Z:\\nowhere\\a.txt");
  NQVKrnlUI::IQV_QuzUI* core = GetIQV_QuzCoreUI();
  int r = core->Compress(caller, items, count, target, options, 0, u"");
  core->Destroy();
  return r;
}

}  // namespace

TEST(KrnlUIProgress, BarsAndRemainingTime) {
  ASSERT_TRUE(start());
  fake::Use use;
  script("");
  fake::calls().compress = [](NQVEngine::I_QuzCoreUI* ui, NQVEngine::I_QuzCoreCompressCallback*, const void*, DWORD,
                              const WCHAR*) -> HRESULT {
    CLiteQuzCoreUIDlg* d = dlg_of(ui);
    ui->SetProgress(5, 4, 0, 0);  // done beyond total: full
    EXPECT_EQ(d->ItemPercent(), 100);
    ui->SetProgress(1, 4, 0, 0);
    EXPECT_EQ(d->ItemPercent(), 25);
    ui->SetProgress(0, 0, 0, 0);  // zero totals leave both bars
    EXPECT_EQ(d->ItemPercent(), 25);
    EXPECT_EQ(d->TotalPercent(), 0);
    ui->SetProgress(0, 0, 0, 100);  // nothing done yet: the remaining time stays unset
    EXPECT_EQ(d->RemainingSeconds(), -1);
    // With 10 seconds elapsed and 25 of 100 done, the expected 30 agrees with elapsed × (total −
    // done) / done = 10 × 75 / 25. With done past total the result is 0.
    d->SetElapsedForTest(10);
    ui->SetProgress(0, 0, 25, 100);
    EXPECT_EQ(d->TotalPercent(), 25);
    EXPECT_EQ(d->RemainingSeconds(), 30);
    ui->SetProgress(0, 0, 101, 100);
    EXPECT_EQ(d->TotalPercent(), 100);
    EXPECT_EQ(d->RemainingSeconds(), 0);
    // Ratio: shown only up to 100%.
    d->SetCompressionSizes(100, 150);
    // The compress function runs off the GUI thread, so Tick is sent to the GUI thread, where the
    // label is updated.
    ui::RunOnGuiThread([d] { d->Tick(); });
    EXPECT_TRUE(d->RatioText().isEmpty());
    d->SetCompressionSizes(200, 50);
    ui::RunOnGuiThread([d] { d->Tick(); });
    EXPECT_EQ(d->RatioText(), QStringLiteral("25%"));
    return S_OK;
  };
  EXPECT_EQ(compress_to(u"Z:\\nowhere\\x.zip"), 0);
}

// Offscreen has no notification area: BackGround minimises the window, which stays in reach,
// and Restore brings it back.
TEST(KrnlUIProgress, BackgroundWithoutATrayMinimises) {
  ASSERT_TRUE(start());
  fake::Use use;
  script("");
  fake::calls().compress = [](NQVEngine::I_QuzCoreUI* ui, NQVEngine::I_QuzCoreCompressCallback*, const void*, DWORD,
                              const WCHAR*) -> HRESULT {
    CLiteQuzCoreUIDlg* d = dlg_of(ui);
    bool visible = false, minimized = false, restored = false;
    ui::RunOnGuiThread([&] {
      // The click and every visibility query run inside one RunOnGuiThread call, so the checks see
      // the state directly after the click.
      d->Widget()->findChild<QPushButton*>(QStringLiteral("1041"))->click();
      visible = d->Widget()->isVisible();
      minimized = d->Widget()->isMinimized();
      d->Restore();
      restored = d->Widget()->isVisible() && !d->Widget()->isMinimized();
    });
    EXPECT_TRUE(visible);
    EXPECT_TRUE(minimized);
    EXPECT_TRUE(restored);
    return S_OK;
  };
  EXPECT_EQ(compress_to(u"Z:\\nowhere\\x.zip"), 0);
}

TEST(KrnlUIProgress, PathsReadAsNativeWithTheirOwnCharacters) {
  ASSERT_TRUE(start());
  fake::Use use;
  std::string log = script("108 1038\n");
  fake::calls().compress = [](NQVEngine::I_QuzCoreUI* ui, NQVEngine::I_QuzCoreCompressCallback*, const void*, DWORD,
                              const WCHAR*) -> HRESULT {
    CLiteQuzCoreUIDlg* d = dlg_of(ui);
    // Both texts arrive with a drive letter and private-use characters. The label and the title
    // are expected to show the native path, without the drive and with the characters that the
    // expectations give.
    ui->SetArchiveName(u"Z:\\nowhere\\x\uF03A1.zip");
    ui->SetStatusText(u"Z:\\nowhere\\log_12\uF03A00.txt");
    QString status, title;
    ui::RunOnGuiThread([&] {
      status = d->Widget()->findChild<QLabel*>(QStringLiteral("1009"))->text();
      title = d->Widget()->windowTitle();
    });
    EXPECT_EQ(status.toStdString(), "/nowhere/log_12:00.txt");
    EXPECT_EQ(title.toStdString(), "Creating archive /nowhere/x:1.zip");
    ui->ReportError(u"Z:\\nowhere\\a\uF03Fb.txt", 0, u"CRC failed", nullptr);
    // The engine's E_FAIL comes back from compress_to as E_ABORT, and the reported error is logged
    // with its native path.
    return E_FAIL;
  };
  EXPECT_EQ(compress_to(u"Z:\\nowhere\\x.zip"), E_ABORT);
  EXPECT_TRUE(has_line(log, "error: /nowhere/a?b.txt: CRC failed"));
}

TEST(KrnlUIProgress, YesNoBoxAnswersZeroOnlyForYes) {
  ASSERT_TRUE(start());
  fake::Use use;
  std::string log = script("box 6\nbox 7\n");
  std::vector<int> answers;
  fake::calls().compress = [&](NQVEngine::I_QuzCoreUI* ui, NQVEngine::I_QuzCoreCompressCallback*, const void*, DWORD,
                               const WCHAR*) -> HRESULT {
    // The same box is asked twice, and the script answers each time. The UI hands the engine 0 for
    // the first answer and 1 for the second, as answers checks.
    answers.push_back(ui->MessageBox(u"Replace it?", nullptr, u"Z:\\x.zip", nullptr, 0x24));
    answers.push_back(ui->MessageBox(u"Replace it?", nullptr, u"Z:\\x.zip", nullptr, 0x24));
    return S_OK;
  };
  EXPECT_EQ(compress_to(u"Z:\\nowhere\\x.zip"), 0);
  EXPECT_EQ(answers, (std::vector<int>{0, 1}));
  // The log records the raw answer 6, not the 0 that the engine receives.
  EXPECT_TRUE(has_line(log, "box Replace it? -> 6"));
}

TEST(KrnlUIProgress, CancelWhilePausedResumesTheJobWhichEndsAborted) {
  ASSERT_TRUE(start());
  fake::Use use;
  script("");
  std::atomic<bool> sawBreak{false};
  fake::calls().compress = [&](NQVEngine::I_QuzCoreUI* ui, NQVEngine::I_QuzCoreCompressCallback*, const void*, DWORD,
                               const WCHAR*) -> HRESULT {
    CLiteQuzCoreUIDlg* d = dlg_of(ui);
    // The pause is set synchronously first. The Cancel click is queued, so it lands while the job
    // already waits in WaitIfPaused.
    ui::RunOnGuiThread([d] { d->TogglePause(); });
    QMetaObject::invokeMethod(d->Widget(), [d] {
      d->Widget()->findChild<QPushButton*>(QStringLiteral("2"))->click();
    }, Qt::QueuedConnection);
    // kWaitLimit bounds the loop, so a cancel that never arrives fails the test instead of hanging
    // it. WaitIfPaused has to return once Cancel is pressed, otherwise the loop stays blocked
    // inside it.
    for (auto end = std::chrono::steady_clock::now() + jxtest::kWaitLimit; std::chrono::steady_clock::now() < end && !ui->IsCancelled();) {
      ui->WaitIfPaused();
      Sleep(5);
    }
    // IsCancelled is expected to return E_ABORT itself, not just any nonzero value.
    sawBreak = ui->IsCancelled() == E_ABORT;
    return E_ABORT;
  };
  EXPECT_EQ(compress_to(u"Z:\\nowhere\\x.zip"), E_ABORT);
  EXPECT_TRUE(sawBreak);
}

TEST(KrnlUIProgress, CancelWithAPromptOpenEndsWithoutDeadlock) {
  ASSERT_TRUE(start());
  fake::Use use;
  std::string log = script("");
  std::vector<int> answers;
  HRESULT second = S_OK;
  // Presses Cancel on the progress window as soon as the replace prompt is up.
  QTimer poll;
  // The timer fires while Extract runs on this thread. It waits for a visible top-level window
  // named 107, then clicks button 2 on the window named 101, and it stops itself first so that it
  // clicks only once.
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() != QStringLiteral("107") || !w->isVisible()) continue;
      for (QWidget* p : QApplication::topLevelWidgets())
        if (p->objectName() == QStringLiteral("101"))
          if (auto* b = p->findChild<QPushButton*>(QStringLiteral("2"))) {
            poll.stop();
            b->click();
            return;
          }
    }
  });
  poll.start();
  fake::calls().extract = [&](NQVEngine::I_QuzCoreUI*, NQVEngine::I_QuzCoreExtractCallback* cb, const PathItem*,
                              const DWORD*, DWORD, const WCHAR*) -> HRESULT {
    answers.push_back(cb->AskOverwrite(u"Z:\\nowhere\\a.txt"));
    answers.push_back(cb->AskOverwrite(u"Z:\\nowhere\\b.txt"));  // unseen once broken off
    BSTR pw = nullptr;
    second = cb->GetPassword(&pw);
    return E_ABORT;
  };
  PathItem archives[1] = {};
  CopyPath(archives[0], u"Z:\\nowhere\\a.zip");
  NQVKrnlUI::IQV_QuzUI* core = GetIQV_QuzCoreUI();
  EXPECT_EQ(core->Extract(nullptr, archives, nullptr, 1, u"Z:\\nowhere\\out\\", 0, u""), E_ABORT);
  core->Destroy();
  // Both answers are 4: the first comes from the prompt that was cancelled under it, and the
  // second is given without a window. So "show 107" is logged once, the password prompt never
  // appears, and GetPassword gives E_NOTIMPL.
  EXPECT_EQ(answers, (std::vector<int>{4, 4}));
  EXPECT_EQ(second, E_NOTIMPL);
  int shown = 0;
  for (const auto& l : lines(log)) shown += l == "show 107";
  EXPECT_EQ(shown, 1);
  EXPECT_FALSE(has_line(log, "show 102"));
}

TEST(KrnlUIProgress, PauseEventIsNamedAfterTheCreatingThread) {
  ASSERT_TRUE(start());
  // The name is the creating thread's id as eight uppercase hex digits; for example, id 0x1A2B
  // gives 00001A2B.
  std::u16string expected = FormatW(u"%08X", GetCurrentThreadId());
  auto* a = new CLiteQuzCoreUIDlg;
  EXPECT_EQ(a->PauseEventName(), expected);
  HANDLE h = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, expected.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);  // created signalled: running
  CloseHandle(h);
  a->Release();
  auto* b = new CLiteQuzCoreUIDlg;  // the first one's event is gone; the name is the same
  EXPECT_EQ(b->PauseEventName(), expected);
  b->Release();
}

TEST(KrnlUIJobs, SkipModeAnswersNoWithoutPrompt) {
  ASSERT_TRUE(start());
  std::string log = script("*107 1030\n");
  const struct {
    int mode, answer;
  } rows[] = {{1, 1}, {2, 3}, {3, 5}};
  // Each overwrite mode maps to a fixed answer with no prompt: 1 gives 1, 2 gives 3 and 3 gives 5.
  // The script is there so that a prompt, if one appeared, would be logged as "show 107".
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mode);
    auto* job = new CExtractCallback(false);
    job->overwriteMode = r.mode;
    EXPECT_EQ(job->AskOverwrite(u"Z:\\nowhere\\a.txt"), r.answer);
    job->Release();
  }
  EXPECT_FALSE(has_line(log, "show 107"));
}

TEST(KrnlUIJobs, KnownCallerPasswordShowsNoPrompt) {
  ASSERT_TRUE(start());
  fake::Use use;
  // The script answers the password prompt with "typed", which is the value the second run
  // expects.
  std::string log = script("*102 1001=typed 1\n");
  std::u16string seen;
  fake::calls().compress = [&](NQVEngine::I_QuzCoreUI*, NQVEngine::I_QuzCoreCompressCallback* cb, const void*, DWORD,
                               const WCHAR*) -> HRESULT {
    seen = cb->GetPassword();
    return S_OK;
  };
  Caller caller;
  caller.password = u"known";
  // A known caller password is handed straight to the engine's GetPassword, and no prompt is
  // logged.
  EXPECT_EQ(compress_to(u"Z:\\nowhere\\x.zip", 0, 1, &caller), 0);
  EXPECT_EQ(seen, u"known");
  EXPECT_FALSE(has_line(log, "show 102"));
  // Without a known one the prompt asks.
  caller.password = nullptr;
  EXPECT_EQ(compress_to(u"Z:\\nowhere\\x.zip", 0, 1, &caller), 0);
  EXPECT_EQ(seen, u"typed");
  EXPECT_TRUE(has_line(log, "show 102"));
}

TEST(KrnlUIJobs, SeparateArchivesTryEveryItemAndReportTheFirstFailure) {
  ASSERT_TRUE(start());
  fake::Use use;
  script("");
  std::string dir = jxtest::MakeTempDir("sep");
  mkdir((dir + "/in").c_str(), 0755);
  mkdir((dir + "/in/pics").c_str(), 0755);
  jxtest::WriteFile(dir + "/in/a.txt", "a");
  jxtest::WriteFile(dir + "/in/pics/p.png", "p");
  jxtest::WriteFile(dir + "/in/readme", "r");
  // The items are a real file, a folder and a file without an extension, because separate mode
  // builds one target from each item's name.
  std::u16string in = win_path(dir + "/in");
  std::u16string out = win_path(dir) + u"\\out\\x.7z";
  PathItem items[3] = {};
  CopyPath(items[0], in + u"\\a.txt");
  CopyPath(items[1], in + u"\\pics");
  CopyPath(items[2], in + u"\\readme");
  std::vector<std::u16string> targets;
  fake::calls().compress = [&](NQVEngine::I_QuzCoreUI*, NQVEngine::I_QuzCoreCompressCallback*, const void*, DWORD n,
                               const WCHAR* path) -> HRESULT {
    EXPECT_EQ(n, 1u);
    targets.push_back(path);
    return targets.size() == 1 ? E_FAIL : S_OK;  // an earlier failure is not hidden by later successes
  };
  NQVKrnlUI::IQV_QuzUI* core = GetIQV_QuzCoreUI();
  // Three items with kUISeparate give three engine calls of one item each. The first call's E_FAIL
  // makes the whole run E_ABORT even though the later calls succeed.
  EXPECT_EQ(core->Compress(nullptr, items, 3, out.c_str(), NQVKrnlUI::kUISeparate, 0, u""), E_ABORT);
  core->Destroy();
  std::u16string folder = win_path(dir) + u"\\out\\";
  // Each target is the output folder plus the item name, with the archive's extension replacing
  // the item's: a.txt gives a.7z, pics gives pics.7z and readme gives readme.7z.
  EXPECT_EQ(targets, (std::vector<std::u16string>{folder + u"a.7z", folder + u"pics.7z", folder + u"readme.7z"}));
}

TEST(KrnlUIJobs, DiscCountReachesTheEngineWhole) {
  ASSERT_TRUE(start());
  fake::Use use;
  script("");
  DWORD seen = 0;
  int format = 0;
  fake::calls().compress = [&](NQVEngine::I_QuzCoreUI* ui, NQVEngine::I_QuzCoreCompressCallback* cb, const void*,
                               DWORD n, const WCHAR*) -> HRESULT {
    seen = n;
    format = cb->GetArchiveFormat();
    EXPECT_TRUE(ui->GetOptions() & 0x1);
    return S_OK;
  };
  // With kUIDisc, the count 0x00030001 must reach the engine unchanged as n. The .iso target gives
  // format 10, and option bit 0x1 is expected to be set.
  EXPECT_EQ(compress_to(u"Z:\\nowhere\\disc.iso", NQVKrnlUI::kUIDisc, 0x00030001), 0);
  EXPECT_EQ(seen, 0x00030001u);
  EXPECT_EQ(format, 10);
}

TEST(KrnlUIJobs, MissingEngineEndsAborted) {
  ASSERT_TRUE(start());
  script("");
  // A null factory installed with the flag true makes the job end with E_ABORT. The later false
  // call puts the normal binding back.
  SetEngineFactoryForTest(nullptr, true);
  EXPECT_EQ(compress_to(u"Z:\\nowhere\\x.zip"), E_ABORT);
  SetEngineFactoryForTest(nullptr, false);
}

TEST(KrnlUIJobs, RenameWithOneNameIsRefusedUnseen) {
  ASSERT_TRUE(start());
  std::string log = script("");
  PathItem names[1] = {};
  CopyPath(names[0], u"a");
  NQVKrnlUI::IQV_QuzUI* core = GetIQV_QuzCoreUI();
  // A rename with a single name is refused with E_INVALIDARG before anything is shown or logged.
  EXPECT_EQ(core->Rename(nullptr, nullptr, 0, names, 1, u"Z:\\nowhere\\x.quz"), E_INVALIDARG);
  core->Destroy();
  EXPECT_TRUE(lines(log).empty());
}

TEST(KrnlUIJobs, TestWithoutErrorsSaysSoAndErrorsShowTheList) {
  ASSERT_TRUE(start());
  fake::Use use;
  std::string log = script("box 1\n108 1038\n");
  PathItem archives[1] = {};
  CopyPath(archives[0], u"Z:\\nowhere\\a.zip");
  NQVKrnlUI::IQV_QuzUI* core = GetIQV_QuzCoreUI();
  // No test lambda is set, so the fake returns S_OK and the UI shows a no-errors box, which the
  // script answers.
  EXPECT_EQ(core->Test(nullptr, archives, nullptr, 1), 0);
  EXPECT_TRUE(has_line(log, "box No errors found during test operation -> 1"));
  fake::calls().test = [](NQVEngine::I_QuzCoreUI* ui, NQVEngine::I_QuzCoreExtractCallback*, const PathItem*,
                          const DWORD*, DWORD) -> HRESULT {
    ui->ReportError(u"b.txt", 0, u"CRC failed", nullptr);
    return E_FAIL;
  };
  // The same core runs a second job before Destroy. This time the fake reports an error and fails,
  // so the run ends E_ABORT, the error is logged and the list window is shown.
  EXPECT_EQ(core->Test(nullptr, archives, nullptr, 1), E_ABORT);
  core->Destroy();
  EXPECT_TRUE(has_line(log, "error: b.txt: CRC failed"));
  EXPECT_TRUE(has_line(log, "show 108"));
}
