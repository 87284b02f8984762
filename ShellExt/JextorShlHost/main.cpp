// JextorShlHost: the file managers' door to the shell-extension server.
//   JextorShlHost menu -- PATH...           the merged menu of the files at the pointer
//   JextorShlHost emblems [--once|--clear]  marks the folders the overlay handler names
// The install folder is this program's own. Exit 0; 1 when nothing could run; 64 bad usage.
#include "bridge.h"

#include <ui/lsan.h>  // once per program
#include <win/module.h>
#include <win/path.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  win::WCHAR self[win::MAX_PATH * 4] = {};
  win::GetModuleFileNameW(nullptr, self, win::MAX_PATH * 4);
  win::PathRemoveFileSpecW(self);
  std::u16string install = self;
  if (!install.empty() && install.back() != u'\\') install.push_back(u'\\');
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "menu") {
    int first = 2;
    if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
    std::vector<std::string> files(argv + first, argv + argc);
    if (files.empty()) return 0;  // an empty selection offers nothing
    return bridge::RunMenu(install, files);
  }
  if (command == "emblems" && argc <= 3) {
    std::string option = argc == 3 ? argv[2] : "";
    if (!option.empty() && option != "--once" && option != "--clear") return 64;
    return bridge::RunEmblems(install, option == "--once", option == "--clear");
  }
  std::fprintf(stderr, "usage: JextorShlHost menu -- PATH...\n       JextorShlHost emblems [--once|--clear]\n");
  return 64;
}
