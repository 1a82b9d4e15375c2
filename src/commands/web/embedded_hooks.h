// What the host makes of an embedded page's signals: the sentinel windows of
// its page script, finished loads, address and title changes, and the mouse
// and keyboard input the shell hands over before the page sees it. Each hook
// updates the embedded views' registries and tells the front end through the
// events "webview:navigated:<label>", "webview:open-request:<label>" and
// "webview:title:<label>". Nothing the page says is taken at its word: an
// address report must match where the engine says the view is, a page cannot
// write a shortcut title, and only web addresses go out as open requests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace quorval {

/// The host's per-view memory between hook calls: the last address it
/// reported for each view (so two sources of one change give one event) and
/// the shortcut sequence of each view's current document.
class EmbeddedHookState {
public:
    /// Whether `url` differs from the last address reported for `label`; if
    /// so it becomes the last one.
    bool take_new_address(std::string const& label, std::string const& url);
    /// A new document starts in `label`: no address reported yet, shortcuts
    /// counted from 1 again.
    void new_document(std::string const& label);
    /// The next shortcut number of `label`'s document, from 1.
    std::uint64_t next_shortcut(std::string const& label);
    /// The view is gone.
    void forget(std::string const& label);

private:
    struct View {
        std::string reported;
        std::uint64_t shortcuts = 0;
    };
    std::mutex m_mutex;
    std::map<std::string, View> m_views;
};

/// Whether the front end takes `press` from the page: Ctrl or Meta with
/// Shift and any key, Ctrl or Meta with F, and Ctrl+Tab, never a modifier
/// key alone.
[[nodiscard]] bool is_forwarded_shortcut(shell::KeyPress const& press);

/// The title that forwards `press` as shortcut number `n` of its document:
/// "__ov_kbd_v1:" and the key as JSON.
[[nodiscard]] std::string keyboard_sentinel_title(shell::KeyPress const& press, std::uint64_t n);

/// The hooks of the embedded view `label`, holding the application and the
/// host's memory.
[[nodiscard]] shell::EmbeddedViewHooks embedded_view_hooks(shell::Shell& app, std::string label,
    std::shared_ptr<EmbeddedHookState> state);

// The hooks themselves, on the event-loop thread.
void on_embedded_new_window(shell::Shell& app, EmbeddedHookState& state, std::string const& label,
    shell::NewWindowRequest const& request);
void on_embedded_page_load(shell::Shell& app, EmbeddedHookState& state, std::string const& label,
    std::string const& url, shell::PageLoadPhase phase);
void on_embedded_address_changed(shell::Shell& app, EmbeddedHookState& state, std::string const& label,
    std::string const& url);
void on_embedded_title_changed(shell::Shell& app, std::string const& label, std::string const& title);
/// True when the key was a forwarded shortcut, kept from the page.
bool on_embedded_key(shell::Shell& app, EmbeddedHookState& state, std::string const& label, shell::KeyPress const& press);

} // namespace quorval
