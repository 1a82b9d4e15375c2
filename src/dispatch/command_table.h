// The named commands the front end can invoke: for each, how it runs and the
// keys it reads from the call's JSON object. Each area keeps its rows in its
// own folder (src/commands/<area>/commands.def), beside its bodies and its
// registration; dispatch/area_rows.def, written by the build from
// areas/areas.def, includes them all in that list's order, with QV_AREA
// naming the area of the rows that follow. Its includer defines QV_COMMAND
// (and the QV_REQUIRED, QV_OPTIONAL, QV_PATH, QV_OPTIONAL_PATH, QV_IN,
// QV_CHANNEL and QV_RAW key forms).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "universe/path_scope.h"

namespace quorval {

using universe::PathScope;

enum class RunMode : std::uint8_t { Sync, Task };

enum class ParamKind : std::uint8_t {
    Required, // read from the payload object under its key
    Optional, // absent or null: not given
    Channel,  // "__CHANNEL__:<id>" naming a channel the page created
    Raw,      // the payload bytes and headers as they came
};

/// The scope of a path key inside an object argument, wherever it stands in
/// that object ("folderPath" of `args`).
struct PathRule {
    std::string_view key;
    PathScope scope = PathScope::None;
};

struct ParamSpec {
    std::string_view key;
    ParamKind kind;
    /// The scope of the value itself, a text or a list of texts; None when
    /// the key is not a path.
    PathScope scope = PathScope::None;
    std::uint8_t inner_count = 0;
    std::array<PathRule, 8> inner_storage {};

    constexpr std::span<PathRule const> inner() const { return { inner_storage.data(), inner_count }; }
    /// The scope a key inside this argument's value is declared with; None
    /// when the row declares none.
    PathScope inner_scope(std::string_view inner_key) const;
};

struct CommandSpec {
    std::string_view name;
    RunMode mode;
    std::uint8_t param_count;
    std::array<ParamSpec, 5> param_storage;

    constexpr std::span<ParamSpec const> params() const { return { param_storage.data(), param_count }; }
    /// Whether the row lists `key` (Raw rows list none).
    bool lists_key(std::string_view key) const;
};

/// One command, named as the front end names it: CommandId::fs_read_text.
enum class CommandId : std::uint16_t {
#define QV_COMMAND(name, ...) name,
#include "dispatch/area_rows.def"
#undef QV_COMMAND
};

inline constexpr std::size_t kCommandCount = 0
#define QV_COMMAND(...) +1
#include "dispatch/area_rows.def"
#undef QV_COMMAND
    ;

/// Every command, in the order of the rows (the order of CommandId).
std::span<CommandSpec const> all_commands();

/// The row of one command.
CommandSpec const& command_spec(CommandId id);

/// Finds a command by its exact, case-sensitive name without allocating.
/// Returns its index in all_commands(), or -1.
int find_command(std::string_view name);

} // namespace quorval
