// A paper folder's `references.json`: the paper's parsed reference list, one
// record per cited work with whatever the parsers learnt about it. Also the
// merge of the paper's bibliography entries into that list, and the arXiv id
// of a work's JSON record (CSL-JSON or an OpenAlex work).
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::records {

struct BibEntry;

/// One cited work. Members are in the order of the file's keys, given after
/// each member.
struct RichReference {
    std::string raw;                            ///< "raw": the reference as its source wrote it.
    std::optional<std::string> arxiv_id;        ///< "arxivId"
    std::optional<std::string> doi;             ///< "doi"
    std::optional<std::string> title;           ///< "title"
    std::optional<std::int32_t> year;           ///< "year", a JSON integer in the signed 32-bit range.
    std::vector<std::string> authors;           ///< "authors", in order.
    std::optional<std::string> cite_key;        ///< "citeKey", the BibTeX cite key.
    std::optional<std::string> entry_type;      ///< "entryType", the BibTeX entry type.
    std::optional<std::string> journal;         ///< "journal"
    std::optional<std::string> booktitle;       ///< "booktitle"
    std::optional<std::string> publisher;       ///< "publisher"
    std::optional<std::string> pages;           ///< "pages"
    std::optional<std::string> volume;          ///< "volume"
    std::optional<std::string> number;          ///< "number"
    std::optional<std::string> url;             ///< "url"
    /// "source": the parser that made the record, "bib" for one made from a
    /// bibliography entry, or "<parser>+bib" for one enriched from an entry.
    std::optional<std::string> source;

    friend bool operator==(RichReference const&, RichReference const&) = default;
};

inline constexpr std::uint32_t kRefsFileVersion = 2;
inline constexpr std::string_view kReferencesFileName = "references.json";

/// The root of `references.json`.
struct RefsFile {
    std::uint32_t version = kRefsFileVersion; ///< Written as is; reading always gives kRefsFileVersion.
    std::vector<RichReference> references;

    friend bool operator==(RefsFile const&, RefsFile const&) = default;
};

/// Reads the text of a `references.json`: exactly one JSON object (only white
/// space after it), with the messages of the shared record reader. Only the
/// root's "references" is read (missing: no references); the root's other keys,
/// "version" among them, are skipped whatever their value. In a record every
/// key may be missing ("raw" reads as empty text, "authors" as no authors) and
/// an optional one may be null; unknown keys are skipped. A known key given
/// twice, a value of the wrong JSON type (a "year" written 2020.0 or "2020"
/// among them) and a record that is not an object fail the whole file.
[[nodiscard]] Result<RefsFile> parse_refs_file(std::string_view text);

/// The file text: "version" then "references"; in each record "raw" always,
/// "authors" when not empty and every other key only when present, in the
/// order of RichReference's members. Two-space indent, no final line feed.
[[nodiscard]] std::string render_refs_file(RefsFile const& file);

/// The folder's `references.json`: nothing when there is none; "read
/// references.json: <reason>" when something is there but cannot be read,
/// "parse references.json: <reason>" when it is not a reference list.
/// Does file work on the calling thread.
[[nodiscard]] Result<std::optional<RefsFile>> read_refs_file_blocking(std::filesystem::path const& folder);

/// Stores the file atomically as the folder's `references.json`; the error is
/// "write references.json: <reason>". Does file work on the calling thread.
[[nodiscard]] Result<void> write_refs_file_blocking(std::filesystem::path const& folder, RefsFile const& file);

// ---------------------------------------------------------------------------
// Bibliography merge

/// Entries by key, each key naming the position of the last entry that gives
/// it: the lower-cased DOI, the lower-cased arXiv id, and the title's
/// normalised words (when not empty).
struct BibEntryIndex {
    std::map<std::string, std::size_t, std::less<>> by_doi;
    std::map<std::string, std::size_t, std::less<>> by_arxiv;
    std::map<std::string, std::size_t, std::less<>> by_title;
};

[[nodiscard]] BibEntryIndex index_bib_entries(std::span<BibEntry const> entries);

/// The position of the entry for a reference: by its lower-cased DOI, else
/// its lower-cased arXiv id, else its title's normalised words; a field the
/// reference lacks is passed over.
[[nodiscard]] std::optional<std::size_t> find_bib_entry(BibEntryIndex const& index, RichReference const& reference);

struct BibMergeResult {
    std::vector<RichReference> references;
    std::size_t linked = 0; ///< References enriched from an entry.
    std::size_t added = 0;  ///< Entries appended as new references.

    friend bool operator==(BibMergeResult const&, BibMergeResult const&) = default;
};

/// Enriches each reference from its entry (an entry serves the first
/// reference that finds it only; the entry's cite key and type, its present
/// fields, its authors when it has some, its plain text as `raw` when it has a
/// title and authors, and "+bib" after the source, "html" when there was
/// none), then appends every entry no reference used as a new reference with
/// the source "bib". No entries: the references come back unchanged.
[[nodiscard]] BibMergeResult merge_bib_into_references(std::vector<RichReference> references,
    std::span<BibEntry const> entries);

/// The arXiv id of a work's JSON record: from a string "ids" -> "arxiv"
/// (trimmed, leading "arxiv:" and then "arXiv:" prefixes removed) when
/// anything is left, else from a string "doi" holding "arxiv." in any letter
/// case (the digits, full stops and slashes right after it). Nothing for a
/// value that is not an object.
[[nodiscard]] std::optional<std::string> extract_reference_ids(Json const& record);

} // namespace quorval::records
