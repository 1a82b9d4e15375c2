#include "fetch/pmlr.h"

#include "base/regex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "fetch/neurips.h"
#include "html/dom.h"
#include "html/selector.h"
#include "html/text_helpers.h"

#include <unicode/uchar.h>

namespace quorval::fetch {

namespace {

std::optional<std::string> pmlr_non_empty(std::string value)
{
    if (value.empty())
        return std::nullopt;
    return value;
}

// Whether the character that ends just before `at` continues a word, so that
// a field name found there is the tail of a longer name ("booktitle").
bool pmlr_word_character_before(std::string_view text, std::size_t at)
{
    if (at == 0)
        return false;
    auto start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && at - start < 4)
        --start;
    auto i = start;
    auto const c = next_code_point(text, i);
    if (c == U'_')
        return true;
    if (c < 0x80)
        return std::isalnum(static_cast<int>(c)) != 0;
    auto const type = u_charType(static_cast<UChar32>(c));
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER
        || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool pmlr_bibtex_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string pmlr_without_trailing_dots(std::string_view text)
{
    while (text.ends_with('.'))
        text.remove_suffix(1);
    return std::string(text);
}

// A PDF address taken from the page: resolved against the page, and moved to
// https when it names the PMLR site over http.
std::optional<std::string> pmlr_page_pdf_link(std::string_view page_url, std::string_view link)
{
    auto resolved = resolve_page_link(page_url, link);
    if (!resolved)
        return std::nullopt;
    constexpr std::string_view kHttpPrefix = "http://proceedings.mlr.press/";
    if (resolved->starts_with(kHttpPrefix))
        resolved->replace(0, 4, "https");
    return resolved;
}

} // namespace

std::string pmlr_page_url(records::PmlrIdentifier const& identifier)
{
    return std::string(kPmlrBaseUrl) + "/" + identifier.volume + "/" + identifier.paper_key + ".html";
}

std::optional<std::string> bibtex_brace_field(std::string_view bibtex, std::string_view field)
{
    // ASCII lower-casing keeps every byte where it was, so offsets found in
    // the copy hold in the text.
    auto const lower = text::ascii_lower(bibtex);
    auto const name = text::ascii_lower(field);
    if (name.empty())
        return std::nullopt;
    for (auto at = lower.find(name); at != std::string::npos; at = lower.find(name, at + 1)) {
        if (pmlr_word_character_before(bibtex, at))
            continue;
        auto i = at + name.size();
        while (i < bibtex.size() && pmlr_bibtex_space(bibtex[i]))
            ++i;
        if (i >= bibtex.size() || bibtex[i] != '=')
            continue;
        ++i;
        while (i < bibtex.size() && pmlr_bibtex_space(bibtex[i]))
            ++i;
        if (i >= bibtex.size() || bibtex[i] != '{')
            continue;
        auto const open = i;
        int depth = 0;
        std::size_t close = std::string_view::npos;
        for (auto j = open; j < bibtex.size(); ++j) {
            if (bibtex[j] == '{') {
                ++depth;
            } else if (bibtex[j] == '}' && --depth == 0) {
                close = j;
                break;
            }
        }
        if (close == std::string_view::npos)
            continue;
        std::string value;
        for (auto const c : bibtex.substr(open + 1, close - open - 1)) {
            if (c != '{' && c != '}')
                value += c;
        }
        return pmlr_non_empty(collapse_unicode_white_space(value));
    }
    return std::nullopt;
}

std::string pmlr_author_name(std::string_view author)
{
    author = trim_unicode_white_space(author);
    auto const comma = author.find(',');
    if (comma != std::string_view::npos && author.find(',', comma + 1) == std::string_view::npos) {
        auto const family = trim_unicode_white_space(author.substr(0, comma));
        auto const given = trim_unicode_white_space(author.substr(comma + 1));
        if (!family.empty() && !given.empty())
            return std::string(given) + " " + std::string(family);
    }
    return collapse_unicode_white_space(author);
}

Result<PmlrPage> scrape_pmlr_page(
    std::string_view html, records::PmlrIdentifier const& identifier, std::string_view page_url)
{
    static html::Selector const kMetaSelector("pmlr-meta", "meta[name]");
    static html::Selector const kBibtexSelector("pmlr-bibtex", "#bibtex");
    static html::Selector const kInfoVenueSelector("pmlr-info-venue", "#info i");
    static html::Selector const kInfoSelector("pmlr-info", "#info");
    static html::Selector const kAbstractSelector("pmlr-abstract", "#abstract");
    static html::Selector const kLinkSelector("pmlr-link", "a[href]");
    static Regex const kInfoPagesRegex("INFO_PAGES_RE", R"((?i)\bPMLR\s+[A-Z]?\d+(?:\([^)]*\))?:[^,]+)");

    auto const document = html::Document::parse(html);
    std::string title;
    std::vector<std::string> authors;
    std::optional<std::string> pdf_url, first_page, last_page, published, conference_title;
    for (auto const* meta : html::select(kMetaSelector, document.root())) {
        auto const content = meta->attribute("content");
        if (!content)
            continue;
        auto const name = *meta->attribute("name");
        std::string value(trim_unicode_white_space(*content));
        if (name == "citation_title") {
            title = collapse_unicode_white_space(value);
        } else if (name == "citation_author") {
            if (!value.empty())
                authors.push_back(pmlr_author_name(value));
        } else if (name == "citation_pdf_url") {
            pdf_url = pmlr_non_empty(std::move(value));
        } else if (name == "citation_firstpage") {
            first_page = pmlr_non_empty(std::move(value));
        } else if (name == "citation_lastpage") {
            last_page = pmlr_non_empty(std::move(value));
        } else if (name == "citation_publication_date") {
            for (auto& c : value) {
                if (c == '/')
                    c = '-';
            }
            published = pmlr_non_empty(std::move(value));
        } else if (name == "citation_conference_title") {
            conference_title = pmlr_non_empty(std::move(value));
        }
    }

    std::optional<std::string> bibtex;
    if (auto const* block = html::select_first(kBibtexSelector, document.root()))
        bibtex = html::text_content(*block);
    auto bibtex_field = [&](std::string_view field) -> std::optional<std::string> {
        return bibtex ? bibtex_brace_field(*bibtex, field) : std::nullopt;
    };

    if (title.empty())
        title = bibtex_field("title").value_or("");
    if (title.empty())
        return std::unexpected("PMLR landing page had no citation_title meta tag (" + std::string(page_url) + ")");

    PmlrPage page;
    page.title = std::move(title);
    page.page_url = page_url;

    if (authors.empty()) {
        if (auto const list = bibtex_field("author")) {
            std::string_view rest = *list;
            while (true) {
                auto const separator = rest.find(" and ");
                if (auto name = pmlr_author_name(rest.substr(0, separator)); !name.empty())
                    authors.push_back(std::move(name));
                if (separator == std::string_view::npos)
                    break;
                rest.remove_prefix(separator + 5);
            }
        }
    }
    page.authors = std::move(authors);
    page.published = published ? std::move(published) : bibtex_field("year");

    if (auto const* venue = html::select_first(kInfoVenueSelector, document.root()))
        page.venue = pmlr_non_empty(html::normalized_text(*venue));
    if (!page.venue)
        page.venue = bibtex_field("booktitle");
    if (!page.venue)
        page.venue = conference_title;

    if (auto const* info = html::select_first(kInfoSelector, document.root())) {
        auto const info_text = html::normalized_text(*info);
        if (auto const match = kInfoPagesRegex.find(info_text))
            page.proceedings_ref = pmlr_non_empty(collapse_unicode_white_space(pmlr_without_trailing_dots(match->group())));
    }
    if (!page.proceedings_ref && (first_page || last_page)) {
        std::string_view volume = identifier.volume;
        if (volume.starts_with('v'))
            volume.remove_prefix(1);
        std::string reference = "PMLR " + std::string(volume) + ":";
        if (first_page && last_page)
            reference += *first_page + "-" + *last_page;
        else
            reference += first_page ? *first_page : *last_page;
        page.proceedings_ref = std::move(reference);
    }

    if (auto const* abstract = html::select_first(kAbstractSelector, document.root()))
        page.abstract = pmlr_non_empty(html::normalized_text(*abstract));
    if (!page.abstract)
        page.abstract = bibtex_field("abstract");

    std::optional<std::string> pdf;
    if (pdf_url)
        pdf = pmlr_page_pdf_link(page_url, *pdf_url);
    if (!pdf) {
        for (auto const* link : html::select(kLinkSelector, document.root())) {
            auto const href = *link->attribute("href");
            auto const lower = text::ascii_lower(href);
            if (!lower.ends_with(".pdf") || lower.ends_with("-supp.pdf"))
                continue;
            if ((pdf = pmlr_page_pdf_link(page_url, href)))
                break;
        }
    }
    page.pdf_url = pdf ? std::move(*pdf)
                       : std::string(kPmlrBaseUrl) + "/" + identifier.volume + "/" + identifier.paper_key + ".pdf";
    return page;
}

std::expected<PmlrPage, FetchError> fetch_pmlr_paper(net::HttpClient const& client, records::PmlrIdentifier const& identifier)
{
    auto const page_url = pmlr_page_url(identifier);
    auto const body = QV_TRY(get_proceedings_page(client, page_url));
    auto page = scrape_pmlr_page(body, identifier, page_url);
    if (!page)
        return std::unexpected(FetchError::from_core_error(std::move(page).error()));
    return std::move(*page);
}

records::PaperMetadata pmlr_page_to_metadata(PmlrPage const& page, std::string_view paper_id)
{
    records::PaperMetadata metadata;
    metadata.id = std::string(paper_id);
    metadata.title = page.title;
    metadata.authors = page.authors;
    metadata.abstract = page.abstract;
    metadata.published = page.published;
    metadata.venue = page.venue;
    metadata.journal_ref = page.proceedings_ref;
    metadata.url = page.page_url;
    metadata.pdf_url = page.pdf_url;
    return metadata;
}

} // namespace quorval::fetch
