// Helpers of the main program's tests.
#pragma once

#include <functional>
#include <string>
#include <vector>
#include "jxtest.h"

namespace apptest {

// Runs windows on Qt's offscreen platform and creates the application.
void StartGui();
// Pumps events (when there is an application) until cond holds; false after timeoutMs.
bool WaitFor(const std::function<bool()>& cond, int timeoutMs = static_cast<int>(jxtest::kWaitLimit.count()));
// The fakes' log file (JX_FAKE_LOG), emptied.
std::string StartLog();
std::vector<std::string> LogLines();
bool LogHas(const std::string& text);
// Lines containing text.
std::vector<std::string> LogMatching(const std::string& text);
// A private install folder: the real program and libraries, the fake frame plug-ins in Frame/
// (in `subfolder` of a new folder when given, e.g. one with spaces or a long one).
std::string MakeInstall(const std::string& subfolder = "");
// Answers dialogs and boxes with this script (JEXTOR_UI_SCRIPT) and logs them (JEXTOR_UI_LOG);
// the log's path.
std::string UiScript(const std::string& script);
std::string TestDir();  // the folder of the test binary

}  // namespace apptest
