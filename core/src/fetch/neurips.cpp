/*
 * Builds a paper's record from two files on the proceedings site: the abstract page, which must be
 * fetched and read, and a JSON metadata file, which only fills gaps and may be missing.
 * fetch_neurips_paper drives this: it builds each address from the identifier, fetches it, reads
 * the HTML, then reads and merges the JSON. The caller turns the finished page into a metadata
 * record in a separate step. Link resolving and page fetching know nothing of the page's content.
 * Apart from selectors and a regex built once, nothing is kept between calls.
 */
#include "fetch/neurips.h"

#include "base/json_write.h"
#include "base/log.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "html/dom.h"
#include "html/selector.h"
#include "html/text_helpers.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace quorval::fetch {

namespace {

constexpr std::string_view kNeuripsLogTarget = "orvantis_core::fetch::neurips";
// 16 shifted by 20 bits is 16,777,216 bytes. The error text in get_proceedings_page spells the
// limit out as "16 MiB", so the two must change together.
constexpr std::uint64_t kProceedingsPageMaxBytes = 16u << 20;

// Turns an empty value into an absent one, so that the later tests for a missing PDF link, page
// range or abstract see a gap and use their fallback.
std::optional<std::string> neurips_non_empty_text(std::string value)
{
    if (value.empty())
        return std::nullopt;
    return value;
}

// "Doe, Jane" is "Jane Doe"; anything else ("Doe, Jane, Jr.", "Doe,") stays.
std::optional<std::string> neurips_swapped_author(std::string_view author)
{
    auto const comma = author.find(',');
    if (comma == std::string_view::npos || author.find(',', comma + 1) != std::string_view::npos)
        return std::nullopt;
    auto const family = trim_unicode_white_space(author.substr(0, comma));
    auto const given = trim_unicode_white_space(author.substr(comma + 1));
    if (family.empty() || given.empty())
        return std::nullopt;
    return std::string(given) + " " + std::string(family);
}

// Page numbers may be JSON strings or numbers: 7 and " 7 " both give "7". Null, booleans, arrays
// and objects give an empty text, which neurips_pages_text treats as no page.
std::string neurips_json_value_text(nlohmann::json const& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::string:
        return std::string(trim_unicode_white_space(value.get_ref<std::string const&>()));
    case nlohmann::json::value_t::number_integer:
        return std::to_string(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
        return json::float_text(value.get<double>());
    default:
        return {};
    }
}

// The type is tested before the read, because get<std::string> throws on any other type. The text
// comes back untrimmed; the merge and neurips_author_name trim it.
std::optional<std::string> neurips_json_string(nlohmann::json const& object, char const* name)
{
    auto const it = object.find(name);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// Removes "." and ".." segments from the path of an absolute address, as a
// browser does before it requests a resolved link.
std::string page_link_without_dot_segments(std::string_view origin, std::string_view path_and_rest)
{
    // Dots are removed from the path alone; a query or fragment is added back at the end byte for
    // byte, even if it holds "/../".
    auto const path_end = path_and_rest.find_first_of("?#");
    auto const path = path_and_rest.substr(0, path_end);
    std::vector<std::string_view> kept;
    bool trailing_slash = false;
    std::size_t start = 1; // The path starts with "/".
    // With "<=" a path that ends in "/" yields one last empty segment, which keeps its slash:
    // "/a/" gives "a" and "", joined again as "/a/".
    while (start <= path.size()) {
        auto const slash = path.find('/', start);
        auto const segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // A final "." or ".." names a directory, so the result must end in "/": "/a/b/.." becomes
        // "/a/", not "/a".
        trailing_slash = slash == std::string_view::npos && (segment == "." || segment == "..");
        if (segment == "..") {
            // A ".." above the root is dropped, so "/../x" becomes "/x".
            if (!kept.empty())
                kept.pop_back();
        } else if (segment != ".") {
            kept.push_back(segment);
        }
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    std::string out(origin);
    for (auto const segment : kept) {
        out += '/';
        out += segment;
    }
    // The path is empty when the page address has a query straight after its host. For "?q=1" and
    // the link "#a", the rest is "?q=1#a", and the slash added here makes it "/?q=1#a".
    if (trailing_slash || kept.empty())
        out += '/';
    if (path_end != std::string_view::npos)
        out += path_and_rest.substr(path_end);
    return out;
}

bool page_link_is_http(std::string_view url, std::size_t colon)
{
    auto const scheme = text::ascii_lower(url.substr(0, colon));
    return scheme == "http" || scheme == "https";
}

// The scheme of a link, when it has one: a letter, then letters, digits,
// "+", "-" or ".", then ":".
std::optional<std::size_t> page_link_scheme_colon(std::string_view link)
{
    // The cast matters: isalpha and isalnum are undefined for negative values, which a plain char
    // can hold for bytes outside ASCII.
    if (link.empty() || !std::isalpha(static_cast<unsigned char>(link.front())))
        return std::nullopt;
    for (std::size_t i = 1; i < link.size(); ++i) {
        auto const c = static_cast<unsigned char>(link[i]);
        if (c == ':')
            return i;
        // The first character that no scheme may hold ends the search, so "papers/a:b" stops at
        // "/" and is a relative link despite its colon.
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

// Handles a link by its form: absolute links return early, then "//host" links take the page's
// scheme, and the rest is built as a path on the page's origin and freed of dot segments.
std::optional<std::string> resolve_page_link(std::string_view page_url, std::string_view link)
{
    link = trim_unicode_white_space(link);
    if (link.empty())
        return std::nullopt;
    // "https:/x" and "http:x" are left out as well: browsers guess what they
    // mean, and a guess is no address to fetch.
    if (auto const colon = page_link_scheme_colon(link)) {
        if (!page_link_is_http(link, *colon) || link.substr(*colon + 1, 2) != "//")
            return std::nullopt;
        return std::string(link);
    }

    // Only a link without a scheme needs the page's address, so an absolute link has already been
    // returned whatever page_url holds. From here on page_url must itself be http or https.
    auto const base_colon = page_link_scheme_colon(page_url);
    if (!base_colon || !page_link_is_http(page_url, *base_colon) || page_url.substr(*base_colon).substr(0, 3) != "://")
        return std::nullopt;
    if (link.starts_with("//"))
        return std::string(page_url.substr(0, *base_colon + 1)) + std::string(link);

    // The host starts three bytes after the colon, past "://". Searching from there keeps those
    // slashes from being taken for the start of the path.
    auto const authority_end = page_url.find_first_of("/?#", *base_colon + 3);
    auto const origin = page_url.substr(0, authority_end);
    auto const base_rest = authority_end == std::string_view::npos ? std::string_view() : page_url.substr(authority_end);
    auto const base_without_fragment = base_rest.substr(0, base_rest.find('#'));
    auto base_path = base_rest.substr(0, base_rest.find_first_of("?#"));
    // An address that ends at its host has the root as its path. This also ensures that the
    // rfind('/') below finds a slash.
    if (base_path.empty())
        base_path = "/";

    // On the page "/paper/2020/hash/x.html?v=1", "../file/y.pdf" replaces the last segment and
    // gives "/paper/2020/hash/../file/y.pdf", later reduced to "/paper/2020/file/y.pdf". A "?v=2"
    // link keeps the path but drops the old query, while "#top" keeps both path and query.
    std::string rest;
    if (link.starts_with('/'))
        rest = link;
    else if (link.starts_with('?'))
        rest = std::string(base_path) + std::string(link);
    else if (link.starts_with('#'))
        rest = std::string(base_without_fragment.empty() ? "/" : base_without_fragment) + std::string(link);
    else
        rest = std::string(base_path.substr(0, base_path.rfind('/') + 1)) + std::string(link);
    return page_link_without_dot_segments(origin, rest);
}

std::expected<std::string, FetchError> get_proceedings_page(net::HttpClient const& client, std::string const& url)
{
    net::HttpRequest request;
    request.url = url;
    request.max_body_bytes = kProceedingsPageMaxBytes;
    auto response = client.send(request);
    if (!response) {
        if (response.error().kind == net::HttpErrorKind::TooLarge)
            return std::unexpected(FetchError { FetchErrorKind::Network, "The page at " + url + " is larger than 16 MiB." });
        return std::unexpected(FetchError { FetchErrorKind::Network, "Could not fetch " + url + ": " + response.error().message });
    }
    // The statuses with a meaning of their own are tested before the general check, which would
    // report them as plain network errors.
    if (response->status == 404)
        return std::unexpected(FetchError { FetchErrorKind::NotFound, "No page at " + url + " (HTTP 404)." });
    if (response->status == 429)
        return std::unexpected(FetchError { FetchErrorKind::RateLimited,
            "The site refused " + url + " for too many requests (HTTP 429). Try again later." });
    if (!response->is_success())
        return std::unexpected(FetchError { FetchErrorKind::Network,
            url + " answered HTTP " + std::to_string(response->status) + "." });
    return std::move(response->body);
}

Result<NeuripsPage> scrape_neurips_page(
    std::string_view html, records::NeuripsIdentifier const& identifier, std::string_view page_url)
{
    // The selectors are built on the first call and reused by later ones; the language makes this
    // initialisation happen once even when threads call together.
    static html::Selector const kMetaSelector("neurips-meta", "meta[name]");
    static html::Selector const kVenueSelector("neurips-venue", "p.paper-meta a");
    static html::Selector const kSectionSelector("neurips-section", "section.paper-section");
    static html::Selector const kLabelSelector("neurips-label", ".section-label");
    static html::Selector const kParagraphSelector("neurips-paragraph", "p");

    auto const document = html::Document::parse(html);
    std::optional<std::string> title;
    std::vector<std::string> authors;
    std::string volume;
    std::string journal_title;
    std::optional<std::string> pdf_url, first_page, last_page, published;
    for (auto const* meta : html::select(kMetaSelector, document.root())) {
        auto const content = meta->attribute("content");
        if (!content)
            continue;
        // The selector matches only elements that have a name attribute, so this dereference needs
        // no test. The content attribute has no such promise and is tested above.
        auto const name = *meta->attribute("name");
        std::string value(trim_unicode_white_space(*content));
        // When a single-valued tag repeats, the last one with a content attribute wins. Author
        // tags add up instead, in the order they are selected.
        if (name == "citation_title") {
            title = std::move(value);
        } else if (name == "citation_author") {
            if (value.empty())
                continue;
            auto swapped = neurips_swapped_author(value);
            authors.push_back(swapped ? std::move(*swapped) : std::move(value));
        } else if (name == "citation_volume") {
            volume = std::move(value);
        } else if (name == "citation_journal_title") {
            journal_title = std::move(value);
        } else if (name == "citation_pdf_url") {
            pdf_url = neurips_non_empty_text(std::move(value));
        } else if (name == "citation_firstpage") {
            first_page = neurips_non_empty_text(std::move(value));
        } else if (name == "citation_lastpage") {
            last_page = neurips_non_empty_text(std::move(value));
        } else if (name == "citation_publication_date") {
            published = neurips_non_empty_text(std::move(value));
        }
    }
    if (!title || title->empty())
        return std::unexpected("NeurIPS landing page had no citation_title meta tag (" + std::string(page_url) + ")");

    NeuripsPage page;
    page.title = std::move(*title);
    page.authors = std::move(authors);
    page.page_url = page_url;
    page.published = std::move(published);

    // Only the first link counts: later ones on these pages are the
    // proceedings' other pages, not the venue.
    if (auto const* link = html::select_first(kVenueSelector, document.root())) {
        if (auto venue = html::normalized_text(*link); !venue.empty())
            page.venue = std::move(venue);
    }
    // The journal title stands in when the page has no venue link or an empty one, with the volume
    // added if known: "Proceedings" and "33" give "Proceedings 33". A volume alone sets no venue.
    if (!page.venue && !journal_title.empty())
        page.venue = volume.empty() ? journal_title : journal_title + " " + volume;

    for (auto const* section : html::select(kSectionSelector, document.root())) {
        auto const* label = html::select_first(kLabelSelector, *section);
        if (!label)
            continue;
        auto const label_text = html::text_content(*label);
        if (!text::equal_ignoring_ascii_case(trim_unicode_white_space(label_text), "abstract"))
            continue;
        // A space between paragraphs keeps the last word of one from running into the first word
        // of the next. Extra white space is collapsed by clean_abstract_text.
        std::string joined;
        for (auto const* paragraph : html::select(kParagraphSelector, *section)) {
            if (!joined.empty())
                joined += ' ';
            joined += html::text_content(*paragraph);
        }
        page.abstract = neurips_non_empty_text(clean_abstract_text(joined));
        // The first section labelled as the abstract decides, even if its text is empty; the
        // abstract then stays absent and the metadata file may supply it.
        break;
    }

    page.pages = neurips_pages_text(first_page, last_page);
    std::optional<std::string> resolved_pdf;
    // A link that cannot be resolved, such as one with an "ftp" scheme, is treated like a missing
    // one: the address is built from the identifier.
    if (pdf_url)
        resolved_pdf = resolve_page_link(page_url, *pdf_url);
    page.pdf_url = resolved_pdf ? std::move(*resolved_pdf) : neurips_file_url(identifier, "file", "Paper", "pdf");
    return page;
}

// Joins the parts without escaping them. With the year "2022", the segment "hash", the hash
// "ab12", the kind "Abstract" and the suffix "Conference", the address ends in
// "/2022/hash/ab12-Abstract-Conference.html"; without a suffix its dash goes too.
std::string neurips_file_url(records::NeuripsIdentifier const& identifier, std::string_view segment,
    std::string_view kind, std::string_view extension)
{
    std::string url = "https://" + identifier.host + "/" + identifier.layout + "/" + identifier.year + "/";
    url += segment;
    url += "/" + identifier.hash + "-";
    url += kind;
    if (identifier.suffix) {
        url += "-";
        url += *identifier.suffix;
    }
    url += ".";
    url += extension;
    return url;
}

Result<MetadataJson> parse_neurips_metadata_json(std::string_view json)
{
    // With exceptions off, malformed text parses to a discarded value, which is not an object
    // either, so the one test below covers both bad JSON and a wrong top-level type.
    auto const value = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object())
        return std::unexpected(std::string("The NeurIPS metadata file is not a JSON object."));
    MetadataJson record;
    record.title = neurips_json_string(value, "title");
    record.abstract = neurips_json_string(value, "abstract");
    if (auto const it = value.find("authors"); it != value.end() && it->is_array()) {
        record.authors.emplace();
        for (auto const& entry : *it) {
            MetaAuthor author;
            // An entry that is not an object still adds an author with no names;
            // neurips_author_name gives nullopt for it and the merge leaves it out.
            if (entry.is_object()) {
                author.given_name = neurips_json_string(entry, "given_name");
                author.family_name = neurips_json_string(entry, "family_name");
            }
            record.authors->push_back(std::move(author));
        }
    }
    if (auto const it = value.find("page_first"); it != value.end())
        record.page_first = neurips_json_value_text(*it);
    if (auto const it = value.find("page_last"); it != value.end())
        record.page_last = neurips_json_value_text(*it);
    return record;
}

void merge_neurips_metadata_json(NeuripsPage& page, MetadataJson const& json)
{
    if (json.authors) {
        std::vector<std::string> names;
        for (auto const& author : *json.authors) {
            if (auto name = neurips_author_name(author))
                names.push_back(std::move(*name));
        }
        // The file's authors replace the page's list as a whole, but only when at least one has a
        // name; an empty or nameless list leaves the page's authors in place.
        if (!names.empty())
            page.authors = std::move(names);
    }
    if (page.title.empty() && json.title) {
        if (auto const title = trim_unicode_white_space(*json.title); !title.empty())
            page.title = title;
    }
    if (!page.abstract && json.abstract) {
        if (auto const abstract = trim_unicode_white_space(*json.abstract); !abstract.empty())
            page.abstract = std::string(abstract);
    }
    // The page range comes whole from one source: if the page gave only a first page, its "p. 7"
    // stays and is not combined with the file's last page.
    if (!page.pages)
        page.pages = neurips_pages_text(json.page_first, json.page_last);
}

records::PaperMetadata neurips_page_to_metadata(NeuripsPage const& page, std::string_view paper_id)
{
    records::PaperMetadata metadata;
    metadata.id = std::string(paper_id);
    metadata.title = page.title;
    metadata.authors = page.authors;
    metadata.abstract = page.abstract;
    metadata.published = page.published;
    metadata.venue = page.venue;
    metadata.pdf_url = page.pdf_url;
    metadata.url = page.page_url;
    metadata.journal_ref = page.pages;
    return metadata;
}

// A blank page number counts as absent, which covers the empty text that neurips_json_value_text
// returns for unsuitable values: "7" and "" give "p. 7".
std::optional<std::string> neurips_pages_text(std::optional<std::string_view> first, std::optional<std::string_view> last)
{
    auto const first_page = first ? trim_unicode_white_space(*first) : std::string_view();
    auto const last_page = last ? trim_unicode_white_space(*last) : std::string_view();
    if (!first_page.empty() && !last_page.empty())
        return "pp. " + std::string(first_page) + "-" + std::string(last_page);
    if (!first_page.empty())
        return "p. " + std::string(first_page);
    if (!last_page.empty())
        return "p. " + std::string(last_page);
    return std::nullopt;
}

std::optional<std::string> neurips_author_name(MetaAuthor const& author)
{
    auto const given = author.given_name ? trim_unicode_white_space(*author.given_name) : std::string_view();
    auto const family = author.family_name ? trim_unicode_white_space(*author.family_name) : std::string_view();
    if (!given.empty() && !family.empty())
        return std::string(given) + " " + std::string(family);
    if (!given.empty())
        return std::string(given);
    if (!family.empty())
        return std::string(family);
    return std::nullopt;
}

std::string clean_abstract_text(std::string_view text)
{
    static Regex const kCidRegex("CID_RE", R"(\(cid:\d+\))");
    std::string cleaned;
    std::size_t kept_from = 0;
    // Copies the text between matches and skips the matches themselves: in "a(cid:12)b" the match
    // spans bytes 1 to 9, so "a" and "b" are kept and give "ab".
    for (auto const& match : kCidRegex.find_all(text)) {
        cleaned += text.substr(kept_from, match.begin() - kept_from);
        kept_from = match.end();
    }
    cleaned += text.substr(kept_from);
    // White space is collapsed last, because removing a mark from "a (cid:3) b" leaves two spaces
    // side by side.
    return collapse_unicode_white_space(cleaned);
}

std::expected<NeuripsPage, FetchError> fetch_neurips_paper(
    net::HttpClient const& client, records::NeuripsIdentifier const& identifier)
{
    auto const page_url = neurips_file_url(identifier, "hash", "Abstract", "html");
    auto const body = QV_TRY(get_proceedings_page(client, page_url));
    auto page = scrape_neurips_page(body, identifier, page_url);
    if (!page)
        return std::unexpected(FetchError::from_core_error(std::move(page).error()));

    // From here on no failure reaches the caller: whether the file cannot be fetched or cannot be
    // read, the reason is logged at debug level and the page is returned as scraped.
    auto const json_url = neurips_file_url(identifier, "file", "Metadata", "json");
    auto const json = get_proceedings_page(client, json_url);
    if (!json) {
        log::debug(kNeuripsLogTarget, "neurips metadata json not fetched", { { "url", json_url }, { "error", json.error().message } });
        return std::move(*page);
    }
    auto const metadata = parse_neurips_metadata_json(*json);
    if (!metadata) {
        log::debug(kNeuripsLogTarget, "neurips metadata json not read", { { "url", json_url }, { "error", metadata.error() } });
        return std::move(*page);
    }
    merge_neurips_metadata_json(*page, *metadata);
    return std::move(*page);
}

} // namespace quorval::fetch
