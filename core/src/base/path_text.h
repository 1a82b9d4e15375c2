// The limits every path and id from outside keeps before anything folds,
// resolves or opens it. A NUL byte is the dangerous one: a check compares the
// whole text, while every system call stops at the NUL, so "~/.ssh\0/id_rsa"
// passes a check for "~/.ssh" and then opens the key. Over-long texts are
// refused early so that nothing spends time folding a 16 MiB "path".
//
// Command arguments are checked by the name of their key, at any depth of the
// call, so every command that takes a path or an id is covered without its
// body asking: a key is a path when it is "cwd", "source" or "destination" or
// ends in path(s), dir(s), root(s), folder(s) or file(s) (any letter case); it
// is an id when it is "id"/"ids" or ends in "Id"/"Ids". Only text values are
// checked.
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorval {

/// The longest path a system call takes, without its terminating NUL.
inline constexpr std::size_t kMaxPathBytes = 4095;
/// The longest name of one folder entry.
inline constexpr std::size_t kMaxNameBytes = 255;

enum class ArgumentKind { Other, Path, Id };

/// What the key of an argument says its text is. Usable at compile time, so
/// the command table can insist that every path key of a row has a scope.
[[nodiscard]] constexpr ArgumentKind argument_kind(std::string_view key)
{
    constexpr std::string_view kPathEndings[] = { "path", "paths", "dir", "dirs", "root", "roots", "folder",
        "folders", "file", "files" };
    if (key == "cwd" || key == "source" || key == "destination")
        return ArgumentKind::Path;
    for (auto ending : kPathEndings) {
        if (key.size() < ending.size())
            continue;
        auto const tail = key.substr(key.size() - ending.size());
        bool same = true;
        for (std::size_t i = 0; i < ending.size() && same; ++i) {
            char c = tail[i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            same = c == ending[i];
        }
        if (same)
            return ArgumentKind::Path;
    }
    if (key == "id" || key == "ids" || key.ends_with("Id") || key.ends_with("Ids"))
        return ArgumentKind::Id;
    return ArgumentKind::Other;
}

/// Refuses a path holding a NUL byte, longer than kMaxPathBytes, or with a
/// name longer than kMaxNameBytes. The error says why, starting with "the
/// path", for the caller to place after the argument's name.
[[nodiscard]] Result<void> check_path_text(std::string_view text);

/// Refuses an id holding a NUL byte or longer than kMaxPathBytes.
[[nodiscard]] Result<void> check_id_text(std::string_view text);

/// check_path_text or check_id_text as the key says; nothing for other keys.
[[nodiscard]] Result<void> check_argument_text(std::string_view key, std::string_view text);

/// check_argument_text's reason with the key in place of "the path" or "the
/// id" ("`rootPath` contains a NUL character"); nullopt when the text passes.
[[nodiscard]] std::optional<std::string> named_argument_fault(std::string_view key, std::string_view text);

/// A path or id text under an object key anywhere in `payload` that fails its
/// check: the top-level key it lies under and the reason, which names the
/// inner key when that is another ("`rootPath` contains a NUL character").
struct ArgumentFault {
    std::string top_key;
    std::string reason;
};
[[nodiscard]] std::optional<ArgumentFault> find_argument_fault(Json const& payload);

/// While one lives on a thread, the record reader checks the text fields it
/// decodes on that thread by their names as above, so a record given in its
/// array form, where no key names the values, is checked too. Command
/// arguments are decoded inside one; state files are not.
class ArgumentCheckScope {
public:
    /// Checks the text of a field named like a path against what the call
    /// declares for that key: nullopt when it may be used, else the reason
    /// (also for a key the call declares nothing for).
    using PathCheck = std::function<std::optional<std::string>(std::string_view key, std::string_view text)>;

    ArgumentCheckScope();
    /// Also runs `check` on every text of a field named like a path, so a
    /// body never reads a path nothing has confined, in the array form of a
    /// record too. The function must outlive the scope.
    explicit ArgumentCheckScope(PathCheck const& check);
    ~ArgumentCheckScope();
    ArgumentCheckScope(ArgumentCheckScope const&) = delete;
    ArgumentCheckScope& operator=(ArgumentCheckScope const&) = delete;

    [[nodiscard]] static bool active();
    /// The active check's reason for `text` under `key`, which is named like
    /// a path; nullopt when no check is active or the text passes.
    [[nodiscard]] static std::optional<std::string> path_fault(std::string_view key, std::string_view text);

private:
    bool m_saved;
    PathCheck const* m_saved_check;
};

} // namespace quorval
