// Bibliography entries of a paper's LaTeX sources (`.bib` and `.bbl` files)
// as the bibliography collection hands them over, their JSON and one-line
// plain-text forms, and the account of one collection run with its log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quorval::records {

/// One parsed bibliography entry. A field is absent when the entry lacks it.
struct BibEntry {
    std::string cite_key;
    std::string entry_type; ///< "article", "inproceedings", ... as the entry gives it.
    std::vector<std::string> authors; ///< In order, as the entry writes them.
    std::optional<std::string> title;
    std::optional<std::string> journal;
    std::optional<std::string> booktitle;
    std::optional<std::string> publisher;
    std::optional<std::string> pages;
    std::optional<std::string> volume;
    std::optional<std::string> number;
    std::optional<std::string> url;
    std::optional<std::string> doi;
    std::optional<std::string> arxiv_id;
    std::optional<std::int32_t> year;

    friend bool operator==(BibEntry const&, BibEntry const&) = default;
};

/// The entry as the front end and `references.json` merging read it: keys
/// citeKey, entryType, title, authors, year, journal, booktitle, publisher,
/// pages, volume, number, url, doi, arxivId in this order; absent fields and
/// an empty author list are left out.
[[nodiscard]] Json bib_entry_to_json(BibEntry const& entry);

/// The plain-text line of an entry, its present parts joined by single spaces:
/// the authors ("A, B, C", or "A et al." from four authors on), the year in
/// parentheses, the title and a full stop, and the venue: the journal (else
/// the booktitle) with " <volume>", "(<number>)" and ":<pages>" where present
/// and a full stop, else the publisher and a full stop. Empty for an entry
/// with none of these.
[[nodiscard]] std::string bib_entry_raw_text(BibEntry const& entry);

/// What the collection found about `\cite` use in the LaTeX files.
struct CiteFilter {
    std::size_t tex_files = 0;     ///< LaTeX files read (at least 1).
    bool cite_all = false;         ///< Some citation cites "*" (`\nocite{*}`).
    std::size_t distinct_keys = 0; ///< Distinct cited keys; 0 with cite_all.

    friend bool operator==(CiteFilter const&, CiteFilter const&) = default;
};

/// An entry of a bibliography list that produced no record.
struct BibSkip {
    std::size_t index = 0; ///< Position among the list's `\bibitem` entries, from 0.
    std::string reason;
    std::string snippet; ///< The entry's first 120 characters on one line.

    friend bool operator==(BibSkip const&, BibSkip const&) = default;
};

/// How a bibliography file was read.
enum class BibFormat {
    Bibtex,          ///< As a BibTeX database, also when that failed.
    Thebibliography, ///< As a `\bibitem` list.
    Empty,           ///< Nothing but white space, or unreadable.
};

/// "bibtex", "thebibliography" or "empty", as the log shows it.
[[nodiscard]] std::string_view bib_format_name(BibFormat format);

/// The account of one bibliography file.
struct BibFileReport {
    std::string file; ///< The path as displayed.
    BibFormat format = BibFormat::Empty;
    std::optional<std::string> error; ///< A problem with the file as a whole.
    std::size_t seen = 0;
    std::size_t parsed = 0;
    std::optional<std::size_t> kept; ///< Only when the citation filter was applied.
    std::vector<BibSkip> skipped;

    friend bool operator==(BibFileReport const&, BibFileReport const&) = default;
};

/// What one collection over a LaTeX project found: the kept entries of all
/// files, and the account of each file and of the citation scan.
struct BibCollection {
    std::vector<BibEntry> references;
    std::vector<BibFileReport> files;
    std::optional<CiteFilter> cite_filter;

    friend bool operator==(BibCollection const&, BibCollection const&) = default;
};

/// Logs the account (not the entries), every record carrying the field `paper`: "bib: cite-key
/// filter" (info) first when there is a filter record; then per file, in
/// order, "bib: file-level parse problem" (warning) for a file error, "bib:
/// entry skipped" (info) per skipped entry, and either "bib: parsed cleanly"
/// (debug) for a file without error or skipped entry and with at least one
/// parsed entry, or else "bib: file summary" (info).
void log_bib_collection_report(std::string_view paper, BibCollection const& report);

} // namespace quorval::records
