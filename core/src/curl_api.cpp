#include "curl_api.hpp"

#include "vorna/c_locale.hpp"
#include "vorna/delay_load.hpp"

namespace vorna {

namespace {

decltype(&::curl_easy_perform) g_perform = nullptr;

// libcurl writes the system's words for a failed call ("Recv failure: {strerror}") into its error texts
// in the calling thread's locale: a transfer runs in the "C" locale, so that they come in English.
CURLcode perform_in_c_locale(CURL* handle) {
    const CLocaleScope plain_words;
    return g_perform(handle);
}

} // namespace

const CurlApi& curl() {
    static DelayLoadedLibrary library("libcurl.so.4");
    static const CurlApi api = [] {
        CurlApi a{
            VORNA_DELAYED(library, curl_global_init),  VORNA_DELAYED(library, curl_easy_init),
            VORNA_DELAYED(library, curl_easy_cleanup), VORNA_DELAYED(library, curl_easy_reset),
            VORNA_DELAYED(library, curl_easy_setopt),  VORNA_DELAYED(library, curl_easy_getinfo),
            VORNA_DELAYED(library, curl_easy_perform), VORNA_DELAYED(library, curl_easy_strerror),
            VORNA_DELAYED(library, curl_slist_append), VORNA_DELAYED(library, curl_slist_free_all),
            VORNA_DELAYED(library, curl_url),          VORNA_DELAYED(library, curl_url_cleanup),
            VORNA_DELAYED(library, curl_url_set),      VORNA_DELAYED(library, curl_url_get),
            VORNA_DELAYED(library, curl_free),         VORNA_DELAYED(library, curl_version_info),
            VORNA_DELAYED(library, curl_getdate),
        };
        g_perform = a.easy_perform;
        a.easy_perform = perform_in_c_locale;
        return a;
    }();
    return api;
}

} // namespace vorna
