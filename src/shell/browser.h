// Opening a web address in the user's default browser, for pages the user
// must see outside the application (an account's sign-in page).
#pragma once

#include <string>

#include "base/error.h"

namespace quorval::shell {

class Shell;

/// Hands `url` to the desktop's handler for web addresses through the
/// shell's opener. The failure is "Couldn't open the browser: " and the
/// opener's reason.
[[nodiscard]] Result<void> open_url_in_browser(Shell& app, std::string const& url);

} // namespace quorval::shell
