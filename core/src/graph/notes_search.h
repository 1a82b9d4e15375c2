// Searching a universe's free-standing Markdown notes by words: which notes
// to read, how they rank, and the title and snippet each hit shows. Nothing is
// indexed: every call walks the folder, and a note's text is read again only
// when its file has changed since an earlier search kept it.
#pragma once

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::graph {

/// The most notes one search reads; the rest are reported as `truncated`.
inline constexpr std::size_t kNotesSearchFileCap = 1500;
/// The most distinct terms of one query that count; later ones are ignored.
inline constexpr std::size_t kNotesSearchTermCap = 64;
inline constexpr std::uint32_t kNotesSearchDefaultLimit = 8;
inline constexpr std::uint32_t kNotesSearchMaxLimit = 30;

struct NotesSearchArgs {
    std::string root_path;
    std::string query;
    std::uint32_t limit = kNotesSearchDefaultLimit;
    /// A folder inside the notes folder to search instead of all of it.
    std::optional<std::string> scope_path;
    friend bool operator==(NotesSearchArgs const&, NotesSearchArgs const&) = default;
};

/// One note read for ranking.
struct NoteFile {
    /// Relative to the notes folder (or the whole path when not below it).
    std::string path;
    std::string abs_path;
    std::string text;
};

struct NoteSearchHit {
    std::string path;
    std::string abs_path;
    std::string title;
    std::string snippet;
    std::int64_t score = 0;
    friend bool operator==(NoteSearchHit const&, NoteSearchHit const&) = default;
};

struct NotesSearchResult {
    std::vector<NoteSearchHit> hits;
    /// How many files were read and ranked.
    std::uint32_t scanned = 0;
    /// More than kNotesSearchFileCap notes were found; the ones sorting last
    /// were not read.
    bool truncated = false;
};

/// The arguments as the command takes them, by key or as an array of two to
/// four values (rootPath, query, limit, scopePath); the reader's messages on
/// a missing or mistyped value.
[[nodiscard]] Result<NotesSearchArgs> decode_notes_search_args(Json const& value);
/// {"hits": [{path, absPath, title, snippet, score}...], "scanned", "truncated"}.
[[nodiscard]] Json notes_search_result_to_json(NotesSearchResult const& result);

/// 0 counts as 1 and anything above kNotesSearchMaxLimit as that.
[[nodiscard]] std::uint32_t effective_notes_search_limit(std::uint32_t limit);

/// Counts several terms in one pass over a text: an Aho-Corasick automaton
/// over bytes, so a query of many terms reads each note once, not once per term.
class TermCounter {
public:
    /// The automaton's table holds 256 entries a state; past this many states
    /// (about the total bytes of the terms) counting falls back to one search
    /// per term, so a pasted wall of text cannot take megabytes of table.
    static constexpr std::size_t kMaxStates = 4096;

    /// `terms` must be distinct and non-empty.
    explicit TermCounter(std::vector<std::string> const& terms);

    /// How often each term occurs in `text`, counted as repeated
    /// `find(term, previous + term.size())` counts: a term's occurrences do
    /// not overlap each other, but different terms may share bytes.
    /// `counts` is resized to the number of terms.
    void count(std::string_view text, std::vector<std::size_t>& counts) const;

private:
    std::vector<std::string> m_terms;
    /// Dense transitions, 256 a state, each the target state's number times
    /// 256; empty when counting term by term.
    std::vector<std::uint32_t> m_next;
    /// For each state, the first term that ends there (or in a state its
    /// failure links reach), and the state whose terms come next; the
    /// largest uint32 when there is none.
    std::vector<std::uint32_t> m_term_at;
    std::vector<std::uint32_t> m_more_at;
    /// States where terms end are numbered last, from this number times 256.
    std::uint32_t m_terms_from = 0;
};

/// Ranks the notes for the trimmed query and keeps at most `limit` hits, best
/// first, equal scores in the notes' order. A note scores 3 for each term in
/// its file name or first heading, 2 for each other term in its path, 1 for
/// each occurrence of a term in its first 200,000 characters, and the number
/// of terms again when every term matched; a note no term matches is no hit.
/// Only the first kNotesSearchTermCap distinct terms count.
[[nodiscard]] std::vector<NoteSearchHit> rank_note_search_hits(std::vector<NoteFile> const& notes,
    std::string_view query, std::uint32_t limit);

/// `file` relative to `notes_folder`, compared component by component without
/// touching the disk; the whole of `file` when it is not below the folder.
[[nodiscard]] std::string relative_note_path(std::filesystem::path const& notes_folder,
    std::filesystem::path const& file);

/// Whether `scope` is `notes_folder` or lies below it, once both are made
/// canonical (a path that cannot be is compared as given), comparing whole
/// components: "notes-old" is not inside "notes".
[[nodiscard]] bool path_is_inside(std::filesystem::path const& scope, std::filesystem::path const& notes_folder);

/// One note as a search reads it: its text, and the lower-cased prefix
/// whose occurrences count.
struct NoteText {
    std::string text;
    std::string counted_lower;
};

/// The texts of recently searched notes, kept between searches by their
/// owner (the notes area), so a search that meets only unchanged notes reads
/// no file, only each file's stamp: device, inode, size, modification and
/// change time. File times tick coarsely (a few milliseconds here, two
/// seconds on some file systems), so a file written again within the tick of
/// the write before can keep its stamp: a version younger than kSettled on
/// the clock when it was read is used once and not kept, as git treats a
/// racily clean file. At most kBudgetBytes, least recently used out first.
/// Safe to use from several searches at once.
class NoteTextCache {
public:
    static constexpr std::size_t kBudgetBytes = 64u << 20;
    static constexpr std::chrono::seconds kSettled { 3 };

    explicit NoteTextCache(std::shared_ptr<rt::Clock const> clock);
    ~NoteTextCache();
    NoteTextCache(NoteTextCache const&) = delete;
    NoteTextCache& operator=(NoteTextCache const&) = delete;

    /// The note at `path`: kept, or read now (and kept once settled);
    /// nullptr when it cannot be read.
    [[nodiscard]] std::shared_ptr<NoteText const> read(std::string const& path);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

/// Searches the notes folder of `root_path`, or `scope` inside it, for the
/// trimmed `query`; `limit` is already effective. Reads the first
/// kNotesSearchFileCap notes in path order, through `cache` when given. A
/// scope outside the notes folder or a missing folder gives an empty result.
/// Blocking; never fails.
[[nodiscard]] NotesSearchResult run_notes_search(std::string const& root_path,
    std::optional<std::string> const& scope, std::string_view query, std::uint32_t limit,
    NoteTextCache* cache = nullptr);

/// The whole search as the command runs it: the query trimmed (nothing left:
/// an empty result without reading anything), the limit made effective, then
/// run_notes_search. The error is a sentence, only for a search that broke
/// off (out of memory). Blocking: call it from a worker of the blocking pool.
[[nodiscard]] Result<NotesSearchResult> notes_search(NotesSearchArgs const& args, NoteTextCache* cache = nullptr);

/// The search the AI chat's note tool runs: the universe's whole notes
/// folder, no scope. Blocking, as notes_search.
[[nodiscard]] Result<NotesSearchResult> notes_search_for_tools(std::string const& root_path, std::string_view query,
    std::uint32_t limit, NoteTextCache* cache = nullptr);

} // namespace quorval::graph
