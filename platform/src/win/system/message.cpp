// Window messages between processes.
//
// Runtime folder layout:
//   windows/XXXXXXXX   a listening SOCK_SEQPACKET socket per window (token in hex)
//   windows.next       the next token (u32), updated under flock
//   wndmsg.tbl         registered message names: records of u16 length + UTF-16 characters;
//                      record i has id 0xC000 + i; read and appended under flock
// A post is one connection carrying one WireMessage (plus a DEV_BROADCAST record for device
// events). Connections queue in the listener's backlog in connect order, so one thread's
// posts arrive in order, and a full backlog refuses at once instead of blocking the poster.
// A window's socket appears by rename() only after listen(), so a refused connection always
// means a window whose process is gone, and its socket may be removed.
#include "win/runtime.h"

#include <win/error.h>
#include <win/message.h>
#include <win/string.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace win {

namespace {

constexpr uint32_t kFirstToken = 0x10000;
constexpr uint32_t kWireMagic = 0x4D57584A;  // "JXWM"
constexpr uint32_t kMaxPayload = 512;
constexpr int kBacklog = 10000;  // Windows' posted-message limit; the kernel may cap it lower
constexpr UINT kFirstRegisteredMessage = 0xC000;
constexpr size_t kMaxMessageName = 255;

struct WireMessage {
  uint32_t magic;
  uint32_t size;  // of the whole datagram
  uint32_t hwnd;
  uint32_t msg;
  uint64_t wParam;
  uint64_t lParam;
  uint32_t payloadSize;
  uint32_t senderPid;
};
static_assert(sizeof(WireMessage) == 40);
static_assert(offsetof(WireMessage, wParam) == 16 && offsetof(WireMessage, payloadSize) == 32);

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string windows_dir() {
  static const std::string* const dir = new std::string([] {
    std::string d = detail::runtime_dir() + "/windows";
    detail::make_dirs(d, 0700);
    return d;
  }());
  return *dir;
}

std::string socket_path(uint32_t token) {
  char name[16];
  snprintf(name, sizeof name, "/%08X", token);
  return windows_dir() + name;
}

bool make_address(const std::string& path, sockaddr_un* addr) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  memcpy(addr->sun_path, path.c_str(), path.size());
  return true;
}

bool token_of(HWND hwnd, uint32_t* token) {
  auto v = reinterpret_cast<uintptr_t>(hwnd);
  if (v < kFirstToken || v > 0xFFFFFFFFu) return false;
  *token = static_cast<uint32_t>(v);
  return true;
}

HWND hwnd_of(uint32_t token) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(token)); }

void remove_if_socket(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
}

// Connects to a window's socket: 0 (with *out owning the connection), or the errno (ENOENT,
// ECONNREFUSED, EAGAIN for a full queue).
int connect_window(uint32_t token, std::unique_ptr<Fd>* out) {
  std::string path = socket_path(token);
  sockaddr_un addr;
  if (!make_address(path, &addr)) return ENAMETOOLONG;
  auto fd = std::make_unique<Fd>(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd->get() < 0) return errno;
  if (connect(fd->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    if (e == ECONNREFUSED) remove_if_socket(path);
    return e;
  }
  *out = std::move(fd);
  return 0;
}

// The datagram for a message; false (ERROR_INVALID_PARAMETER) for a device record that is not one.
bool build_wire(uint32_t token, UINT msg, WPARAM wParam, LPARAM lParam, std::vector<unsigned char>* out) {
  WireMessage m{};
  m.magic = kWireMagic;
  m.hwnd = token;
  m.msg = msg;
  m.wParam = static_cast<uint64_t>(wParam);
  m.lParam = static_cast<uint64_t>(lParam);
  m.senderPid = static_cast<uint32_t>(getpid());
  const unsigned char* payload = nullptr;
  if (msg == WM_DEVICECHANGE && wParam >= DBT_DEVICEARRIVAL && wParam <= DBT_CUSTOMEVENT && lParam != 0) {
    auto* hdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if (hdr->dbch_size < sizeof(DEV_BROADCAST_HDR) || hdr->dbch_size > kMaxPayload) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    m.payloadSize = hdr->dbch_size;
    payload = reinterpret_cast<const unsigned char*>(hdr);
  }
  m.size = static_cast<uint32_t>(sizeof m + m.payloadSize);
  out->resize(m.size);
  memcpy(out->data(), &m, sizeof m);
  if (payload) memcpy(out->data() + sizeof m, payload, m.payloadSize);
  return true;
}

// 0, or the errno of the failed connection or send.
int send_wire(uint32_t token, const std::vector<unsigned char>& wire) {
  std::unique_ptr<Fd> fd;
  if (int e = connect_window(token, &fd)) return e;
  if (send(fd->get(), wire.data(), wire.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(wire.size()))
    return errno ? errno : EIO;
  return 0;
}

DWORD post_error(int e) {
  switch (e) {
    case ENOENT:
    case ECONNREFUSED:
    case ENOTSOCK: return ERROR_INVALID_WINDOW_HANDLE;
    case EAGAIN: return ERROR_NOT_ENOUGH_QUOTA;
    default: return ErrnoToWin32(e);
  }
}

// ---- Window tokens ------------------------------------------------------------

bool allocate_token(uint32_t* token) {
  std::string counter = detail::runtime_dir() + "/windows.next";
  int fd = open(counter.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  Fd guard(fd);
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      SetLastErrorFromErrno(errno);
      return false;
    }
  }
  uint32_t next = 0;
  if (pread(fd, &next, sizeof next, 0) != sizeof next || next < kFirstToken) next = kFirstToken;
  // Skip tokens whose socket is still there (a counter that wrapped, or a reset counter file).
  struct stat st;
  int tries = 0;
  while (lstat(socket_path(next).c_str(), &st) == 0 && ++tries < 100000) next = next == 0xFFFFFFFFu ? kFirstToken : next + 1;
  *token = next;
  uint32_t after = next == 0xFFFFFFFFu ? kFirstToken : next + 1;
  bool ok = pwrite(fd, &after, sizeof after, 0) == sizeof after;
  flock(fd, LOCK_UN);
  if (!ok) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

// ---- The receiving side -----------------------------------------------------------

struct Window {
  uint32_t token = 0;
  int fd = -1;
  detail::MessageDelivery deliver;
  std::mutex deliverLock;  // held while deliver runs, so destruction can wait it out
  bool alive = true;
  ~Window() {
    if (fd >= 0) close(fd);
  }
};

struct Receiver {
  std::mutex lock;
  std::map<uint32_t, std::shared_ptr<Window>> windows;
  int epoll = -1;
  std::thread::id threadId;
  bool started = false;
};

Receiver& receiver() {
  static Receiver* r = new Receiver;  // never destroyed: the thread runs until the process ends
  return *r;
}

void handle_connection(Window& window, int conn) {
  timeval tv{2, 0};  // a poster that died between connect and send must not stall the thread
  setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  alignas(8) unsigned char buf[sizeof(WireMessage) + kMaxPayload + 8];
  ssize_t n = recv(conn, buf, sizeof buf, 0);
  if (n < static_cast<ssize_t>(sizeof(WireMessage))) return;
  WireMessage m;
  memcpy(&m, buf, sizeof m);
  if (m.magic != kWireMagic || m.size != static_cast<uint32_t>(n) || m.payloadSize > kMaxPayload ||
      m.size != sizeof m + m.payloadSize || m.hwnd != window.token)
    return;
  alignas(8) unsigned char payload[kMaxPayload];
  LPARAM lParam = static_cast<LPARAM>(m.lParam);
  if (m.payloadSize) {
    memcpy(payload, buf + sizeof m, m.payloadSize);
    lParam = reinterpret_cast<LPARAM>(payload);
  }
  std::lock_guard g(window.deliverLock);
  if (!window.alive) return;
  try {
    window.deliver(hwnd_of(m.hwnd), m.msg, static_cast<WPARAM>(m.wParam), lParam);
  } catch (...) {
  }
}

void receiver_loop() {
  Receiver& r = receiver();
  epoll_event events[16];
  while (true) {
    int n = epoll_wait(r.epoll, events, 16, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<Window> window;
      {
        std::lock_guard g(r.lock);
        auto it = r.windows.find(static_cast<uint32_t>(events[i].data.u64));
        if (it == r.windows.end()) continue;
        window = it->second;
      }
      // A bounded batch per wake keeps the windows of a process fair to each other.
      for (int k = 0; k < 64; ++k) {
        int conn = accept4(window->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) break;
        handle_connection(*window, conn);
        close(conn);
      }
    }
  }
}

bool start_receiver() {
  Receiver& r = receiver();
  if (r.started) return true;
  r.epoll = epoll_create1(EPOLL_CLOEXEC);
  if (r.epoll < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  try {
    std::thread t(receiver_loop);
    r.threadId = t.get_id();
    t.detach();
  } catch (...) {
    close(r.epoll);
    r.epoll = -1;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  r.started = true;
  return true;
}

// ---- Registered messages -------------------------------------------------------------

std::mutex& registered_lock() {
  static std::mutex m;
  return m;
}
std::map<std::u16string, UINT>& registered_cache() {
  static auto* m = new std::map<std::u16string, UINT>;
  return *m;
}

}  // namespace

UINT RegisterWindowMessageW(LPCWSTR name) {
  size_t len = name ? wcslen(name) : 0;
  if (len == 0 || len > kMaxMessageName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string key = ToUpper(std::u16string_view(name, len));
  std::lock_guard g(registered_lock());
  if (auto it = registered_cache().find(key); it != registered_cache().end()) return it->second;

  std::string path = detail::runtime_dir() + "/wndmsg.tbl";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  Fd guard(fd);
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      SetLastErrorFromErrno(errno);
      return 0;
    }
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  std::vector<unsigned char> data(static_cast<size_t>(st.st_size));
  ssize_t got = data.empty() ? 0 : pread(fd, data.data(), data.size(), 0);
  if (got < 0) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  data.resize(static_cast<size_t>(got));
  // Every complete record counts; a torn or damaged tail (a writer that died) is overwritten.
  size_t pos = 0;
  UINT index = 0;
  UINT found = 0;
  while (pos + 2 <= data.size()) {
    uint16_t n;
    memcpy(&n, data.data() + pos, 2);
    if (n == 0 || n > kMaxMessageName || pos + 2 + 2u * n > data.size()) break;
    std::u16string entry(n, u'\0');
    memcpy(entry.data(), data.data() + pos + 2, 2u * n);
    UINT id = kFirstRegisteredMessage + index;
    registered_cache()[ToUpper(entry)] = id;
    if (!found && EqualsNoCase(entry, key)) found = id;
    pos += 2 + 2u * n;
    ++index;
  }
  if (found) return found;
  if (kFirstRegisteredMessage + index > 0xFFFF) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  std::vector<unsigned char> record(2 + 2 * len);
  auto n16 = static_cast<uint16_t>(len);
  memcpy(record.data(), &n16, 2);
  memcpy(record.data() + 2, name, 2 * len);
  if (pwrite(fd, record.data(), record.size(), static_cast<off_t>(pos)) != static_cast<ssize_t>(record.size()) ||
      ftruncate(fd, static_cast<off_t>(pos + record.size())) != 0) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  UINT id = kFirstRegisteredMessage + index;
  registered_cache()[key] = id;
  return id;
}

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  uint32_t token;
  if (!token_of(hwnd, &token)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  std::vector<unsigned char> wire;
  if (!build_wire(token, msg, wParam, lParam, &wire)) return FALSE;
  if (int e = send_wire(token, wire)) {
    SetLastError(post_error(e));
    return FALSE;
  }
  return TRUE;
}

LONG BroadcastSystemMessageW(DWORD flags, LPDWORD recipients, UINT msg, WPARAM wParam, LPARAM lParam) {
  DWORD to = recipients ? *recipients : BSM_ALLCOMPONENTS;
  if (to != BSM_ALLCOMPONENTS && !(to & (BSM_APPLICATIONS | BSM_ALLDESKTOPS))) return 1;
  std::vector<unsigned char> wire;
  if (!build_wire(0, msg, wParam, lParam, &wire)) return -1;
  std::vector<uint32_t> own;
  if (flags & BSF_IGNORECURRENTTASK) {
    std::lock_guard g(receiver().lock);
    for (const auto& [token, w] : receiver().windows) own.push_back(token);
  }
  std::vector<uint32_t> tokens;
  if (DIR* d = opendir(windows_dir().c_str())) {
    while (dirent* e = readdir(d)) {
      if (strlen(e->d_name) != 8) continue;
      char* end = nullptr;
      unsigned long v = strtoul(e->d_name, &end, 16);
      if (*end || v < kFirstToken || v > 0xFFFFFFFFul) continue;
      tokens.push_back(static_cast<uint32_t>(v));
    }
    closedir(d);
  }
  for (uint32_t token : tokens) {
    if (std::find(own.begin(), own.end(), token) != own.end()) continue;
    WireMessage m;
    memcpy(&m, wire.data(), sizeof m);
    m.hwnd = token;
    memcpy(wire.data(), &m, sizeof m);
    send_wire(token, wire);  // a gone window's socket is removed on the way; a full one misses it
  }
  return 1;
}

BOOL IsWindow(HWND hwnd) {
  uint32_t token;
  if (!token_of(hwnd, &token)) return FALSE;
  std::unique_ptr<Fd> fd;
  int e = connect_window(token, &fd);
  return e == 0 || e == EAGAIN ? TRUE : FALSE;
}

namespace detail {

HWND create_message_window(MessageDelivery deliver) {
  if (!deliver) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Receiver& r = receiver();
  std::lock_guard g(r.lock);
  if (!start_receiver()) return nullptr;
  uint32_t token;
  if (!allocate_token(&token)) return nullptr;
  std::string path = socket_path(token);
  std::string temp = windows_dir() + "/.new-" + std::to_string(token);
  sockaddr_un addr;
  if (!make_address(path, &addr) || !make_address(temp, &addr)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  auto window = std::make_shared<Window>();
  window->token = token;
  window->deliver = std::move(deliver);
  window->fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (window->fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  unlink(temp.c_str());
  if (bind(window->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(window->fd, kBacklog) != 0 ||
      rename(temp.c_str(), path.c_str()) != 0) {
    SetLastErrorFromErrno(errno);
    unlink(temp.c_str());
    return nullptr;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = token;
  if (epoll_ctl(r.epoll, EPOLL_CTL_ADD, window->fd, &ev) != 0) {
    SetLastErrorFromErrno(errno);
    unlink(path.c_str());
    return nullptr;
  }
  r.windows[token] = std::move(window);
  return hwnd_of(token);
}

BOOL destroy_message_window(HWND hwnd) {
  uint32_t token;
  std::shared_ptr<Window> window;
  Receiver& r = receiver();
  {
    std::lock_guard g(r.lock);
    auto it = token_of(hwnd, &token) ? r.windows.find(token) : r.windows.end();
    if (it == r.windows.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    window = std::move(it->second);
    r.windows.erase(it);
    epoll_ctl(r.epoll, EPOLL_CTL_DEL, window->fd, nullptr);
    unlink(socket_path(token).c_str());
  }
  if (std::this_thread::get_id() == r.threadId) {
    window->alive = false;  // called from deliver: the thread holds deliverLock already
  } else {
    std::lock_guard g(window->deliverLock);
    window->alive = false;
  }
  return TRUE;
}

}  // namespace detail

}  // namespace win
