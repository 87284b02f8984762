// jx7z: the developer command that drives 7z.dll through the kit (tests and benchmarks).
//
//   jx7z l ARCHIVE [-p PASSWORD]   one line per item: size, CRC or -, attributes, path
//   jx7z t ARCHIVE [-p PASSWORD]
//   jx7z x ARCHIVE -o DIR [-p PASSWORD]
//   jx7z --module l|t|x ARCHIVE [-o DIR] [-p PASSWORD] [--kind quz|wim|zip|rar|7z]
//   jx7z comment ARCHIVE [--kind K]
//   jx7z cat ARCHIVE ITEM [--offset N] [--length N] [--block N] [--ranges FILE] [--times] [--kind K]
//                                  (through the archive module of JXModule.dll; ITEM a path as l
//                                  prints it or #INDEX)
//   jx7z --module l|x|cat URL|CACHE.qnc ... [--cache FILE]
//                                  (a Quz archive on an http: or ftp: server, or the cache file
//                                  a fetch left; --cache keeps fetched blocks in FILE, else memory)
//   jx7z qnc SOURCE [--cache FILE] OFFSET LENGTH [OFFSET LENGTH ...]
//   jx7z qnc SOURCE --info [--cache FILE]
//                                  (the remote cache object alone: the ranges to standard output,
//                                  or "size N" and "url U")
//   jx7z --module index ARCHIVE [--kind K] [-p PASSWORD]
//                                  (mount-mode open and fast index: "index: 0xHHHHHHHH brisquel=0|1
//                                  items=N seconds=S", exit 0 when the index is ready, else 2)
//   jx7z --module a -tFORMAT ARCHIVE FILE... [-mx=N] [-ms=BYTES] [-mmt=N] [-p PW] [-mhe] [-v SIZE] [-z TEXT]
//   jx7z --module u ARCHIVE FILE... | d ARCHIVE NAME... | rn ARCHIVE OLD NEW... | c ARCHIVE -z TEXT
//                                  (archives written through the archive module; see module_write.cpp)
//   jx7z a -tFORMAT ARCHIVE FILE... [-mx=N] [-mNAME=VALUE] [-p PASSWORD] [-mhe] [-v SIZE]
//                                  (-v: NAME.001, NAME.002, ...; Quz: NAME.part1.EXT, NAME.part2.quz, ...)
//
// Exit code 0 when everything is right, 1 on data or CRC errors or a damaged archive (what
// could be read is still listed or extracted), 2 on a fatal error, with a one-line reason on
// standard error. "a ARCHIVE ." adds the folder's contents. Extraction never writes outside DIR: names with "..",
// absolute names, drive prefixes, links pointing out and paths through links are refused.
#include "jx7z.h"

#include <sevenzip_expand.h>
#include <win/hold.h>
#include <win/names.h>
#include <win/string.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace jx7z {

std::u16string SystemPath(const std::string& native) {
  std::string abs = native;
  if (abs.empty() || abs[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) abs = std::string(cwd) + "/" + native;
  }
  return u"Z:" + win::detail::path_to_windows(win::Utf8ToUtf16(abs), u'/');
}

std::string HeldArchiveReason(const std::string& file) {
  win::WCHAR letter = 0;
  if (!win::FileHeldForWriteBack(SystemPath(file).c_str(), &letter)) return std::string();
  return file + ": " + win::Utf16ToUtf8(win::HeldFileReason(letter));
}

std::string ErrorText(HRESULT hr) {
  char buf[64];
  switch (hr) {
    case win::E_ABORT: return "operation aborted";
    case win::E_OUTOFMEMORY: return "out of memory";
    case win::E_NOTIMPL: return "not implemented by the format";
    case win::E_INVALIDARG: return "invalid argument";
    case win::S_FALSE: return "not an archive of a known format";
    case sevenzip::expand_code::kQuzVersion: return "damaged Quz archive, or a version this program does not read";
    case sevenzip::expand_code::kQuzHeader: return "damaged Quz archive: its header check fails";
    case sevenzip::expand_code::kQuzItemCheck: return "damaged Quz archive, or a wrong password: its item list check fails";
    default: break;
  }
  if ((static_cast<uint32_t>(hr) & 0xFFFF0000u) == 0x80070000u) {
    switch (hr & 0xFFFF) {
      case 2: return "file not found";
      case 38: return "Unexpected end of archive: a volume of the set is missing or cut short";
      case 3: return "path not found";
      case 5: return "access denied";
      case 39: case 112: return "disk full";
    }
  }
  snprintf(buf, sizeof buf, "error 0x%08X", static_cast<uint32_t>(hr));
  return buf;
}

int Fatal(const std::string& why) {
  fprintf(stderr, "jx7z: %s\n", why.c_str());
  return kExitFatal;
}

std::u16string InstallFile(const std::string& name) {
  // The libraries lie in the folder of this program's install tree: tools/.. .
  std::string self = "/proc/self/exe";
  char buf[4096];
  ssize_t n = readlink(self.c_str(), buf, sizeof buf - 1);
  std::string dir = ".";
  if (n > 0) {
    buf[n] = 0;
    dir = buf;
    dir = dir.substr(0, dir.rfind('/'));
  }
  return SystemPath(dir + "/../" + name);
}

}  // namespace jx7z

namespace {

struct Args {
  std::string command;
  std::vector<std::string> files;
  std::string outDir;
  std::string password;
  bool hasPassword = false;
  std::string type;
  std::vector<std::pair<std::string, std::string>> methods;
  uint64_t volumeSize = 0;
};

constexpr const char kUsage[] =
    "usage: jx7z l|t ARCHIVE [-p PASSWORD] | x ARCHIVE -o DIR [-p PASSWORD] | "
    "a -tFORMAT ARCHIVE FILE... [-mx=N] [-mNAME=VALUE] [-mhe] [-p PASSWORD] [-v SIZE[k|m|g]]";

bool ParseSize(const std::string& s, uint64_t* out) {
  char* end = nullptr;
  unsigned long long v = strtoull(s.c_str(), &end, 10);
  if (end == s.c_str()) return false;
  std::string unit = end;
  if (unit == "" || unit == "b") *out = v;
  else if (unit == "k") *out = v << 10;
  else if (unit == "m") *out = v << 20;
  else if (unit == "g") *out = v << 30;
  else return false;
  return *out != 0;
}

bool Parse(int argc, char** argv, Args* a, std::string* why) {
  if (argc < 3) {
    *why = kUsage;
    return false;
  }
  a->command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    auto value = [&](const std::string& opt) -> std::string {
      if (s.size() > opt.size()) return s.substr(opt.size());
      if (i + 1 < argc) return argv[++i];
      return std::string();
    };
    if (s == "-o" || s.rfind("-o", 0) == 0) {
      a->outDir = value("-o");
    } else if (s == "-p" || s.rfind("-p", 0) == 0) {
      a->password = value("-p");
      a->hasPassword = true;
    } else if (s.rfind("-t", 0) == 0) {
      a->type = s.substr(2);
    } else if (s == "-mhe") {
      a->methods.push_back({"he", "on"});
    } else if (s.rfind("-m", 0) == 0) {
      std::string m = s.substr(2);
      size_t eq = m.find('=');
      a->methods.push_back({m.substr(0, eq), eq == std::string::npos ? "" : m.substr(eq + 1)});
    } else if (s == "-v" || s.rfind("-v", 0) == 0) {
      if (!ParseSize(value("-v"), &a->volumeSize)) {
        *why = "bad volume size";
        return false;
      }
    } else if (s == "--") {
      for (++i; i < argc; ++i) a->files.push_back(argv[i]);
    } else if (!s.empty() && s[0] == '-') {
      *why = "unknown switch " + s;
      return false;
    } else {
      a->files.push_back(s);
    }
  }
  if (a->files.empty()) {
    *why = "no archive named";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "qnc") == 0) return jx7z::QncMain(argc, argv);
  if (jx7z::WantsModule(argc, argv)) return jx7z::ModuleMain(argc, argv);
  Args a;
  std::string why;
  if (!Parse(argc, argv, &a, &why)) return jx7z::Fatal(why);

  sevenzip::kit::Codecs codecs;
  win::HRESULT hr = codecs.Load(jx7z::InstallFile("7z.dll").c_str());
  if (hr != win::S_OK) return jx7z::Fatal("cannot load 7z.dll: " + jx7z::ErrorText(hr));

  if (a.command == "l" || a.command == "t" || a.command == "x") {
    struct stat st;
    if (stat(a.files[0].c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return jx7z::Fatal(a.files[0] + ": is a folder, not an archive");
  }

  jx7z::Options o;
  o.password = win::Utf8ToUtf16(a.password);
  o.hasPassword = a.hasPassword;
  if (a.command == "l") return jx7z::List(codecs, a.files[0], o);
  if (a.command == "t") return jx7z::Extract(codecs, a.files[0], "", true, o);
  if (a.command == "x") {
    if (a.outDir.empty()) return jx7z::Fatal("x needs -o DIR");
    return jx7z::Extract(codecs, a.files[0], a.outDir, false, o);
  }
  if (a.command == "a") {
    if (a.type.empty()) return jx7z::Fatal("a needs -tFORMAT");
    if (a.files.size() < 2) return jx7z::Fatal("a needs files to add");
    jx7z::UpdateOptions u;
    u.type = a.type;
    u.methods = a.methods;
    u.volumeSize = a.volumeSize;
    u.password = o.password;
    u.hasPassword = o.hasPassword;
    std::vector<std::string> sources(a.files.begin() + 1, a.files.end());
    return jx7z::Create(codecs, a.files[0], sources, u);
  }
  return jx7z::Fatal("unknown command " + a.command + "; " + kUsage);
}
