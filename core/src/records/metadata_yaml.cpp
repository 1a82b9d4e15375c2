/*
 * Converts a paper's metadata record to and from YAML text. Reading parses the document, sends
 * each known key to a typed field and keeps other string keys with their value nodes as extras.
 * Writing puts the fields out in a fixed order, with text in double quotes, and appends the extras
 * at the end, so fields this code does not know survive a read followed by a write. Reading is
 * lenient about single values, where an unusable one becomes absent or empty, but strict about the
 * document, which must be a mapping, null or blank.
 */
#include "records/metadata_yaml.h"

#include "base/log.h"
#include "base/utf8.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace quorval::records {

namespace {

constexpr std::string_view kMetadataYamlLogTarget = "orvantis_lib::records::metadata";

// The keys that belong to fields. This list must agree with read_field and render_metadata_yaml: a
// key listed here but not handled in read_field would be lost on reading, and one handled there
// but not listed would end up among the extras.
constexpr std::array<std::string_view, 19> kKnownKeys = {
    "schema_version", "arxiv_id", "openreview_id", "doi", "id", "title", "authors", "abstract",
    "primary_category", "categories", "published", "updated", "journal_ref", "venue", "venue_id",
    "keywords", "url", "pdf_url", "source_url",
};

bool is_known_key(std::string_view key)
{
    return std::find(kKnownKeys.begin(), kKnownKeys.end(), key) != kKnownKeys.end();
}

// Tells a quoted "12" from a bare 12: only the first is a string and can name a field.
bool is_string_key(yaml::Node const& key)
{
    return key.is_scalar() && !key.has_custom_tag() && yaml::scalar_type(key) == yaml::ScalarType::String;
}

/// A scalar that stands for text: a string, a number or a boolean, as written.
/// Null, collections and values under a tag of their own stand for nothing.
std::optional<std::string> value_as_text(yaml::Node const& value)
{
    if (!value.is_scalar() || value.has_custom_tag() || yaml::scalar_type(value) == yaml::ScalarType::Null) {
        return std::nullopt;
    }
    // The text is taken as written, not converted, so an unquoted id such as 2101.00010 keeps its
    // final zero. Text that is blank after trimming counts as absent.
    auto const trimmed = trim_unicode_white_space(value.text());
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

// Whether a lone string in place of a sequence counts as a list of one item.
enum class SingleString : bool { Ignored, OneItem };

/// The items of a sequence that are strings or numbers, trimmed, empty ones
/// left out; booleans, nulls and nested collections are skipped.
std::vector<std::string> value_as_list(yaml::Node const& value, SingleString single)
{
    std::vector<std::string> out;
    if (value.is_sequence()) {
        for (auto const& item : value.items()) {
            if (!item.is_scalar() || item.has_custom_tag()) {
                continue;
            }
            auto const type = yaml::scalar_type(item);
            // Booleans are refused here because value_as_text would accept them as text. Nulls
            // would be refused there as well.
            if (type == yaml::ScalarType::Bool || type == yaml::ScalarType::Null) {
                continue;
            }
            if (auto text = value_as_text(item)) {
                out.push_back(std::move(*text));
            }
        }
    } else if (single == SingleString::OneItem && value.is_scalar() && !value.has_custom_tag()
        && yaml::scalar_type(value) == yaml::ScalarType::String) {
        // A lone string becomes one item and is not split: "A. Smith, B. Jones" stays a single
        // entry.
        if (auto text = value_as_text(value)) {
            out.push_back(std::move(*text));
        }
    }
    return out;
}

/// Digits with an optional leading plus sign, within 32 bits.
std::optional<std::uint32_t> parse_version(std::string_view text)
{
    // from_chars accepts no plus sign, so it is removed first; "+2" gives 2.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '-') {
        return std::nullopt;
    }
    std::uint32_t version = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), version);
    // Trailing characters and overflow both make the version absent: "2.0" stops at the dot, and
    // "4294967296" is one more than 32 bits can hold.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return version;
}

bool is_blank(std::string_view text)
{
    return trim_unicode_white_space(text).empty();
}

// Stores one value in the field its key names. A value of the wrong kind is not an error: it
// clears an optional field and leaves a list empty.
void read_field(PaperMetadata& record, std::string_view key, yaml::Node const& value)
{
    auto const text = [&value] { return value_as_text(value); };
    if (key == "schema_version") {
        auto const version_text = text();
        // An unreadable version becomes absent, and render_metadata_yaml then writes the current
        // one.
        record.schema_version = version_text ? parse_version(*version_text) : std::nullopt;
    } else if (key == "arxiv_id") {
        record.arxiv_id = text();
    } else if (key == "openreview_id") {
        record.openreview_id = text();
    } else if (key == "doi") {
        record.doi = text();
    } else if (key == "id") {
        record.id = text();
    } else if (key == "title") {
        // The title is a plain string, so a missing value becomes empty text here instead of an
        // absent field.
        record.title = text().value_or(std::string());
    } else if (key == "authors") {
        record.authors = value_as_list(value, SingleString::OneItem);
    } else if (key == "abstract") {
        record.abstract = text();
    } else if (key == "primary_category") {
        record.primary_category = text();
    } else if (key == "categories") {
        record.categories = value_as_list(value, SingleString::Ignored);
    } else if (key == "published") {
        record.published = text();
    } else if (key == "updated") {
        record.updated = text();
    } else if (key == "journal_ref") {
        record.journal_ref = text();
    } else if (key == "venue") {
        record.venue = text();
    } else if (key == "venue_id") {
        record.venue_id = text();
    } else if (key == "keywords") {
        record.keywords = value_as_list(value, SingleString::Ignored);
    } else if (key == "url") {
        record.url = text();
    } else if (key == "pdf_url") {
        record.pdf_url = text();
    } else if (key == "source_url") {
        record.source_url = text();
    }
}

/// A value in double quotes on one line: backslashes and quotes escaped, line
/// breaks written as escapes ("\n", "\r", "\L", "\P"), tabs kept. A raw line
/// break inside double quotes is folded by every YAML reader, taking the white
/// space beside it along, so an abstract's paragraphs would merge at the first
/// save. What a YAML reader refuses raw is escaped too, so that any record
/// gives a file that reads back.
void append_quoted_value(std::string& out, std::string_view text)
{
    out += '"';
    std::size_t bad = 0;
    for (std::size_t i = 0; i < text.size();) {
        // A length of 0 marks malformed UTF-8, and `bad` then tells how many bytes to pass over.
        // They are replaced by one U+FFFD, which keeps the output valid UTF-8.
        auto const length = utf8_sequence_length(text, i, bad);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
            continue;
        }
        char32_t const c = decode_utf8_sequence(text, i, length);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == 0x2028) {
            out += "\\L";
        } else if (c == 0x2029) {
            out += "\\P";
        } else if ((c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F)) {
            // Covers the control characters apart from tab and the line breaks handled above. The
            // largest value is 0x9F, so two hex digits always suffice: a bell character becomes
            // \x07.
            out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
        } else if (c == 0xFFFE || c == 0xFFFF) {
            // These two code points need four hex digits, hence the other escape form.
            out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    out += '"';
}

// Builds the YAML text by appending one entry per call, so the order of the calls is the order of
// the keys in the file. Keys passed to scalar, optional and list are written unquoted and must
// therefore be plain words.
class MetadataWriter {
public:
    void scalar(std::string_view key, std::string_view value)
    {
        m_out += key;
        m_out += ": ";
        append_quoted_value(m_out, value);
        m_out += '\n';
    }

    void optional(std::string_view key, std::optional<std::string> const& value)
    {
        // An absent value writes no line at all. A present but empty one is written as "", which
        // value_as_text reads back as absent.
        if (value) {
            scalar(key, *value);
        }
    }

    void list(std::string_view key, std::vector<std::string> const& items)
    {
        // An empty list is left out together with its key, since a bare "key:" would be a null in
        // YAML and not a list.
        if (items.empty()) {
            return;
        }
        m_out += key;
        m_out += ":\n";
        for (auto const& item : items) {
            m_out += "  - ";
            append_quoted_value(m_out, item);
            m_out += '\n';
        }
    }

    void extra(std::vector<std::pair<std::string, yaml::Node>> const& entries)
    {
        // Views of the keys already written. They stay valid because the entries do not change
        // during the loop.
        std::vector<std::string_view> written;
        for (auto const& [key, value] : entries) {
            // A mapping must not repeat a key. Extras named like a field are passed over in favour
            // of the field, and of several extras with the same key the first one written wins.
            if (is_known_key(key) || std::find(written.begin(), written.end(), key) != written.end()) {
                continue;
            }
            auto entry = yaml::Node::mapping();
            // Quoted, so that a key such as "12" or "true" stays a string.
            entry.append_entry(yaml::Node::scalar(key, yaml::ScalarStyle::DoubleQuoted), value);
            // An entry that cannot be rendered is left out without an error. Its key is not
            // recorded, so a later entry with the same key still gets its turn.
            if (auto text = yaml::to_block_text(entry)) {
                m_out += *text;
                written.push_back(key);
            }
        }
    }

    // Moves the text out, so this is the last call on a writer.
    std::string take() { return std::move(m_out); }

private:
    std::string m_out;
};

} // namespace

std::string render_metadata_yaml(PaperMetadata const& record)
{
    MetadataWriter writer;
    // An absent or zero version is replaced by the current one. A higher version than this code
    // supports is kept, so a rewrite does not pass a newer file off as an older one.
    auto const version = record.schema_version.value_or(0) >= 1 ? *record.schema_version : kMetadataSchemaVersion;
    writer.scalar("schema_version", std::to_string(version));
    writer.optional("arxiv_id", record.arxiv_id);
    writer.optional("openreview_id", record.openreview_id);
    writer.optional("doi", record.doi);
    writer.optional("id", record.id);
    writer.scalar("title", record.title);
    writer.list("authors", record.authors);
    writer.optional("abstract", record.abstract);
    writer.optional("primary_category", record.primary_category);
    writer.list("categories", record.categories);
    writer.optional("published", record.published);
    writer.optional("updated", record.updated);
    writer.optional("journal_ref", record.journal_ref);
    writer.optional("venue", record.venue);
    writer.optional("venue_id", record.venue_id);
    writer.list("keywords", record.keywords);
    writer.optional("url", record.url);
    writer.optional("pdf_url", record.pdf_url);
    writer.optional("source_url", record.source_url);
    // The extras come last, after all the known fields, wherever they stood in the file that was
    // read.
    writer.extra(record.extra);
    return writer.take();
}

bool paper_id_is_folder_name(std::string_view id)
{
    // The length is given because the third character is a zero byte, at which a view built from
    // the bare literal would end.
    constexpr std::string_view kSeparators("/\\\0", 3);
    // "." and ".." contain no separator but name the folder itself and its parent, so they are
    // refused separately.
    return !id.empty() && id != "." && id != ".." && id.find_first_of(kSeparators) == std::string_view::npos;
}

Result<PaperMetadata> parse_metadata_yaml(std::string_view text)
{
    if (is_blank(text)) {
        return PaperMetadata {};
    }
    auto document = yaml::parse(text);
    if (!document) {
        return std::unexpected("metadata.yaml is not valid YAML: " + document.error());
    }
    // A document that is only a null, such as "~", holds no fields and is treated like a blank
    // file. This must come before the mapping test, which would report it as an error.
    if (yaml::scalar_type(*document) == yaml::ScalarType::Null) {
        return PaperMetadata {};
    }
    if (!document->is_mapping()) {
        return std::unexpected(std::string("metadata.yaml does not hold a mapping of fields"));
    }

    PaperMetadata record;
    for (std::size_t i = 0; i < document->entry_count(); ++i) {
        auto const& key = document->key(i);
        // Keys that are not strings (numbers, booleans, collections) name no
        // field and cannot be written back as one: they are dropped.
        if (!is_string_key(key)) {
            continue;
        }
        auto const& name = key.text();
        if (is_known_key(name)) {
            read_field(record, name, document->value(i));
        } else {
            // The value is kept as a node and not as text, so nested mappings and lists can be
            // written out again by MetadataWriter::extra.
            record.extra.emplace_back(name, document->value(i));
        }
    }

    // A newer version only causes a warning; the record is still returned with every field that
    // could be read.
    if (record.schema_version && *record.schema_version > kMetadataSchemaVersion) {
        log::warn(kMetadataYamlLogTarget,
            "metadata.yaml was written by a newer app version; unrecognized fields will be preserved on rewrite",
            { log::Field("found", *record.schema_version), log::Field("supported", kMetadataSchemaVersion) });
    }
    return record;
}

PaperMetadata parse_metadata_yaml_or_default(std::string_view text)
{
    auto parsed = parse_metadata_yaml(text);
    // The error text is dropped, so a caller cannot tell a broken file from an empty one. Code
    // that writes the record back should use parse_metadata_yaml, or a file that failed to parse
    // would be replaced by an empty record.
    return parsed ? std::move(*parsed) : PaperMetadata {};
}

} // namespace quorval::records
