// Whole-library listings that imports and discovery use to recognise papers
// the library already holds. Neither narrows, orders nor pages: callers build
// their own look-ups from every row.
#pragma once

#include "db/sqlite.h"

#include <optional>
#include <string>
#include <vector>

namespace quorval::db {

class IndexDb;

/// A paper's id with its title.
struct PaperTitle {
    std::string id;
    std::string title;

    bool operator==(PaperTitle const&) const = default;
};

/// The fields a paper is recognised by, exactly as stored (no case folding).
struct PaperMatchRow {
    std::string id;
    std::string folder_path;
    std::optional<std::string> title;
    std::optional<std::string> doi;
    std::optional<std::string> arxiv_id;

    bool operator==(PaperMatchRow const&) const = default;
};

/// Every paper whose title is neither NULL nor empty (a title of spaces
/// counts), in the database's order. Any failure, a value that is not text
/// included, fails the whole call.
[[nodiscard]] IndexResult<std::vector<PaperTitle>> list_paper_titles(Connection& connection);
/// The same, handed to the database's connection thread.
[[nodiscard]] IndexResult<std::vector<PaperTitle>> list_paper_titles(IndexDb& db);

/// Every paper, in the database's order. Any failure, a NULL id or folder or a
/// value that is not text included, fails the whole call.
[[nodiscard]] IndexResult<std::vector<PaperMatchRow>> list_papers_for_matching(Connection& connection);
/// The same, handed to the database's connection thread.
[[nodiscard]] IndexResult<std::vector<PaperMatchRow>> list_papers_for_matching(IndexDb& db);

} // namespace quorval::db
