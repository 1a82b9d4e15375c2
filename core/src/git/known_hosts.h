// The SSH host keys the user chose to trust, and the hosting services whose
// published host keys are built in. git itself checks host keys with the
// system's ssh; this record is what the window shows and edits, kept as one
// compact JSON text in the git service of the credential store.
#pragma once

#include "base/error.h"

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorval::platform {
class CredentialStore;
}

namespace quorval::rt {
class KeyedLocks;
}

namespace quorval::git {

/// The credential-store entry (git service) that holds the record.
inline constexpr std::string_view kKnownHostsEntry = "ssh-known-hosts/v1";

struct HostKey {
    std::string key_type;    ///< "keyType": as the window gave it, never checked.
    std::string fingerprint; ///< "SHA256:" and 43 unpadded base64 characters.

    friend bool operator==(HostKey const&, HostKey const&) = default;
};

/// Host names in their normalised form, in byte order.
struct KnownHosts {
    std::map<std::string, HostKey> hosts;

    friend bool operator==(KnownHosts const&, KnownHosts const&) = default;
};

enum class HostTrust { Pinned, Trusted, Unknown };

/// A hosting service whose published host keys need no decision from the user.
struct PinnedService {
    std::string_view display_name;
    std::array<std::string_view, 2> hosts; ///< An empty name fills an unused place.
    std::array<std::string_view, 3> fingerprints;
};

/// Trimmed (Unicode white space), every trailing "." (and the blanks around
/// it) dropped, ASCII letters lower-cased. A leading "www." stays.
[[nodiscard]] std::string normalize_ssh_host(std::string_view host);

/// The built-in service whose host this normalised name is exactly; nullptr otherwise.
[[nodiscard]] PinnedService const* pinned_service_for_host(std::string_view host);
/// Every built-in service.
[[nodiscard]] std::span<PinnedService const> pinned_services();

/// Whether the text is "SHA256:" followed by exactly 43 characters of the
/// standard base64 alphabet, without padding.
[[nodiscard]] bool is_ssh_fingerprint(std::string_view fingerprint);

[[nodiscard]] std::optional<HostKey> known_hosts_get(KnownHosts const& record, std::string_view host);
/// Sets the key of the normalised host, replacing an earlier one. Refuses an
/// empty host or one holding "/" or white space ("invalid host '<host>'"), a
/// built-in service's host ("<host> uses <service>'s published host keys")
/// and a malformed fingerprint ("invalid fingerprint '<as given>'").
[[nodiscard]] Result<void> known_hosts_trust(KnownHosts& record, std::string_view host, HostKey key);
/// Whether an entry was there to remove.
bool known_hosts_forget(KnownHosts& record, std::string_view host);

/// {"hosts":{"<host>":{"keyType":..,"fingerprint":..}}}, compact, hosts in byte order.
[[nodiscard]] std::string known_hosts_to_json(KnownHosts const& record);
/// The record from stored text; "corrupt known hosts: " and the reader's
/// message when it is not one. Each record may also be an array of its
/// member values; unknown members are ignored.
[[nodiscard]] Result<KnownHosts> known_hosts_from_json(std::string_view text);

/// ssh://, git+ssh:// and ssh+git:// URLs (scheme compared exactly) and the
/// short form "[user@]host:path" whose first ":" is not at the start and
/// follows no "/".
[[nodiscard]] bool is_ssh_remote_url(std::string_view url);
/// The normalised host of an SSH remote URL; nullopt for any other text or
/// an empty host.
[[nodiscard]] std::optional<std::string> ssh_host_of_url(std::string_view url);

// ---- The record in the credential store ----

/// The stored record; empty when there is none, the store cannot be read,
/// or the text is not a record (that last case is logged as a warning).
[[nodiscard]] KnownHosts read_known_hosts(platform::CredentialStore& store);

/// Read, trust, write as one step holding the record's entry in `updates`,
/// which every updater of `store` shares, so two updates never lose each
/// other's change. A refusal writes nothing.
[[nodiscard]] Result<void> trust_ssh_host(platform::CredentialStore& store, rt::KeyedLocks& updates,
    std::string_view host, std::string_view key_type, std::string_view fingerprint);
/// Read, forget, write under the same lock; writes even when the host was not there.
[[nodiscard]] Result<void> forget_ssh_host(platform::CredentialStore& store, rt::KeyedLocks& updates,
    std::string_view host);

/// One host of the record as the window sees it.
struct KnownHostEntry {
    std::string host;
    std::string key_type;
    std::string fingerprint;

    friend bool operator==(KnownHostEntry const&, KnownHostEntry const&) = default;
};

/// How the host of an SSH remote stands.
struct HostKeyStatus {
    std::string host;
    HostTrust trust = HostTrust::Unknown;
    std::optional<KnownHostEntry> key; ///< Absent for a pinned host.

    friend bool operator==(HostKeyStatus const&, HostKeyStatus const&) = default;
};

/// "pinned" for a built-in service's host (the record is not consulted),
/// "trusted" with the stored key, and otherwise the failure "desktop git
/// checks SSH host keys with the system ssh"; "not an SSH remote URL" when
/// the text names no SSH host. Reads without the update lock.
[[nodiscard]] Result<HostKeyStatus> check_ssh_host_key(platform::CredentialStore& store, std::string_view repo_url);

[[nodiscard]] std::string_view host_trust_name(HostTrust trust);

} // namespace quorval::git
