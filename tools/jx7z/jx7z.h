// jx7z's commands.
#pragma once

#include <sevenzip/kit.h>

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

namespace jx7z {

using win::HRESULT;

enum : int { kExitOk = 0, kExitDataError = 1, kExitFatal = 2 };

struct Options {
  std::u16string password;
  bool hasPassword = false;
};

struct UpdateOptions {
  std::string type;
  std::vector<std::pair<std::string, std::string>> methods;  // -mNAME=VALUE
  uint64_t volumeSize = 0;
  std::u16string password;
  bool hasPassword = false;
};

// A file or folder to store: found on disk by jx7z a's rules (CollectSources).
struct Source {
  std::string native;   // file on disk
  std::u16string name;  // path in the archive, '\' separated
  struct stat st;
};
// The named files and folders (folders with everything below them, "." its contents), sorted
// per folder; links are not stored; the archive itself is never one of its own sources.
// keepRelative: a relative path without ".." is stored as given (a/r1 stays a/r1), as an update
// names the items it replaces; otherwise an item is stored under its own name.
bool CollectSources(const std::string& archive, const std::vector<std::string>& sources, std::vector<Source>* items,
                    std::string* why, bool keepRelative = false);
// An item property of a source as jx7z a stores it (path, folder flag, size, time, attributes
// with the POSIX mode in the high half); VT_EMPTY for the others.
HRESULT GetSourceProperty(const Source& source, uint32_t id, win::PROPVARIANT* value);

// Names of the parts of a Quz volume set: NAME.part1.EXT, NAME.part2.quz, ...
class QuzPartNames {
 public:
  void Set(const std::string& archive, const std::vector<Source>& items, size_t sourcePaths, uint64_t volumeSize);
  bool empty() const { return base_.empty(); }
  std::string Name(uint32_t index) const { return Name(index, width_); }
  // After a complete write: the parts (named Name(k) + suffix) renamed to wider numbers when
  // the set outgrew its width.
  bool Widen(std::vector<std::string>* parts, std::string* failed, const std::string& suffix = "");

 private:
  std::string Name(uint32_t index, size_t width) const;
  static size_t DigitCount(uint64_t n);
  std::string base_, ext_;
  size_t width_ = 1;
};

std::u16string SystemPath(const std::string& native);
// Why the file may not be written now, "FILE: it is mapped as drive X: ..." (a drive holds it to
// write it back at its unmap, which would undo what is written here), or empty.
std::string HeldArchiveReason(const std::string& file);
// An archive source: an http: or ftp: URL as it stands, a file as a system path.
std::u16string SourcePath(const std::string& source);
// A source as messages show it: a URL without its password.
std::string ShownSource(const std::string& source);
// The host's answer for the remote cache's file name: 'cache' as a system path, disposition 2.
HRESULT QncCacheFileAnswer(const std::string& cache, char16_t* buffer, win::LONG chars, win::LONG* disposition);
// The file of this install tree's folder named 'name' (tools/../name), as a system path.
std::u16string InstallFile(const std::string& name);

// The folders above an item made inside 'root' without passing a link (the item's components
// come from quz::SafeComponents, links are checked by sevenzip::links::LinkSet).
bool MakeParents(const std::string& root, const std::vector<std::string>& parts, size_t count, std::string* why);
// An item is written under this suffix and renamed when complete, so no half file looks whole.
inline constexpr const char* kPartialSuffix = ".jx7z-partial";

// A --module command line one argument at a time; "--module" itself is passed over.
class ModuleArgReader {
 public:
  ModuleArgReader(int argc, char** argv) : argc_(argc), argv_(argv) {}
  // The next argument; false at the end.
  bool Next(std::string* arg) {
    while (++i_ < argc_) {
      *arg = argv_[i_];
      if (*arg != "--module") return true;
    }
    return false;
  }
  // The argument after the current one, taken as its value; false when there is none.
  bool Value(std::string* v) {
    if (i_ + 1 >= argc_) return false;
    *v = argv_[++i_];
    return true;
  }
  // A switch's value joined to it (-pSECRET), else the next argument.
  bool Joined(const std::string& arg, size_t prefix, std::string* v) {
    if (arg.size() <= prefix) return Value(v);
    *v = arg.substr(prefix);
    return true;
  }
  // Every argument after the current one, as it stands.
  void Rest(std::vector<std::string>* out) {
    while (++i_ < argc_) out->push_back(argv_[i_]);
  }

 private:
  int argc_;
  char** argv_;
  int i_ = 0;
};

// jx7z --module l|t|x, comment and cat: the archive module object of JXModule.dll as host.
bool WantsModule(int argc, char** argv);
int ModuleMain(int argc, char** argv);
// jx7z qnc SOURCE [--cache FILE] OFFSET LENGTH ... | --info: the remote cache object alone.
int QncMain(int argc, char** argv);
// jx7z --module w SOURCE SCRIPT [--dump DIR] [--answer yes|no]: changes as a mounted drive makes them.
int ScriptMain(int argc, char** argv);
// jx7z --module a|u|d|rn|c: archives written through the archive module object.
bool IsModuleWriteCommand(const std::string& command);
int ModuleWriteMain(int argc, char** argv);
std::string ErrorText(HRESULT hr);
int Fatal(const std::string& why);

int List(const sevenzip::kit::Codecs& codecs, const std::string& archive, const Options& o);
int Extract(const sevenzip::kit::Codecs& codecs, const std::string& archive, const std::string& outDir, bool test,
            const Options& o);
int Create(const sevenzip::kit::Codecs& codecs, const std::string& archive, const std::vector<std::string>& sources,
           const UpdateOptions& o);

// A property value, cleared when it goes.
struct Prop {
  win::PROPVARIANT v;
  Prop() { win::PropVariantInit(&v); }
  ~Prop() { win::PropVariantClear(&v); }
};

// A result code as "0x%08X".
std::string Hex(win::HRESULT code);
// A Windows path with '/' for its separators, in UTF-8.
std::string Slashed(std::u16string p);

}  // namespace jx7z
