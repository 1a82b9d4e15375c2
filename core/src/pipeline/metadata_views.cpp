/*
 * Reads two views of `metadata.yaml` with one table-driven routine, and collects author names from
 * OpenAlex JSON. A table per view pairs key names with member pointers; parse_meta_view finds the
 * table slot for a key or a list position, and set_meta_field converts the value into that member.
 * The first error is returned through QV_TRY, and the partly filled view is dropped with it.
 * Loading the file is a separate step, so the parsers work on text alone and touch no disk.
 */
#include "pipeline/metadata_views.h"

#include "base/read_file.h"
#include "base/utf8.h"
#include "base/yaml.h"
#include "universe/readme_text.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <system_error>
#include <utility>

namespace quorval::pipeline {

namespace {

// One field of a view of `metadata.yaml`: a text, or the list of authors.
template <class View>
struct MetaFieldSpec {
    std::string_view name;
    // An entry must set exactly one of the two pointers. set_meta_field takes the list when `list`
    // is set and otherwise uses `text` without a null check.
    std::optional<std::string> View::* text = nullptr;
    std::vector<std::string> View::* list = nullptr;
};

// The order matters as well as the names: a list document is matched to these entries by position.
constexpr std::array<MetaFieldSpec<PaperMeta>, 5> kMetaFields { {
    { "title", &PaperMeta::title },
    { "doi", &PaperMeta::doi },
    { "authors", nullptr, &PaperMeta::authors },
    { "published", &PaperMeta::published },
    { "updated", &PaperMeta::updated },
} };

// The two id fields come first here, so the first item of a list document is `arxiv_id` in this
// view but `title` in the other.
constexpr std::array<MetaFieldSpec<OpenAlexPaperMeta>, 7> kOpenAlexMetaFields { {
    { "arxiv_id", &OpenAlexPaperMeta::arxiv_id },
    { "id", &OpenAlexPaperMeta::id },
    { "title", &OpenAlexPaperMeta::title },
    { "doi", &OpenAlexPaperMeta::doi },
    { "authors", nullptr, &OpenAlexPaperMeta::authors },
    { "published", &OpenAlexPaperMeta::published },
    { "updated", &OpenAlexPaperMeta::updated },
} };

std::string meta_place(yaml::Node const& node)
{
    return fmt::format("at line {} column {}", node.start().line, node.start().column);
}

Result<std::optional<std::string>> meta_text_value(std::string_view field, yaml::Node const& value)
{
    if (!value.is_scalar())
        return std::unexpected(fmt::format("invalid type for field `{}`: expected a string {}", field,
            meta_place(value)));
    // The resolved type is used only to spot null. Any other scalar, even one that reads as a
    // number, returns its text: `title: 1984` gives "1984".
    if (yaml::scalar_type(value) == yaml::ScalarType::Null)
        return std::nullopt;
    return value.text();
}

Result<std::vector<std::string>> meta_authors_value(yaml::Node const& value)
{
    // The test is narrower than the null test for text fields: `authors: ~` has text and `authors:
    // ""` is quoted, so both are errors, while `title: ~` is simply absent.
    if (value.is_scalar()) {
        // Only the key written with nothing after it means "no authors"; a
        // scalar that says something is not a list of names.
        if (value.style() == yaml::ScalarStyle::Plain && value.text().empty() && value.tag().empty())
            return std::vector<std::string> {};
        return std::unexpected(fmt::format("invalid type for field `authors`: expected a sequence {}",
            meta_place(value)));
    }
    if (!value.is_sequence())
        return std::unexpected(fmt::format("invalid type for field `authors`: expected a sequence {}",
            meta_place(value)));
    std::vector<std::string> authors;
    authors.reserve(value.items().size());
    for (auto const& item : value.items()) {
        if (!item.is_scalar())
            return std::unexpected(fmt::format("invalid type for an item of `authors`: expected a string {}",
                meta_place(item)));
        // Items are taken by their text without looking at their type, so `[A, 42]` gives "A" and
        // "42".
        authors.push_back(item.text());
    }
    return authors;
}

template <class View>
Result<void> set_meta_field(View& meta, MetaFieldSpec<View> const& field, yaml::Node const& value)
{
    if (field.list != nullptr)
        meta.*field.list = QV_TRY(meta_authors_value(value));
    else
        meta.*field.text = QV_TRY(meta_text_value(field.name, value));
    return {};
}

template <class View, std::size_t N>
std::optional<std::size_t> meta_field_for_key(std::array<MetaFieldSpec<View>, N> const& fields, yaml::Node const& key)
{
    // A key that is a list, a mapping or custom-tagged cannot name a field. It counts as unknown,
    // so the caller skips it instead of failing.
    if (!key.is_scalar() || key.has_custom_tag())
        return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) {
        if (key.text() == fields[i].name)
            return i;
    }
    return std::nullopt;
}

template <class View, std::size_t N>
Result<View> parse_meta_view(std::string_view yaml_text, std::array<MetaFieldSpec<View>, N> const& fields)
{
    // Duplicates are looked for here rather than by the parser: a key repeated
    // inside a value this view skips must not fail the read.
    auto document = QV_TRY(yaml::parse(yaml_text, { .duplicate_keys = yaml::DuplicateKeys::Kept }));
    View meta;
    if (document.is_mapping()) {
        // Tracked by slot because the member cannot tell: after `doi: ~` the field is still empty,
        // yet a second `doi` must be refused.
        std::array<bool, N> seen {};
        for (std::size_t i = 0; i < document.entry_count(); ++i) {
            auto const slot = meta_field_for_key(fields, document.key(i));
            // Skipped before the value is looked at, so an unknown key may hold anything and may
            // itself be repeated.
            if (!slot.has_value())
                continue;
            // Checked before the value is converted, so a repeated key is reported as a duplicate
            // even when its second value is also of the wrong type. The place given is that of the
            // second key.
            if (seen[*slot])
                return std::unexpected(fmt::format("duplicate field `{}` {}", fields[*slot].name,
                    meta_place(document.key(i))));
            seen[*slot] = true;
            QV_TRY(set_meta_field(meta, fields[*slot], document.value(i)));
        }
        return meta;
    }
    if (document.is_sequence()) {
        auto const items = document.items();
        // This bound keeps `fields[i]` below inside the table. With the five fields of PaperMeta,
        // a list of two fills title and doi, and a list of six is refused.
        if (items.size() > N)
            return std::unexpected(fmt::format("invalid length {}, expected a list of at most {} fields {}",
                items.size(), N, meta_place(document)));
        for (std::size_t i = 0; i < items.size(); ++i)
            QV_TRY(set_meta_field(meta, fields[i], items[i]));
        return meta;
    }
    // Only scalars are expected to get this far. An empty document resolves to null and gives the
    // default view; a lone word such as `hello` is an error.
    if (yaml::scalar_type(document) == yaml::ScalarType::Null)
        return meta;
    return std::unexpected(fmt::format("invalid type: expected a mapping of fields {}", meta_place(document)));
}

} // namespace

Result<PaperMeta> parse_paper_meta(std::string_view yaml_text)
{
    return parse_meta_view(yaml_text, kMetaFields);
}

Result<OpenAlexPaperMeta> parse_openalex_paper_meta(std::string_view yaml_text)
{
    return parse_meta_view(yaml_text, kOpenAlexMetaFields);
}

std::vector<std::string> openalex_work_author_names(Json const& authorships)
{
    std::vector<std::string> names;
    if (!authorships.is_array())
        return names;
    for (auto const& authorship : authorships) {
        if (!authorship.is_object())
            continue;
        auto const author = authorship.find("author");
        if (author == authorship.end() || !author->is_object())
            continue;
        auto const display_name = author->find("display_name");
        if (display_name == author->end() || !display_name->is_string())
            continue;
        // The name is a view into the string held by the JSON, which is why get_ref is used: a
        // copied string would be gone after this statement. emplace_back then makes the copy that
        // outlives the JSON.
        auto const name = trim_unicode_white_space(display_name->get_ref<std::string const&>());
        if (!name.empty())
            names.emplace_back(name);
    }
    return names;
}

Result<std::string> read_metadata_yaml_text(std::filesystem::path const& paper_folder)
{
    auto metadata = files::read_file(paper_folder / "metadata.yaml");
    if (!metadata)
        return std::unexpected("read metadata.yaml: " + metadata.error().text());
    // read_file reports a missing file as an empty optional, not as an error, so the usual system
    // text for it is built here and both cases read alike to the caller.
    if (!*metadata)
        return std::unexpected(
            "read metadata.yaml: " + os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
    if (!is_valid_utf8(**metadata))
        return std::unexpected(std::string("read metadata.yaml: the file is not valid UTF-8"));
    return std::move(**metadata);
}

} // namespace quorval::pipeline
