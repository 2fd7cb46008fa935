#include "vorna/c_locale.hpp"

#include <cstdlib>

namespace vorna {

locale_t c_locale() {
    // Never freed: threads may use it until the process ends. The C library hands out its built-in "C"
    // locale here, which always exists.
    static const locale_t c = [] {
        const locale_t made = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        if (!made) std::abort();
        return made;
    }();
    return c;
}

CLocaleScope::CLocaleScope() : previous_(::uselocale(c_locale())) {}

CLocaleScope::~CLocaleScope() {
    ::uselocale(previous_);
}

} // namespace vorna
