// The terminal front end: the dialog's flow on standard input and output. Log lines go to
// standard output, message boxes and prompts to standard error. SIGINT, SIGTERM and SIGHUP
// are Cancel: a pending read ends (no SA_RESTART) and the next write of the extraction stops.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <win/string.h>

#include "sfxmain.h"

namespace sfx {

namespace {

volatile sig_atomic_t g_cancel = 0;

void on_signal(int) { g_cancel = 1; }

void put(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// One line of standard input without its line end; false at the end of input or on a cancel.
bool read_line(std::string* line) {
  line->clear();
  for (;;) {
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0) {
      if (errno == EINTR && !g_cancel) continue;
      return false;
    }
    if (n == 0) return !line->empty();
    if (c == '\n') break;
    line->push_back(c);
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return !g_cancel;
}

class ConsoleFrontEnd final : public FrontEnd {
 public:
  explicit ConsoleFrontEnd(const Texts& t) : t_(t), color_(isatty(1) == 1) {}
  void Log(const std::string& line) override {
    if (!line.empty() && line[0] == '*' && color_)
      put(1, "\033[1;31m" + line + "\033[0m\n");
    else
      put(1, line + "\n");
  }
  bool AskPassword(std::u16string* password) override {
    put(2, std::string(t_.passwordLabel) + " ");
    std::string line;
    bool ok;
    if (isatty(0) == 1) {
      struct termios old;
      bool restore = tcgetattr(0, &old) == 0;
      if (restore) {
        struct termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(0, TCSAFLUSH, &quiet);
      }
      ok = read_line(&line);
      if (restore) tcsetattr(0, TCSAFLUSH, &old);
      put(2, "\n");
    } else {
      ok = read_line(&line);
    }
    if (!ok) return false;
    *password = win::Utf8ToUtf16(line);
    return !password->empty();
  }
  ReplaceAnswer AskReplace(const ReplaceInfo& info) override {
    put(2, std::string(t_.replaceCaption) + "\n" + t_.replaceExists + "\n  " + info.path + "\n  " + t_.modifyTime +
               " " + info.timeText + "\n  " + t_.fileSize + " " + info.sizeText + "\n" + t_.replaceAsk + "\n");
    for (;;) {
      put(2, std::string("[y] ") + t_.yes + "  [a] " + t_.yesToAll + "  [n] " + t_.no + "  [s] " + t_.noToAll + ": ");
      std::string line;
      if (!read_line(&line)) return ReplaceAnswer::NoToAll;
      if (line == "y" || line == "Y") return ReplaceAnswer::Yes;
      if (line == "a" || line == "A") return ReplaceAnswer::YesToAll;
      if (line == "n" || line == "N") return ReplaceAnswer::No;
      if (line == "s" || line == "S") return ReplaceAnswer::NoToAll;
    }
  }
  bool Cancelled() override { return g_cancel != 0; }

 private:
  const Texts& t_;
  bool color_;
};

void report(const char* message, void*) { put(2, std::string(message) + "\n"); }

}  // namespace

int RunConsole(const Options& o) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
  // A closed reader of the log or a file-size limit is not a reason to die half-way through a
  // file: the write fails and the item is reported.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);

  const Texts& t = GetTexts(o.chinese);
  ConsoleFrontEnd ui(t);
  std::u16string text = o.destination;
  std::string native;
  for (;;) {
    if (!o.install) {
      put(2, std::string(t.destinationLabel) + " [" + win::Utf16ToUtf8(text) + "]: ");
      std::string line;
      if (!read_line(&line)) {
        put(2, "\n");
        return kExitFailed;
      }
      if (!line.empty()) text = win::Utf8ToUtf16(line);
    }
    if (DestinationPath(text, &native) && CheckDestination(native)) break;
    report(t.pathError, nullptr);
    if (o.install) return kExitFailed;
  }
  if (g_cancel) return kExitFailed;
  RunOptions run;
  run.archive = o.self;
  run.destination = native;
  run.setup = o.setup;
  run.yesToAll = o.yesToAll;
  Progress progress;
  return RunExtraction(run, &ui, &progress, t, report, nullptr);
}

}  // namespace sfx
