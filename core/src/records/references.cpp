/*
 * Reads and writes a paper's reference list as JSON and merges bibliography entries into it. Text
 * is parsed to JSON and decoded field by field, and rendering builds the same keys back, so the
 * two key lists must be changed together. A merge indexes the entries by DOI, arXiv id and
 * normalised title, enriches the references that match and appends the entries left over. The
 * merge works in memory only; the caller reads before it and writes after it. A separate helper
 * takes an arXiv number out of a loosely shaped JSON record.
 */
#include "records/references.h"

#include "base/text.h"
#include "base/atomic_file.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/read_file.h"
#include "base/text_encoding.h"
#include "base/utf8.h"
#include "records/reference_keys.h"
#include "records/bibtex.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <utility>

namespace quorval::records {

namespace {

using json::field;
using json::WhenAbsent;

// Both records are objects in the file; an array in their place is a fault
// of the file, not a positional form of the record.
constexpr json::StructOptions kRefsOptions { json::ArrayForm::Refused, json::UnknownFields::Ignored };

// raw and authors are plain members, so they need KeepDefault to survive a missing key; the other
// members are optionals, which the object form may leave out. The keys must match those
// reference_json writes, or a field would be lost on the next rewrite, since unknown keys are
// ignored.
Result<RichReference> decode_reference(Json const& value)
{
    return json::decode_struct<RichReference>(value, "RichReference", kRefsOptions,
        field("raw", &RichReference::raw, WhenAbsent::KeepDefault),
        field("arxivId", &RichReference::arxiv_id),
        field("doi", &RichReference::doi),
        field("title", &RichReference::title),
        field("year", &RichReference::year),
        field("authors", &RichReference::authors, WhenAbsent::KeepDefault),
        field("citeKey", &RichReference::cite_key),
        field("entryType", &RichReference::entry_type),
        field("journal", &RichReference::journal),
        field("booktitle", &RichReference::booktitle),
        field("publisher", &RichReference::publisher),
        field("pages", &RichReference::pages),
        field("volume", &RichReference::volume),
        field("number", &RichReference::number),
        field("url", &RichReference::url),
        field("source", &RichReference::source));
}

// All or nothing: the first element that fails to decode ends the call with its error, and the
// references read before it are discarded.
Result<std::vector<RichReference>> decode_references(Json const& value)
{
    if (!value.is_array()) {
        return std::unexpected(json::invalid_type(value, "a sequence"));
    }
    std::vector<RichReference> references;
    references.reserve(value.size());
    for (auto const& element : value) {
        references.push_back(QV_TRY(decode_reference(element)));
    }
    return references;
}

// An unset value leaves its key out and writes no null.
void put_optional(Json& out, char const* key, std::optional<std::string> const& value)
{
    if (value) {
        out[key] = *value;
    }
}

// raw is written even when empty, while an empty author list is left out; decoding gives the empty
// list back through KeepDefault.
Json reference_json(RichReference const& reference)
{
    Json out = Json::object();
    out["raw"] = reference.raw;
    put_optional(out, "arxivId", reference.arxiv_id);
    put_optional(out, "doi", reference.doi);
    put_optional(out, "title", reference.title);
    if (reference.year) {
        out["year"] = *reference.year;
    }
    if (!reference.authors.empty()) {
        out["authors"] = reference.authors;
    }
    put_optional(out, "citeKey", reference.cite_key);
    put_optional(out, "entryType", reference.entry_type);
    put_optional(out, "journal", reference.journal);
    put_optional(out, "booktitle", reference.booktitle);
    put_optional(out, "publisher", reference.publisher);
    put_optional(out, "pages", reference.pages);
    put_optional(out, "volume", reference.volume);
    put_optional(out, "number", reference.number);
    put_optional(out, "url", reference.url);
    put_optional(out, "source", reference.source);
    return out;
}

// Overwrites `target` only where the entry has the field: a merge fills in,
// it never clears what the reference's own parser found.
void take_present(std::optional<std::string>& target, std::optional<std::string> const& value)
{
    if (value) {
        target = value;
    }
}

// The entry wins wherever it has a value, and the reference keeps its own value elsewhere. The
// cite key and entry type are taken without a check, as they identify the matched entry.
void enrich_from_entry(RichReference& reference, BibEntry const& entry)
{
    reference.cite_key = entry.cite_key;
    reference.entry_type = entry.entry_type;
    take_present(reference.title, entry.title);
    take_present(reference.journal, entry.journal);
    take_present(reference.booktitle, entry.booktitle);
    take_present(reference.publisher, entry.publisher);
    take_present(reference.pages, entry.pages);
    take_present(reference.volume, entry.volume);
    take_present(reference.number, entry.number);
    take_present(reference.url, entry.url);
    take_present(reference.doi, entry.doi);
    take_present(reference.arxiv_id, entry.arxiv_id);
    if (entry.year) {
        reference.year = entry.year;
    }
    if (!entry.authors.empty()) {
        reference.authors = entry.authors;
    }
    // The raw text is rebuilt only from an entry with both a title and authors; with less, the
    // text the reference already had is kept.
    if (entry.title && !entry.authors.empty()) {
        reference.raw = bib_entry_raw_text(entry);
    }
    // References parsed before sources were recorded came from the HTML page.
    reference.source = reference.source.value_or("html") + "+bib";
}

// The source is plain "bib" here, which tells an appended entry from an enriched reference, whose
// source ends in "+bib".
RichReference reference_from_entry(BibEntry const& entry)
{
    RichReference reference;
    reference.raw = bib_entry_raw_text(entry);
    reference.arxiv_id = entry.arxiv_id;
    reference.doi = entry.doi;
    reference.title = entry.title;
    reference.year = entry.year;
    reference.authors = entry.authors;
    reference.cite_key = entry.cite_key;
    reference.entry_type = entry.entry_type;
    reference.journal = entry.journal;
    reference.booktitle = entry.booktitle;
    reference.publisher = entry.publisher;
    reference.pages = entry.pages;
    reference.volume = entry.volume;
    reference.number = entry.number;
    reference.url = entry.url;
    reference.source = "bib";
    return reference;
}

// The map's transparent comparator lets a string_view be looked up without building a string
// first.
std::optional<std::size_t> look_up(std::map<std::string, std::size_t, std::less<>> const& map, std::string_view key)
{
    auto const found = map.find(key);
    if (found == map.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Moves the caller's view forward and copies nothing: with prefix "arxiv:", "arxiv:arxiv:7"
// becomes "7". The prefix must not be empty, or the loop would never end.
void strip_leading_repeats(std::string_view& text, std::string_view prefix)
{
    while (text.starts_with(prefix)) {
        text.remove_prefix(prefix.size());
    }
}

// Only the haystack is lowered, so a needle with a capital letter would never match.
std::size_t find_ascii_case_insensitive(std::string_view haystack, std::string_view lower_needle)
{
    auto const found = std::search(haystack.begin(), haystack.end(), lower_needle.begin(), lower_needle.end(),
        [](char a, char b) { return text::ascii_lower(a) == b; });
    return found == haystack.end() ? std::string_view::npos : static_cast<std::size_t>(found - haystack.begin());
}

} // namespace

// A version key in the text is not among the decoded fields, so it is ignored and the record keeps
// its default version. A missing references key gives an empty list.
Result<RefsFile> parse_refs_file(std::string_view text)
{
    auto const value = QV_TRY(json::parse(text));
    return json::decode_struct<RefsFile>(value, "RefsFile", kRefsOptions,
        field("references", &RefsFile::references, WhenAbsent::KeepDefault, decode_references));
}

std::string render_refs_file(RefsFile const& file)
{
    Json references = Json::array();
    for (auto const& reference : file.references) {
        references.push_back(reference_json(reference));
    }
    Json root = Json::object();
    root["version"] = file.version;
    root["references"] = std::move(references);
    return json::to_pretty(root);
}

// Keeps three outcomes apart: no file is an empty optional, a file that cannot be read or parsed
// is an error, and otherwise the record is returned. A caller can thus start a new list without
// overwriting a damaged one.
Result<std::optional<RefsFile>> read_refs_file_blocking(std::filesystem::path const& folder)
{
    auto const text = files::read_file(folder / kReferencesFileName);
    if (!text) {
        return std::unexpected(fmt::format("read {}: {}", kReferencesFileName, text.error().text()));
    }
    if (!*text) {
        return std::optional<RefsFile>();
    }
    auto parsed = parse_refs_file(**text);
    if (!parsed) {
        return std::unexpected(fmt::format("parse {}: {}", kReferencesFileName, parsed.error()));
    }
    return std::optional<RefsFile>(std::move(*parsed));
}

// Takes no folder lock itself, so a caller that reads, changes and writes back must hold one
// across the whole sequence.
Result<void> write_refs_file_blocking(std::filesystem::path const& folder, RefsFile const& file)
{
    auto const written = files::atomic_write_blocking(folder / kReferencesFileName, render_refs_file(file));
    if (!written) {
        return std::unexpected(fmt::format("write {}: {}", kReferencesFileName, written.error().text()));
    }
    return {};
}

// The stored values are positions in entries, so the index is meaningful only with that same span.
// When two entries share a key, the later one replaces the earlier.
BibEntryIndex index_bib_entries(std::span<BibEntry const> entries)
{
    BibEntryIndex index;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto const& entry = entries[i];
        if (entry.doi) {
            index.by_doi.insert_or_assign(text::unicode_lower(*entry.doi), i);
        }
        if (entry.arxiv_id) {
            index.by_arxiv.insert_or_assign(text::unicode_lower(*entry.arxiv_id), i);
        }
        if (entry.title) {
            // A title without ASCII letters or digits normalises to nothing; indexing it would
            // make all such titles match each other.
            if (auto key = normalize_title_words(*entry.title); !key.empty()) {
                index.by_title.insert_or_assign(std::move(key), i);
            }
        }
    }
    return index;
}

// Tries the DOI, then the arXiv id, then the title, and a miss falls through to the next. Keys
// must be lowered or normalised just as index_bib_entries does it, or equal works would not meet.
std::optional<std::size_t> find_bib_entry(BibEntryIndex const& index, RichReference const& reference)
{
    if (reference.doi) {
        if (auto const hit = look_up(index.by_doi, text::unicode_lower(*reference.doi))) {
            return hit;
        }
    }
    if (reference.arxiv_id) {
        if (auto const hit = look_up(index.by_arxiv, text::unicode_lower(*reference.arxiv_id))) {
            return hit;
        }
    }
    if (reference.title) {
        if (auto const key = normalize_title_words(*reference.title); !key.empty()) {
            return look_up(index.by_title, key);
        }
    }
    return std::nullopt;
}

// Each entry is used once, either to enrich one reference or as a new one, so linked and added sum
// to the number of entries. With two references sharing a DOI and two entries of which only the
// first matches, the first reference is enriched, the second stays as it was and the other entry
// is appended: linked 1, added 1.
BibMergeResult merge_bib_into_references(std::vector<RichReference> references, std::span<BibEntry const> entries)
{
    BibMergeResult result;
    result.references = std::move(references);
    if (entries.empty()) {
        return result;
    }
    auto const index = index_bib_entries(entries);
    std::vector<bool> used(entries.size(), false);
    for (auto& reference : result.references) {
        auto const hit = find_bib_entry(index, reference);
        // The first reference in list order gets the entry; a later one that hits the same entry
        // is left unchanged.
        if (!hit || used[*hit]) {
            continue;
        }
        used[*hit] = true;
        ++result.linked;
        enrich_from_entry(reference, entries[*hit]);
    }
    // Runs after all matching is done, since only then is it known which entries no reference
    // took. Appending keeps the existing references in place and the new ones in entry order.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (used[i]) {
            continue;
        }
        result.references.push_back(reference_from_entry(entries[i]));
        ++result.added;
    }
    return result;
}

// Prefers ids.arxiv; when that is missing, not a string or empty after trimming, it falls back to
// an arXiv number inside the doi field.
std::optional<std::string> extract_reference_ids(Json const& record)
{
    if (!record.is_object()) {
        return std::nullopt;
    }
    if (auto const* ids = json::find_member(record, "ids"); ids != nullptr && ids->is_object()) {
        if (auto const* arxiv = json::find_member(*ids, "arxiv"); arxiv != nullptr && arxiv->is_string()) {
            // A view into the record's own string, so trimming and stripping copy nothing until
            // the result is built. White space must go first, or a leading space would hide the
            // prefix.
            auto id = trim_unicode_white_space(arxiv->get_ref<std::string const&>());
            strip_leading_repeats(id, "arxiv:");
            strip_leading_repeats(id, "arXiv:");
            if (!id.empty()) {
                return std::string(id);
            }
        }
    }
    auto const* doi = json::find_member(record, "doi");
    if (doi == nullptr || !doi->is_string()) {
        return std::nullopt;
    }
    constexpr std::string_view kArxivDoiMark = "arxiv.";
    std::string_view const text = doi->get_ref<std::string const&>();
    auto const at = find_ascii_case_insensitive(text, kArxivDoiMark);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    auto const rest = text.substr(at + kArxivDoiMark.size());
    // For "10.48550/arXiv.2101.00010v2" the mark is found at 9, the rest is "2101.00010v2" and the
    // run stops at the "v", giving "2101.00010". When no other character follows, the search
    // returns npos and min takes the whole rest.
    auto const run = rest.substr(0, std::min(rest.size(), rest.find_first_not_of("0123456789./")));
    if (run.empty()) {
        return std::nullopt;
    }
    return std::string(run);
}

} // namespace quorval::records
