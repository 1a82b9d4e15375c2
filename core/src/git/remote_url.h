// Git remote addresses as the user may see them: remotes can carry a password
// or token in the address itself ("https://me:secret@host/repo.git"), and such
// an address must never reach a log line, an event or a command's answer.
#pragma once

#include <string>
#include <string_view>

namespace quorval::git {

/// `text` with the credentials of every address in it removed: the
/// "user:password@" of any "scheme://" address, and for web addresses
/// (http, https) any "user@" as well, since a bare user name there is usually
/// a token. Other user names ("ssh://git@host/r", "git@host:r") say nothing
/// secret and stay. Works on a single address and on free text that quotes
/// addresses, such as git's error messages; text without addresses is
/// returned unchanged.
[[nodiscard]] std::string redact_url_credentials(std::string_view text);

} // namespace quorval::git
