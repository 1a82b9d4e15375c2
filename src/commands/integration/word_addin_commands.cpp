/*
 * Serves two sides of the Word add-in: the front end's commands, and the host object through which
 * the add-in's HTTP routes reach the application. Both work on the one WordAddin state managed by
 * the shell, so a connection made by a pairing route shows up in the next status command. Commands
 * that change the state load it first, change it in memory, save it, and reply with a fresh
 * status. The manifest is built as text from the tables below, with its addresses formed from the
 * package homepage, which is also the origin the routes accept.
 */
#include "commands/integration/word_addin_commands.h"

#include "areas/area_setup.h"
#include "commands/integration/integration_shared.h"

#include "base/log.h"
#include "commands/integration/word_addin_state.h"
#include "dispatch/dispatcher.h"
#include "platform/credential_store.h"
#include "services/app_services.h"
#include "shell/shell.h"
#include "shell/shell_config.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace quorval {

// The pairing routes log under this same target, so both halves of the add-in can be filtered
// together.
static constexpr std::string_view kWordCommandsLogTarget = "orvantis_lib::commands::word_addin";

// ---------------------------------------------------------------------------
// The host

AppWordAddinHost::AppWordAddinHost(shell::Shell& app, std::shared_ptr<platform::CredentialStore> credentials,
    std::shared_ptr<rt::KeyedLocks> settings_files)
    : m_app(app)
    , m_credentials(std::move(credentials))
    , m_settings_files(std::move(settings_files))
{
}

// Nothing is cached here, so a library opened or switched while the add-in is connected is seen by
// the next request.
std::optional<std::string> AppWordAddinHost::library_root()
{
    return read_existing_last_root();
}

// Runs on the pairing route's thread just before it starts to wait. The payload's id is what the
// window has to hand back to the pair-respond command, since the answer is matched by id.
void AppWordAddinHost::pair_requested(PendingPairingInfo const& pending)
{
    Json payload = Json::object();
    payload["id"] = pending.id;
    payload["code"] = pending.code;
    payload["label"] = pending.label;
    if (auto emitted = m_app.emit("word-addin:pair-request", payload); !emitted)
        log::warn(kWordCommandsLogTarget, "word add-in: pairing event failed: " + emitted.error());
    // Reached after a failed emit too: the route goes on waiting for an answer whatever happened
    // to the event.
    focus_main_window(m_app);
}

// Sent when a request ends without an answer, either at the deadline or because the waiting route
// was left early. A declined request does not come through here, since the window gave that answer
// itself.
void AppWordAddinHost::pair_closed(std::string const& id)
{
    (void)m_app.emit("word-addin:pair-closed", Json(id));
}

void AppWordAddinHost::open_paper(std::string const& id)
{
    Json payload = Json::object();
    payload["id"] = id;
    (void)m_app.emit("word-addin:open-paper", payload);
    focus_main_window(m_app);
}

// The argument is left unnamed because the saver reads the managed WordAddin instead. It is the
// same saver, with the same table of locks, that the commands below use, so both kinds of writer
// go through one path.
Result<void> AppWordAddinHost::save_settings(settings::WordAddinSettings const&)
{
    return save_word_addin_settings(m_app.state<WordAddin>(), *m_credentials, *m_settings_files);
}

// Replaces the base class's empty version. The pairing route calls it after it has logged the
// failure, and still hands the new token to Word.
void AppWordAddinHost::settings_save_failed(std::string const& error)
{
    Json payload = Json::object();
    payload["error"] = error;
    (void)m_app.emit("word-addin:save-failed", payload);
}

// Collects what the routes need into one shared object. The core is shared with the managed
// WordAddin, not copied, which is how an answer given through a command reaches a route waiting on
// another thread. The transport field keeps its default.
std::shared_ptr<WordApiState> make_word_api_state(shell::Shell& app, AppServices const& services)
{
    auto state = std::make_shared<WordApiState>();
    state->addin = app.state<WordAddin>().core;
    state->host = std::make_shared<AppWordAddinHost>(app, services.credentials, services.settings_files);
    // The origin layer compares this text byte for byte with the browser's Origin header, which
    // has no path or trailing slash. A homepage ending in "/" would therefore match no page, and
    // would also put a double slash into the manifest's addresses.
    state->site_origin = app.context().package.homepage;
    state->app_version = app.context().version;
    state->runtime = services.runtime;
    state->clock = services.clock;
    return state;
}

// ---------------------------------------------------------------------------
// The manifest

namespace {

// One ribbon button. The strings here are keys into the tables below, and nothing checks them at
// compile time: the name "Refresh" needs "Refresh.Label" among the short strings and "Refresh.Tip"
// among the long ones.
struct ManifestButton {
    std::string_view id;
    std::string_view name; ///< The resid stem of its label and tip.
    std::string_view action;
    std::string_view target; ///< A function name, or a task pane's URL resid.
};

// For ShowTaskpane the target must be an id in kManifestUrls. For ExecuteFunction it must be the
// name of a function that the page behind "Commands.Url" registers. The buttons appear in the
// ribbon group in this order.
constexpr ManifestButton kManifestButtons[] = {
    { "Quorval.AddCitation", "AddCitation", "ShowTaskpane", "Taskpane.Url" },
    { "Quorval.AddBibliography", "AddBibliography", "ExecuteFunction", "insertBibliography" },
    { "Quorval.Refresh", "Refresh", "ExecuteFunction", "refreshCitations" },
    { "Quorval.DocumentPreferences", "DocumentPreferences", "ShowTaskpane", "Taskpane.Document.Url" },
};

// An id that other manifest elements refer to by resid, with its value. Values are written into
// XML attributes exactly as they stand, so they must not contain a raw double quote, "&" or "<".
struct ManifestResource {
    std::string_view id;
    std::string_view value;
};

// Each id must be "Icon." followed by the pixel size, because the writer cuts the size out of the
// id.
constexpr ManifestResource kManifestImages[] = {
    { "Icon.16", "/word/assets/icon-16.png" },
    { "Icon.32", "/word/assets/icon-32.png" },
    { "Icon.80", "/word/assets/icon-80.png" },
};

// Paths only, each starting with a slash; the origin is put in front when the table is written.
// The two task pane entries load the same page and differ in the query.
constexpr ManifestResource kManifestUrls[] = {
    { "Taskpane.Url", "/word/taskpane.html" },
    { "Taskpane.Document.Url", "/word/taskpane.html?view=document" },
    { "Commands.Url", "/word/commands.html" },
    { "GetStarted.Url", "/word/" },
};

// Office limits entries of this table to 125 characters and those of the long table to 250, so
// longer text belongs in the long one.
constexpr ManifestResource kManifestShortStrings[] = {
    { "Group.Label", "Quorval" },
    { "AddCitation.Label", "Add citation" },
    { "AddBibliography.Label", "Add bibliography" },
    { "Refresh.Label", "Refresh" },
    { "DocumentPreferences.Label", "Document preferences" },
    { "GetStarted.Title", "Cite from your Quorval library" },
};

constexpr ManifestResource kManifestLongStrings[] = {
    { "AddCitation.Tip",
        "Search your Quorval library and cite one or more papers at the cursor, or edit the citation the cursor is in." },
    { "AddBibliography.Tip", "Insert the bibliography at the cursor, or update it if the document has one." },
    { "Refresh.Tip", "Format every citation and the bibliography again in the document's style." },
    { "DocumentPreferences.Tip", "Choose the citation style and language for this document." },
    { "GetStarted.Description", "Open References, then Add citation. Quorval has to be running on this computer." },
};

// Chosen once; Office tells add-ins apart by it, so it never changes.
constexpr std::string_view kManifestId = "6f1c2a8e-3d4b-4f7a-9c51-2e8b7d0a4c93";

// Collects the manifest line by line with two spaces of indent per depth. It neither escapes text
// nor checks that elements are closed; both are up to the caller.
class ManifestWriter {
public:
    void line(int depth, std::string_view text)
    {
        m_text.append(static_cast<std::size_t>(depth) * 2, ' ');
        m_text.append(text);
        m_text.push_back('\n');
    }
    // Joins the pieces before writing them as one line. The views may point into temporaries of
    // the calling expression, because the text has been copied by the time the call returns.
    void line(int depth, std::initializer_list<std::string_view> pieces)
    {
        std::string joined;
        for (auto piece : pieces)
            joined.append(piece);
        line(depth, joined);
    }
    // Writes the same set of images for the group and for every button. "Icon.16" loses its first
    // five characters and becomes size="16" with resid="Icon.16".
    void icon(int depth)
    {
        line(depth, "<Icon>");
        for (auto const& image : kManifestImages)
            line(depth + 1, { "<bt:Image size=\"", image.id.substr(5), "\" resid=\"", image.id, "\"/>" });
        line(depth, "</Icon>");
    }
    // Moves the text out, so the writer is finished after this call.
    std::string take() { return std::move(m_text); }

private:
    std::string m_text;
};

} // namespace

// Writes the elements from top to bottom in the order Office expects; its schema is sensitive to
// order, so a new element has to go in its proper place and not simply at the end. The origin is
// inserted unescaped and must come without a trailing slash.
std::string word_addin_manifest_text(std::string_view origin)
{
    ManifestWriter out;
    // Returns an owned string, which lives until the end of the statement that calls line(), long
    // enough for the view taken of it.
    auto const url = [origin](std::string_view path) { return std::string(origin) + std::string(path); };
    out.line(0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    // The XML declaration has to be the very first thing in the document, so this comment follows
    // it. Its text must never contain two hyphens in a row, which XML forbids inside a comment.
    out.line(0, "<!--");
    out.line(1, "Quorval Citations, the citation add-in of Quorval for Microsoft Word. Its task pane and");
    out.line(1, "commands are static files served from the /word/ path of the add-in site, and they talk to");
    out.line(1, "the Quorval application on the same computer. Word on the Mac, on Windows and on the web all");
    out.line(1, "accept this manifest. The desktop application embeds this file (Settings \u2192 Integrations \u2192");
    out.line(1, "Microsoft Word); the website carries a copy of it.");
    out.line(0, "-->");
    out.line(0,
        "<OfficeApp xmlns=\"http://schemas.microsoft.com/office/appforoffice/1.1\""
        " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
        " xmlns:bt=\"http://schemas.microsoft.com/office/officeappbasictypes/1.0\""
        " xmlns:ov=\"http://schemas.microsoft.com/office/taskpaneappversionoverrides\" xsi:type=\"TaskPaneApp\">");
    out.line(1, { "<Id>", kManifestId, "</Id>" });
    out.line(1, "<Version>1.0.0.0</Version>");
    out.line(1, "<ProviderName>Quorval</ProviderName>");
    out.line(1, "<DefaultLocale>en-US</DefaultLocale>");
    out.line(1, "<DisplayName DefaultValue=\"Quorval Citations\"/>");
    out.line(1,
        "<Description DefaultValue=\"Cite papers from your Quorval library, keep them in a citation style, and build "
        "the bibliography.\"/>");
    out.line(1, { "<IconUrl DefaultValue=\"", url("/word/assets/icon-32.png"), "\"/>" });
    out.line(1, { "<HighResolutionIconUrl DefaultValue=\"", url("/word/assets/icon-64.png"), "\"/>" });
    out.line(1, { "<SupportUrl DefaultValue=\"", url("/word/"), "\"/>" });
    out.line(1, "<AppDomains>");
    out.line(2, { "<AppDomain>", origin, "</AppDomain>" });
    out.line(1, "</AppDomains>");
    out.line(1, "<Hosts>");
    out.line(2, "<Host Name=\"Document\"/>");
    out.line(1, "</Hosts>");
    out.line(1, "<Requirements>");
    out.line(2, "<Sets DefaultMinVersion=\"1.1\">");
    out.line(3, "<Set Name=\"WordApi\" MinVersion=\"1.3\"/>");
    out.line(2, "</Sets>");
    out.line(1, "</Requirements>");
    out.line(1, "<DefaultSettings>");
    out.line(2, { "<SourceLocation DefaultValue=\"", url("/word/taskpane.html"), "\"/>" });
    out.line(1, "</DefaultSettings>");
    out.line(1, "<Permissions>ReadWriteDocument</Permissions>");
    // Clients that support add-in commands build the ribbon from this block. Others ignore it and
    // use the task pane named in the default settings above.
    out.line(1,
        "<VersionOverrides xmlns=\"http://schemas.microsoft.com/office/taskpaneappversionoverrides\""
        " xsi:type=\"VersionOverridesV1_0\">");
    out.line(2, "<Hosts>");
    out.line(3, "<Host xsi:type=\"Document\">");
    out.line(4, "<DesktopFormFactor>");
    out.line(5, "<GetStarted>");
    out.line(6, "<Title resid=\"GetStarted.Title\"/>");
    out.line(6, "<Description resid=\"GetStarted.Description\"/>");
    out.line(6, "<LearnMoreUrl resid=\"GetStarted.Url\"/>");
    out.line(5, "</GetStarted>");
    out.line(5, "<FunctionFile resid=\"Commands.Url\"/>");
    out.line(5, "<ExtensionPoint xsi:type=\"PrimaryCommandSurface\">");
    // Puts the group on Word's built-in References tab, so no tab of its own is declared.
    out.line(6, "<OfficeTab id=\"TabReferences\">");
    out.line(7, "<Group id=\"Quorval.Group\">");
    out.line(8, "<Label resid=\"Group.Label\"/>");
    out.icon(8);
    for (auto const& button : kManifestButtons) {
        out.line(8, { "<Control xsi:type=\"Button\" id=\"", button.id, "\">" });
        out.line(9, { "<Label resid=\"", button.name, ".Label\"/>" });
        out.line(9, "<Supertip>");
        // The tooltip's title reuses the button's label, which is why a button needs just two
        // strings, a label and a tip.
        out.line(10, { "<Title resid=\"", button.name, ".Label\"/>" });
        out.line(10, { "<Description resid=\"", button.name, ".Tip\"/>" });
        out.line(9, "</Supertip>");
        out.icon(9);
        out.line(9, { "<Action xsi:type=\"", button.action, "\">" });
        // Any action other than ShowTaskpane is written as a function call, so a third kind of
        // action needs a branch of its own.
        if (button.action == "ShowTaskpane") {
            // Both task pane buttons carry this one id, so they share a single pane that switches
            // page instead of opening two side by side.
            out.line(10, "<TaskpaneId>Quorval.Taskpane</TaskpaneId>");
            out.line(10, { "<SourceLocation resid=\"", button.target, "\"/>" });
        } else {
            out.line(10, { "<FunctionName>", button.target, "</FunctionName>" });
        }
        out.line(9, "</Action>");
        out.line(8, "</Control>");
    }
    out.line(7, "</Group>");
    out.line(6, "</OfficeTab>");
    out.line(5, "</ExtensionPoint>");
    out.line(4, "</DesktopFormFactor>");
    out.line(3, "</Host>");
    out.line(2, "</Hosts>");
    out.line(2, "<Resources>");
    // Writes one resource table. The prefix is the origin for images and addresses and empty for
    // plain text: the row "Commands.Url" becomes the origin followed by "/word/commands.html".
    // Taking the rows by generic reference lets arrays of different lengths through.
    auto const table = [&out](std::string_view name, std::string_view entry, auto const& rows, std::string_view prefix) {
        out.line(3, { "<bt:", name, ">" });
        for (auto const& row : rows)
            out.line(4, { "<bt:", entry, " id=\"", row.id, "\" DefaultValue=\"", prefix, row.value, "\"/>" });
        out.line(3, { "</bt:", name, ">" });
    };
    table("Images", "Image", kManifestImages, origin);
    table("Urls", "Url", kManifestUrls, origin);
    table("ShortStrings", "String", kManifestShortStrings, "");
    table("LongStrings", "String", kManifestLongStrings, "");
    out.line(2, "</Resources>");
    out.line(1, "</VersionOverrides>");
    out.line(0, "</OfficeApp>");
    return out.take();
}

// ---------------------------------------------------------------------------
// Commands

static Json word_addin_status_json(shell::Shell& app)
{
    // The settings are copied once, so the enabled flag and the list of connections describe the
    // same moment. The pending request is read separately and may be slightly newer.
    auto& core = *app.state<WordAddin>().core;
    auto const settings = core.snapshot();
    Json connections = Json::array();
    for (auto const& info : core.connection_infos(settings.connections)) {
        Json item = Json::object();
        item["id"] = info.id;
        item["label"] = info.label;
        item["createdAt"] = info.created_at;
        // Null when the connection has no recorded use. The token's digest is deliberately not
        // among the keys sent to the window.
        item["lastUsedAt"] = info.last_used_at ? Json(*info.last_used_at) : Json(nullptr);
        connections.push_back(std::move(item));
    }
    Json pending = nullptr;
    if (auto const info = core.pending_info()) {
        pending = Json::object();
        pending["id"] = info->id;
        pending["code"] = info->code;
        pending["label"] = info->label;
    }
    Json status = Json::object();
    status["enabled"] = settings.enabled;
    // This and the null entries below are fixed values, since the listener speaks plain HTTP and
    // no certificate or installed manifest is tracked here.
    status["usesCertificate"] = false;
    status["httpsPort"] = nullptr;
    status["httpPort"] = kWordAddinHttpPort;
    status["manifestInstalled"] = nullptr;
    status["certificate"] = nullptr;
    status["connections"] = std::move(connections);
    status["pending"] = std::move(pending);
    status["manifestUrl"] = app.context().package.homepage + "/word/manifest.xml";
    return status;
}

// Common ending of the commands that change the state. If the save fails, the caller gets the
// error text in place of a status, and nothing here takes back the change already made in memory.
static Reply saved_then_status(AppServices const& services, CommandCall& call)
{
    auto saved = save_word_addin_settings(call.state<WordAddin>(), *services.credentials, *services.settings_files);
    if (!saved)
        return std::unexpected(Json(saved.error()));
    return word_addin_status_json(call.app());
}

static Reply word_addin_status(CommandCall& call)
{
    return word_addin_status_json(call.app());
}

static Reply word_addin_enable(AppServices const& services, CommandCall& call)
{
    // Loading has to come before the change, because the save that follows writes out whatever
    // memory holds at that point.
    word_addin_load_before_change(*call.state<WordAddin>().core, *services.credentials, *services.settings_files);
    (void)call.state<WordAddin>().core->set_enabled(true);
    return saved_then_status(services, call);
}

static Reply word_addin_remove(AppServices const& services, CommandCall& call)
{
    word_addin_load_before_change(*call.state<WordAddin>().core, *services.credentials, *services.settings_files);
    (void)call.state<WordAddin>().core->clear_word_addin();
    // Saves whatever the clearing reported, so the stored setting is brought in line with memory
    // even when there was nothing to clear.
    return saved_then_status(services, call);
}

static Reply word_addin_disconnect(AppServices const& services, CommandCall& call)
{
    auto id = call.arg<std::string>("id");
    if (!id)
        return std::unexpected(Json(id.error()));
    word_addin_load_before_change(*call.state<WordAddin>().core, *services.credentials, *services.settings_files);
    // An id that matches no connection is not an error: nothing is saved and the current status
    // goes back, so disconnecting twice gives a normal reply both times.
    if (!call.state<WordAddin>().core->remove_connection(*id))
        return word_addin_status_json(call.app());
    return saved_then_status(services, call);
}

// Only delivers the answer; the route that is waiting then creates the token and saves the
// connection. The reply tells the window whether the answer was taken, which it may not be if the
// request has already ended.
static Reply word_addin_pair_respond(CommandCall& call)
{
    auto id = call.arg<std::string>("id");
    if (!id)
        return std::unexpected(Json(id.error()));
    auto allow = call.arg<bool>("allow");
    if (!allow)
        return std::unexpected(Json(allow.error()));
    return Json(call.state<WordAddin>().core->answer_pairing(*id, *allow));
}

static Reply word_addin_manifest(CommandCall& call)
{
    return Json(word_addin_manifest_text(call.app().context().package.homepage));
}

// Always replies with an error that points to the manual way, so the command still has a handler
// and the window has a text to show.
static Reply word_addin_add_to_word(CommandCall&)
{
    return std::unexpected(Json("Add to Word is for the Mac. Save the manifest and upload it in Word instead."));
}

// Handlers that save need the services and are wrapped to receive them; the others get by with
// what the call itself carries.
void register_word_addin_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    dispatcher.set_handler(CommandId::word_addin_status, word_addin_status);
    dispatcher.set_handler(CommandId::word_addin_enable, with_services(services, word_addin_enable));
    dispatcher.set_handler(CommandId::word_addin_remove, with_services(services, word_addin_remove));
    dispatcher.set_handler(CommandId::word_addin_disconnect, with_services(services, word_addin_disconnect));
    dispatcher.set_handler(CommandId::word_addin_pair_respond, word_addin_pair_respond);
    dispatcher.set_handler(CommandId::word_addin_manifest, word_addin_manifest);
    dispatcher.set_handler(CommandId::word_addin_add_to_word, word_addin_add_to_word);
}

} // namespace quorval
