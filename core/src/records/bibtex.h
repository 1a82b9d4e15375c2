// Bibliography entries of a paper's LaTeX sources (`.bib` and `.bbl` files)
// as the bibliography collection hands them over, their one-line plain-text
// form, and the log account of one collection run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    std::optional<std::uint32_t> year;

    friend bool operator==(BibEntry const&, BibEntry const&) = default;
};

/// The plain-text line of an entry, its present parts joined by single spaces:
/// the authors ("A, B, C", or "A et al." from four authors on), the year in
/// parentheses, the title and a full stop, and the venue: the journal (else
/// the booktitle) with " <volume>", "(<number>)" and ":<pages>" where present
/// and a full stop, else the publisher and a full stop. Empty for an entry
/// with none of these.
[[nodiscard]] std::string bib_entry_raw_text(BibEntry const& entry);

/// What the collection found about `\cite` use in the LaTeX files.
struct CiteKeyFilter {
    std::size_t tex_files = 0;     ///< LaTeX files scanned.
    bool cite_all = false;         ///< The document cites every entry (`\nocite{*}`).
    std::size_t distinct_keys = 0; ///< Distinct cite keys found.

    friend bool operator==(CiteKeyFilter const&, CiteKeyFilter const&) = default;
};

/// An entry of a bibliography file that was not parsed or not kept.
struct SkippedBibEntry {
    std::size_t index = 0; ///< Position of the entry in its file, from 0.
    std::string reason;
    std::string snippet; ///< The start of the entry's text.

    friend bool operator==(SkippedBibEntry const&, SkippedBibEntry const&) = default;
};

/// The account of one bibliography file.
struct BibFileReport {
    std::filesystem::path file;
    std::string format;               ///< "bib" or "bbl".
    std::optional<std::string> error; ///< A problem with the file as a whole.
    std::size_t seen = 0;
    std::size_t parsed = 0;
    std::size_t kept = 0;
    std::vector<SkippedBibEntry> skipped;

    friend bool operator==(BibFileReport const&, BibFileReport const&) = default;
};

/// The account of one collection run over a paper's sources.
struct BibCollectionReport {
    std::optional<CiteKeyFilter> cite_key_filter;
    std::vector<BibFileReport> files;

    friend bool operator==(BibCollectionReport const&, BibCollectionReport const&) = default;
};

/// Logs the report, every record carrying the field `paper`: "bib: cite-key
/// filter" (info) first when there is a filter record; then per file, in
/// order, "bib: file-level parse problem" (warning) for a file error, "bib:
/// entry skipped" (info) per skipped entry, and either "bib: parsed cleanly"
/// (debug) for a file without error or skipped entry and with at least one
/// parsed entry, or else "bib: file summary" (info).
void log_bib_collection_report(std::string_view paper, BibCollectionReport const& report);

} // namespace quorval::records
