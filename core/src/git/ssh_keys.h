// SSH key pairs the user keeps per git host: Ed25519 keys generated from the
// system's random source, written in OpenSSH's own formats (the public-key
// line and the unencrypted "openssh-key-v1" private-key file), and stored in
// the git service of the credential store under "ssh:" and the host.
#pragma once

#include "base/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorval::platform {
class CredentialStore;
}

namespace quorval::git {

/// A stored key pair; JSON members "public" and "private".
struct StoredSshKey {
    std::string public_key;  ///< "ssh-ed25519 <base64 blob>", no comment, no line end.
    std::string private_key; ///< The OpenSSH private-key file text, LF line ends.

    friend bool operator==(StoredSshKey const&, StoredSshKey const&) = default;
};

/// A fresh Ed25519 pair in OpenSSH's formats, with an empty comment. Fails
/// with "key generation failed: <why>".
[[nodiscard]] Result<StoredSshKey> generate_ed25519_key_pair();

/// "SHA256:" and the unpadded base64 of the SHA-256 of the key blob, as
/// `ssh-keygen -l` shows it; nullopt when the text is not a public-key line.
[[nodiscard]] std::optional<std::string> ssh_public_key_fingerprint(std::string_view public_line);

/// The entry name of a normalised host's key pair.
[[nodiscard]] std::string ssh_key_entry(std::string_view normalized_host);

/// Generates a pair for the host, replacing any earlier one without asking,
/// and answers its public-key line. Fails with "invalid host", the generation
/// failure, or the store's message.
[[nodiscard]] Result<std::string> generate_ssh_key(platform::CredentialStore& store, std::string_view host);
/// The stored public-key line; nullopt when the host does not normalise, no
/// pair is stored or readable, or the stored private key is empty.
[[nodiscard]] std::optional<std::string> ssh_public_key(platform::CredentialStore& store, std::string_view host);
/// Whether an entry exists for the host, whatever it holds.
[[nodiscard]] bool has_ssh_key(platform::CredentialStore& store, std::string_view host);
[[nodiscard]] Result<void> delete_ssh_key(platform::CredentialStore& store, std::string_view host);

} // namespace quorval::git
