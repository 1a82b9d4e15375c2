// A thin RAII layer over SQLite for the index: a connection, its prepared
// statements, the error every index operation ends with, and the one way a
// multi-row write runs in a transaction. sqlite3.h stays in sqlite.cpp.
//
// Values always reach SQL as bound parameters; SQL text is assembled from
// fixed pieces only.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <memory>
#include <vector>

struct sqlite3;      // Defined in <sqlite3.h>; only the .cpp files include it.
struct sqlite3_stmt; // Likewise.

namespace quorval::db {

/// How an index operation failed.
struct IndexError {
    enum class Kind {
        ConnectionClosed, ///< The connection thread is gone or dropped the reply.
        Sqlite,           ///< A database failure: `code` and SQLite's message.
        Other,            ///< A closure's own failure with a message.
        Io,               ///< The file system refused (creating `.orvantis`, a missing root).
    };

    Kind kind = Kind::Other;
    int code = 0;        ///< SQLite's (extended) result code for Kind::Sqlite, else 0.
    std::string message; ///< SQLite's message, the closure's message or the I/O message.

    static IndexError connection_closed();
    static IndexError sqlite(int code, std::string message);
    static IndexError other(std::string message);
    static IndexError io(std::string message);

    /// The text commands answer with: "ConnectionClosed"; SQLite's own message;
    /// `Other("` + message + `")`; the I/O message as it is.
    std::string text() const;

    friend bool operator==(IndexError const&, IndexError const&) = default;
};

template <class T>
using IndexResult = std::expected<T, IndexError>;

/// An error of the "other" kind whose text is `Other("message")`.
IndexError index_other_error(std::string message);

/// SQLite's fundamental column types.
enum class ColumnType { Integer, Float, Text, Blob, Null };

namespace detail {
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
} // namespace detail

/// A prepared statement. Parameters are numbered from 1, columns from 0, as in SQLite.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    ~Statement();

    /// Binds one parameter: an integer type (bool as 0/1), a floating type,
    /// anything that converts to std::string_view (copied by SQLite), nullptr
    /// or std::nullopt (NULL), or a std::optional of these (NULL when empty).
    template <class T>
    [[nodiscard]] IndexResult<void> bind(int index, T const& value)
    {
        if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
            return bind_null(index);
        } else if constexpr (detail::kIsOptional<T>) {
            if (!value.has_value())
                return bind_null(index);
            return bind(index, *value);
        } else if constexpr (std::is_integral_v<T>) {
            return bind_int64(index, static_cast<std::int64_t>(value));
        } else if constexpr (std::is_floating_point_v<T>) {
            return bind_double(index, static_cast<double>(value));
        } else {
            static_assert(std::is_convertible_v<T const&, std::string_view>, "no SQLite binding for this type");
            return bind_text(index, std::string_view(value));
        }
    }

    /// Binds the values to parameters 1, 2, ... in order; stops at the first failure.
    template <class... Values>
    [[nodiscard]] IndexResult<void> bind_all(Values const&... values)
    {
        IndexResult<void> result;
        int index = 0;
        ((result = result.has_value() ? bind(++index, values) : result), ...);
        return result;
    }

    [[nodiscard]] IndexResult<void> bind_int64(int index, std::int64_t value);
    [[nodiscard]] IndexResult<void> bind_double(int index, double value);
    [[nodiscard]] IndexResult<void> bind_text(int index, std::string_view value);
    [[nodiscard]] IndexResult<void> bind_null(int index);

    /// True when a row is ready to read, false when the statement is done.
    [[nodiscard]] IndexResult<bool> step();
    /// Makes the statement ready to run again; bindings stay.
    void reset();
    /// Sets every parameter back to NULL.
    void clear_bindings();

    int parameter_count() const;
    int column_count() const;
    /// The column's name in the result, or "" when it has none.
    std::string column_name(int column) const;

    /// Raw readers with SQLite's own conversions (NULL reads as 0, 0.0 or "").
    ColumnType column_type(int column) const;
    bool column_is_null(int column) const;
    std::int64_t column_int64(int column) const;
    double column_double(int column) const;
    std::string column_text(int column) const;

    /// Strict readers: the value must have the column type asked for (an
    /// integer is accepted where a float is asked for); otherwise an error of
    /// the Sqlite kind with code SQLITE_MISMATCH naming the column. The
    /// optional forms read NULL as std::nullopt.
    [[nodiscard]] IndexResult<std::string> text_at(int column) const;
    /// text_at without the copy: the bytes stay valid until the statement
    /// steps, resets or is destroyed.
    [[nodiscard]] IndexResult<std::string_view> text_view_at(int column) const;
    [[nodiscard]] IndexResult<std::optional<std::string>> optional_text_at(int column) const;
    [[nodiscard]] IndexResult<std::int64_t> int64_at(int column) const;
    [[nodiscard]] IndexResult<std::optional<std::int64_t>> optional_int64_at(int column) const;
    [[nodiscard]] IndexResult<double> double_at(int column) const;
    [[nodiscard]] IndexResult<std::optional<double>> optional_double_at(int column) const;

    sqlite3_stmt* handle() const { return m_statement; }

private:
    friend class Connection;
    struct Cache;
    Statement(sqlite3* connection, sqlite3_stmt* statement, std::weak_ptr<Cache> cache = {})
        : m_connection(connection)
        , m_statement(statement)
        , m_cache(std::move(cache))
    {
    }
    IndexError last_error(int code) const;
    IndexError mismatch(int column, std::string_view wanted) const;
    /// Hands the statement back to its connection's cache, or finalizes it.
    void release();

    sqlite3* m_connection = nullptr;
    sqlite3_stmt* m_statement = nullptr;
    std::weak_ptr<Cache> m_cache;
};

/// One SQLite connection. Not thread-safe: the index gives each connection a
/// thread of its own (see index_db.h), and only that thread may use it.
class Connection {
public:
    /// Opens `file` for reading and writing, creating it when missing, with
    /// URI file names accepted and no SQLite-level mutex; the busy time-out is
    /// 5000 ms. A path holding a NUL character is refused with a Sqlite-kind
    /// error (SQLITE_CANTOPEN).
    [[nodiscard]] static IndexResult<Connection> open(std::filesystem::path const& file);
    /// Opens the existing database that `uri` names ("file:" form, with
    /// options such as "?mode=ro&immutable=1" passed to SQLite) for reading
    /// only: a missing file is not created and every write fails with
    /// SQLITE_READONLY. SQLite's default threading mode and no busy handler,
    /// so a locked database fails at once rather than waiting. A failed open
    /// is a Sqlite-kind error with SQLite's message for it.
    [[nodiscard]] static IndexResult<Connection> open_read_only_uri(std::string const& uri);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    /// Runs a batch of statements separated by ';' (no parameters, rows ignored).
    [[nodiscard]] IndexResult<void> exec(std::string_view sql);
    /// Prepares the first statement of `sql`. Statements are kept after use
    /// and handed out again for the same text (reset, bindings cleared), so a
    /// statement run once per row or per paper is compiled once.
    [[nodiscard]] IndexResult<Statement> prepare(std::string_view sql);

    std::int64_t last_insert_rowid() const;
    /// Rows changed by the most recent INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    /// True while a transaction is open (SQLite is not in autocommit mode).
    bool in_transaction() const;

    sqlite3* handle() const { return m_connection; }
    /// The error for `code`, a result code of a call made on handle(),
    /// worded as every other failure of this connection.
    IndexError last_error(int code) const;

private:
    explicit Connection(sqlite3* connection);
    void drop_cache();

    sqlite3* m_connection = nullptr;
    std::shared_ptr<Statement::Cache> m_cache;
};

/// Runs `body` (returning IndexResult<T>) inside "BEGIN DEFERRED" ... "COMMIT".
/// When the body or the COMMIT fails, "ROLLBACK" is issued only while a
/// transaction is still open, its own failure is ignored, and the first error
/// is returned. Called inside an open transaction it nests as a savepoint: a
/// failed body is rolled back to where it began and the outer transaction goes
/// on, so a batch of writes shares one commit while each keeps its own outcome.
template <class F>
[[nodiscard]] auto with_transaction(Connection& connection, F&& body) -> std::invoke_result_t<F&>
{
    using R = std::invoke_result_t<F&>;
    if (connection.in_transaction()) {
        if (auto begun = connection.exec("SAVEPOINT qv_nested"); !begun.has_value())
            return R(std::unexpect, std::move(begun).error());
        R result = body();
        if (result.has_value()) {
            auto released = connection.exec("RELEASE qv_nested");
            if (released.has_value())
                return result;
            result = R(std::unexpect, std::move(released).error());
        }
        // Both fail harmlessly when a failure already rolled back the whole
        // transaction; the outer commit then reports it.
        (void)connection.exec("ROLLBACK TO qv_nested");
        (void)connection.exec("RELEASE qv_nested");
        return result;
    }
    if (auto begun = connection.exec("BEGIN DEFERRED"); !begun.has_value())
        return R(std::unexpect, std::move(begun).error());
    R result = body();
    if (result.has_value()) {
        auto committed = connection.exec("COMMIT");
        if (committed.has_value())
            return result;
        result = R(std::unexpect, std::move(committed).error());
    }
    if (connection.in_transaction())
        (void)connection.exec("ROLLBACK");
    return result;
}

/// Steps through every row of a statement without parameters and returns the
/// first column of each as text, in row order. The first failure (a step, or
/// a value that is not text) ends it and is returned.
[[nodiscard]] IndexResult<std::vector<std::string>> collect_text_rows(Statement& statement);

/// The connection's page cache setting as "PRAGMA cache_size" gives it: pages
/// when positive, KiB when negative.
[[nodiscard]] IndexResult<std::int64_t> cache_size(Connection& connection);
/// Sets the page cache in the same units.
[[nodiscard]] IndexResult<void> set_cache_size(Connection& connection, std::int64_t size);
/// How many helper threads SQLite may hand one statement's sorting to; 0 for none.
[[nodiscard]] IndexResult<void> set_helper_threads(Connection& connection, int count);

/// The pragmas a connection may be given a text value for. Only these names
/// reach SQLite, so no caller can slip another statement into the batch.
enum class SqlitePragma { JournalMode, Synchronous };

/// Runs "PRAGMA <name> = '<value>'" as a batch, the value written as an SQL
/// string literal (inner "'" doubled). On failure SQLite's error is returned
/// and nothing else has been done.
[[nodiscard]] IndexResult<void> set_sqlite_pragma(Connection& connection, SqlitePragma name, std::string_view value);

/// `name` as an SQL identifier in double quotes, inner double quotes doubled.
std::string quote_identifier(std::string_view name);

} // namespace quorval::db
