#include "commands/integration/import_bridge.h"

#include "base/text.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/url.h"
#include "dispatch/dispatcher.h"
#include "shell/shell.h"
#include "universe/app_settings_access.h"

namespace quorval {

static constexpr std::string_view kImportBridgeLogTarget = "orvantis_lib::commands::import_bridge";

static Json request_json(ImportRequest const& request)
{
    Json item = Json::object();
    item["url"] = request.url;
    item["kind"] = request.kind;
    item["parentDir"] = request.parent_dir;
    return item;
}

// Proceedings pages and bare arXiv identifiers are recognised by the paper
// identifier readers of the library, which this build does not have yet.
std::optional<std::string> classify_import_url(std::string_view url)
{
    auto const folded = text::ascii_lower(url);
    if (folded.find("arxiv.org") != std::string::npos || folded.starts_with("arxiv:"))
        return "arxiv";
    if (folded.find("openreview.net") != std::string::npos)
        return "openreview";
    return std::nullopt;
}

static void focus_main_window(shell::Shell& app)
{
    app.post([&app] {
        if (auto window = app.window("main")) {
            (void)window->show();
            (void)window->unminimize();
            (void)window->set_focus();
        }
    });
}

static void import_bridge_handle(shell::Shell& app, std::string const& address)
{
    auto const folder = read_last_root();
    if (!folder) {
        log::warn(kImportBridgeLogTarget, "deep link: no workspace open - ignoring import");
        return;
    }
    // A link from outside may carry any scheme; only web addresses are imports.
    auto const parsed = Url::parse(address);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
        log::warn(kImportBridgeLogTarget, "deep link: unsupported URL: " + address);
        return;
    }
    auto const kind = classify_import_url(address);
    if (!kind) {
        log::warn(kImportBridgeLogTarget, "deep link: unsupported URL: " + address);
        return;
    }
    log::info(kImportBridgeLogTarget, "import bridge: request", { { "url", address }, { "parent_dir", *folder }, { "kind", *kind } });
    ImportRequest request { address, *kind, *folder };
    auto& inbox = app.state<DeepLinkInbox>();
    {
        std::lock_guard lock(inbox.mutex);
        if (!inbox.ready) {
            inbox.pending.push_back(request);
            log::info(kImportBridgeLogTarget, "deep link: buffered import until renderer is ready");
            return;
        }
    }
    if (auto emitted = app.emit("import-bridge:request", request_json(request)); emitted.has_value())
        focus_main_window(app);
    else
        log::warn(kImportBridgeLogTarget, "deep link: emit failed: " + emitted.error());
}

static std::string_view trim_slashes(std::string_view path)
{
    while (path.starts_with('/'))
        path.remove_prefix(1);
    while (path.ends_with('/'))
        path.remove_suffix(1);
    return path;
}

void handle_import_deep_link(shell::Shell& app, rt::Runtime& runtime, Url const& url)
{
    if (url.host != "import" && trim_slashes(url.path) != "import") {
        log::warn(kImportBridgeLogTarget, "deep link: unrecognized route (expected /import)", { { "link", url.text } });
        return;
    }
    for (auto const& [name, value] : form_pairs(url.query.value_or(""))) {
        if (name != "url")
            continue;
        if (!value.empty()) {
            runtime.spawn_blocking([&app, address = value] { import_bridge_handle(app, address); });
            return;
        }
        break;
    }
    log::warn(kImportBridgeLogTarget, "deep link: missing or empty url= parameter", { { "link", url.text } });
}

void handle_excalidraw_library_link(shell::Shell& app, Url const& url)
{
    if (!url.fragment) {
        log::warn(kImportBridgeLogTarget, "excalidraw library deep link: missing fragment", { { "link", url.text } });
        return;
    }
    for (auto const& [name, value] : form_pairs(*url.fragment)) {
        if (name != "addLibrary")
            continue;
        if (!value.empty()) {
            if (auto emitted = app.emit("excalidraw:add-library", Json(value)); emitted.has_value())
                focus_main_window(app);
            else
                log::warn(kImportBridgeLogTarget, "excalidraw library deep link: emit failed: " + emitted.error());
            return;
        }
        break;
    }
    log::warn(kImportBridgeLogTarget, "excalidraw library deep link: missing addLibrary param", { { "link", url.text } });
}

// The loopback import server, the Word add-in server and the carried
// browser extension are not part of this build yet.
void spawn_import_bridge(shell::Shell&) { }
void spawn_word_addin_autostart(shell::Shell&) { }
void refresh_managed_extension() { }

static Reply import_bridge_take_pending(CommandCall& call)
{
    auto& inbox = call.state<DeepLinkInbox>();
    std::vector<ImportRequest> taken;
    {
        std::lock_guard lock(inbox.mutex);
        inbox.ready = true;
        taken.swap(inbox.pending);
    }
    Json answer = Json::array();
    for (auto const& request : taken)
        answer.push_back(request_json(request));
    return answer;
}

// This build carries no browser extension yet: its version is the empty text,
// there is no managed folder and no copy has announced itself.
static Reply browser_extension_status(CommandCall&)
{
    Json status = Json::object();
    status["bundledVersion"] = "";
    status["folder"] = "";
    status["folderVersion"] = nullptr;
    status["seen"] = Json::array();
    return status;
}

void register_import_bridge_commands(Dispatcher& dispatcher)
{
    dispatcher.set_handler(CommandId::import_bridge_take_pending, import_bridge_take_pending);
    dispatcher.set_handler(CommandId::browser_extension_status, browser_extension_status);
}

} // namespace quorval
