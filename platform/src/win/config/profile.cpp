// Private-profile files. The file is parsed into lines that keep their original text; a write
// changes or inserts only the lines it must and writes every line back (CRLF), so comments,
// order and unknown lines survive.
#include "win/hive.h"
#include "win/pathmap.h"

#include <win/codepage.h>
#include <win/error.h>
#include <win/profile.h>
#include <win/string.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace win {

namespace {

// One parsed line of the file. store writes back only raw, so changing a line means building a new
// one through parse_line; kind, name and value are derived from the trimmed text and used for
// lookups.
struct IniLine {
  enum Kind { Blank, Section, Entry } kind = Blank;
  std::u16string raw;
  std::u16string name;  // section name, or key (the whole trimmed line when there is no '=')
  std::u16string value;
  // Separates "key=" (true, empty value) from a bare "key" line (false). Key lookups, key listings
  // and writes match only entries where it is true, while GetPrivateProfileSectionW still returns
  // bare lines.
  bool hasValue = false;
};

using Lines = std::vector<IniLine>;

bool is_space(WCHAR c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }

// Returns a copy without leading and trailing is_space characters; an all-space input gives an
// empty string because b meets e.
std::u16string trim(std::u16string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::u16string(s.substr(b, e - b));
}

// Classification works on the trimmed text but keeps the untrimmed text in raw. "  [ Fonts ] x" is
// a Section named "Fonts", and text after the first ']' is ignored. "[Fonts" with no ']' becomes
// an Entry named "[Fonts". "a = b" gives name "a" and value "b", "=x" gives an empty name and
// value "x", and ";note" is an Entry too.
IniLine parse_line(std::u16string raw) {
  IniLine l;
  std::u16string t = trim(raw);
  // raw is moved only after t has been built from it.
  l.raw = std::move(raw);
  if (t.empty()) return l;
  if (t[0] == u'[') {
    size_t close = t.find(u']');
    if (close != std::u16string::npos) {
      l.kind = IniLine::Section;
      l.name = trim(std::u16string_view(t).substr(1, close - 1));
      return l;
    }
  }
  l.kind = IniLine::Entry;
  size_t eq = t.find(u'=');
  if (eq == std::u16string::npos) {
    l.name = t;
  } else {
    l.name = trim(std::u16string_view(t).substr(0, eq));
    l.value = trim(std::u16string_view(t).substr(eq + 1));
    l.hasValue = true;
  }
  return l;
}

// Checks well-formed UTF-8. The lead byte gives the number of continuation bytes, each
// continuation must be 10xxxxxx, and the code point must not be overlong, above U+10FFFF or a
// surrogate. Example: C0 80 decodes to 0, which is below kMin[1] = 0x80, so it is rejected.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    // For a multi-byte lead, all its continuation bytes must lie inside s. A two-byte lead as the
    // last byte has i + 1 == size and fails. For a single byte the right side is size + 1, so the
    // test never trips.
    if (extra < 0 || i + extra >= s.size() + (extra ? 0 : 1)) return false;
    // Keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    uint32_t c = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      auto n = static_cast<uint8_t>(s[i + k]);
      if ((n & 0xC0) != 0x80) return false;
      c = (c << 6) | (n & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Chooses the encoding from the first bytes. FF FE is UTF-16 little-endian and FE FF is
// big-endian; an odd trailing byte is dropped because (size - 2) / 2 rounds down. An EF BB BF mark
// is skipped, other valid UTF-8 is taken as is, and anything else goes through the ANSI
// conversion. store always writes UTF-8, so any change rewrites a UTF-16 or ANSI file as UTF-8.
std::u16string decode(const std::string& bytes) {
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
    std::u16string s((bytes.size() - 2) / 2, u'\0');
    for (size_t i = 0; i < s.size(); ++i)
      s[i] = static_cast<WCHAR>(static_cast<uint8_t>(bytes[2 + 2 * i]) | (static_cast<uint8_t>(bytes[3 + 2 * i]) << 8));
    return s;
  }
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFE && static_cast<uint8_t>(bytes[1]) == 0xFF) {
    std::u16string s((bytes.size() - 2) / 2, u'\0');
    for (size_t i = 0; i < s.size(); ++i)
      s[i] = static_cast<WCHAR>((static_cast<uint8_t>(bytes[2 + 2 * i]) << 8) | static_cast<uint8_t>(bytes[3 + 2 * i]));
    return s;
  }
  std::string_view v(bytes);
  if (v.size() >= 3 && v.substr(0, 3) == "\xEF\xBB\xBF") return Utf8ToUtf16(v.substr(3));
  if (valid_utf8(v)) return Utf8ToUtf16(v);
  return detail::ansi_to_utf16(v);
}

// The native path of an INI file name; a bare name lies in the Windows folder.
bool native_path(LPCWSTR fileName, std::string* native) {
  // A null name means win.ini. A name with no slash, no backslash and no drive prefix ("x:") is
  // placed under C:\Windows\, so "app.ini" becomes "C:\Windows\app.ini", while "sub\app.ini" is
  // passed on unchanged.
  std::u16string name = fileName ? fileName : u"win.ini";
  if (name.find(u'\\') == std::u16string::npos && name.find(u'/') == std::u16string::npos &&
      !(name.size() >= 2 && name[1] == u':'))
    name = u"C:\\Windows\\" + name;
  return detail::win_to_unix_path(name, native, true);
}

// Reads and parses the file; ERROR_FILE_NOT_FOUND when it does not exist.
DWORD load(const std::string& path, Lines* lines) {
  std::string bytes;
  DWORD e = detail::read_whole_file(path, &bytes);
  if (e) return e;
  std::u16string text = decode(bytes);
  // Splits at '\n' and drops one trailing '\r', so LF and CRLF files parse alike. A final newline
  // adds no empty line because the loop ends once pos reaches the size. Example: "a\r\nb\n" gives
  // "a" and "b".
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find(u'\n', pos);
    if (nl == std::u16string::npos) nl = text.size();
    std::u16string raw = text.substr(pos, nl - pos);
    if (!raw.empty() && raw.back() == u'\r') raw.pop_back();
    lines->push_back(parse_line(std::move(raw)));
    pos = nl + 1;
  }
  return 0;
}

// Every line is written with CRLF however it was read, and the whole file is replaced in one call.
DWORD store(const std::string& path, const Lines& lines) {
  std::u16string text;
  for (auto& l : lines) text += l.raw + u"\r\n";
  return detail::replace_file_atomically(path, Utf16ToUtf8(text));
}

// [begin, end) of the lines below the first header of the section; begin-1 is the header.
bool find_section(const Lines& lines, std::u16string_view name, size_t* begin, size_t* end, size_t from = 0) {
  // Only the first header whose name matches case-insensitively counts. Its body runs to the next
  // header of any name or to the end. A later header with the same name is reached only by
  // searching again, as delete_sections does after erasing the first.
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].kind != IniLine::Section || !EqualsNoCase(lines[i].name, name)) continue;
    size_t j = i + 1;
    while (j < lines.size() && lines[j].kind != IniLine::Section) ++j;
    *begin = i + 1;
    *end = j;
    return true;
  }
  return false;
}

// Returns the first valued entry with a case-insensitive key match in the first matching section;
// duplicate sections or keys further down are not seen. The pointer points into lines.
const IniLine* find_key(const Lines& lines, std::u16string_view section, std::u16string_view key) {
  size_t b, e;
  if (!find_section(lines, section, &b, &e)) return nullptr;
  for (size_t i = b; i < e; ++i)
    if (lines[i].kind == IniLine::Entry && lines[i].hasValue && EqualsNoCase(lines[i].name, key)) return &lines[i];
  return nullptr;
}

// Strips one pair of matching outer quotes, double or single. "\"a b\"" gives "a b", while "\"a'"
// and a lone quote stay as they are.
std::u16string unquote(const std::u16string& v) {
  if (v.size() >= 2 && (v[0] == u'"' || v[0] == u'\'') && v.back() == v[0]) return v.substr(1, v.size() - 2);
  return v;
}

// Copies at most size - 1 characters and always ends with a NUL; the result excludes the NUL. With
// size 4 and "hello", buf gets "hel" and 3 is returned.
DWORD copy_value(std::u16string_view s, LPWSTR buf, DWORD size) {
  if (!buf || size == 0) return 0;
  size_t n = std::min<size_t>(s.size(), size - 1);
  memcpy(buf, s.data(), n * sizeof(WCHAR));
  buf[n] = 0;
  return static_cast<DWORD>(n);
}

// NUL-terminated strings and a final NUL; when they do not fit, the last one is cut so that two
// NULs end the buffer, and the result is size - 2.
DWORD copy_list(const std::vector<std::u16string>& items, LPWSTR buf, DWORD size) {
  if (!buf || size == 0) return 0;
  std::u16string all;
  // Items "a" and "bc" build "a\0bc\0" (5 characters), which needs size 6. With size 5 the cut
  // branch copies "a\0b" and two NULs and returns 3.
  for (auto& s : items) all += s + u'\0';
  if (all.size() + 1 <= size) {
    memcpy(buf, all.data(), all.size() * sizeof(WCHAR));
    buf[all.size()] = 0;
    if (all.empty() && size >= 2) buf[1] = 0;  // an empty list still ends in two NULs
    return static_cast<DWORD>(all.size());
  }
  // One character holds only a single NUL, so the result is empty and 0.
  if (size == 1) {
    buf[0] = 0;
    return 0;
  }
  memcpy(buf, all.data(), (size - 2) * sizeof(WCHAR));
  buf[size - 2] = 0;
  buf[size - 1] = 0;
  return size - 2;
}

// Read-modify-write under the folder lock; edit returns false when nothing changed.
BOOL modify(LPCWSTR fileName, const std::function<bool(Lines&, bool existed)>& edit) {
  std::string path;
  if (!native_path(fileName, &path)) return FALSE;
  // The lock is held from before the load until after the store, so the read, the edit and the
  // write all happen under it. A missing folder, which the lock reports as ERROR_FILE_NOT_FOUND,
  // becomes ERROR_PATH_NOT_FOUND.
  detail::FolderLock lock(detail::folder_of(path));
  if (DWORD e = lock.error()) {
    SetLastError(e == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : e);
    return FALSE;
  }
  Lines lines;
  DWORD e = load(path, &lines);
  // A missing file is not an error: edit starts from no lines with existed false, and a store then
  // creates the file.
  if (e && e != ERROR_FILE_NOT_FOUND) {
    SetLastError(e);
    return FALSE;
  }
  // No change means no store, and the call still succeeds.
  if (!edit(lines, e == 0)) return TRUE;
  if ((e = store(path, lines))) {
    SetLastError(e);
    return FALSE;
  }
  return TRUE;
}

void append_section(Lines& lines, std::u16string_view name) {
  // A blank separator line goes before the new header unless the file is empty or already ends in
  // a blank line.
  if (!lines.empty() && lines.back().kind != IniLine::Blank) lines.push_back(parse_line(u""));
  lines.push_back(parse_line(u"[" + std::u16string(name) + u"]"));
}

// find_section returns only the first match, so the loop removes each same-named header (at b - 1)
// with its body until none is left. The result is whether anything was removed.
bool delete_sections(Lines& lines, std::u16string_view name) {
  bool changed = false;
  size_t b, e;
  while (find_section(lines, name, &b, &e)) {
    lines.erase(lines.begin() + static_cast<long>(b - 1), lines.begin() + static_cast<long>(e));
    changed = true;
  }
  return changed;
}

// Where a new line of a section goes: after its last non-blank line.
size_t insert_point(const Lines& lines, size_t begin, size_t end) {
  // Stepping back over trailing blanks keeps the blank lines that separate this section from the
  // next one below the new line; a section of only blanks gives begin.
  size_t at = end;
  while (at > begin && lines[at - 1].kind == IniLine::Blank) --at;
  return at;
}

// A line break inside a name or value would let it write lines of its own (another key or
// section); such writes are refused.
bool breaks_line(LPCWSTR s) {
  // A null string counts as having no line break.
  for (; s && *s; ++s)
    if (*s == u'\r' || *s == u'\n') return true;
  return false;
}

}  // namespace

// Returns nDefault when a name is null, the file cannot be read, or the key is missing or empty.
// Otherwise it skips characters up to space, takes one sign and an optional 0x, 0o or 0b prefix,
// then reads digits of that base until the first non-digit. " -0x1F" gives 31, negated to
// 0xFFFFFFE1; "12abc" gives 12.
UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName) {
  if (!lpAppName || !lpKeyName) return static_cast<UINT>(nDefault);
  std::string path;
  Lines lines;
  if (!native_path(lpFileName, &path)) return static_cast<UINT>(nDefault);
  if (DWORD e = load(path, &lines)) {
    SetLastError(e);
    return static_cast<UINT>(nDefault);
  }
  const IniLine* l = find_key(lines, lpAppName, lpKeyName);
  if (!l) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return static_cast<UINT>(nDefault);
  }
  std::u16string v = unquote(l->value);
  // Only an empty value gives the default; a value with no digits such as "abc" gives 0.
  if (v.empty()) return static_cast<UINT>(nDefault);
  size_t i = 0;
  while (i < v.size() && v[i] <= u' ') ++i;
  bool negative = false;
  if (i < v.size() && (v[i] == u'-' || v[i] == u'+')) negative = v[i++] == u'-';
  unsigned base = 10;
  if (i + 1 < v.size() && v[i] == u'0') {
    WCHAR p = static_cast<WCHAR>(v[i + 1] | 0x20);
    if (p == u'x') base = 16, i += 2;
    else if (p == u'o') base = 8, i += 2;
    else if (p == u'b') base = 2, i += 2;
  }
  uint32_t result = 0;
  for (; i < v.size(); ++i) {
    WCHAR c = v[i];
    // Letters map to 10 to 35 and anything else to 99, which is at least any base and ends the
    // loop.
    unsigned d = c >= u'0' && c <= u'9' ? c - u'0' : (c | 0x20) >= u'a' && (c | 0x20) <= u'z' ? (c | 0x20) - u'a' + 10 : 99;
    if (d >= base) break;
    result = result * base + d;  // wraps like Windows
  }
  // Negation is unsigned, so "-1" gives 0xFFFFFFFF.
  return negative ? 0u - result : result;
}

DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault, LPWSTR lpReturnedString,
                               DWORD nSize, LPCWSTR lpFileName) {
  // Without a buffer nothing is read. A null section lists the section names, a null key lists
  // that section's keys, and otherwise one value is copied; trailing spaces are cut from the
  // default first.
  if (!lpReturnedString || nSize == 0) return 0;
  std::u16string def = lpDefault ? lpDefault : u"";
  while (!def.empty() && is_space(def.back())) def.pop_back();
  std::string path;
  Lines lines;
  // When the path cannot be mapped, native_path's last error is kept and lines stays empty. Lists
  // then come out empty and a value falls back to the default.
  DWORD e = native_path(lpFileName, &path) ? load(path, &lines) : GetLastError();
  if (!lpAppName) {
    std::vector<std::u16string> names;
    for (auto& l : lines)
      if (l.kind == IniLine::Section) names.push_back(l.name);
    if (e) SetLastError(e);
    return copy_list(names, lpReturnedString, nSize);
  }
  if (!lpKeyName) {
    std::vector<std::u16string> keys;
    size_t b, end;
    // Only the first section of the name gives keys, and lines without '=' are not listed.
    if (find_section(lines, lpAppName, &b, &end))
      for (size_t i = b; i < end; ++i)
        if (lines[i].kind == IniLine::Entry && lines[i].hasValue) keys.push_back(lines[i].name);
    if (e) SetLastError(e);
    return copy_list(keys, lpReturnedString, nSize);
  }
  const IniLine* l = find_key(lines, lpAppName, lpKeyName);
  if (!l) {
    // A file error takes precedence over ERROR_FILE_NOT_FOUND in the last error.
    SetLastError(e ? e : ERROR_FILE_NOT_FOUND);
    return copy_value(def, lpReturnedString, nSize);
  }
  return copy_value(unquote(l->value), lpReturnedString, nSize);
}

BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString, LPCWSTR lpFileName) {
  if (!lpAppName && !lpKeyName && !lpString) return TRUE;  // flush: every write is on disk already
  // A null key deletes every section of the name, a null string deletes the key, and otherwise the
  // key is set or added. Line breaks are refused before the file is touched.
  if (!lpAppName || breaks_line(lpAppName) || breaks_line(lpKeyName) || breaks_line(lpString)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string section = lpAppName;
  // The existed flag is not used, so writing to a missing file creates it.
  return modify(lpFileName, [&](Lines& lines, bool) {
    if (!lpKeyName) return delete_sections(lines, section);
    size_t b, e;
    bool found = find_section(lines, section, &b, &e);
    if (!lpString) {
      if (!found) return false;
      bool changed = false;
      // Every matching key line of the first section is removed, not only the first one. e shrinks
      // with each erase so the loop still stops at the same boundary.
      for (size_t i = b; i < e;) {
        if (lines[i].kind == IniLine::Entry && lines[i].hasValue && EqualsNoCase(lines[i].name, lpKeyName)) {
          lines.erase(lines.begin() + static_cast<long>(i));
          --e;
          changed = true;
        } else {
          ++i;
        }
      }
      return changed;
    }
    if (found) {
      for (size_t i = b; i < e; ++i) {
        IniLine& l = lines[i];
        if (l.kind == IniLine::Entry && l.hasValue && EqualsNoCase(l.name, lpKeyName)) {
          // The line is rebuilt from the stored key name, so the key keeps its existing spelling
          // and case; only the first match is rewritten.
          l = parse_line(l.name + u"=" + lpString);
          return true;
        }
      }
      // A new key goes after the section's last non-blank line.
      lines.insert(lines.begin() + static_cast<long>(insert_point(lines, b, e)),
                   parse_line(std::u16string(lpKeyName) + u"=" + lpString));
      return true;
    }
    // A missing section is added at the end of the file with the key as its only line.
    append_section(lines, section);
    lines.push_back(parse_line(std::u16string(lpKeyName) + u"=" + lpString));
    return true;
  });
}

DWORD GetPrivateProfileSectionW(LPCWSTR lpAppName, LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName) {
  if (!lpReturnedString || nSize == 0) return 0;
  std::string path;
  Lines lines;
  DWORD e = native_path(lpFileName, &path) ? load(path, &lines) : GetLastError();
  std::vector<std::u16string> items;
  size_t b, end;
  // Each entry of the first matching section comes back as "name=value" using the trimmed name and
  // value with quotes kept, or as the bare line text when it has no '='. Lines such as ";note"
  // parse as entries and are returned too; a null section gives an empty list.
  if (lpAppName && find_section(lines, lpAppName, &b, &end))
    for (size_t i = b; i < end; ++i)
      if (lines[i].kind == IniLine::Entry)
        items.push_back(lines[i].hasValue ? lines[i].name + u"=" + lines[i].value : lines[i].name);
  if (e) SetLastError(e);
  return copy_list(items, lpReturnedString, nSize);
}

BOOL WritePrivateProfileSectionW(LPCWSTR lpAppName, LPCWSTR lpString, LPCWSTR lpFileName) {
  // lpString is a list of NUL-terminated strings ending with an empty one. Each string becomes one
  // line, and all are checked for line breaks before the file is opened.
  bool bad = !lpAppName || breaks_line(lpAppName);
  Lines fresh;
  if (lpString)
    for (const WCHAR* p = lpString; *p; p += wcslen(p) + 1) {
      bad = bad || breaks_line(p);
      fresh.push_back(parse_line(p));
    }
  if (bad) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string section = lpAppName;
  return modify(lpFileName, [&](Lines& lines, bool) {
    size_t b, e;
    // With no section and a null string there is nothing to delete, so nothing is written.
    if (!find_section(lines, section, &b, &e)) {
      if (!lpString) return false;
      append_section(lines, section);
      lines.insert(lines.end(), fresh.begin(), fresh.end());
      return true;
    }
    // A null string deletes every section of the name.
    if (!lpString) return delete_sections(lines, section);
    size_t keep = insert_point(lines, b, e);  // blank lines before the next section stay
    // Only the non-blank body of the first section of the name is replaced; later sections with
    // that name stay.
    lines.erase(lines.begin() + static_cast<long>(b), lines.begin() + static_cast<long>(keep));
    lines.insert(lines.begin() + static_cast<long>(b), fresh.begin(), fresh.end());
    return true;
  });
}

DWORD GetPrivateProfileSectionNamesW(LPWSTR lpszReturnBuffer, DWORD nSize, LPCWSTR lpFileName) {
  // Uses the name-listing path of GetPrivateProfileStringW with a null section.
  return GetPrivateProfileStringW(nullptr, nullptr, nullptr, lpszReturnBuffer, nSize, lpFileName);
}

}  // namespace win
