/*
 * Ties a note to a library paper by reducing both sides to the same keys. Index building and
 * matching call the same normalisers, so a changed rule reaches both, but an index built earlier
 * keeps its old keys. Front matter is scanned line by line rather than parsed as YAML, and the
 * values found are looked up as DOI, then arXiv id, then title. A match is a pointer into the
 * index, which must outlive it.
 */
#include "library/import_match.h"

#include "base/text.h"
#include "base/utf8.h"
#include "db/index_db.h"
#include "db/matching.h"
#include "note_import/import_common.h"

#include <algorithm>
#include <array>

namespace quorval::library {

namespace {

// No prefix here begins another, so their order does not matter; one that extended a listed prefix
// would have to stand before it, because the first hit ends the search.
constexpr std::array<std::string_view, 6> kDoiPrefixes = {
    "https://doi.org/", "http://doi.org/", "https://dx.doi.org/", "http://dx.doi.org/", "doi:", "DOI:",
};

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The position after the first occurrence of `needle` (ASCII letters
// compared without case) in `haystack`.
std::optional<std::size_t> find_after_ignoring_case(std::string_view haystack, std::string_view needle)
{
    if (needle.size() > haystack.size())
        return std::nullopt;
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        if (text::equal_ignoring_ascii_case(haystack.substr(i, needle.size()), needle))
            return i + needle.size();
    }
    return std::nullopt;
}

std::string_view strip_quotes(std::string_view text)
{
    // Each end is stripped on its own, without checking that the quotes pair up; quotes inside the
    // text stay.
    while (!text.empty() && (text.front() == '"' || text.front() == '\''))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == '"' || text.back() == '\''))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::optional<std::string> normalize_doi_text(std::string_view text)
{
    auto doi = trim_unicode_white_space(text);
    for (auto const prefix : kDoiPrefixes) {
        if (doi.starts_with(prefix)) {
            doi.remove_prefix(prefix.size());
            break;
        }
    }
    // Trimmed again because a prefix may be followed by a space: "doi: 10.1000/ABC." becomes "
    // 10.1000/ABC.", then "10.1000/ABC." and finally "10.1000/abc".
    doi = trim_unicode_white_space(doi);
    while (doi.ends_with('.'))
        doi.remove_suffix(1);
    auto lower = text::unicode_lower(doi);
    if (!lower.starts_with("10.") || lower.find('/') == std::string::npos)
        return std::nullopt;
    return lower;
}

std::optional<std::string> normalize_arxiv_id_text(std::string_view text)
{
    auto id = trim_unicode_white_space(text);
    if (id.starts_with("arXiv:") || id.starts_with("arxiv:"))
        id.remove_prefix(6);
    id = trim_unicode_white_space(id);
    // Only a last "v" followed by nothing but digits is a version: "2101.00001v2" gives
    // "2101.00001", while "solv-int/9901001" stays whole. The size test is needed because all_of
    // is true for an empty range, which would cut a bare trailing "v".
    if (auto const v = id.rfind('v'); v != std::string_view::npos && v + 1 < id.size()
        && std::ranges::all_of(id.substr(v + 1), is_ascii_digit)) {
        id = id.substr(0, v);
    }
    auto lower = text::unicode_lower(trim_unicode_white_space(id));
    bool const has_digit = std::ranges::any_of(lower, is_ascii_digit);
    bool const has_separator = lower.find_first_of("./") != std::string::npos;
    if (!has_digit || !has_separator)
        return std::nullopt;
    return lower;
}

std::string normalize_title_key(std::string_view title)
{
    // One rule with the note imports: their title map and wikilink and
    // page-link lookups must find the same papers this index does.
    return note_import::normalize_title_key(title);
}

ImportMatchIndex build_import_match_index(std::vector<db::PaperMatchRow> rows)
{
    ImportMatchIndex index;
    for (auto& row : rows) {
        // The target is copied into up to three maps. Only the id and folder are moved out of the
        // row, so its DOI, arXiv id and title can still be read below.
        ImportMatchTarget const target { std::move(row.id), std::move(row.folder_path) };
        if (row.doi) {
            if (auto key = normalize_doi_text(*row.doi))
                index.by_doi.try_emplace(std::move(*key), target);
        }
        if (row.arxiv_id) {
            if (auto key = normalize_arxiv_id_text(*row.arxiv_id))
                index.by_arxiv.try_emplace(std::move(*key), target);
        }
        if (row.title) {
            auto key = normalize_title_key(*row.title);
            // This skips the rest of the row, which is harmless only while the title is the last
            // key handled.
            if (key.empty())
                continue;
            // The key stays in the map with an empty target; erasing it would let a third paper
            // with the same title claim it.
            auto [entry, inserted] = index.by_title.try_emplace(std::move(key), target);
            if (!inserted)
                entry->second.reset(); // Shared by two papers: ambiguous for good.
        }
    }
    return index;
}

namespace {

// An empty field means nothing has been found yet. Values from an address are stored normalised,
// those from a key of their own as written; the matcher normalises both.
struct Candidates {
    std::optional<std::string> doi;
    std::optional<std::string> arxiv;
    std::optional<std::string> title;
};

void read_url(Candidates& found, std::string_view value)
{
    // An address fills a field only when it yields a valid key, so an ordinary web link leaves the
    // field open for a later line.
    if (!found.doi) {
        if (auto const after = find_after_ignoring_case(value, "doi.org/")) {
            if (auto doi = normalize_doi_text(value.substr(*after)))
                found.doi = std::move(*doi);
        }
    }
    if (!found.arxiv) {
        auto after = find_after_ignoring_case(value, "arxiv.org/abs/");
        if (!after)
            after = find_after_ignoring_case(value, "arxiv.org/pdf/");
        if (after) {
            auto id = value.substr(*after);
            // The extension has to go before normalising, which looks for the version at the very
            // end: "2101.00001v2.pdf" becomes "2101.00001v2", then "2101.00001".
            while (id.ends_with(".pdf"))
                id.remove_suffix(4);
            if (auto arxiv = normalize_arxiv_id_text(id))
                found.arxiv = std::move(*arxiv);
        }
    }
}

Candidates read_front_matter(std::string_view front_matter)
{
    Candidates found;
    while (!front_matter.empty()) {
        auto const end = front_matter.find('\n');
        auto line = front_matter.substr(0, end);
        // The last line may lack a newline; without this case npos + 1 would wrap to 0, nothing
        // would be removed and the loop would never end.
        front_matter.remove_prefix(end == std::string_view::npos ? front_matter.size() : end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);

        line = trim_unicode_white_space(line);
        // Splitting at the first colon keeps later ones, such as those in an address, in the
        // value.
        auto const colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        auto const key = text::unicode_lower(strip_quotes(trim_unicode_white_space(line.substr(0, colon))));
        // The outer trim exposes the quotes, the second removes spaces that stood inside them. A
        // quoted empty value is then skipped and does not use up its field.
        auto const value = trim_unicode_white_space(strip_quotes(trim_unicode_white_space(line.substr(colon + 1))));
        if (value.empty())
            continue;

        if (key == "doi") {
            if (!found.doi)
                found.doi = std::string(value);
        } else if (key == "url" || key == "uri") {
            read_url(found, value);
        } else if (key == "arxiv" || key == "eprint" || key == "arxivid" || key == "arxiv_id" || key == "arxiv-id") {
            if (!found.arxiv)
                found.arxiv = std::string(value);
        } else if (key == "title") {
            if (!found.title)
                found.title = std::string(value);
        }
    }
    return found;
}

} // namespace

ImportMatchTarget const* match_import_to_library(ImportMatchIndex const& index, std::string_view front_matter)
{
    auto const found = read_front_matter(front_matter);
    // An invalid key, or a valid one the index lacks, does not end the search; the next kind is
    // tried.
    if (found.doi) {
        if (auto const key = normalize_doi_text(*found.doi)) {
            if (auto const it = index.by_doi.find(*key); it != index.by_doi.end())
                return &it->second;
        }
    }
    if (found.arxiv) {
        if (auto const key = normalize_arxiv_id_text(*found.arxiv)) {
            if (auto const it = index.by_arxiv.find(*key); it != index.by_arxiv.end())
                return &it->second;
        }
    }
    if (found.title) {
        auto const key = normalize_title_key(*found.title);
        if (!key.empty()) {
            // The second test passes over a title shared by several papers, whose entry exists but
            // holds no target.
            if (auto const it = index.by_title.find(key); it != index.by_title.end() && it->second)
                return &*it->second;
        }
    }
    return nullptr;
}

Result<ImportMatchIndex> load_import_match_index(std::filesystem::path const& root)
{
    auto db = db::open_index_db(root);
    if (!db)
        return std::unexpected(db.error().text());
    // The order of these rows decides which paper keeps a DOI or arXiv key that two of them share.
    auto rows = db::list_papers_for_matching(**db);
    if (!rows)
        return std::unexpected(rows.error().text());
    return build_import_match_index(std::move(*rows));
}

} // namespace quorval::library
