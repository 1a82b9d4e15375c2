// The shell's own facility commands ("plugin:<facility>|<command>") that a
// page has been granted. The simple ones are answered here, on the loop
// thread; a granted command without a body here answers that this shell
// does not support it. Arguments are the JSON object the bridge sends; a
// window command acts on the calling window unless it names a `label`.
#include "shell/gtk/gtk_internal.h"

#include "base/json_value.h"
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fmt/format.h>

namespace quorval::shell::gtk {

namespace {

using FacilityReply = std::expected<Json, std::string>;

// What a handler gets to work with. It holds references only, into the request that
// handle_facility_command owns and the arguments picked there, so it must not be kept after the
// handler returns.
struct FacilityCall {
    ShellCore& core;
    IpcRequest const& request;
    // Refers to a JSON object even when the page sent none, so handlers can call find() on it
    // without checking its type first.
    Json const& args;
};

using FacilityHandler = FacilityReply (*)(FacilityCall const&);

} // namespace

// Puts the string in `out`; the null it returns only marks success. A missing key and a value of
// another type give the same error, while an empty string is accepted.
static FacilityReply string_arg(FacilityCall const& call, char const* key, std::string& out)
{
    auto it = call.args.find(key);
    if (it == call.args.end() || !it->is_string())
        return std::unexpected(fmt::format("invalid args `{}` for command `{}`: expected a string", key, call.request.command));
    out = it->get<std::string>();
    return Json(nullptr);
}

// Declares `name` in the handler's own scope and leaves the handler with the error if the argument
// is not a string. It expands to several statements, so it cannot be the body of an `if` without
// braces.
#define QV_STRING_ARG(call, key, name) \
    std::string name;                  \
    QV_TRY(string_arg(call, key, name))

// A `label` that is not a string is ignored, and the calling window is used. The result is null
// when no window has the label, so callers check it before use.
static std::shared_ptr<GtkAppWindow> target_window(FacilityCall const& call)
{
    std::string label = call.request.window_label;
    if (auto it = call.args.find("label"); it != call.args.end() && it->is_string())
        label = it->get<std::string>();
    return call.core.find_window(label);
}

// Fails in two ways: no window has the label, or the window is known but its widgets are gone,
// which live_window() reports. The pointer is borrowed, because the shared_ptr that found the
// window is released on return; use it within the call and do not store it.
static Result<GtkWindow*> target_gtk_window(FacilityCall const& call)
{
    auto window = target_window(call);
    if (!window)
        return std::unexpected(std::string("window not found"));
    return window->live_window();
}

// app

static FacilityReply app_name(FacilityCall const& call) { return Json(call.core.context().package.name); }
static FacilityReply app_version(FacilityCall const& call) { return Json(call.core.context().version); }
static FacilityReply app_identifier(FacilityCall const& call) { return Json(call.core.context().identifier); }

// event

static FacilityReply event_listen(FacilityCall const& call)
{
    QV_STRING_ARG(call, "event", event);
    auto handler = call.args.find("handler");
    // The JSON value must be held as an unsigned integer: 7 passes, while -1, 7.0 and "7" are
    // refused.
    if (handler == call.args.end() || !handler->is_number_unsigned())
        return std::unexpected(fmt::format("invalid args `handler` for command `{}`: expected a number", call.request.command));
    call.core.add_page_listener(call.request.webview_label, event, handler->get<std::uint32_t>());
    // The page's handler id doubles as the event id. A page that listens with handler 7 gets 7
    // back and passes it as `eventId` to event_unlisten, which removes that same number.
    return *handler;
}

static FacilityReply event_unlisten(FacilityCall const& call)
{
    QV_STRING_ARG(call, "event", event);
    auto id = call.args.find("eventId");
    if (id == call.args.end() || !id->is_number_unsigned())
        return std::unexpected(fmt::format("invalid args `eventId` for command `{}`: expected a number", call.request.command));
    call.core.remove_page_listener(call.request.webview_label, event, id->get<std::uint32_t>());
    return Json(nullptr);
}

// An event without a payload is still sent, with null in its place.
static Json payload_of(FacilityCall const& call)
{
    auto it = call.args.find("payload");
    return it == call.args.end() ? Json(nullptr) : *it;
}

// Sends the event with no target label and then hands it to the shell's own listeners as well.
// event_emit_to does only the targeted send, so those listeners do not hear it from there.
static FacilityReply event_emit(FacilityCall const& call)
{
    QV_STRING_ARG(call, "event", event);
    auto payload = payload_of(call);
    call.core.emit(std::nullopt, event, payload);
    call.core.announce(event, payload);
    return Json(nullptr);
}

static FacilityReply event_emit_to(FacilityCall const& call)
{
    QV_STRING_ARG(call, "event", event);
    // The target may be a plain label, "main", or an object holding one, {"label": "main"}. Any
    // other form is refused rather than treated as a broadcast.
    auto target = call.args.find("target");
    std::string label;
    if (target != call.args.end() && target->is_string())
        label = target->get<std::string>();
    else if (target != call.args.end() && target->is_object() && target->contains("label") && target->at("label").is_string())
        label = target->at("label").get<std::string>();
    else
        return std::unexpected(fmt::format("invalid args `target` for command `{}`: expected a window label", call.request.command));
    call.core.emit(label, event, payload_of(call));
    return Json(nullptr);
}

// window

static FacilityReply window_all(FacilityCall const& call) { return Json(call.core.window_labels()); }

static FacilityReply window_is_focused(FacilityCall const& call)
{
    // GTK answers with a gboolean, which is an int; the comparison makes it a bool so that the
    // page receives true or false and not 1 or 0. The other GTK queries below do the same.
    return Json(gtk_window_is_active(QV_TRY(target_gtk_window(call))) != FALSE);
}

static FacilityReply window_is_visible(FacilityCall const& call)
{
    return Json(gtk_widget_get_visible(GTK_WIDGET(QV_TRY(target_gtk_window(call)))) != FALSE);
}

static FacilityReply window_is_fullscreen(FacilityCall const& call)
{
    // Called only for its errors: it returns early when the window is missing or closed. The next
    // line dereferences a second lookup without a check, so this one has to come first. The
    // maximized and minimized queries rely on the same order.
    QV_TRY(target_gtk_window(call));
    return Json(target_window(call)->fullscreen);
}

static FacilityReply window_is_maximized(FacilityCall const& call)
{
    QV_TRY(target_gtk_window(call));
    return Json(target_window(call)->maximized);
}

static FacilityReply window_is_minimized(FacilityCall const& call)
{
    QV_TRY(target_gtk_window(call));
    return Json(target_window(call)->minimized);
}

static FacilityReply window_is_decorated(FacilityCall const& call)
{
    return Json(gtk_window_get_decorated(QV_TRY(target_gtk_window(call))) != FALSE);
}

static FacilityReply window_is_resizable(FacilityCall const& call)
{
    return Json(gtk_window_get_resizable(QV_TRY(target_gtk_window(call))) != FALSE);
}

static FacilityReply window_scale_factor(FacilityCall const& call)
{
    // GTK's widget scale is a whole number, so the page sees 1 or 2 but no fraction such as 1.5.
    return Json(gtk_widget_get_scale_factor(GTK_WIDGET(QV_TRY(target_gtk_window(call)))));
}

static FacilityReply window_outer_position(FacilityCall const& call)
{
    // Asks the window object and not the GtkWindow, so the null check that target_gtk_window would
    // have made is repeated here.
    auto window = target_window(call);
    if (!window)
        return std::unexpected(std::string("window not found"));
    auto position = QV_TRY(window->outer_position());
    return Json { { "x", position.x }, { "y", position.y } };
}

// GTK and GDK measure in logical pixels while the page is given physical ones. At scale 2, a size
// of 800 by 600 becomes 1600 by 1200. The scale is kept at 1 or more so that a size cannot
// collapse to zero through it.
static Json physical_size(GtkWindow* window, int width, int height)
{
    int const scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
    return Json { { "width", width * scale }, { "height", height * scale } };
}

static FacilityReply window_inner_size(FacilityCall const& call)
{
    auto* window = QV_TRY(target_gtk_window(call));
    int width = 0, height = 0;
    // This size leaves out the window manager's frame but counts the menu bar, which is a widget
    // inside the window.
    gtk_window_get_size(window, &width, &height);
    return physical_size(window, width, height);
}

static FacilityReply window_outer_size(FacilityCall const& call)
{
    auto* window = QV_TRY(target_gtk_window(call));
    auto* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // A window that has not been realized has no GdkWindow and therefore no frame to measure, so
    // the inner size stands in for the outer one.
    if (gdk == nullptr)
        return window_inner_size(call);
    GdkRectangle frame {};
    // The extents include the title bar and borders the window manager adds. They are in logical
    // pixels too, hence the same conversion as for the inner size.
    gdk_window_get_frame_extents(gdk, &frame);
    return physical_size(window, frame.width, frame.height);
}

static FacilityReply window_title(FacilityCall const& call)
{
    char const* title = gtk_window_get_title(QV_TRY(target_gtk_window(call)));
    // GTK returns null for a window that was never given a title; the page gets an empty string
    // instead.
    return Json(title != nullptr ? title : "");
}

static FacilityReply window_set_title(FacilityCall const& call)
{
    QV_STRING_ARG(call, "value", title);
    gtk_window_set_title(QV_TRY(target_gtk_window(call)), title.c_str());
    return Json(nullptr);
}

static FacilityReply window_set_focus(FacilityCall const& call)
{
    gtk_window_present(QV_TRY(target_gtk_window(call)));
    return Json(nullptr);
}

static FacilityReply window_close(FacilityCall const& call)
{
    // Acts like the close button: the window gets a delete-event, whose handler may still keep it
    // open. The reply therefore does not mean that the window is gone.
    gtk_window_close(QV_TRY(target_gtk_window(call)));
    return Json(nullptr);
}

static FacilityReply window_minimize(FacilityCall const& call)
{
    gtk_window_iconify(QV_TRY(target_gtk_window(call)));
    return Json(nullptr);
}

static FacilityReply window_toggle_maximize(FacilityCall const& call)
{
    auto* window = QV_TRY(target_gtk_window(call));
    // Asks GTK for the state instead of reading the window's recorded `maximized` field. The
    // change itself is a request to the window manager, and the reply does not wait for it.
    if (gtk_window_is_maximized(window))
        gtk_window_unmaximize(window);
    else
        gtk_window_maximize(window);
    return Json(nullptr);
}

// path

static std::filesystem::path path_arg(FacilityCall const& call, char const* key)
{
    // Unlike string_arg, a missing or non-string argument counts as an empty path, so the path
    // commands answer with a result for it and not with an error.
    auto it = call.args.find(key);
    return it != call.args.end() && it->is_string() ? std::filesystem::path(it->get<std::string>()) : std::filesystem::path();
}

// `ext` is cut as a literal suffix: "/a/report.txt" gives "report" with ".txt" but "report." with
// "txt". A path that ends in a slash has no file name and gives an empty string.
static FacilityReply path_basename(FacilityCall const& call)
{
    auto name = path_arg(call, "path").filename().string();
    if (auto ext = call.args.find("ext"); ext != call.args.end() && ext->is_string()) {
        auto const suffix = ext->get<std::string>();
        if (name.ends_with(suffix))
            name.resize(name.size() - suffix.size());
    }
    return Json(name);
}

static FacilityReply path_dirname(FacilityCall const& call) { return Json(path_arg(call, "path").parent_path().string()); }

// Gives the last extension without its dot: "a.tar.gz" yields "gz". A name whose only dot is the
// leading one, such as ".profile", has no extension and yields an empty string.
static FacilityReply path_extname(FacilityCall const& call)
{
    auto ext = path_arg(call, "path").extension().string();
    if (ext.starts_with('.'))
        ext.erase(0, 1);
    return Json(ext);
}

static FacilityReply path_is_absolute(FacilityCall const& call) { return Json(path_arg(call, "path").is_absolute()); }

// Works on the text alone: "/a/./b/../c" becomes "/a/c" whether or not the path exists, and
// symbolic links are not followed.
static FacilityReply path_normalize(FacilityCall const& call)
{
    return Json(path_arg(call, "path").lexically_normal().string());
}

// Parts that are not strings are skipped. An absolute part discards what came before it, so ["a",
// "/b", "c"] gives "/b/c".
static std::filesystem::path joined(FacilityCall const& call)
{
    std::filesystem::path out;
    if (auto paths = call.args.find("paths"); paths != call.args.end() && paths->is_array()) {
        for (auto const& part : *paths) {
            if (part.is_string())
                out /= part.get<std::string>();
        }
    }
    return out;
}

static FacilityReply path_join(FacilityCall const& call) { return Json(joined(call).lexically_normal().string()); }

static FacilityReply path_resolve(FacilityCall const& call)
{
    std::error_code error;
    // The error_code overload does not throw on failure but returns an empty path, in which case
    // the result is just the joined parts, possibly relative. An absolute part in `paths` replaces
    // this base in the same way as in joined().
    auto const base = std::filesystem::current_path(error);
    return Json((base / joined(call)).lexically_normal().string());
}

// menu: the page hands the whole menu as JSON items
// ({kind: "item"|"check"|"separator"|"submenu", id, text, accelerator, enabled, checked, items}).

static Result<std::vector<MenuItem>> menu_items(Json const& items)
{
    std::vector<MenuItem> out;
    if (!items.is_array())
        return std::unexpected(std::string("menu items must be an array"));
    // The first bad entry ends the conversion with its error, at whatever depth it sits; no
    // partial menu is returned.
    for (auto const& entry : items) {
        if (!entry.is_object())
            return std::unexpected(std::string("a menu item must be an object"));
        MenuItem item;
        // Absent fields take defaults: an entry with only a `text` becomes an enabled, unchecked
        // plain item with an empty id.
        auto const kind = entry.value("kind", std::string("item"));
        if (kind == "check")
            item.kind = MenuItem::Kind::Check;
        else if (kind == "separator")
            item.kind = MenuItem::Kind::Separator;
        else if (kind == "submenu")
            item.kind = MenuItem::Kind::Submenu;
        else if (kind != "item")
            return std::unexpected(fmt::format("unknown menu item kind `{}`", kind));
        item.id = entry.value("id", std::string());
        item.label = entry.value("text", std::string());
        item.accelerator = entry.value("accelerator", std::string());
        item.enabled = entry.value("enabled", true);
        item.checked = entry.value("checked", false);
        // Recurses for any entry that has `items`, whatever its kind. If the key is present it
        // must hold an array; a null there is an error, unlike leaving the key out.
        if (auto children = entry.find("items"); children != entry.end())
            item.children = QV_TRY(menu_items(*children));
        out.push_back(std::move(item));
    }
    return out;
}

static FacilityReply menu_set_as_app_menu(FacilityCall const& call)
{
    auto items = call.args.find("items");
    if (items == call.args.end())
        return std::unexpected(fmt::format("invalid args `items` for command `{}`: missing", call.request.command));
    // The inner step converts the whole tree before set_app_menu is called, so a malformed menu
    // leaves the installed one untouched.
    QV_TRY(call.core.menus().set_app_menu(QV_TRY(menu_items(*items))));
    return Json(nullptr);
}

// store: `path` names the store file.

static FacilityReply store_get(FacilityCall const& call)
{
    QV_STRING_ARG(call, "path", file);
    QV_STRING_ARG(call, "key", key);
    auto value = call.core.store().get(file, key);
    // A key that is absent and a key that holds null look the same to the page.
    return value ? *value : Json(nullptr);
}

static FacilityReply store_set(FacilityCall const& call)
{
    QV_STRING_ARG(call, "path", file);
    QV_STRING_ARG(call, "key", key);
    auto value = call.args.find("value");
    // Leaving out `value` stores null under the key; it does not remove the key.
    call.core.store().set(file, key, value == call.args.end() ? Json(nullptr) : *value);
    return Json(nullptr);
}

static FacilityReply store_save(FacilityCall const& call)
{
    QV_STRING_ARG(call, "path", file);
    QV_TRY(call.core.store().save(file));
    return Json(nullptr);
}

// window-state

static std::uint32_t flags_arg(FacilityCall const& call)
{
    auto it = call.args.find("flags");
    // Without a usable number the default 0x3F sets the lowest six flag bits. An explicit 0 is a
    // valid number and is passed on as 0, not replaced by the default.
    return it != call.args.end() && it->is_number_unsigned() ? it->get<std::uint32_t>() : 0x3F;
}

static FacilityReply window_state_filename(FacilityCall const&) { return Json(".window-state.json"); }

static FacilityReply window_state_restore(FacilityCall const& call)
{
    // The label is required here; there is no fallback to the calling window as in target_window.
    QV_STRING_ARG(call, "label", label);
    QV_TRY(call.core.window_state().restore(label, flags_arg(call)));
    return Json(nullptr);
}

static FacilityReply window_state_save(FacilityCall const& call)
{
    // Covers every window, not just the one that made the call.
    QV_TRY(call.core.window_state().save_all(flags_arg(call)));
    return Json(nullptr);
}

// deep-link

static FacilityReply deep_link_current(FacilityCall const& call)
{
    auto current = call.core.deep_links().current();
    return json::value_or_null(current);
}

// autostart: the launch-at-login entry with the arguments the program chose.

static Result<desktop::Autostart*> autostart_entry(FacilityCall const& call)
{
    // With no entry, all three autostart commands fail, is_enabled included, so a page can tell
    // "not available" from "turned off". The core keeps ownership of the entry.
    auto* entry = call.core.autostart();
    if (entry == nullptr)
        return std::unexpected(std::string("Launch at login is not available."));
    return entry;
}

static FacilityReply autostart_enable(FacilityCall const& call)
{
    // The inner QV_TRY leaves when there is no entry, the outer one when enabling it fails; both
    // errors reach the page.
    QV_TRY(QV_TRY(autostart_entry(call))->enable());
    return Json(nullptr);
}

static FacilityReply autostart_disable(FacilityCall const& call)
{
    QV_TRY(QV_TRY(autostart_entry(call))->disable());
    return Json(nullptr);
}

static FacilityReply autostart_is_enabled(FacilityCall const& call)
{
    return Json(QV_TRY(QV_TRY(autostart_entry(call))->is_enabled()));
}

#undef QV_STRING_ARG

// A command is answered only if it is listed here; a handler without a row is never reached. The
// lookup reads the whole table, so the sorted order is for readers and not a requirement. Two
// names may share a handler, as the two maximize toggles do.
static constexpr std::pair<std::string_view, FacilityHandler> kFacilityCommands[] = {
    { "plugin:app|identifier", app_identifier },
    { "plugin:app|name", app_name },
    { "plugin:app|version", app_version },
    { "plugin:autostart|disable", autostart_disable },
    { "plugin:autostart|enable", autostart_enable },
    { "plugin:autostart|is_enabled", autostart_is_enabled },
    { "plugin:deep-link|get_current", deep_link_current },
    { "plugin:event|emit", event_emit },
    { "plugin:event|emit_to", event_emit_to },
    { "plugin:event|listen", event_listen },
    { "plugin:event|unlisten", event_unlisten },
    { "plugin:menu|set_as_app_menu", menu_set_as_app_menu },
    { "plugin:path|basename", path_basename },
    { "plugin:path|dirname", path_dirname },
    { "plugin:path|extname", path_extname },
    { "plugin:path|is_absolute", path_is_absolute },
    { "plugin:path|join", path_join },
    { "plugin:path|normalize", path_normalize },
    { "plugin:path|resolve", path_resolve },
    { "plugin:store|get", store_get },
    { "plugin:store|save", store_save },
    { "plugin:store|set", store_set },
    { "plugin:window-state|filename", window_state_filename },
    { "plugin:window-state|restore_state", window_state_restore },
    { "plugin:window-state|save_window_state", window_state_save },
    { "plugin:window|close", window_close },
    { "plugin:window|get_all_windows", window_all },
    { "plugin:window|inner_size", window_inner_size },
    { "plugin:window|internal_toggle_maximize", window_toggle_maximize },
    { "plugin:window|is_decorated", window_is_decorated },
    { "plugin:window|is_focused", window_is_focused },
    { "plugin:window|is_fullscreen", window_is_fullscreen },
    { "plugin:window|is_maximized", window_is_maximized },
    { "plugin:window|is_minimized", window_is_minimized },
    { "plugin:window|is_resizable", window_is_resizable },
    { "plugin:window|is_visible", window_is_visible },
    { "plugin:window|minimize", window_minimize },
    { "plugin:window|outer_position", window_outer_position },
    { "plugin:window|outer_size", window_outer_size },
    { "plugin:window|scale_factor", window_scale_factor },
    { "plugin:window|set_focus", window_set_focus },
    { "plugin:window|set_title", window_set_title },
    { "plugin:window|title", window_title },
    { "plugin:window|toggle_maximize", window_toggle_maximize },
};

// Finds the handler, settles the arguments, runs the handler and answers the request once, on
// whichever path is taken. The request is taken by value, so it stays alive for the references in
// FacilityCall until the answer is given.
void ShellCore::handle_facility_command(IpcRequest request)
{
    FacilityHandler handler = nullptr;
    for (auto const& [name, body] : kFacilityCommands) {
        if (name == request.command)
            handler = body;
    }
    if (handler == nullptr) {
        request.responder.reject(Json(fmt::format("Command {} is not supported by this shell", request.command)));
        return;
    }
    // Static, so that `args` can refer to it. A payload that is not a JSON object is replaced by
    // this empty one: commands without arguments still work, and those that need one report it as
    // invalid.
    static Json const kNoArguments = Json::object();
    auto const* arguments = std::get_if<Json>(&request.payload);
    Json const& args = arguments != nullptr && arguments->is_object() ? *arguments : kNoArguments;
    // The handler runs to its end on this thread and its return value is the whole reply, so a
    // command that has to wait for something would hold up the loop and does not fit this table.
    FacilityReply reply = handler(FacilityCall { *this, request, args });
    if (reply.has_value())
        request.responder.resolve(std::move(reply).value());
    else
        request.responder.reject(Json(reply.error()));
}

} // namespace quorval::shell::gtk
