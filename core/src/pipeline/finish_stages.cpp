/*
 * Three finishing steps for one paper: adding known tags that its abstract mentions to its
 * tags.yaml, compressing its PDF, and reindexing it. The tag step does its work on the calling
 * thread and returns its result; the other two start work on the runtime and pass their result to
 * a `done` callback. A step that fails is logged as a pipeline event and described in the result,
 * so callers read the outcome rather than an error value. The tag file is read, merged and
 * replaced under one folder lock, and what the writer escapes the reader must parse back
 * unchanged, since the merge is compared with what was read.
 */
#include "pipeline/finish_stages.h"

#include "base/atomic_file.h"
#include "base/read_file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/yaml.h"
#include "events/pipeline_log.h"
#include "records/paper_folder_lock.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace quorval::pipeline {

namespace {

constexpr std::string_view kAutotagMetadataFile = "metadata.yaml";

/// "<context>: <cause>", the form a failed step's error takes.
std::string autotag_with_context(std::string_view context, std::string_view cause)
{
    std::string text(context);
    text += ": ";
    text += cause;
    return text;
}

/// Whether the node is a text once any tag of its own is looked through.
bool autotag_is_text(yaml::Node const& node)
{
    if (!node.is_scalar())
        return false;
    // The scalar is rebuilt without its tag but with its style, because quoting decides the type:
    // a tagged plain 12 is still a number, a tagged "12" is text.
    if (node.has_custom_tag())
        return yaml::scalar_type(yaml::Node::scalar(node.text(), node.style())) == yaml::ScalarType::String;
    return yaml::scalar_type(node) == yaml::ScalarType::String;
}

/// The whole file as UTF-8 text; a missing file is an error like any other
/// unreadable one, in the system's words. `name` is the context of the error.
Result<std::string> autotag_read_text(std::filesystem::path const& file, std::string_view name)
{
    auto const context = "read " + std::string(name);
    auto bytes = files::read_file(file);
    if (!bytes)
        return std::unexpected(autotag_with_context(context, bytes.error().text()));
    // The outer Result carries a read error, the inner optional is empty when there is no file.
    // Here both end in an error, unlike in read_tags_file_blocking, where a missing file is an
    // empty list.
    if (!*bytes)
        return std::unexpected(autotag_with_context(context, os_errno_text(ENOENT)));
    if (!is_valid_utf8(**bytes))
        return std::unexpected(autotag_with_context(context, "stream did not contain valid UTF-8"));
    return std::move(**bytes);
}

/// Trimmed, blank ones dropped, without duplicates, in byte order.
std::vector<std::string> autotag_merge(std::vector<std::string> const& existing, std::vector<std::string> const& matched)
{
    std::vector<std::string> merged;
    merged.reserve(existing.size() + matched.size());
    for (auto const* list : { &existing, &matched }) {
        for (auto const& tag : *list) {
            auto const trimmed = trim_unicode_white_space(tag);
            if (!trimmed.empty())
                merged.emplace_back(trimmed);
        }
    }
    // unique only removes neighbours that are equal, so the sort has to come first. With "nlp" and
    // " ml " existing and "ml" matched, the result is "ml", "nlp". Tags differing in case stay
    // separate.
    std::ranges::sort(merged);
    auto const duplicates = std::ranges::unique(merged);
    merged.erase(duplicates.begin(), duplicates.end());
    return merged;
}

// Turns a partly filled result into a failed one. `tags` is emptied because nothing was written,
// while `matched` keeps whatever was found before the failure.
AutoTagStageResult autotag_fail(AutoTagStageResult result, std::string_view paper_id, std::string error)
{
    // Logged before `error` is moved into the failure below; the other order would log a
    // moved-from string.
    events::log_pipeline_event(events::pipeline_log::kAutoTagFailed, { { "paper", paper_id }, { "error", error } });
    result.outcome = AutoTagOutcome::Failed;
    result.tags.clear();
    result.failure = StageFailure { events::pipeline_log::kAutoTagFailed.failed_step, std::move(error) };
    return result;
}

} // namespace

// A tag matches when each of its hyphen-separated words occurs somewhere in the text, in any order
// and also inside longer words: "graph-neural" matches "Neural nets on graphs". Only the text is
// lowered, so a tag must itself be in lower case to match. Matches keep the order of `known_tags`.
std::vector<std::string> autotag_match_keywords(std::string_view text, std::span<std::string const> known_tags)
{
    std::vector<std::string> matched;
    if (known_tags.empty())
        return matched;
    auto const lowered = text::unicode_lower(text);
    for (auto const& tag : known_tags) {
        bool every_word = true;
        std::string_view rest = tag;
        for (;;) {
            auto const hyphen = rest.find('-');
            // Without a further hyphen the count is npos and substr gives the whole remainder, so
            // the last word, or a tag with no hyphen, passes through the same test. An empty
            // piece, as in "a--b", is found in any text and adds no condition.
            if (lowered.find(rest.substr(0, hyphen)) == std::string::npos) {
                every_word = false;
                break;
            }
            if (hyphen == std::string_view::npos)
                break;
            rest.remove_prefix(hyphen + 1);
        }
        if (every_word)
            matched.push_back(tag);
    }
    return matched;
}

// Works byte by byte and returns only the inside of a double-quoted scalar; the caller adds the
// quotes. Multi-byte UTF-8 characters that need no escape fall through to the last branch one byte
// at a time and come out unchanged.
std::string escape_tag_text(std::string_view tag)
{
    // Inside double quotes YAML folds a raw line break into a space, so line
    // breaks and other control characters are written as escapes: a tag must
    // read back as itself.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(tag.size());
    for (std::size_t i = 0; i < tag.size(); ++i) {
        auto const c = static_cast<unsigned char>(tag[i]);
        std::string_view const rest = tag.substr(i);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            // High half of the byte first, then the low half: 0x1B gives 1 and 11, so "\x1B".
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else if (rest.starts_with("\xC2\x85")) {
            out += "\\N";
            // Skips the second byte of the character; the loop's own increment moves past the
            // first.
            ++i;
        } else if (rest.size() >= 2 && c == 0xC2 && static_cast<unsigned char>(rest[1]) >= 0x80
            && static_cast<unsigned char>(rest[1]) <= 0x9F) {
            // The other C1 controls: a YAML reader refuses them raw anywhere
            // in a file, so one tag holding such a character (Zotero's
            // database may) would leave the whole file unreadable.
            out += "\\x";
            // For characters led by 0xC2 the second byte equals the code point, so it can be
            // written directly: C2 9B is U+009B and becomes "\x9B".
            out += kHex[static_cast<unsigned char>(rest[1]) >> 4];
            out += kHex[static_cast<unsigned char>(rest[1]) & 0xF];
            ++i;
        } else if (rest.starts_with("\xEF\xBB\xBF") || rest.starts_with("\xEF\xBF\xBE")
            || rest.starts_with("\xEF\xBF\xBF")) {
            // U+FEFF inside a document, U+FFFE and U+FFFF: refused raw as well.
            out += rest[1] == '\xBB' ? "\\uFEFF" : rest[2] == '\xBE' ? "\\uFFFE" : "\\uFFFF";
            // Three-byte character: two bytes are skipped here, the third by the loop.
            i += 2;
        } else if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
            // U+2028 and U+2029, the line and paragraph separators, have short escapes of their
            // own in YAML.
            out += rest[2] == '\xA8' ? "\\L" : "\\P";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Each tag is quoted, even a simple one, because a plain 2024 or true would be read back as a
// number or boolean, and read_tags_file_blocking drops items that are not text. The order of
// `tags` is kept.
std::string render_tags_yaml(std::span<std::string const> tags)
{
    if (tags.empty())
        return "tags: []\n";
    std::string out = "tags:\n";
    for (auto const& tag : tags) {
        out += "  - \"";
        out += escape_tag_text(tag);
        out += "\"\n";
    }
    return out;
}

// Only a missing file counts as having no tags; a file that cannot be read, decoded or parsed is
// an error, which stops the tag stage before it writes.
Result<std::vector<std::string>> read_tags_file_blocking(std::filesystem::path const& paper_folder)
{
    auto const file = paper_folder / kTagsFileName;
    auto bytes = files::read_file(file);
    if (!bytes)
        return std::unexpected(autotag_with_context("read tags.yaml", bytes.error().text()));
    if (!*bytes)
        return std::vector<std::string> {};
    if (!is_valid_utf8(**bytes))
        return std::unexpected(autotag_with_context("read tags.yaml", "stream did not contain valid UTF-8"));
    auto document = yaml::parse(**bytes);
    if (!document)
        return std::unexpected(autotag_with_context("parse tags.yaml", document.error()));

    // Two layouts are accepted: a list at the top level, or a list under "tags". Any other
    // document yields no tags. The pointer refers into `document`, which must outlive the loop
    // below.
    yaml::Node const* list = nullptr;
    if (document->is_sequence())
        list = &*document;
    else if (auto const* tags = document->find("tags"); tags != nullptr && tags->is_sequence())
        list = tags;
    std::vector<std::string> tags;
    if (list == nullptr)
        return tags;
    for (auto const& item : list->items()) {
        if (!autotag_is_text(item))
            continue;
        auto const trimmed = trim_unicode_white_space(item.text());
        if (!trimmed.empty())
            tags.emplace_back(trimmed);
    }
    // Order and duplicates are returned as the file has them; sorting is left to autotag_merge.
    return tags;
}

// Reads the abstract, matches it against `known_tags`, and only when something matched takes the
// folder lock and touches the tag file. With no usable abstract the result goes back with its
// default outcome and nothing is logged.
AutoTagStageResult run_autotag_stage_blocking(rt::KeyedLocks& folder_locks,
    std::filesystem::path const& paper_folder, std::string_view paper_id, std::span<std::string const> known_tags)
{
    AutoTagStageResult result;
    auto metadata_text = autotag_read_text(paper_folder / kAutotagMetadataFile, kAutotagMetadataFile);
    if (!metadata_text)
        return autotag_fail(std::move(result), paper_id, std::move(metadata_text).error());

    // A metadata.yaml that does not parse is the backfill's and the reindex's
    // problem to report; here it only means there is no abstract to read.
    auto const metadata = yaml::parse(*metadata_text);
    if (!metadata)
        return result;
    auto const* abstract = metadata->find("abstract");
    if (abstract == nullptr || !autotag_is_text(*abstract) || trim_unicode_white_space(abstract->text()).empty())
        return result;

    result.matched = autotag_match_keywords(abstract->text(), known_tags);
    if (result.matched.empty()) {
        result.outcome = AutoTagOutcome::NoMatch;
        return result;
    }

    // A tag file that is there but unreadable is not taken as empty: replacing
    // it would drop every tag it holds for the few matched here. The lock keeps
    // a tag edit made meanwhile from being overwritten by the merge.
    records::PaperFolderLock const lock(folder_locks, paper_folder);
    // Must be read with the lock already held. The lock lasts until the function returns, so it
    // also covers the write.
    auto existing = read_tags_file_blocking(paper_folder);
    if (!existing)
        return autotag_fail(std::move(result), paper_id, std::move(existing).error());

    result.tags = autotag_merge(*existing, result.matched);
    // Compares whole lists, order included. A file holding "nlp", "ml" with "ml" matched merges to
    // "ml", "nlp" and is rewritten although no tag is new; the next run finds it sorted and leaves
    // it alone.
    if (result.tags == *existing) {
        result.outcome = AutoTagOutcome::Unchanged;
        return result;
    }
    // The replacement is atomic, so a reader that does not take the lock sees either the old file
    // or the new one, not half of one.
    auto written = files::atomic_write_blocking(paper_folder / kTagsFileName, render_tags_yaml(result.tags));
    if (!written)
        return autotag_fail(std::move(result), paper_id, autotag_with_context("write tags.yaml", written.error().text()));
    result.outcome = AutoTagOutcome::Rewritten;
    return result;
}

void run_compress_stage(rt::Runtime& runtime, std::string paper_id, std::filesystem::path pdf_path,
    CompressStageDone done, pdf::CompressPermits* permits, pdf::CompressOptions options)
{
    pdf::compress_pdf_file_async(
        runtime, std::move(pdf_path),
        [paper_id = std::move(paper_id), done = std::move(done)](
            Result<std::optional<pdf::CompressStats>> compressed) mutable {
            // Three cases arrive here: an error, statistics, or success without statistics. The
            // last takes neither branch below, so it is reported with the default outcome and no
            // log event.
            CompressStageResult result;
            if (!compressed) {
                events::log_pipeline_event(events::pipeline_log::kPdfCompressSkipped,
                    { { "paper", paper_id }, { "error", compressed.error() } });
                result.outcome = CompressStageOutcome::Skipped;
                result.error = std::move(compressed).error();
            } else if (auto const& stats = *compressed) {
                events::log_pipeline_event(events::pipeline_log::kPdfCompressShrank,
                    { { "paper", paper_id }, { "original", stats->original_size }, { "new", stats->new_size },
                        { "images", stats->images } });
                result.outcome = CompressStageOutcome::Shrank;
                result.stats = *stats;
                // Guards the subtraction: 1000 bytes reduced to 400 saves 600, while a new size
                // equal to or above the original counts as 0 instead of wrapping or going
                // negative.
                result.bytes_saved = stats->new_size < stats->original_size ? stats->original_size - stats->new_size : 0;
            }
            // Reached on every path, after logging, so `done` gets one result whether compression
            // worked or not.
            done(std::move(result));
        },
        permits, std::move(options));
}

std::uint64_t ReindexStageResult::fulltext_chars() const
{
    // Without a report, as after a failed reindex, the count is 0. A negative count is also taken
    // as 0, since the cast would turn -1 into a huge number.
    if (!report || report->fulltext_chars < 0)
        return 0;
    return static_cast<std::uint64_t>(report->fulltext_chars);
}

void run_reindex_stage(rt::Runtime& runtime, std::filesystem::path root, std::string paper_id, ReindexStageDone done)
{
    // The id is needed twice, by reindex_paper and by the callback's log entry. It is copied
    // before the call because arguments are evaluated in no fixed order, and a copy made among
    // them could read an id already moved away.
    auto logged_id = paper_id;
    reindex_paper(runtime, std::move(root), std::move(paper_id),
        [paper_id = std::move(logged_id), done = std::move(done)](Result<ReindexOutcome> reindexed) mutable {
            ReindexStageResult result;
            if (reindexed) {
                result.report = std::move(*reindexed);
            } else {
                events::log_pipeline_event(events::pipeline_log::kReindexFailed,
                    { { "paper", paper_id }, { "error", reindexed.error() } });
                // Moves the error out, so it has to follow the log call above. A result carries
                // either a report or a failure, not both.
                result.failure
                    = StageFailure { events::pipeline_log::kReindexFailed.failed_step, std::move(reindexed).error() };
            }
            done(std::move(result));
        });
}

} // namespace quorval::pipeline
