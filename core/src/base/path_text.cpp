/*
 * Refuses path and id texts by their bytes alone, without touching the file system. JSON arguments
 * go through find_argument_fault, which walks the payload, lets the nearest key choose the check
 * and stops at the first fault. ArgumentCheckScope serves the decoding of records instead: it
 * keeps a flag and an optional extra path check in thread-local state, which its static queries
 * read and its destructor puts back.
 */
#include "base/path_text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

namespace quorval {

Result<void> check_path_text(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("the path contains a NUL character"));
    if (text.size() > kMaxPathBytes)
        return std::unexpected(fmt::format("the path is {} bytes long, more than the {} a path may have", text.size(),
            kMaxPathBytes));
    // Walks the names between slashes; the last one ends at the end of the text. For "a/b" the
    // names are [0, 1) and [2, 3), then start becomes 4 and the loop ends. Empty names, as in
    // "a//b", pass.
    std::size_t start = 0;
    while (start <= text.size()) {
        auto const end = std::min(text.find('/', start), text.size());
        if (end - start > kMaxNameBytes)
            return std::unexpected(fmt::format("the path holds a name of {} bytes, more than the {} a name may have",
                end - start, kMaxNameBytes));
        start = end + 1;
    }
    return {};
}

Result<void> check_id_text(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("the id contains a NUL character"));
    if (text.size() > kMaxPathBytes)
        return std::unexpected(fmt::format("the id is {} bytes long, more than the {} an id may have", text.size(),
            kMaxPathBytes));
    return {};
}

Result<void> check_argument_text(std::string_view key, std::string_view text)
{
    switch (argument_kind(key)) {
    case ArgumentKind::Other:
        return {};
    case ArgumentKind::Path:
        return check_path_text(text);
    case ArgumentKind::Id:
        return check_id_text(text);
    }
    std::unreachable();
}

std::optional<std::string> named_argument_fault(std::string_view key, std::string_view text)
{
    auto checked = check_argument_text(key, text);
    if (checked)
        return std::nullopt;
    // "the path contains ..." becomes "`rootPath` contains ...".
    auto const reason = std::move(checked).error();
    // Finds the second space, so every reason must begin with two words: in "the path contains" it
    // is at 8, in "the id contains" at 6. The part kept starts with that space.
    auto const space = reason.find(' ', reason.find(' ') + 1);
    return fmt::format("`{}`{}", key, reason.substr(space));
}

// Checks `value`, found under `key`, and everything inside it. Array elements
// count as lying under the key of their array ("paths": [...]).
static std::optional<std::string> fault_below(std::string_view key, Json const& value, bool nested)
{
    if (value.is_string()) {
        auto const& text = value.get_ref<std::string const&>();
        if (nested)
            return named_argument_fault(key, text);
        // Under a top-level key the reason keeps its "the path" or "the id", since ArgumentFault
        // carries that key separately.
        auto checked = check_argument_text(key, text);
        return checked ? std::nullopt : std::optional<std::string>(std::move(checked).error());
    }
    if (value.is_array()) {
        for (auto const& element : value) {
            if (auto fault = fault_below(key, element, nested))
                return fault;
        }
        return std::nullopt;
    }
    if (value.is_object()) {
        for (auto const& [inner_key, inner] : value.items()) {
            if (auto fault = fault_below(inner_key, inner, true))
                return fault;
        }
    }
    // Numbers, booleans and null hold no text to check.
    return std::nullopt;
}

std::optional<ArgumentFault> find_argument_fault(Json const& payload)
{
    if (!payload.is_object())
        return std::nullopt;
    for (auto const& [key, value] : payload.items()) {
        if (auto reason = fault_below(key, value, false))
            return ArgumentFault { key, std::move(*reason) };
    }
    return std::nullopt;
}

static thread_local bool t_checking_arguments = false;
static thread_local ArgumentCheckScope::PathCheck const* t_path_check = nullptr;

ArgumentCheckScope::ArgumentCheckScope()
    : m_saved(t_checking_arguments)
    , m_saved_check(t_path_check)
{
    t_checking_arguments = true;
}

ArgumentCheckScope::ArgumentCheckScope(PathCheck const& check)
    : ArgumentCheckScope()
{
    // The delegated constructor has already saved the outer pointer. It does not clear it, so a
    // scope nested without a check of its own keeps the outer one.
    t_path_check = &check;
}

ArgumentCheckScope::~ArgumentCheckScope()
{
    // Nested scopes must end in reverse order on the thread that made them, or the wrong state
    // comes back.
    t_checking_arguments = m_saved;
    t_path_check = m_saved_check;
}

bool ArgumentCheckScope::active()
{
    return t_checking_arguments;
}

std::optional<std::string> ArgumentCheckScope::path_fault(std::string_view key, std::string_view text)
{
    if (!t_checking_arguments || t_path_check == nullptr || argument_kind(key) != ArgumentKind::Path)
        return std::nullopt;
    return (*t_path_check)(key, text);
}

} // namespace quorval
