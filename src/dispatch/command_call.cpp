#include "dispatch/command_call.h"

#include "base/check.h"

#include <charconv>
#include <fmt/format.h>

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

ArgumentCheckScope::PathCheck CommandCall::path_check(std::string_view key) const
{
    ParamSpec const* param = nullptr;
    for (auto const& candidate : m_spec->params()) {
        if (candidate.key == key)
            param = &candidate;
    }
    return [param, scopes = m_scopes](std::string_view inner, std::string_view text) -> std::optional<std::string> {
        auto const scope = param ? param->inner_scope(inner) : PathScope::None;
        if (scope == PathScope::None)
            return fmt::format("`{}` is a path this command does not take", inner);
        if (!scopes)
            return std::nullopt;
        auto checked = universe::check_path_scope(inner, text, scope, *scopes);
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
