// Everything the index knows about one paper: its identifying and
// bibliographic columns and its authors, tags, categories and manual links.
// Reads the index only, never the paper folder.
#pragma once

#include "base/json.h"
#include "db/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::db {

class IndexDb;

/// One paper as the index holds it.
struct PaperDetail {
    std::string id;
    std::string folder_path;
    std::optional<std::string> pdf_path;
    std::optional<std::string> arxiv_id;
    std::optional<std::string> openreview_id;
    std::optional<std::string> doi;
    std::optional<std::string> title;
    std::optional<std::int32_t> year;
    std::optional<std::string> venue;
    std::optional<std::string> venue_id;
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

/// The object the front end reads: all fifteen keys in a fixed order ("id",
/// "folderPath", "pdfPath", "arxivId", "openreviewId", "doi", "title", "year",
/// "venue", "venueId", "abstract_", "authors", "tags", "categories", "links"),
/// null for an absent value, [] for an empty list.
[[nodiscard]] Json paper_detail_json(PaperDetail const& paper);

} // namespace quorval::db
