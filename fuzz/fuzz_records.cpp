// Feeds arbitrary bytes to the record readers. Besides crashes and sanitizer reports it checks the
// readers' promises: every error ends with its position, a catalogue that reads converts to its JSON
// form, and a settings record that reads is written and read back unchanged.
#include "vorna/catalogue.hpp"
#include "vorna/catalogue_json.hpp"
#include "vorna/settings.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {
void check_error(const std::string& error) {
    if (error.find(" at line ") == std::string::npos || error.find(" column ") == std::string::npos)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view doc(reinterpret_cast<const char*>(data), size);

    if (auto config = vorna::read_launcher_config(doc)) {
        (void)vorna::config_to_json(*config).dump();
    } else {
        check_error(config.error());
    }

    if (auto settings = vorna::read_settings(doc)) {
        auto again = vorna::read_settings(vorna::settings_to_text(*settings));
        if (!again) std::abort();
        if (!(*again == *settings)) std::abort();
    } else {
        check_error(settings.error());
    }

    if (auto list = vorna::read_json_list(doc)) {
        for (const auto& v : *list)
            (void)v.dump();
    } else {
        check_error(list.error());
    }
    return 0;
}
