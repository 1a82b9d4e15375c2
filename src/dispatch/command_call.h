// What a command's handler receives: its arguments, read from the call in the
// order the handler asks for them, and the things the shell supplies.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "dispatch/command_table.h"
#include "shell/ipc.h"
#include "shell/shell.h"

namespace quorval {

/// A command's answer: its JSON value, or its failure value (a sentence for
/// most commands, a record for the families that define one).
using Reply = std::expected<Json, Json>;

/// Path texts already checked against their scope, by key.
using ConfinedPaths = std::vector<std::pair<std::string, std::string>>;

class CommandCall {
public:
    CommandCall(shell::Shell& app, CommandSpec const& spec, shell::IpcRequest request);

    CommandSpec const& spec() const { return *m_spec; }
    shell::Shell& app() const { return *m_app; }
    /// The application window whose page made the call.
    std::string const& window_label() const { return m_request.window_label; }
    std::string const& webview_label() const { return m_request.webview_label; }
    shell::Payload const& payload() const { return m_request.payload; }
    /// What the row's path scopes are checked against while arguments are read.
    void set_path_scopes(std::shared_ptr<universe::PathScopeContext const> scopes) { m_scopes = std::move(scopes); }
    /// Checks every path the row gives a scope against it, before the body
    /// runs: nothing when all pass, else the refusal to answer. An
    /// EachBelowOpenRoot list loses the entries that fail instead.
    [[nodiscard]] std::optional<std::string> confine_paths();
    shell::Headers const& headers() const { return m_request.headers; }

    /// The value under a required key; failures come wrapped as
    /// "invalid args `key` for command `name`: reason".
    [[nodiscard]] Result<Json const*> required_value(std::string_view key) const;
    /// The value under an optional key; nullptr when absent or null.
    [[nodiscard]] Result<Json const*> optional_value(std::string_view key) const;
    /// Binds the channel named under `key` to the calling page. A text that is
    /// not "__CHANNEL__:<id>" fails with its own message, not wrapped.
    [[nodiscard]] Result<shell::ChannelSender> channel(std::string_view key) const;

    template <class T>
    [[nodiscard]] Result<T> arg(std::string_view key) const
    {
        Json const* value = QV_TRY(required_value(key));
        auto const declared = path_check(key);
        ArgumentCheckScope const checking(declared);
        auto decoded = json::decode<T>(*value);
        if (!decoded.has_value())
            return std::unexpected(wrap_error(key, decoded.error()));
        return std::move(decoded).value();
    }

    template <class T>
    [[nodiscard]] Result<std::optional<T>> optional_arg(std::string_view key) const
    {
        Json const* value = QV_TRY(optional_value(key));
        if (value == nullptr)
            return std::optional<T> {};
        auto const declared = path_check(key);
        ArgumentCheckScope const checking(declared);
        auto decoded = json::decode<T>(*value);
        if (!decoded.has_value())
            return std::unexpected(wrap_error(key, decoded.error()));
        return std::optional<T>(std::move(decoded).value());
    }

    /// The value under a required key read by `decode`, a callable
    /// `Result<T>(Json const&)` (a record's own reader), with its paths and ids
    /// checked as `arg` checks them; failures come wrapped as `arg` wraps them.
    template <class Decode>
    [[nodiscard]] auto arg_read_by(std::string_view key, Decode&& decode) const
        -> Result<typename std::invoke_result_t<Decode, Json const&>::value_type>
    {
        Json const* value = QV_TRY(required_value(key));
        auto const declared = path_check(key);
        ArgumentCheckScope const checking(declared);
        auto decoded = decode(*value);
        if (!decoded.has_value())
            return std::unexpected(wrap_error(key, decoded.error()));
        return std::move(decoded).value();
    }

    template <class T>
    T& state() const { return m_app->state<T>(); }

    /// "invalid args `key` for command `name`: reason"
    std::string wrap_error(std::string_view key, std::string_view reason) const;

private:
    /// Checks a path key inside the value of `key` against the scope its row
    /// gives it (the dispatcher has already checked the keys it could see by
    /// name; this also covers a record's array form); a key the row gives no
    /// scope is refused.
    ArgumentCheckScope::PathCheck path_check(std::string_view key) const;

    shell::Shell* m_app;
    CommandSpec const* m_spec;
    shell::IpcRequest m_request;
    std::shared_ptr<universe::PathScopeContext const> m_scopes;
    /// The (key, text) pairs confine_paths() passed.
    ConfinedPaths m_confined;
};

} // namespace quorval
