/*
 * Previews and carries out the changes to the index when a paper is deleted or gets another id.
 * The preview only reads, while each public writer groups its statements in one transaction. A
 * paper is named both by its own rows and by other papers' `links.link` and
 * `connections.dst_paper_id`, and the two need different treatment. Own rows are deleted, save the
 * connections that a re-key moves; incoming citations lose their target on deletion and are
 * redirected on a re-key. Manual links to a deleted paper stay until delete_manual_links_to
 * removes them.
 */
#include "db/paper_delete.h"

#include "base/error.h"
#include "base/json_value.h"
#include "db/authors.h"
#include "db/schema.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <array>
#include <utility>

namespace quorval::db {

// The tables whose rows belong to one paper through `paper_id`.
static constexpr std::array<std::string_view, 5> kPaperRowTables = { "authors", "tags", "links", "categories",
    "fulltext" };

Json delete_impact_json(DeleteImpact const& impact)
{
    Json out = Json::object();
    out["folderPath"] = json::value_or_null(impact.folder_path);
    out["title"] = json::value_or_null(impact.title);
    out["incomingCitations"] = impact.incoming_citations;
    out["outgoingCitations"] = impact.outgoing_citations;
    out["inboundManualLinks"] = impact.inbound_manual_links;
    return out;
}

// For statements that yield no rows, with `values` given in placeholder order. SQLite carries a
// DELETE or UPDATE without RETURNING through to its end in the first step, so a single step
// changes all matching rows.
template <class... Values>
static IndexResult<void> run_paper_statement(Connection& connection, std::string_view sql, Values const&... values)
{
    auto statement = QV_TRY(connection.prepare(sql));
    QV_TRY(statement.bind_all(values...));
    QV_TRY(statement.step());
    return {};
}

// Expects a COUNT(*) without GROUP BY and with one placeholder. Such a query gives one row even
// when nothing matches, so 0 comes back as a value and a missing row is an error.
static IndexResult<std::uint32_t> count_of(Connection& connection, std::string_view sql, std::string_view paper_id)
{
    auto statement = QV_TRY(connection.prepare(sql));
    QV_TRY(statement.bind(1, paper_id));
    if (!QV_TRY(statement.step()))
        return std::unexpected(IndexError::sqlite(SQLITE_DONE, "a count returned no row"));
    return static_cast<std::uint32_t>(QV_TRY(statement.int64_at(0)));
}

IndexResult<DeleteImpact> paper_delete_impact(Connection& connection, std::string_view paper_id)
{
    DeleteImpact impact;
    {
        auto statement = QV_TRY(connection.prepare("SELECT folder_path, title FROM papers WHERE id = ?"));
        QV_TRY(statement.bind(1, paper_id));
        if (QV_TRY(statement.step())) {
            auto folder = statement.optional_text_at(0);
            auto title = statement.optional_text_at(1);
            // Tests whether both reads succeeded, not whether they hold a value: a paper with a
            // NULL title still reports its folder.
            if (folder && title) {
                impact.folder_path = std::move(*folder);
                impact.title = std::move(*title);
            }
        }
    }
    // A paper that cites itself is counted both here and among the outgoing citations.
    impact.incoming_citations
        = QV_TRY(count_of(connection, "SELECT COUNT(*) FROM connections WHERE dst_paper_id = ?", paper_id));
    impact.outgoing_citations = QV_TRY(count_of(connection,
        "SELECT COUNT(*) FROM connections WHERE src_paper_id = ? AND dst_paper_id IS NOT NULL", paper_id));

    auto links = QV_TRY(connection.prepare("SELECT paper_id FROM links WHERE link = ? ORDER BY paper_id"));
    QV_TRY(links.bind(1, paper_id));
    while (QV_TRY(links.step())) {
        if (auto id = links.text_at(0))
            impact.inbound_manual_links.push_back(std::move(*id));
    }
    return impact;
}

IndexResult<std::vector<InboundLinkPaper>> list_inbound_link_papers(Connection& connection,
                                                                    std::string_view paper_id)
{
    auto statement = QV_TRY(connection.prepare("SELECT papers.id, papers.folder_path FROM links "
                                               "JOIN papers ON papers.id = links.paper_id "
                                               "WHERE links.link = ? ORDER BY papers.id"));
    QV_TRY(statement.bind(1, paper_id));
    std::vector<InboundLinkPaper> papers;
    while (QV_TRY(statement.step())) {
        auto id = statement.text_at(0);
        auto folder = statement.text_at(1);
        if (id && folder)
            papers.push_back(InboundLinkPaper { std::move(*id), std::move(*folder) });
    }
    return papers;
}

static IndexResult<void> delete_paper_table_rows(Connection& connection, std::string_view paper_id)
{
    // SQL placeholders cannot stand for table names, so the name is formatted in from the fixed
    // list and only the id is bound. `connections` is not in that list because its rows name
    // papers in two columns, which the callers handle separately.
    for (auto const table : kPaperRowTables)
        QV_TRY(run_paper_statement(connection, fmt::format("DELETE FROM {} WHERE paper_id = ?", table), paper_id));
    return {};
}

enum class WithSearchRow : bool { No, Yes };

// Both public variants end here, so they can differ in the search row alone.
static IndexResult<void> delete_paper_rows(Connection& connection, std::string_view paper_id, WithSearchRow search)
{
    return with_transaction(connection, [&]() -> IndexResult<void> {
        QV_TRY(delete_paper_table_rows(connection, paper_id));
        QV_TRY(run_paper_statement(connection, "DELETE FROM connections WHERE src_paper_id = ?", paper_id));
        // Citations of the paper by other papers stay, as citations of a work
        // outside the library: the citing papers still cite it, under the
        // same key, and a later import of the work meets them again.
        QV_TRY(run_paper_statement(connection, "UPDATE connections SET dst_paper_id = NULL WHERE dst_paper_id = ?",
            paper_id));
        if (search == WithSearchRow::Yes)
            QV_TRY(delete_paper_fts_row(connection, paper_id));
        QV_TRY(run_paper_statement(connection, "DELETE FROM papers WHERE id = ?", paper_id));
        // Has to follow the deletion of the `authors` rows: until then this paper would still
        // count as one of its authors' papers.
        QV_TRY(prune_orphan_name_profiles(connection));
        return {};
    });
}

IndexResult<void> delete_paper_rows(Connection& connection, std::string_view paper_id)
{
    return delete_paper_rows(connection, paper_id, WithSearchRow::Yes);
}

IndexResult<void> delete_paper_rows_but_search(Connection& connection, std::string_view paper_id)
{
    return delete_paper_rows(connection, paper_id, WithSearchRow::No);
}

IndexResult<void> delete_search_rows(Connection& connection, std::span<std::string const> paper_ids)
{
    return with_transaction(connection, [&] { return delete_paper_fts_rows(connection, paper_ids); });
}

IndexResult<void> rekey_paper_rows(Connection& connection, std::string_view new_id, std::string_view old_id)
{
    // Re-keying a paper onto itself would otherwise delete all of its rows.
    if (new_id == old_id)
        return {};
    return with_transaction(connection, [&]() -> IndexResult<void> {
        QV_TRY(run_paper_statement(connection, "UPDATE links SET link = ? WHERE link = ?", new_id, old_id));
        // A self-citation passes through both connection updates: re-keying A to B turns "A cites
        // A" into "A cites B" here and into "B cites B" below.
        QV_TRY(run_paper_statement(connection, "UPDATE connections SET dst_paper_id = ? WHERE dst_paper_id = ?",
            new_id, old_id));
        QV_TRY(delete_paper_table_rows(connection, old_id));
        // The paper's own connections are kept: they come from its references,
        // which the new id does not change, and dropping them would leave the
        // paper without outgoing citations until the next full rebuild.
        QV_TRY(run_paper_statement(connection, "UPDATE connections SET src_paper_id = ? WHERE src_paper_id = ?",
            new_id, old_id));
        QV_TRY(delete_paper_fts_row(connection, old_id));
        // Name profiles are not pruned after this, unlike in a deletion: the old `authors` rows
        // are gone and the new ones not yet written, so an author of this paper alone would look
        // like one without papers.
        QV_TRY(run_paper_statement(connection, "DELETE FROM papers WHERE id = ?", old_id));
        return {};
    });
}

IndexResult<void> delete_manual_links_to(Connection& connection, std::span<std::string const> linking_ids,
                                         std::string_view paper_id)
{
    return with_transaction(connection, [&]() -> IndexResult<void> {
        // Prepared once and run again for each id; with no ids the transaction changes nothing.
        auto statement = QV_TRY(connection.prepare("DELETE FROM links WHERE paper_id = ? AND link = ?"));
        for (auto const& id : linking_ids) {
            QV_TRY(statement.bind(1, id));
            QV_TRY(statement.bind(2, paper_id));
            QV_TRY(statement.step());
            // SQLite refuses to bind to a statement that has been stepped and not reset, so
            // without this the second id would fail.
            statement.reset();
        }
        return {};
    });
}

} // namespace quorval::db
