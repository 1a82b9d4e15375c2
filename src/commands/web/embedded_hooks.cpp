/*
 * Turns what happens inside an embedded web view into events for the app, named by a prefix plus
 * the view's label. The host's hooks feed in window requests, page loads, address and title
 * changes, presses and keys; the handlers filter them, update the view registry and emit. A small
 * state per label, guarded by a mutex, remembers the last address reported and counts forwarded
 * shortcuts, and it is reset whenever a new document starts loading. Forwarded shortcuts travel as
 * specially prefixed titles, so titles from the page that carry the prefix are dropped.
 */
#include "commands/web/embedded_hooks.h"

#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "base/log.h"
#include "commands/web/embedded_page_script.h"
#include "commands/web/page_requests.h"
#include "state/embedded_webviews.h"

namespace quorval {

namespace {

constexpr std::string_view kHookLogTarget = "orvantis_lib::commands::embedded_webview";


// A failure to emit is no business of the page's; it is only logged.
void emit_for_view(shell::Shell& app, std::string_view prefix, std::string const& label, Json payload)
{
    // The label becomes part of the event's name, so one that is unfit for a name sends nothing,
    // and this is not logged.
    if (!is_event_safe_label(label))
        return;
    if (auto sent = app.emit(std::string(prefix) + label, payload); !sent)
        log::warn(kHookLogTarget, "could not emit an embedded view's event", { { "webview", label }, { "error", sent.error() } });
}

// Null when the app holds no such registry. The callers then skip the bookkeeping, while events
// are still emitted.
EmbeddedWebviews* registries(shell::Shell& app) { return app.try_state<EmbeddedWebviews>(); }

void record_address(shell::Shell& app, std::string const& label, std::string const& url)
{
    if (auto* views = registries(app))
        views->set_url(label, url);
}

void set_active(shell::Shell& app, std::string const& label)
{
    if (auto* views = registries(app))
        views->set_active(label);
}



void report_navigation(shell::Shell& app, EmbeddedHookState& state, std::string const& label, std::string const& url)
{
    // The about: test comes first so that such an address is never remembered. Within one
    // document, the reports A, about:blank, A announce A once: the blank one leaves A as the last
    // address, and the second A is no change.
    if (url.starts_with("about:") || !state.take_new_address(label, url))
        return;
    record_address(app, label, url);
    emit_for_view(app, "webview:navigated:", label, Json(url));
}

void emit_open_request(shell::Shell& app, std::string const& label, std::string const& url, std::string_view disposition)
{
    Json request = Json::object();
    request["url"] = url;
    request["disposition"] = disposition;
    emit_for_view(app, "webview:open-request:", label, std::move(request));
}

} // namespace

// Returns true when the address differs from the last one taken for this label, and remembers it.
// Comparing and storing happen under one lock, so two reports of the same address cannot both
// count as new.
bool EmbeddedHookState::take_new_address(std::string const& label, std::string const& url)
{
    std::lock_guard lock(m_mutex);
    auto& view = m_views[label];
    if (view.reported == url)
        return false;
    view.reported = url;
    return true;
}

// Clears the last address, so loading the same page again is reported again, and starts the
// shortcut count over.
void EmbeddedHookState::new_document(std::string const& label)
{
    std::lock_guard lock(m_mutex);
    m_views[label] = View {};
}

// The first shortcut of a document gets 1, because the count is raised before it is returned; a
// label not seen before gets its entry here.
std::uint64_t EmbeddedHookState::next_shortcut(std::string const& label)
{
    std::lock_guard lock(m_mutex);
    return ++m_views[label].shortcuts;
}

// Drops the label's entry; a later report under the same label starts from a fresh one.
void EmbeddedHookState::forget(std::string const& label)
{
    std::lock_guard lock(m_mutex);
    m_views.erase(label);
}


// Decides which key presses go to the app. Ctrl+F, Ctrl+Tab and Ctrl+Shift+C are forwarded; Ctrl+C
// is not, as it has no Shift and is neither find nor tab switching.
bool is_forwarded_shortcut(shell::KeyPress const& press)
{
    if (!press.ctrl && !press.meta)
        return false;
    // Matching the key's position as well as its letter finds the shortcut on layouts where that
    // key types another letter. The capital F without Shift covers Caps Lock.
    bool const find = !press.shift && !press.alt && (press.code == "KeyF" || press.key == "f" || press.key == "F");
    bool const next_tab = press.ctrl && !press.meta && !press.alt && press.key == "Tab";
    if (!press.shift && !find && !next_tab)
        return false;
    // Holding Ctrl and then pressing Shift reports Shift itself as the key; that is a combination
    // still being formed, not a shortcut.
    return press.key != "Control" && press.key != "Meta" && press.key != "Shift" && press.key != "Alt";
}

// The title is the prefix followed by the press as compact JSON. The number `n` keeps two equal
// presses apart: Ctrl+F twice gives titles that differ in 1 and 2, so the second does not look
// like an unchanged title.
std::string keyboard_sentinel_title(shell::KeyPress const& press, std::uint64_t n)
{
    Json key = Json::object();
    key["key"] = press.key;
    key["code"] = press.code;
    key["ctrl"] = press.ctrl;
    key["meta"] = press.meta;
    key["shift"] = press.shift;
    key["alt"] = press.alt;
    key["n"] = n;
    return std::string(kKeyboardTitlePrefix) + json::to_compact(key);
}

void on_embedded_new_window(shell::Shell& app, EmbeddedHookState& state, std::string const& label,
    shell::NewWindowRequest const& request)
{
    // A page's window request can stand for something other than a window, such as a report that
    // it was activated or has navigated. Navigations take the same path as the host's address
    // changes, so one seen by both is announced once.
    auto const asked = read_page_request(request.url, request.page_url);
    switch (asked.kind) {
    case PageRequest::Kind::Nothing:
        return;
    case PageRequest::Kind::Activate:
        set_active(app, label);
        return;
    case PageRequest::Kind::Navigated:
        report_navigation(app, state, label, asked.url);
        return;
    case PageRequest::Kind::OpenTab:
        emit_open_request(app, label, asked.url, "new-tab");
        return;
    case PageRequest::Kind::OpenWindow:
        emit_open_request(app, label, asked.url, "new-window");
        return;
    }
}

void on_embedded_page_load(shell::Shell& app, EmbeddedHookState& state, std::string const& label,
    std::string const& url, shell::PageLoadPhase phase)
{
    // A starting load only resets the label's state; nothing is announced until the load reaches
    // its other phase.
    if (phase == shell::PageLoadPhase::Started) {
        state.new_document(label);
        return;
    }
    if (url.starts_with("about:"))
        return;
    // This does not ask take_new_address, so a loaded page is announced even when its address
    // change already was, and listeners may see the same address twice.
    record_address(app, label, url);
    emit_for_view(app, "webview:navigated:", label, Json(url));
}

void on_embedded_address_changed(shell::Shell& app, EmbeddedHookState& state, std::string const& label,
    std::string const& url)
{
    report_navigation(app, state, label, url);
}

void on_embedded_title_changed(shell::Shell& app, std::string const& label, std::string const& title)
{
    // Shortcut titles come from the host alone, never from the page.
    if (title.starts_with(kKeyboardTitlePrefix))
        return;
    emit_for_view(app, "webview:title:", label, Json(title));
}

// Returns whether the press was forwarded. A press that isn't forwarded emits nothing and uses up
// no number.
bool on_embedded_key(shell::Shell& app, EmbeddedHookState& state, std::string const& label, shell::KeyPress const& press)
{
    if (!is_forwarded_shortcut(press))
        return false;
    auto const title = keyboard_sentinel_title(press, state.next_shortcut(label));
    // Sent before the page's own title, so that the last title a listener receives is the real one
    // and not the shortcut.
    emit_for_view(app, "webview:title:", label, Json(title));
    // The real title follows, as it would when the page wrote it back.
    if (!press.title.starts_with(kKeyboardTitlePrefix))
        emit_for_view(app, "webview:title:", label, Json(press.title));
    return true;
}

// The hooks keep a reference to the app, which must outlive them, but their own copies of the
// label. The state is shared among the hooks that need it and lives as long as the last of them.
shell::EmbeddedViewHooks embedded_view_hooks(shell::Shell& app, std::string label, std::shared_ptr<EmbeddedHookState> state)
{
    shell::EmbeddedViewHooks hooks;
    hooks.on_new_window = [&app, label, state](shell::NewWindowRequest const& request) {
        on_embedded_new_window(app, *state, label, request);
    };
    hooks.on_page_load = [&app, label, state](std::string const& url, shell::PageLoadPhase phase) {
        on_embedded_page_load(app, *state, label, url, phase);
    };
    hooks.on_address_changed = [&app, label, state](std::string const& url) {
        on_embedded_address_changed(app, *state, label, url);
    };
    hooks.on_title_changed = [&app, label](std::string const& title) { on_embedded_title_changed(app, label, title); };
    hooks.on_pressed = [&app, label] { set_active(app, label); };
    hooks.on_key = [&app, label, state](shell::KeyPress const& press) { return on_embedded_key(app, *state, label, press); };
    return hooks;
}

} // namespace quorval
