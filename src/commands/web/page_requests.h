// What an embedded page hands the host, read as hostile text: the addresses
// the front end asks its views to load, the labels it names them by, and the
// windows a page asks to open, among them the page script's "ov:" sentinels.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorval {

/// Reads an address the way a browser's address parser does: surrounding
/// control characters and spaces dropped, tabs and line breaks removed,
/// spaces and controls inside percent-encoded. The address to load, or why
/// it is not one ("relative URL without a base", "empty host", "invalid
/// port number", "invalid domain character").
[[nodiscard]] Result<std::string> read_web_address(std::string_view text);

/// Whether an embedded view may be sent to `address` (as read_web_address
/// gives it): http, https and blob, and the empty page "about:blank". The
/// refusal names the scheme.
[[nodiscard]] Result<void> check_embedded_scheme(std::string const& address);

/// Whether an event named after `label` can be emitted: every character a
/// letter, a digit or one of "-/:_".
[[nodiscard]] bool is_event_safe_label(std::string_view label);

/// Whether `label` can name an embedded view (is_event_safe_label); the
/// refusal is the command's sentence.
[[nodiscard]] Result<void> check_embedded_label(std::string const& label);

/// What a page's request for a new window asks of the host.
struct PageRequest {
    enum class Kind : std::uint8_t {
        Nothing,    ///< Dropped: nothing the host passes on.
        Activate,   ///< The user pressed a mouse button in the view.
        Navigated,  ///< The top frame is at `url`.
        OpenTab,    ///< Open `url` in a new tab.
        OpenWindow, ///< The page itself asked for a window at `url`.
    };
    Kind kind = Kind::Nothing;
    std::string url;
    friend bool operator==(PageRequest const&, PageRequest const&) = default;
};

/// Reads the request for `url` made while the engine has the view at
/// `page_url`. An address report must name `page_url` (anything else is the
/// page speaking for itself), and only web addresses (http, https, blob)
/// are opened.
[[nodiscard]] PageRequest read_page_request(std::string const& url, std::string const& page_url);

} // namespace quorval
