// Helpers of the main program's tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace apptest {

// Runs windows on Qt's offscreen platform and creates the application.
void StartGui();
// Pumps events (when there is an application) until cond holds; false after timeoutMs.
bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 15000);
// The fakes' log file (JX_FAKE_LOG), emptied.
std::string StartLog();
std::vector<std::string> LogLines();
bool LogHas(const std::string& text);
// Lines containing text.
std::vector<std::string> LogMatching(const std::string& text);
// A private install folder: the real program and libraries, the fake frame plug-ins in Frame/.
std::string MakeInstall();
std::string TestDir();  // the folder of the test binary

}  // namespace apptest
