#include "records/identifiers.h"

#include "base/regex.h"

namespace quorval::records {

namespace {

// The patterns are compiled on first use; a function-local static is
// initialised once even when several threads arrive together.

Regex const& arxiv_url_regex()
{
    static Regex const regex("ARXIV_URL", R"(arxiv\.org\/(?:abs|pdf|html|ps)\/([^\s\?#]+))");
    return regex;
}

Regex const& arxiv_modern_regex()
{
    static Regex const regex("ARXIV_MODERN", R"(\b(\d{4}\.\d{4,5})(v\d+)?\b)");
    return regex;
}

Regex const& arxiv_legacy_regex()
{
    static Regex const regex("ARXIV_LEGACY", R"(\b([a-z\-]+(?:\.[A-Z]{2})?\/\d{7})(v\d+)?\b)");
    return regex;
}

Regex const& doi_regex()
{
    static Regex const regex("DOI_RE", R"((?i)\b10\.\d{4,9}\/[-._;()\/:A-Z0-9]+\b)");
    return regex;
}

/// A new-style id, else an old-style one, without its version.
std::optional<std::string> find_arxiv_id(std::string_view text)
{
    if (auto match = arxiv_modern_regex().find(text)) {
        return std::string(match->group(1));
    }
    if (auto match = arxiv_legacy_regex().find(text)) {
        return std::string(match->group(1));
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> extract_arxiv_id(std::string_view text)
{
    if (auto address = arxiv_url_regex().find(text)) {
        auto tail = address->group(1);
        if (tail.ends_with(".pdf")) {
            tail.remove_suffix(4);
        }
        if (auto id = find_arxiv_id(tail)) {
            return id;
        }
    }
    return find_arxiv_id(text);
}

std::optional<std::string> extract_doi(std::string_view text)
{
    if (auto match = doi_regex().find(text)) {
        return std::string(match->group(0));
    }
    return std::nullopt;
}

} // namespace quorval::records
