// The Zotero Web API's answers, as hostile bytes: an item list through the
// item-list reader and the conversions into the library model, the same
// bytes through the text readers of item lists, collection lists and the
// deletions answer. The text path, which refuses a key given twice, may only
// refuse more than the parsed-value path: whatever it reads, the other reads
// the same.
#include "fuzz_target.h"

#include "base/json_strict.h"
#include "zotero/web.h"
#include "zotero/web_records.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace {

using namespace quorval;
using namespace quorval::zotero;
using quorval::fuzz::check;

// An absent text passes, since the field is optional; a present one must have at least one
// character and no ASCII white space at either end, so "a b" passes while " a" and "" fail. The
// emptiness test has to come first because front() and back() are undefined on an empty string.
bool fuzz_is_trimmed_text(std::optional<std::string> const& text)
{
    if (!text)
        return true;
    constexpr std::string_view kAsciiSpace = " \t\n\r\v\f";
    return !text->empty() && kAsciiSpace.find(text->front()) == std::string_view::npos
        && kAsciiSpace.find(text->back()) == std::string_view::npos;
}

// Takes the record by value, so the move empties only this copy and the caller's list can still be
// read afterwards. data_json is cleared so that comparing two items rests on the fields read out
// of the record and not on the JSON held behind that pointer.
ZoteroItem fuzz_model_item(RawItem raw)
{
    auto item = raw_item_to_zotero_item(std::move(raw), "users/1");
    item.data_json = nullptr;
    return item;
}

// Runs one list through the conversions twice over: first each record by itself, as an attachment
// and as a standalone item, then the whole list as the children of one empty parent. The list is a
// copy, which leaves the caller's records untouched for the later comparison with the text path.
void fuzz_conversions(std::vector<RawItem> records)
{
    // Resolves nothing, so no file system entry is looked at.
    ZoteroPathResolver const resolve = [](std::string_view) { return std::optional<std::filesystem::path>(); };
    for (auto const& record : records) {
        auto const attachment = raw_item_to_attachment(record, resolve);
        // Records that give no attachment, notes and annotations among them, still count in the
        // checks on the whole list below.
        if (!attachment)
            continue;
        check(attachment->key == record.key, "an attachment keeps its record's key");
        check(fuzz_is_trimmed_text(attachment->url) && fuzz_is_trimmed_text(attachment->title)
                && fuzz_is_trimmed_text(attachment->content_type) && fuzz_is_trimmed_text(attachment->filename),
            "attachment texts are trimmed and never blank");
        // Each link mode must come with its own kind of source, so code that switches on the mode
        // can rely on the source that goes with it.
        switch (attachment->link_mode) {
        case ZoteroLinkMode::ImportedFile:
        case ZoteroLinkMode::ImportedUrl:
            check(std::holds_alternative<RemoteFile>(attachment->source), "an imported file comes from the Web API");
            break;
        case ZoteroLinkMode::LinkedUrl:
            // The URL is tested first because the comparison after it dereferences it.
            check(attachment->url && attachment->source == ZoteroFileSource(WebLink { *attachment->url })
                    && !attachment->filename,
                "a linked URL holds its URL and no file name");
            break;
        case ZoteroLinkMode::LinkedFile: {
            // The resolver above finds nothing for any path, so a linked file can only end as a
            // MissingFile here.
            auto const* missing = std::get_if<MissingFile>(&attachment->source);
            check(missing && fuzz_is_trimmed_text(missing->stored_path), "an unresolved linked file keeps its path");
            break;
        }
        }
        auto const standalone = raw_attachment_to_zotero_item(record, "users/1", resolve);
        // The size is tested before the element is read, and the whole attachment is compared, not
        // just its key: both conversions must agree on every compared field.
        check(standalone && standalone->attachments.size() == 1 && standalone->attachments[0] == *attachment,
            "a standalone attachment holds itself");
    }

    ZoteroItem parent;
    attach_zotero_children(parent, records, resolve);
    // An upper bound and not an equality: a child key may be listed without an attachment coming
    // of it.
    check(parent.attachments.size() <= child_attachment_keys(records).size(), "each attachment comes from one child");
    for (auto const& note : parent.notes)
        check(!note.empty(), "a kept note is never empty");
    // Counted from the raw item type, independently of the converter, so that an annotation
    // dropped or made twice shows up as a different total.
    std::size_t annotation_records = 0;
    for (auto const& record : records)
        annotation_records += record.data.item_type == "annotation" ? 1 : 0;
    check(annotations_from_children(records).size() == annotation_records, "every annotation record gives one");
}

} // namespace

// Reads the same bytes by several routes and compares the results. Nothing here requires that the
// input reads at all; the checks concern what must hold between one reader's answer and another's.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);

    auto const items = parse_raw_items(text, "fuzz");
    if (!items) {
        // The label passed in must show up in either form of the message: one names the whole
        // answer, the other a single item in it.
        check(items.error().starts_with("parse fuzz: ") || items.error().starts_with("parse fuzz item: "),
            "a refusal carries its label");
    } else {
        // Parsed again with repeated keys allowed, as a reference to hold the records against.
        // Record i is compared with element i, so the equal sizes checked next are what keep the
        // indexing in range.
        auto const tree = json::parse_strict(text, json::DuplicateKeys::LastWins);
        check(tree && tree->is_array() && tree->size() == items->size(), "every element gives one record");
        for (std::size_t i = 0; i < items->size(); ++i) {
            auto const& element = (*tree)[i];
            bool const has_data = element.is_object() && element.contains("data");
            // Checked in both directions: a missing "data" must leave the pointer null, and a
            // present one must set it, whatever value was sent.
            check(has_data == ((*items)[i].data_json != nullptr), "data_json is kept exactly when data was sent");
            if (has_data)
                check(*(*items)[i].data_json == element["data"], "data_json is the data as sent");
        }
        fuzz_conversions(*items);
    }

    // The implication runs one way. When the text path refuses, nothing is asked of the other;
    // when it reads, the other must have read as many records with the same content.
    if (auto const strict = read_zotero_text<std::vector<RawItem>>(text)) {
        check(items.has_value() && items->size() == strict->size(), "the text path refuses no more than it must");
        for (std::size_t i = 0; items && i < strict->size(); ++i) {
            check(fuzz_model_item((*strict)[i]) == fuzz_model_item((*items)[i]), "both paths read the same record");
            check(raw_item_to_annotation((*strict)[i]) == raw_item_to_annotation((*items)[i]),
                "both paths read the same annotation");
        }
    }

    auto const collections = read_zotero_text<std::vector<RawCollection>>(text);
    auto const deletions = read_zotero_text<Raw>(text);
    // The list and deletions readers are run on any input, whatever its shape, and a success is
    // repeated from the parsed tree. Collections are compared by count alone, deletions by their
    // items and collections.
    if (auto const tree = json::parse_strict(text, json::DuplicateKeys::LastWins)) {
        if (collections) {
            auto const again = read_zotero_value<std::vector<RawCollection>>(*tree);
            check(again && again->size() == collections->size(), "a collection list reads on both paths");
        }
        if (deletions) {
            auto const again = read_zotero_value<Raw>(*tree);
            check(again && again->items == deletions->items && again->collections == deletions->collections,
                "a deletions answer reads the same on both paths");
        }
    } else {
        check(!collections && !deletions, "text that does not parse reads as nothing");
    }
    return 0;
}
