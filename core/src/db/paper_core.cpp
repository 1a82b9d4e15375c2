/*
 * Builds the shared parts of a paper record from one row by column position, so the SELECT behind
 * the row must list its columns in the order read here. The first column that fails ends the read
 * with its error, and no half-filled record is returned.
 */
#include "db/paper_core_internal.h"

#include "base/error.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <limits>
#include <optional>

namespace quorval::db::paper_core_detail {

static IndexResult<std::optional<std::int32_t>> paper_year_at(Statement const& row, int column)
{
    auto const year = QV_TRY(row.optional_int64_at(column));
    if (!year)
        return std::optional<std::int32_t> {};
    // Checked before the cast, which would wrap: 4294969320 is 2^32 + 2024 and would be stored as
    // the year 2024. A NULL year has already returned as absent.
    if (*year < std::numeric_limits<std::int32_t>::min() || *year > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(IndexError::sqlite(SQLITE_MISMATCH,
            fmt::format("column {} (\"{}\") holds {}, outside the 32-bit range", column, row.column_name(column),
                *year)));
    }
    return std::optional<std::int32_t>(static_cast<std::int32_t>(*year));
}

IndexResult<PaperCore> paper_core_from_row(Statement const& row)
{
    PaperCore core;
    core.id = QV_TRY(row.text_at(0));
    core.folder_path = QV_TRY(row.text_at(1));
    core.pdf_path = QV_TRY(row.optional_text_at(2));
    core.arxiv_id = QV_TRY(row.optional_text_at(3));
    core.openreview_id = QV_TRY(row.optional_text_at(4));
    core.doi = QV_TRY(row.optional_text_at(5));
    core.title = QV_TRY(row.optional_text_at(6));
    core.year = QV_TRY(paper_year_at(row, 7));
    return core;
}

IndexResult<PaperVenue> paper_venue_from_row(Statement const& row, int first)
{
    PaperVenue venue;
    venue.venue = QV_TRY(row.optional_text_at(first));
    venue.venue_id = QV_TRY(row.optional_text_at(first + 1));
    return venue;
}

} // namespace quorval::db::paper_core_detail
