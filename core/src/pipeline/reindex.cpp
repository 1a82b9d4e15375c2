/*
 * Copies one paper's folder into the index and then asks the index what it holds, so that the
 * reported counts come from the database and not from the record. The blocking calls load the
 * record first, write it second and read the counts back last; a record that cannot be loaded
 * therefore never reaches the index. A caller with its own transaction uses the parts instead:
 * load_reindex_record, its own write, read_back_reindex, and log_reindex_committed after the
 * commit. Both ways end in log_outcome, which compares the intended counts with the stored ones. A
 * mismatch is logged as a warning and does not turn the result into an error.
 */
#include "pipeline/reindex.h"

#include "base/answer_once.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/runtime.h"
#include "db/index_db.h"
#include "db/paper_rows.h"
#include "db/papers.h"
#include "db/schema.h"
#include "pipeline/index_record.h"
#include "records/metadata_yaml.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <utility>

#include <sys/stat.h>

namespace quorval::pipeline {

namespace {

constexpr std::string_view kReindexLogTarget = "orvantis_core::pipeline::reindex";

/// What the record means the index to hold.
struct PreWriteCounts {
    std::uint64_t authors = 0;
    std::uint64_t tags = 0;
    std::uint64_t categories = 0;
    std::uint64_t links = 0;
    // Length of the text in characters, unlike its neighbours, which count entries; 0 when there
    // is no text.
    std::uint64_t fulltext = 0;
};

PreWriteCounts pre_write_counts(db::PaperIndexRecord const& record)
{
    // The text is measured in characters because the index reports its length that way: "é" is two
    // bytes in UTF-8 but must count as 1, or every text with such letters would seem to disagree.
    return PreWriteCounts {
        record.author_names.size(),
        record.tags.size(),
        record.categories.size(),
        record.links.size(),
        record.fulltext ? utf8_char_count(*record.fulltext) : 0,
    };
}

std::uint64_t unsigned_count(std::int64_t count)
{
    // A plain cast would turn -1 into 18446744073709551615 in the log and in the comparison.
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

std::string debug_title(std::optional<std::string> const& title)
{
    // Keeps a missing title apart from an empty one: None against Some("").
    return title ? "Some(" + json::quoted_for_message(*title) + ")" : "None";
}

void log_outcome(PreWriteCounts const& pre, ReindexOutcome const& out)
{
    auto const authors = unsigned_count(out.authors);
    auto const tags = unsigned_count(out.tags);
    auto const categories = unsigned_count(out.categories);
    auto const links = unsigned_count(out.links);
    auto const fulltext_chars = unsigned_count(out.fulltext_chars);
    if (authors != pre.authors || tags != pre.tags || categories != pre.categories || links != pre.links
        || fulltext_chars != pre.fulltext) {
        log::warn(kReindexLogTarget, "reindex_paper: persisted counts disagree with pre-write counts",
            { { "paper_id", out.paper_id }, { "pre_authors", pre.authors }, { "authors", authors },
                { "pre_tags", pre.tags }, { "tags", tags }, { "pre_categories", pre.categories },
                { "categories", categories }, { "pre_links", pre.links }, { "links", links },
                { "pre_fulltext", pre.fulltext }, { "fulltext_chars", fulltext_chars } });
    }
    log::info(kReindexLogTarget, "reindex_paper: SQLite write committed",
        { { "paper_id", out.paper_id }, { "title", debug_title(out.title) }, { "authors", authors },
            { "tags", tags }, { "categories", categories }, { "links", links },
            { "fulltext_chars", fulltext_chars }, { "fts_indexed", out.fts_indexed } });
}

/// `done`, answered with "background task failed" when the runtime drops
/// the job without running it.
AnswerOnce<Result<ReindexOutcome>> reindex_reply(ReindexDone done)
{
    return { std::move(done), [] { return Result<ReindexOutcome>(std::unexpected(std::string("background task failed"))); } };
}

} // namespace

db::IndexResult<PersistedCounts> read_persisted_counts(db::Connection& connection, std::string_view paper_id)
{
    PersistedCounts counts;
    // The first row count that fails ends the function with its error, so partly filled counts are
    // never returned.
    counts.authors = QV_TRY(db::count_paper_rows(connection, "authors", paper_id));
    counts.tags = QV_TRY(db::count_paper_rows(connection, "tags", paper_id));
    counts.categories = QV_TRY(db::count_paper_rows(connection, "categories", paper_id));
    counts.links = QV_TRY(db::count_paper_rows(connection, "links", paper_id));
    counts.fulltext_chars = db::stored_fulltext_chars(connection, paper_id).value_or(0);
    // The search row is found through its key table: "WHERE id = ?" on the
    // search table itself would read every paper's text.
    counts.fts_indexed = db::count_paper_fts_rows(connection, paper_id).value_or(0) > 0;
    return counts;
}

Result<db::PaperIndexRecord> load_reindex_record(std::filesystem::path const& root, std::string_view paper_id)
{
    // The id becomes a path below the root; anything but one plain folder
    // name could point the write at another folder's files.
    if (!records::paper_id_is_folder_name(paper_id))
        return std::unexpected("invalid paper id: " + json::quoted_for_message(paper_id));
    auto const folder = root / std::filesystem::path(std::string(paper_id));
    struct stat info = {};
    // Links are followed here, and any error of the call, not only a missing folder, is reported
    // with this message.
    if (::stat(folder.c_str(), &info) != 0)
        return std::unexpected("paper folder not found: " + folder.string());
    return load_paper_record_blocking(folder);
}

static Result<ReindexOutcome> write_and_check(db::IndexDb& index, std::string_view paper_id,
    db::PaperIndexRecord record, std::optional<std::int64_t> updated_at_ms)
{
    // The counts and the title are taken now because the branch without a stamp moves the record
    // away.
    auto const pre = pre_write_counts(record);
    auto title = record.title;
    auto written = updated_at_ms
        ? index.call([&record, stamp = *updated_at_ms](db::Connection& connection) {
              // The record can be captured by reference because the call hands back the finished
              // result, so the lambda does not outlive this frame.
              return db::upsert_paper_rows(connection, record, stamp);
          })
        : db::upsert_paper(index, std::move(record));
    if (!written)
        return std::unexpected(written.error().text());
    // Asked only after the write has returned its success, so these are the stored rows. The
    // closure owns its copy of the id.
    auto counts = index.call(
        [id = std::string(paper_id)](db::Connection& connection) { return read_persisted_counts(connection, id); });
    if (!counts)
        return std::unexpected(counts.error().text());

    // Filled by position: the order must follow the fields of ReindexOutcome. Several neighbours
    // share one type, so a swap would compile unnoticed.
    ReindexOutcome outcome { std::string(paper_id), std::move(title), counts->authors, counts->tags,
        counts->categories, counts->links, counts->fulltext_chars, counts->fts_indexed };
    log_outcome(pre, outcome);
    return outcome;
}

Result<ReindexOutcome> reindex_paper_blocking(std::filesystem::path const& root, std::string_view paper_id)
{
    // Loaded before the index is opened, so a wrong id or a broken sidecar fails without any
    // contact with the database.
    auto record = QV_TRY(load_reindex_record(root, paper_id));
    auto index = db::open_index_db(root);
    if (!index)
        return std::unexpected(index.error().text());
    return write_and_check(**index, paper_id, std::move(record), std::nullopt);
}

Result<ReindexOutcome> reindex_paper_blocking(std::filesystem::path const& root, std::string_view paper_id,
    db::IndexDb& index, std::int64_t updated_at_ms, std::function<void()> const& after_load)
{
    auto record = QV_TRY(load_reindex_record(root, paper_id));
    // Reached only when the record was loaded; after a failed load the hook does not run.
    if (after_load)
        after_load();
    return write_and_check(index, paper_id, std::move(record), updated_at_ms);
}

Result<StagedReindex> read_back_reindex(db::Connection& connection, std::string_view paper_id,
    db::PaperIndexRecord const& record)
{
    // Nothing is logged here, because the caller's transaction may still be rolled back. The
    // intended counts travel in the result until log_reindex_committed can use them.
    auto const pre = pre_write_counts(record);
    auto counts = read_persisted_counts(connection, paper_id);
    if (!counts)
        return std::unexpected(counts.error().text());
    return StagedReindex {
        ReindexOutcome { std::string(paper_id), record.title, counts->authors, counts->tags, counts->categories, counts->links,
            counts->fulltext_chars, counts->fts_indexed },
        pre.authors, pre.tags, pre.categories, pre.links, pre.fulltext,
    };
}

void log_reindex_committed(StagedReindex const& staged)
{
    // The log text says "committed", so call this only after the commit has succeeded. The
    // initializer follows the field order of PreWriteCounts.
    log_outcome(PreWriteCounts { staged.record_authors, staged.record_tags, staged.record_categories,
                    staged.record_links, staged.record_fulltext_chars },
        staged.outcome);
}

void reindex_paper(rt::Runtime& runtime, std::filesystem::path root, std::string paper_id, ReindexDone done)
{
    // The closure owns the root and the id, since reindex_paper_blocking takes them by reference
    // and as a view and runs after this function has returned. A closure dropped unrun still
    // answers through `reply`.
    runtime.spawn_blocking(
        [reply = reindex_reply(std::move(done)), root = std::move(root), paper_id = std::move(paper_id)]() mutable {
            reply.answer(reindex_paper_blocking(root, paper_id));
        });
}

} // namespace quorval::pipeline
