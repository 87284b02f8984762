// The signals that end a session or a terminal job (SIGINT, SIGTERM, SIGHUP) while a job runs:
// each presses the job's Cancel, so the job cleans up as after a person's Cancel and the program
// ends with the job's "broken off" result.
//
// The handler only writes the signal's number into a pipe that the window's thread watches. The
// job thread blocks the signals (and so every thread it starts, e.g. a decoder's), so a system
// call of the job is never interrupted by one. While a job runs inside another (a nested window),
// the inner one installs over the outer; after a stop it hands the signal on to what it replaced,
// so a handler of the program (the end of the session) still sees it once the job is cleaned up.
#include "krnlui.h"

#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace jxkrnlui {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<int> g_stopPipe{-1};

void on_stop_signal(int sig) {
  int saved = errno;
  int fd = g_stopPipe.load();
  if (fd >= 0) {
    unsigned char c = static_cast<unsigned char>(sig);
    ssize_t r = write(fd, &c, 1);
    (void)r;
  }
  errno = saved;
}

}  // namespace

JobStopSignals::JobStopSignals(std::function<void()> stop) : stop_(std::move(stop)) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_ = fds[0];
  write_ = fds[1];
  outerPipe_ = g_stopPipe.exchange(write_);
  notifier_ = new QSocketNotifier(read_, QSocketNotifier::Read);
  // The job's own loop is the next one in.
  const int jobLoop = QThread::currentThread()->loopLevel() + 1;
  QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this, jobLoop] {
    unsigned char c;
    while (::read(read_, &c, 1) > 0)
      if (!caught_) caught_ = c;
    if (!caught_) return;
    if (stop_) stop_();
    // A loop inside the job's (a question of another window served there) keeps the job's loop
    // from ending until it ends, so the program's handler learns of the signal then, not after:
    // now, or once such a loop starts while the job winds down.
    auto nested = [jobLoop] { return QThread::currentThread()->loopLevel() > jobLoop; };
    if (handedOn_) return;
    if (nested()) {
      hand_on();
    } else if (!watch_) {
      watch_ = new QTimer(notifier_);
      QObject::connect(watch_, &QTimer::timeout, notifier_, [this, nested] {
        if (nested()) {
          watch_->stop();
          hand_on();
        }
      });
      watch_->start(100);
    }
  });
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    struct sigaction old{};
    sigaction(kStopSignals[i], nullptr, &old);
    // A signal the program ignores (started under nohup) stays ignored.
    if (old.sa_handler == SIG_IGN && !(old.sa_flags & SA_SIGINFO)) continue;
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(kStopSignals[i], &sa, &old_[i]) == 0) installed_[i] = true;
  }
}

JobStopSignals::~JobStopSignals() {
  for (size_t i = 0; i < std::size(kStopSignals); ++i)
    if (installed_[i]) sigaction(kStopSignals[i], &old_[i], nullptr);
  if (write_ >= 0) g_stopPipe.store(outerPipe_);
  delete notifier_;
  if (read_ >= 0) {
    // A signal that came after the job ended but before the handlers went back.
    unsigned char c;
    while (::read(read_, &c, 1) > 0)
      if (!caught_) caught_ = c;
    close(read_);
  }
  if (write_ >= 0) close(write_);
  if (!caught_ || handedOn_) return;
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (kStopSignals[i] != caught_ || !installed_[i]) continue;
    // The program's own handler learns of it now; the default action would end the program
    // with the signal instead of the job's result, so it is not repeated.
    if (own_handler(old_[i])) raise(caught_);
  }
}

bool JobStopSignals::own_handler(const struct sigaction& sa) {
  return (sa.sa_flags & SA_SIGINFO) ? sa.sa_sigaction != nullptr : sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
}

void JobStopSignals::hand_on() {
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (kStopSignals[i] != caught_ || !installed_[i] || !own_handler(old_[i])) continue;
    // An outer job's handler would only write to this job's pipe: it learns at the end, as before.
    if (!(old_[i].sa_flags & SA_SIGINFO) && old_[i].sa_handler == on_stop_signal) continue;
    handedOn_ = true;
    // Called as the signal would call it: the program's handlers only note the signal.
    if (old_[i].sa_flags & SA_SIGINFO) {
      siginfo_t info{};
      info.si_signo = caught_;
      old_[i].sa_sigaction(caught_, &info, nullptr);
    } else {
      old_[i].sa_handler(caught_);
    }
  }
}

void JobStopSignals::BlockInThisThread() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace jxkrnlui
