// Fetching one speech model file into a model folder. A download registers a
// cancel flag under its id in ActiveDownloads, holds its destination in a
// lock table so a second download of the same file is refused, streams the
// body through net's pinned-file download into "<file>.part" (digest checked
// where one is expected) and reports progress on the caller's channel as
// DownloadEvent messages, ending with exactly one "done" or "error".
//
// The calls block: run them on the blocking pool. A cancel wakes a silent
// transfer at once, so a cancelled download ends within a fraction of a
// second.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/json_record_fields.h"
#include "net/http_client.h"
#include "net/pinned_download.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorval::rt {
class CancellationToken;
class KeyedLocks;
} // namespace quorval::rt

namespace quorval::net {
class ServiceUrls;
}

namespace quorval::voice {

/// The `args` of a download from the model hub.
struct DownloadArgs {
    std::string id;
    std::string repo;
    std::string file;
    /// Absent: `file`.
    std::optional<std::string> remote_path;
    /// Absent: "main".
    std::optional<std::string> revision;
};

/// One download: where it comes from, where it goes inside the folder, and
/// the SHA-256 (64 hexadecimal digits, either case) it must have, if any.
struct DownloadJob {
    std::string id;
    std::string file;
    std::string url;
    std::optional<std::string> sha256;
};

/// The running downloads' cancel flags by id, one table for every model
/// download of the process. A download with an id already present replaces
/// that entry; each download removes only its own.
class ActiveDownloads {
public:
    using Flag = std::shared_ptr<rt::CancellationToken>;

    ActiveDownloads() = default;
    ActiveDownloads(ActiveDownloads const&) = delete;
    ActiveDownloads& operator=(ActiveDownloads const&) = delete;

    /// A fresh flag under `id`, replacing any there.
    [[nodiscard]] Flag insert(std::string const& id);
    /// Removes `id` if it still holds `flag`.
    void remove(std::string const& id, Flag const& flag);
    /// Sets the flag under `id`; false when there is none.
    bool cancel(std::string const& id);
    [[nodiscard]] bool contains(std::string const& id) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, Flag, std::less<>> m_flags;
};

/// What every model download shares: the table of running downloads, the
/// lock table its destinations are held in, and where the model hub is.
struct ModelDownloadContext {
    ActiveDownloads* active = nullptr;
    rt::KeyedLocks* destinations = nullptr;
    net::ServiceUrls const* urls = nullptr;
    /// A transfer slower than this is given up ("Stream error: ..."); a
    /// setting so that tests need not wait a minute.
    net::LowSpeedLimit speed_floor { 1024, std::chrono::seconds(60) };
};

/// A "progress" message goes out each time this many more bytes are written.
inline constexpr std::uint64_t kModelDownloadProgressStep = 2'000'000;

/// A new client for downloads: user agent "Quorval", 20 s to connect, no
/// limit on the whole transfer; or the client library's reason.
[[nodiscard]] Result<net::HttpClient> download_http_client();

/// The digest as lower-case hexadecimal, two digits a byte.
[[nodiscard]] std::string digest_to_hex(std::span<unsigned char const> digest);

/// The hub's resolve address of the arguments' file: `hub_base`, "/", repo,
/// "/resolve/", revision, "/", remote path, "?download=true", each path
/// segment percent-encoded. Fails with "Invalid model repository.", "Invalid
/// model revision." or "Invalid model path." for an empty value or segment,
/// "..", "?", "#", "\" or a control character.
[[nodiscard]] Result<std::string> hub_model_url(std::string_view hub_base, DownloadArgs const& args);

/// Fetches `job` into `folder` (an existing folder). A destination that is a
/// regular file already is reported "done" and kept. Sends DownloadEvents on
/// `send` and returns the same failure text its "error" carried.
[[nodiscard]] Result<void> download_model_file(ModelDownloadContext const& context,
    std::filesystem::path const& folder, DownloadJob const& job, net::DownloadEventSink const& send);

/// Builds the hub job of `args` (no digest) and runs download_model_file.
[[nodiscard]] Result<void> download_hub_model(ModelDownloadContext const& context,
    std::filesystem::path const& folder, DownloadArgs const& args, net::DownloadEventSink const& send);

/// Sets the cancel flag under `id`, if a download holds one; never waits.
void cancel_download(ActiveDownloads& active, std::string const& id);

} // namespace quorval::voice

namespace quorval::json {

/// An object (unknown keys skipped) or an array of the five values.
template <>
struct Decoder<voice::DownloadArgs> {
    [[nodiscard]] static Result<voice::DownloadArgs> decode(Json const& value);
};

} // namespace quorval::json
