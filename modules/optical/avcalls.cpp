/*
 * Loads the three FFmpeg libraries by the sonames matching the headers, in dependency order, and
 * resolves every listed call into one static table. GetAvCalls runs this once through a
 * function-local static and returns null when a library or any symbol is missing.
 */
#include "avcalls.h"

#include <dlfcn.h>

namespace NISO {

namespace {

// The sonames of the versions the headers describe, so the layouts the decoder reads match.
#define JX_AV_SONAME(library, MAJOR) "lib" #library ".so." AV_STRINGIFY(MAJOR)
constexpr const char* kAvutil = JX_AV_SONAME(avutil, LIBAVUTIL_VERSION_MAJOR);
constexpr const char* kAvcodec = JX_AV_SONAME(avcodec, LIBAVCODEC_VERSION_MAJOR);
constexpr const char* kAvformat = JX_AV_SONAME(avformat, LIBAVFORMAT_VERSION_MAJOR);
#undef JX_AV_SONAME

// Libraries loaded before a later one fails stay loaded; no handle is ever closed.
const AvCalls* load() {
  static AvCalls calls;
  void* avutil = dlopen(kAvutil, RTLD_NOW | RTLD_LOCAL);
  void* avcodec = avutil ? dlopen(kAvcodec, RTLD_NOW | RTLD_LOCAL) : nullptr;
  void* avformat = avcodec ? dlopen(kAvformat, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (!avformat) return nullptr;
  bool complete = true;
#define JX_AV_RESOLVE(library, name)                                          \
  calls.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  complete = complete && calls.name;
  JX_AV_CALLS(JX_AV_RESOLVE)
#undef JX_AV_RESOLVE
  return complete ? &calls : nullptr;
}

}  // namespace

const AvCalls* GetAvCalls() {
  static const AvCalls* const calls = load();
  return calls;
}

}  // namespace NISO
