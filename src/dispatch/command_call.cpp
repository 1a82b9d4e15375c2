#include "dispatch/command_call.h"

#include "base/check.h"

#include <charconv>
#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"

namespace quorval {

CommandCall::CommandCall(shell::Shell& app, CommandSpec const& spec, shell::IpcRequest request)
    : m_app(&app)
    , m_spec(&spec)
    , m_request(std::move(request))
{
}

std::string CommandCall::wrap_error(std::string_view key, std::string_view reason) const
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, m_spec->name, reason);
}

// A body that reads a key its row does not list is a programming error: the
// row is what a command without a body reads, so the two would answer the
// same call differently.
static void assert_listed(CommandSpec const& spec, std::string_view key)
{
    QV_CHECK(spec.lists_key(key), "a command body read a key its row does not list");
}

Result<Json const*> CommandCall::required_value(std::string_view key) const
{
    assert_listed(*m_spec, key);
    auto const* json = std::get_if<Json>(&m_request.payload);
    if (json == nullptr) {
        return std::unexpected(wrap_error(key,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", m_spec->name, key)));
    }
    // The payload may name a key twice; like a JSON map, the last one counts.
    if (auto const* value = json::find_member(*json, key))
        return value;
    return std::unexpected(wrap_error(key, fmt::format("command {} missing required key {}", m_spec->name, key)));
}

Result<Json const*> CommandCall::optional_value(std::string_view key) const
{
    assert_listed(*m_spec, key);
    auto const* json = std::get_if<Json>(&m_request.payload);
    if (json == nullptr) {
        return std::unexpected(wrap_error(key,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", m_spec->name, key)));
    }
    auto const* value = json::find_member(*json, key);
    if (value == nullptr || value->is_null())
        return nullptr;
    return value;
}

static void log_scope_refusal(CommandSpec const& spec, std::string_view key, std::string const& reason)
{
    log::warn("orvantis_lib::ipc_guard", "refused a path outside its scope",
        { { "command", spec.name }, { "key", key }, { "reason", reason } });
}

// Checks one value of a key with `scope`: a text, or each text of a list. An
// EachBelowOpenRoot list loses the entries that fail instead of failing.
static Result<void> check_scoped_value(CommandSpec const& spec, std::string_view key, Json& value, PathScope scope,
    universe::PathScopeContext const& context, ConfinedPaths& confined)
{
    // A list scope on a lone text: the body's reading refuses the type.
    if (value.is_string() && scope == PathScope::EachBelowOpenRoot)
        return {};
    // A root that may be left out is read trimmed, and blank text means no
    // universe. It is trimmed here, so the body reads the text that was checked.
    if (value.is_string() && scope == PathScope::OpenRootOrEmpty) {
        auto const& text = value.get_ref<std::string const&>();
        if (auto const trimmed = trim_unicode_white_space(text); trimmed.size() != text.size())
            value = std::string(trimmed);
    }
    if (value.is_string()) {
        QV_TRY(universe::check_path_scope(key, value.get_ref<std::string const&>(), scope, context));
        confined.emplace_back(key, value.get_ref<std::string const&>());
        return {};
    }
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
        if (!item.is_string())
            continue;
        QV_TRY(universe::check_path_scope(key, item.get_ref<std::string const&>(), scope, context));
        confined.emplace_back(key, item.get_ref<std::string const&>());
    }
    return {};
}

// Every key inside an argument's value that the row gives a scope, at any depth.
static Result<void> check_inner_paths(CommandSpec const& spec, ParamSpec const& param, Json& value,
    universe::PathScopeContext const& context, ConfinedPaths& confined, int depth = 0)
{
    // Deeper than any record a command reads; the reader refuses such input too.
    if (depth > 64)
        return std::unexpected(fmt::format("invalid args `{}` for command `{}`: the value is nested too deeply", param.key, spec.name));
    if (value.is_object()) {
        for (auto& [key, inner] : value.items()) {
            auto const scope = param.inner_scope(key);
            if (scope != PathScope::None)
                QV_TRY(check_scoped_value(spec, key, inner, scope, context, confined));
            else
                QV_TRY(check_inner_paths(spec, param, inner, context, confined, depth + 1));
        }
    } else if (value.is_array()) {
        for (auto& item : value)
            QV_TRY(check_inner_paths(spec, param, item, context, confined, depth + 1));
    }
    return {};
}

std::optional<std::string> CommandCall::confine_paths()
{
    auto* json = std::get_if<Json>(&m_request.payload);
    if (m_scopes == nullptr || json == nullptr || !json->is_object())
        return std::nullopt;
    auto const& spec = *m_spec;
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
                ? check_scoped_value(spec, param.key, value, param.scope, *m_scopes, m_confined)
                : check_inner_paths(spec, param, value, *m_scopes, m_confined);
            if (!checked) {
                log_scope_refusal(spec, param.key, checked.error());
                return std::move(checked).error();
            }
        }
    }
    return std::nullopt;
}

ArgumentCheckScope::PathCheck CommandCall::path_check(std::string_view key) const
{
    ParamSpec const* param = nullptr;
    for (auto const& candidate : m_spec->params()) {
        if (candidate.key == key)
            param = &candidate;
    }
    return [this, param](std::string_view inner, std::string_view text) -> std::optional<std::string> {
        auto const scope = param ? param->inner_scope(inner) : PathScope::None;
        if (scope == PathScope::None)
            return fmt::format("`{}` is a path this command does not take", inner);
        // What the dispatcher checked by its key needs no second look at the
        // file system; a record's array form reaches here unchecked.
        auto const seen = std::find_if(m_confined.begin(), m_confined.end(),
            [&](auto const& confined) { return confined.first == inner && confined.second == text; });
        if (!m_scopes || seen != m_confined.end())
            return std::nullopt;
        auto checked = universe::check_path_scope(inner, text, scope, *m_scopes);
        if (!checked)
            return std::move(checked).error();
        return std::nullopt;
    };
}

Result<shell::ChannelSender> CommandCall::channel(std::string_view key) const
{
    auto text = QV_TRY(arg<std::string>(key));
    static constexpr std::string_view kPrefix = "__CHANNEL__:";
    std::uint32_t id = 0;
    bool valid = text.starts_with(kPrefix);
    if (valid) {
        auto const* first = text.data() + kPrefix.size();
        auto const* last = text.data() + text.size();
        auto [end, ec] = std::from_chars(first, last, id);
        valid = ec == std::errc() && end == last && first != last;
    }
    if (!valid)
        return std::unexpected(fmt::format("invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format", text));
    return m_app->channel(m_request.webview_label, id);
}

} // namespace quorval
