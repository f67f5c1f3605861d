/*
 * Binds libcurl's functions at run time from the library named by DORV_CURL_SONAME, then runs
 * libcurl's global initialisation. The outcome, success or error, is computed once per process and
 * kept in a function-local static. loadCurl hands that outcome to callers, and curlApi gives the
 * bound table to code that already knows loading succeeded.
 */
#include "curl_library.h"

#include <cstdlib>

#include "shared_library.h"

namespace dorv {
namespace {

Result<CurlApi> load() {
  Result<SharedLibrary> library = SharedLibrary::open(DORV_CURL_SONAME);
  if (!library) return library.error();
  CurlApi api{};
  // Every function found so far; the first one missing stops the binding.
  Status bound;
  // Once `bound` holds an error the later calls do nothing, so the error returned is the one from
  // the first lookup that failed.
  auto bind = [&]<class F>(F*& slot, const char* name) {
    if (bound) bound = library->function(name, slot);
  };
  bind(api.global_init, "curl_global_init");
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_getinfo, "curl_easy_getinfo");
  bind(api.easy_strerror, "curl_easy_strerror");
  bind(api.slist_append, "curl_slist_append");
  bind(api.slist_free_all, "curl_slist_free_all");
  bind(api.multi_init, "curl_multi_init");
  bind(api.multi_cleanup, "curl_multi_cleanup");
  bind(api.multi_add_handle, "curl_multi_add_handle");
  bind(api.multi_remove_handle, "curl_multi_remove_handle");
  bind(api.multi_perform, "curl_multi_perform");
  bind(api.multi_poll, "curl_multi_poll");
  bind(api.multi_info_read, "curl_multi_info_read");
  bind(api.url, "curl_url");
  bind(api.url_cleanup, "curl_url_cleanup");
  bind(api.url_set, "curl_url_set");
  bind(api.url_get, "curl_url_get");
  bind(api.free, "curl_free");
  if (!bound) return bound.error();
  // Global initialisation runs only after every function has been found.
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return Error("libcurl's global initialisation failed");
  }
  return api;
}

const Result<CurlApi>& loaded() {
  // A function-local static is initialised once, even with several threads. A failure is stored
  // too, so loading is never retried.
  static const Result<CurlApi> api = load();
  return api;
}

}  // namespace

Result<const CurlApi*> loadCurl() {
  const Result<CurlApi>& api = loaded();
  if (!api) return api.error();
  return &*api;
}

const CurlApi& curlApi() {
  const Result<CurlApi>& api = loaded();
  // Aborts rather than dereference a Result that holds an error.
  if (!api) std::abort();  // a handle exists only once the library is loaded
  return *api;
}

}  // namespace dorv
