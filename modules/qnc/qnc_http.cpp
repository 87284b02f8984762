// The HTTP client: a probe for the size and date, then range requests kept open between reads.
// One easy handle lives in a multi handle; its write callback fills the caller's buffer, keeps
// what does not fit, and pauses once the buffer is full, so the next read at the stream
// position resumes the same response instead of sending a new request.
#include "qnc_transport.h"

#include "qnc_curl.h"

#include <chrono>
#include <cstring>
#include <mutex>

namespace NQNC {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { Curl().curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Bytes a URL must not carry raw (spaces, controls, non-ASCII) as %XX; the rest as written.
std::string EscapeForUrl(const std::string& s) {
  // Bytes up to space and from 0x7F up, plus the listed unsafe characters, become uppercase %XX.
  // '%', '?' and '#' pass unchanged, so a path that is already escaped, or one with a query, stays
  // as written. For example, "a b" becomes "a%20b".
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The system errors of the internet functions, as HRESULTs.
HRESULT CurlError(int code) {
  // Maps curl results onto the WinINet error numbers. Any result not listed becomes connection
  // aborted.
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HRESULT_FROM_WIN32(12002);  // ERROR_INTERNET_TIMEOUT
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HRESULT_FROM_WIN32(12007);  // ERROR_INTERNET_NAME_NOT_RESOLVED
    case CURLE_COULDNT_CONNECT: return HRESULT_FROM_WIN32(12029);        // ERROR_INTERNET_CANNOT_CONNECT
    case CURLE_TOO_MANY_REDIRECTS: return HRESULT_FROM_WIN32(12156);     // ERROR_HTTP_REDIRECT_FAILED
    default: return HRESULT_FROM_WIN32(12030);                           // ERROR_INTERNET_CONNECTION_ABORTED
  }
}

// The total of "bytes A-B/TOTAL": plain digits within 63 bits, else 0.
ULONGLONG ContentRangeTotal(const std::string& value, ULONGLONG* first) {
  // "bytes 100-199/5000" gives 5000 with *first = 100. A "*" total, a total longer than 19 digits
  // or a total past 63 bits gives 0. The 19-digit cap keeps strtoull from overflowing 64 bits.
  size_t slash = value.rfind('/');
  if (slash == std::string::npos) return 0;
  std::string total = value.substr(slash + 1);
  while (!total.empty() && (total.back() == ' ' || total.back() == '\t')) total.pop_back();
  if (total.empty() || total.size() > 19 || total.find_first_not_of("0123456789") != std::string::npos) return 0;
  unsigned long long n = strtoull(total.c_str(), nullptr, 10);
  if (n > 0x7FFFFFFFFFFFFFFFull) return 0;
  if (first) {
    size_t sp = value.find_first_of("0123456789");
    *first = sp == std::string::npos || sp > slash ? ~0ull : strtoull(value.c_str() + sp, nullptr, 10);
  }
  return n;
}

}  // namespace

CQncHttpClient::CQncHttpClient() { GlobalInit(); }

CQncHttpClient::~CQncHttpClient() {
  // The open request is taken out of the multi handle before the multi handle is cleaned up.
  CloseRequest();
  if (multi_) Curl().curl_multi_cleanup(multi_);
}

// Builds an easy handle for the stored URL. A probe handle discards the body and lets curl enforce
// a low-speed limit of stallMs rounded up to whole seconds. A read handle writes into the caller's
// buffer, and ReadRange watches for stalls itself.
CURL* CQncHttpClient::NewHandle(bool probe) {
  CURL* h = Curl().curl_easy_init();
  if (!h) return nullptr;
  Curl().curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  Curl().curl_easy_setopt(h, CURLOPT_USERAGENT, "NetQuz (Quorvel)");
  Curl().curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects as a system client follows them; credentials never go to the new place.
  Curl().curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  Curl().curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  Curl().curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  Curl().curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  Curl().curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs));
  Curl().curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Both callbacks get this client as their user pointer, so the client must outlive the handle;
  // CloseRequest and the destructor free it.
  Curl().curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CQncHttpClient::OnHeader);
  Curl().curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  Curl().curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  if (probe) {
    Curl().curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CQncHttpClient::OnProbeWrite);
    Curl().curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    Curl().curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>((stallMs + 999) / 1000));
  } else {
    Curl().curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CQncHttpClient::OnWrite);
  }
  return h;
}

// Called once per header line, including each status line. Returning size * count tells curl the
// line was taken; any other value would abort the transfer. Header names are compared without
// regard to case, and the value loses its leading blanks and trailing CR/LF.
size_t CQncHttpClient::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* c = static_cast<CQncHttpClient*>(self);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect): only the last one's headers count.
    c->contentRange_.clear();
    c->lastModifiedText_.clear();
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return size * count;
  std::string name = line.substr(0, colon);
  std::string value = line.substr(colon + 1);
  while (!value.empty() && (value[0] == ' ' || value[0] == '\t')) value.erase(0, 1);
  if (strcasecmp(name.c_str(), "Content-Range") == 0) c->contentRange_ = value;
  if (strcasecmp(name.c_str(), "Last-Modified") == 0) c->lastModifiedText_ = value;
  return size * count;
}

size_t CQncHttpClient::OnProbeWrite(char*, size_t size, size_t count, void*) { return size * count; }

// Checks the status and Content-Range against the request. A read at 4096 of a 10000-byte file
// passes only with a 206 whose header is "bytes 4096-9999/10000". The total must match the size
// the probe found.
bool CQncHttpClient::RangeAccepted() {
  long status = 0;
  Curl().curl_easy_getinfo(request_, CURLINFO_RESPONSE_CODE, &status);
  ULONGLONG first = ~0ull;
  ULONGLONG total = ContentRangeTotal(contentRange_, &first);
  return status == 206 && first == requestOffset_ && total == remoteSize;
}

// Returning 0 makes curl abort the transfer, and refused_ lets ReadRange report E_FAIL instead of
// the curl error. Returning CURL_WRITEFUNC_PAUSE makes curl keep the chunk and deliver it again
// after CURLPAUSE_CONT.
size_t CQncHttpClient::OnWrite(char* data, size_t size, size_t count, void* self) {
  auto* c = static_cast<CQncHttpClient*>(self);
  size_t n = size * count;
  if (!c->checked_) {
    c->checked_ = true;
    // Anything but the asked range of this file (a 200 with the whole file, a shifted range)
    // must not be taken for it.
    if (!c->RangeAccepted()) {
      c->refused_ = true;
      return 0;
    }
  }
  if (c->filled_ >= c->want_) {
    c->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // With 4000 of 4096 bytes filled, a 1000-byte chunk puts 96 bytes in the buffer and keeps 904 as
  // surplus. Surplus is assigned only when the buffer fills, and every later chunk then pauses, so
  // unread surplus is never overwritten.
  size_t take = std::min<size_t>(n, c->want_ - c->filled_);
  memcpy(c->dest_ + c->filled_, data, take);
  c->filled_ += static_cast<ULONG>(take);
  if (take < n) {
    c->surplus_.assign(data + take, n - take);
    c->surplusAt_ = 0;
  }
  c->gotBytes_ = true;
  return n;
}

// Probes with "Range: bytes=0-0". The server must answer 206 with a Content-Range total, for
// example "bytes 0-0/1048576" gives remoteSize 1048576. Last-Modified, if present, gives the date.
HRESULT CQncHttpClient::Connect(const QncUrl& url, const std::string& referer) {
  errorCode = 0;
  url_ = "http://" + url.host + ":" + std::to_string(url.port) + "/" + EscapeForUrl(url.path);
  referer_ = referer;
  // Drops any open stream of an earlier URL, since it would read the wrong file.
  CloseRequest();
  CURL* h = NewHandle(true);
  if (!h) return E_OUTOFMEMORY;
  curl_slist* headers = nullptr;
  headers = Curl().curl_slist_append(headers, ("Referer: " + referer_).c_str());
  headers = Curl().curl_slist_append(headers, "Accept: */*");
  headers = Curl().curl_slist_append(headers, "Range: bytes=0-0");
  headers = Curl().curl_slist_append(headers, "Pragma: no-cache");
  Curl().curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // OnHeader sets only the headers it sees, so values left from an earlier probe must go first.
  contentRange_.clear();
  lastModifiedText_.clear();
  CURLcode rc = Curl().curl_easy_perform(h);
  long status = 0;
  Curl().curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  Curl().curl_easy_cleanup(h);
  // The header list is freed only after the handle that points at it has been cleaned up.
  Curl().curl_slist_free_all(headers);
  if (rc != CURLE_OK) return CurlError(rc);
  // A 200 means the server ignores ranges, and every read depends on them.
  if (status != 206) {
    errorCode = ERR_QNC_SERVER_NOT_SUPPORT;
    return E_FAIL;
  }
  remoteSize = ContentRangeTotal(contentRange_, nullptr);
  if (remoteSize == 0) {
    errorCode = ERR_QNC_GET_FILE_SIZE_FAILD;
    return E_FAIL;
  }
  // The date stays all zero when the header is missing or curl_getdate cannot parse it (-1).
  lastModified = SYSTEMTIME{};
  time_t t = lastModifiedText_.empty() ? -1 : Curl().curl_getdate(lastModifiedText_.c_str(), nullptr);
  if (t != -1) {
    struct tm tm;
    // The date is converted as UTC; wMilliseconds stays 0.
    gmtime_r(&t, &tm);
    lastModified.wYear = static_cast<WORD>(tm.tm_year + 1900);
    lastModified.wMonth = static_cast<WORD>(tm.tm_mon + 1);
    lastModified.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    lastModified.wDay = static_cast<WORD>(tm.tm_mday);
    lastModified.wHour = static_cast<WORD>(tm.tm_hour);
    lastModified.wMinute = static_cast<WORD>(tm.tm_min);
    lastModified.wSecond = static_cast<WORD>(tm.tm_sec);
  }
  return S_OK;
}

// Frees the stream and resets its state. Setting position_ to ~0 means the next ReadRange never
// reuses the stream.
void CQncHttpClient::CloseRequest() {
  if (request_) {
    if (multi_) Curl().curl_multi_remove_handle(multi_, request_);
    Curl().curl_easy_cleanup(request_);
    request_ = nullptr;
  }
  if (headers_) Curl().curl_slist_free_all(headers_);
  headers_ = nullptr;
  position_ = ~0ull;
  surplus_.clear();
  surplusAt_ = 0;
  paused_ = ended_ = checked_ = refused_ = false;
}

HRESULT CQncHttpClient::ReadRange(ULONGLONG offset, ULONG length, void* buffer, ULONG* received) {
  *received = 0;
  // S_FALSE before a successful Connect, when no size is known. Reads are clamped to the file:
  // offset 900 of a 1000-byte file with length 4096 reads 100 bytes.
  if (remoteSize == 0) return S_FALSE;
  if (length == 0 || offset >= remoteSize) return S_OK;
  if (!buffer) return E_INVALIDARG;
  if (length > remoteSize - offset) length = static_cast<ULONG>(remoteSize - offset);
  // A response that already ended (the server closed it while we were idle) is not open.
  bool reuse = request_ && position_ == offset && !(ended_ && surplusAt_ >= surplus_.size());
  // A new request asks for an open-ended range from offset, so reads that follow each other stream
  // on from the same response. The multi handle is made once and kept for later requests.
  if (!reuse) {
    CloseRequest();
    if (!multi_ && !(multi_ = Curl().curl_multi_init())) return E_OUTOFMEMORY;
    request_ = NewHandle(false);
    if (!request_) return E_OUTOFMEMORY;
    headers_ = Curl().curl_slist_append(headers_, "Accept: */*");
    headers_ = Curl().curl_slist_append(headers_, "Connection: Keep-Alive");
    headers_ = Curl().curl_slist_append(headers_, "Pragma: no-cache");
    headers_ = Curl().curl_slist_append(headers_, ("Referer: " + referer_).c_str());
    headers_ = Curl().curl_slist_append(headers_, ("Range: bytes=" + std::to_string(offset) + "-").c_str());
    Curl().curl_easy_setopt(request_, CURLOPT_HTTPHEADER, headers_);
    requestOffset_ = offset;
    position_ = offset;
    contentRange_.clear();
    result_ = CURLE_OK;
    if (Curl().curl_multi_add_handle(multi_, request_) != CURLM_OK) {
      CloseRequest();
      return E_FAIL;
    }
    ++requestCount;
  }
  // dest_ is valid only inside this call. Callbacks run only from the pause and perform calls
  // below, and dest_ is cleared after them.
  dest_ = static_cast<BYTE*>(buffer);
  want_ = length;
  filled_ = 0;
  // Bytes kept from an earlier chunk are served before curl is asked for more.
  if (surplusAt_ < surplus_.size()) {
    size_t take = std::min<size_t>(surplus_.size() - surplusAt_, want_);
    memcpy(dest_, surplus_.data() + surplusAt_, take);
    surplusAt_ += take;
    filled_ = static_cast<ULONG>(take);
    if (surplusAt_ >= surplus_.size()) {
      surplus_.clear();
      surplusAt_ = 0;
    }
  }
  auto lastByte = std::chrono::steady_clock::now();
  // Each pass resumes a paused transfer, lets curl work, and collects the transfer's end and its
  // result. It stops when the buffer is full or the response ends. If no byte arrives for stallMs,
  // the response counts as ended with a time-out. Otherwise it waits up to 200 ms for socket
  // activity.
  while (filled_ < want_ && !ended_) {
    gotBytes_ = false;
    if (paused_) {
      paused_ = false;
      Curl().curl_easy_pause(request_, CURLPAUSE_CONT);  // may deliver what curl kept at once
    }
    int running = 0;
    Curl().curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = Curl().curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == request_) {
        ended_ = true;
        result_ = msg->data.result;
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (gotBytes_) lastByte = now;
    if (filled_ >= want_ || ended_) break;
    if (now - lastByte > std::chrono::milliseconds(stallMs)) {
      ended_ = true;
      result_ = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    Curl().curl_multi_poll(multi_, nullptr, 0, 200, nullptr);
  }
  dest_ = nullptr;
  // A refused range drops the stream, so the next read sends a fresh request.
  if (refused_) {
    CloseRequest();
    return E_FAIL;
  }
  // An error counts only when nothing arrived. Bytes received before the end are returned as
  // success, and the next read finds the response ended and opens a new one.
  if (filled_ == 0 && ended_ && result_ != CURLE_OK) {
    int rc = result_;
    CloseRequest();
    return CurlError(rc);
  }
  // Advancing position_ is what lets a read at the next offset reuse this response.
  position_ += filled_;
  *received = filled_;
  return S_OK;
}

}  // namespace NQNC
