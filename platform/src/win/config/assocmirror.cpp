// The file-association mirror: what Explorer does when told that associations changed (it
// re-reads HKEY_CLASSES_ROOT), done for the desktop's own database.
//
// An extension of the table below is held by program P (its file name without extension) when
// the open command of its class starts P, an existing file, and does not run explorer. Per P the
// mirror writes $XDG_DATA_HOME/applications/jextor-P.desktop and the [Default Applications]
// lines of $XDG_CONFIG_HOME/mimeapps.list for P's types. A default line it replaces is kept in
// <layer config>/mime-defaults (the first one wins) and put back once the type is no longer held,
// unless the user changed the line meanwhile. Types the shared database lacks come from
// $XDG_DATA_HOME/mime/packages/jextor.xml, listing only held ones. Files and folders made only
// for the mirror are listed in <layer config>/mime-mirror and removed when nothing is held, so
// the desktop is left as it was.
#include <win/error.h>
#include <win/registry.h>
#include <win/string.h>

#include "win/pathmap.h"
#include "win/runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace win::detail {

namespace {

namespace fs = std::filesystem;

struct TypeRow {
  const char16_t* extension;
  const char* mime;            // nullptr: application/x-jextor-<ext>, from our package
  const char* alias = nullptr; // the name file(1) gives the type: xdg-open without a desktop
                               // asks for that name's default, not the database's own
};

constexpr TypeRow kTypes[] = {
    {u".zip", "application/zip"},
    {u".rar", "application/vnd.rar", "application/x-rar"},
    {u".7z", "application/x-7z-compressed"},
    {u".wim", "application/x-ms-wim"},
    {u".iso", "application/x-cd-image", "application/x-iso9660-image"},
    {u".cue", "application/x-cue"},
    {u".img", "application/x-raw-disk-image"},
    {u".quz", nullptr},
    {u".qvt", nullptr},
    {u".isz", nullptr},
    {u".mds", nullptr},
    {u".mdf", nullptr},
    {u".ccd", nullptr},
    {u".nrg", nullptr},
    {u".vcd", nullptr},
    {u".bin", nullptr},
};

std::string mime_of(const TypeRow& row) {
  return row.mime ? row.mime : "application/x-jextor-" + Utf16ToUtf8(std::u16string(row.extension + 1));
}

bool read_default(const std::u16string& key, std::u16string* value) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  bool ok = false;
  if (RegQueryValueExW(h, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    std::vector<WCHAR> buf(size / sizeof(WCHAR) + 1, 0);
    if (RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) == ERROR_SUCCESS) {
      *value = buf.data();
      ok = true;
    }
  }
  RegCloseKey(h);
  return ok;
}

bool is_file(const std::string& native) {
  struct stat st{};
  return stat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ends_with_exe(const std::u16string& s) {
  return s.size() >= 4 && CompareNoCase(s.substr(s.size() - 4), u".exe") == 0;
}

// The native file a program token names (a ".exe" name runs the file without it when only that
// exists, as process starts do).
bool program_file(const std::u16string& token, std::string* native) {
  if (token.empty()) return false;
  std::string n;
  if (win_to_unix_path(token, &n) && is_file(n)) return *native = n, true;
  if (ends_with_exe(token) && win_to_unix_path(token.substr(0, token.size() - 4), &n) && is_file(n))
    return *native = n, true;
  return false;
}

// The program an open command starts: the quoted first token, else the shortest prefix ending at
// a blank that names a file (as an unquoted line with blanks is started).
bool command_program(const std::u16string& command, std::u16string* program, std::string* native) {
  size_t start = command.find_first_not_of(u" \t");
  if (start == std::u16string::npos) return false;
  if (command[start] == u'"') {
    size_t end = command.find(u'"', start + 1);
    if (end == std::u16string::npos) return false;
    *program = command.substr(start + 1, end - start - 1);
    return program_file(*program, native);
  }
  for (size_t end = command.find(u' ', start);; end = command.find(u' ', end + 1)) {
    std::u16string token = command.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
    if (program_file(token, native)) return *program = token, true;
    if (end == std::u16string::npos) return false;
  }
}

struct Holder {
  std::string native;
  std::vector<std::string> types;
};

// P -> holder, from HKEY_CLASSES_ROOT.
std::map<std::string, Holder> held_types(std::set<std::string>* ownTypes) {
  std::map<std::string, Holder> holders;
  for (const TypeRow& row : kTypes) {
    std::u16string cls, command, program;
    std::string native;
    if (!read_default(row.extension, &cls) || cls.empty()) continue;
    if (!read_default(cls + u"\\shell\\open\\command", &command)) continue;
    std::u16string lower = command;
    for (auto& c : lower) c = DowncaseChar(c);
    if (lower.find(u"explorer") != std::u16string::npos) continue;
    if (!command_program(command, &program, &native)) continue;
    // Control characters cannot stand in a desktop entry's command.
    if (std::any_of(native.begin(), native.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) continue;
    std::u16string name = program.substr(program.find_last_of(u"\\/") == std::u16string::npos
                                             ? 0
                                             : program.find_last_of(u"\\/") + 1);
    if (size_t dot = name.find_last_of(u'.'); dot != std::u16string::npos && dot > 0) name.resize(dot);
    if (name.empty()) continue;
    std::string p = Utf16ToUtf8(name);
    // A name that cannot be part of a desktop file id is not mirrored.
    if (p.find_first_of("/ \t\"'=;") != std::string::npos) continue;
    Holder& h = holders[p];
    if (h.native.empty()) h.native = native;
    if (h.native != native) continue;  // two programs of one name: the first one keeps it
    h.types.push_back(mime_of(row));
    if (row.alias) h.types.push_back(row.alias);
    if (!row.mime) ownTypes->insert(mime_of(row));
  }
  return holders;
}

std::string desktop_id(const std::string& program) { return "jextor-" + program + ".desktop"; }

bool names_us(const std::string& value) {
  std::string first = value.substr(0, value.find(';'));
  return first.rfind("jextor-", 0) == 0 && first.size() > 15 && first.compare(first.size() - 8, 8, ".desktop") == 0;
}

std::string read_file(const std::string& path, bool* exists = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (exists) *exists = bool(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file in one step; a symbolic link is followed, so the link stays.
bool write_atomic(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::error_code ec;
  std::string target = path;
  for (int hops = 0; hops < 40 && fs::is_symlink(target, ec); ++hops) {
    fs::path link = fs::read_symlink(target, ec);
    if (ec) return false;
    target = link.is_absolute() ? link.string() : (fs::path(target).parent_path() / link).string();
  }
  struct stat st{};
  if (stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string temp = target + ".jextor-tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  fchmod(fd, mode);
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), target.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// Runs a tool with a time limit; its output is dropped.
void run_tool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---- The mirror's own records ----------------------------------------------------------------
struct Records {
  std::vector<std::string> created;              // paths made only for the mirror, in order
  std::map<std::string, std::string> defaults;   // type -> the default line's value it replaced
  std::vector<std::string> defaultOrder;
  bool sectionAdded = false;                     // we appended "[Default Applications]"
  bool newlineAdded = false;                     // ... after adding a missing final newline

  bool was_created(const std::string& p) const {
    return std::find(created.begin(), created.end(), p) != created.end();
  }
  void note_created(const std::string& p) {
    if (!was_created(p)) created.push_back(p);
  }
};

std::string mirror_file() { return layer_config_dir() + "/mime-mirror"; }
std::string defaults_file() { return layer_config_dir() + "/mime-defaults"; }

Records load_records() {
  Records r;
  std::istringstream in(read_file(mirror_file()));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("created ", 0) == 0) r.created.push_back(line.substr(8));
    else if (line == "section-added") r.sectionAdded = true;
    else if (line == "newline-added") r.newlineAdded = true;
  }
  std::istringstream d(read_file(defaults_file()));
  for (std::string line; std::getline(d, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string type = line.substr(0, eq);
    if (r.defaults.emplace(type, line.substr(eq + 1)).second) r.defaultOrder.push_back(type);
  }
  return r;
}

void save_records(const Records& r) {
  std::string m;
  for (auto& c : r.created) m += "created " + c + "\n";
  if (r.sectionAdded) m += "section-added\n";
  if (r.newlineAdded) m += "newline-added\n";
  std::string d;
  for (auto& t : r.defaultOrder)
    if (r.defaults.count(t)) d += t + "=" + r.defaults.at(t) + "\n";
  for (auto& [path, data] : {std::pair{mirror_file(), m}, std::pair{defaults_file(), d}}) {
    if (data.empty()) unlink(path.c_str());
    else write_atomic(path, data, 0600);
  }
}

// mkdir -p, noting each folder it made.
bool make_folder(const std::string& path, Records* r) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return true;
  std::string parent = fs::path(path).parent_path().string();
  if (parent != path && !make_folder(parent, r)) return false;
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  r->note_created(path);
  return true;
}

// ---- mimeapps.list -----------------------------------------------------------------------------
constexpr const char* kSection = "[Default Applications]";

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

std::string trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Sets each wanted type's line in [Default Applications] and puts back the lines of types no
// longer held; every other byte stays.
void update_mimeapps(const std::map<std::string, std::string>& wanted, Records* r) {
  std::string path = xdg_config_home() + "/mimeapps.list";
  bool exists = false;
  std::string text = read_file(path, &exists);
  std::string original = text;
  bool endsWithNewline = text.empty() || text.back() == '\n';
  std::vector<std::string> lines = split_lines(text);

  auto section_range = [&](size_t* begin, size_t* end) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (trimmed(lines[i]) == kSection) {
        size_t j = i + 1;
        while (j < lines.size() && trimmed(lines[j]).rfind('[', 0) != 0) ++j;
        *begin = i + 1;
        *end = j;
        return true;
      }
    return false;
  };
  auto find_line = [&](const std::string& type, size_t begin, size_t end) -> size_t {
    for (size_t i = begin; i < end; ++i) {
      size_t eq = lines[i].find('=');
      if (eq != std::string::npos && trimmed(lines[i].substr(0, eq)) == type) return i;
    }
    return std::string::npos;
  };

  // Types no longer held come back first.
  size_t begin = 0, end = 0;
  bool hasSection = section_range(&begin, &end);
  std::vector<std::string> types;
  for (auto& t : r->defaultOrder) types.push_back(t);
  for (const std::string& type : types) {
    if (wanted.count(type)) continue;
    std::string saved = r->defaults[type];
    if (hasSection) {
      size_t at = find_line(type, begin, end);
      if (at != std::string::npos && names_us(trimmed(lines[at].substr(lines[at].find('=') + 1)))) {
        if (saved.empty()) {
          lines.erase(lines.begin() + long(at));
          --end;
        } else {
          lines[at] = type + "=" + saved;
        }
      }
    }
    r->defaults.erase(type);
    r->defaultOrder.erase(std::find(r->defaultOrder.begin(), r->defaultOrder.end(), type));
  }
  // A line of ours whose type is no longer held and has no record (the record was lost) goes.
  if (hasSection)
    for (size_t i = begin; i < end;) {
      size_t eq = lines[i].find('=');
      if (eq != std::string::npos && names_us(trimmed(lines[i].substr(eq + 1))) &&
          !wanted.count(trimmed(lines[i].substr(0, eq)))) {
        lines.erase(lines.begin() + long(i));
        --end;
      } else {
        ++i;
      }
    }

  if (!wanted.empty() && !hasSection) {
    if (!lines.empty() && !endsWithNewline) r->newlineAdded = true;
    lines.push_back(kSection);
    r->sectionAdded = true;
    endsWithNewline = true;
    hasSection = section_range(&begin, &end);
  }
  for (auto& [type, id] : wanted) {
    size_t at = find_line(type, begin, end);
    std::string value = at == std::string::npos ? std::string() : trimmed(lines[at].substr(lines[at].find('=') + 1));
    if (value == id) continue;
    if (!names_us(value) && r->defaults.emplace(type, value).second) r->defaultOrder.push_back(type);
    if (at == std::string::npos) {
      // After the section's last non-blank line.
      size_t put = end;
      while (put > begin && trimmed(lines[put - 1]).empty()) --put;
      lines.insert(lines.begin() + long(put), type + "=" + id);
      ++end;
    } else {
      lines[at] = type + "=" + id;
    }
  }
  // The section we added goes again once it is empty and last.
  if (wanted.empty() && r->sectionAdded && hasSection) {
    bool empty = true;
    for (size_t i = begin; i < end; ++i) empty &= trimmed(lines[i]).empty();
    if (empty && end == lines.size()) {
      lines.erase(lines.begin() + long(begin) - 1, lines.end());
      r->sectionAdded = false;
      if (r->newlineAdded) endsWithNewline = false;
      r->newlineAdded = false;
    }
  }

  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (i + 1 < lines.size() || endsWithNewline) out += '\n';
  }
  if (out == original && (exists || out.empty())) return;
  if (out.empty() && !exists) return;
  if (out.empty() && r->was_created(path)) {
    unlink(path.c_str());
    r->created.erase(std::find(r->created.begin(), r->created.end(), path));
    return;
  }
  if (!exists) {
    if (!make_folder(xdg_config_home(), r)) return;
    r->note_created(path);
  }
  write_atomic(path, out);
}

// ---- Desktop entries and the MIME package ------------------------------------------------------
// The program path as one quoted argument of a desktop entry's Exec key (escaped for the
// quoting rules, then for the string rules of the entry file).
bool plain_path(const std::string& native) { return native.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string::npos; }

std::string exec_argument(const std::string& native) {
  // A path of plain characters goes unquoted: Debian's xdg-open without a desktop runs a quoted
  // program path with its quotes (Permission denied); the others need the quotes.
  if (plain_path(native)) {
    std::string out;
    for (char c : native) out += c == '%' ? std::string("%%") : std::string(1, c);
    return out;
  }
  std::string out = "\"";
  for (char c : native) {
    if (c == '"' || c == '`' || c == '$') out += "\\\\", out += c;
    else if (c == '\\') out += "\\\\\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out + "\"";
}

std::string desktop_entry(const std::string& program, const Holder& h, const std::string& launcher) {
  std::string types;
  for (auto& t : h.types) types += t + ";";
  return "[Desktop Entry]\nType=Application\nName=" + program + "\nExec=" + exec_argument(launcher) +
         " %f\nMimeType=" + types + "\nNoDisplay=true\n";
}

std::string mime_package(const std::set<std::string>& types) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n";
  for (const TypeRow& row : kTypes) {
    if (row.mime || !types.count(mime_of(row))) continue;
    std::string ext = Utf16ToUtf8(std::u16string(row.extension + 1));
    std::string upper = ext;
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    x += "  <mime-type type=\"" + mime_of(row) + "\">\n    <comment>" + upper + " file</comment>\n    <glob pattern=\"*." +
         ext + "\"/>\n  </mime-type>\n";
  }
  return x + "</mime-info>\n";
}

// The path a desktop entry starts the program by. Debian's xdg-open without a desktop splits the
// command at blanks whatever its quotes say, so a program whose path needs quotes is started
// through a link of plain characters in the layer's data folder; where that folder's own path is
// not plain, the quoted path stays (the desktop-entry rules' form).
std::string launcher_of(const std::string& program, const Holder& h, Records* r) {
  if (plain_path(h.native)) return h.native;
  std::string folder = layer_data_dir() + "/bin", link = folder + "/" + program;
  if (!plain_path(link) || !make_folder(folder, r)) return h.native;
  std::error_code ec;
  if (fs::read_symlink(link, ec).string() != h.native) {
    if (fs::is_symlink(link, ec) || r->was_created(link)) fs::remove(link, ec);
    if (symlink(h.native.c_str(), link.c_str()) != 0) return h.native;
  }
  r->note_created(link);
  return link;
}

// Links made for programs that hold nothing now go.
void remove_stale_launchers(const std::set<std::string>& kept, Records* r) {
  std::string folder = layer_data_dir() + "/bin/";
  std::vector<std::string> stale;
  for (const std::string& c : r->created)
    if (c.rfind(folder, 0) == 0 && c.find('/', folder.size()) == std::string::npos && !kept.count(c)) stale.push_back(c);
  for (const std::string& c : stale) {
    std::error_code ec;
    if (fs::is_symlink(c, ec)) fs::remove(c, ec);
    r->created.erase(std::find(r->created.begin(), r->created.end(), c));
  }
}

// Removes a folder the mirror made, with what the databases generated inside it.
void remove_made(const std::string& path, Records* r) {
  std::error_code ec;
  fs::remove_all(path, ec);
  r->created.erase(std::remove_if(r->created.begin(), r->created.end(),
                                  [&](const std::string& c) { return c == path || c.rfind(path + "/", 0) == 0; }),
                   r->created.end());
}

void mirror() {
  std::set<std::string> ownTypes;
  std::map<std::string, Holder> holders = held_types(&ownTypes);
  Records r = load_records();
  std::string data = xdg_data_home();
  std::string apps = data + "/applications";
  std::string mime = data + "/mime";
  std::string packages = mime + "/packages";
  std::string package = packages + "/jextor.xml";
  std::error_code ec;

  // Desktop entries.
  std::map<std::string, std::string> wanted;
  bool appsChanged = false;
  std::set<std::string> ours, launchers;
  for (auto& [program, h] : holders) {
    std::string id = desktop_id(program);
    ours.insert(id);
    for (auto& t : h.types) wanted[t] = id;
    bool hadApps = fs::is_directory(apps, ec);
    if (!make_folder(apps, &r)) continue;
    if (!hadApps) r.note_created(apps);
    if (!fs::exists(apps + "/mimeinfo.cache", ec) && !r.was_created(apps + "/mimeinfo.cache"))
      r.note_created(apps + "/mimeinfo.cache");
    std::string launcher = launcher_of(program, h, &r);
    if (launcher != h.native) launchers.insert(launcher);
    std::string entry = desktop_entry(program, h, launcher);
    if (read_file(apps + "/" + id) != entry) {
      write_atomic(apps + "/" + id, entry);
      appsChanged = true;
    }
  }
  if (fs::is_directory(apps, ec))
    for (auto& e : fs::directory_iterator(apps, ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind("jextor-", 0) == 0 && name.size() > 15 && name.compare(name.size() - 8, 8, ".desktop") == 0 &&
          !ours.count(name)) {
        fs::remove(e.path(), ec);
        appsChanged = true;
      }
    }

  // Our MIME package.
  bool mimeChanged = false;
  if (!ownTypes.empty()) {
    bool hadMime = fs::is_directory(mime, ec);
    if (make_folder(packages, &r)) {
      if (!hadMime) r.note_created(mime);
      std::string x = mime_package(ownTypes);
      if (read_file(package) != x) {
        write_atomic(package, x);
        mimeChanged = true;
      }
    }
  } else if (fs::exists(package, ec)) {
    fs::remove(package, ec);
    mimeChanged = true;
  }

  remove_stale_launchers(launchers, &r);
  update_mimeapps(wanted, &r);

  if (holders.empty()) {
    // Nothing held: what was made only for the mirror goes.
    if (r.was_created(mime) && (!fs::is_directory(packages, ec) || fs::is_empty(packages, ec))) {
      remove_made(mime, &r);
      mimeChanged = false;
    } else if (r.was_created(packages) && fs::is_empty(packages, ec)) {
      remove_made(packages, &r);
    }
    if (r.was_created(apps + "/mimeinfo.cache")) {
      unlink((apps + "/mimeinfo.cache").c_str());
      r.created.erase(std::find(r.created.begin(), r.created.end(), apps + "/mimeinfo.cache"));
      appsChanged = false;
    }
    if (r.was_created(apps) && fs::is_directory(apps, ec) && fs::is_empty(apps, ec)) remove_made(apps, &r);
    // Folders made above them (an XDG folder that did not exist) go when empty.
    for (auto it = r.created.rbegin(); it != r.created.rend();) {
      std::string p = *it;
      ++it;
      if (fs::is_directory(p, ec) && fs::is_empty(p, ec) && rmdir(p.c_str()) == 0)
        r.created.erase(std::find(r.created.begin(), r.created.end(), p)), it = r.created.rbegin();
    }
  }
  if (mimeChanged && fs::is_directory(mime, ec)) run_tool({"update-mime-database", mime});
  if (appsChanged && fs::is_directory(apps, ec)) run_tool({"update-desktop-database", apps});
  save_records(r);
}

}  // namespace

// One mirror at a time per user: an install and an options page may both announce changes.
void mirror_associations() {
  std::string lockPath = layer_config_dir() + "/mime-mirror.lock";
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) flock(fd, LOCK_EX);
  try {
    mirror();
  } catch (...) {
    // A failed mirror leaves the registry as the truth; the next announcement tries again.
  }
  if (fd >= 0) close(fd);
}

}  // namespace win::detail
