// alphaXiv's JSON answers (the feeds' papers, the followed researchers, the
// library's folders, papers and memberships) on hostile bytes read as JSON.
// Properties: every reader gives only what it was asked for (ids, names and
// slugs that are there as texts, in order), the folder of the requested id
// is exactly one the answer names, and limits hold.
#include "fuzz_target.h"

#include "alphaxiv/answers.h"
#include "base/json_strict.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const value = json::parse_strict(input, json::DuplicateKeys::LastWins);
    if (!value)
        return 0;

    for (auto const& entry : alphaxiv::entries_from_paper_ids(*value))
        fuzz::check(!entry.title && !entry.published && !entry.summary, "a feed entry is its id alone");

    auto const* folders = alphaxiv::alphaxiv_json_member(*value, "folders");
    auto const ids = alphaxiv::folder_ids(folders);
    auto const read = alphaxiv::parse_alphaxiv_folders(folders);
    fuzz::check(read.size() <= ids.size(), "a folder has a folder_id");
    for (std::size_t i = 0, j = 0; i < read.size(); ++i, ++j) {
        while (j < ids.size() && ids[j] != read[i].id)
            ++j;
        fuzz::check(j < ids.size(), "folders in answer order");
    }

    // The first id of the answer, and one no folder has.
    std::string const wanted = ids.empty() ? std::string() : ids.front();
    auto const entries = alphaxiv::folder_entries(*value, wanted);
    fuzz::check(entries.has_value() == !ids.empty(), "a named folder is found");
    if (entries) {
        for (auto const& entry : *entries) {
            if (entry.published)
                fuzz::check(entry.published->size() == 10, "a paper's date is YYYY-MM-DD");
        }
    }
    bool const named = std::find(ids.begin(), ids.end(), wanted + "\x01") != ids.end();
    fuzz::check(alphaxiv::folder_entries(*value, wanted + "\x01").has_value() == named,
        "a folder no element names is nothing");

    auto const* researchers = alphaxiv::alphaxiv_json_member(*value, "researchers");
    auto const all = alphaxiv::researcher_slugs(researchers, SIZE_MAX);
    auto const some = alphaxiv::researcher_slugs(researchers, 25);
    fuzz::check(some.size() == std::min<std::size_t>(all.size(), 25), "at most 25 slugs");
    for (std::size_t i = 0; i < some.size(); ++i)
        fuzz::check(some[i] == all[i], "slugs in answer order");

    (void)alphaxiv::paper_membership_folder_ids(*value);
    if (value->is_array()) {
        for (auto const& element : *value) {
            if (auto const entry = alphaxiv::parse_alphaxiv_paper_entry(element))
                fuzz::check(element["universal_paper_id"].get<std::string>() == entry->id, "the id is kept");
            if (auto const folder = alphaxiv::parse_alphaxiv_folder(element))
                fuzz::check(element["name"].get<std::string>() == folder->name, "the name is kept");
        }
    }
    return 0;
}
