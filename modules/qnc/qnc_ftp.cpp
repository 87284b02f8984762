// The FTP client: the size and stamp through libcurl, then a control connection of our own on
// which every transfer is a REST and a RETR over a passive data connection. A read that
// continues at the data position keeps receiving on the open data connection.
//
// Replies are read whole (CRLF lines, "123-" ... "123 " multi-line forms). A RETR's final reply
// (226, or 426/451 when we dropped the data connection) may arrive at any time; it is taken
// whenever it shows up, so it is never mistaken for the answer to a later command.
#include "qnc_transport.h"

#include "qnc_curl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace NQNC {

namespace {

// Socket errors as the system's Winsock codes, as HRESULTs.
HRESULT SocketError(int err) {
  switch (err) {
    case EAGAIN: case ETIMEDOUT: return HRESULT_FROM_WIN32(10060);  // WSAETIMEDOUT
    case ECONNREFUSED: return HRESULT_FROM_WIN32(10061);
    case ECONNRESET: case EPIPE: return HRESULT_FROM_WIN32(10054);
    default: return HRESULT_FROM_WIN32(10053);  // WSAECONNABORTED
  }
}

// Connects within 'ms' and leaves the socket blocking with receive and send time-outs of 'ms';
// the socket or -1 with errno set.
int ConnectTo(const sockaddr* addr, socklen_t length, ULONG ms) {
  int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, addr, length) != 0) {
    int err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int r = poll(&p, 1, static_cast<int>(ms));
      socklen_t el = sizeof err;
      err = 0;
      if (r <= 0) err = ETIMEDOUT;
      else getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    }
    if (err) {
      close(fd);
      errno = err;
      return -1;
    }
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// The path as a URL path for libcurl: every byte but unreserved ones and '/' as %XX.
std::string EncodePath(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

bool IsCompletion(int code) { return code == 226 || code == 426 || code == 451 || code == 250; }

}  // namespace

CQncFtpClient::~CQncFtpClient() {
  if (data_ >= 0) close(data_);
  if (control_ >= 0) close(control_);
}

HRESULT CQncFtpClient::QuerySize(const QncUrl& url) {
  static std::once_flag once;
  std::call_once(once, [] { Curl().curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = Curl().curl_easy_init();
  if (!h) return E_OUTOFMEMORY;
  std::string target = "ftp://" + url.host + ":" + std::to_string(url.port) + "/" + EncodePath(path_);
  Curl().curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  Curl().curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "ftp");
  Curl().curl_easy_setopt(h, CURLOPT_USERNAME, url.user.c_str());
  Curl().curl_easy_setopt(h, CURLOPT_PASSWORD, url.password.c_str());
  Curl().curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  Curl().curl_easy_setopt(h, CURLOPT_FILETIME, 1L);
  Curl().curl_easy_setopt(h, CURLOPT_FTP_USE_EPSV, 0L);
  // The same path as the RETR that follows, sent whole from the login folder.
  Curl().curl_easy_setopt(h, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
  // Transfers go straight to the server, so the size query does too.
  Curl().curl_easy_setopt(h, CURLOPT_PROXY, "");
  Curl().curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs));
  Curl().curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  Curl().curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>((receiveMs + 999) / 1000));
  Curl().curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The size and date come as header lines: nothing of them goes to standard output.
  auto discard = +[](char*, size_t size, size_t count, void*) -> size_t { return size * count; };
  Curl().curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  Curl().curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, discard);
  CURLcode rc = Curl().curl_easy_perform(h);
  curl_off_t size = -1, filetime = -1;
  Curl().curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
  Curl().curl_easy_getinfo(h, CURLINFO_FILETIME_T, &filetime);
  Curl().curl_easy_cleanup(h);
  if (rc == CURLE_LOGIN_DENIED) {
    errorCode = ERR_QNC_FTP_PASSWORD_ERROR;
    return E_FAIL;
  }
  if (rc != CURLE_OK) return rc == CURLE_OPERATION_TIMEDOUT ? HRESULT_FROM_WIN32(12002) : HRESULT_FROM_WIN32(12003);
  if (size <= 0) {
    errorCode = ERR_QNC_GET_FILE_SIZE_FAILD;
    return E_FAIL;
  }
  remoteSize = static_cast<ULONGLONG>(size);
  // The directory entry's bytes 24..31: the high halves of the write time and of the size.
  ULONGLONG ft = filetime >= 0 ? (static_cast<ULONGLONG>(filetime) + 11644473600ull) * 10000000ull : 0;
  remoteStamp = (ft >> 32) | ((remoteSize >> 32) << 32);
  return S_OK;
}

HRESULT CQncFtpClient::Send(const std::string& line) {
  std::string wire = line + "\r\n";  // no space before CRLF: servers take it into the argument
  size_t at = 0;
  while (at < wire.size()) {
    ssize_t n = send(control_, wire.data() + at, wire.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return SocketError(n < 0 ? errno : ECONNRESET);
    at += static_cast<size_t>(n);
  }
  return S_OK;
}

HRESULT CQncFtpClient::ReadReply(Reply* reply) {
  reply->code = 0;
  reply->text.clear();
  std::string code;
  for (;;) {
    size_t eol = pending_.find("\r\n");
    if (eol == std::string::npos) eol = pending_.find('\n');
    if (eol != std::string::npos) {
      std::string line = pending_.substr(0, eol);
      pending_.erase(0, pending_[eol] == '\r' ? eol + 2 : eol + 1);
      reply->text += line + "\n";
      bool numbered = line.size() >= 4 && isdigit(static_cast<unsigned char>(line[0])) &&
                      isdigit(static_cast<unsigned char>(line[1])) && isdigit(static_cast<unsigned char>(line[2]));
      if (code.empty()) {
        if (!numbered) continue;
        code = line.substr(0, 3);
        if (line[3] == '-') continue;
        reply->code = std::stoi(code);
        return S_OK;
      }
      if (numbered && line.compare(0, 3, code) == 0 && line[3] == ' ') {
        reply->code = std::stoi(code);
        return S_OK;
      }
      continue;
    }
    if (pending_.size() > 65536) return HRESULT_FROM_WIN32(10053);
    char buf[512];
    ssize_t n = recv(control_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SocketError(errno);
    if (n == 0) return SocketError(ECONNRESET);
    pending_.append(buf, static_cast<size_t>(n));
  }
}

HRESULT CQncFtpClient::Command(const std::string& line, Reply* reply) {
  HRESULT hr = Send(line);
  if (hr != S_OK) return hr;
  for (;;) {
    hr = ReadReply(reply);
    if (hr != S_OK) return hr;
    if (awaitingCompletion_ && IsCompletion(reply->code)) {
      awaitingCompletion_ = false;  // the earlier transfer's end, not this command's answer
      continue;
    }
    return S_OK;
  }
}

HRESULT CQncFtpClient::EndTransfer() {
  if (data_ >= 0) {
    close(data_);
    data_ = -1;
  }
  dataPos_ = ~0ull;
  while (awaitingCompletion_) {
    Reply r;
    if (ReadReply(&r) != S_OK) return S_OK;  // the next command finds out
    if (r.code >= 200) awaitingCompletion_ = false;
  }
  return S_OK;
}

HRESULT CQncFtpClient::Connect(const QncUrl& url) {
  errorCode = 0;
  path_ = DecodeFtpPath(url.path);
  if (path_.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    errorCode = ERR_QNC_URL_NOT_SUPPORT;
    return E_FAIL;
  }
  HRESULT hr = QuerySize(url);
  if (hr != S_OK) return hr;
  url_ = url;
  return LogIn(url);
}

HRESULT CQncFtpClient::Reconnect() {
  if (data_ >= 0) close(data_);
  if (control_ >= 0) close(control_);
  data_ = control_ = -1;
  pending_.clear();
  awaitingCompletion_ = false;
  dataPos_ = ~0ull;
  return LogIn(url_);
}

HRESULT CQncFtpClient::LogIn(const QncUrl& url) {
  HRESULT hr;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(url.host.c_str(), std::to_string(url.port).c_str(), &hints, &list) != 0 || !list)
    return HRESULT_FROM_WIN32(11001);  // WSAHOST_NOT_FOUND
  int err = ECONNREFUSED;
  for (addrinfo* a = list; a && control_ < 0; a = a->ai_next) {
    control_ = ConnectTo(a->ai_addr, a->ai_addrlen, connectMs);
    if (control_ < 0) err = errno;
  }
  freeaddrinfo(list);
  if (control_ < 0) return SocketError(err);
  {
    timeval tv{static_cast<time_t>(receiveMs / 1000), static_cast<suseconds_t>((receiveMs % 1000) * 1000)};
    setsockopt(control_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  peerLength_ = sizeof peer_;
  getpeername(control_, reinterpret_cast<sockaddr*>(&peer_), &peerLength_);

  Reply r;
  do {
    hr = ReadReply(&r);
    if (hr != S_OK) return hr;
  } while (r.code >= 100 && r.code < 200);
  if (r.code != 220) return HRESULT_FROM_WIN32(12003);  // ERROR_INTERNET_EXTENDED_ERROR
  hr = Command("USER " + url.user, &r);
  if (hr != S_OK) return hr;
  if (r.code == 331) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      hr = Command("PASS " + url.password, &r);
      if (hr != S_OK || r.code == 230) break;
    }
    if (hr != S_OK || r.code != 230) {
      errorCode = ERR_QNC_FTP_PASSWORD_ERROR;
      return E_FAIL;
    }
  } else if (r.code == 530) {
    errorCode = ERR_QNC_FTP_PASSWORD_ERROR;
    return E_FAIL;
  } else if (r.code != 230) {
    return HRESULT_FROM_WIN32(12003);
  }
  // Binary first: servers refuse REST in ASCII mode.
  hr = Command("TYPE I", &r);
  if (hr != S_OK) return hr;
  hr = Command("REST 10", &r);
  if (hr != S_OK) return hr;
  if (r.code != 350) {
    errorCode = ERR_QNC_SERVER_NOT_SUPPORT;
    return E_FAIL;
  }
  return S_OK;
}

HRESULT CQncFtpClient::OpenData(const Reply& pasv) {
  size_t open = pasv.text.find('(');
  if (open == std::string::npos) return S_FALSE;
  int h[4], p1, p2;
  if (sscanf(pasv.text.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h[0], &h[1], &h[2], &h[3], &p1, &p2) != 6 || p1 < 0 ||
      p1 > 255 || p2 < 0 || p2 > 255)
    return S_FALSE;
  // The data connection goes to the server we logged in to, whatever address the reply names.
  sockaddr_storage addr = peer_;
  USHORT port = htons(static_cast<USHORT>(p1 * 256 + p2));
  if (addr.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&addr)->sin_port = port;
  else if (addr.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = port;
  else return S_FALSE;
  data_ = ConnectTo(reinterpret_cast<sockaddr*>(&addr), peerLength_, receiveMs);
  if (data_ < 0) return SocketError(errno);
  return S_OK;
}

HRESULT CQncFtpClient::StartTransfer(ULONGLONG offset) {
  EndTransfer();
  if (control_ < 0) return HRESULT_FROM_WIN32(10053);
  Reply r;
  HRESULT hr = Command("TYPE I", &r);
  if (hr != S_OK) return hr;
  if (r.code == 421) return HRESULT_FROM_WIN32(10053);  // the server closes the session
  hr = Command("REST " + std::to_string(offset), &r);
  if (hr != S_OK) return hr;
  if (r.code != 350) return S_FALSE;
  hr = Command("PASV", &r);
  if (hr != S_OK) return hr;
  hr = OpenData(r);
  if (hr != S_OK) return hr;
  hr = Command("RETR " + path_, &r);
  if (hr != S_OK) return hr;
  ++transferCount;
  if (r.code >= 400) {
    EndTransfer();
    return S_FALSE;
  }
  awaitingCompletion_ = r.code < 200;  // 150: the final reply comes when the data ends
  dataPos_ = offset;
  return S_OK;
}

HRESULT CQncFtpClient::ReadRange(ULONGLONG offset, ULONG length, void* buffer, ULONG* received) {
  *received = 0;
  if (remoteSize == 0) return S_FALSE;
  if (length == 0 || offset >= remoteSize) return S_OK;
  if (!buffer) return E_INVALIDARG;
  if (length > remoteSize - offset) length = static_cast<ULONG>(remoteSize - offset);
  if (data_ < 0 || dataPos_ != offset) {
    HRESULT hr = StartTransfer(offset);
    // A connection the server closed (it restarted, or timed the session out) is made anew once.
    if (FAILED(hr) && Reconnect() == S_OK)
      hr = StartTransfer(offset);
    if (hr != S_OK) return hr;
  }
  BYTE* p = static_cast<BYTE*>(buffer);
  ULONG got = 0;
  while (got < length) {
    ssize_t n = recv(data_, p + got, length - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      HRESULT hr = SocketError(errno);
      EndTransfer();
      return hr;
    }
    if (n == 0) {
      // The server ended the data early: what arrived is the answer; the next read starts anew.
      dataPos_ += got;
      *received = got;
      EndTransfer();
      return S_OK;
    }
    got += static_cast<ULONG>(n);
  }
  dataPos_ += got;
  *received = got;
  return S_OK;
}

}  // namespace NQNC
