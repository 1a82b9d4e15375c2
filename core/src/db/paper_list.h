// One page of the library's papers, newest arrivals first, optionally
// narrowed by tag, author and year, each with its author names and tags.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "db/paper_core.h"
#include "db/sqlite.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorval::db {

class IndexDb;

/// The most papers one page holds; larger page sizes are cut to it.
inline constexpr std::uint32_t kMaxPageSize = 500;

/// Narrows the list. Each present field must match exactly: the database's
/// byte-for-byte, case-sensitive equality, no trimming, no patterns; an empty
/// string matches only an empty value. `author` is a name as written on a
/// paper, not an author profile.
struct PaperFilter {
    std::optional<std::string> tag {};
    std::optional<std::string> author {};
    std::optional<std::int32_t> year {};

    bool operator==(PaperFilter const&) const = default;
};

/// Reads a filter from an object with the optional keys "tag", "author" and
/// "year" (null as absent; unknown keys ignored), or from an array of zero to
/// three of those values in that order. The error is the record reader's
/// message ("struct PaperFilter").
[[nodiscard]] Result<PaperFilter> paper_filter_from_json(Json const& value);

/// One paper of a page.
struct PaperListItem : PaperCore, PaperVenue {
    std::optional<std::string> published; ///< An ISO date, as stored.
    std::optional<std::string> primary_category;
    std::vector<std::string> authors; ///< In author order.
    std::vector<std::string> tags;    ///< In ascending byte order.
    std::optional<std::string> main_attachment_kind;
    std::optional<std::int64_t> added_at;

    bool operator==(PaperListItem const&) const = default;
};

/// Page `page` (from 0) of the papers that pass `filter`, latest `imported_at`
/// first (a paper without one counts as 0), papers of equal `imported_at` by
/// ascending id, so walking the pages meets every paper exactly once. A page
/// size of 0 counts as 1 and one above kMaxPageSize as kMaxPageSize; a page
/// past the end is empty. Three statements in one closure, however long the
/// page. Any failure, including a value that does not fit its field, fails the
/// whole call: no partial page.
[[nodiscard]] IndexResult<std::vector<PaperListItem>> list_papers(Connection& connection, PaperFilter const& filter,
    std::uint32_t page, std::uint32_t page_size);
/// The same, handed to the database's connection thread.
[[nodiscard]] IndexResult<std::vector<PaperListItem>> list_papers(IndexDb& db, PaperFilter const& filter,
    std::uint32_t page, std::uint32_t page_size);

/// The object of one item: every key of the record's description below, in
/// its order, null for an absent value.
[[nodiscard]] Json paper_list_item_json(PaperListItem const& item);
/// The page as a JSON array of those objects.
[[nodiscard]] Json paper_list_json(std::span<PaperListItem const> page);
/// The same array, taking the page's texts instead of copying them: what a
/// command answers with, where the page is not needed afterwards.
[[nodiscard]] Json paper_list_json(std::vector<PaperListItem>&& page);

} // namespace quorval::db

namespace quorval::json {

template <>
struct Record<db::PaperListItem> {
    static constexpr auto description = describe<db::PaperListItem>("PaperListItem", ArrayForm::Allowed,
        base<db::PaperCore>(),
        field("published", &db::PaperListItem::published),
        field("primaryCategory", &db::PaperListItem::primary_category),
        base<db::PaperVenue>(),
        field("authors", &db::PaperListItem::authors),
        field("tags", &db::PaperListItem::tags),
        field("mainAttachmentKind", &db::PaperListItem::main_attachment_kind),
        field("addedAt", &db::PaperListItem::added_at));
};

} // namespace quorval::json
