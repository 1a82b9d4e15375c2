/*
 * Turns the model's enums into fixed texts and back, and compares items by value. Link modes go
 * both ways through one shared table, so the two directions cannot disagree. Annotation kinds go
 * one way, through a switch. Nothing here keeps state between calls.
 */
#include "zotero/model.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace quorval::zotero {

// The size must match the rows: a spare slot would be zero-filled, and empty text would then parse
// as ImportedFile.
static constexpr std::array<std::pair<ZoteroLinkMode, std::string_view>, 4> kLinkModeNames { {
    { ZoteroLinkMode::ImportedFile, "imported_file" },
    { ZoteroLinkMode::ImportedUrl, "imported_url" },
    { ZoteroLinkMode::LinkedFile, "linked_file" },
    { ZoteroLinkMode::LinkedUrl, "linked_url" },
} };

std::string_view zotero_link_mode_name(ZoteroLinkMode mode)
{
    for (auto const& [value, name] : kLinkModeNames) {
        if (value == mode)
            return name;
    }
    // Reached only by a value outside the table, such as 4 cast to the enum.
    return {};
}

std::optional<ZoteroLinkMode> zotero_link_mode_from_name(std::string_view name)
{
    for (auto const& [value, text] : kLinkModeNames) {
        if (text == name)
            return value;
    }
    return std::nullopt;
}

bool has_file_source(ZoteroFileSource const& source)
{
    return std::holds_alternative<LocalFile>(source) || std::holds_alternative<RemoteFile>(source);
}

std::string_view zotero_annotation_kind_name(ZoteroAnnotationKind kind)
{
    switch (kind) {
    case ZoteroAnnotationKind::Highlight:
        return "Highlight";
    case ZoteroAnnotationKind::Underline:
        return "Underline";
    case ZoteroAnnotationKind::Note:
        return "Note";
    case ZoteroAnnotationKind::Text:
        return "Text";
    case ZoteroAnnotationKind::Image:
        return "Image";
    case ZoteroAnnotationKind::Ink:
        return "Ink";
    case ZoteroAnnotationKind::Annotation:
        return "Annotation";
    }
    // The kind must be one of the enumerators; a cast 7 would be undefined behaviour here.
    std::unreachable();
}

// Written by hand because a defaulted comparison would compare the data_json pointers. A field
// added to ZoteroItem must be added here too, or items differing only in it compare equal.
bool operator==(ZoteroItem const& a, ZoteroItem const& b)
{
    auto const same_data = [&] {
        if (!a.data_json || !b.data_json)
            return !a.data_json && !b.data_json;
        // ordered_json keeps members in a sequence, so equal members in another order compare
        // unequal.
        return *a.data_json == *b.data_json;
    };
    return a.key == b.key && a.library == b.library && a.item_type == b.item_type && a.creators == b.creators
        && a.tags == b.tags && a.collections == b.collections && a.attachments == b.attachments
        && a.notes == b.notes && a.annotations == b.annotations && a.title == b.title && a.doi == b.doi
        && a.url == b.url && a.abstract_note == b.abstract_note && a.date == b.date
        && a.publication_title == b.publication_title && a.conference_name == b.conference_name
        && a.proceedings_title == b.proceedings_title && a.extra == b.extra && same_data() && a.version == b.version
        && a.deleted == b.deleted;
}

} // namespace quorval::zotero
