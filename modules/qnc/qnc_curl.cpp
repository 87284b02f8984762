/*
 * Looks up every libcurl call in the list from libcurl.so.4 the first time Curl() is called. If
 * the library or any one symbol is missing, a table stands in whose init calls report failure and
 * whose other entries stay null.
 */
#include "qnc_curl.h"

#include <dlfcn.h>

namespace NQNC {

namespace {

CurlCalls load() {
  CurlCalls calls;
  if (void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL)) {
    bool complete = true;
#define JX_CURL_RESOLVE(name)                                                \
  calls.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  complete = complete && calls.name;
    JX_CURL_CALLS(JX_CURL_RESOLVE)
#undef JX_CURL_RESOLVE
    if (complete) return calls;
  }
  CurlCalls none;
  none.curl_global_init = [](long) { return CURLE_FAILED_INIT; };
  none.curl_easy_init = []() -> CURL* { return nullptr; };
  none.curl_multi_init = []() -> CURLM* { return nullptr; };
  return none;
}

}  // namespace

const CurlCalls& Curl() {
  // A function-local static, so the lookup runs once even when several threads ask at the same
  // time.
  static const CurlCalls calls = load();
  return calls;
}

}  // namespace NQNC
