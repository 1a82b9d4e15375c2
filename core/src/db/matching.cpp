/*
 * Reads the papers table into vectors, with each listing in two forms: the Connection form runs
 * the query on the calling thread, and the IndexDb form hands that same function to the connection
 * thread and blocks for its result.
 */
#include "db/matching.h"

#include "base/error.h"
#include "db/index_db.h"

namespace quorval::db {

IndexResult<std::vector<PaperTitle>> list_paper_titles(Connection& connection)
{
    auto statement = QV_TRY(connection.prepare("SELECT id, title FROM papers WHERE title IS NOT NULL AND title != ''"));
    std::vector<PaperTitle> titles;
    // An error in a step or a read returns at once, dropping the titles gathered so far, so a
    // caller can't mistake a partial list for the whole library.
    while (QV_TRY(statement.step()))
        titles.push_back({ QV_TRY(statement.text_at(0)), QV_TRY(statement.text_at(1)) });
    return titles;
}

IndexResult<std::vector<PaperTitle>> list_paper_titles(IndexDb& db)
{
    // Inside a closure of this same db, use the Connection overload instead: a nested call would
    // wait for itself.
    return db.call([](Connection& connection) { return list_paper_titles(connection); });
}

IndexResult<std::vector<PaperMatchRow>> list_papers_for_matching(Connection& connection)
{
    // The reads below go by position, 0 for id to 4 for arxiv_id, so a change to this column order
    // must change them too.
    auto statement = QV_TRY(connection.prepare("SELECT id, folder_path, title, doi, arxiv_id FROM papers"));
    std::vector<PaperMatchRow> rows;
    while (QV_TRY(statement.step())) {
        PaperMatchRow row;
        row.id = QV_TRY(statement.text_at(0));
        row.folder_path = QV_TRY(statement.text_at(1));
        row.title = QV_TRY(statement.optional_text_at(2));
        row.doi = QV_TRY(statement.optional_text_at(3));
        row.arxiv_id = QV_TRY(statement.optional_text_at(4));
        rows.push_back(std::move(row));
    }
    return rows;
}

IndexResult<std::vector<PaperMatchRow>> list_papers_for_matching(IndexDb& db)
{
    return db.call([](Connection& connection) { return list_papers_for_matching(connection); });
}

} // namespace quorval::db
