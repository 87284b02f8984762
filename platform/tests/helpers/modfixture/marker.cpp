// A library whose loading is visible: its constructor creates the file named by JX_MARKER_FILE.
#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void mark_loaded() {
  if (const char* path = getenv("JX_MARKER_FILE")) {
    if (FILE* f = fopen(path, "w")) fclose(f);
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int MarkerValue() { return 7; }
