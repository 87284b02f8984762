// The network side of the remote-file cache: the URL of a remote file, an HTTP client over
// libcurl and an FTP client over plain sockets (size query through libcurl). Everything is
// synchronous and runs under the cache file's lock; each client keeps at most one transfer open
// so that a read continuing where the previous one ended streams over the same transfer.
//
// URL edge cases (mirrored by the tests): "HTTP://HOST/a.quz" is accepted; "http://host" (no
// path), "gopher://host/a", "http://host:12345678901/a" are not; "ftp://u:p@host/a%20b" logs in
// as u and retrieves "a b"; "ftp://u@host/a" (a stored cache URL) logs in as u with the filler
// password; a decoded FTP path or a user or password with CR, LF or NUL is refused.
#pragma once

#include "jxmodule.h"

#include <win/time.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

typedef void CURL;
typedef void CURLM;
struct curl_slist;

namespace NQNC {

using namespace NQVModule;

struct QncUrl {
  ULONG protocol = 0;  // 0 HTTP, 1 FTP
  std::string host, path;  // UTF-8; the path as written, without its leading slashes
  std::string user = "anonymous";
  std::string password = "-";  // filler sent for anonymous logins
  bool hasUser = false, hasPassword = false;
  USHORT port = 80;
};

// S_OK, or ERR_QNC_URL_NOT_SUPPORT when the URL is not one of ours.
HRESULT ParseQncUrl(const std::u16string& url, QncUrl* out);
// The URL with an FTP password left out ("ftp://u:p@h/a" -> "ftp://u@h/a"); others unchanged.
std::u16string UrlWithoutPassword(const std::u16string& url);
// An FTP path decoded: "%41" a byte, '+' a space, '%' without two hex digits dropped.
std::string DecodeFtpPath(const std::string& path);

class CQncHttpClient {
 public:
  CQncHttpClient();
  ~CQncHttpClient();
  CQncHttpClient(const CQncHttpClient&) = delete;
  CQncHttpClient& operator=(const CQncHttpClient&) = delete;

  HRESULT Connect(const QncUrl& url, const std::string& referer);
  HRESULT ReadRange(ULONGLONG offset, ULONG length, void* buffer, ULONG* received);

  HRESULT errorCode = 0;
  ULONGLONG remoteSize = 0;
  SYSTEMTIME lastModified{};
  ULONG stallMs = 30000;    // no byte for this long fails a read
  ULONG connectMs = 30000;
  ULONG requestCount = 0;   // range requests opened (tests)

 private:
  CURL* NewHandle(bool probe);
  void CloseRequest();
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnWrite(char* data, size_t size, size_t count, void* self);
  static size_t OnProbeWrite(char* data, size_t size, size_t count, void* self);
  bool RangeAccepted();

  std::string url_, referer_;
  CURLM* multi_ = nullptr;
  CURL* request_ = nullptr;
  curl_slist* headers_ = nullptr;
  ULONGLONG position_ = ~0ull;  // the remote offset the open request delivers next
  ULONGLONG requestOffset_ = 0;
  bool ended_ = false, checked_ = false, refused_ = false, paused_ = false, gotBytes_ = false;
  int result_ = 0;
  std::string contentRange_, lastModifiedText_;
  std::string surplus_;
  size_t surplusAt_ = 0;
  BYTE* dest_ = nullptr;
  ULONG want_ = 0, filled_ = 0;
};

class CQncFtpClient {
 public:
  CQncFtpClient() = default;
  ~CQncFtpClient();
  CQncFtpClient(const CQncFtpClient&) = delete;
  CQncFtpClient& operator=(const CQncFtpClient&) = delete;

  HRESULT Connect(const QncUrl& url);
  HRESULT ReadRange(ULONGLONG offset, ULONG length, void* buffer, ULONG* received);

  HRESULT errorCode = 0;
  ULONGLONG remoteSize = 0;
  ULONGLONG remoteStamp = 0;
  ULONG receiveMs = 30000;
  ULONG connectMs = 30000;
  ULONG transferCount = 0;  // RETR commands sent (tests)

 private:
  struct Reply {
    int code = 0;
    std::string text;
  };
  HRESULT QuerySize(const QncUrl& url);
  HRESULT Send(const std::string& line);
  HRESULT ReadReply(Reply* reply);
  HRESULT Command(const std::string& line, Reply* reply);
  HRESULT EndTransfer();
  HRESULT OpenData(const Reply& pasv);
  // The control connection and login of Connect, after the size is known.
  HRESULT LogIn(const QncUrl& url);
  // REST, PASV and RETR for a transfer from offset.
  HRESULT StartTransfer(ULONGLONG offset);
  // Drops both connections and logs in anew (a server that restarted closed them).
  HRESULT Reconnect();

  QncUrl url_;
  int control_ = -1, data_ = -1;
  sockaddr_storage peer_{};
  socklen_t peerLength_ = 0;
  std::string path_;     // decoded
  std::string pending_;  // control bytes received and not yet taken
  bool awaitingCompletion_ = false;  // a RETR whose final reply has not been read
  ULONGLONG dataPos_ = ~0ull;
};

class CQncTransport {
 public:
  HRESULT Connect(const WCHAR* url);
  HRESULT GetRemoteSize(ULONGLONG* size);
  HRESULT GetRemoteStamp(ULONGLONG* stamp);
  HRESULT ReadRange(ULONGLONG offset, ULONG length, void* buffer, ULONG* received);
  // Reads until 'length' bytes arrived or the transfer ended; *received the count.
  HRESULT ReadFully(ULONGLONG offset, ULONG length, void* buffer, ULONG* received);

  CQncHttpClient http;
  CQncFtpClient ftp;
  HRESULT errorCode = 0;
  QncUrl url;
  bool connected = false;
};

}  // namespace NQNC
