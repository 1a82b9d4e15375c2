// The rules by which the loopback push relay decides what to pass on to the
// account's site: which caller may use it (the token git presents), which
// paths it forwards (git's smart-HTTP endpoints of one repository and nothing
// else), which headers travel each way, and the site addresses it builds.
// They read what arrives on the relay's socket, which is outside input: any
// process of the machine can connect to a loopback port.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorval::git {

/// The header in which git presents the relay's token.
inline constexpr std::string_view kRelayTokenHeader = "X-Quorval-Relay";

/// Whether the presented value is the token, compared in time that depends
/// only on the lengths, so the answer's timing does not tell a prober how
/// much of a guess was right. A missing value never matches.
[[nodiscard]] bool relay_token_matches(std::optional<std::string_view> presented, std::string_view token);

/// Whether `path` (without query) is one the relay forwards: "/"-separated
/// plain segments ending in "info/refs", "git-upload-pack" or
/// "git-receive-pack", right after the one segment that ends in ".git". Empty
/// segments, "." and "..", backslashes, control characters and percent-encoded
/// dots, slashes or backslashes are refused, as is a second ".git" segment.
[[nodiscard]] bool is_relayable_git_path(std::string_view path);

/// The repository segment of a push path: the segment right before a final
/// "/git-receive-pack", when it ends in ".git" (".git" included); nullopt
/// otherwise.
[[nodiscard]] std::optional<std::string_view> push_repository_segment(std::string_view path);

/// The site address with every trailing "/" removed.
[[nodiscard]] std::string_view relay_site_base(std::string_view site_url);

/// Where a request that is not a large push goes: the site base, then the
/// path and the query ("?" and the query only when there is one); "/" when
/// both are empty.
[[nodiscard]] std::string relay_ordinary_target(
    std::string_view site_base, std::string_view path, std::string_view query);

/// The base under which a large push's chunks are uploaded.
[[nodiscard]] std::string relay_upload_base(std::string_view site_base, std::string_view repository);

/// The receive-pack request that names a finished upload and its size.
[[nodiscard]] std::string relay_final_push_url(
    std::string_view site_base, std::string_view repository, std::string_view upload_id, std::uint64_t size);

/// Request headers passed on to the site, in the order they are sent; every
/// other header (the relay's own, an incoming Authorization, the length)
/// stays behind. Lower case; compare without regard to case.
[[nodiscard]] std::span<std::string_view const> relay_request_headers();

/// Response headers passed back to git, in order; lower case.
[[nodiscard]] std::span<std::string_view const> relay_response_headers();

} // namespace quorval::git
