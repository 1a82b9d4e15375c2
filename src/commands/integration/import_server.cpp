/*
 * Answers the browser extension's HTTP requests on a loopback listener and runs that listener on a
 * thread of its own. import_server_router builds the routes, bind_guarded puts the Host check in
 * front of them, and ImportBridge::spawn builds the router on the calling thread but binds and
 * serves on the new one. An import request is decoded, given a folder and a kind, emitted to the
 * window and answered at once; the reply does not wait for the import. stop and the serving thread
 * share m_stopped and m_server under m_mutex, so a stop that comes before the bind still takes
 * effect.
 */
#include "commands/integration/import_server.h"

#include "base/json_record.h"
#include "base/log.h"
#include "base/thread_name.h"
#include "commands/integration/browser_extension.h"
#include "commands/integration/import_bridge.h"
#include "commands/integration/integration_shared.h"
#include "commands/integration/word_addin_api.h"
#include "platform/app_dirs.h"
#include "server/http_router.h"
#include "server/loopback_guard.h"
#include "server/local_server.h"
#include "services/app_services.h"
#include "shell/shell.h"
#include "shell/shell_config.h"
#include "universe/lock_table.h"
#include "universe/path_scope.h"

#include <charconv>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace quorval {

namespace {

constexpr std::string_view kImportServerLogTarget = "orvantis_lib::commands::import_server";
// A managed copy of the extension counts as present for a day after it last
// announced itself.
constexpr std::uint32_t kManagedCopyWindowSecs = 86400;

// folder_version stays empty when extension_folder names no folder; version is filled in either
// way.
struct ImportStatusExtension {
    std::string version;
    std::optional<std::string> folder_version;
    bool managed_copy_seen = false;
};

struct ImportStatusReply {
    bool ok = true;
    std::optional<std::string> last_root;
    std::string version;
    ImportStatusExtension extension;
};

/// The body of POST /import.
struct ImportBody {
    std::string url;
    std::optional<std::string> parent_dir;
};

// The defaults describe a refusal: import_failure fills in just error and code, and ok turns true
// only at the end of import_route.
struct ImportReply {
    bool ok = false;
    std::optional<std::string> kind;
    std::optional<std::string> folder_path;
    std::optional<std::string> title;
    std::optional<std::string> error;
    std::string code;
};

} // namespace

} // namespace quorval

namespace quorval::json {

template <>
struct Record<ImportStatusExtension> {
    static constexpr auto description = describe<ImportStatusExtension>("StatusExtension", ArrayForm::Refused,
        field("version", &ImportStatusExtension::version),
        field("folderVersion", &ImportStatusExtension::folder_version),
        field("managedCopySeen", &ImportStatusExtension::managed_copy_seen));
};

template <>
struct Record<ImportStatusReply> {
    static constexpr auto description = describe<ImportStatusReply>("StatusReply", ArrayForm::Refused,
        field("ok", &ImportStatusReply::ok), field("lastRoot", &ImportStatusReply::last_root),
        field("version", &ImportStatusReply::version), field("extension", &ImportStatusReply::extension));
};

template <>
struct Record<ImportBody> {
    // parentDir may be left out: a body with only a url decodes with parent_dir empty, and
    // import_folder then takes the last root.
    static constexpr auto description = describe<ImportBody>("ImportRequest", ArrayForm::Allowed,
        field("url", &ImportBody::url), field("parentDir", &ImportBody::parent_dir, WhenAbsent::KeepDefault));
};

template <>
struct Record<ImportReply> {
    static constexpr auto description = describe<ImportReply>("ImportReply", ArrayForm::Refused,
        field("ok", &ImportReply::ok), field("kind", &ImportReply::kind), field("folderPath", &ImportReply::folder_path),
        field("title", &ImportReply::title), field("error", &ImportReply::error), field("code", &ImportReply::code));
};

} // namespace quorval::json

namespace quorval {

static http::Response import_status(ExtensionSightings& sightings, std::string const& app_version,
    http::Request const& request)
{
    // Recorded first, so a request that announces a managed copy counts itself.
    auto const sighting = record_extension_header(sightings, request);
    ImportStatusReply reply;
    reply.last_root = read_existing_last_root();
    reply.version = app_version;
    reply.extension.version = carried_extension_version();
    if (auto const folder = extension_folder())
        reply.extension.folder_version = read_folder_version(*folder);
    // managed_copy_seen is asked about one browser. A request that gave no sighting does not say
    // which, so it is answered for chrome.
    std::string const browser = sighting ? sighting->browser : std::string("chrome");
    reply.extension.managed_copy_seen
        = sightings.managed_copy_seen(browser, unix_seconds_32(), kManagedCopyWindowSecs);
    return http::json_response(200, json::encode(reply));
}

// Whether `folder` is an open universe's root or lies inside one, with links
// that lead out of the universe not counting as inside.
static bool inside_open_universe(AppServices const& services, std::string_view folder)
{
    // The predicate ties the check to this process: a root counts as open only while the lock
    // table contains it, and with no lock table no root does.
    universe::PathScopeContext const scopes {
        .is_open_root = [table = services.lock_table](std::string_view root) { return table && table->contains(root); },
        .env = platform::user_environment(),
    };
    return universe::check_path_scope("parentDir", folder, universe::PathScope::InOpenUniverse, scopes).has_value();
}

// A folder named by the request is taken only inside a universe this process
// has open: the route is reachable without authentication, so it must not
// steer the window into importing anywhere else on the disk.
static std::optional<std::string> import_folder(AppServices const& services, std::optional<std::string> const& parent_dir)
{
    // An empty parentDir counts as absent and gives no warning. A folder outside the open
    // universes is not an error either: the import goes to the last root, and the request is
    // refused only when that is missing too.
    if (parent_dir && !parent_dir->empty()) {
        if (inside_open_universe(services, *parent_dir))
            return *parent_dir;
        log::warn(kImportServerLogTarget, "import bridge: parentDir is not inside an open universe; using the last one",
            { { "parent_dir", *parent_dir } });
    }
    return read_existing_last_root();
}

// The HTTP status and the code are separate: an unsupported address goes out as 200 with
// "unsupported", a missing folder as 400 with "no-workspace". A client has to read the body to
// tell success from refusal.
static http::Response import_failure(int status, std::string error, std::string code)
{
    ImportReply reply;
    reply.error = std::move(error);
    reply.code = std::move(code);
    return http::json_response(status, json::encode(reply));
}

static http::Response import_route(shell::Shell& app, AppServices const& services, http::Request const& request)
{
    auto const value = http::read_json_body(request);
    if (!value.has_value())
        return value.error();
    auto body = json::decode<ImportBody>(*value);
    if (!body.has_value())
        return http::body_shape_refusal(body.error());

    // The folder is settled before the address is looked at, so a request that lacks both a
    // workspace and a supported address is told "no-workspace".
    auto const folder = import_folder(services, body->parent_dir);
    if (!folder)
        return import_failure(400, "no workspace open - open one in the app first", "no-workspace");
    auto const kind = classify_import_url(body->url);
    if (!kind)
        return import_failure(200, "unsupported URL: " + body->url, "unsupported");

    log::info(kImportServerLogTarget, "import bridge: request",
        { { "url", body->url }, { "parent_dir", *folder }, { "kind", *kind } });
    // The window gets the folder chosen by import_folder, not the raw parentDir, while the address
    // goes on unchanged.
    ImportBridgeRequest const handed { body->url, *kind, *folder };
    if (auto emitted = app.emit("import-bridge:request", json::encode(handed)); !emitted.has_value())
        log::warn(kImportServerLogTarget, "import bridge: emit failed: " + emitted.error());
    focus_main_window(app);

    // Queued, not imported: nothing here learns how the import ends, so the reply carries the kind
    // but no folder path or title.
    ImportReply reply;
    reply.ok = true;
    reply.kind = *kind;
    reply.code = "queued";
    return http::json_response(200, json::encode(reply));
}

// The handlers keep references to app, its ExtensionSightings and services, so those must outlive
// the router and any server made from it. The version is copied when the router is built.
http::Router import_server_router(shell::Shell& app, AppServices const& services)
{
    http::Router router;
    router.get("/status",
        [&sightings = app.state<ExtensionSightings>(), version = app.context().version](http::Request const& request) {
            return import_status(sightings, version, request);
        });
    router.post("/import", [&app, &services](http::Request const& request) { return import_route(app, services, request); });
    router.post("/extension/setup", [&app](http::Request const& request) { return extension_setup_route(app, request); });
    // The Word router brings its fallback with its layers, so an unmatched
    // path passes the add-in's layers before it gets the plain 404.
    router.merge(word_addin_router(app, services));
    return router;
}

// Takes a finished router instead of building one, which lets spawn build it during set-up and
// bind it later on the other thread. bind_import_server and spawn both come through here, so both
// get the Host check.
static Result<std::unique_ptr<http::LocalServer>> bind_guarded(http::Router router, int port)
{
    http::LocalServer::Options options;
    options.port = port;
    options.guard = loopback_host_guard;
    return http::LocalServer::bind(std::move(options), std::move(router));
}

// The caller keeps services alive for as long as the returned server, since the /import route
// refers to it without copying it.
Result<std::unique_ptr<http::LocalServer>> bind_import_server(shell::Shell& app, AppServices const& services, int port)
{
    return bind_guarded(import_server_router(app, services), port);
}

// Looks just at whether the variable exists. With the value "abc" this is true while
// import_server_port falls back to 53117.
bool import_server_port_asked() { return std::getenv("QUORVAL_IMPORT_SERVER_PORT") != nullptr; }

int import_server_port()
{
    char const* const given = std::getenv("QUORVAL_IMPORT_SERVER_PORT");
    if (given == nullptr)
        return kImportServerPort;
    std::string_view const text = given;
    int port = -1;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // from_chars alone would take a minus sign, so the digits are checked separately. The length
    // limit turns away longer padding: "00080" gives 80, but "000080" is ignored. "70000" passes
    // here and fails the 65535 bound below.
    bool const decimal = !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string_view::npos;
    if (!decimal || error != std::errc() || end != text.data() + text.size() || port > 65535) {
        log::warn(kImportServerLogTarget, "import bridge: QUORVAL_IMPORT_SERVER_PORT is not a port from 0 to 65535; ignored",
            { { "value", text } });
        return kImportServerPort;
    }
    return port;
}

std::shared_ptr<ImportBridge> ImportBridge::spawn(shell::Shell& app, AppServices const& services)
{
    int const port = import_server_port();
    // The router takes what it needs of the shell's state now, while set-up
    // runs; the services it refers to stay with the server's thread.
    auto kept = std::make_shared<AppServices const>(services);
    // Held by pointer because the thread's lambda is not mutable: its captures are const, yet the
    // router they point to can still be moved out.
    auto router = std::make_shared<http::Router>(import_server_router(app, *kept));
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<ImportBridge> bridge(new ImportBridge());
    try {
        // The thread gets a plain pointer, not a share of the bridge, so it does not keep the
        // bridge alive. The pointer stays valid because the destructor joins the thread before the
        // members go.
        bridge->m_thread = std::thread([self = bridge.get(), kept, router, port] {
            set_current_thread_name("import-bridge");
            auto bound = bind_guarded(std::move(*router), port);
            if (!bound.has_value()) {
                log::warn(kImportServerLogTarget, "import bridge failed: " + bound.error());
                return;
            }
            std::shared_ptr<http::LocalServer> server = std::move(*bound);
            {
                // Settles the race with stop. If stop took the lock first, m_stopped is set and
                // the bound server is dropped unserved; otherwise m_server is stored here and stop
                // finds it there.
                std::lock_guard lock(self->m_mutex);
                if (self->m_stopped)
                    return;
                self->m_server = server;
            }
            log::info(kImportServerLogTarget, "import bridge listening on http://127.0.0.1:" + std::to_string(server->port()));
            if (auto served = server->serve(); !served.has_value())
                log::warn(kImportServerLogTarget, "import bridge failed: " + served.error());
        });
    } catch (std::system_error const& error) {
        // The thread could not be started. The bridge is returned all the same, and its stop finds
        // neither a server nor a thread to join.
        log::warn(kImportServerLogTarget, std::string("import bridge failed: ") + error.what());
    }
    return bridge;
}

ImportBridge::~ImportBridge()
{
    // Destroying a std::thread that is still joinable ends the program, so the join has to happen
    // before the members are destroyed.
    stop();
}

void ImportBridge::stop()
{
    std::shared_ptr<http::LocalServer> server;
    {
        std::lock_guard lock(m_mutex);
        // Set even when there is no server yet, because the thread may still be binding and checks
        // this before it serves.
        m_stopped = true;
        server = m_server;
    }
    // Outside the lock: the serving thread takes it once more before serving.
    if (server)
        server->stop();
    // joinable is false after an earlier join or when no thread was started, so a repeated call
    // skips the join. A thread cannot join itself, hence the comparison of ids.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

} // namespace quorval
