/*
 * Declares a table of function pointers for calling libcurl, each typed from curl's own header so
 * that the signatures match.
 */
#pragma once
// libcurl's functions, from the library opened at the first HTTP request (vorna/delay_load.hpp).

#include <curl/curl.h>

namespace vorna {

// curl() fills this by position: a new or moved member needs the same change in its initializer.
struct CurlApi {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    // Not libcurl's own function: curl() puts a wrapper here that calls it.
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_free) free;
    decltype(&::curl_version_info) version_info;
    decltype(&::curl_getdate) getdate;
};

const CurlApi& curl();

} // namespace vorna
