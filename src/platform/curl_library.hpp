#pragma once

#include <curl/curl.h>

#include "common/outcome.hpp"

namespace korvex {

/// The libcurl calls the HTTP client makes. The library is loaded at run time rather
/// than linked, so that the process decides how its dependencies start (see
/// `load_curl_library_now`).
struct CurlCalls {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

/// libcurl, loaded and globally set up on the first call from any thread; later calls
/// answer the same table. Fails with the loader's or libcurl's text, every time.
Outcome<const CurlCalls*> curl_calls();

/// Loads libcurl at once. With `quiet_gnutls`, GnuTLS (which libcurl's RTMP and LDAP
/// support pull in, and which start it themselves when used; the client enables neither)
/// skips the set-up it would otherwise run as it loads: reading its configuration and
/// building tables, most of a megabyte resident for nothing. Changes the environment
/// for the moment of loading, so it must run before any other thread starts.
void load_curl_library_now(bool quiet_gnutls);

}  // namespace korvex
