// JextorShlHost: the desktop's bridge to the shell-extension server. File managers run it with
// the selection (nothing of ours loads into them); it plays the shell in registry mode.
#pragma once

#include <string>
#include <vector>

namespace bridge {

// The merged context menu of the files at the pointer, the chosen entry invoked. Exit code.
int RunMenu(const std::u16string& installFolder, const std::vector<std::string>& files);
// Keeps the emblems of mounted folders current (once: one pass; clear: unmark all). Exit code.
int RunEmblems(const std::u16string& installFolder, bool once, bool clear);

}  // namespace bridge
