/*
 * Turns answers about arXiv, Hugging Face, Europe PMC and Hacker News papers into feed items, and
 * builds the query texts and date windows that select them. The JSON readers check the kind of a
 * member before using it, so a malformed record is skipped or loses a field while the rest of the
 * list survives. Hacker News takes two steps: parse_hn_hit picks, merges and ranks the stories,
 * then hn_feed_item joins one story with arXiv metadata from an index the caller supplies. The
 * functions share no mutable state; the order that matters is cleaning keywords before they are
 * put into a query.
 */
#include "discovery/feed_sources.h"

#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "records/identifiers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

namespace quorval::discovery {

namespace {

// Both limits count kept terms: a blank or repeated keyword or a malformed category uses up no
// place. Repeated categories are not merged and do count.
constexpr std::size_t kFeedKeywordLimit = 8;
constexpr std::size_t kFeedArxivCategoryLimit = 8;

// Tags that leave a space behind when stripped, so that words on either side do not run together:
// "One<br>Two" becomes "One Two", while "H<sub>2</sub>O" becomes "H2O". Names are compared in
// lower case.
constexpr std::array<std::string_view, 14> kFeedBlockTags = { "p", "br", "li", "ul", "ol", "h1", "h2", "h3", "h4",
    "h5", "h6", "div", "title", "section" };

// Replaces in one pass from left to right and does not look again at text it has inserted. `from`
// must not be empty, or the search position would never advance.
void feed_replace_all(std::string& text, std::string_view from, std::string_view to)
{
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start);
        out.append(to);
        start = at + from.size();
    }
    // A match moves start past at least one byte, so 0 means nothing was found and the text can
    // stay as it is.
    if (start == 0)
        return;
    out.append(text, start);
    text = std::move(out);
}

// The name a closed tag's buffer gives: leading slashes dropped, up to white
// space or "/", ASCII-lower-cased.
std::string feed_tag_name(std::string_view buffer)
{
    auto const first = buffer.find_first_not_of('/');
    if (first == std::string_view::npos)
        return {};
    buffer.remove_prefix(first);
    std::size_t end = 0;
    for (std::size_t i = 0; i < buffer.size();) {
        char32_t const c = next_code_point(buffer, i);
        if (c == U'/' || is_unicode_white_space(c))
            break;
        // next_code_point has already moved i past c, so end lies on a character boundary just
        // after the last kept character: "br/" gives "br".
        end = i;
    }
    return text::ascii_lower(buffer.substr(0, end));
}

// Expects a name as feed_tag_name returns it; the comparison is exact.
bool feed_block_tag(std::string_view name)
{
    return std::find(kFeedBlockTags.begin(), kFeedBlockTags.end(), name) != kFeedBlockTags.end();
}

// Letters and numbers as Unicode's Alphabetic property and number categories
// define them.
bool feed_keyword_char(char32_t c)
{
    auto const code = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC))
        return true;
    auto const type = u_charType(code);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Null means that the key is absent or that `object` is no object; a key holding JSON null still
// gives a pointer. Callers that fall back to another place rely on that difference. The pointer
// borrows from `object` and must not outlive it.
Json const* feed_member(Json const& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto const it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Borrows the text without copying it; a member of another kind counts as absent.
std::string const* feed_text_member(Json const& object, std::string_view key)
{
    auto const* member = feed_member(object, key);
    return member && member->is_string() ? &member->get_ref<std::string const&>() : nullptr;
}

// Accepts a null pointer so that a feed_member lookup can be passed straight in. Blank text counts
// as no value, which keeps empty strings out of the items.
std::optional<std::string> feed_collapsed(Json const* value)
{
    if (!value || !value->is_string())
        return std::nullopt;
    auto collapsed = collapse_unicode_white_space(value->get_ref<std::string const&>());
    if (collapsed.empty())
        return std::nullopt;
    return collapsed;
}

std::optional<std::uint32_t> feed_count(Json const* value)
{
    return value ? json_count(*value) : std::nullopt;
}

// A link of a paper's own: a text longer than three bytes beginning "http".
std::optional<std::string> hf_feed_link(Json const* value)
{
    if (!value || !value->is_string())
        return std::nullopt;
    auto const& text = value->get_ref<std::string const&>();
    if (text.size() > 3 && text.starts_with("http"))
        return text;
    return std::nullopt;
}

// Entries that fail hf_image_url, such as a video file, are passed over, and the search goes on to
// the next one.
std::optional<std::string> hf_feed_first_image(Json const* media)
{
    if (!media || !media->is_array())
        return std::nullopt;
    for (auto const& value : *media) {
        if (hf_image_url(value))
            return value.get<std::string>();
    }
    return std::nullopt;
}

// A missing member, one that is not text and a blank one all give the empty string, so callers
// need only one test.
std::string europepmc_feed_trimmed_text(Json const& object, std::string_view key)
{
    auto const* text = feed_text_member(object, key);
    return text ? std::string(trim_unicode_white_space(*text)) : std::string();
}

bool hn_feed_host_is_arxiv(std::string_view host)
{
    while (host.starts_with("www."))
        host.remove_prefix(4);
    if (host == kArxivDomain)
        return true;
    // The 7 is the length of "export.". With the size fixed, the prefix and the domain must meet
    // exactly, so no further label can stand between them.
    return host.size() == kArxivDomain.size() + 7 && host.starts_with("export.") && host.ends_with(kArxivDomain);
}

} // namespace

// ---------------------------------------------------------------------------
// Text

std::string strip_feed_html(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::string tag;
    bool in_tag = false;
    // Going byte by byte is sound for UTF-8, because "<" and ">" never occur inside a multi-byte
    // character. What follows a "<" is collected as a tag until the next ">"; if none comes, that
    // text does not reach the output.
    for (char const c : text) {
        if (!in_tag) {
            if (c == '<') {
                in_tag = true;
                tag.clear();
            } else {
                out.push_back(c);
            }
        } else if (c == '>') {
            in_tag = false;
            if (feed_block_tag(feed_tag_name(tag)))
                out.push_back(' ');
        } else {
            tag.push_back(c);
        }
    }
    // Entities after tags, so escaped markup stays text; &amp; last, so a
    // doubly escaped entity comes out escaped once.
    feed_replace_all(out, "&lt;", "<");
    feed_replace_all(out, "&gt;", ">");
    feed_replace_all(out, "&quot;", "\"");
    feed_replace_all(out, "&#39;", "'");
    // For example "&amp;lt;" holds no "&lt;" for the earlier passes to find and becomes "&lt;"
    // here. Run first, this step would let the next one turn it into "<".
    feed_replace_all(out, "&amp;", "&");
    return out;
}

// Reduces keywords to words that can stand inside a quoted phrase: characters other than letters,
// numbers and hyphens become spaces, so a quote in the input cannot end the phrase early. `"graph"
// (neural)` becomes `graph neural`.
std::vector<std::string> normalize_feed_keywords(std::span<std::string const> keywords)
{
    std::vector<std::string> out;
    for (auto const& keyword : keywords) {
        if (out.size() >= kFeedKeywordLimit)
            break;
        std::string spaced;
        spaced.reserve(keyword.size());
        for (std::size_t i = 0; i < keyword.size();) {
            std::size_t const start = i;
            char32_t const c = next_code_point(keyword, i);
            // Copies the original bytes from start to i, so a kept character needs no encoding
            // again.
            if (c == U'-' || feed_keyword_char(c))
                spaced.append(keyword, start, i - start);
            else
                spaced.push_back(' ');
        }
        auto words = collapse_unicode_white_space(spaced);
        if (words.empty())
            continue;
        // The first spelling wins, and only ASCII case is ignored: "LLM" followed by "llm" keeps
        // "LLM".
        auto const repeated = std::any_of(out.begin(), out.end(),
            [&](std::string const& kept) { return text::equal_ignoring_ascii_case(kept, words); });
        if (!repeated)
            out.push_back(std::move(words));
    }
    return out;
}

// ---------------------------------------------------------------------------
// arXiv new submissions

bool is_arxiv_category(std::string_view text)
{
    // Accepts 1 to 24 bytes beginning with a lower-case letter: "cs.LG" and "hep-th" pass, "CS.LG"
    // does not. The allowed characters include no space, quote or bracket, which lets
    // arxiv_new_query insert the name unquoted.
    if (text.empty() || text.size() > 24 || text.front() < 'a' || text.front() > 'z')
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

std::optional<std::string> or_group(std::span<std::string const> terms)
{
    if (terms.empty())
        return std::nullopt;
    if (terms.size() == 1)
        return terms.front();
    // The brackets hold the alternatives together once the group is joined to another with AND; a
    // single term needs none.
    std::string out = "(";
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i > 0)
            out += " OR ";
        out += terms[i];
    }
    out += ")";
    return out;
}

// Joins the two groups with AND, uses one alone when the other is empty, and gives nothing when no
// term is left. Categories cs.LG and cs.CL with the keyword "graph neural" give `(cat:cs.LG OR
// cat:cs.CL) AND all:"graph neural"`.
std::optional<std::string> arxiv_new_query(std::span<std::string const> categories,
    std::span<std::string const> keywords)
{
    std::vector<std::string> category_terms;
    for (auto const& category : categories) {
        if (category_terms.size() >= kFeedArxivCategoryLimit)
            break;
        auto const name = trim_unicode_white_space(category);
        if (is_arxiv_category(name))
            category_terms.push_back("cat:" + std::string(name));
    }
    std::vector<std::string> keyword_terms;
    for (auto const& keyword : normalize_feed_keywords(keywords))
        keyword_terms.push_back("all:\"" + keyword + "\"");
    auto category_part = or_group(category_terms);
    auto keyword_part = or_group(keyword_terms);
    if (category_part && keyword_part)
        return *category_part + " AND " + *keyword_part;
    if (category_part)
        return category_part;
    return keyword_part;
}

// Takes the entries by value so that hits and categories can be moved out. Count and order stay as
// given: an entry without a date is kept, only without a published day.
std::vector<FeedItem> arxiv_entries_to_feed_items(std::vector<ArxivAtomEntry> entries)
{
    std::vector<FeedItem> items;
    items.reserve(entries.size());
    for (auto& entry : entries) {
        FeedItem item;
        item.hit = std::move(entry.hit);
        item.categories = std::move(entry.categories);
        if (entry.published)
            item.published = iso_date_prefix(*entry.published);
        items.push_back(std::move(item));
    }
    return items;
}

// ---------------------------------------------------------------------------
// Dates

std::string feed_date_text(std::chrono::year_month_day day)
{
    // Zero padding makes 7 January 2024 "2024-01-07", the form that the date windows and the
    // Europe PMC range use.
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
        static_cast<unsigned>(day.day()));
}

std::string iso_week_text(std::chrono::sys_days day)
{
    using namespace std::chrono;
    // The week belongs to the year of its Thursday; weeks run Monday to Sunday.
    auto const weekday_number = static_cast<int>(weekday(day).iso_encoding());
    // Wednesday 17 January 2024 has number 3, so its Thursday is the 18th, 17 days after 1
    // January, and 17 / 7 + 1 gives 2024-W03. Near New Year the year can differ from the day's
    // own: Monday 30 December 2024 moves to Thursday 2 January 2025 and gives 2025-W01.
    auto const thursday = day + days(4 - weekday_number);
    auto const year = year_month_day(thursday).year();
    auto const week = (thursday - sys_days(year / January / 1)).count() / 7 + 1;
    return fmt::format("{}-W{:02}", static_cast<int>(year), week);
}

std::chrono::year_month_day utc_day(std::chrono::system_clock::time_point time)
{
    // floor rather than a truncating cast, so that a time before 1970 also falls on its own day.
    // The day is in UTC whatever the local time zone is.
    return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(time));
}

// ---------------------------------------------------------------------------
// Hugging Face daily papers

std::string_view hf_period_name(HfPeriod period)
{
    switch (period) {
    case HfPeriod::Trending:
        return "Trending";
    case HfPeriod::Today:
        return "Today";
    case HfPeriod::Week:
        return "Week";
    case HfPeriod::Month:
        return "Month";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "Trending";
}

// Gives the current window first and the one before it second, each as a parameter name and value;
// Trending has no window. For 2024-01-01, Today gives 2024-01-01 and 2023-12-31, Week gives
// 2024-W01 and 2023-W52, and Month gives 2024-01 and 2023-12.
std::optional<HfWindows> hf_period_query(HfPeriod period, std::chrono::year_month_day today)
{
    using namespace std::chrono;
    // Counting in days lets the subtractions below cross month and year ends.
    sys_days const day(today);
    switch (period) {
    case HfPeriod::Trending:
        return std::nullopt;
    case HfPeriod::Today:
        return HfWindows { { "date", feed_date_text(today) },
            { "date", feed_date_text(year_month_day(day - days(1))) } };
    case HfPeriod::Week:
        return HfWindows { { "week", iso_week_text(day) }, { "week", iso_week_text(day - days(7)) } };
    case HfPeriod::Month: {
        // Steps back on year and month alone. With the day kept, a month before 31 March would be
        // 31 February, which is no date.
        auto const month = today.year() / today.month();
        auto const before = month - months(1);
        return HfWindows { { "month",
                               fmt::format("{:04}-{:02}", static_cast<int>(month.year()),
                                   static_cast<unsigned>(month.month())) },
            { "month",
                fmt::format("{:04}-{:02}", static_cast<int>(before.year()), static_cast<unsigned>(before.month())) } };
    }
    }
    return std::nullopt;
}

bool hf_image_url(Json const& value)
{
    if (!value.is_string())
        return false;
    std::string_view const text = value.get_ref<std::string const&>();
    if (text.size() < 8 || !text.starts_with("https://"))
        return false;
    // The query and fragment are cut off before the ending is tested, and case is ignored:
    // "photo.PNG?w=64" is judged as "photo.png". Only the path counts, so an image name inside a
    // query does not pass.
    auto const path = text::ascii_lower(text.substr(0, text.find_first_of("?#")));
    if (path.size() < 4)
        return false;
    if (path.ends_with(".png") || path.ends_with(".jpg") || path.ends_with(".gif"))
        return true;
    return path.size() >= 5 && (path.ends_with(".jpeg") || path.ends_with(".webp"));
}

std::vector<std::string> hf_author_names(Json const& authors)
{
    std::vector<std::string> names;
    if (!authors.is_array())
        return names;
    // Authors that are no objects or have no usable name are left out; the others keep their
    // order.
    for (auto const& author : authors) {
        if (auto name = feed_collapsed(feed_member(author, "name")))
            names.push_back(std::move(*name));
    }
    return names;
}

// Reads one list element, which wraps the paper in "paper" and carries some fields beside it. Only
// an object there, a recognisable arXiv id and a title that is not blank are required; other
// fields that are missing or of the wrong kind stay empty.
std::optional<FeedItem> parse_hf_daily_paper(Json const& element)
{
    auto const* paper = feed_member(element, "paper");
    if (!paper || !paper->is_object())
        return std::nullopt;
    auto const* id_text = feed_text_member(*paper, "id");
    if (!id_text)
        return std::nullopt;
    auto const id = records::extract_arxiv_id(*id_text);
    if (!id)
        return std::nullopt;

    // The paper's own value wins whenever it has the key, even when it is
    // not a text.
    auto const* title_value = feed_member(*paper, "title");
    if (!title_value)
        title_value = feed_member(element, "title");
    auto title = feed_collapsed(title_value);
    if (!title)
        return std::nullopt;

    std::vector<std::string> authors;
    if (auto const* list = feed_member(*paper, "authors"); list && list->is_array())
        authors = hf_author_names(*list);

    // The same precedence as for the title, but a missing or blank summary only leaves the
    // abstract out and does not reject the paper.
    auto const* summary_value = feed_member(*paper, "summary");
    if (!summary_value)
        summary_value = feed_member(element, "summary");

    FeedItem item;
    item.hit = arxiv_hit_from_id(*id, std::move(*title), std::move(authors), feed_collapsed(summary_value),
        "huggingface");
    if (auto const* published = feed_text_member(*paper, "publishedAt"))
        item.published = iso_date_prefix(*published);
    // Upvotes and stars belong to the paper, while the number of comments stands on the
    // surrounding element.
    item.upvotes = feed_count(feed_member(*paper, "upvotes"));
    item.comments = feed_count(feed_member(element, "numComments"));
    item.github_stars = feed_count(feed_member(*paper, "githubStars"));
    item.github_url = hf_feed_link(feed_member(*paper, "githubRepo"));
    item.project_url = hf_feed_link(feed_member(*paper, "projectPage"));
    item.tldr = feed_collapsed(feed_member(*paper, "ai_summary"));
    item.discussion_url = std::string(kHuggingFacePaperPrefix) + *id;
    // Images are tried in order: the element's media, the paper's media, then the thumbnail.
    item.image_url = hf_feed_first_image(feed_member(element, "mediaUrls"));
    if (!item.image_url)
        item.image_url = hf_feed_first_image(feed_member(*paper, "mediaUrls"));
    if (!item.image_url) {
        auto const* thumbnail = feed_text_member(element, "thumbnail");
        // A thumbnail needs only the https scheme, not an image ending, so a picture served from a
        // path without an extension is accepted here though hf_image_url would refuse it.
        if (thumbnail && thumbnail->size() >= 8 && thumbnail->starts_with("https://"))
            item.image_url = *thumbnail;
    }
    return item;
}

// An answer that is no array gives an empty list, just like an array without usable papers, so
// callers cannot tell the two apart from the result.
std::vector<FeedItem> hf_daily_paper_items(Json const& answer)
{
    std::vector<FeedItem> items;
    if (!answer.is_array())
        return items;
    for (auto const& element : answer) {
        if (auto item = parse_hf_daily_paper(element))
            items.push_back(std::move(*item));
    }
    return items;
}

// ---------------------------------------------------------------------------
// Europe PMC preprints

std::optional<std::string> europepmc_author_name(Json const& author)
{
    if (!author.is_object())
        return std::nullopt;
    auto const first = europepmc_feed_trimmed_text(author, "firstName");
    auto const last = europepmc_feed_trimmed_text(author, "lastName");
    // Both parts are needed for a joined name. With only one of them the record's fullName
    // decides, and without that the author is dropped.
    if (!first.empty() && !last.empty())
        return first + " " + last;
    auto full = europepmc_feed_trimmed_text(author, "fullName");
    if (!full.empty())
        return full;
    return std::nullopt;
}

std::vector<std::string> europepmc_author_names(Json const& authors)
{
    std::vector<std::string> names;
    if (!authors.is_array())
        return names;
    for (auto const& author : authors) {
        if (auto name = europepmc_author_name(author))
            names.push_back(std::move(*name));
    }
    return names;
}

// Keywords go between the quotes unescaped, so they must hold no quote, as normalize_feed_keywords
// ensures, and an empty list would leave empty brackets. "crispr" and "gene editing" from
// 2024-01-10 to 2024-01-17 give `("crispr" OR "gene editing") AND SRC:PPR AND
// FIRST_PDATE:[2024-01-10 TO 2024-01-17]`.
std::string europepmc_search_query(std::span<std::string const> keywords, std::string_view start,
    std::string_view today)
{
    std::string query = "(";
    for (std::size_t i = 0; i < keywords.size(); ++i) {
        if (i > 0)
            query += " OR ";
        query += "\"" + keywords[i] + "\"";
    }
    query += ") AND SRC:PPR AND FIRST_PDATE:[";
    query += start;
    query += " TO ";
    query += today;
    query += "]";
    return query;
}

std::optional<FeedItem> parse_europepmc_result(Json const& result)
{
    if (!result.is_object())
        return std::nullopt;
    auto const* title_text = feed_text_member(result, "title");
    if (!title_text)
        return std::nullopt;
    // Tags go first because block tags leave spaces that the collapse then removes. Collapsing
    // before the loop below also means that no trailing space hides a final full stop.
    auto title = collapse_unicode_white_space(strip_feed_html(*title_text));
    while (!title.empty() && title.back() == '.')
        title.pop_back();
    // Tested after the full stops are gone, so a title made only of tags, spaces or dots rejects
    // the record.
    if (title.empty())
        return std::nullopt;

    FeedItem item;
    auto& hit = item.hit;
    hit.title = std::move(title);
    hit.source = "europepmc";
    // The DOI is handled before the address, because the choice of hit.url further down depends on
    // hit.doi.
    if (auto const* doi = feed_text_member(result, "doi")) {
        auto const trimmed = trim_unicode_white_space(*doi);
        if (!trimmed.empty())
            set_doi_identity(hit, std::string(trimmed));
    }
    // feed_member copes with an authorList that is no object, and europepmc_author_names with an
    // author member that is no array, so neither needs a test here.
    if (auto const* list = feed_member(result, "authorList")) {
        if (auto const* authors = feed_member(*list, "author"))
            hit.authors = europepmc_author_names(*authors);
    }
    if (auto const* abstract = feed_text_member(result, "abstractText")) {
        auto cleaned = collapse_unicode_white_space(strip_feed_html(*abstract));
        if (!cleaned.empty())
            hit.abstract = std::move(cleaned);
    }
    if (auto const* published = feed_text_member(result, "firstPublicationDate"))
        item.published = iso_date_prefix(*published);
    if (auto const* year = feed_text_member(result, "pubYear"))
        hit.year = parse_i32(*year);
    // Falls back to the publication date when pubYear is missing or unreadable. The date is
    // YYYY-MM-DD, so its first four characters are the year: "2024-01-17" gives 2024.
    if (!hit.year && item.published)
        hit.year = parse_i32(std::string_view(*item.published).substr(0, 4));
    // The DOI's address is preferred to the preprint page built from the record id; with neither,
    // the address is left unset.
    if (hit.doi) {
        hit.url = doi_resolver_url(*hit.doi);
    } else if (auto const* id = feed_text_member(result, "id")) {
        hit.url = std::string(kEuropePmcPreprintPrefix) + *id;
    }
    if (auto const* details = feed_member(result, "bookOrReportDetails"))
        item.venue = feed_collapsed(feed_member(*details, "publisher"));
    item.citations = feed_count(feed_member(result, "citedByCount"));
    return item;
}

// Answers with an errMsg text are error answers, even when that text is empty; a value of another
// kind is ignored.
std::optional<std::string> europepmc_error_message(Json const& answer)
{
    if (auto const* message = feed_text_member(answer, "errMsg"))
        return *message;
    return std::nullopt;
}

// A missing level in resultList.result gives an empty list. An error answer therefore looks like
// one without matches unless europepmc_error_message is asked as well.
std::vector<FeedItem> europepmc_result_items(Json const& answer)
{
    std::vector<FeedItem> items;
    auto const* list = feed_member(answer, "resultList");
    auto const* results = list ? feed_member(*list, "result") : nullptr;
    if (!results || !results->is_array())
        return items;
    for (auto const& result : *results) {
        if (auto item = parse_europepmc_result(result))
            items.push_back(std::move(*item));
    }
    return items;
}

// ---------------------------------------------------------------------------
// Hacker News

std::vector<HnHit> parse_hn_hit(Json const& answer)
{
    std::vector<HnHit> kept;
    auto const* hits = feed_member(answer, "hits");
    if (!hits || !hits->is_array())
        return kept;
    // Maps a lower-cased arXiv id to its place in kept. The places stay valid because the loop
    // only appends or overwrites; the sort at the end breaks them, so the map must not be used
    // after it.
    std::unordered_map<std::string, std::size_t> by_key;
    for (auto const& story : *hits) {
        if (!story.is_object())
            continue;
        auto const* link = feed_text_member(story, "url");
        if (!link)
            continue;
        auto const url = Url::parse(*link);
        // Tests the parsed host, so a link to another site that merely mentions arXiv in its path
        // or query is dropped.
        if (!url || !url->host || !hn_feed_host_is_arxiv(*url->host))
            continue;
        // Only pages of a single paper count; arXiv listings, searches and help pages are left
        // out.
        if (!url->path.starts_with("/abs/") && !url->path.starts_with("/pdf/") && !url->path.starts_with("/html/"))
            continue;
        auto id = records::extract_arxiv_id(*link);
        if (!id)
            continue;
        auto const* object_id = feed_text_member(story, "objectID");
        if (!object_id)
            continue;
        HnHit hit;
        hit.arxiv_id = std::move(*id);
        if (auto const* title = feed_text_member(story, "title"))
            hit.title = collapse_unicode_white_space(*title);
        hit.object_id = *object_id;
        // A missing or unreadable number counts as 0, so such a story is still kept and simply
        // ranks low.
        hit.points = feed_count(feed_member(story, "points")).value_or(0);
        hit.num_comments = feed_count(feed_member(story, "num_comments")).value_or(0);

        auto key = text::unicode_lower(hit.arxiv_id);
        // Records the place the hit will take if its id is new, which is why the push_back must
        // follow directly. For an id already seen, the map is unchanged and at->second leads to
        // the kept story.
        auto const [at, inserted] = by_key.try_emplace(std::move(key), kept.size());
        if (inserted)
            kept.push_back(std::move(hit));
        else if (hit.points > kept[at->second].points)
            kept[at->second] = std::move(hit);
    }
    // More points come first, then the smaller id. The ids in kept differ from each other, so no
    // two stories compare equal.
    std::stable_sort(kept.begin(), kept.end(), [](HnHit const& a, HnHit const& b) {
        if (a.points != b.points)
            return a.points > b.points;
        return a.arxiv_id < b.arxiv_id;
    });
    return kept;
}

// The index must be keyed by unicode_lower of the arXiv id, the same form used for the lookup
// here; otherwise the story falls to the sparse branch.
FeedItem hn_feed_item(HnHit const& story, ArxivEntryIndex const& index)
{
    FeedItem item;
    if (auto const found = index.find(text::unicode_lower(story.arxiv_id)); found != index.end()) {
        // Copies the hit because the index is only borrowed, then overwrites the source so that
        // the item is credited to the feed it came from.
        item.hit = found->second.hit;
        item.hit.source = "hackernews";
        item.categories = found->second.categories;
        if (found->second.published)
            item.published = iso_date_prefix(*found->second.published);
    } else {
        // Without arXiv metadata the item still appears, with the story's title but no authors,
        // abstract, categories or date.
        item.hit = arxiv_hit_from_id(story.arxiv_id, story.title, {}, std::nullopt, "hackernews");
    }
    item.points = story.points;
    item.comments = story.num_comments;
    item.discussion_url = std::string(kHackerNewsItemPrefix) + story.object_id;
    return item;
}

} // namespace quorval::discovery
