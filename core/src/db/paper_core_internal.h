// Reading the parts every paper record shares from a row of the `papers`
// table, for the index's read files (paper_reads.cpp, paper_list.cpp).
#pragma once

#include "db/paper_core.h"
#include "db/sqlite.h"

namespace quorval::db::paper_core_detail {

/// The core from the row's first eight columns, in the order of PaperCore's
/// members (id, folder_path, pdf_path, arxiv_id, openreview_id, doi, title,
/// year). The first value that does not fit its member fails as its column's
/// error; a year outside the 32-bit range fails as a type mismatch.
[[nodiscard]] IndexResult<PaperCore> paper_core_from_row(Statement const& row);

/// The venue from column `first` and the venue id from the one after it.
[[nodiscard]] IndexResult<PaperVenue> paper_venue_from_row(Statement const& row, int first);

} // namespace quorval::db::paper_core_detail
