// The reads that tell an import, a Zotero run or the duplicate list which
// papers the library already holds: by identifier, by title with the first
// author, and the whole-library scans the duplicate index and the duplicate
// groups are built from. Matching rules (title keys, family names) belong to
// the callers; these functions only read rows. Each runs on the index
// connection's thread, inside a closure.
#pragma once

#include "db/sqlite.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::db {

/// One row of `papers` as the Zotero duplicate index reads it.
struct DedupRow {
    std::string id;
    std::optional<std::string> doi;
    std::optional<std::string> arxiv_id;
    std::optional<std::string> title;
    std::optional<std::int64_t> year;
    std::optional<std::string> published;

    friend bool operator==(DedupRow const&, DedupRow const&) = default;
};

/// "SELECT id, doi, arxiv_id, title, year, published FROM papers", every row
/// in the database's order. A row that cannot be read (a NULL id, a value of
/// another type) fails the whole call.
[[nodiscard]] IndexResult<std::vector<DedupRow>> select_dedup_rows(Connection& connection);

/// A paper that an import or a run would duplicate.
struct PaperIdFolder {
    std::string id;
    std::string folder_path;
};

/// How an identifier column is compared with the value looked for.
enum class IdentifierComparison {
    Exact,
    /// ASCII letters compared without case (COLLATE NOCASE). The binary index
    /// on the column cannot serve it, so the table is read.
    IgnoreAsciiCase,
};

/// The first paper whose `column` equals `value`. `column` is one of the
/// `papers` table's identifier column names, never text from outside.
[[nodiscard]] IndexResult<std::optional<PaperIdFolder>> find_paper_by_identifier_column(Connection& connection,
    std::string_view column, IdentifierComparison comparison, std::string_view value);

/// Walks the titled papers in table order and gives the first whose title
/// `title_matches` accepts and for which `author_matches` accepts the name
/// of its author with the lowest position (nullopt when it has none or the
/// name is NULL). The first author is only read for titles that match.
[[nodiscard]] IndexResult<std::optional<PaperIdFolder>> find_titled_paper(Connection& connection,
    std::function<bool(std::string const& title)> const& title_matches,
    std::function<bool(std::optional<std::string> const& first_author)> const& author_matches);

/// One titled paper of scan_titled_papers. The texts are valid only during
/// the call that receives them.
struct TitledPaperView {
    std::int64_t rowid = 0;
    std::string_view id;
    std::string_view title;
    std::string_view folder_path;
    std::optional<std::int32_t> year;
    std::int64_t imported_at = 0; ///< 0 when the index has none.
};

/// Hands every titled paper to `visit`, read through the covering index
/// idx_papers_title_scan rather than the table, whose rows carry abstracts:
/// the rows come in index order, not the table's. A year outside 32 bits or
/// a row that cannot be read fails it.
[[nodiscard]] IndexResult<void> scan_titled_papers(Connection& connection,
    std::function<void(TitledPaperView const&)> const& visit);

/// The first-author look-up, prepared once and run per paper.
class FirstAuthorQuery {
public:
    [[nodiscard]] static IndexResult<FirstAuthorQuery> prepare(Connection& connection);
    /// The name of the paper's author with the lowest position; nullopt when
    /// it has none or the name is NULL.
    [[nodiscard]] IndexResult<std::optional<std::string>> name_of(std::string_view paper_id);

private:
    explicit FirstAuthorQuery(Statement statement)
        : m_statement(std::move(statement))
    {
    }
    Statement m_statement;
};

} // namespace quorval::db
