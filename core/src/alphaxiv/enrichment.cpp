/*
 * Turns alphaXiv entries into feed items. enrich_alphaxiv_entries splits the ids by shape, runs
 * the arXiv and page lookups, and passes both results to alphaxiv_feed_items, which merges them
 * entry by entry without any request. The arXiv index is keyed by the normalised id and the page
 * map by the exact id; an entry found in neither is built from its own fields. Lookup failures
 * shrink to an empty index or a missing page on the way up. Background jobs work on copies of the
 * context, because a wait can end before its job does.
 */
#include "alphaxiv/enrichment.h"

#include "alphaxiv/log_target.h"
#include "base/log.h"
#include "base/oneshot.h"
#include "base/regex.h"
#include "base/runtime.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "net/shared_http_client.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace quorval::alphaxiv {

namespace {

constexpr std::string_view kAlphaxivHeadEnd = "</head>";
// How long past its own limit a page job is waited for: the request stops
// at 15 s, the rest is the job's start on a busy pool.
constexpr std::chrono::seconds kAlphaxivPageJobGrace { 5 };

// ASCII digits and the very end of the text: an id that passes goes into
// arXiv's query as written, so it must hold nothing but digits, "." and "v".
Regex const& alphaxiv_arxiv_id_pattern()
{
    static Regex const pattern("alphaxiv arXiv id", R"(^[0-9]{4}\.[0-9]{4,5}(?:v[0-9]+)?\z)");
    return pattern;
}

// The key an arXiv-style id is filed under: lower-cased and without its
// version, as the Atom reader files arXiv's own entries, so that
// "2401.01234v2" finds the record arXiv gives for it.
std::string alphaxiv_arxiv_key(std::string_view id)
{
    return text::unicode_lower(discovery::without_arxiv_version(id));
}

// The pointer leads into `arxiv` itself, so it holds only while that index lives unchanged; null
// means arXiv gave no record for the id.
discovery::ArxivAtomEntry const* alphaxiv_find_arxiv(discovery::ArxivEntryIndex const& arxiv, std::string_view id)
{
    auto const found = arxiv.find(alphaxiv_arxiv_key(id));
    return found == arxiv.end() ? nullptr : &found->second;
}

// The year of a date text: its first four characters as a signed decimal;
// none for a text of fewer than four characters.
std::optional<std::int32_t> alphaxiv_year_of(std::string_view date)
{
    auto const first = first_code_points(date, 4);
    // When the three-character prefix is as long as the four-character one, the text has no fourth
    // character: "202" gives 3 and 3 bytes and no year, "2024-05-01" gives 3 and 4 and goes on
    // with "2024".
    if (first_code_points(date, 3).size() == first.size())
        return std::nullopt;
    return discovery::parse_i32(first);
}

// Splits off the first code point rather than the first byte, so a multi-byte letter is
// upper-cased whole and the rest is appended untouched.
std::string alphaxiv_upper_first(std::string_view text)
{
    std::size_t next = 0;
    (void)next_code_point(text, next);
    auto const first = text.substr(0, next);
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(first.data(), static_cast<std::int32_t>(first.size())));
    // The root locale keeps the result independent of the user's language; under Turkish rules "i"
    // would become a dotted capital. The mapping may lengthen the text, as "ß" becomes "SS".
    unicode.toUpper(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    out.append(text.substr(next));
    return out;
}

std::optional<rt::CancelSubscription> alphaxiv_cancel_subscription(AlphaxivEnrichmentContext const& context)
{
    if (!context.cancel)
        return std::nullopt;
    // The callback owns a copy of the token, so the subscription does not depend on the context
    // staying alive.
    return rt::CancelSubscription([token = *context.cancel](std::function<void()> callback) {
        return token.on_cancel(std::move(callback));
    });
}

bool alphaxiv_cancelled(AlphaxivEnrichmentContext const& context)
{
    return context.cancel && context.cancel->is_cancelled();
}

using AlphaxivPageResult = std::pair<std::string, std::optional<AlphaxivPageMeta>>;

} // namespace

// Both the split in enrich_alphaxiv_entries and the branch in alphaxiv_feed_items rely on this
// test, so they must keep using the same one: an id sent to one lookup but merged as the other
// kind would lose its data. An older identifier such as "math/0601001" does not match and is
// looked up as a page.
bool is_arxiv_style_id(std::string_view id)
{
    return alphaxiv_arxiv_id_pattern().is_match(id);
}

std::string alphaxiv_path_segment(std::string_view text)
{
    constexpr char kHex[] = "0123456789ABCDEF";
    // A segment of "." or ".." would be resolved as a path step, so its full stops are encoded
    // (".." gives "%2E%2E"); in a longer id such as "x1.graph" they stay.
    bool const dots_only = !text.empty() && text.size() <= 2 && text.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    out.reserve(text.size());
    for (char const c : text) {
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise be
        // negative and index kHex out of range below. "/" is 0x2F, so its halves 2 and 15 give
        // "%2F".
        auto const byte = static_cast<unsigned char>(c);
        bool const unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')
            || (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '~' || (byte == '.' && !dots_only);
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

std::string alphaxiv_abs_url(std::string_view site_base, std::string_view id)
{
    return std::string(site_base) + "/abs/" + alphaxiv_path_segment(id);
}

std::string alphaxiv_slug_title(std::string_view id)
{
    auto slug = id;
    if (auto const dot = id.find('.'); dot != std::string_view::npos)
        slug = id.substr(dot + 1);
    if (slug.empty())
        return std::string(id);
    std::string spaced(slug);
    // Replacing single bytes is sound in UTF-8, since no byte of a multi-byte character equals
    // "-".
    std::replace(spaced.begin(), spaced.end(), '-', ' ');
    return alphaxiv_upper_first(spaced);
}

// `meta` may be null. Title and abstract prefer the page, but the date prefers the entry, and
// authors come from the page alone.
discovery::SearchHit alphaxiv_only_hit(AlphaxivEntry const& entry, AlphaxivPageMeta const* meta,
    std::string_view site_base)
{
    discovery::SearchHit hit;
    hit.canonical_id = "alphaxiv:" + entry.id;
    hit.kind = "alphaxiv";
    hit.value = entry.id;
    hit.source = "alphaxiv";
    if (meta && meta->title)
        hit.title = *meta->title;
    else if (entry.title)
        hit.title = *entry.title;
    else
        hit.title = alphaxiv_slug_title(entry.id);
    if (meta)
        hit.authors = meta->authors;
    if (meta && meta->description)
        hit.abstract = meta->description;
    else
        hit.abstract = entry.summary;
    // The conditional yields a temporary copy, which the reference keeps alive to the end of the
    // function.
    auto const& date = entry.published ? entry.published : (meta ? meta->published : std::nullopt);
    if (date)
        hit.year = alphaxiv_year_of(*date);
    hit.url = alphaxiv_abs_url(site_base, entry.id);
    return hit;
}

std::vector<discovery::FeedItem> alphaxiv_feed_items(std::vector<AlphaxivEntry> entries,
    discovery::ArxivEntryIndex const& arxiv, AlphaxivPageMap const& pages, std::string_view site_base)
{
    std::vector<discovery::FeedItem> items;
    items.reserve(entries.size());
    // Entries are taken apart as they are merged: the hit must be built before the moves further
    // down, because it reads the entry's date, and the id is left in place for the discussion
    // link.
    for (auto& entry : entries) {
        discovery::FeedItem item;
        auto const* const arxiv_entry = alphaxiv_find_arxiv(arxiv, entry.id);
        auto const page = pages.find(entry.id);
        AlphaxivPageMeta const* const meta = page == pages.end() ? nullptr : &page->second;
        if (is_arxiv_style_id(entry.id)) {
            if (arxiv_entry) {
                item.hit = arxiv_entry->hit;
                // The hit was copied from arXiv's record, so its source is overwritten to show
                // where the feed got the paper.
                item.hit.source = "alphaxiv";
            } else {
                auto title = entry.title ? *entry.title : "arXiv:" + entry.id;
                item.hit = discovery::arxiv_hit_from_id(entry.id, std::move(title), {}, entry.summary, "alphaxiv");
            }
        } else {
            item.hit = alphaxiv_only_hit(entry, meta, site_base);
        }

        // The date is taken from the first source that has one: the entry, then arXiv's record cut
        // to its date part, then the page.
        if (entry.published)
            item.published = std::move(entry.published);
        if (!item.published && arxiv_entry && arxiv_entry->published)
            item.published = discovery::iso_date_prefix(*arxiv_entry->published);
        if (!item.published && meta)
            item.published = meta->published;
        if (arxiv_entry)
            item.categories = arxiv_entry->categories;
        item.venue = std::move(entry.byline);
        item.upvotes = entry.votes;
        item.discussion_url = alphaxiv_abs_url(site_base, entry.id);
        item.via = std::move(entry.section);
        items.push_back(std::move(item));
    }
    return items;
}

std::expected<discovery::ArxivEntryIndex, std::string> fetch_arxiv_entries(AlphaxivEnrichmentContext const& context,
    std::span<std::string const> ids)
{
    discovery::ArxivEntryIndex index;
    if (ids.empty())
        return index;
    // The ids are arXiv-style (digits, "." and "v"), so they go in as written.
    std::string joined;
    for (auto const& id : ids) {
        if (!joined.empty())
            joined += ',';
        joined += id;
    }
    // The subscription has to live through the wait below, which is why it is held in a variable.
    auto const subscription = alphaxiv_cancel_subscription(context);
    if (subscription)
        context.arxiv_pacing.wait_turn(*subscription);
    else
        context.arxiv_pacing.wait_turn();
    // A cancelled wait comes back like a finished one, so the token is checked again before a
    // request is built.
    if (alphaxiv_cancelled(context))
        return std::unexpected("arXiv: cancelled");

    auto const client = net::shared_http_client(std::nullopt, kAlphaxivArxivTimeout);
    net::HttpRequest request;
    // max_results is set to the number of ids because arXiv's API returns ten entries by default,
    // which would cut a longer list short.
    request.url = context.arxiv_export_base + "/api/query?id_list=" + joined
        + "&max_results=" + std::to_string(ids.size());
    request.max_body_bytes = kAlphaxivAtomMaxBytes;
    request.cancel = context.cancel;
    auto response = client.send(request);
    if (!response)
        return std::unexpected("arXiv: " + response.error().message);
    if (!response->is_success())
        return std::unexpected("arXiv HTTP " + std::to_string(response->status));
    auto const body = net::response_body_text(*response, response->body);
    discovery::index_hits_by_key(discovery::parse_arxiv_atom(body), index);
    return index;
}

discovery::ArxivEntryIndex lookup_arxiv_entries(AlphaxivEnrichmentContext const& context,
    std::span<std::string const> ids)
{
    auto index = fetch_arxiv_entries(context, ids);
    if (!index) {
        log::debug(kAlphaxivLogTarget, "alphaxiv: arXiv lookup failed", { { "error", index.error() } });
        return {};
    }
    return std::move(*index);
}

std::optional<AlphaxivPageMeta> fetch_alphaxiv_page_meta(AlphaxivEnrichmentContext const& context,
    std::string_view id)
{
    auto client = context.page_client.client();
    if (!client)
        return std::nullopt;
    // Only the head is read: the body is taken piece by piece and the
    // request stopped once "</head>" has arrived or the bound is reached.
    std::optional<net::HttpResponseHead> head;
    std::string bytes;
    bool complete = false;
    net::HttpRequest request;
    request.url = alphaxiv_abs_url(context.site_base, id);
    request.timeout = kAlphaxivPageTimeout;
    request.cancel = context.cancel;
    // The head is kept outside the response, since a send that is stopped on purpose ends as an
    // error and carries no response. A status outside 2xx stops the request before its body is
    // read.
    request.on_head = [&](net::HttpResponseHead const& answer) {
        head = answer;
        return answer.is_success();
    };
    request.on_body = [&](std::string_view piece) {
        // The end tag may straddle two pieces.
        auto const from = bytes.size() >= kAlphaxivHeadEnd.size() ? bytes.size() - kAlphaxivHeadEnd.size() + 1 : 0;
        // Bytes past the bound are cut from the piece, so `bytes` stays within
        // kAlphaxivPageHeadMaxBytes. The search starts six bytes before the old end, one less than
        // the tag's length: with 100 bytes held, it starts at 94.
        bytes.append(piece.substr(0, kAlphaxivPageHeadMaxBytes - std::min(bytes.size(), kAlphaxivPageHeadMaxBytes)));
        if (auto const end = bytes.find(kAlphaxivHeadEnd, from); end != std::string::npos) {
            bytes.resize(end);
            complete = true;
        } else if (bytes.size() >= kAlphaxivPageHeadMaxBytes) {
            complete = true;
        }
        return !complete;
    };
    auto const response = client->send(request);
    if (!head || !head->is_success())
        return std::nullopt;
    // A failed send still counts when the body callback ended it itself, which takes both
    // `complete` and the kind Stopped; a timeout or broken connection gives nothing. A body that
    // ends without the tag is accepted as it is.
    if (!response && !(complete && response.error().kind == net::HttpErrorKind::Stopped))
        return std::nullopt;
    auto text = net::response_body_text(*head, bytes);
    // A body in an encoding such as UTF-16 does not hold the tag as plain ASCII bytes and gets
    // past the byte search, so the converted text is cut once more.
    if (auto const end = text.find(kAlphaxivHeadEnd); end != std::string::npos)
        text.resize(end);
    auto meta = read_page_meta(text);
    if (!meta.title)
        return std::nullopt;
    return meta;
}

// Copying the context gives the jobs their own strings and token, but the runtime and page client
// remain references and must outlive every job.
AlphaxivPageMap fetch_alphaxiv_page_metas(AlphaxivEnrichmentContext const& context, std::span<std::string const> ids)
{
    AlphaxivPageMap pages;
    auto& clock = context.arxiv_pacing.clock;
    // The jobs hold their own copy: one that outlives its wait must not
    // reach into this frame.
    auto const shared = std::make_shared<AlphaxivEnrichmentContext const>(context);
    // Ten ids make batches of 4, 4 and 2; the min keeps the last subspan within the list.
    for (std::size_t start = 0; start < ids.size(); start += kAlphaxivPageBatchSize) {
        auto const batch = ids.subspan(start, std::min(kAlphaxivPageBatchSize, ids.size() - start));
        std::vector<rt::OneShotReceiver<AlphaxivPageResult>> results;
        results.reserve(batch.size());
        for (auto const& id : batch) {
            auto [sender, receiver] = rt::oneshot<AlphaxivPageResult>();
            // A job the runtime drops unrun drops its sender, which the
            // wait below reads as no metadata.
            context.runtime.spawn_blocking([shared, id = id, sender = std::move(sender)]() mutable {
                auto meta = fetch_alphaxiv_page_meta(*shared, id);
                sender.send({ std::move(id), std::move(meta) });
            });
            results.push_back(std::move(receiver));
        }
        // One deadline serves the whole batch, so waiting for four receivers in turn takes at most
        // 20 s together (15 s and 5 s grace), not 20 s each.
        auto const deadline = rt::deadline_after(clock.now(), kAlphaxivPageTimeout + kAlphaxivPageJobGrace);
        for (auto& result : results) {
            auto const now = clock.now();
            // Once the deadline has passed the wait is zero rather than a negative duration.
            auto page = result.wait_for(deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero(),
                clock);
            if (page && page->second)
                pages.insert_or_assign(std::move(page->first), std::move(*page->second));
        }
    }
    return pages;
}

std::vector<discovery::FeedItem> enrich_alphaxiv_entries(AlphaxivEnrichmentContext const& context,
    std::vector<AlphaxivEntry> entries)
{
    std::vector<std::string> arxiv_ids;
    std::vector<std::string> page_ids;
    for (auto const& entry : entries)
        (is_arxiv_style_id(entry.id) ? arxiv_ids : page_ids).push_back(entry.id);

    // The page batches run on a job of their own while this thread asks
    // arXiv, which may first wait for its pace.
    std::optional<rt::OneShotReceiver<AlphaxivPageMap>> pages_result;
    AlphaxivPageMap pages;
    // A separate job is worth its pool thread only when both kinds of id are present; with pages
    // alone, the batches run on this thread.
    if (!page_ids.empty() && !arxiv_ids.empty()) {
        auto [sender, receiver] = rt::oneshot<AlphaxivPageMap>();
        context.runtime.spawn_blocking([shared = std::make_shared<AlphaxivEnrichmentContext const>(context),
                                           ids = page_ids, sender = std::move(sender)]() mutable {
            sender.send(fetch_alphaxiv_page_metas(*shared, ids));
        });
        pages_result = std::move(receiver);
    } else if (!page_ids.empty()) {
        pages = fetch_alphaxiv_page_metas(context, page_ids);
    }
    // Without arXiv-style ids this returns an empty index at once, so no turn of the arXiv pace is
    // used up.
    auto const arxiv = lookup_arxiv_entries(context, arxiv_ids);
    if (pages_result) {
        // Rounds up to whole batches and allows one batch's time more for the job's own start:
        // five page ids give 2 batches and a limit of 3 × 20 = 60 s, counted from the end of the
        // arXiv lookup. If it runs out, `pages` stays empty and the entries keep their own fields.
        auto const batches = (page_ids.size() + kAlphaxivPageBatchSize - 1) / kAlphaxivPageBatchSize;
        auto const limit = static_cast<std::int64_t>(batches + 1) * (kAlphaxivPageTimeout + kAlphaxivPageJobGrace);
        if (auto received = pages_result->wait_for(limit, context.arxiv_pacing.clock))
            pages = std::move(*received);
    }
    return alphaxiv_feed_items(std::move(entries), arxiv, pages, context.site_base);
}

} // namespace quorval::alphaxiv
