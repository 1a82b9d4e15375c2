/*
 * Reads names, plain text and arXiv ids out of Zotero fields. The functions do not depend on each
 * other, keep no state and leave their input unchanged. Each returns strings of its own, so a
 * result may outlive the item it came from.
 */
#include "zotero/item_text.h"

#include "base/text.h"
#include "base/utf8.h"
#include "html/text_helpers.h"
#include "records/identifiers.h"
#include "zotero/model.h"

namespace quorval::zotero {

std::optional<std::string> zotero_creator_name(ZoteroCreator const& creator)
{
    // Absent and blank both become an empty view; the views point into `creator`, so no text is
    // copied until a name is returned.
    auto const trimmed = [](std::optional<std::string> const& text) {
        return text ? trim_unicode_white_space(*text) : std::string_view();
    };
    if (auto const name = trimmed(creator.name); !name.empty())
        return std::string(name);
    auto const first = trimmed(creator.first_name);
    auto const last = trimmed(creator.last_name);
    if (first.empty() && last.empty())
        return std::nullopt;
    if (first.empty())
        return std::string(last);
    if (last.empty())
        return std::string(first);
    std::string joined(first);
    joined += ' ';
    joined += last;
    return joined;
}

// Tags are dropped before entities are decoded, so an escaped "&lt;" comes out as a literal "<"
// and is not taken for the start of a tag.
std::string strip_html_markup(std::string_view text)
{
    std::string kept;
    kept.reserve(text.size());
    bool inside_tag = false;
    for (char const c : text) {
        if (c == '<')
            inside_tag = true;
        else if (c == '>')
            inside_tag = false;
        else if (!inside_tag)
            kept += c;
    }
    return collapse_unicode_white_space(html::decode_html_entities(kept));
}

std::optional<std::string> zotero_item_arxiv_id(ZoteroItem const& item)
{
    if (item.url) {
        if (auto id = records::extract_arxiv_id(*item.url))
            return id;
    }
    // Other DOIs are not searched, so digits in them cannot be taken for an arXiv id.
    if (item.doi && text::ascii_lower(*item.doi).starts_with("10.48550/")) {
        if (auto id = records::extract_arxiv_id(*item.doi))
            return id;
    }
    if (item.extra) {
        std::string_view rest = *item.extra;
        while (true) {
            auto const end = rest.find('\n');
            auto line = rest.substr(0, end);
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            line = trim_unicode_white_space(line);
            if (text::ascii_lower(line).starts_with("arxiv")) {
                if (auto id = records::extract_arxiv_id(line))
                    return id;
            }
            // The last line has no newline. Without this break, end + 1 would wrap to 0, nothing
            // would be removed and the loop would never end.
            if (end == std::string_view::npos)
                break;
            rest.remove_prefix(end + 1);
        }
    }
    return std::nullopt;
}

} // namespace quorval::zotero
