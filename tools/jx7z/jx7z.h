// jx7z's commands.
#pragma once

#include <sevenzip/kit.h>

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

std::u16string SystemPath(const std::string& native);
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

// jx7z --module l|t|x, comment and cat: the archive module object of JXModule.dll as host.
bool WantsModule(int argc, char** argv);
int ModuleMain(int argc, char** argv);
// jx7z qnc SOURCE [--cache FILE] OFFSET LENGTH ... | --info: the remote cache object alone.
int QncMain(int argc, char** argv);
// jx7z --module w SOURCE SCRIPT [--dump DIR] [--answer yes|no]: changes as a mounted drive makes them.
int ScriptMain(int argc, char** argv);
std::string ErrorText(HRESULT hr);
int Fatal(const std::string& why);

int List(const sevenzip::kit::Codecs& codecs, const std::string& archive, const Options& o);
int Extract(const sevenzip::kit::Codecs& codecs, const std::string& archive, const std::string& outDir, bool test,
            const Options& o);
int Create(const sevenzip::kit::Codecs& codecs, const std::string& archive, const std::vector<std::string>& sources,
           const UpdateOptions& o);

}  // namespace jx7z
