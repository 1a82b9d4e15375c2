/*
 * Expands the command rows into one constant array, sorts their positions by name length during
 * compilation, and answers lookups by id, name and key. CommandId, the command count and the array
 * all expand the same rows file, so an id's value, a row's position and the result of find_command
 * are the same number.
 */
#include "dispatch/command_table.h"

#include "dispatch/command_rows_internal.h"

#include <algorithm>
#include <cstring>

namespace quorval {

static constexpr CommandSpec kCommands[] = {
#include "dispatch/area_rows.def"
};

#undef QV_COMMAND
#undef QV_RAW
#undef QV_CHANNEL
#undef QV_OPTIONAL_PATH
#undef QV_PATH
#undef QV_OPTIONAL
#undef QV_REQUIRED
#undef QV_IN
#undef QV_AREA_TEXT
#undef QV_AREA_TEXT2

static_assert(std::size(kCommands) == kCommandCount);

bool CommandSpec::lists_key(std::string_view key) const
{
    for (auto const& param : params()) {
        if (param.kind != ParamKind::Raw && param.key == key)
            return true;
    }
    return false;
}

PathScope ParamSpec::inner_scope(std::string_view inner_key) const
{
    for (auto const& rule : inner()) {
        if (rule.key == inner_key)
            return rule.scope;
    }
    return PathScope::None;
}

CommandSpec const& command_spec(CommandId id)
{
    return kCommands[static_cast<std::size_t>(id)];
}

std::span<CommandSpec const> all_commands() { return kCommands; }

// Names are 8 to 34 bytes long. The lookup index lists command indices sorted
// by name length, with the start of each length's run, so a lookup is one
// branch on the length and then whole-name compares within that run.
static constexpr std::size_t kMinNameLength = 8;
static constexpr std::size_t kMaxNameLength = 34;

struct NameIndex {
    std::array<std::uint16_t, kCommandCount> order {};
    // The names of length n occupy order[start[n]] up to, but not including, order[start[n + 1]].
    // The extra slot past the longest length closes the last run.
    std::array<std::uint16_t, kMaxNameLength + 2> start {};
};

static constexpr NameIndex make_name_index()
{
    NameIndex index;
    std::size_t next = 0;
    for (std::size_t length = 0; length <= kMaxNameLength; ++length) {
        index.start[length] = static_cast<std::uint16_t>(next);
        // Rows with names of 10, 8 and 10 bytes give order 1, 0, 2, with start[8] = 0, start[9] =
        // start[10] = 1 and start[11] = 3.
        for (std::size_t i = 0; i < kCommandCount; ++i) {
            if (kCommands[i].name.size() == length)
                index.order[next++] = static_cast<std::uint16_t>(i);
        }
    }
    index.start[kMaxNameLength + 1] = static_cast<std::uint16_t>(next);
    return index;
}

static constexpr NameIndex kNameIndex = make_name_index();
// A shorter name would have been placed ahead of this run and made its start non-zero.
static_assert(kNameIndex.start[kMinNameLength] == 0, "a command name is shorter than 8 bytes");
static_assert(kNameIndex.start[kMaxNameLength + 1] == kCommandCount, "a command name is longer than 34 bytes");

int find_command(std::string_view name)
{
    std::size_t const length = name.size();
    if (length < kMinNameLength || length > kMaxNameLength)
        return -1;
    for (std::size_t i = kNameIndex.start[length]; i < kNameIndex.start[length + 1]; ++i) {
        auto const index = kNameIndex.order[i];
        // Both names are exactly `length` bytes long here, so the compare needs no terminator.
        if (std::memcmp(kCommands[index].name.data(), name.data(), length) == 0)
            return index;
    }
    return -1;
}

} // namespace quorval
