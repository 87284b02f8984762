// Sizes of remote sources, for the size column of the mapped-drives list. The requests go
// through the remote transport's libcurl calls (loaded with the first use); each query has a
// session of its own, so queries on different threads share nothing.
#include "calvoro.h"

#include <qnc_curl.h>
#include <win/string.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace calvoro {

namespace {

using NQNC::Curl;

class CInternetException {
 public:
  CInternetException(int error, const char* pattern, ...) __attribute__((format(printf, 3, 4))) : error_(error) {
    char text[600];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof(text), pattern, args);
    va_end(args);
    message_ = text;
    response_ = error ? std::string("error ") + std::to_string(error) : "Unknown error";
  }
  const std::string& Message() const { return message_; }
  int Error() const { return error_; }
  const std::string& Response() const { return response_; }

 private:
  int error_;
  std::string message_, response_;
};

// One libcurl handle; closing the object closes the handle.
class CInternetHandle {
 public:
  CInternetHandle() = default;
  CInternetHandle(const CInternetHandle&) = delete;
  CInternetHandle& operator=(const CInternetHandle&) = delete;
  ~CInternetHandle() { Close(); }
  void Close() {
    if (handle_) Curl().curl_easy_cleanup(handle_);
    handle_ = nullptr;
  }
  CURL* Get() const { return handle_; }

 protected:
  CURL* handle_ = nullptr;
};

// The library set up once per process; the agent name is the program's file name.
class CInternetSession {
 public:
  CInternetSession() {
    static std::once_flag once;
    static CURLcode init = CURLE_OK;
    std::call_once(once, [] { init = Curl().curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init != CURLE_OK) throw CInternetException(init, "Failed to open an internet session");
    WCHAR path[MAX_PATH] = {};
    std::u16string name(path, GetModuleFileNameW(nullptr, path, MAX_PATH));
    name = name.substr(name.find_last_of(u'\\') + 1);
    agent_ = Utf16ToUtf8(name.substr(0, name.find_last_of(u'.')));
  }
  const std::string& Agent() const { return agent_; }

 private:
  std::string agent_;
};

// A request for the URL's headers only; the proxy comes from the environment as for any
// libcurl client (http_proxy, ftp_proxy, no_proxy).
class CUrlFile : public CInternetHandle {
 protected:
  CUrlFile(const std::string& url, const CInternetSession& session, const char* protocols) {
    handle_ = Curl().curl_easy_init();
    if (!handle_) throw CInternetException(0, "Failed to open url (%s)", url.c_str());
    Curl().curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    Curl().curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, protocols);
    Curl().curl_easy_setopt(handle_, CURLOPT_USERAGENT, session.Agent().c_str());
    Curl().curl_easy_setopt(handle_, CURLOPT_NOBODY, 1L);
    Curl().curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    Curl().curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, 30L);
    Curl().curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    Curl().curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, 30L);
    auto discard = +[](char*, size_t size, size_t count, void*) -> size_t { return size * count; };
    Curl().curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, discard);
    Curl().curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, discard);
  }
  CURLcode Perform() { return Curl().curl_easy_perform(handle_); }
};

class CHttpFile : public CUrlFile {
 public:
  CHttpFile(const std::string& url, const CInternetSession& session) : CUrlFile(url, session, "http,https") {
    Curl().curl_easy_setopt(handle_, CURLOPT_TCP_KEEPALIVE, 1L);
    Curl().curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
    Curl().curl_easy_setopt(handle_, CURLOPT_MAXREDIRS, 10L);
    CURLcode rc = Perform();
    long status = 0;
    Curl().curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status >= 400) throw CInternetException(rc, "Failed to open http url (%s)", url.c_str());
  }
};

class CFtpFile : public CUrlFile {
 public:
  CFtpFile(const std::string& url, const CInternetSession& session) : CUrlFile(url, session, "ftp") {
    // Passive: the data connection is opened from this side.
    Curl().curl_easy_setopt(handle_, CURLOPT_FTPPORT, static_cast<const char*>(nullptr));
    Curl().curl_easy_setopt(handle_, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    if (CURLcode rc = Perform(); rc != CURLE_OK)
      throw CInternetException(rc, "Failed to open ftp url (%s)", url.c_str());
  }
};

// The length the server reported, or -1.
curl_off_t reported_length(const CInternetHandle& file) {
  curl_off_t length = -1;
  if (Curl().curl_easy_getinfo(file.Get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return -1;
  return length;
}

}  // namespace

int QueryHttpFileSize(const std::u16string& url, uint64_t* size) {
  try {
    CInternetSession session;
    CHttpFile file(Utf16ToUtf8(url), session);
    curl_off_t length = reported_length(file);
    if (length < 0) return 0;  // no Content-Length
    *size = static_cast<uint64_t>(length);
    return 1;
  } catch (const CInternetException&) {
    return 0;  // unknown size; nothing is shown
  }
}

int QueryFtpFileSize(const std::u16string& url, uint64_t* size) {
  try {
    CInternetSession session;
    CFtpFile file(Utf16ToUtf8(url), session);
    curl_off_t length = reported_length(file);
    if (length < 0) throw CInternetException(0, "Failed to query ftp size (%s)", Utf16ToUtf8(url).c_str());
    *size = static_cast<uint64_t>(length);
    return 1;
  } catch (const CInternetException&) {
    return 0;  // unknown size; nothing is shown
  }
}

int QueryRemoteFileSize(const std::u16string& path, uint64_t* size) {
  std::u16string head = path.substr(0, 5);
  for (auto& c : head)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  if (head == u"http:") return QueryHttpFileSize(path, size);
  if (head.compare(0, 4, u"ftp:") == 0) return QueryFtpFileSize(path, size);
  return 0;
}

}  // namespace calvoro
