/*
 * Screens calls by webview label, looks the command up by name and runs its body, in place for
 * Sync rows and on the runtime for the others. Bodies are bound by name, and the position
 * find_command returns ties together the name, the table row and the slot in m_entries. A call
 * with an unknown name is left unanswered and reported to the caller as false.
 */
#include "dispatcher.h"

#include <atomic>
#include <exception>
#include <fmt/format.h>

#include "base/log.h"
#include "base/runtime.h"

namespace quorval {

static constexpr std::string_view kEmbeddedRefusal = "app commands aren't available in embedded webviews";

bool is_app_window_label(std::string_view label)
{
    if (label == "main" || label == "quick-entry")
        return true;
    static constexpr std::string_view kPrefix = "main-";
    // Requires at least one character after the prefix: "main-" has 5 bytes and fails here, while
    // "main-7" goes on to the digit check.
    if (label.size() <= kPrefix.size() || !label.starts_with(kPrefix))
        return false;
    for (char c : label.substr(kPrefix.size())) {
        // Compared as a range so that only ASCII digits count, whatever the locale.
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

Dispatcher::Dispatcher(rt::Runtime& runtime)
    : m_runtime(&runtime)
{
}

static int index_of(std::string_view name)
{
    int const index = find_command(name);
    if (index < 0)
        std::terminate(); // A body for a command the table does not have is a programming error.
    return index;
}

void Dispatcher::set_handler(std::string_view name, CommandHandler handler)
{
    // Both slots are written, so binding a name again replaces its earlier body of either kind.
    m_entries[index_of(name)] = Entry { std::move(handler), {} };
}

void Dispatcher::set_async_handler(std::string_view name, AsyncCommandHandler handler)
{
    m_entries[index_of(name)] = Entry { {}, std::move(handler) };
}

bool Dispatcher::invoke(shell::Shell& app, shell::IpcRequest&& request)
{
    if (is_app_window_label(request.webview_label))
        return dispatch(app, std::move(request));

    // Embedded views can show any page; one warning per process is enough to
    // notice a page that keeps trying.
    if (!m_refused_once.exchange(true)) {
        log::warn("orvantis_lib::ipc_guard", "refused an app command from an embedded webview",
            { { "webview", request.webview_label }, { "command", request.command } });
    }
    request.responder.reject(Json(std::string(kEmbeddedRefusal)));
    // Reports the call as handled, since the responder has already been given the refusal.
    return true;
}

// Reads every key the table lists, in order, so a command that has no body yet
// still answers argument failures exactly as its real body will.
static Reply not_available(CommandCall& call)
{
    for (auto const& param : call.spec().params()) {
        switch (param.kind) {
        case ParamKind::Required:
            QV_TRY(call.required_value(param.key));
            break;
        case ParamKind::Optional:
            QV_TRY(call.optional_value(param.key));
            break;
        case ParamKind::Channel:
            QV_TRY(call.channel(param.key));
            break;
        case ParamKind::Raw:
            break;
        }
    }
    // Reached once the listed arguments have been read without failure, so a bad argument is
    // reported in preference to the missing body.
    return std::unexpected(Json(fmt::format("Command {} is not available in this build yet.", call.spec().name)));
}

static Reply run_guarded(CommandHandler const& handler, CommandCall& call)
{
    // A failure inside one command ends that command with an error; it must
    // not take the process or the event loop down.
    try {
        // The choice is made inside the try block, so an exception from not_available becomes an
        // error reply as well.
        return handler ? handler(call) : not_available(call);
    } catch (std::exception const& e) {
        log::error("orvantis_lib::dispatch", "command failed unexpectedly",
            { { "command", call.spec().name }, { "error", e.what() } });
        return std::unexpected(Json(fmt::format("Command {} failed unexpectedly: {}", call.spec().name, e.what())));
    } catch (...) {
        log::error("orvantis_lib::dispatch", "command failed unexpectedly", { { "command", call.spec().name } });
        return std::unexpected(Json(fmt::format("Command {} failed unexpectedly.", call.spec().name)));
    }
}

static void answer(shell::Responder& responder, Reply reply)
{
    if (reply.has_value())
        responder.resolve(std::move(reply).value());
    else
        responder.reject(std::move(reply).error());
}

bool Dispatcher::dispatch(shell::Shell& app, shell::IpcRequest&& request)
{
    int const index = find_command(request.command);
    // Nothing has been moved out of the request yet, so the caller still holds it whole.
    if (index < 0)
        return false;
    auto const& spec = all_commands()[index];
    if (spec.mode == RunMode::Sync) {
        // Taken before the move below, which hands the request over to the call, because the reply
        // needs a responder afterwards.
        auto responder = request.responder;
        CommandCall call(app, spec, std::move(request));
        answer(responder, run_guarded(m_entries[index].handler, call));
        return true;
    }
    run_task(app, index, std::move(request));
    return true;
}

void Dispatcher::run_task(shell::Shell& app, int index, shell::IpcRequest&& request)
{
    auto const& spec = all_commands()[index];
    auto responder = request.responder;
    // Held by a shared pointer because the queued work can outlast this function's stack frame.
    auto call = std::make_shared<CommandCall>(app, spec, std::move(request));
    Entry const& entry = m_entries[index];
    if (entry.async_handler) {
        m_runtime->spawn([call, responder, handler = entry.async_handler]() mutable {
            try {
                handler(*call, [responder](Reply reply) mutable { answer(responder, std::move(reply)); });
            } catch (std::exception const& e) {
                answer(responder, std::unexpected(Json(fmt::format("Command {} failed unexpectedly: {}", call->spec().name, e.what()))));
            }
        });
        return;
    }
    // Reached with a plain body or with none. run_guarded deals with an empty handler by replying
    // that the command isn't available.
    m_runtime->spawn_blocking([call, responder, handler = entry.handler]() mutable {
        answer(responder, run_guarded(handler, *call));
    });
}

} // namespace quorval
