/*
 * Reduces a paper folder and a Zotero item to FieldViews of one normal form, hashes the parts of
 * the item, and merges the two views against the bases kept from the last step. Both readers end
 * in normalize_field_view, so the merge can tell a change by plain comparison. merge_zotero_fields
 * sends the seven value fields through views_merge_value and the tags and collections through
 * merge_zotero_sets, then gathers values, new bases and conflicts in one FieldMerge.
 * zotero_remote_hash takes the notes hash, the attachments hash and the annotation map as
 * arguments, so these are computed first. The functions share no state.
 */
#include "zotero/field_views.h"

#include "base/json_record.h"
#include "base/json_write.h"
#include "base/read_file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "html/text_helpers.h"
#include "records/metadata_yaml.h"
#include "zotero/content_hash.h"
#include "zotero/dedup_index.h"
#include "zotero/item_text.h"
#include "zotero/model.h"
#include "zotero/tag_files.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <utility>
#include <variant>

namespace quorval::zotero {

std::string_view zotero_winner_name(ZoteroWinner winner)
{
    // The switch has no default, so a compiler can warn when an enumerator is added without a
    // name. Getting past it would be undefined behaviour.
    switch (winner) {
    case ZoteroWinner::Zotero:
        return "zotero";
    case ZoteroWinner::Local:
        return "local";
    }
    std::unreachable();
}

ZoteroWinner zotero_conflict_winner(std::optional<std::string_view> conflict_setting)
{
    // The setting is compared untrimmed, so "LOCAL" gives Local while " local" gives Zotero.
    return conflict_setting && text::equal_ignoring_ascii_case(*conflict_setting, "local") ? ZoteroWinner::Local
                                                                                            : ZoteroWinner::Zotero;
}

static std::string views_trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

static std::string views_trimmed_or_empty(std::optional<std::string> const& text)
{
    return text ? views_trimmed(*text) : std::string();
}

// Trimmed entries without the blank ones, order and repeats kept.
static std::vector<std::string> views_trimmed_list(std::span<std::string const> items)
{
    std::vector<std::string> out;
    out.reserve(items.size());
    for (auto const& item : items) {
        if (auto trimmed = views_trimmed(item); !trimmed.empty())
            out.push_back(std::move(trimmed));
    }
    return out;
}

static std::vector<std::string> views_sorted_set(std::span<std::string const> items)
{
    // Trimming comes first because std::ranges::unique drops only equal neighbours: {"b ", "a",
    // "b"} is trimmed to {"b", "a", "b"}, sorted to {"a", "b", "b"} and cut to {"a", "b"}.
    auto out = views_trimmed_list(items);
    std::ranges::sort(out);
    out.erase(std::ranges::unique(out).begin(), out.end());
    return out;
}

// The merge and the comparisons use ==, so a view that skips this step would show differences in
// spacing, DOI case or tag order as changes. Authors are not sorted, since their order carries
// meaning.
FieldView normalize_field_view(FieldView view)
{
    view.title = views_trimmed(view.title);
    view.authors = views_trimmed_list(view.authors);
    view.abstract = views_trimmed(view.abstract);
    view.date = views_trimmed(view.date);
    view.venue = views_trimmed(view.venue);
    view.doi = text::ascii_lower(trim_unicode_white_space(view.doi));
    view.url = views_trimmed(view.url);
    view.tags = views_sorted_set(view.tags);
    view.collections = views_sorted_set(view.collections);
    return view;
}

std::optional<FieldView> zotero_local_field_view(std::filesystem::path const& paper_folder,
    std::vector<std::string> collections)
{
    auto text = files::read_file(paper_folder / "metadata.yaml");
    // The order of the tests matters: first a failed read, then a read that gave no text, and only
    // then the text itself, which the first two make available.
    if (!text || !*text || !is_valid_utf8(**text))
        return std::nullopt;
    auto const paper = records::parse_metadata_yaml_or_default(**text);
    FieldView view;
    view.title = paper.title;
    view.authors = paper.authors;
    view.abstract = paper.abstract.value_or("");
    view.date = paper.published.value_or("");
    view.venue = paper.venue.value_or("");
    // A DOI for which normalize_doi gives nothing is held as empty, so it compares equal to a
    // missing one.
    view.doi = paper.doi ? normalize_doi(*paper.doi).value_or("") : std::string();
    view.url = paper.url.value_or("");
    view.tags = read_tags_yaml(paper_folder);
    view.collections = std::move(collections);
    return normalize_field_view(std::move(view));
}

ZoteroPaperCollections zotero_collections_by_paper(std::map<std::string, std::vector<std::string>> const& membership)
{
    ZoteroPaperCollections by_paper;
    // The outer map is ordered, so each paper's keys come out in byte order: {"A": [p1, p2], "B":
    // [p1]} gives p1 {"A", "B"} and p2 {"A"}. A paper listed twice in one collection gets that key
    // twice here; normalize_field_view later keeps one.
    for (auto const& [collection, paper_ids] : membership) {
        for (auto const& paper_id : paper_ids)
            by_paper[paper_id].push_back(collection);
    }
    return by_paper;
}

std::vector<std::string> paper_collection_keys(ZoteroPaperCollections const& collections, std::string_view paper_id)
{
    if (auto const found = collections.find(std::string(paper_id)); found != collections.end())
        return found->second;
    return {};
}

FieldView zotero_remote_field_view(ZoteroItem const& item)
{
    FieldView view;
    view.title = views_trimmed_or_empty(item.title);
    for (auto const& creator : item.creators) {
        if (!text::equal_ignoring_ascii_case(creator.creator_type, "author"))
            continue;
        // A creator without a usable name is left out, so the list can be shorter than the item's
        // creators of this type.
        if (auto name = zotero_creator_name(creator))
            view.authors.push_back(std::move(*name));
    }
    // Markup goes before normalize_field_view trims, so white space that stood just inside an
    // outer tag is trimmed as well.
    view.abstract = item.abstract_note ? strip_html_markup(*item.abstract_note) : std::string();
    view.date = views_trimmed_or_empty(item.date);
    // The order of this list is the order of precedence. A blank entry does not end the search: a
    // proceedings title of "  " and a publication title of "Journal" give "Journal".
    for (auto const* venue : { &item.proceedings_title, &item.publication_title, &item.conference_name }) {
        if (auto trimmed = views_trimmed_or_empty(*venue); !trimmed.empty()) {
            view.venue = std::move(trimmed);
            break;
        }
    }
    view.doi = item.doi ? normalize_doi(*item.doi).value_or("") : std::string();
    view.url = views_trimmed_or_empty(item.url);
    view.tags = item.tags;
    view.collections = item.collections;
    return normalize_field_view(std::move(view));
}

// The remote hash is taken over this text, so a change to how a FieldView is encoded changes the
// hash of items whose content stayed the same.
std::string field_view_compact_json(FieldView const& view)
{
    // The record's one JSON form (zotero/link.h), without white space.
    return json::to_compact(json::encode(view));
}

std::string zotero_notes_text(ZoteroItem const& item)
{
    std::string out;
    for (auto const& note : item.notes) {
        auto const text = html::html_to_text(note);
        auto const trimmed = trim_unicode_white_space(text);
        if (trimmed.empty())
            continue;
        // Testing the output rather than the loop position keeps a blank first note from leaving a
        // leading separator. The notes "a", " " and "b" give "a", one separator and "b".
        if (!out.empty())
            out += "\n\n---\n\n";
        out += trimmed;
    }
    return out;
}

std::string zotero_notes_hash(std::string_view notes_text) { return zotero_content_hash({ notes_text }); }

// Only the kind of source enters the attachments hash, not the path. A linked file that is found
// in another place leaves the hash alone, while one that goes missing changes it.
static std::string_view views_placement_state(ZoteroFileSource const& source)
{
    if (std::holds_alternative<WebLink>(source))
        return "link";
    if (std::holds_alternative<MissingFile>(source))
        return "missing";
    return "file"; // In Zotero's storage, or a linked file that was found.
}

std::string zotero_attachments_hash(ZoteroItem const& item)
{
    std::vector<std::string> parts;
    parts.reserve(item.attachments.size());
    for (auto const& attachment : item.attachments) {
        auto const or_empty = [](std::optional<std::string> const& text) { return text ? *text : std::string(); };
        // An absent value still keeps its bar, so the later values stay in their places: key K1 of
        // type text/html without a file name starts as "K1|text/html||". Absent and empty values
        // read alike.
        std::string part = attachment.key;
        part += '|';
        part += or_empty(attachment.content_type);
        part += '|';
        part += or_empty(attachment.filename);
        part += '|';
        part += zotero_link_mode_name(attachment.link_mode);
        part += '|';
        part += or_empty(attachment.url);
        part += '|';
        part += views_placement_state(attachment.source);
        parts.push_back(std::move(part));
    }
    return zotero_content_hash(parts);
}

std::vector<std::pair<std::string, std::string>> zotero_annotation_hash_pairs(ZoteroItem const& item)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto const& attachment : item.attachments) {
        for (auto const& annotation : attachment.annotations)
            pairs.emplace_back(annotation.key, zotero_annotation_hash(annotation));
    }
    // The item's own annotations must come last: zotero_annotation_map lets a later pair replace
    // an earlier one, so they win over an annotation with the same key under an attachment.
    for (auto const& annotation : item.annotations)
        pairs.emplace_back(annotation.key, zotero_annotation_hash(annotation));
    return pairs;
}

std::map<std::string, std::string> zotero_annotation_map(ZoteroItem const& item)
{
    std::map<std::string, std::string> map;
    for (auto& [key, hash] : zotero_annotation_hash_pairs(item))
        map.insert_or_assign(std::move(key), std::move(hash));
    return map;
}

std::string zotero_remote_hash(FieldView const& remote_view, std::string_view notes_hash,
    std::string_view attachments_hash, std::map<std::string, std::string> const& annotations)
{
    // std::map orders its keys by bytes, as the stored form asks.
    auto const annotations_json = json::to_compact(json::encode(annotations));
    return zotero_content_hash(
        { field_view_compact_json(remote_view), notes_hash, attachments_hash, annotations_json });
}

// The comparison is exact, so it expects normalised views: the tags {"b", "a"} and {"a", "b"}
// would count as different. Authors in another order are a real difference.
std::vector<std::string> changed_field_view_fields(FieldView const& a, FieldView const& b)
{
    std::vector<std::string> names;
    auto const check = [&](bool differs, char const* name) {
        if (differs)
            names.emplace_back(name);
    };
    check(a.title != b.title, "title");
    check(a.authors != b.authors, "authors");
    check(a.abstract != b.abstract, "abstract");
    check(a.date != b.date, "date");
    check(a.venue != b.venue, "venue");
    check(a.doi != b.doi, "doi");
    check(a.url != b.url, "url");
    check(a.tags != b.tags, "tags");
    check(a.collections != b.collections, "collections");
    return names;
}

static std::vector<std::string> views_reported_only(std::vector<std::string> const& keys,
    ZoteroReportedCollections const& reported)
{
    std::vector<std::string> kept;
    // Filtering keeps the order, so a sorted key list stays sorted and two filtered lists can be
    // compared directly.
    std::ranges::copy_if(keys, std::back_inserter(kept), [&](auto const& key) { return reported.contains(key); });
    return kept;
}

bool field_view_differs(FieldView const& a, FieldView const& b, ZoteroReportedCollections const& reported)
{
    // The filter works on copies, so the caller's views keep all their collections. With a in C1
    // and C2, b in C1 and only C1 reported, the views count as equal. With nothing reported,
    // collections play no part.
    auto left = a;
    auto right = b;
    left.collections = views_reported_only(a.collections, reported);
    right.collections = views_reported_only(b.collections, reported);
    return left != right;
}

ZoteroLinkBases initial_link_bases(FieldView const& local_view, FieldView const& remote_view)
{
    // An example of what the cleared remote base does: local tags {"y"} and remote tags {"x"} give
    // the bases {"y"} and {}. The next merge sees "x" as added by Zotero and "y" as unchanged, so
    // the paper gets {"x", "y"} and Zotero keeps {"x"}.
    ZoteroLinkBases bases { local_view, remote_view };
    bases.base_remote.tags.clear();
    bases.base_remote.collections.clear();
    return bases;
}

ZoteroLink new_zotero_link(std::string library, std::string key)
{
    ZoteroLink link;
    link.schema = 1;
    link.library = std::move(library);
    link.key = std::move(key);
    return link;
}

// This overload returns the text unchanged, so that views_merge_value can build a conflict in the
// same way for a text and for an author list.
static std::string views_conflict_text(std::string const& value) { return value; }

static std::string views_conflict_text(std::vector<std::string> const& names)
{
    std::string joined;
    for (auto const& name : names) {
        if (!joined.empty())
            joined += "; ";
        joined += name;
    }
    return joined;
}

// The first two values are what each side should now hold, the last two what each side is compared
// with in the next step.
template <class Value>
struct ViewsMerged {
    Value local;
    Value remote;
    Value base_local;
    Value base_remote;
    std::optional<FieldConflict> conflict;
};

// The one table behind the text and the author-list merges.
template <class Value>
static ViewsMerged<Value> views_merge_value(std::string_view field, Value const& local, Value const& base_local,
    Value const& remote, Value const& base_remote, ZoteroWinner prefer, ZoteroSyncMode mode)
{
    // Each side is measured against its own base and not against the other side, because the two
    // may rightly stay different, as after a local edit in pull mode.
    bool const local_changed = local != base_local;
    bool const remote_changed = remote != base_remote;
    auto const all_remote = [&](std::optional<FieldConflict> conflict) {
        return ViewsMerged<Value> { remote, remote, remote, remote, std::move(conflict) };
    };
    // Both bases take the values the sides now hold, so the next step sees no change. In pull
    // mode, local "B" with remote and both bases "A" gives local "B", remote "A", and the bases
    // "B" and "A".
    auto const local_stands = [&](std::optional<FieldConflict> conflict) {
        Value const new_remote = mode == ZoteroSyncMode::TwoWay ? local : remote;
        return ViewsMerged<Value> { local, new_remote, local, new_remote, std::move(conflict) };
    };
    // With no change on either side everything is returned as it came, even when local and remote
    // differ. That difference was settled in an earlier step and is no conflict.
    if (!local_changed && !remote_changed)
        return ViewsMerged<Value> { local, remote, base_local, base_remote, std::nullopt };
    if (!remote_changed)
        return local_stands(std::nullopt);
    // The remote has changed by this point. When both sides reached the same value, taking the
    // remote one loses nothing and moves both bases up to it.
    if (!local_changed || local == remote)
        return all_remote(std::nullopt);
    FieldConflict conflict { std::string(field), views_conflict_text(local), views_conflict_text(remote), prefer };
    // A local win in pull mode leaves the remote value where it is but makes it the new remote
    // base, so the same conflict does not come up again in the next step.
    if (prefer == ZoteroWinner::Local)
        return local_stands(std::move(conflict));
    return all_remote(std::move(conflict));
}

ZoteroTextMerge merge_zotero_text_field(std::string_view field, std::string const& local,
    std::string const& base_local, std::string const& remote, std::string const& base_remote, ZoteroWinner prefer,
    ZoteroSyncMode mode)
{
    auto merged = views_merge_value(field, local, base_local, remote, base_remote, prefer, mode);
    return ZoteroTextMerge { std::move(merged.local), std::move(merged.remote), std::move(merged.base_local),
        std::move(merged.base_remote), std::move(merged.conflict) };
}

ZoteroSetMerge merge_zotero_sets(std::span<std::string const> local, std::span<std::string const> remote,
    std::span<std::string const> base_local, std::span<std::string const> base_remote, ZoteroSyncMode mode)
{
    // Building sets means the inputs need be neither sorted nor free of repeats, and gives
    // set_difference below the sorted ranges it requires.
    std::set<std::string> const l(local.begin(), local.end());
    std::set<std::string> const r(remote.begin(), remote.end());
    std::set<std::string> const bl(base_local.begin(), base_local.end());
    std::set<std::string> const br(base_remote.begin(), base_remote.end());
    auto const minus = [](std::set<std::string> const& a, std::set<std::string> const& b) {
        std::set<std::string> out;
        std::ranges::set_difference(a, b, std::inserter(out, out.end()));
        return out;
    };
    auto const local_added = minus(l, bl);
    auto const local_removed = minus(bl, l);
    auto const remote_added = minus(r, br);
    auto const remote_removed = minus(br, r);

    // Everything of `kept` and `added`, less what the other side removed
    // unless this side added it again.
    auto const side = [](std::set<std::string> const& kept, std::set<std::string> const& added,
                          std::set<std::string> const& removed, std::set<std::string> const& re_added) {
        // With local and both bases {a, b} and remote {b, c}, Zotero added c and removed a. The
        // local side starts from {a, b}, takes in c, drops a and ends as {b, c}.
        std::set<std::string> all = kept;
        all.insert(added.begin(), added.end());
        std::vector<std::string> out;
        for (auto const& element : all) {
            // An addition outweighs the other side's removal. If a is in the remote base but no
            // longer remote, and is local but not in the local base, the paper keeps it, and
            // two-way mode puts it back on the remote.
            if (!removed.contains(element) || re_added.contains(element))
                out.push_back(element);
        }
        return out;
    };
    ZoteroSetMerge merged;
    merged.local = side(l, remote_added, remote_removed, local_added);
    // The local side is merged in pull mode too. A tag the paper dropped does not come back, since
    // it is still in the remote base and so is not a remote addition.
    merged.remote = mode == ZoteroSyncMode::TwoWay ? side(r, local_added, local_removed, remote_added)
                                                   : std::vector<std::string>(r.begin(), r.end());
    return merged;
}

FieldMerge merge_zotero_fields(FieldView const& local, FieldView const& remote, FieldView const& base_local,
    FieldView const& base_remote, ZoteroReportedCollections const& reported, ZoteroWinner prefer,
    ZoteroSyncMode mode)
{
    FieldMerge merge;
    // The field is passed as a pointer to member, so one lambda serves the texts and the author
    // list. The order of the calls below is the order of the conflicts.
    auto const field = [&](std::string_view name, auto member) {
        auto merged = views_merge_value(name, local.*member, base_local.*member, remote.*member,
            base_remote.*member, prefer, mode);
        merge.local.*member = std::move(merged.local);
        merge.remote.*member = std::move(merged.remote);
        merge.base_local.*member = std::move(merged.base_local);
        merge.base_remote.*member = std::move(merged.base_remote);
        if (merged.conflict)
            merge.conflicts.push_back(std::move(*merged.conflict));
    };
    field("title", &FieldView::title);
    field("authors", &FieldView::authors);
    field("abstract", &FieldView::abstract);
    field("date", &FieldView::date);
    field("venue", &FieldView::venue);
    field("doi", &FieldView::doi);
    field("url", &FieldView::url);
    // This runs after the title's merge and leaves the bases alone. If Zotero blanks a title "T"
    // that the paper still has, the merge gives "" for all four values and the paper gets "T"
    // back. The bases stay "", so the next step sees "T" as a local change, and two-way mode sends
    // it to Zotero.
    if (merge.local.title.empty())
        merge.local.title = local.title;
    if (merge.remote.title.empty())
        merge.remote.title = remote.title;

    // The local input is a parameter of its own because the collections are merged from an
    // adjusted list and not from the view's member.
    auto const sets = [&](auto member, std::vector<std::string> const& local_input) {
        auto merged = merge_zotero_sets(local_input, remote.*member, base_local.*member, base_remote.*member, mode);
        // The result is copied to the side before it is moved into the base; the other way round,
        // the side would receive an emptied list.
        merge.local.*member = merged.local;
        merge.base_local.*member = std::move(merged.local);
        merge.remote.*member = merged.remote;
        merge.base_remote.*member = std::move(merged.remote);
    };
    sets(&FieldView::tags, local.tags);

    // Membership the front end did not report for a collection is unknown,
    // not empty: the base's membership stands for those collections.
    std::vector<std::string> local_collections = views_reported_only(local.collections, reported);
    // With the local base {C1, C2}, only C1 reported and the paper in C1, this adds C2 back.
    // Otherwise C2 would look like a local removal, and two-way mode would take the item out of it
    // in Zotero.
    for (auto const& key : base_local.collections) {
        if (!reported.contains(key))
            local_collections.push_back(key);
    }
    sets(&FieldView::collections, views_sorted_set(local_collections));
    return merge;
}

Json zotero_conflict_json(ZoteroConflict const& conflict)
{
    Json out = Json::object();
    out["paperId"] = conflict.paper_id;
    out["title"] = conflict.title;
    out["field"] = conflict.field;
    out["local"] = conflict.local;
    out["remote"] = conflict.remote;
    out["winner"] = std::string(zotero_winner_name(conflict.winner));
    return out;
}

} // namespace quorval::zotero
