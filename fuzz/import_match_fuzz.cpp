// The front-matter reader of the import match, on hostile note text.
// Properties: every line of the input may serve as a library paper's DOI,
// arXiv id and title; matching the input against that index never fails and
// answers a paper of the index or none; a title key is valid UTF-8 with no
// space at either end and no two spaces in a row; a normalised DOI starts
// with "10." and holds a "/".
#include "fuzz_target.h"

#include "base/utf8.h"
#include "db/matching.h"
#include "library/import_match.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quorval;

bool points_into(library::ImportMatchIndex const& index, library::ImportMatchTarget const* target)
{
    for (auto const& [key, value] : index.by_doi) {
        if (&value == target)
            return true;
    }
    for (auto const& [key, value] : index.by_arxiv) {
        if (&value == target)
            return true;
    }
    for (auto const& [key, value] : index.by_title) {
        if (value && &*value == target)
            return true;
    }
    return false;
}

void check_title_key(std::string_view text)
{
    auto const key = library::normalize_title_key(text);
    fuzz::check(is_valid_utf8(key), "a title key is UTF-8");
    fuzz::check(!key.starts_with(' ') && !key.ends_with(' '), "a title key has no space at either end");
    fuzz::check(key.find("  ") == std::string::npos, "a title key has no two spaces in a row");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    std::vector<db::PaperMatchRow> rows;
    std::size_t start = 0;
    while (start <= text.size() && rows.size() < 64) {
        auto const end = std::min(text.find('\n', start), text.size());
        auto const line = std::string(text.substr(start, end - start));
        check_title_key(line);
        if (auto const doi = library::normalize_doi_text(line)) {
            fuzz::check(doi->starts_with("10.") && doi->find('/') != std::string::npos, "a DOI keeps its shape");
        }
        rows.push_back({ std::to_string(rows.size()), "/papers/" + std::to_string(rows.size()), line, line, line });
        start = end + 1;
    }
    auto const index = library::build_import_match_index(std::move(rows));
    auto const* match = library::match_import_to_library(index, text);
    fuzz::check(match == nullptr || points_into(index, match), "a match is a paper of the index");
    library::ImportMatchIndex const empty;
    fuzz::check(library::match_import_to_library(empty, text) == nullptr, "an empty index matches nothing");
    return 0;
}
