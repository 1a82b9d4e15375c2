#include "platform/sleep_inhibitor.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <atomic>

namespace quorval::platform {

namespace {

// Everything the call made, released in one place whatever way it ends. The
// call runs its own main context on the calling thread, so it never touches
// the event loop and its limit holds for connecting and calling alike.
struct InhibitCall {
    GMainContext* context = g_main_context_new();
    GCancellable* cancellable = g_cancellable_new();
    GSource* timer = nullptr;
    GAsyncResult* result = nullptr;
    GDBusConnection* connection = nullptr;
    std::atomic<bool> timed_out { false };

    InhibitCall() { g_main_context_push_thread_default(context); }
    ~InhibitCall()
    {
        if (result != nullptr)
            g_object_unref(result);
        if (connection != nullptr)
            g_object_unref(connection);
        if (timer != nullptr) {
            g_source_destroy(timer);
            g_source_unref(timer);
        }
        g_object_unref(cancellable);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
    InhibitCall(InhibitCall const&) = delete;
    InhibitCall& operator=(InhibitCall const&) = delete;

    // Runs the context until the step in flight has put its result here.
    GAsyncResult* await()
    {
        while (result == nullptr)
            g_main_context_iteration(context, TRUE);
        return std::exchange(result, nullptr);
    }
};

void inhibit_store_result(GObject*, GAsyncResult* result, gpointer data)
{
    static_cast<InhibitCall*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean inhibit_time_up(gpointer data)
{
    auto* call = static_cast<InhibitCall*>(data);
    call->timed_out = true;
    g_cancellable_cancel(call->cancellable);
    return G_SOURCE_REMOVE;
}

std::string inhibit_error_text(InhibitCall const& call, GError* error, std::chrono::milliseconds limit)
{
    std::string text = call.timed_out ? fmt::format("no answer within {} ms", limit.count())
                                      : std::string(error != nullptr ? error->message : "unknown error");
    if (error != nullptr)
        g_error_free(error);
    return text;
}

} // namespace

Result<files::UniqueFd> inhibit_sleep(SleepInhibit const& inhibit, std::chrono::milliseconds limit,
    rt::CancellationToken const& cancel)
{
    InhibitCall call;
    call.timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(call.timer, inhibit_time_up, &call, nullptr);
    g_source_attach(call.timer, call.context);
    // g_cancellable_cancel may come from any thread; the step in flight then
    // finishes on this thread's context with "Operation was cancelled".
    auto const registration = cancel.on_cancel([cancellable = call.cancellable] { g_cancellable_cancel(cancellable); });

    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, call.cancellable, &error);
    if (address == nullptr)
        return std::unexpected("no system bus: " + inhibit_error_text(call, error, limit));
    auto const flags = static_cast<GDBusConnectionFlags>(
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    g_dbus_connection_new_for_address(address, flags, nullptr, call.cancellable, inhibit_store_result, &call);
    g_free(address);
    {
        GAsyncResult* connected = call.await();
        call.connection = g_dbus_connection_new_for_address_finish(connected, &error);
        g_object_unref(connected);
    }
    if (call.connection == nullptr)
        return std::unexpected("no system bus: " + inhibit_error_text(call, error, limit));

    g_dbus_connection_call_with_unix_fd_list(call.connection, "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", inhibit.what.c_str(), inhibit.who.c_str(), inhibit.why.c_str(), inhibit.mode.c_str()),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(limit.count()), nullptr, call.cancellable,
        inhibit_store_result, &call);
    GUnixFDList* fd_list = nullptr;
    GVariant* reply = nullptr;
    {
        GAsyncResult* answered = call.await();
        reply = g_dbus_connection_call_with_unix_fd_list_finish(call.connection, &fd_list, answered, &error);
        g_object_unref(answered);
    }
    if (reply == nullptr)
        return std::unexpected("logind refused the hold: " + inhibit_error_text(call, error, limit));
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    // The list keeps its own copies of the descriptors: take them out of it,
    // or its copy would hold the block after ours is closed.
    gint count = 0;
    gint* stolen = fd_list != nullptr ? g_unix_fd_list_steal_fds(fd_list, &count) : nullptr;
    if (fd_list != nullptr)
        g_object_unref(fd_list);
    files::UniqueFd hold;
    for (gint i = 0; i < count; ++i) {
        if (i == index)
            hold = files::UniqueFd(stolen[i]);
        else
            ::close(stolen[i]);
    }
    g_free(stolen);
    if (hold.get() < 0)
        return std::unexpected(std::string("logind refused the hold: the answer carried no descriptor"));
    return hold;
}

} // namespace quorval::platform
