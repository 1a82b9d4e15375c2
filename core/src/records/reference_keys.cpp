#include "records/reference_keys.h"

#include "base/text.h"
#include "base/utf8.h"
#include "records/identifiers.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <utility>

namespace quorval::records {

namespace {

// Text that holds no identifier is keyed as it stands, so that a reference
// with an odd identifier still meets a library paper that spells it alike.
std::optional<std::string> make_canonical_key(
    std::string_view prefix, std::string_view text, std::optional<std::string> const& found)
{
    std::string_view const trimmed = trim_unicode_white_space(found ? std::string_view(*found) : text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(prefix) + text::unicode_lower(trimmed);
}

} // namespace

std::string_view reference_kind_name(ReferenceKind kind)
{
    switch (kind) {
    case ReferenceKind::Arxiv:
        return "arxiv";
    case ReferenceKind::Doi:
        return "doi";
    }
    std::unreachable();
}

std::optional<std::string> canonical_arxiv_key(std::string_view text)
{
    return make_canonical_key("arxiv:", text, extract_arxiv_id(text));
}

std::optional<std::string> canonical_doi_key(std::string_view text)
{
    return make_canonical_key("doi:", text, extract_doi(text));
}

std::optional<ReferenceKey> canonical_reference_key(RefRow const& reference)
{
    if (reference.arxiv_id) {
        if (auto key = canonical_arxiv_key(*reference.arxiv_id)) {
            return ReferenceKey { std::move(*key), ReferenceKind::Arxiv };
        }
    }
    if (reference.doi) {
        if (auto key = canonical_doi_key(*reference.doi)) {
            return ReferenceKey { std::move(*key), ReferenceKind::Doi };
        }
    }
    return std::nullopt;
}

std::string normalize_title_words(std::string_view title)
{
    std::string const lowered = text::unicode_lower(title);
    std::string out;
    out.reserve(lowered.size());
    bool pending_space = false;
    // Only ASCII letters and digits are kept, so walking bytes is enough: the
    // bytes of a multi-byte character are all above 0x7F and so separators.
    for (char const c : lowered) {
        bool const keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!keep) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out.push_back(' ');
            pending_space = false;
        }
        out.push_back(c);
    }
    return out;
}

bool is_usable_title_key(std::string_view normalized_title)
{
    return normalized_title.size() >= 20 && normalized_title.find(' ') != std::string_view::npos;
}

} // namespace quorval::records
