/*
 * Keeps a tree of registry-style keys and values in a text file and holds an in-memory copy of it.
 * Subkeys stay sorted case-insensitively by name, values stay in insertion order, and
 * serialize_hive and parse_hive convert between the tree and a line-based text form. Hive guards
 * the tree with a mutex. Read reloads the file only when its stat identity changed, then runs a
 * callback. Write also takes an exclusive flock on the folder, reloads, lets a callback edit, and
 * on a reported change rewrites the whole file through a temporary file and rename. A missing file
 * yields a default tree, and a file that fails to parse is refused until it changes.
 */
#include "win/hive.h"
#include "win/file_internal.h"

#include "win/runtime.h"

#include <win/error.h>
#include <win/string.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace win::detail {

// ---- File helpers ---------------------------------------------------------------------------

FolderLock::FolderLock(const std::string& folder) {
  // The folder itself is opened so that flock can lock it; every writer that locks the same folder
  // is serialized, across processes too.
  fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = ErrnoToWin32(errno);
    return;
  }
  // flock blocks until the lock is free and is retried after signal interruptions; on any other
  // failure error_ is set and fd_ is left at -1, so the destructor has nothing to close.
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    error_ = ErrnoToWin32(errno);
    close(fd_);
    fd_ = -1;
    return;
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) close(fd_);  // drops the flock
}

// Examples: "file" gives ".", "/file" gives "/", and "/a/b" gives "/a".
std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

// With a umask of 022 this gives 0644.
mode_t default_file_mode() { return 0666 & ~process_umask(); }

// write may accept fewer bytes than asked, so the rest is resent until the view is empty; EINTR is
// retried and any other error returns false with errno set.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

DWORD replace_file_atomically(const std::string& pathIn, std::string_view data, int* keepFd) {
  std::string path = pathIn;
  struct stat st;
  // lstat is used so that a symlink can be seen and resolved; a rename onto the link path would
  // replace the link instead of its target.
  bool exists = lstat(path.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    // Replace the file the link points to, not the link.
    char* real = realpath(path.c_str(), nullptr);
    if (real) {
      path = real;
      free(real);
    }
    exists = stat(path.c_str(), &st) == 0;
  }
  if (exists && S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  std::string dir = folder_of(path);
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // The temporary file sits in the same folder as the target so that rename can replace it in one
  // step; for "/d/f.reg" it is "/d/.f.reg.XXXXXX", with mkostemp filling in the X's.
  std::string tmp = dir + "/." + base + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoToWin32(errno);
  // An existing file keeps its permission bits (07777 masks off the file-type bits); a new file
  // gets the umask-based default.
  mode_t mode = exists ? (st.st_mode & 07777) : default_file_mode();
  int err = 0;
  // fsync runs before rename so that the new contents are on disk before the name points at them.
  if (fchmod(fd, mode) != 0 || !write_all(fd, data) || fsync(fd) != 0) err = errno;
  if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  // On any failure the temporary file is removed and the target is left untouched.
  if (err) {
    close(fd);
    unlink(tmp.c_str());
    return ErrnoToWin32(err);
  }
  // After the rename the descriptor refers to the file now at path, which lets the caller fstat it
  // for later change checks.
  if (keepFd)
    *keepFd = fd;
  else
    close(fd);
  return 0;
}

// ENOENT maps to ERROR_FILE_NOT_FOUND so that callers can treat an absent file as a distinct case;
// a directory gives ERROR_ACCESS_DENIED.
DWORD read_whole_file(const std::string& path, std::string* data, int* keepFd, struct stat* stOut) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrnoToWin32(errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    DWORD e = S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ErrnoToWin32(errno);
    close(fd);
    return e;
  }
  data->clear();
  // The file is read in 64 KiB chunks until read returns 0, and EINTR is retried.
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      DWORD e = ErrnoToWin32(errno);
      close(fd);
      return e;
    }
    if (n == 0) break;
    data->append(buf, static_cast<size_t>(n));
  }
  // The stat comes from the descriptor that was read, not from the path, so it describes exactly
  // the contents returned.
  if (stOut) *stOut = st;
  if (keepFd)
    *keepFd = fd;
  else
    close(fd);
  return 0;
}

// ---- Tree --------------------------------------------------------------------------------------

namespace {

// subkeys must stay sorted by CompareNoCase for this binary search to work; the iterator points at
// the first key not less than name.
auto sub_position(const std::vector<std::unique_ptr<RegKey>>& subs, std::u16string_view name) {
  return std::lower_bound(subs.begin(), subs.end(), name,
                          [](const std::unique_ptr<RegKey>& k, std::u16string_view n) {
                            return CompareNoCase(k->name, n) < 0;
                          });
}

}  // namespace

RegKey* RegKey::FindSub(std::u16string_view n) const {
  auto it = sub_position(subkeys, n);
  return it != subkeys.end() && EqualsNoCase((*it)->name, n) ? it->get() : nullptr;
}

// There is no duplicate check, so callers must confirm with FindSub first; inserting at the
// lower_bound position keeps the order sorted.
RegKey* RegKey::AddSub(std::u16string n, uint64_t newId) {
  auto it = sub_position(subkeys, n);
  auto key = std::make_unique<RegKey>();
  key->name = std::move(n);
  key->id = newId;
  return subkeys.insert(it, std::move(key))->get();
}

bool RegKey::RemoveSub(std::u16string_view n) {
  auto it = sub_position(subkeys, n);
  if (it == subkeys.end() || !EqualsNoCase((*it)->name, n)) return false;
  subkeys.erase(it);
  return true;
}

// Values are searched linearly and case-insensitively, so the first match in creation order is
// returned.
RegValue* RegKey::FindValue(std::u16string_view n) {
  for (auto& v : values)
    if (EqualsNoCase(v.name, n)) return &v;
  return nullptr;
}

const RegValue* RegKey::FindValue(std::u16string_view n) const {
  for (auto& v : values)
    if (EqualsNoCase(v.name, n)) return &v;
  return nullptr;
}

// Each path component is looked up case-insensitively from the root; an empty path returns the
// root.
RegKey* HiveTree::Find(const std::vector<std::u16string>& path) const {
  const RegKey* k = &root;
  for (auto& part : path) {
    k = k->FindSub(part);
    if (!k) return nullptr;
  }
  return const_cast<RegKey*>(k);
}

// Missing components are created with fresh ids taken from nextId; *created reflects only the last
// component, so it is true when the returned key is new.
RegKey* HiveTree::Create(const std::vector<std::u16string>& path, bool* created) {
  RegKey* k = &root;
  *created = false;
  for (auto& part : path) {
    RegKey* next = k->FindSub(part);
    if (!next) {
      next = k->AddSub(part, nextId++);
      *created = true;
    } else {
      *created = false;
    }
    k = next;
  }
  return k;
}

// ---- Text form ----------------------------------------------------------------------------------
//
//   JXREG 1
//   next 9
//   key 1
//   key 2 "SOFTWARE"
//   key 3 "SOFTWARE" "Classes"
//   val "" REG_SZ str "JextorDriver.zip\0"
//   val "Start" REG_DWORD dword 0x00000001
//   val "Blob" REG_BINARY hex 00ff10
//
// A key line gives the key's id and its path, parents before children; the val lines after it
// are its values in creation order. Names and string data are UTF-16 written as UTF-8 inside
// quotes with \\, \", \0 and \uXXXX (control characters, unpaired surrogates) escaped, so any
// value, embedded NULs and odd lengths included, reads back byte for byte.

namespace {

constexpr const char* kMagic = "JXREG 1";

struct TypeName {
  DWORD type;
  const char* name;
};
constexpr TypeName kTypeNames[] = {
    {0, "REG_NONE"},      {1, "REG_SZ"},   {2, "REG_EXPAND_SZ"},        {3, "REG_BINARY"},
    {4, "REG_DWORD"},     {5, "REG_DWORD_BIG_ENDIAN"}, {6, "REG_LINK"}, {7, "REG_MULTI_SZ"},
    {8, "REG_RESOURCE_LIST"}, {9, "REG_FULL_RESOURCE_DESCRIPTOR"}, {10, "REG_RESOURCE_REQUIREMENTS_LIST"},
    {11, "REG_QWORD"},
};


void append_quoted(std::string& out, std::u16string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00));
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F || (c >= 0xD800 && c <= 0xDFFF)) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
}

// Each pair of bytes is read little-endian into one unit; an odd trailing byte would be lost,
// which is why serialize_key uses this only for even lengths.
std::u16string bytes_to_units(const std::vector<BYTE>& d) {
  std::u16string s(d.size() / 2, u'\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<WCHAR>(d[2 * i] | (d[2 * i + 1] << 8));
  return s;
}

// path holds the chain from the root to key; index 0 is the root, so the root line is just "key
// <id>". Depth-first pre-order puts parents before children, as parse_hive needs.
void serialize_key(std::string& out, const RegKey& key, std::vector<const RegKey*>& path) {
  out += "key " + std::to_string(key.id);
  for (size_t i = 1; i < path.size(); ++i) {
    out += ' ';
    append_quoted(out, path[i]->name);
  }
  out += '\n';
  for (auto& v : key.values) {
    out += "val ";
    append_quoted(out, v.name);
    out += ' ';
    const char* tn = nullptr;
    for (auto& t : kTypeNames)
      if (t.type == v.type) tn = t.name;
    char buf[32];
    if (tn) {
      out += tn;
    } else {
      // Types missing from the table are written as 0x-prefixed hex, the only form parse_value
      // accepts for them.
      snprintf(buf, sizeof buf, "0x%08x", v.type);
      out += buf;
    }
    bool stringType = v.type == 1 || v.type == 2 || v.type == 6 || v.type == 7;
    // String types use the quoted form only when the data is whole UTF-16 units; an odd byte count
    // falls back to hex so that no byte is lost.
    if (stringType && v.data.size() % 2 == 0) {
      out += " str ";
      append_quoted(out, bytes_to_units(v.data));
    } else if (v.type == 4 && v.data.size() == 4) {
      // Little-endian: bytes 01 00 00 00 give 0x00000001.
      uint32_t x = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
      snprintf(buf, sizeof buf, " dword 0x%08x", x);
      out += buf;
    } else if (v.type == 11 && v.data.size() == 8) {
      uint64_t x = 0;
      for (int i = 7; i >= 0; --i) x = (x << 8) | v.data[i];
      snprintf(buf, sizeof buf, " qword 0x%016llx", static_cast<unsigned long long>(x));
      out += buf;
    } else {
      out += " hex";
      if (!v.data.empty()) {
        out += ' ';
        for (BYTE b : v.data) {
          snprintf(buf, sizeof buf, "%02x", b);
          out += buf;
        }
      }
    }
    out += '\n';
  }
  for (auto& sub : key.subkeys) {
    path.push_back(sub.get());
    serialize_key(out, *sub, path);
    path.pop_back();
  }
}

// One token of a line: a bare word or a quoted string.
struct Token {
  bool quoted = false;
  std::string word;
  std::u16string text;
};

// On success i moves past the character; overlong forms (C0 80 gives 0, which is below kMin[1] =
// 0x80), values above 0x10FFFF, surrogates and truncated sequences are rejected.
bool decode_utf8_char(std::string_view s, size_t& i, uint32_t* c) {
  auto b = static_cast<uint8_t>(s[i]);
  int extra;
  if (b < 0x80) {
    *c = b;
    ++i;
    return true;
  } else if ((b & 0xE0) == 0xC0) {
    *c = b & 0x1F, extra = 1;
  } else if ((b & 0xF0) == 0xE0) {
    *c = b & 0x0F, extra = 2;
  } else if ((b & 0xF8) == 0xF0) {
    *c = b & 0x07, extra = 3;
  } else {
    return false;
  }
  for (int k = 1; k <= extra; ++k) {
    if (i + k >= s.size() || (static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
    *c = (*c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (*c < kMin[extra] || *c > 0x10FFFF || (*c >= 0xD800 && *c <= 0xDFFF)) return false;
  i += extra + 1;
  return true;
}

// Runs of spaces separate tokens. A quoted token must be followed by a space or the end of the
// line, and an unterminated quote or an unknown escape fails the whole line.
bool tokenize(std::string_view line, std::vector<Token>* out) {
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    Token t;
    if (line[i] == '"') {
      t.quoted = true;
      ++i;
      for (;;) {
        if (i >= line.size()) return false;
        char ch = line[i];
        if (ch == '"') {
          ++i;
          break;
        }
        if (ch == '\\') {
          if (i + 1 >= line.size()) return false;
          char e = line[i + 1];
          if (e == '\\' || e == '"') {
            t.text += static_cast<WCHAR>(e);
            i += 2;
          } else if (e == '0') {
            t.text += u'\0';
            i += 2;
          } else if (e == 'u') {
            // Exactly four hex digits, of either case, must follow; any 16-bit value is accepted,
            // including lone surrogates as written by append_quoted.
            if (i + 6 > line.size()) return false;
            uint32_t v = 0;
            for (size_t k = i + 2; k < i + 6; ++k) {
              char h = line[k];
              int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
              if (d < 0) return false;
              v = v * 16 + d;
            }
            t.text += static_cast<WCHAR>(v);
            i += 6;
          } else {
            return false;
          }
          continue;
        }
        uint32_t c;
        if (!decode_utf8_char(line, i, &c)) return false;
        // Code points above the BMP are split back into a surrogate pair, the reverse of
        // append_quoted.
        if (c >= 0x10000) {
          c -= 0x10000;
          t.text += static_cast<WCHAR>(0xD800 + (c >> 10));
          t.text += static_cast<WCHAR>(0xDC00 + (c & 0x3FF));
        } else {
          t.text += static_cast<WCHAR>(c);
        }
      }
      if (i < line.size() && line[i] != ' ') return false;
    } else {
      size_t end = line.find(' ', i);
      if (end == std::string_view::npos) end = line.size();
      t.word = std::string(line.substr(i, end - i));
      i = end;
    }
    out->push_back(std::move(t));
  }
  return true;
}

bool parse_number(const std::string& w, uint64_t* v, int base = 0) {
  // strtoull would itself skip a leading space and accept a sign, negating for '-', so these are
  // rejected up front; base 0 also reads 0x as hex and a leading 0 as octal.
  if (w.empty() || w[0] == '-' || w[0] == '+' || w[0] == ' ') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long x = strtoull(w.c_str(), &end, base);
  if (errno || !end || *end) return false;
  *v = x;
  return true;
}

bool parse_value(const std::vector<Token>& t, RegValue* v) {
  // t[0] is "val", t[1] the quoted name, t[2] the type word and t[3] the encoding word.
  if (t.size() < 4 || !t[1].quoted || t[2].quoted || t[3].quoted) return false;
  v->name = t[1].text;
  bool known = false;
  for (auto& tn : kTypeNames)
    if (t[2].word == tn.name) v->type = tn.type, known = true;
  if (!known) {
    uint64_t x;
    if (t[2].word.rfind("0x", 0) != 0 || !parse_number(t[2].word, &x) || x > 0xFFFFFFFFu) return false;
    v->type = static_cast<DWORD>(x);
  }
  const std::string& enc = t[3].word;
  if (enc == "str") {
    if (t.size() != 5 || !t[4].quoted) return false;
    for (WCHAR c : t[4].text) {
      v->data.push_back(static_cast<BYTE>(c & 0xFF));
      v->data.push_back(static_cast<BYTE>(c >> 8));
    }
  } else if (enc == "dword" || enc == "qword") {
    uint64_t x;
    if (t.size() != 5 || t[4].quoted || !parse_number(t[4].word, &x)) return false;
    int n = enc == "dword" ? 4 : 8;
    if (n == 4 && x > 0xFFFFFFFFu) return false;
    // The number is stored little-endian in 4 or 8 bytes; a dword above 0xFFFFFFFF is rejected.
    for (int i = 0; i < n; ++i) v->data.push_back(static_cast<BYTE>(x >> (8 * i)));
  } else if (enc == "hex") {
    // "hex" with no fifth token stands for empty data.
    if (t.size() == 5) {
      const std::string& h = t[4].word;
      if (t[4].quoted || h.size() % 2) return false;
      for (size_t i = 0; i < h.size(); i += 2) {
        uint64_t x;
        // Each pair must be two hex digits, checked before strtoull so nothing else in the pair is
        // accepted.
        if (!isxdigit(static_cast<unsigned char>(h[i])) || !isxdigit(static_cast<unsigned char>(h[i + 1])) ||
            !parse_number(h.substr(i, 2), &x, 16))
          return false;
        v->data.push_back(static_cast<BYTE>(x));
      }
    } else if (t.size() != 4) {
      return false;
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string serialize_hive(const HiveTree& tree) {
  std::string out = std::string(kMagic) + "\nnext " + std::to_string(tree.nextId) + "\n";
  std::vector<const RegKey*> path{&tree.root};
  serialize_key(out, tree.root, path);
  return out;
}

// tree is filled as parsing goes and is left partly built on failure, so refresh_locked parses
// into a scratch tree.
bool parse_hive(std::string_view text, HiveTree* tree) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    // A trailing CR is dropped so CRLF files parse; blank lines and lines starting with # are
    // skipped by next_line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  size_t li = 0;
  auto next_line = [&](std::string_view* out) {
    while (li < lines.size()) {
      std::string_view l = lines[li++];
      if (l.empty() || l[0] == '#') continue;
      *out = l;
      return true;
    }
    return false;
  };
  std::string_view line;
  if (!next_line(&line) || line != kMagic) return false;
  std::vector<Token> toks;
  if (!next_line(&line) || !tokenize(line, &toks) || toks.size() != 2 || toks[0].word != "next") return false;
  uint64_t nextId;
  // Ids must be at least 1 and below nextId, so nextId must be at least 2.
  if (!parse_number(toks[1].word, &nextId) || nextId < 2) return false;
  tree->nextId = nextId;
  tree->root = RegKey{};
  RegKey* current = nullptr;
  std::vector<uint64_t> ids;
  while (next_line(&line)) {
    toks.clear();
    if (!tokenize(line, &toks) || toks.empty() || toks[0].quoted) return false;
    if (toks[0].word == "key") {
      uint64_t id;
      if (toks.size() < 2 || toks[1].quoted || !parse_number(toks[1].word, &id) || id == 0 || id >= nextId)
        return false;
      ids.push_back(id);
      if (toks.size() == 2) {
        // Any non-root key needs current to be set, so the root line has to be the first key line.
        if (current) return false;  // the root comes first, once
        tree->root.id = id;
        current = &tree->root;
        continue;
      }
      if (!current) return false;
      RegKey* parent = &tree->root;
      for (size_t i = 2; i + 1 < toks.size(); ++i) {
        if (!toks[i].quoted || !(parent = parent->FindSub(toks[i].text))) return false;
      }
      const Token& last = toks.back();
      // The new key's name must be non-empty and free of backslashes, and no sibling may have the
      // same name, ignoring case.
      if (!last.quoted || last.text.empty() || last.text.find(u'\\') != std::u16string::npos ||
          parent->FindSub(last.text))
        return false;
      current = parent->AddSub(last.text, id);
    } else if (toks[0].word == "val") {
      RegValue v;
      // A value must follow a key line, and duplicate value names within a key are rejected.
      if (!current || !parse_value(toks, &v) || current->FindValue(v.name)) return false;
      current->values.push_back(std::move(v));
    } else {
      return false;
    }
  }
  if (!current) return false;
  // Ids are checked for uniqueness only after every line has been read.
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

// ---- Hive ---------------------------------------------------------------------------------------

Hive::Hive(std::string path, std::function<void(HiveTree&)> makeDefault)
    : path_(std::move(path)), makeDefault_(std::move(makeDefault)) {}

Hive::~Hive() {
  if (fd_ >= 0) close(fd_);
}

// Builds the default tree (root id 1, nextId 2) and then lets makeDefault_ fill it; nothing is
// written to disk until a Write reports a change.
void Hive::set_missing_locked() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  tree_ = HiveTree{};
  tree_.root.id = 1;
  tree_.nextId = 2;
  makeDefault_(tree_);
  state_ = State::Missing;
}

namespace {
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}
}  // namespace

DWORD Hive::refresh_locked() {
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) {
    // Only ENOENT and ENOTDIR count as an absent file; other stat errors are returned without
    // touching the tree.
    if (errno != ENOENT && errno != ENOTDIR) return ErrnoToWin32(errno);
    // An already-missing state keeps its in-memory tree, so edits made to the defaults are not
    // rebuilt on each call.
    if (state_ != State::Missing) set_missing_locked();
    return 0;
  }
  // The file counts as unchanged when its device, inode, size, mtime and ctime all match the last
  // read; a corrupt file keeps failing without being parsed again until one of these differs.
  if ((state_ == State::Loaded || state_ == State::Corrupt) && same_file(st, st_))
    return state_ == State::Corrupt ? ERROR_REGISTRY_CORRUPT : 0;
  std::string text;
  int fd = -1;
  struct stat fst;
  DWORD e = read_whole_file(path_, &text, &fd, &fst);
  // The file can disappear between stat and open, and that case is handled like a missing file.
  if (e == ERROR_FILE_NOT_FOUND) {
    set_missing_locked();
    return 0;
  }
  if (e) return e;
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  st_ = fst;
  HiveTree t;
  // tree_ is replaced only after a successful parse; a failed parse clears it and records st_, so
  // the same bad file is not reread.
  if (!parse_hive(text, &t)) {
    tree_ = HiveTree{};
    state_ = State::Corrupt;
    fprintf(stderr, "jextor: registry file %s is damaged; it is left as it is until repaired\n", path_.c_str());
    return ERROR_REGISTRY_CORRUPT;
  }
  tree_ = std::move(t);
  state_ = State::Loaded;
  return 0;
}

// The mutex is held while fn runs, so the tree reference passed to fn is valid only during the
// call.
DWORD Hive::Read(const std::function<DWORD(const HiveTree&)>& fn) {
  std::lock_guard g(lock_);
  if (DWORD e = refresh_locked()) return e;
  return fn(tree_);
}

DWORD Hive::Write(const std::function<DWORD(HiveTree&, bool*)>& fn) {
  std::lock_guard g(lock_);
  std::string folder = folder_of(path_);
  if (!make_dirs(folder)) return ERROR_PATH_NOT_FOUND;
  // The folder lock is taken before refresh_locked so that fn edits the latest file contents, and
  // another writer cannot replace the file before this one finishes.
  FolderLock folderLock(folder);
  if (folderLock.error()) return folderLock.error();
  if (DWORD e = refresh_locked()) return e;
  bool changed = false;
  // fn sets *changed to ask for the file to be rewritten; if it returns an error nothing is
  // written.
  if (DWORD e = fn(tree_, &changed)) return e;
  if (!changed) return 0;
  int fd = -1;
  if (DWORD e = replace_file_atomically(path_, serialize_hive(tree_), &fd)) {
    // Unread is neither Loaded nor Corrupt, so the next refresh rereads the file and drops the
    // unsaved in-memory edits.
    state_ = State::Unread;  // drop the change: the next call reads the file again
    return e;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  // Recording the new file's stat lets the next refresh skip rereading what was just written.
  fstat(fd_, &st_);
  state_ = State::Loaded;
  return 0;
}

}  // namespace win::detail
