/*
 * Turns bibliography entries into reference text and JSON, and logs what a collection run found in
 * a paper's files. The two helpers in the unnamed namespace build the author and venue pieces, and
 * the reference text joins them with the year and title. The format names feed the log fields.
 * Nothing here keeps state between calls, so the functions can be called in any order.
 */
#include "records/bibtex.h"

#include "base/log.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace quorval::records {

namespace {

constexpr std::string_view kBibLogTarget = "orvantis_lib::pipeline::bib";

// Up to three authors are listed in full; from four on only the first is named, so A, B, C, D
// gives "A et al." while A, B, C gives "A, B, C". An empty list gives an empty string, which the
// caller avoids by testing first.
std::string bib_authors_part(std::vector<std::string> const& authors)
{
    if (authors.size() >= 4) {
        return authors.front() + " et al.";
    }
    std::string out;
    for (auto const& author : authors) {
        if (!out.empty()) {
            out += ", ";
        }
        out += author;
    }
    return out;
}

// A journal wins over a book title, and volume, number and pages appear only behind one of them:
// "J", 12, 3 and "4-9" give "J 12(3):4-9.". With neither, the publisher stands alone and those
// details are dropped.
std::optional<std::string> bib_venue_part(BibEntry const& entry)
{
    auto const& name = entry.journal ? entry.journal : entry.booktitle;
    if (name) {
        std::string out = *name;
        if (entry.volume) {
            out += ' ';
            out += *entry.volume;
        }
        if (entry.number) {
            out += '(';
            out += *entry.number;
            out += ')';
        }
        if (entry.pages) {
            out += ':';
            out += *entry.pages;
        }
        out += '.';
        return out;
    }
    if (entry.publisher) {
        return *entry.publisher + ".";
    }
    return std::nullopt;
}

} // namespace

// Absent parts are left out before joining, so no doubled spaces arise from them. One author A,
// year 2020 and title T give "A (2020) T.".
std::string bib_entry_raw_text(BibEntry const& entry)
{
    std::vector<std::string> parts;
    if (!entry.authors.empty()) {
        parts.push_back(bib_authors_part(entry.authors));
    }
    if (entry.year) {
        parts.push_back("(" + std::to_string(*entry.year) + ")");
    }
    if (entry.title) {
        parts.push_back(*entry.title + ".");
    }
    if (auto venue = bib_venue_part(entry)) {
        parts.push_back(std::move(*venue));
    }
    std::string out;
    for (auto const& part : parts) {
        if (!out.empty()) {
            out += ' ';
        }
        out += part;
    }
    return out;
}

std::string_view bib_format_name(BibFormat format)
{
    switch (format) {
    case BibFormat::Bibtex: return "bibtex";
    case BibFormat::Thebibliography: return "thebibliography";
    case BibFormat::Empty: return "empty";
    }
    // Reached only by a value outside the enumerators, which is undefined behaviour; a new format
    // needs its own case above.
    std::unreachable();
}

Json bib_entry_to_json(BibEntry const& entry)
{
    Json out = Json::object();
    out["citeKey"] = entry.cite_key;
    out["entryType"] = entry.entry_type;
    // Absent values leave their key out instead of writing null; a present but empty string is
    // still written.
    auto const put = [&out](char const* key, std::optional<std::string> const& value) {
        if (value) {
            out[key] = *value;
        }
    };
    put("title", entry.title);
    if (!entry.authors.empty()) {
        out["authors"] = entry.authors;
    }
    if (entry.year) {
        out["year"] = *entry.year;
    }
    put("journal", entry.journal);
    put("booktitle", entry.booktitle);
    put("publisher", entry.publisher);
    put("pages", entry.pages);
    put("volume", entry.volume);
    put("number", entry.number);
    put("url", entry.url);
    put("doi", entry.doi);
    put("arxivId", entry.arxiv_id);
    return out;
}

void log_bib_collection_report(std::string_view paper, BibCollection const& report)
{
    if (auto const& filter = report.cite_filter) {
        log::info(kBibLogTarget, "bib: cite-key filter",
            { { "paper", paper }, { "tex_files", filter->tex_files }, { "cite_all", filter->cite_all },
                { "distinct_keys", filter->distinct_keys } });
    }
    for (auto const& file : report.files) {
        std::string_view const file_text = file.file;
        std::string_view const format = bib_format_name(file.format);
        if (file.error) {
            log::warn(kBibLogTarget, "bib: file-level parse problem",
                { { "paper", paper }, { "file", file_text }, { "format", format }, { "error", *file.error } });
        }
        for (auto const& skipped : file.skipped) {
            log::info(kBibLogTarget, "bib: entry skipped",
                { { "paper", paper }, { "file", file_text }, { "index", skipped.index }, { "reason", skipped.reason },
                    { "snippet", skipped.snippet } });
        }
        // A file with no error and no skips but nothing parsed fails this test too, so an empty
        // file gets the info summary rather than the debug line.
        if (!file.error && file.skipped.empty() && file.parsed > 0) {
            log::debug(kBibLogTarget, "bib: parsed cleanly",
                { { "paper", paper }, { "file", file_text }, { "format", format }, { "parsed", file.parsed } });
        } else {
            log::info(kBibLogTarget, "bib: file summary",
                { { "paper", paper }, { "file", file_text }, { "format", format }, { "seen", file.seen },
                    { "parsed", file.parsed }, { "kept", file.kept ? std::to_string(*file.kept) : std::string("none") },
                    { "skipped", file.skipped.size() } });
        }
    }
}

} // namespace quorval::records
