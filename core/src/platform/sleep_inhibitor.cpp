#include "platform/sleep_inhibitor.h"

#include "base/shared_library.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <atomic>
#include <mutex>

namespace quorval::platform {

namespace {

// GIO (with GLib and GObject) is opened when a hold is first asked for, not
// linked: only the routines' keep-awake needs it, and its libraries would
// otherwise load at every start of every program.
#define QV_GIO_ENTRY_POINTS(X) \
    X(g_cancellable_cancel) \
    X(g_cancellable_new) \
    X(g_dbus_address_get_for_bus_sync) \
    X(g_dbus_connection_call_with_unix_fd_list) \
    X(g_dbus_connection_call_with_unix_fd_list_finish) \
    X(g_dbus_connection_new_for_address) \
    X(g_dbus_connection_new_for_address_finish) \
    X(g_error_free) \
    X(g_free) \
    X(g_main_context_iteration) \
    X(g_main_context_new) \
    X(g_main_context_pop_thread_default) \
    X(g_main_context_push_thread_default) \
    X(g_main_context_unref) \
    X(g_object_ref) \
    X(g_object_unref) \
    X(g_source_attach) \
    X(g_source_destroy) \
    X(g_source_set_callback) \
    X(g_source_unref) \
    X(g_timeout_source_new) \
    X(g_unix_fd_list_steal_fds) \
    X(g_variant_get) \
    X(g_variant_new) \
    X(g_variant_unref)

constexpr char const* kGioLibrary = "libgio-2.0.so.0";

struct GioApi {
    QV_LIBRARY_SLOTS(QV_GIO_ENTRY_POINTS)
};

QV_LIBRARY_BINDER(bind_gio, GioApi, QV_GIO_ENTRY_POINTS)

// Nothing below calls gio_api() before inhibit_sleep has seen load_gio() succeed.
LibraryFunctions<GioApi> g_gio { kGioLibrary, bind_gio };

GioApi const& gio_api() { return *g_gio; }

Result<void> load_gio()
{
    QV_TRY(g_gio.load());
    return {};
}

// Everything the call made, released in one place whatever way it ends. The
// call runs its own main context on the calling thread, so it never touches
// the event loop and its limit holds for connecting and calling alike.
struct InhibitCall {
    GMainContext* context = gio_api().g_main_context_new();
    GCancellable* cancellable = gio_api().g_cancellable_new();
    GSource* timer = nullptr;
    GAsyncResult* result = nullptr;
    GDBusConnection* connection = nullptr;
    std::atomic<bool> timed_out { false };

    InhibitCall() { gio_api().g_main_context_push_thread_default(context); }
    ~InhibitCall()
    {
        if (result != nullptr)
            gio_api().g_object_unref(result);
        if (connection != nullptr)
            gio_api().g_object_unref(connection);
        if (timer != nullptr) {
            gio_api().g_source_destroy(timer);
            gio_api().g_source_unref(timer);
        }
        gio_api().g_object_unref(cancellable);
        gio_api().g_main_context_pop_thread_default(context);
        gio_api().g_main_context_unref(context);
    }
    InhibitCall(InhibitCall const&) = delete;
    InhibitCall& operator=(InhibitCall const&) = delete;

    // Runs the context until the step in flight has put its result here.
    GAsyncResult* await()
    {
        while (result == nullptr)
            gio_api().g_main_context_iteration(context, TRUE);
        return std::exchange(result, nullptr);
    }
};

// g_object_ref is also a macro that casts its result; the parentheses call
// the bound function itself.
void inhibit_store_result(GObject*, GAsyncResult* result, gpointer data)
{
    static_cast<InhibitCall*>(data)->result = static_cast<GAsyncResult*>((gio_api().g_object_ref)(result));
}

gboolean inhibit_time_up(gpointer data)
{
    auto* call = static_cast<InhibitCall*>(data);
    call->timed_out = true;
    gio_api().g_cancellable_cancel(call->cancellable);
    return G_SOURCE_REMOVE;
}

std::string inhibit_error_text(InhibitCall const& call, GError* error, std::chrono::milliseconds limit)
{
    std::string text = call.timed_out ? fmt::format("no answer within {} ms", limit.count())
                                      : std::string(error != nullptr ? error->message : "unknown error");
    if (error != nullptr)
        gio_api().g_error_free(error);
    return text;
}

} // namespace

Result<files::UniqueFd> inhibit_sleep(SleepInhibit const& inhibit, std::chrono::milliseconds limit,
    rt::CancellationToken const& cancel)
{
    if (auto loaded = load_gio(); !loaded)
        return std::unexpected("no system bus: GIO could not be loaded (" + loaded.error() + ")");
    InhibitCall call;
    call.timer = gio_api().g_timeout_source_new(static_cast<guint>(limit.count()));
    gio_api().g_source_set_callback(call.timer, inhibit_time_up, &call, nullptr);
    gio_api().g_source_attach(call.timer, call.context);
    // g_cancellable_cancel may come from any thread; the step in flight then
    // finishes on this thread's context with "Operation was cancelled".
    auto const registration = cancel.on_cancel([cancellable = call.cancellable] { gio_api().g_cancellable_cancel(cancellable); });

    GError* error = nullptr;
    gchar* address = gio_api().g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, call.cancellable, &error);
    if (address == nullptr)
        return std::unexpected("no system bus: " + inhibit_error_text(call, error, limit));
    auto const flags = static_cast<GDBusConnectionFlags>(
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    gio_api().g_dbus_connection_new_for_address(address, flags, nullptr, call.cancellable, inhibit_store_result, &call);
    gio_api().g_free(address);
    {
        GAsyncResult* connected = call.await();
        call.connection = gio_api().g_dbus_connection_new_for_address_finish(connected, &error);
        gio_api().g_object_unref(connected);
    }
    if (call.connection == nullptr)
        return std::unexpected("no system bus: " + inhibit_error_text(call, error, limit));

    gio_api().g_dbus_connection_call_with_unix_fd_list(call.connection, "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "Inhibit",
        gio_api().g_variant_new("(ssss)", inhibit.what.c_str(), inhibit.who.c_str(), inhibit.why.c_str(), inhibit.mode.c_str()),
        reinterpret_cast<GVariantType const*>("(h)"), G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(limit.count()), nullptr, call.cancellable,
        inhibit_store_result, &call);
    GUnixFDList* fd_list = nullptr;
    GVariant* reply = nullptr;
    {
        GAsyncResult* answered = call.await();
        reply = gio_api().g_dbus_connection_call_with_unix_fd_list_finish(call.connection, &fd_list, answered, &error);
        gio_api().g_object_unref(answered);
    }
    if (reply == nullptr)
        return std::unexpected("logind refused the hold: " + inhibit_error_text(call, error, limit));
    gint32 index = -1;
    gio_api().g_variant_get(reply, "(h)", &index);
    gio_api().g_variant_unref(reply);
    // The list keeps its own copies of the descriptors: take them out of it,
    // or its copy would hold the block after ours is closed.
    gint count = 0;
    gint* stolen = fd_list != nullptr ? gio_api().g_unix_fd_list_steal_fds(fd_list, &count) : nullptr;
    if (fd_list != nullptr)
        gio_api().g_object_unref(fd_list);
    files::UniqueFd hold;
    for (gint i = 0; i < count; ++i) {
        if (i == index)
            hold = files::UniqueFd(stolen[i]);
        else
            ::close(stolen[i]);
    }
    gio_api().g_free(stolen);
    if (hold.get() < 0)
        return std::unexpected(std::string("logind refused the hold: the answer carried no descriptor"));
    return hold;
}

} // namespace quorval::platform
