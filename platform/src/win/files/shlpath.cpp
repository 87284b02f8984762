// The shell's path string helpers and the wildcard matcher.
#include <win/path.h>

#include "win/pathmap.h"

#include <win/error.h>
#include <win/string.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace win {

namespace {

// ---- Wildcards ------------------------------------------------------------------------------
// Find-file patterns are rewritten as the Windows file system matches them: '?' becomes
// kDosQm, '*' before a '.' kDosStar, '.' before '?', '*' or the end kDosDot.
enum class Tok { Lit, Star, One, DosStar, DosQm, DosDot };
// The character is kept for every token, but only Lit compares it against the name.
struct Token {
  Tok kind;
  WCHAR c;
};

// Every '*' and '?' becomes Star or One and everything else a literal, with none of the dot rules.
// PathMatchSpecW uses this.
std::vector<Token> plain_tokens(std::u16string_view pattern) {
  std::vector<Token> out;
  for (WCHAR c : pattern) out.push_back({c == u'*' ? Tok::Star : c == u'?' ? Tok::One : Tok::Lit, c});
  return out;
}

// Example: "*." gives DosStar and DosDot. With no dot in "abc", DosStar takes the whole name and
// DosDot matches the end, so "*." matches names without an extension.
std::vector<Token> find_file_tokens(std::u16string_view pattern) {
  std::vector<Token> out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    WCHAR c = pattern[i];
    WCHAR next = i + 1 < pattern.size() ? pattern[i + 1] : 0;
    if (c == u'?') out.push_back({Tok::DosQm, c});
    else if (c == u'*') out.push_back({next == u'.' ? Tok::DosStar : Tok::Star, c});
    else if (c == u'.' && (next == u'?' || next == u'*' || next == 0)) out.push_back({Tok::DosDot, c});
    else out.push_back({Tok::Lit, c});
  }
  return out;
}

// reach[i][j]: the first i tokens can match the first j characters.
bool match_tokens(const std::vector<Token>& pat, std::u16string_view name, bool ignoreCase) {
  // lastDot is npos for a name without a dot, so the j != lastDot test never stops a DosStar
  // there.
  const size_t P = pat.size(), N = name.size();
  const size_t lastDot = name.rfind(u'.');
  // The table has (P+1)*(N+1) cells and is filled forward. Each reachable cell marks its
  // successors, and the cost is O(P*N).
  std::vector<char> reach((P + 1) * (N + 1), 0);
  auto at = [&](size_t i, size_t j) -> char& { return reach[i * (N + 1) + j]; };
  at(0, 0) = 1;
  for (size_t i = 0; i < P; ++i) {
    const Token& t = pat[i];
    for (size_t j = 0; j <= N; ++j) {
      if (!at(i, j)) continue;
      bool more = j < N;
      switch (t.kind) {
        case Tok::Lit:
          if (more && (name[j] == t.c || (ignoreCase && UpcaseChar(name[j]) == UpcaseChar(t.c)))) at(i + 1, j + 1) = 1;
          break;
        case Tok::One:
          if (more) at(i + 1, j + 1) = 1;
          break;
        // A Star is either skipped (empty) or eats one character and stays on the same token.
        // at(i, j+1) is visited later in the same pass because j counts upward.
        case Tok::Star:
          at(i + 1, j) = 1;
          if (more) at(i, j + 1) = 1;
          break;
        // Example: "*.txt" against "a.b.txt" has lastDot at 3. The DosStar may eat "a.b",
        // including the first dot, but must stop at j=3, where Lit '.' takes over.
        case Tok::DosStar:  // any run that does not take the name's last dot
          at(i + 1, j) = 1;
          if (more && j != lastDot) at(i, j + 1) = 1;
          break;
        case Tok::DosQm:  // one character, or none at a dot or the end
          if (more && name[j] != u'.') at(i + 1, j + 1) = 1;
          else at(i + 1, j) = 1;
          break;
        // Example: "a.*" matches "a": DosDot matches nothing at the end and Star matches nothing.
        case Tok::DosDot:  // a dot, or nothing at the end
          if (more && name[j] == u'.') at(i + 1, j + 1) = 1;
          else if (!more) at(i + 1, j) = 1;
          break;
      }
    }
  }
  return at(P, N) != 0;
}

// ---- Lexical helpers -----------------------------------------------------------------------

size_t root_length(std::u16string_view p) {
  // A drive root is "C:\" (length 3) or "C:" (length 2). The letter itself is not checked.
  if (p.size() >= 2 && p[1] == u':') return p.size() >= 3 && p[2] == u'\\' ? 3 : 2;
  // Example: "\\srv\share\x" gives 12, so the root includes the backslash after the share.
  // "\\srv\share" gives 10 and "\\srv" gives 4.
  if (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\') {
    size_t pos = 2;
    while (pos < p.size() && p[pos] != u'\\') ++pos;  // server
    if (pos < p.size()) {
      ++pos;
      while (pos < p.size() && p[pos] != u'\\') ++pos;  // share
    }
    return pos < p.size() ? pos + 1 : pos;
  }
  // A single leading backslash is a root of length 1. Anything else is relative (0).
  return !p.empty() && p[0] == u'\\' ? 1 : 0;
}

// Removes "." and ".." components (".." never climbs above a root).
std::u16string canonical(std::u16string_view in) {
  size_t rootLen = root_length(in);
  std::u16string out(in.substr(0, rootLen));
  std::u16string_view rest = in.substr(rootLen);
  std::vector<std::u16string_view> comps;
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t end = rest.find(u'\\', pos);
    if (end == std::u16string_view::npos) end = rest.size();
    std::u16string_view c = rest.substr(pos, end - pos);
    pos = end + 1;
    // Empty components from doubled or trailing backslashes are dropped here. A trailing backslash
    // is restored at the end.
    if (c.empty() || c == u".") continue;
    if (c == u"..") {
      // ".." removes the previous name. With nothing to remove it is kept only in a relative path,
      // so "a\..\..\b" becomes "..\b" and "C:\..\x" becomes "C:\x".
      if (!comps.empty() && comps.back() != u"..") comps.pop_back();
      else if (rootLen == 0) comps.push_back(c);
      continue;
    }
    comps.push_back(c);
  }
  for (size_t i = 0; i < comps.size(); ++i) {
    // No backslash is added after a root that already ends in '\' or ':'. So "C:" plus "x" gives
    // "C:x", but "\\srv\share" plus "x" gives "\\srv\share\x".
    if (i || (!out.empty() && out.back() != u'\\' && out.back() != u':')) out += u'\\';
    out += comps[i];
  }
  if (!comps.empty() && !rest.empty() && rest.back() == u'\\') out += u'\\';
  // If nothing is left, the result is "\". So "", "." and "a\.." all become "\".
  if (out.empty()) out = u"\\";
  return out;
}

// dest must hold MAX_PATH WCHARs. A string of MAX_PATH or more characters is refused before
// writing, so the terminator always fits and dest is untouched.
bool store_path(LPWSTR dest, std::u16string_view s) {
  if (s.size() >= MAX_PATH) return false;
  std::memcpy(dest, s.data(), s.size() * sizeof(WCHAR));
  dest[s.size()] = 0;
  return true;
}

// The path is converted to a native path first. stat follows links, and a stat failure turns errno
// into the last error.
bool stat_path(LPCWSTR path, struct stat* st) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string native;
  if (!detail::win_to_unix_path(path, &native, false)) return false;
  if (stat(native.c_str(), st) != 0) return SetLastErrorFromErrno(errno), false;
  return true;
}

}  // namespace

namespace detail {

// "*" and "*.*" are short-cut to match every name, including names without a dot. Other patterns
// get the dot rules.
bool match_wildcard(std::u16string_view pattern, std::u16string_view name) {
  if (pattern == u"*" || pattern == u"*.*") return true;
  // A search looks for names, and names are exact.
  return match_tokens(find_file_tokens(pattern), name, false);
}

}  // namespace detail

// The name starts after the last '\', '/' or ':' that is followed by something other than a
// separator. So "C:\dir\" gives "dir\", and a path with no separator is returned whole.
LPWSTR PathFindFileNameW(LPCWSTR pszPath) {
  if (!pszPath) return nullptr;
  LPCWSTR name = pszPath;
  for (LPCWSTR p = pszPath; *p; ++p) {
    if ((*p == u'\\' || *p == u'/' || *p == u':') && p[1] && p[1] != u'\\' && p[1] != u'/') name = p + 1;
  }
  return const_cast<LPWSTR>(name);
}

// A backslash or a space forgets an earlier dot, while '/' does not. Examples: "a.tar.gz" gives
// ".gz", and "a.b\c" gives a pointer to the terminator.
LPWSTR PathFindExtensionW(LPCWSTR pszPath) {
  if (!pszPath) return nullptr;
  LPCWSTR dot = nullptr;
  LPCWSTR p = pszPath;
  for (; *p; ++p) {
    if (*p == u'\\' || *p == u' ') dot = nullptr;
    else if (*p == u'.') dot = p;
  }
  return const_cast<LPWSTR>(dot ? dot : p);
}

// Cuts at the last backslash, but keeps the root. "C:\dir\f" becomes "C:\dir", "C:\f" becomes
// "C:\", "\x" becomes "\" and "f" becomes "". FALSE means nothing was cut, as for "C:\".
BOOL PathRemoveFileSpecW(LPWSTR pszPath) {
  if (!pszPath) return FALSE;
  LPWSTR s = pszPath;
  LPWSTR cut = s;
  if (*s == u'\\') cut = ++s;  // "\x" keeps its "\", "\\server" its "\\"
  if (*s == u'\\') cut = ++s;
  for (; *s; ++s) {
    if (*s == u'\\') {
      cut = s;
    } else if (*s == u':') {
      cut = s + 1;
      if (s[1] == u'\\') cut = ++s + 1;  // "C:\" stays a root
    }
  }
  if (!*cut) return FALSE;
  *cut = 0;
  return TRUE;
}

void PathStripPathW(LPWSTR pszPath) {
  if (!pszPath) return;
  LPWSTR name = PathFindFileNameW(pszPath);
  // Memmove is used because the name lies inside the same buffer.
  if (name != pszPath) std::memmove(pszPath, name, (wcslen(name) + 1) * sizeof(WCHAR));
}

LPWSTR PathCombineW(LPWSTR pszDest, LPCWSTR pszDir, LPCWSTR pszFile) {
  if (!pszDest) return nullptr;
  // Both arguments null: dest is emptied and nullptr is returned.
  if (!pszDir && !pszFile) {
    pszDest[0] = 0;
    return nullptr;
  }
  std::u16string_view dir = pszDir ? pszDir : u"";
  std::u16string_view file = pszFile ? pszFile : u"";
  std::u16string combined;
  if (file.empty()) {
    combined = dir;
  } else if ((file.size() >= 2 && file[1] == u':') || (file.size() >= 2 && file[0] == u'\\' && file[1] == u'\\')) {
    combined = file;
  } else if (file[0] == u'\\') {
    combined = dir.substr(0, root_length(dir));
    if (!combined.empty() && combined.back() != u'\\' && combined.back() != u':') combined += u'\\';
    combined += combined.empty() ? file : file.substr(1);
  } else {
    combined = dir;
    if (!combined.empty() && combined.back() != u'\\') combined += u'\\';
    combined += file;
  }
  // Every result is canonicalised: "C:\a" with "..\b" gives "C:\b". Results too long for MAX_PATH
  // leave dest empty and return nullptr.
  if (!store_path(pszDest, canonical(combined))) {
    pszDest[0] = 0;
    return nullptr;
  }
  return pszDest;
}

BOOL PathAppendW(LPWSTR pszPath, LPCWSTR pszMore) {
  if (!pszPath || !pszMore) return FALSE;
  // Leading backslashes are stripped, except from a UNC path, so that PathCombineW appends below
  // pszPath instead of jumping to its root.
  if (!PathIsUNCW(pszMore))
    while (*pszMore == u'\\') ++pszMore;
  WCHAR buf[MAX_PATH];
  // The result is built in a local buffer, then copied back. pszPath must therefore hold MAX_PATH
  // WCHARs.
  if (!PathCombineW(buf, pszPath, pszMore)) return FALSE;
  wcscpy(pszPath, buf);
  return TRUE;
}

// Returns a pointer to the terminator. An empty string stays empty, and nullptr means there was no
// room.
LPWSTR PathAddBackslashW(LPWSTR pszPath) {
  if (!pszPath) return nullptr;
  size_t len = wcslen(pszPath);
  if (len && pszPath[len - 1] != u'\\') {
    if (len + 1 >= MAX_PATH) return nullptr;
    pszPath[len++] = u'\\';
    pszPath[len] = 0;
  }
  return pszPath + len;
}

LPWSTR PathRemoveBackslashW(LPWSTR pszPath) {
  if (!pszPath) return nullptr;
  size_t len = wcslen(pszPath);
  if (!len) return pszPath;
  LPWSTR last = pszPath + len - 1;
  // A root such as "C:\" or "\" keeps its backslash. The pointer returned is to the last character
  // either way.
  if (*last == u'\\' && !PathIsRootW(pszPath)) *last = 0;
  return last;
}

void PathRemoveExtensionW(LPWSTR pszPath) {
  if (pszPath) *PathFindExtensionW(pszPath) = 0;
}

BOOL PathRenameExtensionW(LPWSTR pszPath, LPCWSTR pszExt) {
  if (!pszPath || !pszExt) return FALSE;
  LPWSTR ext = PathFindExtensionW(pszPath);
  // With no extension, ext is the terminator, so pszExt is appended.
  if (static_cast<size_t>(ext - pszPath) + wcslen(pszExt) >= MAX_PATH) return FALSE;
  wcscpy(ext, pszExt);
  return TRUE;
}

BOOL PathAddExtensionW(LPWSTR pszPath, LPCWSTR pszExt) {
  if (!pszPath || *PathFindExtensionW(pszPath)) return FALSE;
  // Fails when an extension exists; a null or empty pszExt means ".exe".
  if (!pszExt || !*pszExt) pszExt = u".exe";
  if (wcslen(pszPath) + wcslen(pszExt) >= MAX_PATH) return FALSE;
  wcscat(pszPath, pszExt);
  return TRUE;
}

BOOL PathIsRelativeW(LPCWSTR pszPath) {
  if (!pszPath || !*pszPath) return TRUE;
  // Only a leading backslash or a colon in the second place count as absolute. Reading pszPath[1]
  // is in bounds because the string is not empty.
  if (pszPath[0] == u'\\' || pszPath[1] == u':') return FALSE;
  return TRUE;
}

// The accepted roots are "\", "X:\", "\\server" and "\\server\share". "\\server\share\" is
// rejected because its share part contains a backslash.
BOOL PathIsRootW(LPCWSTR pszPath) {
  if (!pszPath || !*pszPath) return FALSE;
  std::u16string_view p(pszPath);
  if (p == u"\\") return TRUE;
  if (p.size() == 3 && p[1] == u':' && p[2] == u'\\') return TRUE;
  if (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\') {
    std::u16string_view rest = p.substr(2);
    size_t slash = rest.find(u'\\');
    if (slash == std::u16string_view::npos) return TRUE;  // "\\server"
    std::u16string_view share = rest.substr(slash + 1);
    return !share.empty() && share.find(u'\\') == std::u16string_view::npos ? TRUE : FALSE;
  }
  return FALSE;
}

BOOL PathStripToRootW(LPWSTR pszPath) {
  if (!pszPath) return FALSE;
  // Removes one level at a time. "C:\a\b" goes to "C:\a", then to "C:\". A relative "a\b" ends as
  // "" and returns FALSE.
  while (!PathIsRootW(pszPath) && PathRemoveFileSpecW(pszPath)) {
  }
  return PathIsRootW(pszPath);
}

BOOL PathQuoteSpacesW(LPWSTR lpsz) {
  if (!lpsz || !wcschr(lpsz, u' ')) return FALSE;
  size_t len = wcslen(lpsz);
  // Two quotes plus the terminator need len+3 <= MAX_PATH.
  if (len + 3 > MAX_PATH) return FALSE;
  std::memmove(lpsz + 1, lpsz, len * sizeof(WCHAR));
  lpsz[0] = u'"';
  lpsz[len + 1] = u'"';
  lpsz[len + 2] = 0;
  return TRUE;
}

BOOL PathUnquoteSpacesW(LPWSTR lpsz) {
  if (!lpsz || lpsz[0] != u'"') return FALSE;
  size_t len = wcslen(lpsz);
  // Both ends must be quotes. A lone '"' (len 1) is refused.
  if (len < 2 || lpsz[len - 1] != u'"') return FALSE;
  std::memmove(lpsz, lpsz + 1, (len - 2) * sizeof(WCHAR));
  lpsz[len - 2] = 0;
  return TRUE;
}

BOOL PathIsUNCW(LPCWSTR pszPath) {
  if (!pszPath || pszPath[0] != u'\\' || pszPath[1] != u'\\') return FALSE;
  // A "\\?\" path counts only when it continues "UNC\", matched without case. So "\\?\C:\x" is not
  // UNC.
  if (pszPath[2] != u'?') return TRUE;
  std::u16string_view p(pszPath);
  return p.size() >= 8 && p[3] == u'\\' && EqualsNoCase(p.substr(4, 4), u"UNC\\") ? TRUE : FALSE;
}

BOOL PathMatchSpecW(LPCWSTR pszFile, LPCWSTR pszSpec) {
  if (!pszFile || !pszSpec) return FALSE;
  std::u16string_view spec(pszSpec), file(pszFile);
  size_t pos = 0;
  // Masks are separated by ';'. The loop ends when pos steps past the end (size+1), so an empty
  // spec matches nothing.
  while (pos <= spec.size()) {
    size_t end = spec.find(u';', pos);
    if (end == std::u16string_view::npos) end = spec.size();
    std::u16string_view mask = spec.substr(pos, end - pos);
    pos = end + 1;
    while (!mask.empty() && mask.front() == u' ') mask.remove_prefix(1);
    while (!mask.empty() && mask.back() == u' ') mask.remove_suffix(1);
    if (mask.empty()) continue;
    // Masks use plain '*' and '?' without the dot rules, compared without case.
    if (mask == u"*.*" || match_tokens(plain_tokens(mask), file, true)) return TRUE;
  }
  return FALSE;
}

// Any lookup failure (missing, no access, bad path) gives FALSE.
BOOL PathFileExistsW(LPCWSTR pszPath) {
  struct stat st;
  return stat_path(pszPath, &st) ? TRUE : FALSE;
}

BOOL PathIsDirectoryW(LPCWSTR pszPath) {
  constexpr BOOL kFileAttributeDirectory = 0x10;  // Windows returns the attribute, not TRUE
  struct stat st;
  // A path that exists but is not a directory gives FALSE.
  return stat_path(pszPath, &st) && S_ISDIR(st.st_mode) ? kFileAttributeDirectory : FALSE;
}

}  // namespace win
