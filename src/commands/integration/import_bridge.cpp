#include "commands/integration/import_bridge.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/read_file.h"
#include "base/runtime.h"
#include "base/text.h"
#include "base/url.h"
#include "commands/integration/browser_extension.h"
#include "commands/integration/integration_shared.h"
#include "dispatch/dispatcher.h"
#include "platform/app_dirs.h"
#include "records/identifiers.h"
#include "services/app_services.h"
#include "shell/shell.h"

#include <filesystem>
#include <system_error>

namespace quorval {

static constexpr std::string_view kImportBridgeLogTarget = "orvantis_lib::commands::import_bridge";

std::optional<std::filesystem::path> roaming_app_folder()
{
    auto const dirs = platform::AppDirs::current();
    if (!dirs.roaming_data)
        return std::nullopt;
    return *dirs.roaming_data / "orvantis";
}

// Read without the settings loader: the import routes only need one string,
// and a settings file that the loader would refuse for another field still
// names the last universe.
std::optional<std::string> read_existing_last_root()
{
    auto const folder = roaming_app_folder();
    if (!folder)
        return std::nullopt;
    auto const text = files::read_file(*folder / "settings.json");
    if (!text.has_value() || !text->has_value())
        return std::nullopt;
    auto const parsed = json::parse(**text);
    if (!parsed.has_value() || !parsed->is_object())
        return std::nullopt;
    auto const* last = json::find_member(*parsed, "lastRoot");
    if (last == nullptr || !last->is_string())
        return std::nullopt;
    auto root = last->get<std::string>();
    // A universe deleted since it was last opened is no place to import into.
    std::error_code error;
    auto const found = std::filesystem::status(root, error);
    if (error || !std::filesystem::exists(found))
        return std::nullopt;
    return root;
}

void focus_main_window(shell::Shell& app)
{
    // Never show(): a window the user hid (start-up to the tray) stays hidden.
    app.post([&app] {
        if (auto window = app.window("main")) {
            (void)window->unminimize();
            (void)window->set_focus();
        }
    });
}

// The scheme a text opens with ("javascript" of "javascript:…"), lower-cased;
// empty when it has none.
static std::string import_url_scheme(std::string_view text)
{
    auto const colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos)
        return {};
    auto const scheme = text.substr(0, colon);
    auto const is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!is_alpha(scheme.front()))
        return {};
    for (char const c : scheme) {
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return {};
    }
    return text::ascii_lower(scheme);
}

std::optional<std::string> classify_import_url(std::string_view url)
{
    // Any web page can open an import link, and the window hands the text
    // to its import dialog: a page address, a bare identifier or an
    // "arXiv:" one are imports; "javascript:", "data:" or "file:" text that
    // merely mentions arxiv.org is not.
    if (auto const scheme = import_url_scheme(url);
        !scheme.empty() && scheme != "http" && scheme != "https" && scheme != "arxiv")
        return std::nullopt;
    auto const folded = text::ascii_lower(url);
    if (folded.find("arxiv.org") != std::string::npos || folded.starts_with("arxiv:"))
        return "arxiv";
    if (folded.find("openreview.net") != std::string::npos)
        return "openreview";
    if (records::parse_neurips_identifier(url))
        return "neurips";
    if (records::parse_pmlr_identifier(url))
        return "pmlr";
    if (records::extract_arxiv_id(url))
        return "arxiv";
    return std::nullopt;
}

static void import_bridge_handle(shell::Shell& app, std::string const& address)
{
    auto const folder = read_existing_last_root();
    if (!folder) {
        log::warn(kImportBridgeLogTarget, "deep link: no workspace open - ignoring import");
        return;
    }
    auto const kind = classify_import_url(address);
    if (!kind) {
        log::warn(kImportBridgeLogTarget, "deep link: unsupported URL: " + address);
        return;
    }
    log::info(kImportBridgeLogTarget, "import bridge: request",
        { { "url", address }, { "parent_dir", *folder }, { "kind", *kind } });
    ImportBridgeRequest request { address, *kind, *folder };
    auto& inbox = app.state<DeepLinkInbox>();
    {
        // The check and the append share the lock with the take, so a request
        // is either taken with the pending list or emitted after it.
        std::lock_guard lock(inbox.mutex);
        if (!inbox.ready) {
            inbox.pending.push_back(std::move(request));
            log::info(kImportBridgeLogTarget, "deep link: buffered import until renderer is ready");
            return;
        }
    }
    if (auto emitted = app.emit("import-bridge:request", json::encode(request)); emitted.has_value())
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
            // The settings file is read off the deep-link listener's thread.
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

static Reply import_bridge_take_pending(CommandCall& call)
{
    auto& inbox = call.state<DeepLinkInbox>();
    std::vector<ImportBridgeRequest> taken;
    {
        std::lock_guard lock(inbox.mutex);
        inbox.ready = true;
        taken.swap(inbox.pending);
    }
    Json answer = Json::array();
    for (auto const& request : taken)
        answer.push_back(json::encode(request));
    return answer;
}

// Nothing in the program produces shared items; the front end still asks.
static Reply incoming_share_take_pending(CommandCall&)
{
    return Json::array();
}

void register_import_bridge_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::import_bridge_take_pending, import_bridge_take_pending);
    dispatcher.set_handler(CommandId::incoming_share_take_pending, incoming_share_take_pending);
    register_browser_extension_commands(setup);
}

void add_import_deep_links(AreaSetup& setup)
{
    auto* runtime = setup.services().runtime;
    setup.on_deep_link([runtime](shell::Shell& app, Url const& url) {
        if (url.host == "excalidraw-lib")
            handle_excalidraw_library_link(app, url);
        else if (runtime)
            handle_import_deep_link(app, *runtime, url);
        return true;
    });
}

} // namespace quorval
