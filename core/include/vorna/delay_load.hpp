#pragma once
// Libraries opened at their first use instead of at start.
//
// A linked library is loaded and relocated before main, on the way to the window's first drawing, and
// makes the symbol search of every library loaded after it longer (WebKit opens its renderer's whole GL
// stack while the window starts). The libraries that drawing the window does not need (HTTP, archives,
// the tray) are opened by their run-time name when first called; their headers still give the types.

#include <mutex>
#include <string>

namespace vorna {

class DelayLoadedLibrary {
public:
    explicit DelayLoadedLibrary(const char* soname) noexcept : soname_(soname) {}
    DelayLoadedLibrary(const DelayLoadedLibrary&) = delete;
    DelayLoadedLibrary& operator=(const DelayLoadedLibrary&) = delete;

    // The function of that name. The program is built against the library, so a missing library or
    // function ends the process with a message naming it, as a missing linked library would.
    template <class Function>
    Function* function(const char* name) {
        return reinterpret_cast<Function*>(symbol(name));
    }

private:
    void* symbol(const char* name);

    const char* soname_;
    std::once_flag opened_;
    void* handle_ = nullptr;
    std::string open_error_;
};

} // namespace vorna

// The library's function `name`, typed by its declaration in the library's header.
#define VORNA_DELAYED(library, name) (library).function<decltype(::name)>(#name)
