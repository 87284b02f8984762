// Helpers of the main program's tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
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

// A fresh account for one test whose program must meet a first start (the options sheet, no
// registration yet), also after other tests of the same process: HOME and the XDG settings,
// data and cache folders under `dir`; the process's own come back at the end.
class FreshAccount {
 public:
  explicit FreshAccount(const std::string& dir) {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      const char* old = getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      std::string folder = dir + "/account/" + name;
      std::filesystem::create_directories(folder);
      setenv(name, folder.c_str(), 1);
    }
  }
  ~FreshAccount() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  FreshAccount(const FreshAccount&) = delete;
  FreshAccount& operator=(const FreshAccount&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace apptest
