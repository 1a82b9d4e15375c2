/*
 * Translates between Zotero items and papers, in both directions. On import, an item's fields are
 * cleaned and copied into a fresh paper record. On the way back, two views of the synced fields
 * are compared, and those that differ go into a patch; the raw JSON of the item tells which fields
 * its type has. Authors and tags are sent as whole lists, so they are rebuilt with the details of
 * the matching old entries carried over. No state is kept between calls.
 */
#include "zotero/item_mapping.h"

#include "base/text.h"
#include "base/utf8.h"
#include "zotero/dedup_index.h"
#include "zotero/item_text.h"
#include "zotero/link.h"
#include "zotero/model.h"

#include <array>
#include <map>
#include <optional>
#include <utility>

namespace quorval::zotero {

// Absent, empty and white-space-only texts all count as blank.
static bool mapping_is_blank(std::optional<std::string> const& text)
{
    return !text || trim_unicode_white_space(*text).empty();
}

// A blank title with the key ABCD1234 gives "Untitled (zotero:ABCD1234)". Only the title is
// trimmed when stored; venue, date and URL are trimmed for the blank test alone and copied as they
// stand.
records::PaperMetadata zotero_item_to_paper_metadata(std::string_view paper_id, ZoteroItem const& item)
{
    records::PaperMetadata paper;
    paper.id = std::string(paper_id);
    paper.title = mapping_is_blank(item.title) ? "Untitled (zotero:" + item.key + ")"
                                               : std::string(trim_unicode_white_space(*item.title));
    for (auto const& creator : item.creators) {
        if (!text::equal_ignoring_ascii_case(creator.creator_type, "author"))
            continue;
        // Authors keep the order of the item's creators; one with no usable name is left out.
        if (auto name = zotero_creator_name(creator))
            paper.authors.push_back(std::move(*name));
    }
    // Markup with no words in it strips down to nothing, and the abstract then stays unset instead
    // of becoming an empty text.
    if (item.abstract_note) {
        if (auto abstract = strip_html_markup(*item.abstract_note); !abstract.empty())
            paper.abstract = std::move(abstract);
    }
    for (auto const* venue : { &item.proceedings_title, &item.publication_title, &item.conference_name }) {
        if (!mapping_is_blank(*venue)) {
            paper.venue = **venue;
            break;
        }
    }
    if (item.doi)
        paper.doi = normalize_doi(*item.doi);
    if (!mapping_is_blank(item.date))
        paper.published = item.date;
    if (!mapping_is_blank(item.url))
        paper.url = item.url;
    return paper;
}

// The display name of a creator object of the item's data, whose name
// members count only when they are texts.
static std::optional<std::string> mapping_json_creator_name(Json const& entry)
{
    // The type is tested first because get<std::string>() throws on a member that is not a string;
    // such a member counts as absent.
    auto const text_member = [&](char const* name) -> std::optional<std::string> {
        auto const found = entry.find(name);
        if (found == entry.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    };
    ZoteroCreator creator;
    creator.first_name = text_member("firstName");
    creator.last_name = text_member("lastName");
    creator.name = text_member("name");
    return zotero_creator_name(creator);
}

static bool mapping_is_author_entry(Json const& entry)
{
    if (!entry.is_object())
        return false;
    auto const type = entry.find("creatorType");
    return type != entry.end() && type->is_string() && type->get_ref<std::string const&>() == "author";
}

// Splits a display name into Zotero's name fields. The comma is tried first: "Lovelace, Ada" gives
// first name "Ada" and last name "Lovelace". Without one, the last space splits: "Ada King
// Lovelace" gives "Ada King" and "Lovelace". A single word such as "Plato" goes into the one-field
// `name`.
static Json mapping_new_author(std::string_view target)
{
    auto const name = trim_unicode_white_space(target);
    Json creator = Json::object();
    creator["creatorType"] = "author";
    if (auto const comma = name.find(','); comma != std::string_view::npos) {
        creator["firstName"] = std::string(trim_unicode_white_space(name.substr(comma + 1)));
        creator["lastName"] = std::string(trim_unicode_white_space(name.substr(0, comma)));
    } else if (auto const space = name.rfind(' '); space != std::string_view::npos) {
        creator["firstName"] = std::string(trim_unicode_white_space(name.substr(0, space)));
        creator["lastName"] = std::string(trim_unicode_white_space(name.substr(space + 1)));
    } else {
        creator["name"] = std::string(name);
    }
    return creator;
}

// The new creators array: the target authors, each reusing the first unused
// author entry with the same display name, then every entry that is not an
// author (editors, contributors, odd shapes) as it was. An author entry
// without a name has nothing to be matched by and is dropped.
static Json mapping_rebuild_creators(Json const& current, std::vector<std::string> const& target_authors)
{
    // Display names with pointers into `current`, which stays unchanged while the new array is
    // built separately.
    std::vector<std::pair<std::string, Json const*>> authors;
    for (auto const& entry : current) {
        if (!mapping_is_author_entry(entry))
            continue;
        if (auto name = mapping_json_creator_name(entry))
            authors.emplace_back(std::move(*name), &entry);
    }
    Json rebuilt = Json::array();
    for (auto const& target : target_authors) {
        // The comparison is exact. A reused entry is copied whole, so its first and last name
        // split survives, and is then erased so that it serves once: two targets with the same
        // name take two entries, in their old order.
        auto const reused = std::ranges::find_if(authors, [&](auto const& known) { return known.first == target; });
        if (reused != authors.end()) {
            rebuilt.push_back(*reused->second);
            authors.erase(reused);
        } else {
            rebuilt.push_back(mapping_new_author(target));
        }
    }
    // Other roles follow all the authors, wherever they stood before. With editor E and author A
    // in the item and the targets B and A, the result is a new B, the old A, then E.
    for (auto const& entry : current) {
        if (!mapping_is_author_entry(entry))
            rebuilt.push_back(entry);
    }
    return rebuilt;
}

// Builds the full new tag list, taking over the `type` of tags the item has already. If the item
// holds "ml" with type 1 and the targets are "ml" and "new", "ml" keeps type 1 and "new" gets no
// type.
static Json mapping_tags(Json const& item_data, std::vector<std::string> const& target_tags)
{
    std::map<std::string, std::optional<Json>> types;
    if (item_data.is_object()) {
        if (auto const tags = item_data.find("tags"); tags != item_data.end() && tags->is_array()) {
            for (auto const& entry : *tags) {
                if (!entry.is_object())
                    continue;
                auto const tag = entry.find("tag");
                if (tag == entry.end() || !tag->is_string())
                    continue;
                auto const type = entry.find("type");
                // Keyed by the trimmed tag. When a tag occurs twice, the later entry decides, even
                // if it has no type.
                types.insert_or_assign(std::string(trim_unicode_white_space(tag->get_ref<std::string const&>())),
                    type == entry.end() ? std::nullopt : std::optional<Json>(*type));
            }
        }
    }
    Json out = Json::array();
    for (auto const& tag : target_tags) {
        Json entry = Json::object();
        entry["tag"] = tag;
        if (auto const found = types.find(tag); found != types.end() && found->second && !found->second->is_null())
            entry["type"] = *found->second;
        out.push_back(std::move(entry));
    }
    return out;
}

ZoteroItemChanges paper_to_zotero_item_data(Json const& item_data, FieldView const& current, FieldView const& target)
{
    // The patch starts as an object because a default Json is null; with no differences it stays
    // {}.
    ZoteroItemChanges changes { Json::object(), {} };
    auto const has = [&](char const* field) { return item_data.is_object() && item_data.contains(field); };

    struct TextField {
        char const* view_name;
        char const* zotero_name;
        std::string FieldView::* member;
    };
    static constexpr std::array<TextField, 5> kTextFields { {
        { "title", "title", &FieldView::title },
        { "abstract", "abstractNote", &FieldView::abstract },
        { "date", "date", &FieldView::date },
        { "doi", "DOI", &FieldView::doi },
        { "url", "url", &FieldView::url },
    } };
    for (auto const& field : kTextFields) {
        // The two views decide whether a field changed; the raw data only tells whether the item
        // has the field. A cleared field is therefore sent with its empty value.
        if (current.*field.member == target.*field.member)
            continue;
        if (has(field.zotero_name))
            changes.patch[field.zotero_name] = target.*field.member;
        else
            changes.skipped.emplace_back(field.view_name);
    }

    if (current.venue != target.venue) {
        // The same order in which the import picks a venue, so a changed venue goes back to the
        // field it would be read from.
        static constexpr std::array<char const*, 3> kVenueFields { "proceedingsTitle", "publicationTitle",
            "conferenceName" };
        char const* chosen = nullptr;
        for (auto const* name : kVenueFields) {
            if (!has(name))
                continue;
            auto const& value = item_data.at(name);
            if (value.is_string() && !trim_unicode_white_space(value.get_ref<std::string const&>()).empty()) {
                chosen = name;
                break;
            }
        }
        // With no filled venue field, the first one the item has is taken. If proceedingsTitle is
        // empty and publicationTitle holds "Nature", the loop above has already chosen
        // publicationTitle.
        for (auto const* name : kVenueFields) {
            if (chosen == nullptr && has(name))
                chosen = name;
        }
        if (chosen != nullptr)
            changes.patch[chosen] = target.venue;
        else
            changes.skipped.emplace_back("venue");
    }

    if (current.authors != target.authors) {
        if (has("creators") && item_data.at("creators").is_array())
            changes.patch["creators"] = mapping_rebuild_creators(item_data.at("creators"), target.authors);
        else
            changes.skipped.emplace_back("authors");
    }

    // Unlike the fields above, tags and collections are not looked up in the item first, so they
    // never end up in `skipped`.
    if (current.tags != target.tags)
        changes.patch["tags"] = mapping_tags(item_data, target.tags);
    if (current.collections != target.collections)
        changes.patch["collections"] = target.collections;
    return changes;
}

} // namespace quorval::zotero
