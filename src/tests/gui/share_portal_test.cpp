// The share sheet through the desktop's e-mail portal, on a private session
// bus that the test starts (dbus-daemon), with a fake portal on it that
// reads the attached files through the descriptors it was handed.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.h"
#include "shell/desktop/share_portal.h"
#include "support/private_dbus.h"
#include "support/temp_folder.h"

namespace quorval {
namespace {

namespace fs = std::filesystem;

// Plays the desktop services that sharing and revealing talk to, and checks what reaches them over
// a private bus. FakeDesktopService connects from its own thread, takes a name, records each call
// and then answers it or holds the answer back. The tests ask owns_name() first, use the real
// client classes and then compare the recorded calls. The bus is declared before the services, so
// it is still up when their destructors close the connections.
constexpr char const* kFakePortalXml = "<node><interface name='org.freedesktop.portal.Email'>"
                                       "<method name='ComposeEmail'><arg type='s' direction='in'/>"
                                       "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
                                       "</interface><interface name='org.freedesktop.portal.OpenURI'>"
                                       "<method name='OpenDirectory'><arg type='s' direction='in'/>"
                                       "<arg type='h' direction='in'/><arg type='a{sv}' direction='in'/>"
                                       "<arg type='o' direction='out'/></method></interface></node>";
constexpr char const* kFakeFileManagerXml = "<node><interface name='org.freedesktop.FileManager1'>"
                                            "<method name='ShowItems'><arg type='as' direction='in'/>"
                                            "<arg type='s' direction='in'/></method></interface></node>";

// Holds plain pointers to string literals, so it can be copied into the thread's object without
// owning anything.
struct FakeService {
    char const* name;
    char const* path;
    char const* xml;
};
constexpr FakeService kFakePortal { "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kFakePortalXml };
constexpr FakeService kFakeFileManager { "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
    kFakeFileManagerXml };

// A desktop service's side: owns its name on the bus and answers from a
// thread of its own, which the destructor stops and joins.
class FakeDesktopService {
public:
    // One recorded call. Fields that the method does not use stay empty.
    struct Call {
        std::string method;
        std::string subject;
        std::string body;
        std::vector<std::string> attachments;   // the files' contents, read through the descriptors
        std::vector<std::string> items;         // ShowItems' URIs, OpenDirectory's file
    };

    // Returns once the thread has tried to take the name, or after 10 s. It does not report
    // failure, so owns_name() must be checked before the service is relied on.
    FakeDesktopService(std::string const& address, FakeService service, bool answers)
        : m_service(service)
        , m_answers(answers)
    {
        // The address is captured by value, so the thread does not depend on the caller's string.
        m_thread = std::thread([this, address] { serve(address); });
        std::unique_lock lock(m_mutex);
        m_ready_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_ready; });
    }
    // The quit is queued on the service's context and so runs inside its loop. Called directly
    // before g_main_loop_run, it would be forgotten and the join would hang. The lock keeps the
    // loop alive meanwhile, as serve() clears m_loop under it before the release.
    ~FakeDesktopService()
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_loop != nullptr)
                g_main_context_invoke(m_context, [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    // Removes the source after this one run.
                    return G_SOURCE_REMOVE;
                }, m_loop);
        }
        // Outside the lock, because serve() takes the mutex again on its way out and would
        // otherwise never finish.
        m_thread.join();
    }
    FakeDesktopService(FakeDesktopService const&) = delete;
    FakeDesktopService& operator=(FakeDesktopService const&) = delete;

    bool owns_name() const
    {
        std::lock_guard lock(m_mutex);
        return m_owned;
    }
    // Returns a copy, so the test can read it while the service's thread adds further calls.
    std::vector<Call> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    // Runs on the service's thread for every method of the registered interfaces. It is static
    // because GDBus takes a plain function pointer; the object comes back through the user data.
    // Any method besides the two tested by name is read as ComposeEmail.
    static void on_call(GDBusConnection*, char const*, char const*, char const*, char const* method,
        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_pointer)
    {
        auto* self = static_cast<FakeDesktopService*>(self_pointer);
        Call call;
        call.method = method;
        // Null when the message carries no descriptors, hence the checks before each lookup.
        GUnixFDList* fds = g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
        if (call.method == "ShowItems") {
            char const** uris = nullptr;
            // This format allocates the array but borrows its strings from `parameters`. So g_free
            // releases the array alone, and the strings are copied first.
            g_variant_get(parameters, "(^a&s&s)", &uris, nullptr);
            for (auto** uri = uris; uri != nullptr && *uri != nullptr; ++uri)
                call.items.emplace_back(*uri);
            g_free(uris);
            self->finish(invocation, std::move(call), g_variant_new("()"));
            return;
        }
        if (call.method == "OpenDirectory") {
            // An "h" value is an index into the message's descriptor list, not a descriptor.
            gint32 index = 0;
            g_variant_get_child(parameters, 1, "h", &index);
            // The list hands out a duplicate, which belongs to this code and is closed below.
            int const fd = fds != nullptr ? g_unix_fd_list_get(fds, index, nullptr) : -1;
            std::error_code error;
            // The link under /proc/self/fd names the file behind the descriptor, which lets the
            // test compare paths. If it cannot be read, an empty string is recorded.
            call.items.push_back(fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string());
            if (fd >= 0)
                ::close(fd);
            self->finish(invocation, std::move(call), g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/1_1/t"));
            return;
        }
        // Returns a reference of its own, released at the end. The "&s" lookups below borrow from
        // it, so the texts are copied before that.
        GVariant* options = g_variant_get_child_value(parameters, 1);
        char const* text = nullptr;
        if (g_variant_lookup(options, "subject", "&s", &text))
            call.subject = text;
        if (g_variant_lookup(options, "body", "&s", &text))
            call.body = text;
        // Gives null when the option is missing or has another type; then no attachments are
        // recorded.
        if (GVariant* handles = g_variant_lookup_value(options, "attachment_fds", G_VARIANT_TYPE("ah"))) {
            for (gsize i = 0; i < g_variant_n_children(handles); ++i) {
                gint32 index = 0;
                g_variant_get_child(handles, i, "h", &index);
                int const fd = fds != nullptr ? g_unix_fd_list_get(fds, index, nullptr) : -1;
                std::string content;
                char buffer[256];
                // Reads 256 bytes at a time until the end of the file or an error. The ten bytes
                // of "%PDF first" take one read, and a second returning 0 ends the loop.
                for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
                    content.append(buffer, static_cast<std::size_t>(n));
                if (fd >= 0)
                    ::close(fd);
                // Added even when the descriptor was bad, so the entries stay in step with the
                // order of the handles.
                call.attachments.push_back(content);
            }
            g_variant_unref(handles);
        }
        g_variant_unref(options);
        self->finish(invocation, std::move(call), g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/1_1/t"));
    }

    // Stores the call before replying. The client can return as soon as the reply arrives, and a
    // test reading calls() then must find the entry.
    void finish(GDBusMethodInvocation* invocation, Call call, GVariant* reply)
    {
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back(std::move(call));
        }
        if (m_answers) {
            g_dbus_method_invocation_return_value(invocation, reply);
        } else {
            // The reply is still floating, with no owner. Sinking it and dropping that reference
            // frees it.
            g_variant_unref(g_variant_ref_sink(reply));
            // Needs no lock, as only the service's thread uses this list.
            m_unanswered.push_back(invocation);   // answered at the end, after the caller gave up
        }
    }

    // The thread's whole life: connect, register, take the name, report ready, run the loop, then
    // clean up. Without a connection it still reports ready and runs the loop, so the constructor
    // and destructor work the same way.
    void serve(std::string const& address)
    {
        GMainContext* context = g_main_context_new();
        // Must come before the registration, because GDBus delivers method calls to the context
        // that is the thread's default at that time.
        g_main_context_push_thread_default(context);
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        auto const flags = static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        // A connection made from an address must be told that it talks to a message bus, so that
        // it introduces itself there and gets a unique name.
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(m_service.xml, nullptr);
        bool owned = false;
        if (connection != nullptr && node != nullptr) {
            static GDBusInterfaceVTable const vtable { &FakeDesktopService::on_call, nullptr, nullptr, {} };
            // The objects are registered before the name is requested, so whoever sees the name
            // finds them in place.
            for (auto** interface = node->interfaces; *interface != nullptr; ++interface)
                g_dbus_connection_register_object(connection, m_service.path, *interface, &vtable, this, nullptr, nullptr);
            // With flag 4, do not queue, a name that is already taken is refused at once. Only
            // reply 1, primary owner, counts as owned.
            GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", m_service.name, 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply != nullptr) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                owned = result == 1;
                g_variant_unref(reply);
            }
        }
        {
            // All four are set under one lock, so a woken constructor never sees m_ready without
            // the loop and the result.
            std::lock_guard lock(m_mutex);
            m_context = context;
            m_loop = loop;
            m_owned = owned;
            m_ready = true;
        }
        m_ready_cv.notify_all();
        g_main_loop_run(loop);
        // Each held invocation gets its error here, which also releases it. This must precede the
        // close, while the connection can still send.
        for (auto* invocation : m_unanswered)
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "closed");
        if (connection != nullptr) {
            // Pushes the queued replies out before the connection goes.
            g_dbus_connection_flush_sync(connection, nullptr, nullptr);
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (node != nullptr)
            g_dbus_node_info_unref(node);
        {
            // From here the destructor finds no loop and queues nothing.
            std::lock_guard lock(m_mutex);
            m_loop = nullptr;
        }
        // Runs what is still pending, without blocking, before the context is given up.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_loop_unref(loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    FakeService const m_service;
    bool const m_answers;
    // Mutable so that the const getters can lock it.
    mutable std::mutex m_mutex;
    std::condition_variable m_ready_cv;
    bool m_ready = false;
    bool m_owned = false;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::vector<Call> m_calls;
    std::vector<GDBusMethodInvocation*> m_unanswered;
    std::thread m_thread;
};

TEST(SharePortal, TheComposerGetsTheTitleTheTextAndLinkAndTheFilesThroughDescriptors)
{
    test::PrivateDbus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    FakeDesktopService portal(bus.address(), kFakePortal, true);
    ASSERT_TRUE(portal.owns_name());
    test::TempFolder folder("quorval-share-portal");
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the share.
    std::ofstream(folder.path() / "a.pdf") << "%PDF first";
    std::ofstream(folder.path() / "b.bib") << "@article{b}";

    shell::desktop::PortalShareSheet sheet(bus.address());
    shell::ShareSheetRequest request;
    request.title = "Attention";
    request.text = "Worth a read.";
    request.url = "https://arxiv.org/abs/1706.03762";
    request.files = { (folder.path() / "a.pdf").string(), (folder.path() / "b.bib").string() };
    auto const shared = sheet.share(request);
    ASSERT_TRUE(shared) << shared.error();
    auto const calls = portal.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "ComposeEmail");
    EXPECT_EQ(calls[0].subject, "Attention");
    // Text and link are joined by an empty line.
    EXPECT_EQ(calls[0].body, "Worth a read.\n\nhttps://arxiv.org/abs/1706.03762");
    EXPECT_EQ(calls[0].attachments, (std::vector<std::string> { "%PDF first", "@article{b}" }));
}

TEST(SharePortal, WithoutAPortalOrWithOneThatHangsTheShareFailsWithASentence)
{
    test::PrivateDbus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    shell::ShareSheetRequest request;
    request.title = "Share";
    request.text = "x";
    // No service has been started on this fresh bus, so nobody owns the portal's name.
    auto const none = shell::desktop::PortalShareSheet(bus.address()).share(request);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Sharing is not available here: no desktop portal for e-mail answers on the session bus.");

    // Records the call but holds the reply until its destructor, which makes it a portal that
    // hangs.
    FakeDesktopService portal(bus.address(), kFakePortal, false);
    ASSERT_TRUE(portal.owns_name());
    auto const started = std::chrono::steady_clock::now();
    // The short limit of 300 ms keeps the test quick; the 5 s checked below leaves room for a slow
    // machine.
    auto const hung = shell::desktop::PortalShareSheet(bus.address(), std::chrono::milliseconds(300)).share(request);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error(), "share sheet timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// The opener that stands behind the reveal: it writes down what reached it.
class RecordingOpener final : public shell::OpenerFacility {
public:
    Result<void> open_url(std::string const& url) override { return note("open_url " + url); }
    Result<void> open_path(std::string const& path) override { return note("open_path " + path); }
    Result<void> reveal_path(std::string const& path) override { return note("reveal_path " + path); }
    std::vector<std::string> calls;

private:
    // Reports success each time, so the tests tell the paths apart by the entries, not by the
    // result.
    Result<void> note(std::string entry)
    {
        calls.push_back(std::move(entry));
        return {};
    }
};

TEST(SharePortal, RevealAsksTheFileManagerThenThePortalThenOpensTheFolder)
{
    test::PrivateDbus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    test::TempFolder folder("quorval-share-reveal");
    // The space and the "#" need escaping in a URI, so a path pasted in unescaped would not pass.
    auto const file = folder.path() / "a paper#1.pdf";
    std::ofstream(file) << "%PDF";
    RecordingOpener fallback;
    shell::desktop::RevealingOpener opener(fallback, bus.address());

    // Nothing on the bus: the folder is opened.
    ASSERT_TRUE(opener.reveal_path(file.string()));
    EXPECT_EQ(fallback.calls, std::vector<std::string> { "reveal_path " + file.string() });
    {
        FakeDesktopService portal(bus.address(), kFakePortal, true);
        ASSERT_TRUE(portal.owns_name());
        ASSERT_TRUE(opener.reveal_path(file.string()));
        auto const calls = portal.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, "OpenDirectory");
        EXPECT_EQ(calls[0].items, std::vector<std::string> { file.string() });

        // Both services are now on the bus. The file manager has to get the call, and the portal's
        // count has to stay at 1.
        FakeDesktopService file_manager(bus.address(), kFakeFileManager, true);
        ASSERT_TRUE(file_manager.owns_name());
        ASSERT_TRUE(opener.reveal_path(file.string()));
        auto const shown = file_manager.calls();
        ASSERT_EQ(shown.size(), 1u);
        // The string is allocated by GLib and freed below, after its last use.
        char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
        EXPECT_EQ(shown[0].items, std::vector<std::string> { uri });
        EXPECT_NE(std::string(uri).find("%23"), std::string::npos);
        g_free(uri);
        EXPECT_EQ(portal.calls().size(), 1u);
    }
    // Still the one entry from the empty bus: neither service let the call fall through.
    EXPECT_EQ(fallback.calls.size(), 1u);
    // Opening, unlike revealing, goes straight to the opener behind.
    EXPECT_TRUE(opener.open_path(file.string()));
    EXPECT_EQ(fallback.calls.back(), "open_path " + file.string());
}

} // namespace
} // namespace quorval
