// Three small readings of a Zotero item that the duplicate index, the field
// views and the field mapping share, so that all of them name a creator,
// flatten an HTML field and find an item's arXiv id the same way. None of
// them fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorval::zotero {

struct ZoteroCreator;
struct ZoteroItem;

/// The trimmed single-field `name` when it is not blank; otherwise the
/// trimmed first and last names joined by a space (either alone when the
/// other is blank); nothing when all three are blank or absent.
[[nodiscard]] std::optional<std::string> zotero_creator_name(ZoteroCreator const& creator);

/// The text with every tag ("<" up to the next ">") dropped, a stray ">"
/// dropped and an unclosed "<" dropping the rest, then the common entities
/// decoded and the words joined by single spaces. Possibly empty.
[[nodiscard]] std::string strip_html_markup(std::string_view text);

/// The bare arXiv id (no version) the item carries: in its `url`, else in a
/// DOI under the arXiv prefix "10.48550/", else in the first line of `extra`
/// that starts with "arxiv" (any letter case) and holds one.
[[nodiscard]] std::optional<std::string> zotero_item_arxiv_id(ZoteroItem const& item);

} // namespace quorval::zotero
