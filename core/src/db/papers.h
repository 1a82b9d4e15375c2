// Writing one paper into the index: its `papers` row and every row derived
// from it (authors and their profiles, tags, categories, manual links, full
// text, the full-text search row), all in one transaction. The read side
// (detail, list, search) is in paper_reads.h.
#pragma once

#include "base/json.h"
#include "db/authors.h"
#include "db/paper_core.h"
#include "db/sqlite.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorval::db {

class IndexDb;

/// One paper as the sidecar readers produced it. Code that builds or copies
/// one includes <nlohmann/json.hpp>, since it holds JSON values.
struct PaperIndexRecord : PaperCore, PaperVenue {
    std::optional<std::string> published; ///< ISO date.
    std::optional<std::string> primary_category;
    std::optional<std::string> abstract;
    std::optional<std::string> main_attachment_kind; ///< "pdf", "web_url", "docx", ...
    std::optional<std::int64_t> added_at;             ///< Unix milliseconds, from attachments.json.
    std::vector<std::string> author_names;            ///< As written on the paper.
    std::vector<AuthorEntry> author_inputs;           ///< Used instead of author_names when not empty.
    std::vector<Json> openalex_authorships;           ///< The OpenAlex work's authorship objects.
    std::vector<std::string> tags;
    std::vector<std::string> categories;
    std::vector<std::string> links; ///< Ids of papers this one links to by hand.
    std::optional<std::string> fulltext;
};

/// Writes the paper's rows in one transaction of its own, stamped `now_ms`:
/// the `papers` row inserted or updated (the first `imported_at` kept, every
/// other column taken from the record, absent values as NULL), the author rows
/// resolved anew, OpenAlex authorships applied to the profiles holding their
/// author ids (their failures skipped), name-only profiles the paper let go
/// pruned, tags, categories and links replaced, the full text stored when the
/// record has one, and the search row replaced. On any other failure the
/// index is left as it was, author profiles included, and the error returned.
/// Runs on the connection's thread; a caller holding the connection calls it directly.
[[nodiscard]] IndexResult<void> upsert_paper_rows(Connection& connection, PaperIndexRecord const& record,
                                                  std::int64_t now_ms);
/// As above with the current time.
[[nodiscard]] IndexResult<void> upsert_paper_rows(Connection& connection, PaperIndexRecord const& record);

/// A paper's search row, held until the batch it belongs to writes it.
struct PendingSearchRow {
    std::string id;
    std::string title;
    std::string abstract;
    std::string fulltext;
    std::string authors;
};

/// Whether a paper's writes inside a caller's transaction get a nested
/// transaction of their own.
enum class OwnSavepoint : bool {
    /// The writes go straight into the caller's transaction: a failure can
    /// leave the paper half written, and the caller must then roll its whole
    /// transaction back. Cheaper, because SQLite copies aside every page a
    /// nested transaction changes, tens of pages per paper.
    No,
    /// A failure rolls back the paper's writes alone; the transaction goes on.
    Yes,
};

/// upsert_paper_rows without the search row, whose text it hands back for
/// write_search_rows. A batch that writes each paper in a nested transaction
/// of its own writes their search rows together after them: the search index
/// flushes its pending terms at every nested transaction's start and end, so
/// search rows written inside them would cost a segment, and its merging,
/// per paper rather than per commit. Outside a transaction the paper gets one
/// of its own whatever `savepoint` says.
[[nodiscard]] IndexResult<PendingSearchRow> upsert_paper_rows_but_search(Connection& connection,
    PaperIndexRecord const& record, std::int64_t now_ms, OwnSavepoint savepoint = OwnSavepoint::Yes);

/// Writes the search rows of papers written by upsert_paper_rows_but_search,
/// in one nested transaction: all or none. With OwnSavepoint::No, for a
/// caller that rolls its transaction back when they fail, they go straight
/// into the caller's transaction: the search index's merges rewrite many of
/// the file's pages, which a nested transaction would copy aside first.
[[nodiscard]] IndexResult<void> write_search_rows(Connection& connection, std::span<PendingSearchRow const> rows,
    OwnSavepoint savepoint = OwnSavepoint::Yes);

/// Hands upsert_paper_rows to the index's connection thread and waits for it.
[[nodiscard]] IndexResult<void> upsert_paper(IndexDb& index, PaperIndexRecord record);

} // namespace quorval::db
