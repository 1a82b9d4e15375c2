// The desktop shell on Linux: GTK 3 windows, each holding one WebKitGTK web
// view and, laid over it, the embedded views of outside pages. The front end is served from the packed files on the scheme
// "quorval://localhost"; pages reach the back end through the bridge script
// and the "quorval-ipc" scheme, whose handler checks the calling page's origin
// and permissions before a call reaches the invoke handler. The facilities are
// the Linux desktop's: an Ayatana tray icon, GTK file choosers, freedesktop.org
// URL handlers and autostart entry, and JSON files in the shell's data folder
// for the store and the window geometry. GTK and WebKit stay behind this header.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace quorval::shell {

namespace gtk {
class ShellCore;
}

struct GtkShellOptions {
    /// Loads pages from the context's development server in place of the
    /// packed files, and treats that server's origin as the application's own.
    bool dev_server = false;
    /// The same with this address instead of the context's.
    std::string dev_url;
    /// Keeps web storage, cookies and caches in memory only (tests).
    bool ephemeral_web_data = false;
};

class GtkShell final : public Shell {
public:
    using Options = GtkShellOptions;

    /// Whether a display is there to open windows on (DISPLAY or WAYLAND_DISPLAY).
    static bool display_available();
    /// The options a development start asks for with QUORVAL_DEV_URL: "1"
    /// for the context's development server, or an address; unset or empty
    /// for the packed files.
    static Options options_from_env();

    explicit GtkShell(std::vector<std::string> args = {}, Options options = {});
    ~GtkShell() override;

    std::string_view name() const override { return "gtk"; }
    void add_facility(FacilitySetup setup) override;
    /// The settings `which` was added with; nullopt when it was not added.
    std::optional<FacilitySetup> facility(Facility which) const;
    void set_handlers(Handlers handlers) override;
    /// Opens the display and prepares the web context; call it on the thread
    /// that will call run().
    [[nodiscard]] Result<void> build(ShellConfig const& context) override;
    int run(std::function<void(Shell&, RunEvent)> on_run_event) override;
    void request_exit(int code) override;
    void post(std::function<void()> job) override;
    bool on_loop_thread() const override;
    Result<void> emit(std::string const& event, Json const& payload) override;
    Result<void> emit_to(std::string const& label, std::string const& event, Json const& payload) override;
    void listen(std::string const& event, std::function<void(Json const& payload)> listener) override;
    ChannelSender channel(std::string const& webview_label, std::uint32_t id) override;
    std::vector<std::string> window_labels() const override;
    std::shared_ptr<Window> window(std::string const& label) const override;
    Result<std::shared_ptr<Window>> build_window(WindowConfig const& config, WindowBuildOptions options) override;
    Result<std::shared_ptr<WebView>> add_embedded_view(std::string const& parent, EmbeddedViewOptions options) override;
    std::vector<std::shared_ptr<WebView>> webviews() const override;
    std::shared_ptr<WebView> webview(std::string const& label) const override;
    Result<PhysicalPosition> pointer_position() const override;
    std::optional<Monitor> monitor_at(PhysicalPosition point) const override;
    std::optional<Monitor> primary_monitor() const override;
    MenuFacility& menus() override;
    TrayFacility& tray() override;
    DialogFacility& dialogs() override;
    OpenerFacility& opener() override;
    DeepLinkFacility& deep_links() override;
    StoreFacility& store() override;
    WindowStateFacility& window_state() override;
    UpdaterFacility& updater() override;
    CapabilityFacility& capabilities() override;
    ClipboardFacility& clipboard() override;
    ShareSheetFacility& share_sheet() override;
    std::vector<std::string> const& args() const override;
    ShellConfig const& context() const override;

    /// Runs `body` as the body of an async function in the top frame of the
    /// page of `webview_label`; `done` gets the value it returns (a promise is
    /// awaited) as JSON, null for undefined, on the loop thread. For tests
    /// and diagnostics.
    void call_script(std::string const& webview_label, std::string const& body, std::function<void(Result<Json>)> done);

private:
    std::unique_ptr<gtk::ShellCore> m_core;
};

} // namespace quorval::shell
