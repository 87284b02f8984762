// The destination folder and the setup program of a self-extracting file.
#include <win/process.h>
#include <win/string.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>

#include "quzformat.h"
#include "sfxhost.h"

// The environment that the setup program or xdg-open inherits when it is spawned.
extern char** environ;

namespace sfx {

// Folder part of a slash path, for example "/usr/bin/x" gives "/usr/bin", "/x" gives "/", and a
// bare "x" gives ".".
std::string ProgramFolder(const std::string& self) {
  size_t slash = self.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return self.substr(0, slash);
}

// Only a %NAME% at the very start is replaced. With HOME=/home/a, "%HOME%/out" gives
// "/home/a/out". An unset variable, "%%" or a missing closing % returns the text unchanged.
std::u16string ExpandLeadingVariable(const std::u16string& text) {
  if (text.size() < 2 || text[0] != u'%') return text;
  size_t close = text.find(u'%', 1);
  if (close == std::u16string::npos || close == 1) return text;
  std::string name = win::Utf16ToUtf8(text.substr(1, close - 1));
  const char* value = getenv(name.c_str());
  if (!value) return text;
  return win::Utf8ToUtf16(value) + text.substr(close + 1);
}

// On success the setup text is always overwritten, but the destination keeps its caller's value
// when the overlay's extract path is empty.
bool ReadOwnOverlay(const std::string& self, std::u16string* destination, std::u16string* setup) {
  std::unique_ptr<quz::FdFile> f;
  if (quz::FdFile::Open(self, false, &f) != quz::S_OK) return false;
  uint64_t e = 0;
  if (quz::SelfExtractorHeadEnd(f.get(), &e) != quz::S_OK) return false;
  quz::QuzSfxOverlay overlay;
  if (!quz::QuzSfxOverlay::Read(f.get(), e, &overlay)) return false;
  if (!overlay.extractPath.empty()) *destination = ExpandLeadingVariable(overlay.extractPath);
  *setup = overlay.setupProgram;
  return true;
}

// Turns typed text into an absolute slash path. Trailing blanks are trimmed. A drive form is
// accepted only for Z, so "Z:" alone becomes "/" and "Z:foo" is rejected. A relative path is
// joined to the working folder, so "out" in "/" gives "/out".
bool DestinationPath(const std::u16string& text, std::string* native) {
  std::u16string t = text;
  while (!t.empty() && (t.back() == u' ' || t.back() == u'\t')) t.pop_back();
  if (t.empty()) return false;
  if (t.size() >= 2 && t[1] == u':') {
    char16_t d = t[0];
    bool letter = (d >= u'A' && d <= u'Z') || (d >= u'a' && d <= u'z');
    if (!letter) return false;
    // Z: is the root of the Linux file system; no other drive exists here.
    if (d != u'Z' && d != u'z') return false;
    t = t.substr(2);
    if (t.empty()) t = u"/";
    if (t[0] != u'\\' && t[0] != u'/') return false;
  }
  for (char16_t& c : t)
    if (c == u'\\') c = u'/';
  std::string path = win::Utf16ToUtf8(t);
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return false;
    path = std::string(cwd) + (std::string(cwd) == "/" ? "" : "/") + path;
  }
  *native = path;
  return true;
}

// Walks up to the nearest existing ancestor, so "/tmp/a/b" with only /tmp present is judged by
// /tmp. Any stat error other than ENOENT fails.
bool CheckDestination(const std::string& native) {
  if (native.empty() || native[0] != '/') return false;
  std::string p = native;
  for (;;) {
    struct stat st;
    if (stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      struct statvfs vfs;
      // The CD-ROM rule: nothing can be created on a read-only mount.
      return statvfs(p.c_str(), &vfs) == 0 && !(vfs.f_flag & ST_RDONLY);
    }
    if (errno != ENOENT) return false;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return false;
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

// Splits at the last '-'. The trimmed text before it names a program inside the destination, and
// the rest becomes arguments. "setup.exe -q" gives dest/setup.exe with "-q". "a -x -y" gives
// program "a -x" with "-y". Without a dash there are no arguments.
SetupCommand ParseSetup(const std::string& destination, const std::u16string& setup) {
  SetupCommand cmd;
  // Only the setup text is searched: a "-" in the destination's folder names never splits.
  size_t dash = setup.rfind(u'-');
  std::u16string program = dash == std::u16string::npos ? setup : setup.substr(0, dash);
  while (!program.empty() && (program.back() == u' ' || program.back() == u'\t')) program.pop_back();
  for (char16_t& c : program)
    if (c == u'\\') c = u'/';
  std::string dest = destination;
  if (dest.empty() || dest.back() != '/') dest += '/';
  cmd.program = dest + win::Utf16ToUtf8(program);
  if (dash != std::u16string::npos) {
    // The split treats its first word as a program name; the parameters follow it.
    std::vector<std::u16string> args = win::SplitCommandLine(u"x " + setup.substr(dash));
    for (size_t i = 1; i < args.size(); ++i) cmd.args.push_back(win::Utf16ToUtf8(args[i]));
  }
  return cmd;
}

// A regular executable file is run directly with its arguments. Anything else is handed to
// xdg-open, found through PATH, and the arguments are dropped. The child is not waited for, so
// true means only that the spawn succeeded.
bool StartSetup(const SetupCommand& cmd) {
  struct stat st;
  bool runnable = stat(cmd.program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cmd.program.c_str(), X_OK) == 0;
  std::vector<std::string> argv;
  if (runnable) {
    argv.push_back(cmd.program);
    argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  } else {
    argv = {"xdg-open", cmd.program};
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = runnable ? posix_spawn(&pid, cmd.program.c_str(), nullptr, nullptr, args.data(), environ)
                    : posix_spawnp(&pid, "xdg-open", nullptr, nullptr, args.data(), environ);
  return rc == 0;
}

}  // namespace sfx
