// Text and statement helpers shared by the author files of the index
// (authors.cpp, author_affiliations.cpp, author_listings.cpp, author_merge.cpp).
#pragma once

#include "db/authors.h"
#include "db/sqlite.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::db::authors_detail {

/// The number of characters (Unicode scalar values); an invalid byte counts as one.
[[nodiscard]] std::size_t scalar_count(std::string_view text);

/// A JSON array of strings, or nothing when `text` is not one.
[[nodiscard]] std::optional<std::vector<std::string>> parse_string_array(std::string_view text);

/// The compact JSON array of the strings.
[[nodiscard]] std::string string_array_json(std::span<std::string const> strings);

/// A signed 32-bit value from an optional integer column; a value outside the
/// range fails as a conversion error of that column.
[[nodiscard]] IndexResult<std::optional<std::int32_t>> optional_int32_at(Statement const& statement, int column);

/// The profiles the paper's author rows link to, each once.
[[nodiscard]] IndexResult<std::vector<std::string>> paper_author_profile_ids(Connection& connection,
                                                                           std::string_view paper_id);

/// Prepares `sql`, binds `values` in order and steps it once (rows ignored).
template <class... Values>
[[nodiscard]] IndexResult<void> run_statement(Connection& connection, std::string_view sql, Values const&... values)
{
    auto statement = connection.prepare(sql);
    if (!statement)
        return std::unexpected(std::move(statement).error());
    if (auto bound = statement->bind_all(values...); !bound)
        return bound;
    if (auto stepped = statement->step(); !stepped)
        return std::unexpected(std::move(stepped).error());
    return {};
}

} // namespace quorval::db::authors_detail
