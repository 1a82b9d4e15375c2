// The named commands the front end can invoke: for each, how it runs, the
// keys it reads from the call's JSON object and what the shell supplies.
#pragma once

#include <array>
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

inline constexpr std::uint8_t kSuppliesApp = 1;
inline constexpr std::uint8_t kSuppliesWindow = 2;

struct CommandSpec {
    std::string_view name;
    RunMode mode;
    std::uint8_t param_count;
    std::array<ParamSpec, 5> param_storage;
    std::uint8_t supplies;       // kSuppliesApp | kSuppliesWindow
    std::string_view state;      // managed state type supplied by the shell, or empty
    std::uint8_t subsystem;      // owning area, for "not built yet" answers and the README

    std::span<ParamSpec const> params() const { return { param_storage.data(), param_count }; }
};

/// Every command, grouped by owning area.
std::span<CommandSpec const> all_commands();

/// Finds a command by its exact, case-sensitive name without allocating.
/// Returns its index in all_commands(), or -1.
int find_command(std::string_view name);

} // namespace quorval
