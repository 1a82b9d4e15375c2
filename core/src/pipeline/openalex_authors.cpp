/*
 * Finds one person in OpenAlex JSON by comparing name keys, and hands back either a short author
 * id or a pointer to the matching author object. Both searches reduce the wanted name to its key
 * once, give up when that key is empty, and walk the data in order, so the earliest acceptable hit
 * wins. Members of an unexpected type are passed over, so one odd entry does not end the search.
 */
#include "pipeline/openalex_authors.h"

#include "db/names.h"

#include <nlohmann/json.hpp>

namespace quorval::pipeline {

namespace {

bool openalex_name_has_key(std::string const* name, std::string const& key)
{
    return name != nullptr && db::split_person_name(*name).name_key == key;
}

} // namespace

std::string const* openalex_text_member(Json const& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto const found = object.find(key);
    if (found == object.end() || !found->is_string())
        return nullptr;
    // Points into `object` itself, so the result is good only while that JSON value lives
    // unchanged.
    return &found->get_ref<std::string const&>();
}

std::optional<std::string> openalex_find_author_in_work(std::span<Json const> works, std::string_view name)
{
    auto const key = db::split_person_name(name).name_key;
    if (key.empty())
        return std::nullopt;
    for (auto const& work : works) {
        if (!work.is_object())
            continue;
        auto const authorships = work.find("authorships");
        if (authorships == work.end() || !authorships->is_array())
            continue;
        // Both are reset for each work: two works may carry different ids for one name, and only a
        // disagreement inside a single work disqualifies it.
        std::string const* noted = nullptr;
        bool ambiguous = false;
        for (auto const& authorship : *authorships) {
            if (!authorship.is_object())
                continue;
            auto const author = authorship.find("author");
            bool const has_author = author != authorship.end();
            bool const matches = openalex_name_has_key(openalex_text_member(authorship, "raw_author_name"), key)
                || (has_author && openalex_name_has_key(openalex_text_member(*author, "display_name"), key));
            if (!matches || !has_author)
                continue;
            auto const* id = openalex_text_member(*author, "id");
            if (id == nullptr)
                continue;
            // Ids A1, A1 leave the work usable; A1, A2 mark it ambiguous, and no later id clears
            // the mark.
            if (noted != nullptr && *noted != *id)
                ambiguous = true;
            noted = id;
        }
        if (noted == nullptr || ambiguous)
            continue;
        auto const slash = noted->rfind('/');
        return slash == std::string::npos ? *noted : noted->substr(slash + 1);
    }
    return std::nullopt;
}

Json const* openalex_author_matching_name(std::span<Json const> authors, std::string_view name)
{
    auto const key = db::split_person_name(name).name_key;
    if (key.empty())
        return nullptr;
    for (auto const& author : authors) {
        if (!author.is_object())
            continue;
        if (openalex_name_has_key(openalex_text_member(author, "display_name"), key))
            return &author;
        auto const alternatives = author.find("display_name_alternatives");
        if (alternatives == author.end() || !alternatives->is_array())
            continue;
        for (auto const& alternative : *alternatives) {
            // The type test must come first, since get_ref on a value that is not a string throws.
            if (alternative.is_string() && db::split_person_name(alternative.get_ref<std::string const&>()).name_key == key)
                return &author;
        }
    }
    return nullptr;
}

} // namespace quorval::pipeline
