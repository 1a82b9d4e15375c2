// Regular expressions over UTF-8 text, backed by PCRE2 in UTF mode with
// Unicode properties: `\d`, `\s`, `\w` and `\b` follow Unicode, matching is
// leftmost-first, and a subject holding invalid UTF-8 is searched around its
// bad bytes instead of failing. Compile each pattern once, typically as a
// function-local static:
//
//     static Regex const kYear("year", R"(\b(\d{4})\b)");
//     if (auto match = kYear.find(text)) use(match->group(1));
//
// A compiled Regex is immutable and may be used from any number of threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorval {

/// One match. Its groups are views into the subject it was found in, which
/// must outlive it.
class Match {
public:
    Match(std::string_view subject, std::vector<std::size_t> offsets)
        : m_subject(subject)
        , m_offsets(std::move(offsets))
    {
    }

    /// Groups of the pattern, the whole match (group 0) included.
    std::size_t group_count() const { return m_offsets.size() / 2; }
    /// Whether the group took part in the match; false past the last group.
    bool matched(std::size_t group) const;
    /// The text of the group; empty when it did not take part.
    std::string_view group(std::size_t group = 0) const;
    /// Byte offsets of the group in the subject; only for a matched group.
    std::size_t begin(std::size_t group = 0) const { return m_offsets[2 * group]; }
    std::size_t end(std::size_t group = 0) const { return m_offsets[2 * group + 1]; }

private:
    std::string_view m_subject;
    std::vector<std::size_t> m_offsets;
};

class Regex {
public:
    /// For patterns written into the program: a pattern that does not compile
    /// is a bug, and ends the process with "BUG: invalid <name> regex
    /// <pattern>: <compiler's message>".
    Regex(std::string_view name, std::string_view pattern);

    /// For patterns from outside: the error is "<compiler's message> at
    /// offset N".
    [[nodiscard]] static Result<Regex> compile(std::string_view pattern);

    /// The leftmost match starting at or after byte `start`.
    [[nodiscard]] std::optional<Match> find(std::string_view subject, std::size_t start = 0) const;
    [[nodiscard]] bool is_match(std::string_view subject) const { return find(subject).has_value(); }
    /// Every non-overlapping match, left to right. After an empty match the
    /// search goes on one character later, so it always ends.
    [[nodiscard]] std::vector<Match> find_all(std::string_view subject) const;

    std::string const& pattern() const;

private:
    struct Compiled;
    explicit Regex(std::shared_ptr<Compiled const> compiled)
        : m_compiled(std::move(compiled))
    {
    }
    std::optional<Match> match_at(std::string_view subject, std::size_t start, unsigned options) const;

    std::shared_ptr<Compiled const> m_compiled;
};

} // namespace quorval
