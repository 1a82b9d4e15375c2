/*
 * Takes an IPC call from the shell, turns away webviews that aren't application windows, finds the
 * command's row, checks the arguments and runs the installed body. The index from find_command
 * selects both the row and the entry in m_entries. Sync commands are answered before dispatch
 * returns, while tasks share ownership of the call and answer later through a copied responder. A
 * task takes its body when it is queued, so bodies need to be installed before calls arrive.
 */
#include "dispatch/dispatcher.h"

#include <atomic>
#include <exception>
#include <fmt/format.h>

#include "base/answer_once.h"
#include "base/log.h"
#include "base/path_text.h"
#include "base/runtime.h"
#include "platform/app_dirs.h"

namespace quorval {

static constexpr std::string_view kEmbeddedRefusal = "app commands aren't available in embedded webviews";

bool is_app_window_label(std::string_view label)
{
    if (label == "main" || label == "quick-entry")
        return true;
    static constexpr std::string_view kPrefix = "main-";
    // The size test turns away a bare "main-", which would otherwise pass the loop below without a
    // single digit. "main-12" is accepted, "main-1a" is not.
    if (label.size() <= kPrefix.size() || !label.starts_with(kPrefix))
        return false;
    for (char c : label.substr(kPrefix.size())) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Starts with a context in which no root counts as open, so m_scopes already points to one when
// the first call receives it.
Dispatcher::Dispatcher(rt::Runtime& runtime)
    : m_runtime(&runtime)
    , m_scopes(std::make_shared<universe::PathScopeContext const>(universe::PathScopeContext {
          .is_open_root = [](std::string_view) { return false; },
          .env = platform::user_environment(),
      }))
{
}

void Dispatcher::set_path_scope_context(universe::PathScopeContext context)
{
    // Puts a new immutable object in place instead of changing the old one, so whoever still
    // shares the earlier context sees no change in the middle of a call.
    m_scopes = std::make_shared<universe::PathScopeContext const>(std::move(context));
}

void Dispatcher::set_handler(CommandId id, CommandHandler handler)
{
    // has_handler looks at both slots, so a plain body and an async body for the same command also
    // clash.
    if (has_handler(id)) {
        log::error("orvantis_lib::dispatch", "command bound twice", { { "command", command_spec(id).name } });
        std::terminate();
    }
    replace_handler(id, std::move(handler));
}

void Dispatcher::set_async_handler(CommandId id, AsyncCommandHandler handler)
{
    if (has_handler(id)) {
        log::error("orvantis_lib::dispatch", "command bound twice", { { "command", command_spec(id).name } });
        std::terminate();
    }
    replace_async_handler(id, std::move(handler));
}

void Dispatcher::replace_handler(CommandId id, CommandHandler handler)
{
    // Writing the whole entry empties the other slot, so at most one kind of body is set. An async
    // body left behind would still be preferred by run_task.
    m_entries[static_cast<std::size_t>(id)] = Entry { std::move(handler), {} };
}

void Dispatcher::replace_async_handler(CommandId id, AsyncCommandHandler handler)
{
    m_entries[static_cast<std::size_t>(id)] = Entry { {}, std::move(handler) };
}

bool Dispatcher::has_handler(CommandId id) const
{
    auto const& entry = m_entries[static_cast<std::size_t>(id)];
    return entry.handler || entry.async_handler;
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
    // True means the call has been answered, here with a refusal, so the shell doesn't add its own
    // "not found" answer.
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
    return std::unexpected(Json(fmt::format("Command {} is not available in this build yet.", call.spec().name)));
}

// Runs `body`. A failure inside one command ends that command with an error
// (logged, as every unexpected failure is); it must not take the process or
// the event loop down.
template <class Body>
static std::optional<Json> failure_of(std::string_view command, Body&& body)
{
    try {
        body();
        return std::nullopt;
    } catch (std::exception const& e) {
        log::error("orvantis_lib::dispatch", "command failed unexpectedly", { { "command", command }, { "error", e.what() } });
        return Json(fmt::format("Command {} failed unexpectedly: {}", command, e.what()));
    } catch (...) {
        log::error("orvantis_lib::dispatch", "command failed unexpectedly", { { "command", command } });
        return Json(fmt::format("Command {} failed unexpectedly.", command));
    }
}

static Reply run_guarded(CommandHandler const& handler, CommandCall& call)
{
    // The body writes its reply into this outer variable because failure_of returns only the
    // failure. If the body throws, the variable is not used.
    Reply reply;
    if (auto failure = failure_of(call.spec().name, [&] { reply = handler ? handler(call) : not_available(call); }))
        return std::unexpected(std::move(*failure));
    return reply;
}

static void answer(shell::Responder& responder, Reply reply)
{
    if (reply.has_value())
        responder.resolve(std::move(reply).value());
    else
        responder.reject(std::move(reply).error());
}

// Every path and id of a call passes its checks here, before any body runs,
// so no command can see a path that a system call would read otherwise.
static std::optional<std::string> argument_fault(CommandSpec const& spec, shell::Payload const& payload)
{
    auto const* json = std::get_if<Json>(&payload);
    if (json == nullptr)
        return std::nullopt;
    auto fault = find_argument_fault(*json);
    if (!fault)
        return std::nullopt;
    return fmt::format("invalid args `{}` for command `{}`: {}", fault->top_key, spec.name, fault->reason);
}

bool Dispatcher::dispatch(shell::Shell& app, shell::IpcRequest&& request)
{
    int const index = find_command(request.command);
    if (index < 0)
        return false;
    auto const& spec = all_commands()[index];
    // Comes before the choice of run mode, so a call with a faulty argument is rejected at once
    // and no task is queued for it.
    if (auto fault = argument_fault(spec, request.payload)) {
        request.responder.reject(Json(std::move(*fault)));
        return true;
    }
    if (spec.mode == RunMode::Sync) {
        // Copied first because the request is moved into the call on the next line, and the answer
        // still has to be sent after that.
        auto responder = request.responder;
        CommandCall call(app, spec, std::move(request));
        call.set_path_scopes(m_scopes);
        if (auto fault = call.confine_paths()) {
            responder.reject(Json(std::move(*fault)));
            return true;
        }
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
    // Shared ownership keeps the call alive after dispatch has returned, until the queued work has
    // let go of it.
    auto call = std::make_shared<CommandCall>(app, spec, std::move(request));
    call->set_path_scopes(m_scopes);
    Entry const& entry = m_entries[index];
    if (entry.async_handler) {
        // The lambda holds its own copy of the body, so replacing the entry later doesn't affect a
        // task already queued.
        m_runtime->spawn([call, responder, handler = entry.async_handler]() mutable {
            if (auto fault = call->confine_paths()) {
                responder.reject(Json(std::move(*fault)));
                return;
            }
            // The first answer counts, and a body that lets go of its `done`
            // without calling it still answers, so the page never waits forever.
            auto once = std::make_shared<AnswerOnce<Reply>>(
                [responder](Reply reply) mutable { answer(responder, std::move(reply)); },
                [command = call->spec().name] {
                    log::error("orvantis_lib::dispatch", "command ended without an answer", { { "command", command } });
                    return Reply(std::unexpected(Json(fmt::format("Command {} ended without an answer.", command))));
                });
            auto done = [once](Reply reply) { once->answer(std::move(reply)); };
            // The async body takes the call by value, so it has its own copy and may finish after
            // this lambda has ended. If it throws after it has already answered, the failure is
            // still logged but `once` keeps the first answer.
            if (auto failure = failure_of(call->spec().name, [&] { handler(*call, done); }))
                once->answer(std::unexpected(std::move(*failure)));
        });
        return;
    }
    // A task command with no body at all also comes here, and its empty handler makes run_guarded
    // reply through not_available.
    m_runtime->spawn_blocking([call, responder, handler = entry.handler]() mutable {
        if (auto fault = call->confine_paths()) {
            responder.reject(Json(std::move(*fault)));
            return;
        }
        answer(responder, run_guarded(handler, *call));
    });
}

} // namespace quorval
