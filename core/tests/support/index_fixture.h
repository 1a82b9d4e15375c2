// Helpers for tests of the index database: a temporary folder, a raw
// connection to a file in it, and short readers for checking what a database holds.
#pragma once

#include <gtest/gtest.h>

#include "db/index_db.h"
#include "db/schema.h"
#include "db/sqlite.h"
#include "support/temp_folder.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace quorval::db::test {

using quorval::test::TempFolder;

inline Connection open_file(std::filesystem::path const& file)
{
    auto connection = Connection::open(file);
    EXPECT_TRUE(connection.has_value()) << connection.error().text();
    return std::move(connection).value();
}

inline void run_sql(Connection& connection, std::string const& sql)
{
    auto done = connection.exec(sql);
    ASSERT_TRUE(done.has_value()) << done.error().text() << "\n" << sql;
}

/// Every row of `sql`, each as its columns' texts joined with "|" (NULL as "NULL").
inline std::vector<std::string> rows_of(Connection& connection, std::string const& sql)
{
    std::vector<std::string> rows;
    auto statement = connection.prepare(sql);
    EXPECT_TRUE(statement.has_value()) << statement.error().text() << "\n" << sql;
    if (!statement)
        return rows;
    for (;;) {
        auto row = statement->step();
        EXPECT_TRUE(row.has_value()) << row.error().text();
        if (!row || !*row)
            break;
        std::string text;
        for (int column = 0; column < statement->column_count(); ++column) {
            if (column > 0)
                text += "|";
            text += statement->column_is_null(column) ? "NULL" : statement->column_text(column);
        }
        rows.push_back(std::move(text));
    }
    return rows;
}

/// The single value of `sql`, or "" when it yields no row.
inline std::string value_of(Connection& connection, std::string const& sql)
{
    auto rows = rows_of(connection, sql);
    return rows.empty() ? std::string() : rows.front();
}

/// Runs `sql` on the shared index connection of the universe at `root`.
inline void run_universe_sql(std::filesystem::path const& root, std::string const& sql)
{
    auto index = open_index_db(root);
    ASSERT_TRUE(index.has_value()) << index.error().text();
    auto done = (*index)->call([&](Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(done.has_value()) << done.error().text() << "\n" << sql;
}

/// rows_of on the shared index connection of the universe at `root`.
inline std::vector<std::string> universe_rows(std::filesystem::path const& root, std::string const& sql)
{
    auto index = open_index_db(root);
    EXPECT_TRUE(index.has_value());
    if (!index)
        return {};
    auto rows = (*index)->call([&](Connection& c) -> IndexResult<std::vector<std::string>> { return rows_of(c, sql); });
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<std::string> {});
}

inline std::vector<std::string> column_names(Connection& connection, std::string const& table)
{
    return rows_of(connection, "SELECT name FROM pragma_table_info('" + table + "')");
}

/// A prepared index file on a connection of the test's own. Nothing here
/// needs to survive a power cut: without syncs a fresh index takes
/// milliseconds instead of half a second.
class IndexFixture {
public:
    IndexFixture()
    {
        run_sql(connection, "PRAGMA synchronous = OFF");
        auto applied = apply_index_schema(connection);
        EXPECT_TRUE(applied.has_value()) << applied.error().text();
    }

    TempFolder folder;
    Connection connection = open_file(folder.path() / "index.db");
};

/// An index file behind its connection thread, as callers get it.
class IndexDbFixture {
public:
    IndexDbFixture()
    {
        auto opened = IndexDb::open(folder.path() / "index.db", JournalMode::Wal);
        EXPECT_TRUE(opened.has_value()) << opened.error().text();
        if (opened)
            db = std::move(*opened);
    }

    void exec(std::string const& sql)
    {
        auto done = db->call([&](Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(done.has_value()) << done.error().text() << "\n" << sql;
    }

    TempFolder folder;
    std::shared_ptr<IndexDb> db;
};

} // namespace quorval::db::test
