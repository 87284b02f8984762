// Error lines name items as a Linux person writes them ("src/f1.txt"), offscreen.
#include "fake_engine.h"

#include <gtest/gtest.h>
#include <jxtest.h>
#include <ui/ui.h>
#include <win/win.h>

#include <QApplication>

#include <fstream>

using namespace jxkrnlui;
using namespace win;

// The returned object runs one job and is ended with Destroy once that job is done.
extern "C" NQVKrnlUI::IQV_QuzUI* GetIQV_QuzCoreUI();

namespace {

// The error lines of a job run with a script that closes the error list; its log's lines.
std::vector<std::string> ErrorLines(const std::function<void(NQVKrnlUI::IQV_QuzUI*)>& job) {
  // The offscreen platform is set before EnsureApplication so that an application built here has
  // no real display, and the script and log variables are set only around this one job.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  SetSomebodyAnswersForTest(true);
  ui::EnsureApplication();
  const std::string dir = jxtest::MakeTempDir("errname");
  jxtest::WriteFile(dir + "/script", "box 1\n*108 1038\n");
  setenv("JEXTOR_UI_SCRIPT", (dir + "/script").c_str(), 1);
  setenv("JEXTOR_UI_LOG", (dir + "/log").c_str(), 1);
  NQVKrnlUI::IQV_QuzUI* core = GetIQV_QuzCoreUI();
  job(core);
  core->Destroy();
  unsetenv("JEXTOR_UI_SCRIPT");
  unsetenv("JEXTOR_UI_LOG");
  std::ifstream in(dir + "/log");
  std::vector<std::string> out;
  // rfind at position 0 is a prefix test, so only lines that start with "error: " are kept and the
  // other log lines are dropped.
  for (std::string l; std::getline(in, l);)
    if (l.rfind("error: ", 0) == 0) out.push_back(l);
  return out;
}

TEST(KrnlUIErrorNames, ItemPathsReadWithSlashes) {
  fake::Use use;
  // Four backslash paths are reported, and then the job fails with E_FAIL so that the run ends as
  // a failure.
  fake::calls().test = [](NQVEngine::I_QuzCoreUI* ui, NQVEngine::I_QuzCoreExtractCallback*, const PathItem*,
                          const DWORD*, DWORD) -> HRESULT {
    ui->ReportError(u"src\\f1.txt", 0, u"CRC failed", nullptr);
    ui->ReportError(u"..\\..\\evil_up.txt", 0, u"Illegal item path", nullptr);
    ui->ReportError(u"d\\log_12\uF03A00.txt", 0, u"Data error", nullptr);
    ui->ReportError(u"Z:\\nowhere\\x.zip", 0, u"Open Archive Failed!", nullptr);
    return E_FAIL;
  };
  PathItem archives[1] = {};
  CopyPath(archives[0], u"Z:\\nowhere\\x.zip");
  const auto errors = ErrorLines([&](NQVKrnlUI::IQV_QuzUI* core) { core->Test(nullptr, archives, nullptr, 1); });
  // The expected lines come in report order. Backslashes become slashes, a leading drive letter is
  // dropped and leaves a rooted path, ".." parts stay as given, and the private-use character in
  // the third name is expected as a colon.
  EXPECT_EQ(errors, (std::vector<std::string>{"error: src/f1.txt: CRC failed", "error: ../../evil_up.txt: Illegal item path",
                                              "error: d/log_12:00.txt: Data error",
                                              "error: /nowhere/x.zip: Open Archive Failed!"}));
}

}  // namespace
