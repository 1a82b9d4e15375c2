// One person found among OpenAlex data by name: in the authorships of works
// fetched for the user's DOIs, or among the results of an author search.
// Names are compared only through the index's name key (split_person_name),
// so "Smith, J." and "John Smith" are the same person here as in the index.
#pragma once

#include "base/json.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorval::pipeline {

/// The text at `key` of a work, authorship or author object; null when the
/// value is not an object or the member is missing or not a text.
[[nodiscard]] std::string const* openalex_text_member(Json const& object, std::string_view key);

/// The OpenAlex short author id ("A5023888391": the author URL after its last
/// "/") of the first work whose authorships name the person unambiguously: an
/// authorship names the person when the name key of its `raw_author_name`,
/// or else of its `author.display_name`, equals the key of `name`. A work in
/// which matching authorships carry two different author ids is skipped;
/// matching authorships without an id are ignored. Nothing for a blank name.
[[nodiscard]] std::optional<std::string> openalex_find_author_in_work(std::span<Json const> works, std::string_view name);

/// The first author (an element of `authors`, not a copy) whose
/// `display_name` or one of whose `display_name_alternatives` has the name key
/// of `name`; null when none does, or for a blank name.
[[nodiscard]] Json const* openalex_author_matching_name(std::span<Json const> authors, std::string_view name);

} // namespace quorval::pipeline
