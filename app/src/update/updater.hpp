#pragma once
// The launcher's own updater: the update descriptor "updater.json" on a list of endpoints, the
// download of the installer it names, and its minisign signature.
//
// updater.json:
//   {"version": "1.4.8", "notes": "..." or null, "pub_date": "2024-05-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../VornaLauncher-1.4.8-setup.sh",
//                                    "signature": "<base64 of the installer's .minisig file>"}}}
// "version" is a semantic version (a leading 'v' is allowed); an update is offered only when it is
// higher than the running launcher's. "notes" and "pub_date" may be missing or null.
#include "vorna/http.hpp"
#include "vorna/minisign.hpp"
#include "vorna/result.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

// This build's entry in the descriptor's "platforms".
inline constexpr std::string_view UPDATER_PLATFORM = "linux-x86_64";

// The one text of every signature fault (wrong key, changed bytes, edited comment, bad form).
inline constexpr std::string_view UPDATER_SIGNATURE_ERROR =
    "the launcher installer's signature is not valid for the launcher's update key";
// A signed installer that names another version than the descriptor offers: "{...} {version}".
inline constexpr std::string_view UPDATER_VERSION_ERROR =
    "the signed launcher installer is not the offered version";

// The installer is held in memory whole; a larger one is refused before it is read.
inline constexpr std::uint64_t UPDATER_DOWNLOAD_MAX = std::uint64_t{512} << 20;
// The slowest download the updater waits for, in bytes per second (128 kbit/s): a 20 MB installer
// may take about 21 minutes.
inline constexpr std::uint64_t UPDATER_DOWNLOAD_FLOOR_SPEED = 16 * 1024;
// A descriptor is a small document.
inline constexpr std::uint64_t UPDATER_DESCRIPTOR_MAX = 1 << 20;

// What an updater is built from: the configured endpoints and key, the running version.
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string public_key; // base64 of the two-line minisign public key file
    std::string current_version;
    std::string platform{UPDATER_PLATFORM};
    // Each descriptor request's overall limit.
    std::chrono::milliseconds check_timeout{30'000};
    // The download's longest silence, and its overall deadline: `download_grace` plus the size at
    // `download_floor_speed` bytes per second, the size being the announced length or, without one,
    // what has arrived so far (so a body that trickles ends soon after the grace either way).
    std::chrono::milliseconds download_read_timeout{60'000};
    std::chrono::milliseconds download_grace{60'000};
    std::uint64_t download_floor_speed = UPDATER_DOWNLOAD_FLOOR_SPEED;
    // The largest installer taken (tests shorten it).
    std::uint64_t download_max = UPDATER_DOWNLOAD_MAX;
    // A download cut after its body began (its length announced) goes on from the byte it reached, at
    // most this many times, after a pause that starts here and doubles (1 s, 2 s, 4 s), as a mirror's
    // range does; the overall deadline still holds.
    int download_resumes = 3;
    std::chrono::milliseconds download_resume_pause{1'000};
};

// What a check found.
struct UpdateRecord {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;
};

// Semantic versions: major.minor.patch, an optional pre-release after '-' and build after '+'.
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;
};
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence order (build metadata ignored): negative, zero or positive.
int compare_semver(const SemVer& a, const SemVer& b);

// Reads updater.json for `platform`. The refusal names what is wrong.
Result<UpdateRecord> parse_update_descriptor(std::string_view text, std::string_view platform);

// Whether the updater takes a text as an endpoint: an http or https URL with a host.
bool updater_accepts_url(std::string_view url);

// Called for every received piece of the installer: its length and the announced total (none when
// the server announced no length).
using PieceCallback = std::function<void(std::uint64_t piece, std::optional<std::uint64_t> total)>;

class Updater {
  public:
    // Fails when an endpoint is not accepted or the key is not a minisign public key.
    static Result<Updater> build(UpdaterSettings settings);

    // The configured endpoints replaced by `urls`; fails for a URL the updater does not accept.
    Status set_endpoints(std::vector<std::string> urls);
    const std::vector<std::string>& endpoints() const { return settings_.endpoints; }

    // Asks the endpoints in order; the first that answers a readable descriptor decides: a higher
    // version gives its record, any other version (or 204) none. An endpoint that fails, answers
    // another status or an unreadable document passes to the next; when all fail the last error is
    // the answer.
    Result<std::optional<UpdateRecord>> check() const;

    // Downloads the record's installer into memory and verifies it. A cut after the body began goes
    // on from the byte it reached (`download_resumes`), asking for the rest of the same file (If-Range).
    // Refusals: the transport's error text (also for the overall deadline: "{url}: Network Error: the
    // download did not finish within {n} s"), "Download request failed with status: {n}", "{url}: the
    // connection broke after {size} of {size}, and the host did not send the rest (HTTP {n})", the size
    // cap, and those of `verify`.
    Result<std::string> download(const UpdateRecord& record, const PieceCallback& on_piece) const;

    // Whether the bytes carry the record's valid signature and, signed with them, name the record's
    // version (`installer_version`): a stale or hostile endpoint cannot offer an older signed
    // installer as a newer one. Refusals: UPDATER_SIGNATURE_ERROR, UPDATER_VERSION_ERROR.
    Status verify(const UpdateRecord& record, std::string_view bytes) const;

  private:
    explicit Updater(UpdaterSettings settings, MinisignPublicKey key, std::optional<SemVer> current);
    HttpClient client(std::chrono::milliseconds read_timeout, std::chrono::milliseconds total,
                      std::shared_ptr<std::atomic<bool>> cancel = nullptr) const;

    UpdaterSettings settings_;
    MinisignPublicKey key_;
    std::optional<SemVer> current_;
};

} // namespace vorna
