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
