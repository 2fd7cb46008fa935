#include "curl_api.hpp"

#include "vorna/delay_load.hpp"

namespace vorna {

const CurlApi& curl() {
    static DelayLoadedLibrary library("libcurl.so.4");
    static const CurlApi api{
        VORNA_DELAYED(library, curl_global_init),   VORNA_DELAYED(library, curl_easy_init),
        VORNA_DELAYED(library, curl_easy_cleanup),  VORNA_DELAYED(library, curl_easy_reset),
        VORNA_DELAYED(library, curl_easy_setopt),   VORNA_DELAYED(library, curl_easy_getinfo),
        VORNA_DELAYED(library, curl_easy_perform),  VORNA_DELAYED(library, curl_easy_strerror),
        VORNA_DELAYED(library, curl_slist_append),  VORNA_DELAYED(library, curl_slist_free_all),
        VORNA_DELAYED(library, curl_url),           VORNA_DELAYED(library, curl_url_cleanup),
        VORNA_DELAYED(library, curl_url_set),       VORNA_DELAYED(library, curl_url_get),
        VORNA_DELAYED(library, curl_free),          VORNA_DELAYED(library, curl_version_info),
        VORNA_DELAYED(library, curl_getdate),
    };
    return api;
}

} // namespace vorna
