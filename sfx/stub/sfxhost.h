// What the self-extractor's front ends (terminal and dialog) share: texts, the front-end
// interface the extraction callbacks talk to, the destination rules and one extraction run.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sfxmodule.h"

namespace sfx {

// Every text in English and Chinese (UTF-8).
struct Texts {
  const char* caption;
  const char* destinationLabel;
  const char* progressLabel;
  const char* browse;
  const char* install;
  const char* cancel;
  const char* close;
  const char* helpPress, *helpInstall, *helpStart, *helpUse, *helpBrowse, *helpSelect, *helpCreate;
  const char* extracting;
  const char* extractError;  // "*Extract error: %s :"
  const char* crcError;      // "CRC error(password error?)"
  const char* dataError;
  const char* missingVolume;
  const char* pathError;
  const char* getInterfaceError;
  const char* openArchiveError;
  const char* passwordCaption, *passwordLabel, *ok, *cancelButton;
  const char* replaceCaption, *replaceExists, *replaceAsk, *yes, *yesToAll, *no, *noToAll;
  const char* modifyTime, *fileSize, *bytes, *invalidDateTime;
  const char* selectFolder;
};
const Texts& GetTexts(bool chinese);
// JEXTOR_ACP 936, or (unset) the first set of LC_ALL, LC_MESSAGES, LANG beginning "zh_CN".
bool ChineseWanted();

enum class ReplaceAnswer { Yes, YesToAll, No, NoToAll };

struct ReplaceInfo {
  std::string path;      // the existing file
  std::string timeText;  // its last write time, local, or "Invalid DateTime"
  std::string sizeText;  // "1,234 bytes"
};

// Called from the extraction (worker) thread.
class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // One log line without its line end; a leading '*' marks an error line (shown red).
  virtual void Log(const std::string& line) = 0;
  // False: cancelled or nothing entered.
  virtual bool AskPassword(std::u16string* password) = 0;
  virtual ReplaceAnswer AskReplace(const ReplaceInfo& info) = 0;
  virtual bool Cancelled() = 0;
};

// Byte counters the worker writes and a progress display reads.
struct Progress {
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> completed{0};
};

// "1,234,567 bytes" ("0 bytes" for 0).
std::string SizeText(uint64_t size, const Texts& t);
// "%Y-%m-%d   %H:%M:%S" in local time.
std::string TimeText(int64_t unixSeconds, const Texts& t);

// ---- Destination and setup program ----------------------------------------------------------

// The folder of the program file.
std::string ProgramFolder(const std::string& self);
// The overlay of the program file: destination (expanded when it starts with '%') and setup
// text; false: defaults.
bool ReadOwnOverlay(const std::string& self, std::u16string* destination, std::u16string* setup);
// Expands a leading %NAME% from the environment (unset: kept as it stands).
std::u16string ExpandLeadingVariable(const std::u16string& text);
// A typed or preset destination as a native absolute path: "Z:\" is "/", '\' is '/', relative
// text is taken from the current folder. False for another drive letter or an empty text.
bool DestinationPath(const std::u16string& text, std::string* native);
// Install's check: the folder, or its nearest existing ancestor, is a folder not on a
// read-only mount.
bool CheckDestination(const std::string& native);

struct SetupCommand {
  std::string program;             // native path
  std::vector<std::string> args;   // parameters, literal
};
// Program = destination + the setup text before its last '-' (trailing blanks cut); parameters
// are the text from that '-', split like a Windows command line. No '-': no parameters.
SetupCommand ParseSetup(const std::string& destination, const std::u16string& setup);
// Starts it (never through a shell, not waited for); a file that is not an executable regular
// file goes to xdg-open without parameters.
bool StartSetup(const SetupCommand& cmd);

// ---- One run ---------------------------------------------------------------------------------

// Exit codes of the program.
constexpr int kExitOk = 0;
constexpr int kExitItemErrors = 1;
constexpr int kExitFailed = 2;

struct RunOptions {
  std::string archive;      // the program's own file
  std::string destination;  // native, checked
  std::u16string setup;     // setup text of the overlay
  bool yesToAll = false;    // -o
};

// Extracts every item into the destination and starts the setup program after a completed
// extraction. Messages ("Get Interface Error!", "Open archive Error!") go to report.
int RunExtraction(const RunOptions& options, FrontEnd* ui, Progress* progress, const Texts& t,
                  void (*report)(const char* message, void* ctx), void* ctx);

}  // namespace sfx
