// Dbghelp.dll stand-in: MiniDumpWriteDump writes a text crash report. Everything here runs in a
// signal handler of the crashed process: only async-signal-safe calls, static buffers, no
// allocation. The header is on disk before the stack is walked, the walk writes each frame as
// it goes and runs under a fault guard: a damaged stack ends the walk, not the report.
//
//   Jextor Driver crash report
//   signal: 11 (SIGSEGV)
//   address: 0x0
//   version: 1.0.0
//   thread: 4242
//   time: 2026-12-13 02:30:05 UTC
//   backtrace:
//   #0 /opt/jextor/JextorDriver+0x1a2b
//   modules:
//   <the lines of /proc/self/maps>
#include <win/dbghelp.h>

#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <unwind.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace {

using namespace win;

class Out {
 public:
  // Everything goes through the fixed 4096-byte buffer and write() on the descriptor, so no
  // formatting step allocates; the destructor flushes whatever is left.
  explicit Out(int fd) : fd_(fd) {}
  ~Out() { Flush(); }
  Out& s(const char* text) {
    while (*text) c(*text++);
    return *this;
  }
  Out& n(const char* text, size_t len) {
    for (size_t i = 0; i < len; ++i) c(text[i]);
    return *this;
  }
  Out& u(unsigned long long v) {
    char buf[24];
    int i = 0;
    // Digits come out least significant first and are emitted in reverse: 305 is stored as "503"
    // and written as "305". Twenty digits hold the largest 64-bit value.
    do buf[i++] = static_cast<char>('0' + v % 10); while ((v /= 10) != 0);
    while (i) c(buf[--i]);
    return *this;
  }
  Out& x(unsigned long long v) {
    char buf[20];
    int i = 0;
    // No leading zeros, so 0 prints as "0x0" and 0x1a2b as "0x1a2b"; sixteen digits are the most a
    // 64-bit value needs.
    do buf[i++] = "0123456789abcdef"[v & 15]; while ((v >>= 4) != 0);
    s("0x");
    while (i) c(buf[--i]);
    return *this;
  }
  Out& pad2(unsigned v) {
    // Always two digits, higher ones dropped: 7 gives "07", 123 gives "23".
    c(static_cast<char>('0' + v / 10 % 10));
    return c(static_cast<char>('0' + v % 10));
  }
  Out& c(char ch) {
    if (used_ == sizeof buf_) Flush();
    buf_[used_++] = ch;
    return *this;
  }
  void Flush() {
    size_t done = 0;
    while (done < used_) {
      ssize_t w = write(fd_, buf_ + done, used_ - done);
      // A failed or zero-length write ends the flush and the buffer is still emptied, so a closed
      // descriptor cannot make it loop.
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    used_ = 0;
  }

 private:
  int fd_;
  char buf_[4096];
  size_t used_ = 0;
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "?";
  }
}

// Days since 1970-01-01 to a civil date.
void civil(long long days, unsigned* y, unsigned* m, unsigned* d) {
  // Worked example: days 0 gives era 4, doe 135080, yoe 369, doy 306, mp 10, so day 1, month 1 and
  // year 369 + 1600 + 1, that is 1970-01-01. Years are counted from March, which is why January
  // and February add one to the year.
  days += 719468;
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(days - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<unsigned>(yoe + era * 400 + (*m <= 2));
}

// Static so that reading the maps allocates nothing; a maps text longer than 512 KiB is cut at the
// buffer's end.
char g_maps[512 * 1024];

// The fault guard of the stack walk: a fault inside it jumps back instead of ending the process.
sigjmp_buf g_guard;
volatile sig_atomic_t g_guarded = 0;

void guard_handler(int) {
  // The jump happens only while the walk runs; sigsetjmp saved the signal mask, so it is restored
  // on the way back.
  if (g_guarded) siglongjmp(g_guard, 1);
}

struct Walk {
  Out* out;
  // Shared with the caller, so the walk's numbering continues after the frame written for the
  // crash address.
  unsigned* index;
  size_t mapsLen;
  int frames;
};

size_t read_maps() {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  // With no maps text every frame prints as "?+" and its absolute address.
  if (fd < 0) return 0;
  size_t used = 0;
  while (used < sizeof g_maps) {
    ssize_t r = read(fd, g_maps + used, sizeof g_maps - used);
    if (r <= 0) break;
    used += static_cast<size_t>(r);
  }
  close(fd);
  return used;
}

unsigned long long parse_hex(const char*& p, const char* end) {
  unsigned long long v = 0;
  while (p < end) {
    char ch = *p;
    // Only lowercase hex digits, as the maps file writes them. "7f3a-" gives 0x7f3a and leaves p
    // on the dash.
    int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
    if (d < 0) break;
    v = v << 4 | static_cast<unsigned>(d);
    ++p;
  }
  return v;
}

// Writes "module+0xoffset" for an address, from the maps text.
void write_frame(Out& out, uintptr_t addr, size_t mapsLen) {
  const char* p = g_maps;
  const char* end = g_maps + mapsLen;
  while (p < end) {
    const char* line = p;
    const char* eol = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!eol) eol = end;
    unsigned long long start = parse_hex(p, eol);
    if (p < eol && *p == '-') ++p;
    unsigned long long stop = parse_hex(p, eol);
    if (addr >= start && addr < stop) {
      // perms offset dev inode path
      int field = 0;
      unsigned long long fileOffset = 0;
      const char* q = p;
      // After "start-stop" the fields are perms, offset, dev and inode; the four are skipped and
      // only the offset is kept, so what remains is the path.
      while (q < eol && field < 4) {
        while (q < eol && *q == ' ') ++q;
        if (field == 1) fileOffset = parse_hex(q, eol);
        while (q < eol && *q != ' ') ++q;
        ++field;
      }
      while (q < eol && *q == ' ') ++q;
      // An anonymous mapping has no path and is written as "?".
      if (q < eol) out.n(q, static_cast<size_t>(eol - q));
      else out.s("?");
      // The offset is relative to the file: start 0x400000, file offset 0x1000 and address
      // 0x401a2b give "+0x2a2b".
      out.s("+").x(addr - start + fileOffset);
      return;
    }
    (void)line;
    p = eol + 1;
  }
  out.s("?+").x(addr);
}

_Unwind_Reason_Code walk_frame(_Unwind_Context* context, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  uintptr_t pc = _Unwind_GetIP(context);
  // A zero pc or a 65th frame ends the walk.
  if (!pc || w->frames++ >= 64) return _URC_END_OF_STACK;
  w->out->s("#").u((*w->index)++).s(" ");
  write_frame(*w->out, pc, w->mapsLen);
  w->out->s("\n");
  // Flushed per frame so that frames already written survive if the next step faults.
  w->out->Flush();
  return _URC_NO_REASON;
}

// Walks the stack through the signal frame into the crashed code, each frame written at once.
// False when the walk faulted.
bool guarded_walk(Walk* walk) {
  struct sigaction guard{}, oldSegv{}, oldBus{};
  guard.sa_handler = guard_handler;
  // SA_ONSTACK lets the guard run on an alternate signal stack when one is set; SA_NODEFER keeps
  // the fault signals unblocked inside it.
  guard.sa_flags = SA_ONSTACK | SA_NODEFER;
  sigemptyset(&guard.sa_mask);
  sigaction(SIGSEGV, &guard, &oldSegv);
  sigaction(SIGBUS, &guard, &oldBus);
  sigset_t faults, oldMask;
  sigemptyset(&faults);
  sigaddset(&faults, SIGSEGV);
  sigaddset(&faults, SIGBUS);
  // The crash handler usually runs with SIGSEGV blocked, and a fault that is blocked cannot be
  // caught, so both are unblocked for the walk.
  pthread_sigmask(SIG_UNBLOCK, &faults, &oldMask);
  bool completed = false;
  if (sigsetjmp(g_guard, 1) == 0) {
    g_guarded = 1;
    _Unwind_Backtrace(walk_frame, walk);
    // Reached only when the backtrace returns without faulting.
    completed = true;
  }
  g_guarded = 0;
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGSEGV, &oldSegv, nullptr);
  sigaction(SIGBUS, &oldBus, nullptr);
  return completed;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) BOOL MiniDumpWriteDump(
    HANDLE, DWORD, HANDLE file, int, const MINIDUMP_EXCEPTION_INFORMATION* exception,
    const MINIDUMP_USER_STREAM_INFORMATION* userStreams, const void*) {
  // The handle carries a POSIX file descriptor.
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(file));
  if (fd < 0) return FALSE;
  Out out(fd);
  out.s("Jextor Driver crash report\n");
  const EXCEPTION_RECORD* rec = exception && exception->ExceptionPointers ? exception->ExceptionPointers->ExceptionRecord : nullptr;
  // The record's first parameter carries the signal number and its second the faulting code
  // address.
  int sig = rec ? static_cast<int>(rec->ExceptionInformation[0]) : 0;
  out.s("signal: ").u(static_cast<unsigned>(sig)).s(" (").s(signal_name(sig)).s(")\n");
  out.s("address: ").x(rec ? reinterpret_cast<uintptr_t>(rec->ExceptionAddress) : 0).s("\n");
  out.s("version: ");
  if (userStreams) {
    for (ULONG i = 0; i < userStreams->UserStreamCount; ++i) {
      const MINIDUMP_USER_STREAM& s = userStreams->UserStreamArray[i];
      if (s.Type != CommentStreamW || !s.Buffer) continue;
      const auto* w = static_cast<const char16_t*>(s.Buffer);
      // UTF-16 comment streams, read up to a NUL or the buffer's end; characters outside ASCII are
      // written as '?'.
      for (ULONG k = 0; k < s.BufferSize / 2 && w[k]; ++k) out.c(w[k] < 0x80 ? static_cast<char>(w[k]) : '?');
    }
  }
  out.s("\n");
  out.s("thread: ").u(exception ? exception->ThreadId : 0).s("\n");
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long long secs = ts.tv_sec;
  unsigned y, m, d;
  civil(secs / 86400, &y, &m, &d);
  long long sod = secs % 86400;
  out.s("time: ").u(y).s("-").pad2(m).s("-").pad2(d).s(" ").pad2(static_cast<unsigned>(sod / 3600)).s(":")
      .pad2(static_cast<unsigned>(sod / 60 % 60)).s(":").pad2(static_cast<unsigned>(sod % 60)).s(" UTC\n");
  // The header reaches the file before anything that could fault.
  out.Flush();
  size_t mapsLen = read_maps();
  out.s("backtrace:\n");
  unsigned index = 0;
  // The crash address is written first as frame 0, since the unwinder starts inside the handler.
  if (rec && rec->NumberParameters > 1 && rec->ExceptionInformation[1]) {
    out.s("#").u(index++).s(" ");
    write_frame(out, rec->ExceptionInformation[1], mapsLen);
    out.s("\n");
  }
  out.Flush();
  Walk walk{&out, &index, mapsLen, 0};
  if (!guarded_walk(&walk)) out.s("(the stack is damaged: the walk ends here)\n");
  out.s("modules:\n").n(g_maps, mapsLen);
  out.Flush();
  // TRUE even when the walk faulted: the report up to that point is on disk.
  return TRUE;
}
