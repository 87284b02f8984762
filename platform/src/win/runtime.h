// Where the layer keeps per-user state. Every path is created (mode 0700) on first use and
// read from the environment then, never cached before main() runs.
#pragma once

#include <string>

namespace win::detail {

// Named objects, window sockets, run states: $XDG_RUNTIME_DIR/jextor, else /tmp/jextor-<uid>.
const std::string& runtime_dir();
// Registry hives and layer settings: $XDG_CONFIG_HOME/jextor (default ~/.config/jextor).
const std::string& layer_config_dir();
// The C: drive folder and other data: $XDG_DATA_HOME/jextor (default ~/.local/share/jextor).
const std::string& layer_data_dir();
// The user's folders themselves; a folder of the runtime folder where they cannot be written.
std::string xdg_config_home();
std::string xdg_data_home();
std::string home_dir();

// mkdir -p with the given mode for new components; true if the folder exists afterwards.
bool make_dirs(const std::string& path, unsigned mode = 0700);

}  // namespace win::detail
