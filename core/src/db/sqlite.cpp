/*
 * Wraps SQLite's C calls so that failures come back as IndexError values and handles are released
 * by destructors. A Connection owns the database handle and a cache of idle prepared statements.
 * prepare takes a statement out of that cache or compiles one, the caller binds, steps and reads
 * it, and its destructor hands it back. Statements hold the cache through a weak pointer, so one
 * that outlives its connection finalizes itself instead. SQLite failures pass through error_from,
 * apart from a few errors built on the spot, and it reads the connection's latest error state, so
 * it has to run before another call on the handle replaces that.
 */
#include "db/sqlite.h"

#include "base/error.h"

#include <fmt/core.h>
#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <unordered_map>

namespace quorval::db {

IndexError IndexError::connection_closed()
{
    return IndexError { Kind::ConnectionClosed, 0, {} };
}

IndexError IndexError::sqlite(int code, std::string message)
{
    return IndexError { Kind::Sqlite, code, std::move(message) };
}

IndexError IndexError::other(std::string message)
{
    return IndexError { Kind::Other, 0, std::move(message) };
}

IndexError IndexError::io(std::string message)
{
    return IndexError { Kind::Io, 0, std::move(message) };
}

std::string IndexError::text() const
{
    switch (kind) {
    case Kind::ConnectionClosed:
        return "ConnectionClosed";
    case Kind::Sqlite:
    case Kind::Io:
        return message;
    case Kind::Other:
        return "Other(\"" + message + "\")";
    }
    // The switch names each enumerator and has no default, so a new Kind needs its own case:
    // reaching this point is undefined behaviour.
    std::unreachable();
}

IndexError index_other_error(std::string message)
{
    return IndexError::other(std::move(message));
}

// A full disk reaches SQLite as SQLITE_FULL when the database or its journal
// cannot grow, but as SQLITE_IOERR when the WAL's shared-memory file cannot:
// "disk I/O error" reads as failing hardware, so both get one sentence.
static bool is_disk_full(sqlite3* connection, int code)
{
    // The low byte of an extended result code is its primary code, so masking accepts both forms:
    // SQLITE_IOERR_SHMSIZE is 4874, and 4874 & 0xff is 10, SQLITE_IOERR.
    if ((code & 0xff) == SQLITE_FULL)
        return true;
    // The system errno is kept per connection, so without a handle an I/O error cannot be
    // recognised as a full disk and keeps its ordinary text.
    return (code & 0xff) == SQLITE_IOERR && connection != nullptr && sqlite3_system_errno(connection) == ENOSPC;
}

// Names the universe when the file is one of a universe's own (its index, or
// an index being rebuilt beside it), else the file.
static std::string disk_full_sentence(sqlite3* connection)
{
    // SQLite gives a null or empty name for in-memory and temporary databases. Null is turned into
    // "" because a path cannot be built from it, and the empty path then selects the sentence that
    // names no file.
    char const* name = connection != nullptr ? sqlite3_db_filename(connection, "main") : nullptr;
    std::filesystem::path const file(name != nullptr ? name : "");
    // Two levels up from the file is the universe's root: "/data/lib/.orvantis/x.db" has the
    // parent directory ".orvantis" and is reported as "/data/lib".
    if (file.parent_path().filename() == ".orvantis") {
        return "The disk that holds the universe \"" + file.parent_path().parent_path().string()
            + "\" is full. Free some space on it and try again.";
    }
    if (file.empty())
        return "The disk is full. Free some space on it and try again.";
    return "The disk that holds \"" + file.string() + "\" is full. Free some space on it and try again.";
}

// SQLite's message for the connection's last failure, or the description of
// the result code when the connection has none (or there is no connection).
static IndexError error_from(sqlite3* connection, int code)
{
    // The pointer belongs to SQLite and is good only until a later call on the connection; the
    // IndexError built below copies the text.
    char const* message = connection != nullptr ? sqlite3_errmsg(connection) : nullptr;
    // The extended code replaces the given one only when their low bytes agree. With code 19
    // (SQLITE_CONSTRAINT) and extended code 2067 (SQLITE_CONSTRAINT_UNIQUE), 2067 & 0xff is 19, so
    // 2067 is reported. If a later success has set the extended code to 0, the given code stands.
    int const extended = connection != nullptr ? sqlite3_extended_errcode(connection) : code;
    if (is_disk_full(connection, code))
        return IndexError::sqlite((extended & 0xff) == (code & 0xff) ? extended : code, disk_full_sentence(connection));
    // sqlite3_errmsg describes the latest call on the connection; when that
    // call is not the one that failed (a step's error read after a reset) the
    // code tells.
    if (message == nullptr || (extended & 0xff) != (code & 0xff))
        return IndexError::sqlite(code, sqlite3_errstr(code));
    return IndexError::sqlite(extended, message);
}

static char const* column_type_name(int type)
{
    switch (type) {
    case SQLITE_INTEGER:
        return "Integer";
    case SQLITE_FLOAT:
        return "Real";
    case SQLITE_TEXT:
        return "Text";
    case SQLITE_BLOB:
        return "Blob";
    default:
        return "Null";
    }
}

// ---- Statement ---------------------------------------------------------

// Statements of one connection kept for reuse, by SQL text. Bounded, so a
// connection that runs many different texts (assembled filters) does not
// hold them all.
struct Statement::Cache {
    // Counts idle statements only; those currently handed out are not in the map and do not count
    // towards it.
    static constexpr std::size_t kMaxKept = 96;

    // A multimap, because two statements with the same SQL can be in use at once (a nested loop,
    // say) and both come back under one key. The map owns the raw pointers it holds.
    std::unordered_multimap<std::string, sqlite3_stmt*> kept;

    ~Cache()
    {
        for (auto const& [sql, statement] : kept)
            sqlite3_finalize(statement);
    }

    // Removes the entry as it hands the statement out, so no two Statement objects share one
    // sqlite3_stmt. Ownership passes to the caller; null means nothing idle has this text.
    sqlite3_stmt* take(std::string_view sql)
    {
        auto found = kept.find(std::string(sql));
        if (found == kept.end())
            return nullptr;
        sqlite3_stmt* statement = found->second;
        kept.erase(found);
        return statement;
    }

    void give_back(sqlite3_stmt* statement)
    {
        // Resetting ends a run that was left half read, which would otherwise keep its read
        // transaction open while the statement sits idle. A reset keeps the bindings, so they are
        // cleared separately, or the next user would inherit old values for parameters it does not
        // bind. The return value merely repeats the last step's error.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        // With 96 statements already kept, the returning one is finalized and the older ones stay;
        // nothing is evicted to make room.
        if (kept.size() >= kMaxKept) {
            sqlite3_finalize(statement);
            return;
        }
        // The key is SQLite's own copy of the text. It matches a later lookup because prepare
        // attaches the cache only to statements whose copy equals the text asked for.
        kept.emplace(sqlite3_sql(statement), statement);
    }
};

// The source is left with a null statement, so its destructor releases nothing and the statement
// is given back once.
Statement::Statement(Statement&& other) noexcept
    : m_connection(std::exchange(other.m_connection, nullptr))
    , m_statement(std::exchange(other.m_statement, nullptr))
    , m_cache(std::move(other.m_cache))
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    if (this != &other) {
        // Has to come before the members are overwritten: it needs the old statement together with
        // the old cache to return it to the right place.
        release();
        m_connection = std::exchange(other.m_connection, nullptr);
        m_statement = std::exchange(other.m_statement, nullptr);
        m_cache = std::move(other.m_cache);
    }
    return *this;
}

Statement::~Statement()
{
    release();
}

void Statement::release()
{
    // A moved-from object ends here. give_back could not take a null statement, since it builds
    // its key from the statement's SQL.
    if (m_statement == nullptr)
        return;
    // The lock fails both when the connection has dropped its cache and when prepare attached
    // none; either way this object is the sole owner and finalizes. While it succeeds, the shared
    // pointer keeps the cache alive through give_back.
    if (auto cache = m_cache.lock())
        cache->give_back(m_statement);
    else
        sqlite3_finalize(m_statement);
    m_statement = nullptr;
}

IndexError Statement::last_error(int code) const
{
    return error_from(m_connection, code);
}

IndexError Statement::mismatch(int column, std::string_view wanted) const
{
    // Reading an integer column 0 named "id" as text gives: column 0 ("id") holds Integer, not
    // Text.
    return IndexError::sqlite(SQLITE_MISMATCH,
        fmt::format("column {} (\"{}\") holds {}, not {}", column, column_name(column),
            column_type_name(sqlite3_column_type(m_statement, column)), wanted));
}

IndexResult<void> Statement::bind_int64(int index, std::int64_t value)
{
    if (int const rc = sqlite3_bind_int64(m_statement, index, value); rc != SQLITE_OK)
        return std::unexpected(last_error(rc));
    return {};
}

IndexResult<void> Statement::bind_double(int index, double value)
{
    if (int const rc = sqlite3_bind_double(m_statement, index, value); rc != SQLITE_OK)
        return std::unexpected(last_error(rc));
    return {};
}

IndexResult<void> Statement::bind_text(int index, std::string_view value)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not live
    // until the statement is stepped. The length is passed explicitly, so the view needs no
    // terminator.
    int const rc = sqlite3_bind_text64(m_statement, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK)
        return std::unexpected(last_error(rc));
    return {};
}

IndexResult<void> Statement::bind_null(int index)
{
    if (int const rc = sqlite3_bind_null(m_statement, index); rc != SQLITE_OK)
        return std::unexpected(last_error(rc));
    return {};
}

// Once this has returned false, another call without a reset runs the statement again from the
// start with the same bindings, so loops should stop at the first false.
IndexResult<bool> Statement::step()
{
    int const rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return std::unexpected(last_error(rc));
}

void Statement::reset()
{
    // The result is dropped because sqlite3_reset only repeats the error of the latest step, which
    // step has already returned.
    sqlite3_reset(m_statement);
}

void Statement::clear_bindings()
{
    sqlite3_clear_bindings(m_statement);
}

int Statement::parameter_count() const
{
    return sqlite3_bind_parameter_count(m_statement);
}

int Statement::column_count() const
{
    return sqlite3_column_count(m_statement);
}

std::string Statement::column_name(int column) const
{
    char const* name = sqlite3_column_name(m_statement, column);
    // SQLite returns null for a column out of range or when memory runs out, and a std::string
    // must not be built from null.
    return name != nullptr ? name : "";
}

ColumnType Statement::column_type(int column) const
{
    switch (sqlite3_column_type(m_statement, column)) {
    case SQLITE_INTEGER:
        return ColumnType::Integer;
    case SQLITE_FLOAT:
        return ColumnType::Float;
    case SQLITE_TEXT:
        return ColumnType::Text;
    case SQLITE_BLOB:
        return ColumnType::Blob;
    default:
        return ColumnType::Null;
    }
}

bool Statement::column_is_null(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

double Statement::column_double(int column) const
{
    return sqlite3_column_double(m_statement, column);
}

std::string Statement::column_text(int column) const
{
    // The text must be fetched before its length: this call may convert the value, and
    // sqlite3_column_bytes then counts the converted form. An integer 42 becomes "42" with length
    // 2. Taking the length from SQLite also keeps NUL characters inside the text.
    auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(m_statement, column));
    if (text == nullptr)
        return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)));
}

IndexResult<std::string> Statement::text_at(int column) const
{
    // The type is tested before the value is read, because a converting read can change what
    // sqlite3_column_type reports afterwards.
    if (sqlite3_column_type(m_statement, column) != SQLITE_TEXT)
        return std::unexpected(mismatch(column, "Text"));
    return column_text(column);
}

IndexResult<std::string_view> Statement::text_view_at(int column) const
{
    if (sqlite3_column_type(m_statement, column) != SQLITE_TEXT)
        return std::unexpected(mismatch(column, "Text"));
    auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(m_statement, column));
    if (text == nullptr)
        return std::string_view();
    return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)));
}

IndexResult<std::optional<std::string>> Statement::optional_text_at(int column) const
{
    // NULL has to be caught first, since text_at would report it as a mismatch.
    if (column_is_null(column))
        return std::optional<std::string> {};
    return text_at(column);
}

IndexResult<std::int64_t> Statement::int64_at(int column) const
{
    if (sqlite3_column_type(m_statement, column) != SQLITE_INTEGER)
        return std::unexpected(mismatch(column, "Integer"));
    return column_int64(column);
}

IndexResult<std::optional<std::int64_t>> Statement::optional_int64_at(int column) const
{
    if (column_is_null(column))
        return std::optional<std::int64_t> {};
    return int64_at(column);
}

IndexResult<double> Statement::double_at(int column) const
{
    int const type = sqlite3_column_type(m_statement, column);
    // Integers pass because SQLite may hold a whole number as one; column_double converts it, so a
    // stored 3 reads as 3.0.
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
        return std::unexpected(mismatch(column, "Real"));
    return column_double(column);
}

IndexResult<std::optional<double>> Statement::optional_double_at(int column) const
{
    if (column_is_null(column))
        return std::optional<double> {};
    return double_at(column);
}

// ---- Connection --------------------------------------------------------

IndexResult<Connection> Connection::open(std::filesystem::path const& file)
{
    std::string const& name = file.native();
    // c_str would end at the first NUL, so SQLite would open, or create, a file with a shorter
    // name than the one asked for.
    if (name.find('\0') != std::string::npos)
        return std::unexpected(IndexError::sqlite(SQLITE_CANTOPEN, "path contains a NUL character"));
    sqlite3* handle = nullptr;
    int const flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int const rc = sqlite3_open_v2(name.c_str(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The message lives in the handle, so the error is built before the close. SQLite usually
        // supplies a handle even when opening fails, and it must still be closed; closing null
        // does nothing.
        auto error = error_from(handle, rc);
        sqlite3_close(handle);
        return std::unexpected(std::move(error));
    }
    // From here on result codes arrive in extended form, so code that compares them with a primary
    // code has to mask the low byte first.
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, 5000);
    return Connection(handle);
}

IndexResult<Connection> Connection::open_read_only_uri(std::string const& uri)
{
    sqlite3* handle = nullptr;
    int const rc = sqlite3_open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
        // The handle's message names the cause (a missing file, a bad URI
        // option); without a handle only the code's text is left.
        auto error = IndexError::sqlite(rc, handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
        sqlite3_close(handle);
        return std::unexpected(std::move(error));
    }
    return Connection(handle);
}

Connection::Connection(sqlite3* connection)
    : m_connection(connection)
    , m_cache(std::make_shared<Statement::Cache>())
{
}

Connection::Connection(Connection&& other) noexcept
    : m_connection(std::exchange(other.m_connection, nullptr))
    , m_cache(std::move(other.m_cache))
{
}

Connection& Connection::operator=(Connection&& other) noexcept
{
    if (this != &other) {
        // The cached statements are finalized before the old handle is closed; both steps accept
        // the null members of a moved-from connection.
        drop_cache();
        sqlite3_close_v2(m_connection);
        m_connection = std::exchange(other.m_connection, nullptr);
        m_cache = std::move(other.m_cache);
    }
    return *this;
}

Connection::~Connection()
{
    // close_v2 defers the close until statements still alive are finalized,
    // so the order in which a closure's objects die does not matter.
    drop_cache();
    sqlite3_close_v2(m_connection);
}

void Connection::drop_cache()
{
    // Statements still out finalize themselves once the cache is gone.
    m_cache.reset();
}

IndexError Connection::last_error(int code) const
{
    return error_from(m_connection, code);
}

IndexResult<void> Connection::exec(std::string_view sql)
{
    // sqlite3_exec needs a terminated string; batches are short fixed texts.
    std::string const text(sql);
    // Execution stops at the first statement that fails. Those before it keep their effect unless
    // a surrounding transaction is rolled back.
    if (int const rc = sqlite3_exec(m_connection, text.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK)
        return std::unexpected(last_error(rc));
    return {};
}

IndexResult<Statement> Connection::prepare(std::string_view sql)
{
    // The length goes to SQLite as an int, so a longer text is refused before the cast below could
    // change its value.
    if (sql.size() > static_cast<std::size_t>(INT_MAX))
        return std::unexpected(IndexError::sqlite(SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)));
    // The cache pointer is null once the connection has been moved from.
    if (m_cache) {
        if (sqlite3_stmt* kept = m_cache->take(sql))
            return Statement(m_connection, kept, m_cache);
    }
    sqlite3_stmt* statement = nullptr;
    char const* tail = nullptr;
    // The persistent flag tells SQLite that the statement will be kept for long, which suits the
    // cache. The tail is set to the first byte after the compiled statement.
    int const rc = sqlite3_prepare_v3(m_connection, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
        &statement, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        return std::unexpected(last_error(rc));
    }
    if (statement == nullptr) // Only white space or comments.
        return std::unexpected(IndexError::sqlite(SQLITE_MISUSE, "no SQL statement to prepare"));
    // Only a text that is one whole statement can be found again by its text.
    bool const whole = tail == sql.data() + sql.size() && std::string_view(sqlite3_sql(statement)) == sql;
    // For "SELECT 1; SELECT 2" only "SELECT 1;" is compiled and the tail stops short of the end,
    // so the statement gets an empty weak pointer and is finalized after use.
    return Statement(m_connection, statement, whole ? m_cache : std::weak_ptr<Statement::Cache> {});
}

std::int64_t Connection::last_insert_rowid() const
{
    return sqlite3_last_insert_rowid(m_connection);
}

std::int64_t Connection::changes() const
{
    return sqlite3_changes64(m_connection);
}

bool Connection::in_transaction() const
{
    // Autocommit is off between BEGIN or an outermost SAVEPOINT and its end. with_transaction
    // relies on this both to choose nesting and to see whether SQLite has already rolled back by
    // itself after a failure.
    return sqlite3_get_autocommit(m_connection) == 0;
}

IndexResult<std::vector<std::string>> collect_text_rows(Statement& statement)
{
    std::vector<std::string> rows;
    while (QV_TRY(statement.step()))
        rows.push_back(QV_TRY(statement.text_at(0)));
    return rows;
}

IndexResult<std::int64_t> cache_size(Connection& connection)
{
    auto statement = QV_TRY(connection.prepare("PRAGMA cache_size"));
    if (!QV_TRY(statement.step()))
        return std::unexpected(IndexError::other("PRAGMA cache_size returned no row"));
    return statement.column_int64(0);
}

IndexResult<void> set_cache_size(Connection& connection, std::int64_t size)
{
    return connection.exec("PRAGMA cache_size = " + std::to_string(size));
}

IndexResult<void> set_helper_threads(Connection& connection, int count)
{
    return connection.exec("PRAGMA threads = " + std::to_string(count));
}

IndexResult<void> set_sqlite_pragma(Connection& connection, SqlitePragma name, std::string_view value)
{
    std::string statement = "PRAGMA ";
    statement += name == SqlitePragma::JournalMode ? "journal_mode" : "synchronous";
    statement += " = '";
    // Doubling each quote keeps the value inside its literal: a'b is written as 'a''b'.
    for (char const c : value) {
        if (c == '\'')
            statement += '\'';
        statement += c;
    }
    statement += '\'';
    // exec ignores rows, including the one in which journal_mode reports the mode now in force; a
    // caller who needs that must query it.
    return connection.exec(statement);
}

std::string quote_identifier(std::string_view name)
{
    std::string quoted = "\"";
    // The name a"b becomes "a""b", and an empty name becomes a pair of quotes.
    for (char const c : name) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

} // namespace quorval::db
