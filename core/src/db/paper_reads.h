// Everything the index knows about one paper: its identifying and
// bibliographic columns and its authors, tags, categories and manual links.
// Reads the index only, never the paper folder.
#pragma once

#include "base/json.h"
#include "db/paper_core.h"
#include "db/sqlite.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::db {

class IndexDb;

/// One paper as the index holds it.
struct PaperDetail : PaperCore, PaperVenue {
    std::optional<std::string> abstract;
    std::vector<std::string> authors;    ///< In author order.
    std::vector<std::string> tags;       ///< In ascending byte order.
    std::vector<std::string> categories; ///< In ascending byte order.
    std::vector<std::string> links;      ///< In ascending byte order.

    bool operator==(PaperDetail const&) const = default;
};

/// The paper `paper_id` read on the connection's thread, in one closure so a
/// concurrent upsert shows wholly or not at all. Nothing when there is no such
/// paper, or when one of its row's values does not fit its field (a `year` that
/// is not a 32-bit integer, a text column holding a number). A list value that
/// is not text is skipped. Any other database failure (a statement that cannot
/// be prepared, bound or stepped) is an error, never an empty answer.
[[nodiscard]] IndexResult<std::optional<PaperDetail>> get_paper_row(Connection& connection,
    std::string_view paper_id);
/// The same, handed to the database's connection thread.
[[nodiscard]] IndexResult<std::optional<PaperDetail>> get_paper_row(IndexDb& db, std::string_view paper_id);

/// The object the front end reads: every key of the record's description
/// below, in its order, null for an absent value, [] for an empty list.
[[nodiscard]] Json paper_detail_json(PaperDetail const& paper);

} // namespace quorval::db

namespace quorval::json {

// The front end reads the abstract under "abstract_", not "abstract".
template <>
struct Record<db::PaperDetail> {
    static constexpr auto description = describe<db::PaperDetail>("PaperDetail", ArrayForm::Allowed,
        base<db::PaperCore>(), base<db::PaperVenue>(),
        field("abstract_", &db::PaperDetail::abstract),
        field("authors", &db::PaperDetail::authors),
        field("tags", &db::PaperDetail::tags),
        field("categories", &db::PaperDetail::categories),
        field("links", &db::PaperDetail::links));
};

} // namespace quorval::json
