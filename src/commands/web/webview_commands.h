// The front end's commands for the outside pages it lays over its windows:
// create, navigate, place, show, mark active, history, reload, the last
// address, evaluate, zoom, list and destroy. Each view is known by a label
// the front end chooses; its address, rectangle and zoom level live in the
// registries of state/embedded_webviews.h. Rectangles arrive in the units of
// the application page, which is itself zoomed, so every rectangle is scaled
// by the application zoom factor on its way to the window.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record_fields.h"

namespace quorval {

class AreaSetup;
class EmbeddedHookState;

struct CreateOpts {
    std::string label;
    std::string url;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    std::optional<std::string> parent;
};

struct BoundsOpts {
    std::string label;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

/// The web area's state for its embedded views: the chat sites whose Share
/// buttons the page script hides (a test names its own), and the hooks'
/// memory.
struct EmbeddedViewsArea {
    std::vector<std::string> chat_hosts;
    std::shared_ptr<EmbeddedHookState> hooks;

    EmbeddedViewsArea();
};

void register_webview_commands(AreaSetup& setup);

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

/// Whether `label` can name an embedded view: letters, digits and "-/:_".
/// The refusal is the command's sentence.
[[nodiscard]] Result<void> check_embedded_label(std::string const& label);

} // namespace quorval

template <>
struct quorval::json::Record<quorval::CreateOpts> {
    static constexpr auto description = json::describe<CreateOpts>("CreateOpts", json::ArrayForm::Allowed,
        json::field("label", &CreateOpts::label), json::field("url", &CreateOpts::url), json::field("x", &CreateOpts::x),
        json::field("y", &CreateOpts::y), json::field("width", &CreateOpts::width),
        json::field("height", &CreateOpts::height), json::field("parent", &CreateOpts::parent, json::WhenAbsent::KeepDefault));
};

template <>
struct quorval::json::Record<quorval::BoundsOpts> {
    static constexpr auto description = json::describe<BoundsOpts>("BoundsOpts", json::ArrayForm::Allowed,
        json::field("label", &BoundsOpts::label), json::field("x", &BoundsOpts::x), json::field("y", &BoundsOpts::y),
        json::field("width", &BoundsOpts::width), json::field("height", &BoundsOpts::height));
};
