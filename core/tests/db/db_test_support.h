// Helpers for tests of the index database: a temporary folder, a raw
// connection to a file in it, and short readers for checking what a database holds.
#pragma once

#include <gtest/gtest.h>

#include "db/sqlite.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace quorval::db::test {

class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorval-db-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;

    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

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

inline std::vector<std::string> column_names(Connection& connection, std::string const& table)
{
    return rows_of(connection, "SELECT name FROM pragma_table_info('" + table + "')");
}

} // namespace quorval::db::test
