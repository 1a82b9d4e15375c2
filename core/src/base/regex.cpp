#include "base/regex.h"

#include "base/crash.h"

#include <fmt/core.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdint>
#include <memory>

namespace quorval {

struct Regex::Compiled {
    std::string pattern;
    pcre2_code* code = nullptr;
    /// Offset pairs of a match: the whole match and every group.
    std::uint32_t pairs = 1;

    Compiled() = default;
    Compiled(Compiled const&) = delete;
    Compiled& operator=(Compiled const&) = delete;
    ~Compiled() { pcre2_code_free(code); }
};

namespace {

// Invalid UTF-8 in a subject (a file name, a scraped page) is common enough
// that it must not fail a search: with MATCH_INVALID_UTF the bad bytes simply
// never match.
constexpr std::uint32_t kCompileOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;

std::string pcre2_message(int code)
{
    std::array<PCRE2_UCHAR, 256> buffer {};
    int const length = pcre2_get_error_message(code, buffer.data(), buffer.size());
    if (length < 0) {
        return fmt::format("PCRE2 error {}", code);
    }
    return std::string(reinterpret_cast<char const*>(buffer.data()), static_cast<std::size_t>(length));
}

struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The match block of this thread, grown to the largest pattern it has run:
// making one for every search costs as much as a short search itself. A
// Match copies its offsets out, so nothing refers to the block afterwards.
pcre2_match_data* regex_thread_match_data(std::uint32_t pairs)
{
    thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data;
    thread_local std::uint32_t capacity = 0;
    if (!data || capacity < pairs) {
        data.reset(pcre2_match_data_create(pairs, nullptr));
        if (!data) {
            QV_PANIC("out of memory for regex match data");
        }
        capacity = pairs;
    }
    return data.get();
}

} // namespace

bool Match::matched(std::size_t group) const
{
    return group < group_count() && m_offsets[2 * group] != PCRE2_UNSET;
}

std::string_view Match::group(std::size_t group) const
{
    if (!matched(group)) {
        return {};
    }
    return m_subject.substr(begin(group), end(group) - begin(group));
}

Result<Regex> Regex::compile(std::string_view pattern)
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), kCompileOptions, &error,
        &offset, nullptr);
    if (code == nullptr) {
        return std::unexpected(fmt::format("{} at offset {}", pcre2_message(error), offset));
    }
    // The JIT is only a speed-up: a build or machine without it still matches.
    (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    auto compiled = std::make_shared<Compiled>();
    compiled->pattern = std::string(pattern);
    compiled->code = code;
    std::uint32_t groups = 0;
    if (pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups) == 0) {
        compiled->pairs = groups + 1;
    }
    return Regex(std::shared_ptr<Compiled const>(std::move(compiled)));
}

Regex::Regex(std::string_view name, std::string_view pattern)
{
    auto compiled = compile(pattern);
    if (!compiled) {
        QV_PANIC(fmt::format("BUG: invalid {} regex {}: {}", name, pattern, compiled.error()));
    }
    m_compiled = std::move(compiled->m_compiled);
}

std::string const& Regex::pattern() const
{
    return m_compiled->pattern;
}

std::optional<Match> Regex::match_at(std::string_view subject, std::size_t start, unsigned options) const
{
    auto* const data = regex_thread_match_data(m_compiled->pairs);
    int const rc = pcre2_match(m_compiled->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
        options, data, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) {
        return std::nullopt;
    }
    if (rc < 0) {
        // Resource limits (match or depth limit) on a pathological subject:
        // treated as no match, as a search that cannot finish finds nothing.
        return std::nullopt;
    }
    // The block may be larger than this pattern needs; its pairs past the
    // pattern's groups are not this match's.
    auto const* ovector = pcre2_get_ovector_pointer(data);
    std::vector<std::size_t> offsets(ovector, ovector + 2 * std::size_t { m_compiled->pairs });
    return Match(subject, std::move(offsets));
}

std::optional<Match> Regex::find(std::string_view subject, std::size_t start) const
{
    if (start > subject.size()) {
        return std::nullopt;
    }
    return match_at(subject, start, 0);
}

std::vector<Match> Regex::find_all(std::string_view subject) const
{
    std::vector<Match> matches;
    std::size_t start = 0;
    bool after_empty = false;
    while (start <= subject.size()) {
        auto match = match_at(subject, start, after_empty ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0);
        if (!match) {
            if (!after_empty || start >= subject.size()) {
                break;
            }
            // No non-empty match where the empty one was: step over one
            // character and search normally from there.
            ++start;
            while (start < subject.size() && is_utf8_continuation(subject[start])) {
                ++start;
            }
            after_empty = false;
            continue;
        }
        start = match->end();
        after_empty = match->begin() == match->end();
        matches.push_back(std::move(*match));
    }
    return matches;
}

} // namespace quorval
