// libcurl's calls, looked up when the first remote archive is opened. libcurl brings some
// twenty libraries of its own (TLS, Kerberos, LDAP, SSH, ...), which every process would map
// at start although only remote archives need them. The header gives the types only.
#pragma once

#define CURL_DISABLE_TYPECHECK  // the calls go through pointers, not the checking macros
#include <curl/curl.h>

namespace NQNC {

#define JX_CURL_CALLS(X) \
  X(curl_global_init)    \
  X(curl_easy_init)      \
  X(curl_easy_setopt)    \
  X(curl_easy_getinfo)   \
  X(curl_easy_perform)   \
  X(curl_easy_pause)     \
  X(curl_easy_cleanup)   \
  X(curl_multi_init)     \
  X(curl_multi_add_handle) \
  X(curl_multi_remove_handle) \
  X(curl_multi_perform)  \
  X(curl_multi_poll)     \
  X(curl_multi_info_read) \
  X(curl_multi_cleanup)  \
  X(curl_slist_append)   \
  X(curl_slist_free_all) \
  X(curl_getdate)

struct CurlCalls {
#define JX_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  JX_CURL_CALLS(JX_CURL_MEMBER)
#undef JX_CURL_MEMBER
};

// The calls, loaded once per process and never unloaded. Without libcurl, the init calls fail
// (no handle, so nothing else is reached) and every remote open fails.
const CurlCalls& Curl();

}  // namespace NQNC
