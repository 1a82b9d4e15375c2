/*
 * Starts an e-mail with attachments through the desktop portal, and reveals files through the file
 * manager, the portal or a fallback opener, in that order. Both classes connect to the bus anew
 * for each request through connect_portal_bus() and then make blocking calls limited by m_limit,
 * so they belong on a thread that may wait. Files travel as a descriptor list beside the message,
 * and the message refers to them by index. GLib objects and errors are held by unique_ptr, while
 * variant builders have to be ended, consumed or cleared by hand.
 */
#include "shell/desktop/share_portal.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace quorval::shell::desktop {

static constexpr char const* kPortalName = "org.freedesktop.portal.Desktop";
static constexpr char const* kPortalPath = "/org/freedesktop/portal/desktop";
static constexpr char const* kEmailInterface = "org.freedesktop.portal.Email";
static constexpr std::string_view kNoPortal = "Sharing is not available here: no desktop portal for e-mail answers on the session bus.";

namespace {

// unique_ptr skips its deleter for null, so neither this nor GErrorFree is called with a null
// pointer.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using PortalConnection = std::unique_ptr<GDBusConnection, GObjectUnref>;
using PortalFds = std::unique_ptr<GUnixFDList, GObjectUnref>;
using PortalError = std::unique_ptr<GError, GErrorFree>;

// The portal is not there, or it is there without the e-mail interface.
bool portal_missing(GError const* error)
{
    // g_error_matches() answers false for a null error, so a failure that comes without one is not
    // taken for a missing portal.
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
}

Result<PortalConnection> connect_portal_bus(std::optional<std::string> const& address)
{
    GError* raw = nullptr;
    GDBusConnection* connection = nullptr;
    if (address) {
        // A connection made from an address is not taken for a bus by itself. The message bus flag
        // makes GDBus send the Hello call, which gives the connection the unique name that replies
        // are routed to.
        auto const flags = static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        connection = g_dbus_connection_new_for_address_sync(address->c_str(), flags, nullptr, nullptr, &raw);
    } else {
        // This connection is shared within the process, so the unref in PortalConnection gives
        // back one reference rather than closing it for other users.
        connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    }
    // Owns the error so that it is freed; its text is not passed on, since callers get kNoPortal
    // whatever the reason was.
    PortalError error(raw);
    if (connection == nullptr)
        return std::unexpected(std::string(kNoPortal));
    return PortalConnection(connection);
}

} // namespace

std::string share_portal_body(ShareSheetRequest const& request)
{
    std::string body = request.text.value_or("");
    // Empty text or an empty link counts as absent, so no stray blank lines appear: "Hi" with link
    // "L" gives "Hi", an empty line and "L", while "L" with empty text stays "L".
    if (request.url && !request.url->empty()) {
        if (!body.empty())
            body += "\n\n";
        body += *request.url;
    }
    return body;
}

PortalShareSheet::PortalShareSheet(std::optional<std::string> bus_address, std::chrono::milliseconds limit)
    : m_bus_address(std::move(bus_address))
    , m_limit(limit)
{
}

Result<void> PortalShareSheet::share(ShareSheetRequest const& request)
{
    // Done first, so that without a bus no file is opened.
    auto connection = QV_TRY(connect_portal_bus(m_bus_address));

    PortalFds fds(g_unix_fd_list_new());
    GVariantBuilder attachments;
    g_variant_builder_init(&attachments, G_VARIANT_TYPE("ah"));
    for (auto const& path : request.files) {
        // O_CLOEXEC keeps the descriptor out of programs started in the meantime, and O_NOCTTY
        // keeps a terminal device from becoming our controlling terminal.
        int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            g_variant_builder_clear(&attachments);
            return std::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
        }
        GError* raw = nullptr;
        // The list keeps a duplicate; ours is closed at once.
        int const index = g_unix_fd_list_append(fds.get(), fd, &raw);
        ::close(fd);
        PortalError error(raw);
        if (index < 0) {
            // A builder that is not ended has to be cleared before leaving, or what it collected
            // leaks.
            g_variant_builder_clear(&attachments);
            return std::unexpected(fmt::format("{}: {}", path, error ? error->message : "cannot be passed on"));
        }
        // An "h" value is an index into the descriptor list, not a descriptor number: two files
        // give 0 and 1.
        g_variant_builder_add(&attachments, "h", index);
    }

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "subject", g_variant_new_string(request.title.c_str()));
    auto const body = share_portal_body(request);
    if (!body.empty())
        g_variant_builder_add(&options, "{sv}", "body", g_variant_new_string(body.c_str()));
    // Ending the builder moves the array into options. Without files the key is left out, and the
    // unused builder is cleared instead.
    if (!request.files.empty())
        g_variant_builder_add(&options, "{sv}", "attachment_fds", g_variant_builder_end(&attachments));
    else
        g_variant_builder_clear(&attachments);

    GError* raw = nullptr;
    // g_variant_new() consumes the options builder, and the call takes over the floating tuple, so
    // neither is released here.
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(connection.get(), kPortalName, kPortalPath,
        kEmailInterface, "ComposeEmail", g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(m_limit.count()), fds.get(), nullptr, nullptr, &raw);
    PortalError error(raw);
    if (reply != nullptr) {
        // The portal answers with a request handle as soon as the composer
        // is on its way; what the user then sends is not followed.
        g_variant_unref(reply);
        return {};
    }
    if (portal_missing(error.get()))
        return std::unexpected(std::string(kNoPortal));
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        return std::unexpected(std::string("share sheet timed out"));
    return std::unexpected(fmt::format("The desktop portal could not start an e-mail: {}",
        error ? error->message : "no reason given"));
}

// The fallback is held by reference, so it must outlive this object.
RevealingOpener::RevealingOpener(OpenerFacility& fallback, std::optional<std::string> bus_address,
    std::chrono::milliseconds limit)
    : m_fallback(fallback)
    , m_bus_address(std::move(bus_address))
    , m_limit(limit)
{
}

Result<void> RevealingOpener::open_url(std::string const& url) { return m_fallback.open_url(url); }

Result<void> RevealingOpener::open_path(std::string const& path) { return m_fallback.open_path(path); }

// Whether the bus service answered the call; its failure is not the
// user's, so the next way of revealing is tried.
static bool call_reveal_service(GDBusConnection* connection, char const* name, char const* path,
    char const* interface, char const* method, GVariant* parameters, GUnixFDList* fds, std::chrono::milliseconds limit)
{
    GError* raw = nullptr;
    // The floating parameters are consumed even when the call fails. No reply type is given, so a
    // reply of any shape counts as an answer.
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(connection, name, path, interface, method,
        parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(limit.count()), fds, nullptr, nullptr, &raw);
    PortalError error(raw);
    if (reply == nullptr)
        return false;
    g_variant_unref(reply);
    return true;
}

Result<void> RevealingOpener::reveal_path(std::string const& path)
{
    // A step that fails leads to the next one. The two bus calls may each use up the limit, so
    // with the default of 10 seconds the fallback can start some 20 seconds late.
    auto connection = connect_portal_bus(m_bus_address);
    if (connection) {
        GError* raw = nullptr;
        char* uri = g_filename_to_uri(path.c_str(), nullptr, &raw);
        PortalError error(raw);
        // There is no URI for a relative path, so the file manager is not asked about one.
        if (uri != nullptr) {
            char const* uris[] = { uri, nullptr };
            bool const shown = call_reveal_service(connection->get(), "org.freedesktop.FileManager1",
                "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
                g_variant_new("(^ass)", uris, ""), nullptr, m_limit);
            g_free(uri);
            if (shown)
                return {};
        }
        // O_PATH refers to the item without opening its content, so a file we may not read can
        // still be revealed.
        int const fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        if (fd >= 0) {
            PortalFds fds(g_unix_fd_list_new());
            int const index = g_unix_fd_list_append(fds.get(), fd, nullptr);
            ::close(fd);
            GVariantBuilder options;
            g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
            if (index >= 0
                && call_reveal_service(connection->get(), kPortalName, kPortalPath, "org.freedesktop.portal.OpenURI",
                    "OpenDirectory", g_variant_new("(sha{sv})", "", index, &options), fds.get(), m_limit))
                return {};
            // Building the call's parameters consumes options; with no index that was never
            // reached, so the builder is cleared here.
            if (index < 0)
                g_variant_builder_clear(&options);
        }
    }
    return m_fallback.reveal_path(path);
}

} // namespace quorval::shell::desktop
