// What every git child is given besides its arguments: configuration pairs
// (lifted off the front of the arguments, or added for the account's own git
// host and the push relay) and how they travel, and the readers of what git
// prints (its version, its error text, its ownership refusal).
//
// Configuration travels in the environment (GIT_CONFIG_COUNT and its numbered
// companions) whenever git takes it there, so a credential header never shows
// in a process listing.
#pragma once

#include "base/env.h"
#include "git/account_session.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval::git {

/// A git configuration key and its value; git applies a list in order.
struct ConfigPair {
    std::string key;
    std::string value;
    bool operator==(ConfigPair const&) const = default;
};
using ConfigPairs = std::vector<ConfigPair>;

/// Environment changes as the process runner takes them (a value sets the
/// variable, nullopt removes it).
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct GitVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    bool operator==(GitVersion const&) const = default;
};

/// Reads "git version <major><one character><minor>..." after trimming white
/// space; the rest is ignored, so "git version 2.45.1.windows.1" gives 2.45.
/// nullopt for any other opening, an empty or overflowing number, or a text
/// that ends after the major number or the character after it.
[[nodiscard]] std::optional<GitVersion> parse_git_version(std::string_view text);

/// Whether this version reads configuration from GIT_CONFIG_COUNT (2.31 on).
[[nodiscard]] bool takes_config_from_environment(GitVersion version);

struct SplitArgs {
    ConfigPairs pairs;
    std::vector<std::string> rest;
};

/// Takes leading "-c" "key=value" pairs off the arguments. The first "-c"
/// whose next argument holds no "=" (or a lone "-c" at the end) stops the
/// lifting; a "-c" after the subcommand is never lifted. Keys and values are
/// split at the first "=" and kept untrimmed, empty ones included.
[[nodiscard]] SplitArgs split_leading_config_args(std::vector<std::string> const& args);

/// The number the application's own GIT_CONFIG_COUNT holds: trimmed, decimal,
/// an optional "+"; 0 when absent, not UTF-8, negative, malformed or too big.
[[nodiscard]] std::uint64_t inherited_config_count(EnvLookup const& environment);

/// Appends GIT_CONFIG_KEY_<n> and GIT_CONFIG_VALUE_<n> for each pair, numbered
/// from `start`, then GIT_CONFIG_COUNT = start + the number of pairs. With no
/// pairs nothing is appended, so the inherited count stays as it is.
void git_config_env(EnvChanges& env, ConfigPairs const& pairs, std::uint64_t start);

/// Whether a pair holds a credential: any extra header (an authorisation or
/// relay header) or a value that is an Authorization header. Such a pair must
/// never go on a command line.
[[nodiscard]] bool config_pair_carries_secret(ConfigPair const& pair);

/// The loopback push relay's address record: its base URL ("http://127.0.0.1:
/// <port>", no path) and the token it expects in its header.
struct RelayAddress {
    std::string base_url;
    std::string token;
};

/// Where the push relay publishes its address once it listens; none until
/// then, and none when it did not start.
class GitRelayState {
public:
    void publish(RelayAddress address);
    void withdraw();
    [[nodiscard]] std::optional<RelayAddress> current() const;

private:
    mutable std::mutex m_mutex;
    std::optional<RelayAddress> m_address;
};

/// Whether the account's bearer token may be sent to this site: an https
/// address, or plain http to this computer (net::may_carry_secret without
/// the local network).
[[nodiscard]] bool site_accepts_bearer(std::string_view site_url);

/// The pair that makes git send "Authorization: Bearer <token>" to URLs under
/// the account's site; nullopt when signed out, when the token holds a line
/// break, when the site address holds a line break or a space, or when the
/// site is not one the token may travel to.
[[nodiscard]] std::optional<ConfigPair> session_auth_config(AccountSessionStore const& sessions);

/// The pairs for `args` (without the leading "-c" pairs): for push, pull,
/// fetch, clone and ls-remote the bearer pair; for a push while the relay
/// runs, then the rewrite of the site's URLs to the relay and the relay's
/// header. Empty for other subcommands, no subcommand, or no usable session.
[[nodiscard]] ConfigPairs relay_git_config(
    std::vector<std::string> const& args, AccountSessionStore const& sessions, GitRelayState const& relay);

/// `text` with every occurrence of the relay's base URL replaced by the site
/// URL (trailing "/" removed), so what git printed about a push names the
/// site; unchanged without a relay or a session.
[[nodiscard]] std::string unrelay_text(
    std::string_view text, AccountSessionStore const& sessions, GitRelayState const& relay);

/// git's standard error without its progress and transfer summary lines:
/// each line's last non-blank carriage-return piece, end-trimmed; lines that
/// (past a "remote: " and leading space) begin with a progress phase, or begin
/// "Total " and hold "(delta ", are dropped; the rest joined by line feeds.
[[nodiscard]] std::string strip_git_progress(std::string_view text);

/// The folder git refused for "dubious ownership" (the phrase in any case):
/// the trimmed text between the first two single quotes; nullopt when the
/// phrase or a quote is missing or nothing is left.
[[nodiscard]] std::optional<std::string> dubious_ownership_dir(std::string_view text);

} // namespace quorval::git
