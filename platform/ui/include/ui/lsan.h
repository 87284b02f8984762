// Leak-checker suppressions for programs that show Qt windows, included once by each such
// program's main file (the checker reads them from the executable only). Leaks inside the
// system's font and windowing libraries are not ours to fix.
#pragma once

#if defined(JX_ASAN)
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libQt6Gui.so\nleak:libQt6Core.so\nleak:libQt6Widgets.so\nleak:libglib-2.0.so\nleak:libdbus-1.so\nleak:libQt6DBus.so\nleak:libxcb.so\nleak:libX11.so\n";
}
#endif
