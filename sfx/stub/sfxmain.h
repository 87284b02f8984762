// The self-extractor's start: its options and the two front ends.
#pragma once

#include <string>

#include "sfxhost.h"

namespace sfx {

struct Options {
  std::string self;             // the program's own file (the archive)
  std::u16string destination;   // preset of the destination field
  std::u16string setup;         // setup text of the overlay
  bool console = false;         // --console
  bool install = false;         // -y: press Install at once
  bool yesToAll = false;        // -o
  bool chinese = false;
};

constexpr const char* kUsage = "usage: QUZ_SFX [--console] [-y] [-o] [-d FOLDER]";

// Parses argv and fills the presets from the overlay; false: bad arguments.
bool ParseOptions(int argc, char** argv, const std::string& self, Options* o);

int RunConsole(const Options& o);
// The dialog (its own build against Qt); returns the exit code.
int RunDialog(const Options& o, int readyFd);

}  // namespace sfx
