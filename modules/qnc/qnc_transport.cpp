// URL parsing and the transport's dispatch to its HTTP or FTP client.
#include "qnc_transport.h"

#include <win/string.h>

#include <regex>

namespace NQNC {

namespace {

// True when s holds CR, LF or NUL; the explicit length 3 is needed because the literal "\r\n\0"
// alone would stop at its NUL and leave NUL out of the set.
bool HasControl(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

}  // namespace

// A '%' becomes the byte it encodes only when two hex digits follow it; otherwise only the '%' is
// skipped and the characters after it are copied, so "a%zz" gives "azz" while "a%41" gives "aA".
std::string DecodeFtpPath(const std::string& path) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the string: for a trailing "%4", i + 2 equals the size, so the
      // '%' is dropped and the '4' is copied as text.
      if (i + 2 < path.size() + 0 && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
        out += static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
        i += 2;
      }
    } else {
      out += c;
    }
  }
  return out;
}

HRESULT ParseQncUrl(const std::u16string& wide, QncUrl* out) {
  std::u16string slashed = wide;
  for (auto& c : slashed)
    if (c == u'\\') c = u'/';
  std::string url = win::Utf16ToUtf8(slashed);
  // The user-only form ("ftp://u@host/...") is what a cache file stores in place of u:p@.
  static const std::regex kUrl("^(http://|(ftp://)((.+):(.+)@|([^/:@]+)@)?)([^/:]+)(:([0-9]+))?/+(.+)$",
                               std::regex::icase | std::regex::ECMAScript);
  std::smatch m;
  if (!std::regex_match(url, m, kUrl)) return ERR_QNC_URL_NOT_SUPPORT;
  QncUrl u;
  u.protocol = m[2].matched ? 1 : 0;
  u.port = u.protocol ? 21 : 80;
  if (m[4].matched) {
    u.user = m[4];
    u.password = m[5];
    u.hasUser = u.hasPassword = true;
  } else if (m[6].matched) {
    u.user = m[6];
    u.hasUser = true;
  }
  u.host = m[7];
  if (m[9].matched) {
    // The length test runs first, so std::stoull never gets more than ten digits and cannot throw
    // out_of_range. A port of 0 is refused, as is anything over 65535.
    std::string digits = m[9];
    // A port that does not fit 16 bits would reach another port.
    if (digits.size() > 10 || std::stoull(digits) == 0 || std::stoull(digits) > 65535) return ERR_QNC_URL_NOT_SUPPORT;
    u.port = static_cast<USHORT>(std::stoul(digits));
  }
  u.path = m[10];
  if (u.host.empty() || u.path.empty()) return ERR_QNC_URL_NOT_SUPPORT;
  // Only FTP is checked, and its path only after decoding, since a raw "%0D%0A" becomes CR LF only
  // there.
  if (u.protocol == 1 && (HasControl(DecodeFtpPath(u.path)) || HasControl(u.user) || HasControl(u.password)))
    return ERR_QNC_URL_NOT_SUPPORT;  // would end the command line early
  *out = u;
  return S_OK;
}

std::u16string UrlWithoutPassword(const std::u16string& url) {
  QncUrl u;
  // A URL that does not parse, is HTTP or carries no password comes back as it was.
  if (ParseQncUrl(url, &u) != S_OK || u.protocol != 1 || !u.hasPassword) return url;
  // "ftp://" user ":" password "@": drop from the ':' that the parser split at up to the '@'.
  std::u16string slashed = url;
  for (auto& c : slashed)
    if (c == u'\\') c = u'/';
  std::u16string user = win::Utf8ToUtf16(u.user);
  std::u16string password = win::Utf8ToUtf16(u.password);
  size_t userAt = 6;
  size_t colon = userAt + user.size();
  size_t at = colon + 1 + password.size();
  // The positions come from the parsed parts converted back to UTF-16, so they are checked before
  // cutting. The cut is made on the original string, whose indexes match because each backslash
  // swap replaces one unit with one.
  if (slashed.size() <= at || slashed[colon] != u':' || slashed[at] != u'@') return url;
  return url.substr(0, colon) + url.substr(at);
}

// Returns S_OK once a client connected. A URL that does not parse gives E_FAIL with
// ERR_QNC_URL_NOT_SUPPORT. A client that failed with E_FAIL and set its own code gives S_FALSE
// with that code. Anything else returns the client's result with the generic connect error.
HRESULT CQncTransport::Connect(const WCHAR* text) {
  if (!text || !*text) return E_INVALIDARG;
  errorCode = 0;
  HRESULT hr = ParseQncUrl(text, &url);
  if (hr != S_OK) {
    errorCode = ERR_QNC_URL_NOT_SUPPORT;
    return E_FAIL;
  }
  HRESULT clientCode = 0;
  if (url.protocol == 0) {
    std::string full = win::Utf16ToUtf8(text);
    for (auto& c : full)
      if (c == '\\') c = '/';
    hr = http.Connect(url, full.substr(0, full.rfind('/') + 1));
    clientCode = http.errorCode;
  } else {
    hr = ftp.Connect(url);
    clientCode = ftp.errorCode;
  }
  if (hr == S_OK) {
    connected = true;
    return S_OK;
  }
  if (hr == E_FAIL && clientCode) {
    errorCode = clientCode;
    return S_FALSE;
  }
  errorCode = ERR_QNC_URL_CONNECT_FALID;
  return hr;
}

HRESULT CQncTransport::GetRemoteSize(ULONGLONG* size) {
  if (!size) return E_INVALIDARG;
  *size = url.protocol ? ftp.remoteSize : http.remoteSize;
  // A remote size of zero is reported as S_FALSE rather than as a size.
  return *size ? S_OK : S_FALSE;
}

HRESULT CQncTransport::GetRemoteStamp(ULONGLONG* stamp) {
  if (!stamp) return E_INVALIDARG;
  if (url.protocol) {
    *stamp = ftp.remoteStamp;
  } else {
    // For HTTP the stamp packs year, month, day of week and day into four 16-bit lanes. The time
    // of day is not part of it, so two changes on the same day give the same stamp.
    const SYSTEMTIME& t = http.lastModified;
    *stamp = static_cast<ULONGLONG>(t.wYear) | static_cast<ULONGLONG>(t.wMonth) << 16 |
             static_cast<ULONGLONG>(t.wDayOfWeek) << 32 | static_cast<ULONGLONG>(t.wDay) << 48;
  }
  return S_OK;
}

HRESULT CQncTransport::ReadRange(ULONGLONG offset, ULONG length, void* buffer, ULONG* received) {
  *received = 0;
  if (!connected) return E_UNEXPECTED;
  return url.protocol ? ftp.ReadRange(offset, length, buffer, received)
                      : http.ReadRange(offset, length, buffer, received);
}

// Each ReadRange call continues at offset plus the bytes already placed, so 8192 bytes may arrive
// as 4096 and 4096. A read of zero bytes ends the loop with S_OK and a short count. Any other
// result returns at once, with *received holding what arrived before it.
HRESULT CQncTransport::ReadFully(ULONGLONG offset, ULONG length, void* buffer, ULONG* received) {
  *received = 0;
  BYTE* p = static_cast<BYTE*>(buffer);
  while (*received < length) {
    ULONG got = 0;
    HRESULT hr = ReadRange(offset + *received, length - *received, p + *received, &got);
    if (hr != S_OK) return hr;
    if (got == 0) break;
    *received += got;
  }
  return S_OK;
}

}  // namespace NQNC
