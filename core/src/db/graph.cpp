/*
 * Reads the connections table in two halves, split by whether dst_paper_id is null, so a row lands
 * in just one of the two results. The read functions work on a connection the caller already
 * holds; the list functions open the universe's index and run the matching read through it as one
 * closure. A failing step ends a read with its error, and the rows gathered so far are dropped.
 */
#include "db/graph.h"

#include "base/error.h"
#include "db/connections.h"
#include "db/index_db.h"

#include <utility>

namespace quorval::db {

std::string external_target_id(std::string_view canon)
{
    if (canon.starts_with("arxiv:"))
        return std::string(canon.substr(6));
    if (canon.starts_with("doi:"))
        return std::string(canon.substr(4));
    return std::string(canon);
}

IndexResult<std::vector<CitationEdge>> read_citation_edges(Connection& connection)
{
    auto statement = QV_TRY(
        connection.prepare("SELECT src_paper_id, dst_paper_id FROM connections WHERE dst_paper_id IS NOT NULL"));
    std::vector<CitationEdge> edges;
    while (QV_TRY(statement.step()))
        edges.push_back(CitationEdge { QV_TRY(statement.text_at(0)), QV_TRY(statement.text_at(1)) });
    return edges;
}

// Folds the sorted rows of a key into one target as they come. Rows (A, no label), (A, "X"), (B,
// "Y") under one key give the citing papers A and B and the label "X".
IndexResult<ExternalCitations> read_external_citations(Connection& connection)
{
    auto statement = QV_TRY(connection.prepare("SELECT dst_canon, dst_kind, dst_label, dst_year, src_paper_id "
                                               "FROM connections WHERE dst_paper_id IS NULL "
                                               "ORDER BY dst_canon, src_paper_id"));
    ExternalCitations targets;
    while (QV_TRY(statement.step())) {
        auto canon = QV_TRY(statement.text_at(0));
        auto kind = QV_TRY(statement.text_at(1));
        auto label = QV_TRY(statement.optional_text_at(2));
        auto const year = QV_TRY(optional_year_at(statement, 3));
        auto citing = QV_TRY(statement.text_at(4));

        auto found = targets.find(canon);
        if (found == targets.end()) {
            auto id = external_target_id(canon);
            found = targets.emplace(canon, ExternalCitationTarget { canon, std::move(kind), std::move(id), {}, {}, {} })
                        .first;
        }
        auto& target = found->second;
        // Done before the check for a repeated citing paper, so a repeat can still fill in a
        // missing label or year.
        if (!target.label)
            target.label = std::move(label);
        if (!target.year)
            target.year = year;
        // Rows come sorted by citing paper within a key, so a repeat (the same
        // paper citing the key under another source) can only be the last one.
        if (target.citing_paper_ids.empty() || target.citing_paper_ids.back() != citing)
            target.citing_paper_ids.push_back(std::move(citing));
    }
    return targets;
}

// Opening can create the index folder under a root that has none; a root that does not exist is an
// error.
IndexResult<std::vector<CitationEdge>> list_citation_edges(std::filesystem::path const& universe_root)
{
    auto index = QV_TRY(open_index_db(universe_root));
    return index->call([](Connection& connection) { return read_citation_edges(connection); });
}

IndexResult<ExternalCitations> list_external_citations(std::filesystem::path const& universe_root)
{
    auto index = QV_TRY(open_index_db(universe_root));
    return index->call([](Connection& connection) { return read_external_citations(connection); });
}

} // namespace quorval::db
