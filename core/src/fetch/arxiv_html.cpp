/*
 * Turns the LaTeXML page of an arXiv paper into plain text and a list of references, and fetches
 * that page. fetch_arxiv_html sends the request, sorts the outcomes into "no HTML version", error
 * and page, and hands a decoded body to parse_arxiv_html. The parser collects the abstract and
 * body text, then passes each bibliography item to arxiv_html_reference, which prefers links and
 * markup and falls back to guessing from the item's text. The selectors are function-local
 * statics, built on first use and kept from then on; no other state outlives a call.
 */
#include "fetch/arxiv_html.h"

#include "base/log.h"
#include "base/text.h"
#include "base/text_encoding.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "net/service_urls.h"
#include "html/dom.h"
#include "html/selector.h"
#include "records/identifiers.h"

#include <array>
#include <string>
#include <utility>

namespace quorval::fetch {

namespace {

constexpr std::string_view kArxivHtmlLogTarget = "orvantis_core::pipeline::arxiv_html";
constexpr std::string_view kArxivHtmlSelectorName = "arxiv-html";
// Larger pages than any paper's fail the request rather than fill memory.
constexpr std::uint64_t kArxivHtmlMaxPageBytes = 16ull * 1024 * 1024;

html::Selector const& arxiv_html_selector_abstract()
{
    static html::Selector const selector(kArxivHtmlSelectorName, "div.ltx_abstract");
    return selector;
}

html::Selector const& arxiv_html_selector_paragraph()
{
    static html::Selector const selector(kArxivHtmlSelectorName, "p.ltx_p");
    return selector;
}

// Used by both arxiv_html_reference and bibblock_texts, so the two agree on what counts as a
// block.
html::Selector const& arxiv_html_selector_bibblock()
{
    static html::Selector const selector(kArxivHtmlSelectorName, "span.ltx_bibblock");
    return selector;
}

// Compares whole words of the class list, case-sensitively: "ltx_abstract" is found in "foo
// ltx_abstract" but not in "ltx_abstract_note".
bool arxiv_html_has_class_word(html::Node const& node, std::string_view word)
{
    auto const classes = node.attribute("class");
    if (!classes)
        return false;
    std::string_view rest = *classes;
    while (!rest.empty()) {
        auto const start = rest.find_first_not_of(" \t\n\f\r");
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        auto const end = rest.find_first_of(" \t\n\f\r");
        if (rest.substr(0, end) == word)
            return true;
        // The last word has no white space after it. Leaving here matters because remove_prefix
        // must not be given npos.
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end);
    }
    return false;
}

// Looks at ancestors only, not at the node's own classes. parse_arxiv_html uses it to keep
// abstract paragraphs from appearing twice and bibliography text out of the body.
bool arxiv_html_inside_abstract_or_bibliography(html::Node const& node)
{
    for (auto const* ancestor = node.parent(); ancestor; ancestor = ancestor->parent()) {
        if (ancestor->is_element()
            && (arxiv_html_has_class_word(*ancestor, "ltx_abstract")
                || arxiv_html_has_class_word(*ancestor, "ltx_bibliography")))
            return true;
    }
    return false;
}

void arxiv_html_append_block(std::string& out, html::Node const& node)
{
    out += html::normalized_text(node);
    out += "\n\n";
}

// The identifier after the first "<arxiv host>/<path>" of the href, tried
// for /abs/, /pdf/ and /html/ in turn.
std::optional<std::string> arxiv_html_link_id(std::string_view href, std::string_view lowered)
{
    static constexpr std::array<std::string_view, 3> kPaths = { "/abs/", "/pdf/", "/html/" };
    for (auto const path : kPaths) {
        auto const needle = std::string(kArxivHostName) + std::string(path);
        auto const at = lowered.find(needle);
        if (at == std::string_view::npos)
            continue;
        auto rest = href.substr(at + needle.size());
        rest = rest.substr(0, rest.find_first_of("?/#"));
        while (rest.ends_with(".pdf"))
            rest.remove_suffix(4);
        rest = trim_unicode_white_space(rest);
        if (rest.empty())
            continue;
        // Only a "v" followed by nothing but digits, and at least one, counts as a version;
        // otherwise the id is kept whole.
        auto const v = rest.rfind('v');
        if (v != std::string_view::npos && v + 1 < rest.size()
            && rest.substr(v + 1).find_first_not_of("0123456789") == std::string_view::npos)
            rest = rest.substr(0, v);
        return std::string(rest);
    }
    return std::nullopt;
}

std::optional<std::string> arxiv_html_link_doi(std::string_view href, std::string_view lowered)
{
    auto const needle = std::string(kDoiResolverHostName) + "/";
    auto const at = lowered.find(needle);
    if (at == std::string_view::npos)
        return std::nullopt;
    auto rest = href.substr(at + needle.size());
    rest = trim_unicode_white_space(rest.substr(0, rest.find_first_of("?#")));
    if (rest.empty())
        return std::nullopt;
    return std::string(rest);
}

// Trimmed, trailing dots dropped, trimmed again.
std::string arxiv_html_title_from_block(std::string_view text)
{
    auto title = trim_unicode_white_space(text);
    while (title.ends_with('.'))
        title.remove_suffix(1);
    return std::string(trim_unicode_white_space(title));
}

// Gives nothing for an item without block text, so such an item leaves no entry in the document's
// references.
std::optional<ArxivHtmlReference> arxiv_html_reference(html::Node const& item)
{
    static html::Selector const kLinkSelector(kArxivHtmlSelectorName, "a.ltx_ref");
    static html::Selector const kTagSelector(kArxivHtmlSelectorName, "span.ltx_tag");
    static html::Selector const kEmphasisSelector(kArxivHtmlSelectorName, "em");

    // The non-empty blocks, each with its element, so that the title search
    // can look for emphasis inside it.
    std::vector<std::pair<html::Node const*, std::string>> blocks;
    for (auto const* block : html::select(arxiv_html_selector_bibblock(), item)) {
        auto text = html::normalized_text(*block);
        if (!text.empty())
            blocks.emplace_back(block, std::move(text));
    }
    std::string joined;
    for (auto const& [node, text] : blocks) {
        if (!joined.empty())
            joined += ' ';
        joined += text;
    }
    auto const raw = std::string(trim_unicode_white_space(joined));
    if (raw.empty())
        return std::nullopt;

    ArxivHtmlReference reference;
    reference.raw = raw;

    for (auto const* link : html::select(kLinkSelector, item)) {
        auto const href = link->attribute("href");
        if (!href)
            continue;
        // The id and the DOI may come from different links; for each, the first link that yields
        // one wins, and the search stops once both are known.
        if (reference.arxiv_id && reference.doi)
            break;
        auto const lowered = text::ascii_lower(*href);
        if (!reference.arxiv_id)
            reference.arxiv_id = arxiv_html_link_id(*href, lowered);
        if (!reference.doi)
            reference.doi = arxiv_html_link_doi(*href, lowered);
    }
    // The text is searched only for what the links did not give, so a link's target outranks an
    // identifier written in the text.
    if (!reference.arxiv_id)
        reference.arxiv_id = records::extract_arxiv_id(raw);
    if (!reference.doi)
        reference.doi = records::extract_doi(raw);

    // The tag goes first because an author-year label such as "Vaswani et al. (2017)" names the
    // year outright, while in the raw text "pages 1998-2010, 2017" would give 1998. A label like
    // "[12]" has no four digits and falls through to the text.
    if (auto const* tag = html::select_first(kTagSelector, item))
        reference.year = first_plausible_year(html::text_content(*tag));
    if (!reference.year)
        reference.year = first_plausible_year(raw);

    // A LaTeXML item usually reads authors, title, venue: the search starts
    // at the second block and tries the first (the authors) last, so that a
    // long author list is not taken for the title.
    std::vector<std::size_t> order;
    for (std::size_t i = 1; i < blocks.size(); ++i)
        order.push_back(i);
    if (!blocks.empty())
        order.push_back(0);
    std::optional<std::size_t> title_source;
    // Takes the first block in that order with no emphasis inside and at least 8 bytes of text.
    // With "A. Vaswani, N. Shazeer.", "Attention is all you need." and an emphasised venue, the
    // order is 1, 2, 0 and block 1 becomes the title, without its final dot.
    for (auto const i : order) {
        if (html::select_first(kEmphasisSelector, *blocks[i].first))
            continue;
        if (blocks[i].second.size() >= 8) {
            title_source = i;
            break;
        }
    }
    // When no block qualifies, the second one is taken regardless. A lone block that is too short
    // or has emphasis gives no title.
    if (!title_source && blocks.size() >= 2)
        title_source = 1;
    if (title_source)
        reference.title = arxiv_html_title_from_block(blocks[*title_source].second);

    // With two or more blocks the fallback above has made sure that title_source is set, so the
    // dereference is valid. When the title came from the first block, that text is not read as
    // authors too.
    if (blocks.size() >= 2 && blocks[*title_source].second != blocks[0].second)
        reference.authors = author_candidates(blocks[0].second, reference.title);
    return reference;
}

} // namespace

std::optional<std::int32_t> first_plausible_year(std::string_view text)
{
    auto const is_digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The run keeps growing past four, so the window of the last four digits slides through
        // longer numbers: "12019" is tried as 1201, then as 2019, which is returned. A run of at
        // least four also keeps the index i - 3 in range.
        run = is_digit(text[i]) ? run + 1 : 0;
        if (run < 4)
            continue;
        auto const value = (text[i - 3] - '0') * 1000 + (text[i - 2] - '0') * 100 + (text[i - 1] - '0') * 10 + (text[i] - '0');
        if (value >= 1900 && value <= 2099)
            return value;
    }
    return std::nullopt;
}

std::vector<std::string> bibblock_texts(html::Node const& item)
{
    std::vector<std::string> texts;
    for (auto const* block : html::select(arxiv_html_selector_bibblock(), item)) {
        auto text = html::normalized_text(*block);
        if (!text.empty())
            texts.push_back(std::move(text));
    }
    return texts;
}

bool keep_author_candidate(std::string_view piece, std::optional<std::string_view> title)
{
    // The empty check has to come before front(), which is undefined on an empty view. The length
    // counts bytes, and a name starting with a non-ASCII letter is dropped.
    if (piece.empty() || piece.size() > 79 || piece.front() < 'A' || piece.front() > 'Z')
        return false;
    if (!title)
        return true;
    auto const lowered_piece = text::unicode_lower(piece);
    auto const lowered_title = text::unicode_lower(*title);
    return !lowered_title.starts_with(lowered_piece);
}

std::vector<std::string> author_candidates(std::string_view text, std::optional<std::string_view> title)
{
    std::vector<std::string> authors;
    std::size_t start = 0;
    // A text that ends in a separator makes start equal to the size; substr still accepts that and
    // gives an empty part, which is dropped.
    while (start <= text.size()) {
        auto const cut = text.find_first_of(",;", start);
        auto part = text.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
        while (true) {
            // Splits each part again at " and ", whose 5 bytes are skipped below. In "A. Smith,
            // and B. Jones" the second part starts with " and ", so it gives an empty piece, which
            // is dropped, and then "B. Jones".
            auto const and_at = part.find(" and ");
            auto piece = trim_unicode_white_space(part.substr(0, and_at));
            while (piece.starts_with('.'))
                piece.remove_prefix(1);
            while (piece.ends_with('.'))
                piece.remove_suffix(1);
            if (keep_author_candidate(piece, title))
                authors.emplace_back(piece);
            if (and_at == std::string_view::npos)
                break;
            part.remove_prefix(and_at + 5);
        }
        if (cut == std::string_view::npos)
            break;
        start = cut + 1;
    }
    return authors;
}

// Text and references are gathered independently: the bibliography is searched from the root, so
// items outside the chosen container are found too.
ArxivHtmlDoc parse_arxiv_html(std::string_view page)
{
    static html::Selector const kContainerSelector(kArxivHtmlSelectorName, "article, div.ltx_page_content, body");
    static html::Selector const kBibitemSelector(kArxivHtmlSelectorName, "li.ltx_bibitem");
    static std::array<html::Selector, 5> const kBodySelectors = {
        html::Selector(kArxivHtmlSelectorName, "h2.ltx_title"),
        html::Selector(kArxivHtmlSelectorName, "h3.ltx_title"),
        html::Selector(kArxivHtmlSelectorName, "h4.ltx_title"),
        arxiv_html_selector_paragraph(),
        html::Selector(kArxivHtmlSelectorName, "figcaption.ltx_caption"),
    };

    auto const document = html::Document::parse(page);
    auto const& root = document.root();
    std::string text;

    if (auto const* abstract = html::select_first(arxiv_html_selector_abstract(), root)) {
        for (auto const* paragraph : html::select(arxiv_html_selector_paragraph(), *abstract))
            arxiv_html_append_block(text, *paragraph);
    }

    auto const* container = html::select_first(kContainerSelector, root);
    if (!container)
        container = &document.root_element();
    // One full pass per selector groups the text by kind, not by reading order: all level 2 titles
    // come before any level 3 title, and paragraphs follow the titles.
    for (auto const& selector : kBodySelectors) {
        for (auto const* element : html::select(selector, *container)) {
            if (!arxiv_html_inside_abstract_or_bibliography(*element))
                arxiv_html_append_block(text, *element);
        }
    }

    ArxivHtmlDoc doc;
    doc.text = std::string(trim_unicode_white_space(text));
    for (auto const* item : html::select(kBibitemSelector, root)) {
        if (auto reference = arxiv_html_reference(*item))
            doc.references.push_back(std::move(*reference));
    }
    return doc;
}

records::RichReference html_reference_to_rich(ArxivHtmlReference const& reference)
{
    records::RichReference rich;
    rich.raw = reference.raw;
    rich.authors = reference.authors;
    rich.arxiv_id = reference.arxiv_id;
    rich.doi = reference.doi;
    rich.title = reference.title;
    rich.year = reference.year;
    rich.source = "html";
    return rich;
}

std::optional<std::string> strip_url_query(std::string_view url)
{
    // The query goes first because it may hold slashes itself: with
    // "/html/2301.00001v2?from=/list/cs" the last slash would otherwise lead to "cs".
    url = url.substr(0, url.find('?'));
    if (auto const slash = url.rfind('/'); slash != std::string_view::npos)
        url.remove_prefix(slash + 1);
    if (url.empty())
        return std::nullopt;
    return std::string(url);
}

Result<std::optional<ArxivHtmlDoc>> fetch_arxiv_html(
    net::HttpClient const& client, net::ServiceUrls const& urls, std::string_view arxiv_id)
{
    std::string const id = records::strip_arxiv_prefix(arxiv_id);
    if (id.empty())
        return std::nullopt;

    net::HttpRequest request;
    request.url = urls.url(net::Service::Arxiv, "/html/" + id);
    request.max_body_bytes = kArxivHtmlMaxPageBytes;
    // The client reports a body that breaks off like a request that never
    // got an answer; the head tells the two apart, and only a page that was
    // there but could not be read is an error rather than "no HTML version".
    std::optional<int> head_status;
    // Writes to a local by reference, so head_status has to outlive the send call below.
    request.on_head = [&head_status](net::HttpResponseHead const& head) {
        head_status = head.status;
        return true;
    };
    auto response = client.send(request);
    // A failed send whose head did arrive is judged by that head's status, so a 404 with a broken
    // body still counts as "no HTML version". Zero stands for no head at all, which the next check
    // handles.
    int const status = response ? response->status : head_status.value_or(0);
    if (!response && !head_status) {
        log::warn(kArxivHtmlLogTarget, "arxiv-html network error",
            { { "error", response.error().message }, { "url", request.url } });
        return std::nullopt;
    }
    if (status == 404)
        return std::nullopt;
    if (status < 200 || status > 299) {
        log::warn(kArxivHtmlLogTarget, "arxiv-html non-2xx", { { "status", status }, { "url", request.url } });
        return std::nullopt;
    }
    // Only a 2xx status reaches this point, so a missing response means that the body broke off.
    // The check also guards every use of response below.
    if (!response)
        return std::unexpected(response.error().message);

    // Lowering lets "UTF-8" match the comparison; a body without a declared charset is parsed as
    // it came.
    auto const charset = text::ascii_lower(net::content_type_charset(response->header("Content-Type").value_or("")));
    auto doc = charset.empty() || charset == "utf-8" || charset == "utf8"
        ? parse_arxiv_html(response->body)
        : parse_arxiv_html(text::decode_as(response->body, charset));
    // The answer's final address can name more than the request did: asking for 2301.00001 and
    // ending at ".../html/2301.00001v2" records "2301.00001v2".
    doc.version = strip_url_query(response->url).value_or(id);
    return doc;
}

} // namespace quorval::fetch
