// The named commands the front end can invoke: for each, how it runs and the
// keys it reads from the call's JSON object. The rows are in commands.def.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorval {

enum class RunMode : std::uint8_t { Sync, Task };

enum class ParamKind : std::uint8_t {
    Required, // read from the payload object under its key
    Optional, // absent or null: not given
    Channel,  // "__CHANNEL__:<id>" naming a channel the page created
    Raw,      // the payload bytes and headers as they came
};

struct ParamSpec {
    std::string_view key;
    ParamKind kind;
};

struct CommandSpec {
    std::string_view name;
    RunMode mode;
    std::uint8_t param_count;
    std::array<ParamSpec, 5> param_storage;

    std::span<ParamSpec const> params() const { return { param_storage.data(), param_count }; }
    /// Whether the row lists `key` (Raw rows list none).
    bool lists_key(std::string_view key) const;
};

/// One command, named as the front end names it: CommandId::fs_read_text.
enum class CommandId : std::uint16_t {
#define QV_COMMAND(name, ...) name,
#include "dispatch/commands.def"
#undef QV_COMMAND
};

inline constexpr std::size_t kCommandCount = 0
#define QV_COMMAND(...) +1
#include "dispatch/commands.def"
#undef QV_COMMAND
    ;

/// Every command, in the order of commands.def (the order of CommandId).
std::span<CommandSpec const> all_commands();

/// The row of one command.
CommandSpec const& command_spec(CommandId id);

/// Finds a command by its exact, case-sensitive name without allocating.
/// Returns its index in all_commands(), or -1.
int find_command(std::string_view name);

} // namespace quorval
