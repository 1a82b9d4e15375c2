// The translations between a Zotero item and a paper: the paper record made
// for an imported item, and the changes to send to Zotero for an item when
// the paper's synced fields moved. Pure: no file or network access.
#pragma once

#include "base/json.h"
#include "records/metadata_yaml.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace quorval::zotero {

struct FieldView;
struct ZoteroItem;

/// The metadata.yaml record of a paper made from `item`: its trimmed title
/// (else "Untitled (zotero:<key>)"), the named creators of type "author"
/// (ASCII letter case ignored), the abstract without markup, the first
/// non-blank of proceedingsTitle, publicationTitle and conferenceName as the
/// venue, the normalised DOI, the date as `published` and the URL. Every
/// other field is left empty.
[[nodiscard]] records::PaperMetadata zotero_item_to_paper_metadata(std::string_view paper_id,
    ZoteroItem const& item);

/// What to send to Zotero for one item.
struct ZoteroItemChanges {
    /// Only the Zotero fields to change, each with its new value; an object.
    Json patch;
    /// Names of the view fields that changed but that the item's type has no
    /// field for ("title", "abstract", "date", "doi", "url", "venue",
    /// "authors"), in field order.
    std::vector<std::string> skipped;
};

/// The changes that take the item from `current` (what Zotero holds now) to
/// `target`, written against the item's own data object so that it keeps
/// what the paper does not own: creators of other roles and the exact name
/// split of the authors kept, the type of tags kept, the fields of its item
/// type. Tags and collections are always written.
[[nodiscard]] ZoteroItemChanges paper_to_zotero_item_data(Json const& item_data, FieldView const& current,
    FieldView const& target);

} // namespace quorval::zotero
