// The updater facility of the Linux program: reads the update server's
// manifest, downloads an installer and checks its minisign signature, and
// installs an AppImage over the running one. What to do with an update (the
// pending slot, the cache, the events) is the updater commands' business.
#pragma once

#include "base/env.h"
#include "base/error.h"
#include "state/app_state.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval {

inline constexpr std::string_view kUpdaterLogTarget = "orvantis_lib::commands::updater";
/// Replaces the built-in key, for a manifest and an installer both fetched
/// from this computer only: how tests sign their own releases.
inline constexpr std::string_view kUpdaterPubkeyVariable = "QUORVAL_UPDATER_PUBKEY";
inline constexpr std::string_view kUpdaterUserAgent = "orvantis-updater/1.0";
inline constexpr std::chrono::seconds kUpdateCheckLimit { 30 };
/// A download slower than this for this long is given up.
inline constexpr std::uint32_t kUpdateSpeedFloor = 1024;
inline constexpr std::chrono::seconds kUpdateSpeedWindow { 60 };
inline constexpr std::uint64_t kUpdateMaxBytes = std::uint64_t(1) << 30;
inline constexpr std::string_view kNotAnAppImage
    = "this copy of Quorval is not an AppImage; update it with the system's package manager.";

/// What the facility is configured with.
struct UpdaterSettings {
    /// The release signer's key: the base64 of its minisign .pub file; empty
    /// when none is built in, and then every download fails.
    std::string pubkey;
    /// The running version, which an update must exceed.
    std::string current_version;
    /// QUORVAL_UPDATER_PUBKEY and APPIMAGE are read here.
    EnvLookup env;
};

/// Bytes 8 to 10 of an AppImage of type 2: "AI" and 2.
[[nodiscard]] bool has_appimage_mark(std::string_view head);

/// The key a release from `endpoint` with its installer at `installer_url`
/// is checked with: the override when both are on this computer and it is
/// set, else the built-in one.
[[nodiscard]] std::string updater_key_for(UpdaterSettings const& settings, std::string_view endpoint,
    std::string_view installer_url);

/// Decodes standard base64 and reads the bytes as UTF-8; failures are
/// "invalid <what> base64: ..." and "invalid <what> utf8: ...".
[[nodiscard]] Result<std::string> decode_base64_text(std::string_view text, std::string_view what);

/// `bytes` against the base64 .minisig `signature` under the base64 .pub
/// `pubkey`; the sentences name the step that failed.
[[nodiscard]] Result<void> verify_installer_signature(std::string_view bytes, std::string_view signature,
    std::string_view pubkey);

/// Receives each piece's length and the announced size, if any.
using UpdateChunk = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

class LinuxUpdater {
public:
    /// Refuses an address a release may not come from (plain http other
    /// than to this computer, or no http(s) URL at all).
    [[nodiscard]] static Result<void> check_endpoint(std::string_view endpoint);
    /// The updater for one endpoint; `before_exit` runs inside install(),
    /// once the new image is in place.
    [[nodiscard]] static Result<LinuxUpdater> build(UpdaterSettings settings, std::string endpoint,
        std::function<void()> before_exit);

    /// The release the manifest offers when it is newer than the running
    /// version; nullopt for a 204 answer or a version not newer.
    [[nodiscard]] Result<std::optional<UpdateRelease>> check() const;
    /// The installer's bytes, checked against the release's signature.
    [[nodiscard]] Result<std::string> download(UpdateRelease const& release, UpdateChunk const& on_chunk) const;
    /// Puts `bytes` in place of the running AppImage ($APPIMAGE), then runs
    /// the before-exit hook. A failure leaves the program as it was.
    [[nodiscard]] Result<void> install(std::string const& bytes) const;

private:
    LinuxUpdater(UpdaterSettings settings, std::string endpoint, std::function<void()> before_exit)
        : m_settings(std::move(settings))
        , m_endpoint(std::move(endpoint))
        , m_before_exit(std::move(before_exit))
    {
    }
    UpdaterSettings m_settings;
    std::string m_endpoint;
    std::function<void()> m_before_exit;
};

/// Starts $APPIMAGE in place of this process with `args` (the program's own
/// arguments); returns only when that fails, with the system's reason.
[[nodiscard]] std::string restart_appimage(EnvLookup const& env, std::vector<std::string> const& args);

} // namespace quorval
