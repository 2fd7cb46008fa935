#include "vorna/delay_load.hpp"

#include "vorna/c_locale.hpp"
#include "vorna/text.hpp"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace vorna {

namespace {

[[noreturn]] void missing(const std::string& what) {
    std::fprintf(stderr, "Vorna Launcher cannot go on: %s\n", log_text(what).c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace

void* DelayLoadedLibrary::symbol(const char* name) {
    std::call_once(opened_, [this] {
        // Local: the library's symbols stay out of the search of libraries loaded after it.
        handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            // In English: dlerror words the reason in the calling thread's locale when asked.
            const CLocaleScope plain_words;
            const char* why = ::dlerror();
            open_error_ = why ? why : "unknown error";
        }
    });
    if (!handle_) missing(std::string("cannot open ") + soname_ + ": " + open_error_);
    void* f = ::dlsym(handle_, name);
    if (!f) missing(std::string(soname_) + " has no " + name);
    return f;
}

} // namespace vorna
