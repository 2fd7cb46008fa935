#pragma once
// Fetching the signed catalogue from the mirrors and keeping the last good copy in the data folder.
//
// The catalogue is only ever trusted together with its detached signature, so the two files in the
// data folder are replaced as a pair: a crash part-way leaves either the old pair, or a catalogue
// without a signature (which start-up ignores), never a new catalogue beside an old signature.
#include "vorna/catalogue.hpp"
#include "vorna/core_error.hpp"
#include "vorna/result.hpp"
#include "vorna/sync/mirror.hpp"
#include "vorna/sync/sync.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

inline constexpr std::string_view CATALOGUE_FILE_NAME = "launcher.json";
inline constexpr std::string_view CATALOGUE_SIGNATURE_FILE_NAME = "launcher.json.sig";
inline constexpr std::string_view CATALOGUE_SIGNATURE_INVALID =
    "launcher.json signature is invalid \u2014 ignoring this mirror's data";

struct FetchedCatalogue {
    LauncherConfig config;
    std::string mirror;    // base URL of the mirror that served last
    std::string document;  // launcher.json exactly as received
    std::string signature; // launcher.json.sig as text (invalid UTF-8 replaced)
};

// launcher.json, then launcher.json.sig, each through the downloader's failover; the signature is
// checked with the built-in key before the document is read. A bad signature is not retried on
// another mirror. Errors: the mirror client's, `Other` with CATALOGUE_SIGNATURE_INVALID, or
// `Other` with "launcher.json: {reader's message}".
CoreResult<FetchedCatalogue> fetch_catalogue(Downloader& downloader);

// Stores a verified pair in the data folder (see the header comment for the order of writes). First
// sweeps the pending files of refreshes that killed launchers left ("launcher.json.pending.{pid}",
// "launcher.json.sig.pending.{pid}"): those whose writer has ended and that nothing has written for
// `min_age` (the rule of the game folder's temporaries, `sweep_stale_temporaries`).
Status store_catalogue_pair(const std::filesystem::path& data_dir, std::string_view document,
                            std::string_view signature, std::chrono::seconds min_age = STALE_TEMP_AGE);

} // namespace vorna
