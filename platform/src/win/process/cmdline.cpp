// Command lines: splitting, quoting, and this process's own line.
#include "win/pathmap.h"
#include "win/procspawn.h"

#include <win/error.h>
#include <win/process.h>
#include <win/string.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace win {

namespace {

// Reads the /proc/self/exe link. readlink writes no terminator, so the length it returns bounds
// the string. One byte of the buffer is held back, so a longer path comes back cut short. A failed
// read gives an empty string.
std::string self_exe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The line a layer parent handed over, taken before main() runs (the parent may end soon
// after starting us, and then getppid() no longer names it). The variable is removed so
// that nothing started from here inherits it.
struct InheritedLine {
  bool present = false;
  std::string utf8;
  InheritedLine() {
    // The value has the form "<pid>:<line>", for example "412:app.exe -v". It is accepted only
    // when all the digits before the first colon parse and equal the current parent's pid; the
    // line is then "app.exe -v". A value with no colon, a leading colon or a different pid is
    // ignored.
    const char* v = getenv(detail::kCmdLineEnvVar);
    if (!v) return;
    const char* colon = strchr(v, ':');
    if (colon && colon != v) {
      char* end = nullptr;
      long pid = strtol(v, &end, 10);
      if (end == colon && pid > 0 && pid == static_cast<long>(getppid())) {
        present = true;
        utf8 = colon + 1;
      }
    }
    // The variable is removed on every path, matched or not.
    unsetenv(detail::kCmdLineEnvVar);
  }
};

// A function-local static, so the first call builds it, whichever caller comes first, and later
// calls share it.
InheritedLine& inherited_line() {
  static InheritedLine line;
  return line;
}
// Forces that first call during static initialisation, so the parent check runs before main().
[[maybe_unused]] const bool g_taken_at_load = (inherited_line(), true);

// An absolute native path that exists, or whose parent folder (not the root) exists.
bool looks_like_native_path(const std::string& arg) {
  if (arg.empty() || arg[0] != '/') return false;
  struct stat st;
  // lstat accepts the path itself even when it is a dangling symlink.
  if (lstat(arg.c_str(), &st) == 0) return true;
  size_t slash = arg.find_last_of('/');
  // A last slash at index 0 means the parent would be the root. For example, "/newfile" counts
  // only if it already exists.
  if (slash == 0 || slash == std::string::npos) return false;
  std::string parent = arg.substr(0, slash);
  return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Rebuilds a Windows-style line for a process started without an inherited line. Argument 0 is
// replaced by the mapped executable path, quoted when it holds a blank. Each later argument is
// path-mapped when it looks like a native path, then quoted.
std::u16string rebuild_native_command_line() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  size_t pos = 0;
  // The file's arguments each end with a NUL, so "a\0b\0" gives "a" and "b". The final NUL moves
  // pos to the end rather than adding an empty argument.
  while (pos < raw.size()) {
    size_t nul = raw.find('\0', pos);
    if (nul == std::string::npos) nul = raw.size();
    argv.push_back(raw.substr(pos, nul - pos));
    pos = nul + 1;
  }
  std::u16string program = detail::unix_to_win_path(self_exe());
  std::u16string line;
  if (program.find_first_of(u" \t") != std::u16string::npos)
    line = u"\"" + program + u"\"";
  else
    line = program;
  for (size_t i = 1; i < argv.size(); ++i) {
    std::u16string arg = looks_like_native_path(argv[i]) ? detail::unix_to_win_path(argv[i]) : Utf8ToUtf16(argv[i]);
    line += u' ';
    line += QuoteArgument(arg);
  }
  return line;
}

}  // namespace

namespace detail {

std::vector<std::u16string> split_command_line(std::u16string_view s) {
  // An empty line still yields one argument, the program path, as CommandLineToArgvW does.
  if (s.empty()) return {unix_to_win_path(self_exe())};
  return win::SplitCommandLine(s);
}

}  // namespace detail

std::u16string QuoteArgument(std::u16string_view arg, bool always) {
  // An argument with no space, tab or quote passes unchanged unless always is set. An empty
  // argument always becomes "".
  if (!always && !arg.empty() && arg.find_first_of(u" \t\"") == std::u16string_view::npos) return std::u16string(arg);
  std::u16string out = u"\"";
  size_t backslashes = 0;
  for (WCHAR c : arg) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      out.append(2 * backslashes + 1, u'\\');
    } else {
      out.append(backslashes, u'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, u'\\');
  out += u'"';
  return out;
}

std::u16string MakeCommandLine(std::u16string_view program, const std::vector<std::u16string>& args) {
  // A quote cannot appear in the program name, because the splitter reads that field without
  // escapes. Such a name yields an empty line.
  if (program.find(u'"') != std::u16string_view::npos) return std::u16string();
  std::u16string line;
  // An empty program is written as "" so that the first field still exists when the line is split.
  if (program.empty() || program.find_first_of(u" \t") != std::u16string_view::npos)
    line = u"\"" + std::u16string(program) + u"\"";
  else
    line = std::u16string(program);
  for (const std::u16string& a : args) {
    line += u' ';
    line += QuoteArgument(a);
  }
  return line;
}


// Returns one malloc block, so a single free releases the table and the text together. For two
// arguments "a" and "bc", the block holds 3 pointers (24 bytes on 64-bit) and 5 UTF-16 units (10
// bytes).
LPWSTR* CommandLineToArgvW(LPCWSTR cmdLine, int* numArgs) {
  if (!cmdLine || !numArgs) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::u16string> args = detail::split_command_line(std::u16string_view(cmdLine, wcslen(cmdLine)));
  // One block: the pointer array (with a final nullptr, as Windows leaves), then the strings.
  size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
  for (const auto& a : args) bytes += (a.size() + 1) * sizeof(WCHAR);
  auto* block = static_cast<unsigned char*>(malloc(bytes));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto** table = reinterpret_cast<LPWSTR*>(block);
  auto* text = reinterpret_cast<WCHAR*>(block + (args.size() + 1) * sizeof(LPWSTR));
  for (size_t k = 0; k < args.size(); ++k) {
    table[k] = text;
    memcpy(text, args[k].data(), args[k].size() * sizeof(WCHAR));
    text[args[k].size()] = 0;
    text += args[k].size() + 1;
  }
  table[args.size()] = nullptr;
  *numArgs = static_cast<int>(args.size());
  return table;
}

// Built once and never freed, so the returned pointer stays valid for the life of the process. A
// matched inherited line wins over the rebuilt native one.
LPWSTR GetCommandLineW() {
  static std::u16string* line = [] {
    InheritedLine& in = inherited_line();
    return new std::u16string(in.present ? Utf8ToUtf16(in.utf8) : rebuild_native_command_line());
  }();
  return line->data();
}

}  // namespace win
