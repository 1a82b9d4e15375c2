/*
 * Stores and reads citation rows through SQLite and passes failures back as IndexResult; QV_TRY
 * yields the value or leaves the function with the error. The functions that take a Connection do
 * the SQL, and those that take an IndexDb or a universe root run them in a closure through the
 * index's call(). One paper's references go through upsert_paper_connections to
 * replace_paper_connections, which writes each row with a ConnectionInserter. The freshness marker
 * is written and deleted by functions of its own, apart from the rows.
 */
#include "db/connections.h"

#include "base/error.h"
#include "db/index_db.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <limits>
#include <utility>

namespace quorval::db {

// query_connection_rows reads these columns by position, 0 to 6, so a change of order here has to
// be made there as well. The trailing space lets a WHERE clause be appended directly.
static constexpr std::string_view kConnectionColumns
    = "SELECT src_paper_id, dst_canon, dst_paper_id, source, dst_kind, dst_label, dst_year FROM connections ";

Json connection_row_json(ConnectionRow const& row)
{
    Json out = Json::object();
    out["srcPaperId"] = row.src_paper_id;
    out["dstCanon"] = row.dst_canon;
    if (row.dst_paper_id)
        out["dstPaperId"] = *row.dst_paper_id;
    out["source"] = row.source;
    out["dstKind"] = row.dst_kind;
    if (row.dst_label)
        out["dstLabel"] = *row.dst_label;
    if (row.dst_year)
        out["dstYear"] = *row.dst_year;
    return out;
}

static Json connection_rows_json(std::span<ConnectionRow const> rows)
{
    Json out = Json::array();
    for (auto const& row : rows)
        out.push_back(connection_row_json(row));
    return out;
}

Json paper_connections_json(PaperConnections const& connections)
{
    Json out = Json::object();
    out["outgoing"] = connection_rows_json(connections.outgoing);
    out["incoming"] = connection_rows_json(connections.incoming);
    return out;
}

IndexResult<std::optional<std::int32_t>> optional_year_at(Statement const& statement, int column)
{
    auto const value = QV_TRY(statement.optional_int64_at(column));
    if (!value)
        return std::optional<std::int32_t>();
    // The value is checked as 64 bits before it is narrowed: 2147483647 passes, while 2147483648
    // fails instead of wrapping to a negative year.
    if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(IndexError::sqlite(SQLITE_MISMATCH,
            fmt::format("column {} (\"{}\") holds {}, outside the 32-bit range", column,
                statement.column_name(column), *value)));
    }
    return std::optional<std::int32_t>(static_cast<std::int32_t>(*value));
}

IndexResult<ConnectionInserter> ConnectionInserter::prepare(Connection& connection)
{
    auto statement = QV_TRY(connection.prepare(
        "INSERT INTO connections (src_paper_id, dst_canon, dst_paper_id, source, dst_kind, dst_label, dst_year) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    return ConnectionInserter(std::move(statement));
}

IndexResult<void> ConnectionInserter::insert(ConnectionRow const& row)
{
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
    // second row would fail without this. On the first row the reset has no effect.
    m_statement.reset();
    // All seven parameters are bound each time. SQLite keeps bindings across a reset, so a skipped
    // one would carry the previous row's value into this row.
    QV_TRY(m_statement.bind_all(row.src_paper_id, row.dst_canon, row.dst_paper_id, row.source, row.dst_kind,
        row.dst_label, row.dst_year));
    QV_TRY(m_statement.step());
    return {};
}

IndexResult<std::vector<LibraryPaperKeys>> read_library_paper_keys(Connection& connection)
{
    auto statement = QV_TRY(connection.prepare("SELECT id, arxiv_id, doi, title FROM papers"));
    std::vector<LibraryPaperKeys> papers;
    while (QV_TRY(statement.step())) {
        papers.push_back(LibraryPaperKeys {
            .id = QV_TRY(statement.text_at(0)),
            .arxiv_id = QV_TRY(statement.optional_text_at(1)),
            .doi = QV_TRY(statement.optional_text_at(2)),
            .title = QV_TRY(statement.optional_text_at(3)),
        });
    }
    return papers;
}

IndexResult<LibraryCanonMap> build_library_canon_map(Connection& connection)
{
    auto const papers = QV_TRY(read_library_paper_keys(connection));
    // The explicit span selects the overload that works on papers in memory. The map copies the
    // ids and keys it stores, so it does not depend on this vector after the return.
    return build_library_canon_map(std::span<LibraryPaperKeys const>(papers));
}

IndexResult<void> replace_paper_connections(Connection& connection, std::string_view paper_id,
                                            std::string_view source, std::span<ConnectionRow const> rows)
{
    // The delete has to come before the inserts, because new rows with the same paper and source
    // would match its WHERE clause. With no rows to insert, the paper simply ends up with none of
    // that source. The rows carry their own src_paper_id and source, which nothing here compares
    // with the arguments, so the caller must build them for the same pair.
    return with_transaction(connection, [&]() -> IndexResult<void> {
        auto remove = QV_TRY(connection.prepare("DELETE FROM connections WHERE src_paper_id = ?1 AND source = ?2"));
        QV_TRY(remove.bind_all(paper_id, source));
        QV_TRY(remove.step());
        auto inserter = QV_TRY(ConnectionInserter::prepare(connection));
        for (auto const& row : rows)
            QV_TRY(inserter.insert(row));
        return {};
    });
}

IndexResult<std::vector<ConnectionRow>> query_connection_rows(Connection& connection, std::string_view sql,
                                                              std::span<std::string_view const> parameters)
{
    auto statement = QV_TRY(connection.prepare(sql));
    // SQLite treats an unbound parameter as NULL, so a comparison with it would match nothing and
    // look like an empty result. The count check turns that mistake into an error.
    if (static_cast<std::size_t>(statement.parameter_count()) != parameters.size()) {
        return std::unexpected(IndexError::sqlite(SQLITE_RANGE,
            fmt::format("wrong number of parameters: {} given, the statement takes {}", parameters.size(),
                statement.parameter_count())));
    }
    // SQLite numbers parameters from 1, unlike result columns, which start at 0.
    for (std::size_t i = 0; i < parameters.size(); ++i)
        QV_TRY(statement.bind(static_cast<int>(i) + 1, parameters[i]));
    std::vector<ConnectionRow> rows;
    while (QV_TRY(statement.step())) {
        // A failed column read leaves the function from within this initialiser, and the rows
        // gathered so far are dropped with it.
        rows.push_back(ConnectionRow {
            .src_paper_id = QV_TRY(statement.text_at(0)),
            .dst_canon = QV_TRY(statement.text_at(1)),
            .dst_paper_id = QV_TRY(statement.optional_text_at(2)),
            .source = QV_TRY(statement.text_at(3)),
            .dst_kind = QV_TRY(statement.text_at(4)),
            .dst_label = QV_TRY(statement.optional_text_at(5)),
            .dst_year = QV_TRY(optional_year_at(statement, 6)),
        });
    }
    return rows;
}

IndexResult<PaperConnections> read_paper_connections(Connection& connection, std::string_view paper_id)
{
    std::string_view const parameters[] = { paper_id };
    // The joined SQL string is a temporary that lives until the end of this full expression, so
    // the view passed to the query stays valid for the whole call.
    auto outgoing = QV_TRY(
        query_connection_rows(connection, std::string(kConnectionColumns) + "WHERE src_paper_id = ?1", parameters));
    auto incoming = QV_TRY(
        query_connection_rows(connection, std::string(kConnectionColumns) + "WHERE dst_paper_id = ?1", parameters));
    return PaperConnections { std::move(outgoing), std::move(incoming) };
}

IndexResult<bool> connections_are_fresh(Connection& connection)
{
    auto statement = QV_TRY(connection.prepare("SELECT EXISTS(SELECT 1 FROM schema_meta WHERE key = ?1)"));
    QV_TRY(statement.bind(1, kConnectionsRebuiltAtKey));
    // SELECT EXISTS yields exactly one row, holding 0 or 1. A missing marker therefore shows as 0,
    // and having no row at all is treated as a failure, not as stale.
    if (!QV_TRY(statement.step()))
        return std::unexpected(IndexError::sqlite(SQLITE_DONE, "the freshness test returned no row"));
    return QV_TRY(statement.int64_at(0)) != 0;
}

IndexResult<void> stamp_connections_rebuilt(Connection& connection, std::int64_t rebuilt_at_ms)
{
    auto statement = QV_TRY(connection.prepare("INSERT OR REPLACE INTO schema_meta(key, value) VALUES (?1, ?2)"));
    // The time is stored as text, and connections_are_fresh does not look at it: even a marker of
    // 0 counts as fresh.
    QV_TRY(statement.bind_all(kConnectionsRebuiltAtKey, std::to_string(rebuilt_at_ms)));
    QV_TRY(statement.step());
    return {};
}

IndexResult<void> clear_connections_marker(Connection& connection)
{
    auto statement = QV_TRY(connection.prepare("DELETE FROM schema_meta WHERE key = ?1"));
    QV_TRY(statement.bind(1, kConnectionsRebuiltAtKey));
    QV_TRY(statement.step());
    return {};
}

// "DELETE FROM connections" without a WHERE clause lets SQLite drop the
// table's pages wholesale instead of removing every row from three b-trees,
// which is most of a rebuild's delete. It is used when every row is a "refs"
// row, so the result is the same.
IndexResult<void> delete_refs_connections(Connection& connection)
{
    // EXISTS lets SQLite stop at the first row of another source.
    auto others = QV_TRY(connection.prepare("SELECT EXISTS(SELECT 1 FROM connections WHERE source <> 'refs')"));
    bool const has_other_sources = QV_TRY(others.step()) && others.column_int64(0) != 0;
    // The choice holds only while the table stays as it was tested: a row of another source added
    // between the test and the unfiltered delete would be lost. Running both in the rebuild's
    // transaction prevents that.
    return connection.exec(has_other_sources ? "DELETE FROM connections WHERE source = 'refs'"
                                             : "DELETE FROM connections");
}

IndexResult<std::size_t> upsert_paper_connections(IndexDb& index, std::string_view paper_id,
                                                  std::span<RefRow const> references, LibraryCanonMap const& map)
{
    // call() blocks until the closure has run, so the closure may borrow.
    return index.call([&](Connection& connection) -> IndexResult<std::size_t> {
        // The count returned is that of rows, not references: three references, two of them with
        // the same DOI, give at most 2. When no reference makes a row, the replacement still runs
        // and removes the paper's earlier "refs" rows.
        auto const rows = build_paper_connections(paper_id, references, map, kRefsSource);
        QV_TRY(replace_paper_connections(connection, paper_id, kRefsSource, rows));
        return rows.size();
    });
}

IndexResult<std::shared_ptr<LibraryCanonMap const>> load_library_canon_map(IndexDb& index)
{
    return index.call([](Connection& connection) -> IndexResult<std::shared_ptr<LibraryCanonMap const>> {
        auto map = QV_TRY(build_library_canon_map(connection));
        // The map moves to shared, constant storage, so it outlives this closure and its holders
        // can read it without changing it.
        return std::make_shared<LibraryCanonMap const>(std::move(map));
    });
}

IndexResult<bool> connections_are_fresh(IndexDb& index)
{
    return index.call([](Connection& connection) { return connections_are_fresh(connection); });
}

IndexResult<void> mark_connections_stale(std::filesystem::path const& universe_root)
{
    // This handle is local to the function. The call blocks until the marker is deleted, so the
    // handle is released only after the work is done.
    auto index = QV_TRY(open_index_db(universe_root));
    return index->call([](Connection& connection) { return clear_connections_marker(connection); });
}

IndexResult<PaperConnections> load_paper_connections(IndexDb& index, std::string_view paper_id)
{
    return index.call([&](Connection& connection) { return read_paper_connections(connection, paper_id); });
}

} // namespace quorval::db
