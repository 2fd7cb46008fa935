#pragma once
// The texts the launcher builds never follow the C library's locale. The window's GTK takes the
// player's (setlocale(LC_ALL, "")): under it printf writes "3,15 MB", which an English sentence reads as
// 315, and strerror, libcurl and dlerror answer in the player's language inside the launcher's English
// texts. Numbers are written with std::to_chars; the system's words come from the "C" locale handed out
// here (`system_error_text`, `error_code_text`, `exception_text` in vorna/fsutil.hpp). The page chooses
// the player's language for what the player reads.
#include <locale.h>

namespace vorna {

// The "C" locale, made once for the whole process.
locale_t c_locale();

// The calling thread runs in the "C" locale while this lives: around a call into a library that writes
// the system's words into a text of its own (libcurl's error texts, dlerror, GLib's errors). Other
// threads keep their locale.
class CLocaleScope {
  public:
    CLocaleScope();
    ~CLocaleScope();
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

  private:
    locale_t previous_;
};

} // namespace vorna
