#include "db/fts_functions.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::db {

namespace {

// ---- Excerpts --------------------------------------------------------------

// One unicode61 tokenizer with default options per connection; the
// connection runs one statement at a time, so the function never re-enters.
struct Unicode61 {
    fts5_tokenizer methods {};
    Fts5Tokenizer* tokenizer = nullptr;

    Unicode61() = default;
    Unicode61(Unicode61 const&) = delete;
    Unicode61& operator=(Unicode61 const&) = delete;
    ~Unicode61()
    {
        if (tokenizer != nullptr)
            methods.xDelete(tokenizer);
    }
};

struct TokenSpan {
    int start = 0; // Byte offsets into the column's text.
    int end = 0;
};

// A column's tokens in order, and the positions of the tokens that begin a
// sentence: the first one, and any that follows white space after a full
// stop or a colon.
struct ColumnTokens {
    bool ready = false;
    std::vector<TokenSpan> tokens;
    std::vector<int> sentence_starts;
};

struct CollectContext {
    char const* text = nullptr;
    ColumnTokens* out = nullptr;
};

int collect_token(void* context, int flags, char const* /*token*/, int /*length*/, int start, int end)
{
    if ((flags & FTS5_TOKEN_COLOCATED) != 0)
        return SQLITE_OK;
    auto const& collect = *static_cast<CollectContext*>(context);
    auto& out = *collect.out;
    int const position = static_cast<int>(out.tokens.size());
    if (position == 0) {
        out.sentence_starts.push_back(0);
    } else {
        int i = start - 1;
        char before = 0;
        for (; i >= 0; --i) {
            before = collect.text[i];
            if (before != ' ' && before != '\t' && before != '\n' && before != '\r')
                break;
        }
        if (i != start - 1 && (before == '.' || before == ':'))
            out.sentence_starts.push_back(position);
    }
    out.tokens.push_back({ start, end });
    return SQLITE_OK;
}

struct Instance {
    int phrase = 0;
    int column = 0;
    int offset = 0; // Token position within the column.
};

// What one call works on: the row's match positions in FTS5's order.
struct Match {
    std::vector<Instance> instances;
    std::vector<int> phrase_sizes;
};

// Walks the matches of one column, joining overlapping ones into a single
// run of tokens [start, end]; both are -1 once the column has no more.
class CoalescedRuns {
public:
    CoalescedRuns(Match const& match, int column)
        : m_match(match)
        , m_column(column)
    {
        advance();
    }

    int start() const { return m_start; }
    int end() const { return m_end; }

    void advance()
    {
        m_start = -1;
        m_end = -1;
        for (; m_next < m_match.instances.size(); ++m_next) {
            auto const& instance = m_match.instances[m_next];
            if (instance.column != m_column)
                continue;
            int const last = instance.offset - 1 + m_match.phrase_sizes[static_cast<std::size_t>(instance.phrase)];
            if (m_start < 0) {
                m_start = instance.offset;
                m_end = last;
            } else if (instance.offset <= m_end) {
                m_end = std::max(m_end, last);
            } else {
                break;
            }
        }
    }

private:
    Match const& m_match;
    int m_column;
    std::size_t m_next = 0;
    int m_start = -1;
    int m_end = -1;
};

// The score of the window of `tokens` tokens from `position` in `column`: 1000
// for each phrase's first match in it, 1 for each further one. With
// `adjusted`, also where a window of that size centred on the matches
// would start, kept inside the column.
int window_score(Match const& match, std::vector<unsigned char>& seen, int column, int position, int tokens,
    int column_size, int* adjusted)
{
    std::fill(seen.begin(), seen.end(), 0);
    std::int64_t const window_end = std::int64_t { position } + tokens;
    int score = 0;
    int first = -1;
    int last = 0;
    for (auto const& instance : match.instances) {
        if (instance.column != column || instance.offset < position || instance.offset >= window_end)
            continue;
        auto& phrase_seen = seen[static_cast<std::size_t>(instance.phrase)];
        score += phrase_seen != 0 ? 1 : 1000;
        phrase_seen = 1;
        if (first < 0)
            first = instance.offset;
        last = instance.offset + match.phrase_sizes[static_cast<std::size_t>(instance.phrase)];
    }
    if (adjusted != nullptr) {
        std::int64_t start = first - (tokens - (last - first)) / 2;
        if (start + tokens > column_size)
            start = column_size - tokens;
        if (start < 0)
            start = 0;
        *adjusted = static_cast<int>(start);
    }
    return score;
}

class SnippetCall {
public:
    SnippetCall(Fts5ExtensionApi const* api, Fts5Context* fts, Unicode61& tokenizer)
        : m_api(api)
        , m_fts(fts)
        , m_tokenizer(tokenizer)
    {
    }

    // The excerpt, or nullopt for a column whose text is NULL; an SQLite
    // error code in `rc` otherwise.
    std::optional<std::string> run(int column_argument, std::string_view open, std::string_view close,
        std::string_view ellipsis, int tokens, int& rc);

private:
    int load_match();
    int tokenize(int column, char const* text, int length);

    Fts5ExtensionApi const* m_api;
    Fts5Context* m_fts;
    Unicode61& m_tokenizer;
    Match m_match;
    std::vector<ColumnTokens> m_columns;
};

int SnippetCall::load_match()
{
    int count = 0;
    if (int const rc = m_api->xInstCount(m_fts, &count); rc != SQLITE_OK)
        return rc;
    m_match.instances.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto& instance = m_match.instances[static_cast<std::size_t>(i)];
        if (int const rc = m_api->xInst(m_fts, i, &instance.phrase, &instance.column, &instance.offset);
            rc != SQLITE_OK)
            return rc;
    }
    int const phrases = m_api->xPhraseCount(m_fts);
    m_match.phrase_sizes.resize(static_cast<std::size_t>(std::max(phrases, 0)));
    for (int i = 0; i < phrases; ++i)
        m_match.phrase_sizes[static_cast<std::size_t>(i)] = m_api->xPhraseSize(m_fts, i);
    return SQLITE_OK;
}

int SnippetCall::tokenize(int column, char const* text, int length)
{
    auto& out = m_columns[static_cast<std::size_t>(column)];
    if (out.ready)
        return SQLITE_OK;
    out.ready = true;
    if (text == nullptr || length <= 0)
        return SQLITE_OK;
    CollectContext context { text, &out };
    return m_tokenizer.methods.xTokenize(m_tokenizer.tokenizer, &context, FTS5_TOKENIZE_AUX, text, length,
        collect_token);
}

std::optional<std::string> SnippetCall::run(int column_argument, std::string_view open, std::string_view close,
    std::string_view ellipsis, int tokens, int& rc)
{
    rc = load_match();
    if (rc != SQLITE_OK)
        return std::nullopt;
    int const column_count = m_api->xColumnCount(m_fts);
    m_columns.resize(static_cast<std::size_t>(std::max(column_count, 0)));
    std::vector<unsigned char> seen(m_match.phrase_sizes.size());

    int best_column = column_argument >= 0 ? column_argument : 0;
    int best_start = 0;
    int best_score = 0;
    int best_column_size = 0;
    for (int column = 0; column < column_count; ++column) {
        if (column_argument >= 0 && column_argument != column)
            continue;
        // A column without matches offers no excerpt; FTS5 would tokenize
        // it for nothing.
        bool const has_match = std::any_of(m_match.instances.begin(), m_match.instances.end(),
            [column](Instance const& instance) { return instance.column == column; });
        if (!has_match)
            continue;
        char const* text = nullptr;
        int length = 0;
        if ((rc = m_api->xColumnText(m_fts, column, &text, &length)) != SQLITE_OK)
            return std::nullopt;
        if ((rc = tokenize(column, text, length)) != SQLITE_OK)
            return std::nullopt;
        int column_size = 0;
        if ((rc = m_api->xColumnSize(m_fts, column, &column_size)) != SQLITE_OK)
            return std::nullopt;
        auto const& sentences = m_columns[static_cast<std::size_t>(column)].sentence_starts;

        for (auto const& instance : m_match.instances) {
            if (instance.column != column)
                continue;
            if (instance.offset > column_size) {
                rc = SQLITE_CORRUPT_VTAB;
                return std::nullopt;
            }
            int adjusted = 0;
            int score = window_score(m_match, seen, column, instance.offset, tokens, column_size, &adjusted);
            if (score > best_score) {
                best_score = score;
                best_column = column;
                best_start = adjusted;
                best_column_size = column_size;
            }
            // A window that starts at the beginning of the match's sentence
            // is worth a bonus.
            if (!sentences.empty() && column_size > tokens) {
                std::size_t s = 0;
                while (s + 1 < sentences.size() && sentences[s + 1] <= instance.offset)
                    ++s;
                if (sentences[s] < instance.offset) {
                    score = window_score(m_match, seen, column, sentences[s], tokens, column_size, nullptr);
                    score += sentences[s] == 0 ? 120 : 100;
                    if (score > best_score) {
                        best_score = score;
                        best_column = column;
                        best_start = sentences[s];
                        best_column_size = column_size;
                    }
                }
            }
        }
    }

    char const* text = nullptr;
    int length = 0;
    if ((rc = m_api->xColumnText(m_fts, best_column, &text, &length)) != SQLITE_OK)
        return std::nullopt;
    if (best_column_size == 0 && (rc = m_api->xColumnSize(m_fts, best_column, &best_column_size)) != SQLITE_OK)
        return std::nullopt;
    if (text == nullptr)
        return std::nullopt;
    if ((rc = tokenize(best_column, text, length)) != SQLITE_OK)
        return std::nullopt;
    std::string_view const column_text(text, static_cast<std::size_t>(std::max(length, 0)));
    auto const& spans = m_columns[static_cast<std::size_t>(best_column)].tokens;

    std::string out;
    int const range_start = best_start;
    int const range_end = best_start + tokens - 1;
    bool const ranged = range_end > 0;
    if (best_start > 0)
        out += ellipsis;
    CoalescedRuns runs(m_match, best_column);
    while (runs.start() >= 0 && runs.start() < best_start)
        runs.advance();

    int copied = 0; // Offset in the text up to which `out` holds it.
    auto copy_to = [&](int offset) {
        out.append(column_text.substr(static_cast<std::size_t>(copied), static_cast<std::size_t>(offset - copied)));
        copied = offset;
    };
    int const first = ranged ? std::max(range_start, 0) : 0;
    int const last = ranged ? std::min(range_end, static_cast<int>(spans.size()) - 1)
                            : static_cast<int>(spans.size()) - 1;
    for (int position = first; position <= last; ++position) {
        auto const& span = spans[static_cast<std::size_t>(position)];
        if (ranged && range_start != 0 && position == range_start)
            copied = span.start;
        if (position == runs.start()) {
            copy_to(span.start);
            out += open;
        }
        if (position == runs.end()) {
            copy_to(span.end);
            out += close;
            runs.advance();
        }
        if (ranged && position == range_end) {
            copy_to(span.end);
            if (position >= runs.start() && position < runs.end())
                out += close;
        }
    }
    if (range_end >= best_column_size - 1)
        copy_to(static_cast<int>(column_text.size()));
    else
        out += ellipsis;
    return out;
}

std::string_view text_argument(sqlite3_value* value)
{
    auto const* text = reinterpret_cast<char const*>(sqlite3_value_text(value));
    if (text == nullptr)
        return {};
    return { text, static_cast<std::size_t>(sqlite3_value_bytes(value)) };
}

void snippet_function(Fts5ExtensionApi const* api, Fts5Context* fts, sqlite3_context* result, int argc,
    sqlite3_value** argv)
{
    if (argc != 5) {
        sqlite3_result_error(result, "wrong number of arguments to function quorval_snippet()", -1);
        return;
    }
    auto& tokenizer = *static_cast<Unicode61*>(api->xUserData(fts));
    int const column = sqlite3_value_int(argv[0]);
    // Each text is copied: reading one argument as text may convert another.
    std::string const open(text_argument(argv[1]));
    std::string const close(text_argument(argv[2]));
    std::string const ellipsis(text_argument(argv[3]));
    int const tokens = sqlite3_value_int(argv[4]);

    int rc = SQLITE_OK;
    SnippetCall call(api, fts, tokenizer);
    auto excerpt = call.run(column, open, close, ellipsis, tokens, rc);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(result, rc);
        return;
    }
    if (!excerpt) {
        sqlite3_result_null(result);
        return;
    }
    sqlite3_result_text64(result, excerpt->data(), excerpt->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// ---- Ranking ---------------------------------------------------------------

// FTS5 keeps the size of every full-text row of papers_fts, in tokens, in
// its size table: one row under the same rowid, holding one SQLite varint per
// column. FTS5 answers each row's size with a look-up of its own, which cost
// more than all the rest of the ranking; the two readers below answer from
// that table more cheaply.

// The sum of a row's column sizes, or nullopt for a malformed entry.
std::optional<int> decode_row_size(unsigned char const* bytes, int length, int columns)
{
    int total = 0;
    int at = 0;
    for (int column = 0; column < columns; ++column) {
        std::uint64_t value = 0;
        int used = 0;
        for (;;) {
            if (bytes == nullptr || at >= length)
                return std::nullopt;
            unsigned char const byte = bytes[at++];
            if (++used == 9) {
                value = (value << 8) | byte;
                break;
            }
            value = (value << 7) | (byte & 0x7f);
            if ((byte & 0x80) == 0)
                break;
        }
        total += static_cast<int>(static_cast<std::uint32_t>(value));
    }
    return total;
}

// For a query that ranks a small part of the table: FTS5 ranks a query's rows
// in rowid order, so one cursor walking the size table forwards answers them
// with a step or two; a row far ahead or behind gets a fresh look-up.
class RowSizeCursor {
public:
    RowSizeCursor() = default;
    RowSizeCursor(RowSizeCursor const&) = delete;
    RowSizeCursor& operator=(RowSizeCursor const&) = delete;
    ~RowSizeCursor() { sqlite3_finalize(m_statement); }

    // False when the table cannot be read; the caller then asks FTS5.
    bool open(sqlite3* handle, int columns)
    {
        m_columns = columns;
        return sqlite3_prepare_v2(handle, "SELECT id, sz FROM papers_fts_docsize WHERE id >= ?1 ORDER BY id", -1,
                   &m_statement, nullptr)
            == SQLITE_OK;
    }

    // The size of row `rowid`, or nullopt when the table has no readable
    // entry for it.
    std::optional<int> size_of(sqlite3_int64 rowid)
    {
        constexpr sqlite3_int64 kStepsBeforeSeek = 16;
        if (m_at < 0 || rowid < m_at || rowid > m_at + kStepsBeforeSeek) {
            sqlite3_reset(m_statement);
            sqlite3_bind_int64(m_statement, 1, rowid);
            m_at = -1;
            step();
        }
        while (m_at >= 0 && m_at < rowid)
            step();
        if (m_at != rowid)
            return std::nullopt;
        return decode_row_size(static_cast<unsigned char const*>(sqlite3_column_blob(m_statement, 1)),
            sqlite3_column_bytes(m_statement, 1), m_columns);
    }

private:
    void step() { m_at = sqlite3_step(m_statement) == SQLITE_ROW ? sqlite3_column_int64(m_statement, 0) : -1; }

    sqlite3_stmt* m_statement = nullptr;
    sqlite3_int64 m_at = -1; // The id the statement stands on; -1 for none.
    int m_columns = 0;
};

// For queries that rank much of the table: every size in memory, by rowid
// (-1 for none), read once and kept while the database is unchanged, so
// searches in a library nobody is writing to look sizes up in an array.
// One per connection.
class RowSizeSnapshot {
public:
    using Sizes = std::shared_ptr<std::vector<int> const>;

    // The sizes as the database holds them now: the kept ones when nothing
    // has changed since they were read; otherwise freshly read ones when
    // `read` is set, else null. Also null when the table cannot be read or
    // its rowids are too sparse for an array.
    //
    // Sizes are only ever read outside a transaction. Inside one they could
    // hold the transaction's own writes, and a ROLLBACK takes those back
    // without undoing either half of the key (the change count only grows, the
    // data version does not move), so the kept sizes would go on ranking later
    // searches by rows that no longer exist.
    Sizes current(sqlite3* handle, int columns, sqlite3_int64 rows, bool read)
    {
        auto const key = key_of(handle);
        if (!key)
            return nullptr;
        if (m_read && *key == m_key)
            return m_sizes; // Null too when the table could not be kept.
        if (!read || sqlite3_get_autocommit(handle) == 0)
            return nullptr;
        m_sizes = read_sizes(handle, columns, rows);
        m_key = *key;
        m_read = true;
        return m_sizes;
    }

private:
    // Changes by any connection move the file's data version; this
    // connection's own writes, committed or not, move its change count.
    struct Key {
        unsigned version = 0;
        sqlite3_int64 changes = 0;
        bool operator==(Key const&) const = default;
    };

    static std::optional<Key> key_of(sqlite3* handle)
    {
        Key key;
        if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_DATA_VERSION, &key.version) != SQLITE_OK)
            return std::nullopt;
        key.changes = sqlite3_total_changes64(handle);
        return key;
    }

    static Sizes read_sizes(sqlite3* handle, int columns, sqlite3_int64 rows)
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(handle, "SELECT id, sz FROM papers_fts_docsize ORDER BY id DESC", -1, &statement,
                nullptr)
            != SQLITE_OK) {
            sqlite3_finalize(statement);
            return nullptr;
        }
        auto sizes = std::make_shared<std::vector<int>>();
        bool usable = true;
        while (usable && sqlite3_step(statement) == SQLITE_ROW) {
            sqlite3_int64 const id = sqlite3_column_int64(statement, 0);
            if (sizes->empty()) {
                // The largest id comes first; an array far larger than the
                // table is not worth it.
                if (id < 0 || id > 4 * rows + 1024) {
                    usable = false;
                    break;
                }
                sizes->assign(static_cast<std::size_t>(id) + 1, -1);
            }
            auto const size = decode_row_size(static_cast<unsigned char const*>(sqlite3_column_blob(statement, 1)),
                sqlite3_column_bytes(statement, 1), columns);
            if (id < 0 || !size) {
                usable = false;
                break;
            }
            (*sizes)[static_cast<std::size_t>(id)] = *size;
        }
        sqlite3_finalize(statement);
        return usable ? Sizes(std::move(sizes)) : nullptr;
    }

    Sizes m_sizes;
    Key m_key;
    bool m_read = false; // Whether m_sizes is what reading under m_key gave.
};

void delete_size_snapshot(void* snapshot)
{
    delete static_cast<RowSizeSnapshot*>(snapshot);
}

// What the score of every row of one query shares: the average row length in
// tokens, each phrase's inverse document frequency, and where row sizes come
// from (neither reader: FTS5 answers).
struct RankData {
    double average_length = 0.0;
    std::vector<double> idf;
    std::vector<double> frequency; // Per phrase, for the row being scored.
    RowSizeSnapshot::Sizes snapshot;
    std::unique_ptr<RowSizeCursor> cursor;
    bool sizes_checked = false;
};

void delete_rank_data(void* data)
{
    delete static_cast<RankData*>(data);
}

int count_row(Fts5ExtensionApi const* /*api*/, Fts5Context* /*fts*/, void* count)
{
    ++*static_cast<sqlite3_int64*>(count);
    return SQLITE_OK;
}

int rank_data_of(Fts5ExtensionApi const* api, Fts5Context* fts, sqlite3* handle, RowSizeSnapshot& snapshot,
    RankData*& out)
{
    out = static_cast<RankData*>(api->xGetAuxdata(fts, 0));
    if (out != nullptr)
        return SQLITE_OK;
    auto data = std::make_unique<RankData>();
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    if (int const rc = api->xRowCount(fts, &rows); rc != SQLITE_OK)
        return rc;
    if (int const rc = api->xColumnTotalSize(fts, -1, &tokens); rc != SQLITE_OK)
        return rc;
    data->average_length = static_cast<double>(tokens) / static_cast<double>(rows);
    int const phrases = api->xPhraseCount(fts);
    sqlite3_int64 most_hits = 0;
    for (int phrase = 0; phrase < phrases; ++phrase) {
        sqlite3_int64 hits = 0;
        if (int const rc = api->xQueryPhrase(fts, phrase, &hits, count_row); rc != SQLITE_OK)
            return rc;
        most_hits = std::max(most_hits, hits);
        // A phrase in more than half the rows would get a negative weight;
        // it gets a tiny positive one instead.
        double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
        if (idf <= 0.0)
            idf = 1e-6;
        data->idf.push_back(idf);
    }
    data->frequency.resize(data->idf.size());
    // Reading every size pays when the query ranks a good part of the table;
    // a phrase found in an eighth of the rows stands for that.
    int const columns = api->xColumnCount(fts);
    data->snapshot = snapshot.current(handle, columns, rows, most_hits >= rows / 8);
    if (!data->snapshot) {
        data->cursor = std::make_unique<RowSizeCursor>();
        if (!data->cursor->open(handle, columns))
            data->cursor.reset();
    }
    out = data.release();
    // FTS5 frees the data itself when it cannot keep it.
    return api->xSetAuxdata(fts, out, delete_rank_data);
}

// The row's size in tokens. The first row of a query is also asked of FTS5:
// should the size table disagree (a function called on another table), FTS5
// answers for the rest of the query.
int row_size(Fts5ExtensionApi const* api, Fts5Context* fts, RankData& data, int& out)
{
    if (!data.snapshot && !data.cursor)
        return api->xColumnSize(fts, -1, &out);
    sqlite3_int64 const rowid = api->xRowid(fts);
    std::optional<int> known;
    if (data.snapshot) {
        auto const& sizes = *data.snapshot;
        auto const at = static_cast<std::uint64_t>(rowid);
        if (rowid >= 0 && at < sizes.size() && sizes[at] >= 0)
            known = sizes[at];
    } else {
        known = data.cursor->size_of(rowid);
    }
    if (known && data.sizes_checked) {
        out = *known;
        return SQLITE_OK;
    }
    int const rc = api->xColumnSize(fts, -1, &out);
    if (rc == SQLITE_OK && (!known || *known != out)) {
        data.snapshot.reset();
        data.cursor.reset();
    }
    data.sizes_checked = true;
    return rc;
}

void rank_function(Fts5ExtensionApi const* api, Fts5Context* fts, sqlite3_context* result, int argc,
    sqlite3_value** argv)
{
    constexpr double k1 = 1.2;
    constexpr double b = 0.75;
    RankData* data = nullptr;
    auto& snapshot = *static_cast<RowSizeSnapshot*>(api->xUserData(fts));
    int rc = rank_data_of(api, fts, sqlite3_context_db_handle(result), snapshot, data);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(result, rc);
        return;
    }
    // Each match counts with its column's weight; columns without one weigh 1.
    std::fill(data->frequency.begin(), data->frequency.end(), 0.0);
    for (std::size_t phrase = 0; phrase < data->frequency.size(); ++phrase) {
        Fts5PhraseIter position {};
        int column = -1;
        int offset = 0;
        rc = api->xPhraseFirst(fts, static_cast<int>(phrase), &position, &column, &offset);
        if (rc != SQLITE_OK) {
            sqlite3_result_error_code(result, rc);
            return;
        }
        for (; column >= 0; api->xPhraseNext(fts, &position, &column, &offset))
            data->frequency[phrase] += argc > column ? sqlite3_value_double(argv[column]) : 1.0;
    }
    int row_tokens = 0;
    if ((rc = row_size(api, fts, *data, row_tokens)) != SQLITE_OK) {
        sqlite3_result_error_code(result, rc);
        return;
    }
    double const length = row_tokens;
    double score = 0.0;
    for (std::size_t phrase = 0; phrase < data->frequency.size(); ++phrase) {
        double const frequency = data->frequency[phrase];
        score += data->idf[phrase]
            * ((frequency * (k1 + 1.0)) / (frequency + k1 * (1 - b + b * length / data->average_length)));
    }
    sqlite3_result_double(result, -1.0 * score);
}

// ---- Registration -----------------------------------------------------------

void destroy_tokenizer(void* user_data)
{
    delete static_cast<Unicode61*>(user_data);
}

IndexError registration_error(int rc, std::string_view what)
{
    return IndexError::sqlite(rc, std::string(what) + ": " + sqlite3_errstr(rc));
}

} // namespace

IndexResult<void> register_fts_functions(Connection& connection)
{
    sqlite3* handle = connection.handle();
    fts5_api* api = nullptr;
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(handle, "SELECT fts5(?1)", -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(statement) == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(handle);
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_OK)
        return std::unexpected(IndexError::sqlite(rc, sqlite3_errmsg(handle)));
    if (api == nullptr || api->iVersion < 2)
        return std::unexpected(IndexError::other("this SQLite has no FTS5 extension interface"));

    auto snapshot = std::make_unique<RowSizeSnapshot>();
    std::string const rank_name(kFtsRankFunction);
    rc = api->xCreateFunction(api, rank_name.c_str(), snapshot.get(), rank_function, delete_size_snapshot);
    if (rc != SQLITE_OK)
        return std::unexpected(registration_error(rc, "FTS5 function " + rank_name));
    snapshot.release(); // Owned by FTS5 now; delete_size_snapshot frees it.

    auto tokenizer = std::make_unique<Unicode61>();
    void* tokenizer_context = nullptr;
    if ((rc = api->xFindTokenizer(api, "unicode61", &tokenizer_context, &tokenizer->methods)) != SQLITE_OK)
        return std::unexpected(registration_error(rc, "FTS5 tokenizer unicode61"));
    if ((rc = tokenizer->methods.xCreate(tokenizer_context, nullptr, 0, &tokenizer->tokenizer)) != SQLITE_OK)
        return std::unexpected(registration_error(rc, "FTS5 tokenizer unicode61"));
    std::string const snippet_name(kFtsSnippetFunction);
    rc = api->xCreateFunction(api, snippet_name.c_str(), tokenizer.get(), snippet_function, destroy_tokenizer);
    if (rc != SQLITE_OK)
        return std::unexpected(registration_error(rc, "FTS5 function " + snippet_name));
    tokenizer.release(); // Owned by FTS5 now; destroy_tokenizer frees it.
    return {};
}

} // namespace quorval::db
