// QUZ_SFX: the program that heads a self-extracting Quz archive.
//
//   QUZ_SFX [--console] [-y] [-o] [-d FOLDER]
//
// With a display (and neither --console nor -y) the dialog runs: a build of the same sources
// against Qt, carried in this file's section .sfxdialog and started from a memory file, so this
// program stays static and starts where Qt is missing. A dialog that ends before its window is
// up hands over to the terminal front end.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <win/string.h>

#include "sfxmain.h"

extern char** environ;

namespace sfx {

namespace {

// Set for the dialog build's process: the stub's file and the descriptor that says "window up".
constexpr const char* kSelfVar = "QUZ_SFX_SELF";
constexpr const char* kReadyVar = "QUZ_SFX_READY_FD";

std::string own_file() {
#ifdef QUZ_SFX_DIALOG
  if (const char* self = getenv(kSelfVar)) return self;
#endif
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

bool ParseOptions(int argc, char** argv, const std::string& self, Options* o) {
  bool haveDest = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--console") {
      o->console = true;
    } else if (a == "-y") {
      o->install = true;
      o->console = true;
    } else if (a == "-o") {
      o->yesToAll = true;
    } else if (a == "-d" && i + 1 < argc && argv[i + 1][0] != 0) {
      o->destination = win::Utf8ToUtf16(argv[++i]);
      haveDest = true;
    } else {
      return false;
    }
  }
  o->self = self;
  o->chinese = ChineseWanted();
  std::u16string overlayDest;
  ReadOwnOverlay(self, &overlayDest, &o->setup);
  if (!haveDest) o->destination = overlayDest.empty() ? win::Utf8ToUtf16(ProgramFolder(self)) : overlayDest;
  return true;
}

}  // namespace sfx

#ifdef QUZ_SFX_DIALOG

// The window's program shows Qt windows: the leak checker's suppressions of every such program.
#include "../../platform/ui/include/ui/lsan.h"

int main(int argc, char** argv) {
  sfx::Options o;
  if (!sfx::ParseOptions(argc, argv, sfx::own_file(), &o)) {
    fprintf(stderr, "%s\n", sfx::kUsage);
    return sfx::kExitFailed;
  }
  const char* ready = getenv(sfx::kReadyVar);
  int readyFd = ready ? atoi(ready) : -1;
  unsetenv(sfx::kReadyVar);
  unsetenv(sfx::kSelfVar);
  return sfx::RunDialog(o, readyFd);
}

#else

extern "C" const unsigned char sfx_dialog_start[];
extern "C" const unsigned char sfx_dialog_end[];

namespace sfx {
namespace {

// Runs the dialog build; -1 when it ended before its window was up.
int run_dialog_child(const std::string& self, char** argv) {
  size_t size = static_cast<size_t>(sfx_dialog_end - sfx_dialog_start);
  if (size == 0) return -1;
  int mem = memfd_create("QUZ_SFX-dialog", MFD_CLOEXEC);
  if (mem < 0) return -1;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(mem, sfx_dialog_start + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(mem);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    close(mem);
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(mem);
    close(ready[0]);
    close(ready[1]);
    return -1;
  }
  if (pid == 0) {
    close(ready[0]);
    int fd = dup(ready[1]);  // without close-on-exec
    if (fd < 0) _exit(127);
    setenv(kSelfVar, self.c_str(), 1);
    setenv(kReadyVar, std::to_string(fd).c_str(), 1);
    fexecve(mem, argv, environ);
    _exit(127);
  }
  close(mem);
  close(ready[1]);
  char c = 0;
  ssize_t n;
  do {
    n = read(ready[0], &c, 1);
  } while (n < 0 && errno == EINTR);
  close(ready[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != 1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return kExitFailed;
}

}  // namespace
}  // namespace sfx

int main(int argc, char** argv) {
  std::string self = sfx::own_file();
  sfx::Options o;
  if (!sfx::ParseOptions(argc, argv, self, &o)) {
    fprintf(stderr, "%s\n", sfx::kUsage);
    return sfx::kExitFailed;
  }
  const char* x = getenv("DISPLAY");
  const char* w = getenv("WAYLAND_DISPLAY");
  if (!o.console && ((x && *x) || (w && *w))) {
    int code = sfx::run_dialog_child(self, argv);
    if (code >= 0) return code;
  }
  return sfx::RunConsole(o);
}

#endif
