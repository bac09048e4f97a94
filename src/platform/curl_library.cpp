#include "platform/curl_library.hpp"

#include <dlfcn.h>
#include <stdlib.h>

#include <mutex>
#include <string>

namespace korvex {

namespace {

// The library's interface version: libcurl has kept it since 7.16.
constexpr const char* kCurlLibraryFile = "libcurl.so.4";

struct LoadedCurl {
  CurlCalls calls{};
  std::string failure;
};

template <class Fn>
void find_call(void* handle, const char* name, Fn& slot, std::string& failure) {
  slot = reinterpret_cast<Fn>(::dlsym(handle, name));
  if (slot == nullptr && failure.empty()) failure = std::string("libcurl lacks ") + name;
}

LoadedCurl load_curl() {
  LoadedCurl loaded;
  // Never closed: the threads' kept connections live until the threads end.
  void* handle = ::dlopen(kCurlLibraryFile, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    loaded.failure = std::string("Could not load libcurl: ") + (why != nullptr ? why : kCurlLibraryFile);
    return loaded;
  }
  CurlCalls& c = loaded.calls;
  std::string& f = loaded.failure;
  decltype(&::curl_global_init) global_init = nullptr;
  find_call(handle, "curl_global_init", global_init, f);
  find_call(handle, "curl_easy_init", c.easy_init, f);
  find_call(handle, "curl_easy_setopt", c.easy_setopt, f);
  find_call(handle, "curl_easy_getinfo", c.easy_getinfo, f);
  find_call(handle, "curl_easy_reset", c.easy_reset, f);
  find_call(handle, "curl_easy_cleanup", c.easy_cleanup, f);
  find_call(handle, "curl_easy_strerror", c.easy_strerror, f);
  find_call(handle, "curl_multi_init", c.multi_init, f);
  find_call(handle, "curl_multi_setopt", c.multi_setopt, f);
  find_call(handle, "curl_multi_add_handle", c.multi_add_handle, f);
  find_call(handle, "curl_multi_remove_handle", c.multi_remove_handle, f);
  find_call(handle, "curl_multi_perform", c.multi_perform, f);
  find_call(handle, "curl_multi_poll", c.multi_poll, f);
  find_call(handle, "curl_multi_info_read", c.multi_info_read, f);
  find_call(handle, "curl_multi_cleanup", c.multi_cleanup, f);
  find_call(handle, "curl_multi_strerror", c.multi_strerror, f);
  find_call(handle, "curl_slist_append", c.slist_append, f);
  find_call(handle, "curl_slist_free_all", c.slist_free_all, f);
  if (!f.empty()) return loaded;
  if (CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) f = c.easy_strerror(code);
  return loaded;
}

const LoadedCurl& loaded_curl() {
  static std::once_flag once;
  static LoadedCurl loaded;
  std::call_once(once, [] { loaded = load_curl(); });
  return loaded;
}

}  // namespace

Outcome<const CurlCalls*> curl_calls() {
  const LoadedCurl& loaded = loaded_curl();
  if (!loaded.failure.empty()) return fail(loaded.failure);
  return &loaded.calls;
}

void load_curl_library_now(bool quiet_gnutls) {
  constexpr const char* kQuiet = "GNUTLS_NO_IMPLICIT_INIT";
  // A value the user set stays, and so does its effect on programs started later.
  const bool set_here = quiet_gnutls && ::getenv(kQuiet) == nullptr;
  if (set_here) ::setenv(kQuiet, "1", 0);
  (void)loaded_curl();
  if (set_here) ::unsetenv(kQuiet);
}

}  // namespace korvex
