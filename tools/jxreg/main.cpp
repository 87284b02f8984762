// jxreg: reads and writes the layer's registry from the command line.
//   jxreg get KEY [NAME]            a value (no NAME: the default value): strings as UTF-8,
//                                   DWORD/QWORD in decimal, MULTI_SZ an item a line, others hex
//   jxreg keys KEY                  the subkeys' names, a line each
//   jxreg set KEY NAME TYPE DATA    TYPE REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD, REG_MULTI_SZ
//                                   (items split at "\0"), REG_BINARY (hex); NAME "" is the default
//   jxreg delete KEY [NAME]         a value, or the key with everything below it
//   jxreg query KEY [/v NAME|/ve] [/s]   as Windows' reg query prints it
// KEY starts with HKLM, HKCU or HKCR (or their long names). Exit 0; 1 the key or value is
// missing; 2 anything else (the reason on stderr). Machine keys change only with JEXTOR_ADMIN=1.
#include <win/error.h>
#include <win/registry.h>
#include <win/string.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace win;

namespace {

// Exit codes from the header: kMissing when the key or value is absent, and kOther for usage,
// parse and all other failures. Success returns 0 directly.
constexpr int kMissing = 1;
constexpr int kOther = 2;

// One accepted root. Both spellings map to the same predefined handle, and parse_key compares them
// case-insensitively.
struct Root {
  const char* shortName;
  const char* longName;
  HKEY key;
};
const Root kRoots[] = {{"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                       {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                       {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT}};

// The parsed KEY argument. The path is UTF-16 because it is passed straight to the wide registry
// calls.
struct KeyName {
  HKEY root;
  std::string rootName;  // the long name, as reg query prints it
  std::u16string path;   // below the root, may be empty
};

// Splits at the first backslash, so "hkcu\Software\X\" gives head "hkcu" and rest "Software\X"
// once trailing backslashes are stripped. A KEY with no backslash leaves rest empty, meaning the
// root itself. If head matches no root, returns false and leaves out untouched.
bool parse_key(const std::string& text, KeyName* out) {
  std::string head = text.substr(0, text.find('\\'));
  std::string rest = head.size() < text.size() ? text.substr(head.size() + 1) : std::string();
  while (!rest.empty() && rest.back() == '\\') rest.pop_back();
  for (const Root& r : kRoots)
    if (EqualsNoCase(Utf8ToUtf16(head), Utf8ToUtf16(r.shortName)) ||
        EqualsNoCase(Utf8ToUtf16(head), Utf8ToUtf16(r.longName))) {
      *out = {r.key, r.longName, Utf8ToUtf16(rest)};
      return true;
    }
  return false;
}

// Rebuilds the name for messages from the long root name, so "HKCU\Software" is reported as
// "HKEY_CURRENT_USER\Software".
std::string full_name(const KeyName& k) {
  return k.path.empty() ? k.rootName : k.rootName + "\\" + Utf16ToUtf8(k.path);
}

// Prints the reason on stderr and passes the exit code through, so callers can write return
// fail(...).
int fail(int code, const std::string& reason) {
  std::fprintf(stderr, "jxreg: %s\n", reason.c_str());
  return code;
}

// Both not-found statuses count as missing (exit 1). Everything else, including access denied, is
// exit 2.
int status_code(LSTATUS s) { return s == ERROR_FILE_NOT_FOUND || s == ERROR_PATH_NOT_FOUND ? kMissing : kOther; }

// ERROR_PATH_NOT_FOUND falls to the default branch, so it prints as a number while still mapping
// to exit 1.
std::string error_text(LSTATUS s) {
  switch (s) {
    case ERROR_FILE_NOT_FOUND: return "not found";
    case ERROR_ACCESS_DENIED: return "access denied (machine keys change only with JEXTOR_ADMIN=1)";
    default: return "error " + std::to_string(s);
  }
}

// A value exactly as stored: data holds the raw bytes, with no terminator added or removed.
struct Value {
  std::u16string name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

// Reinterprets the bytes as UTF-16 units, and the division drops an odd trailing byte. Trailing
// NULs are stripped, so a stored "ab\0" and "ab" print the same.
std::u16string text_of(const std::vector<BYTE>& data) {
  std::u16string s(data.size() / 2, u'\0');
  std::memcpy(s.data(), data.data(), s.size() * 2);
  while (!s.empty() && s.back() == 0) s.pop_back();
  return s;
}

// Splits at each NUL and stops at the first empty item, which is normally the double-NUL
// terminator. Bytes for "a\0b\0\0" give {"a","b"}, and items after an empty string are not
// returned.
std::vector<std::u16string> items_of(const std::vector<BYTE>& data) {
  std::u16string all(data.size() / 2, u'\0');
  std::memcpy(all.data(), data.data(), all.size() * 2);
  std::vector<std::u16string> items;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find(u'\0', at);
    if (end == std::u16string::npos) end = all.size();
    if (end == at) break;
    items.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return items;
}

// Copies at most 4 bytes for DWORD (8 for QWORD) into a zeroed 64-bit value, filling the low bytes
// first on little-endian Windows. Shorter data reads as a smaller number.
uint64_t number_of(const Value& v) {
  uint64_t n = 0;
  std::memcpy(&n, v.data.data(), std::min<size_t>(v.data.size(), v.type == REG_QWORD ? 8 : 4));
  return n;
}

// Two hex digits per byte with no separators. query passes upper to match reg query; get uses
// lowercase.
std::string hex_of(const std::vector<BYTE>& data, bool upper) {
  std::string out;
  char b[4];
  for (BYTE c : data) {
    std::snprintf(b, sizeof(b), upper ? "%02X" : "%02x", c);
    out += b;
  }
  return out;
}

// Two-call pattern: the first call only asks for the size, and the second fills the buffer. The
// resize afterwards trims to the size actually written. Both calls set the type.
LSTATUS read_value(HKEY key, const std::u16string& name, Value* v) {
  DWORD size = 0;
  LSTATUS s = RegQueryValueExW(key, name.c_str(), nullptr, &v->type, nullptr, &size);
  if (s != ERROR_SUCCESS) return s;
  v->data.resize(size);
  s = RegQueryValueExW(key, name.c_str(), nullptr, &v->type, v->data.data(), &size);
  v->data.resize(size);
  v->name = name;
  return s;
}

// Enumerates by index until the first failure, normally the end of the list. Each enum call
// fetches only the name; the value is then reread by name through read_value, so its data size
// need not be known in advance. Values that fail to read are skipped silently.
std::vector<Value> all_values(HKEY key) {
  std::vector<Value> values;
  for (DWORD i = 0;; ++i) {
    // 16384 characters covers the registry's value-name limit. chars is reset on each pass because
    // the enum call overwrites it with the name length.
    WCHAR name[16384];
    DWORD chars = 16384, type = 0, size = 0;
    if (RegEnumValueW(key, i, name, &chars, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
    Value v;
    if (read_value(key, std::u16string(name, chars), &v) == ERROR_SUCCESS) values.push_back(std::move(v));
  }
  return values;
}

std::vector<std::u16string> subkeys(HKEY key) {
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    // 256 characters covers the 255-character maximum length of a key name.
    WCHAR name[256];
    DWORD chars = 256;
    if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.push_back(std::u16string(name, chars));
  }
  return names;
}

// ---- get, keys, set, delete ------------------------------------------------------------------------
int cmd_get(const KeyName& k, const std::u16string& name) {
  // An empty name reads the key's default value. Open and read failures both go through
  // status_code, so a missing key or a missing value exits 1.
  HKEY key = nullptr;
  if (LSTATUS s = RegOpenKeyExW(k.root, k.path.c_str(), 0, KEY_READ, &key); s != ERROR_SUCCESS)
    return fail(status_code(s), full_name(k) + ": " + error_text(s));
  Value v;
  LSTATUS s = read_value(key, name, &v);
  RegCloseKey(key);
  if (s != ERROR_SUCCESS) return fail(status_code(s), full_name(k) + " \"" + Utf16ToUtf8(name) + "\": " + error_text(s));
  // Any other type, including REG_BINARY and REG_NONE, prints as lowercase hex.
  switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ: std::printf("%s\n", Utf16ToUtf8(text_of(v.data)).c_str()); break;
    case REG_DWORD:
    case REG_QWORD: std::printf("%llu\n", static_cast<unsigned long long>(number_of(v))); break;
    case REG_MULTI_SZ:
      for (auto& item : items_of(v.data)) std::printf("%s\n", Utf16ToUtf8(item).c_str());
      break;
    default: std::printf("%s\n", hex_of(v.data, false).c_str()); break;
  }
  return 0;
}

// Lists only the direct subkeys, not deeper levels.
int cmd_keys(const KeyName& k) {
  HKEY key = nullptr;
  if (LSTATUS s = RegOpenKeyExW(k.root, k.path.c_str(), 0, KEY_READ, &key); s != ERROR_SUCCESS)
    return fail(status_code(s), full_name(k) + ": " + error_text(s));
  for (auto& n : subkeys(key)) std::printf("%s\n", Utf16ToUtf8(n).c_str());
  RegCloseKey(key);
  return 0;
}

// Base 0 lets strtoull accept decimal, 0x hex and leading-0 octal, so "0x10" gives 16 and "010"
// gives 8. The '-' check is needed because strtoull negates, turning "-1" into the maximum value.
// errno catches overflow, *end catches trailing characters, and max bounds a DWORD to 0xFFFFFFFF.
bool parse_number(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno || *end || text[0] == '-' || v > max) return false;
  *out = v;
  return true;
}

// Builds and validates the bytes before touching the registry, so bad DATA never creates the key.
int cmd_set(const KeyName& k, const std::u16string& name, const std::string& type, const std::string& data) {
  std::vector<BYTE> bytes;
  DWORD t = 0;
  // Appends the UTF-16 units plus one NUL terminator, two bytes each, so "ab" adds 6 bytes.
  auto put_text = [&](const std::u16string& s) {
    const BYTE* p = reinterpret_cast<const BYTE*>(s.c_str());
    bytes.insert(bytes.end(), p, p + (s.size() + 1) * 2);
  };
  if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
    t = type == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ;
    put_text(Utf8ToUtf16(data));
  } else if (type == "REG_DWORD" || type == "REG_QWORD") {
    bool q = type == "REG_QWORD";
    uint64_t n = 0;
    if (!parse_number(data, q ? UINT64_MAX : 0xFFFFFFFFull, &n)) return fail(kOther, "not a number: " + data);
    t = q ? REG_QWORD : REG_DWORD;
    // Stores the low 4 or 8 bytes of n. The range check in parse_number guarantees nothing is lost
    // for a DWORD.
    bytes.resize(q ? 8 : 4);
    std::memcpy(bytes.data(), &n, bytes.size());
  } else if (type == "REG_MULTI_SZ") {
    t = REG_MULTI_SZ;
    // Splits at the literal two characters backslash and 0, as typed on the command line. "a\0b"
    // yields items "a" and "b", each with its own NUL, and the extra NUL pair then closes the
    // list. A trailing "\0" leaves at equal to data.size(), which adds an empty item. Empty DATA
    // writes only the closing pair.
    size_t at = 0;
    while (!data.empty() && at <= data.size()) {
      size_t end = data.find("\\0", at);
      if (end == std::string::npos) end = data.size();
      put_text(Utf8ToUtf16(data.substr(at, end - at)));
      at = end + 2;
    }
    bytes.push_back(0);
    bytes.push_back(0);
  } else if (type == "REG_BINARY") {
    t = REG_BINARY;
    // Each pair of digits is checked with isxdigit first, since %2x alone would accept a leading
    // space or sign.
    if (data.size() % 2) return fail(kOther, "odd number of hex digits: " + data);
    for (size_t i = 0; i < data.size(); i += 2) {
      unsigned v = 0;
      if (!std::isxdigit(static_cast<unsigned char>(data[i])) || !std::isxdigit(static_cast<unsigned char>(data[i + 1])) ||
          std::sscanf(data.c_str() + i, "%2x", &v) != 1)
        return fail(kOther, "not hex: " + data);
      bytes.push_back(BYTE(v));
    }
  } else {
    return fail(kOther, "unknown type: " + type);
  }
  // Opens the key, or creates it along with any missing parents, so set works on a new path.
  // Failures here always exit 2.
  HKEY key = nullptr;
  if (LSTATUS s = RegCreateKeyExW(k.root, k.path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
      s != ERROR_SUCCESS)
    return fail(kOther, full_name(k) + ": " + error_text(s));
  LSTATUS s = RegSetValueExW(key, name.c_str(), 0, t, bytes.data(), DWORD(bytes.size()));
  RegCloseKey(key);
  return s == ERROR_SUCCESS ? 0 : fail(kOther, full_name(k) + ": " + error_text(s));
}

// A null name deletes the key and its whole subtree, while an empty name deletes only the default
// value.
int cmd_delete(const KeyName& k, const std::u16string* name) {
  if (!name) {
    if (k.path.empty()) return fail(kOther, "a root key cannot be deleted");
    LSTATUS s = SHDeleteKeyW(k.root, k.path.c_str());
    return s == ERROR_SUCCESS ? 0 : fail(status_code(s), full_name(k) + ": " + error_text(s));
  }
  HKEY key = nullptr;
  if (LSTATUS s = RegOpenKeyExW(k.root, k.path.c_str(), 0, KEY_SET_VALUE, &key); s != ERROR_SUCCESS)
    return fail(status_code(s), full_name(k) + ": " + error_text(s));
  LSTATUS s = RegDeleteValueW(key, name->c_str());
  RegCloseKey(key);
  return s == ERROR_SUCCESS ? 0 : fail(status_code(s), full_name(k) + " \"" + Utf16ToUtf8(*name) + "\": " + error_text(s));
}

// ---- query ----------------------------------------------------------------------------------------
const char* type_name(DWORD t) {
  // Type numbers not listed here are shown as REG_NONE.
  switch (t) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK: return "REG_LINK";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return "REG_NONE";
  }
}

// Formats one value with four-space gaps around name, type and data. Numbers appear in lowercase
// 0x hex, multi-string items are joined with a literal \0, and other types show as uppercase hex.
// An empty name shows as "(Default)".
std::string query_line(const Value& v) {
  std::string data;
  switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ: data = Utf16ToUtf8(text_of(v.data)); break;
    case REG_DWORD:
    case REG_QWORD: {
      char b[32];
      std::snprintf(b, sizeof(b), "0x%llx", static_cast<unsigned long long>(number_of(v)));
      data = b;
      break;
    }
    case REG_MULTI_SZ: {
      auto items = items_of(v.data);
      for (size_t i = 0; i < items.size(); ++i) data += (i ? "\\0" : "") + Utf16ToUtf8(items[i]);
      break;
    }
    default: data = hex_of(v.data, true); break;
  }
  std::string name = v.name.empty() ? "(Default)" : Utf16ToUtf8(v.name);
  return "    " + name + "    " + type_name(v.type) + "    " + data;
}

// The layout of Windows' reg query: a blank line first; per key its full name, its value lines
// and a blank line after them; without /s its subkeys' full names and a blank line. /v and /ve
// print only the keys holding the value; with /s an "End of search" line closes the search.
void query_all(HKEY key, const std::string& name, bool recurse) {
  // Depth-first: a key's values print before its subkeys are visited, so with /s each child's
  // block follows its parent's. Subkeys that cannot be opened are skipped without a message.
  std::printf("%s\n", name.c_str());
  std::vector<Value> values = all_values(key);
  for (auto& v : values) std::printf("%s\n", query_line(v).c_str());
  // The blank line follows only a nonempty value list, so a key without values prints just its
  // name.
  if (!values.empty()) std::printf("\n");
  std::vector<std::u16string> subs = subkeys(key);
  for (auto& s : subs) {
    std::string subName = name + "\\" + Utf16ToUtf8(s);
    if (!recurse) {
      std::printf("%s\n", subName.c_str());
      continue;
    }
    HKEY sub = nullptr;
    if (RegOpenKeyExW(key, s.c_str(), 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
    query_all(sub, subName, recurse);
    RegCloseKey(sub);
  }
  if (!subs.empty() && !recurse) std::printf("\n");
}

// Returns the matches below and at key.
int query_value(HKEY key, const std::u16string& value, const std::string& name, bool recurse) {
  // With /s the default value counts only where it is set. Without /s an unset default still
  // prints the "(value not set)" line and counts as a match.
  int found = 0;
  Value v;
  if (read_value(key, value, &v) == ERROR_SUCCESS) {
    std::printf("%s\n%s\n\n", name.c_str(), query_line(v).c_str());
    ++found;
  } else if (value.empty() && !recurse) {
    std::printf("%s\n    (Default)    REG_SZ    (value not set)\n\n", name.c_str());
    ++found;
  }
  if (!recurse) return found;
  for (auto& s : subkeys(key)) {
    HKEY sub = nullptr;
    if (RegOpenKeyExW(key, s.c_str(), 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
    found += query_value(sub, value, name + "\\" + Utf16ToUtf8(s), recurse);
    RegCloseKey(sub);
  }
  return found;
}

int cmd_query(const KeyName& k, const std::string& shownName, const std::vector<std::string>& opts) {
  bool valueOnly = false, recurse = false;
  std::u16string value;
  // Options are case-insensitive and accept / or -. Each may appear once, /v and /ve exclude each
  // other, and /v needs a following NAME. Anything else stops with the usage message.
  for (size_t i = 0; i < opts.size(); ++i) {
    std::string o = opts[i];
    for (auto& c : o) c = char(std::tolower(static_cast<unsigned char>(c)));
    if ((o == "/v" || o == "-v") && i + 1 < opts.size() && !valueOnly) {
      valueOnly = true;
      value = Utf8ToUtf16(opts[++i]);
    } else if ((o == "/ve" || o == "-ve") && !valueOnly) {
      valueOnly = true;
    } else if ((o == "/s" || o == "-s") && !recurse) {
      recurse = true;
    } else {
      return fail(kOther, "usage: jxreg query KEY [/v NAME|/ve] [/s]");
    }
  }
  constexpr const char* kNotFound = "ERROR: The system was unable to find the specified registry key or value.\n";
  HKEY key = nullptr;
  // Failing to open the key is always reported as missing, using reg query's own message instead
  // of the status text.
  if (RegOpenKeyExW(k.root, k.path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    std::fputs(kNotFound, stderr);
    return kMissing;
  }
  int code = 0;
  if (!valueOnly) {
    std::printf("\n");
    query_all(key, shownName, recurse);
  } else if (!recurse) {
    Value v;
    // Without /s, a missing named value gives exit 1. An empty name (/ve) skips this check so
    // query_value can print the unset default line.
    if (!value.empty() && read_value(key, value, &v) != ERROR_SUCCESS) {
      std::fputs(kNotFound, stderr);
      code = kMissing;
    } else {
      std::printf("\n");
      query_value(key, value, shownName, false);
    }
  } else {
    std::printf("\n");
    int found = query_value(key, value, shownName, true);
    std::printf("End of search: %d match(es) found.\n", found);
    // With /s, the exit code is 1 only when no key held the value.
    if (found == 0) code = kMissing;
  }
  RegCloseKey(key);
  return code;
}

int usage() {
  std::fprintf(stderr,
               "usage: jxreg get KEY [NAME] | keys KEY | set KEY NAME TYPE DATA | delete KEY [NAME] |\n"
               "       query KEY [/v NAME|/ve] [/s]\n");
  return kOther;
}

}  // namespace

int main(int argc, char** argv) {
  // Each command checks its own argument count; a known command with the wrong count falls through
  // to usage. KEY is parsed first, so a bad KEY fails before the command is checked.
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  KeyName k;
  if (!parse_key(argv[2], &k)) return fail(kOther, std::string("KEY must start with HKLM, HKCU or HKCR: ") + argv[2]);
  if (cmd == "get" && argc <= 4) return cmd_get(k, argc == 4 ? Utf8ToUtf16(argv[3]) : std::u16string());
  if (cmd == "keys" && argc == 3) return cmd_keys(k);
  if (cmd == "set" && argc == 6) return cmd_set(k, Utf8ToUtf16(argv[3]), argv[4], argv[5]);
  if (cmd == "delete" && argc <= 4) {
    std::u16string name = argc == 4 ? Utf8ToUtf16(argv[3]) : std::u16string();
    // name lives until the call returns, so its address can be passed. Without NAME, null is
    // passed and the whole key is deleted.
    return cmd_delete(k, argc == 4 ? &name : nullptr);
  }
  if (cmd == "query") {
    // The key as typed, its root spelled out, as reg query shows it.
    std::string typed = argv[2];
    while (!typed.empty() && typed.back() == '\\') typed.pop_back();
    // Keeps the typed path after the root but spells the root out, so "hkcu\Software\" shows as
    // "HKEY_CURRENT_USER\Software".
    size_t slash = typed.find('\\');
    std::string shown = k.rootName + (slash == std::string::npos ? std::string() : typed.substr(slash));
    return cmd_query(k, shown, std::vector<std::string>(argv + 3, argv + argc));
  }
  return usage();
}
