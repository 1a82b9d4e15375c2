/*
 * Turns one paper folder into the index record that a build writes to the database. Only
 * metadata.yaml is required: when it is missing, unreadable, not UTF-8 or not parseable the load
 * fails with a text saying which, while the other sidecars just leave their part of the record
 * empty. The loader fills a single record step by step, so order matters in places: the metadata
 * fields supply the author names, and those become the author entries that are then linked with
 * the OpenAlex ones. Paths and names taken from the file system are made valid UTF-8 before they
 * enter the record.
 */
#include "pipeline/index_record.h"

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/json_record.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/yaml.h"
#include "base/read_file.h"
#include "base/regular_file.h"
#include "records/attachments.h"
#include "records/identifiers.h"
#include "records/paper_sidecars.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorval::pipeline {

namespace {

/// An optional sidecar as UTF-8 text; nothing when it is missing, unreadable
/// or not UTF-8, as none of them may fail the load.
std::optional<std::string> read_optional_sidecar(std::filesystem::path const& path)
{
    // The result has two layers: the outer one fails on a read error, the inner one is empty when
    // there is no such file. Both must be tested before the bytes are touched.
    auto read = records::read_paper_folder_file(path);
    if (!read || !*read || !is_valid_utf8(**read))
        return std::nullopt;
    return std::move(**read);
}

// Valid input is copied unchanged; anything else is decoded and encoded again one code point at a
// time, so the result may differ from the name on disk and need not lead back to the file.
std::string utf8_lossy(std::string_view bytes)
{
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    // The loop has no increment of its own, because next_code_point moves `i` past what it read.
    for (std::size_t i = 0; i < bytes.size();)
        append_utf8(out, next_code_point(bytes, i));
    return out;
}

/// The last component that names something: "." and empty components (a
/// trailing separator) are passed over; a root or ".." has no name.
std::optional<std::string> folder_name(std::filesystem::path const& folder)
{
    std::optional<std::string> name;
    // Each component overwrites the one before, so the last one wins: "/lib/p1/" yields "/",
    // "lib", "p1" and an empty part, and gives "p1". A path ending in ".." keeps ".." and is
    // turned down below, since the folder's real name can't be told from the text.
    for (auto const& part : folder) {
        auto const text = part.native();
        if (text.empty() || text == ".")
            continue;
        name = text;
    }
    if (!name || *name == ".." || *name == "/")
        return std::nullopt;
    return name;
}

/// Whether the text holds nothing but Unicode white space (an empty text
/// included), the names an author list may hold but no author row takes.
bool is_blank(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        char32_t const c = next_code_point(text, i);
        bool const space = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
            || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
            || c == 0x3000;
        if (!space)
            return false;
    }
    return true;
}

/// Whether the node is a string once any tag of its own is looked through.
bool is_string_node(yaml::Node const& node)
{
    if (!node.is_scalar())
        return false;
    // The node is rebuilt from its text and style without the tag, so the type follows from how
    // the value is written and not from the tag. Keeping the style matters, as quoting can decide
    // whether a scalar is a string.
    if (node.has_custom_tag())
        return yaml::scalar_type(yaml::Node::scalar(node.text(), node.style())) == yaml::ScalarType::String;
    return yaml::scalar_type(node) == yaml::ScalarType::String;
}

// A missing key and a value of another type both give nothing; a number or a null is not turned
// into text.
std::optional<std::string> string_field(yaml::Node const& document, std::string_view key)
{
    auto const* value = document.find(key);
    if (value == nullptr || !is_string_node(*value))
        return std::nullopt;
    return value->text();
}

// Items that are not strings are dropped one by one and the rest keep their order, unlike the
// links, where one wrong item discards the list.
std::vector<std::string> string_items(yaml::Node const& sequence)
{
    std::vector<std::string> out;
    for (auto const& item : sequence.items()) {
        if (is_string_node(item))
            out.push_back(item.text());
    }
    return out;
}

std::vector<std::string> string_list_field(yaml::Node const& document, std::string_view key)
{
    auto const* value = document.find(key);
    if (value == nullptr || !value->is_sequence())
        return {};
    return string_items(*value);
}

/// The text before the first "-" as a signed 32-bit year: "2021-03-04" and
/// "2021" give 2021, "March 2021" gives nothing.
std::optional<std::int32_t> year_of(std::string_view published)
{
    // Without a "-" find returns npos, and substr then takes the whole text.
    auto text = published.substr(0, published.find('-'));
    if (text.empty())
        return std::nullopt;
    // A leading "-" never survives the cut above; a "+" is allowed.
    if (text.front() == '+')
        text.remove_prefix(1);
    std::int32_t year = 0;
    auto const* end = text.data() + text.size();
    auto const [stop, error] = std::from_chars(text.data(), end, year);
    // Requiring the parse to stop at the end refuses "2021 " and "2021a"; a number beyond 32 bits
    // comes back as an error, and a lone "+" is empty by now.
    if (text.empty() || error != std::errc() || stop != end)
        return std::nullopt;
    return year;
}

void read_metadata_fields(db::PaperIndexRecord& record, yaml::Node const& document)
{
    record.openreview_id = string_field(document, "openreview_id");
    record.doi = string_field(document, "doi");
    record.title = string_field(document, "title");
    record.published = string_field(document, "published");
    record.venue = string_field(document, "venue");
    record.venue_id = string_field(document, "venue_id");
    record.abstract = string_field(document, "abstract");
    // The older spelling counts only when the current key is not there at all.
    record.primary_category = document.find("primary_category") != nullptr
        ? string_field(document, "primary_category")
        : string_field(document, "primaryCategory");
    record.categories = string_list_field(document, "categories");
    record.author_names = string_list_field(document, "authors");
    if (record.published)
        record.year = year_of(*record.published);
}

std::optional<std::string> arxiv_id_of(yaml::Node const& document, std::string const& folder_id)
{
    // The key is chosen by presence, not by value: an `arxiv_id` that is there but is not a string
    // does not fall back to `id`, but goes straight to the folder name.
    auto const* key = document.find("arxiv_id") != nullptr ? "arxiv_id" : "id";
    if (auto value = string_field(document, key))
        return value;
    return records::extract_arxiv_id(folder_id);
}

// Fills the added date and the main attachment. The date comes only from a stored attachments
// file; attachments synthesized from the folder's contents can supply the main one but never a
// date.
void read_attachments(db::PaperIndexRecord& record, std::filesystem::path const& folder, rt::Clock const& clock)
{
    std::vector<records::Attachment> items;
    auto stored = records::read_attachments_file_blocking(folder);
    if (!stored) {
        // A damaged file still says the paper was added at some point: 0,
        // where a folder without the file has no date at all.
        record.added_at = 0;
        items = records::synthesize_attachments_blocking(folder, clock);
    } else if (!*stored) {
        items = records::synthesize_attachments_blocking(folder, clock);
    } else {
        items = std::move((*stored)->items);
        record.added_at = records::earliest_attachment_added_at(items);
    }
    // The first item marked as main decides and later ones are ignored. Its kind is recorded
    // whatever it is, but a PDF path only for a PDF that has one, so a main attachment of another
    // kind leaves `pdf_path` unset.
    for (auto const& item : items) {
        if (!item.is_main)
            continue;
        record.main_attachment_kind = std::string(records::attachment_kind_name(item.kind));
        if (item.kind == records::AttachmentKind::Pdf && item.path)
            record.pdf_path = utf8_lossy((folder / *item.path).native());
        break;
    }
}

// Accepts two shapes, a mapping with a `tags` list or a bare list at the top level; any other
// content counts as no tags.
std::vector<std::string> read_tags(std::filesystem::path const& folder)
{
    auto const text = read_optional_sidecar(folder / "tags.yaml");
    if (!text)
        return {};
    auto document = yaml::parse(*text);
    if (!document)
        return {};
    if (document->is_mapping()) {
        auto const* tags = document->find("tags");
        if (tags != nullptr && tags->is_sequence())
            return string_items(*tags);
        return {};
    }
    if (document->is_sequence())
        return string_items(*document);
    return {};
}

std::vector<std::string> read_links(std::filesystem::path const& folder)
{
    auto const text = read_optional_sidecar(folder / "links.json");
    if (!text)
        return {};
    auto document = json::parse(*text);
    if (!document || !document->is_array())
        return {};
    std::vector<std::string> links;
    for (auto const& item : *document) {
        // One item that is not a string empties the whole result, including the links already
        // gathered.
        if (!item.is_string())
            return {};
        links.push_back(item.get<std::string>());
    }
    return links;
}

std::optional<std::string> string_member(Json const& object, std::string_view key)
{
    auto const* value = json::find_member(object, key);
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

/// The OpenAlex author entries and the raw authorship objects of
/// `openalex.json`, which holds either the work itself or `{ "work": ... }`.
std::vector<db::AuthorEntry> read_openalex(db::PaperIndexRecord& record, std::filesystem::path const& folder)
{
    auto const text = read_optional_sidecar(folder / "openalex.json");
    if (!text)
        return {};
    auto document = json::parse(*text);
    if (!document)
        return {};
    auto const* wrapped = document->is_object() ? json::find_member(*document, "work") : nullptr;
    // `work` refers into `document`, which therefore has to outlive every use of it below. A
    // `work` member wins whenever it is present, whatever its type.
    Json const& work = wrapped != nullptr ? *wrapped : *document;
    auto const* authorships = json::find_member(work, "authorships");
    if (authorships != nullptr && authorships->is_array()) {
        // The stored objects are a copy with repeated keys removed, while the author entries
        // returned below are read from the work as parsed.
        auto const copy = json::without_duplicate_keys(*authorships);
        record.openalex_authorships.assign(copy.begin(), copy.end());
    }
    return openalex_authorships_from_work(work);
}

} // namespace

// Gives one entry per authorship, in the same order. An authorship without a usable name still
// gets an entry, with an empty name, so positions match the source array.
std::vector<db::AuthorEntry> openalex_authorships_from_work(Json const& work)
{
    std::vector<db::AuthorEntry> entries;
    auto const* authorships = json::find_member(work, "authorships");
    if (authorships == nullptr || !authorships->is_array())
        return entries;
    for (auto const& authorship : *authorships) {
        db::AuthorEntry entry;
        entry.from_openalex = true;
        auto const* author = json::find_member(authorship, "author");
        // An empty printed name says nothing: the author's display name stands in.
        if (auto raw = string_member(authorship, "raw_author_name"); raw && !raw->empty())
            entry.name = std::move(*raw);
        else if (author != nullptr)
            entry.name = string_member(*author, "display_name").value_or("");
        if (author != nullptr) {
            entry.orcid = string_member(*author, "orcid");
            entry.openalex_id = string_member(*author, "id");
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::size_t utf8_char_count(std::string_view text)
{
    std::size_t count = 0;
    for (char const c : text) {
        // Bytes of the form 10xxxxxx continue a character and are not counted: "é" is C3 A9, where
        // C3 & C0 is C0 and counts, and A9 & C0 is 80 and does not, giving 1. The text is not
        // validated.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

Result<db::PaperIndexRecord> load_paper_record_blocking(std::filesystem::path const& folder, rt::Clock const& clock)
{
    auto const name = folder_name(folder);
    if (!name)
        return std::unexpected("no folder name");

    db::PaperIndexRecord record;
    record.id = utf8_lossy(*name);
    record.folder_path = utf8_lossy(folder.native());

    auto const metadata = records::read_paper_folder_file(folder / "metadata.yaml");
    if (!metadata)
        return std::unexpected("read metadata.yaml: " + metadata.error().text());
    // A missing file is not a read error to the reader, so the system's "no such file" text is
    // supplied here to give both cases the same form of message.
    if (!*metadata)
        return std::unexpected("read metadata.yaml: " + os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
    if (!is_valid_utf8(**metadata))
        return std::unexpected(std::string("read metadata.yaml: the file is not valid UTF-8"));
    auto const document = yaml::parse(**metadata);
    if (!document)
        return std::unexpected("parse metadata.yaml: " + document.error());

    // A document that parses but is not a mapping, such as a bare list, does not fail the load:
    // the record then carries what the folder name and the other sidecars provide.
    if (document->is_mapping())
        read_metadata_fields(record, *document);
    record.arxiv_id = document->is_mapping() ? arxiv_id_of(*document, record.id) : records::extract_arxiv_id(record.id);

    read_attachments(record, folder, clock);
    record.tags = read_tags(folder);
    record.links = read_links(folder);
    record.fulltext = read_optional_sidecar(folder / "fulltext.txt");

    // Blank names are left out of the author entries only; `author_names` keeps the list as the
    // metadata has it.
    for (auto const& name_text : record.author_names) {
        if (!is_blank(name_text))
            record.author_inputs.push_back(db::AuthorEntry { name_text, std::nullopt, std::nullopt, false });
    }
    // Linking needs the entries built from the metadata just above, so it comes last. With no
    // OpenAlex authors those entries stand as they are.
    auto const openalex_authors = read_openalex(record, folder);
    if (!openalex_authors.empty())
        record.author_inputs = db::link_paper_authors_to_profiles(record.author_inputs, openalex_authors);
    return record;
}

Result<db::PaperIndexRecord> load_paper_record_blocking(std::filesystem::path const& folder)
{
    return load_paper_record_blocking(folder, *rt::system_clock());
}

} // namespace quorval::pipeline
