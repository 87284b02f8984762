// Load and unload of Calvoro.dll (the code is the static "calvoro" library, whose tests load
// nothing at start).
#include "calvoro.h"

namespace {
__attribute__((constructor)) void on_load() {
  calvoro::BindLanguageModule();
  calvoro::OpenSharedLists();
}
__attribute__((destructor)) void on_unload() { calvoro::UnloadPlugin(); }
}  // namespace
