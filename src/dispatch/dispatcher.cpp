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
    if (label.size() <= kPrefix.size() || !label.starts_with(kPrefix))
        return false;
    for (char c : label.substr(kPrefix.size())) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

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
    m_scopes = std::make_shared<universe::PathScopeContext const>(std::move(context));
}

void Dispatcher::set_handler(CommandId id, CommandHandler handler)
{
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

static void log_scope_refusal(CommandSpec const& spec, std::string_view key, std::string const& reason)
{
    log::warn("orvantis_lib::ipc_guard", "refused a path outside its scope",
        { { "command", spec.name }, { "key", key }, { "reason", reason } });
}

// Checks one value of a key with `scope`: a text, or each text of a list. An
// EachBelowOpenRoot list loses the entries that fail instead of failing.
static Result<void> check_scoped_value(CommandSpec const& spec, std::string_view key, Json& value, PathScope scope,
    universe::PathScopeContext const& context)
{
    // A list scope on a lone text: the body's reading refuses the type.
    if (value.is_string() && scope == PathScope::EachBelowOpenRoot)
        return {};
    if (value.is_string())
        return universe::check_path_scope(key, value.get_ref<std::string const&>(), scope, context);
    if (!value.is_array())
        return {}; // The body's decoding says what the value should have been.
    if (scope == PathScope::EachBelowOpenRoot) {
        Json kept = Json::array();
        for (auto& item : value) {
            if (!item.is_string()) {
                kept.push_back(std::move(item));
                continue;
            }
            if (auto checked = universe::check_path_scope(key, item.get_ref<std::string const&>(), scope, context))
                kept.push_back(std::move(item));
            else
                log_scope_refusal(spec, key, checked.error());
        }
        value = std::move(kept);
        return {};
    }
    for (auto const& item : value) {
        if (item.is_string())
            QV_TRY(universe::check_path_scope(key, item.get_ref<std::string const&>(), scope, context));
    }
    return {};
}

// Every key inside an argument's value that the row gives a scope, at any depth.
static Result<void> check_inner_paths(CommandSpec const& spec, ParamSpec const& param, Json& value,
    universe::PathScopeContext const& context, int depth = 0)
{
    // Deeper than any record a command reads; the reader refuses such input too.
    if (depth > 64)
        return std::unexpected(fmt::format("invalid args `{}` for command `{}`: the value is nested too deeply", param.key, spec.name));
    if (value.is_object()) {
        for (auto& [key, inner] : value.items()) {
            auto const scope = param.inner_scope(key);
            if (scope != PathScope::None)
                QV_TRY(check_scoped_value(spec, key, inner, scope, context));
            else
                QV_TRY(check_inner_paths(spec, param, inner, context, depth + 1));
        }
    } else if (value.is_array()) {
        for (auto& item : value)
            QV_TRY(check_inner_paths(spec, param, item, context, depth + 1));
    }
    return {};
}

// Every path the row gives a scope is checked against it before the body
// runs, so no body can see a path it may not use. Runs where the body runs:
// the checks look at the file system.
static std::optional<std::string> scope_fault(CommandSpec const& spec, shell::Payload& payload,
    universe::PathScopeContext const& context)
{
    auto* json = std::get_if<Json>(&payload);
    if (json == nullptr || !json->is_object())
        return std::nullopt;
    for (auto const& param : spec.params()) {
        if (param.kind != ParamKind::Required && param.kind != ParamKind::Optional)
            continue;
        if (param.scope == PathScope::None && param.inner().empty())
            continue;
        // Every member of that name: a payload may hold a key twice, and
        // whichever one a body reads has been checked.
        for (auto& [key, value] : json->items()) {
            if (key != param.key || value.is_null())
                continue;
            auto checked = param.scope != PathScope::None
                ? check_scoped_value(spec, param.key, value, param.scope, context)
                : check_inner_paths(spec, param, value, context);
            if (!checked) {
                log_scope_refusal(spec, param.key, checked.error());
                return std::move(checked).error();
            }
        }
    }
    return std::nullopt;
}

bool Dispatcher::dispatch(shell::Shell& app, shell::IpcRequest&& request)
{
    int const index = find_command(request.command);
    if (index < 0)
        return false;
    auto const& spec = all_commands()[index];
    if (auto fault = argument_fault(spec, request.payload)) {
        request.responder.reject(Json(std::move(*fault)));
        return true;
    }
    if (spec.mode == RunMode::Sync) {
        auto responder = request.responder;
        if (auto fault = scope_fault(spec, request.payload, *m_scopes)) {
            responder.reject(Json(std::move(*fault)));
            return true;
        }
        CommandCall call(app, spec, std::move(request));
        call.set_path_scopes(m_scopes);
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
    auto call = std::make_shared<CommandCall>(app, spec, std::move(request));
    call->set_path_scopes(m_scopes);
    Entry const& entry = m_entries[index];
    if (entry.async_handler) {
        m_runtime->spawn([call, responder, handler = entry.async_handler, scopes = m_scopes]() mutable {
            if (auto fault = scope_fault(call->spec(), call->mutable_payload(), *scopes)) {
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
            if (auto failure = failure_of(call->spec().name, [&] { handler(*call, done); }))
                once->answer(std::unexpected(std::move(*failure)));
        });
        return;
    }
    m_runtime->spawn_blocking([call, responder, handler = entry.handler, scopes = m_scopes]() mutable {
        if (auto fault = scope_fault(call->spec(), call->mutable_payload(), *scopes)) {
            responder.reject(Json(std::move(*fault)));
            return;
        }
        answer(responder, run_guarded(handler, *call));
    });
}

} // namespace quorval
