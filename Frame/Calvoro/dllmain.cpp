// The library is the static "calvoro" code; its entry is in plugin.cpp.
