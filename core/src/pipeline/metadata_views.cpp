#include "pipeline/metadata_views.h"

#include "base/yaml.h"
#include "universe/readme_text.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <utility>

namespace quorval::pipeline {

namespace {

enum class MetaField { Title, Doi, Authors, Published, Updated };

constexpr std::array<std::pair<std::string_view, MetaField>, 5> kMetaFields { {
    { "title", MetaField::Title },
    { "doi", MetaField::Doi },
    { "authors", MetaField::Authors },
    { "published", MetaField::Published },
    { "updated", MetaField::Updated },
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
    if (yaml::scalar_type(value) == yaml::ScalarType::Null)
        return std::nullopt;
    return value.text();
}

Result<std::vector<std::string>> meta_authors_value(yaml::Node const& value)
{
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
        authors.push_back(item.text());
    }
    return authors;
}

Result<void> set_meta_field(PaperMeta& meta, MetaField field, yaml::Node const& value)
{
    switch (field) {
    case MetaField::Title:
        meta.title = QV_TRY(meta_text_value("title", value));
        return {};
    case MetaField::Doi:
        meta.doi = QV_TRY(meta_text_value("doi", value));
        return {};
    case MetaField::Authors:
        meta.authors = QV_TRY(meta_authors_value(value));
        return {};
    case MetaField::Published:
        meta.published = QV_TRY(meta_text_value("published", value));
        return {};
    case MetaField::Updated:
        meta.updated = QV_TRY(meta_text_value("updated", value));
        return {};
    }
    std::unreachable();
}

std::optional<MetaField> meta_field_for_key(yaml::Node const& key)
{
    if (!key.is_scalar() || key.has_custom_tag())
        return std::nullopt;
    for (auto const& [name, field] : kMetaFields) {
        if (key.text() == name)
            return field;
    }
    return std::nullopt;
}

} // namespace

Result<PaperMeta> parse_paper_meta(std::string_view yaml_text)
{
    // Duplicates are looked for here rather than by the parser: a key repeated
    // inside a value this view skips must not fail the read.
    auto document = QV_TRY(yaml::parse(yaml_text, { .duplicate_keys = yaml::DuplicateKeys::Kept }));
    PaperMeta meta;
    if (document.is_mapping()) {
        std::array<bool, kMetaFields.size()> seen {};
        for (std::size_t i = 0; i < document.entry_count(); ++i) {
            auto const field = meta_field_for_key(document.key(i));
            if (!field.has_value())
                continue;
            auto const slot = static_cast<std::size_t>(*field);
            if (seen[slot])
                return std::unexpected(fmt::format("duplicate field `{}` {}", kMetaFields[slot].first,
                    meta_place(document.key(i))));
            seen[slot] = true;
            QV_TRY(set_meta_field(meta, *field, document.value(i)));
        }
        return meta;
    }
    if (document.is_sequence()) {
        auto const items = document.items();
        if (items.size() > kMetaFields.size())
            return std::unexpected(fmt::format("invalid length {}, expected a list of at most {} fields {}",
                items.size(), kMetaFields.size(), meta_place(document)));
        for (std::size_t i = 0; i < items.size(); ++i)
            QV_TRY(set_meta_field(meta, kMetaFields[i].second, items[i]));
        return meta;
    }
    if (yaml::scalar_type(document) == yaml::ScalarType::Null)
        return meta;
    return std::unexpected(fmt::format("invalid type: expected a mapping of fields {}", meta_place(document)));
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
        auto const name = universe::trim_white_space(display_name->get_ref<std::string const&>());
        if (!name.empty())
            names.emplace_back(name);
    }
    return names;
}

} // namespace quorval::pipeline
