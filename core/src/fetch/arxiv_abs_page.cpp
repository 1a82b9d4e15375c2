// The abstract-page half of fetch/arxiv.h: the fallback when the query API
// gives nothing usable.
#include "fetch/arxiv.h"

#include "html/dom.h"
#include "html/selector.h"

#include <algorithm>
#include <string>

namespace quorval::fetch {

// Everything is read in one pass over the parsed page: scalar values go into optionals first, and
// the record is filled only once a title is known. Missing links are built from requested_id, so a
// page with nothing but a title still gives a record with a PDF, source and entry address.
Result<ArxivRecord> scrape_arxiv_abs_page(std::string_view html_text, std::string_view requested_id)
{
    static html::Selector const kMetaSelector("arxiv abs page", "meta[name]");
    static html::Selector const kSubjectsSelector("arxiv abs page", "td.tablecell.subjects");
    static html::Selector const kPrimarySelector("arxiv abs page", "span.primary-subject");
    static html::Selector const kEprintSelector("arxiv abs page", "a.download-eprint");

    auto const page = html::Document::parse(html_text);
    auto const& root = page.root();

    std::optional<std::string> title;
    std::optional<std::string> summary;
    std::optional<std::string> doi;
    std::optional<std::string> pdf_url;
    std::optional<std::string> page_id;
    std::optional<std::string> first_date;
    std::optional<std::string> online_date;
    std::vector<std::string> authors;
    for (auto const* meta : html::select(kMetaSelector, root)) {
        auto const content = meta->attribute("content");
        if (!content)
            continue;
        // The dereference relies on the "meta[name]" selector, which matches only elements that
        // have a name attribute. For a repeated scalar tag the last one wins, while authors pile
        // up in page order.
        auto const name = *meta->attribute("name");
        if (name == "citation_title")
            title = std::string(*content);
        else if (name == "citation_abstract")
            summary = std::string(*content);
        else if (name == "citation_doi")
            doi = std::string(*content);
        else if (name == "citation_pdf_url")
            pdf_url = std::string(*content);
        else if (name == "citation_arxiv_id")
            page_id = std::string(*content);
        else if (name == "citation_date")
            first_date = std::string(*content);
        else if (name == "citation_online_date")
            online_date = std::string(*content);
        else if (name == "citation_author")
            authors.emplace_back(*content);
    }

    auto const id = std::string(requested_id);
    if (!title || title->empty())
        return std::unexpected("abs page for " + id + " had no citation_title meta tag");

    std::vector<std::string> categories;
    if (auto const* subjects = html::select_first(kSubjectsSelector, root)) {
        // The linear search drops repeated codes and keeps the order of the page: "(cs.CL);
        // (cs.LG); (cs.CL)" gives cs.CL, cs.LG.
        for (auto& code : subject_codes(html::text_content(*subjects))) {
            if (std::ranges::find(categories, code) == categories.end())
                categories.push_back(std::move(code));
        }
    }

    // Stays unset when the page marks no primary subject; the first category is not put in its
    // place.
    std::optional<std::string> primary_category;
    if (auto const* primary = html::select_first(kPrimarySelector, root)) {
        auto codes = subject_codes(html::text_content(*primary));
        if (!codes.empty())
            primary_category = std::move(codes.front());
    }

    // The built address is only the default. A download link with an href replaces it, and
    // arxiv_absolute_url puts a relative one below the arXiv site.
    std::string source_url = std::string(kArxivSiteUrl) + "/src/" + id;
    if (auto const* eprint = html::select_first(kEprintSelector, root)) {
        if (auto const href = eprint->attribute("href"))
            source_url = arxiv_absolute_url(*href);
    }

    // arXiv's own DOIs name the arXiv entry, not a publication; the
    // prefix is compared as arXiv writes it.
    if (doi && doi->starts_with("10.48550/arXiv."))
        doi.reset();

    ArxivRecord record;
    // The page's own id wins here, but the addresses below use the requested one. The fallback
    // copies id rather than moving it because those lines still read it.
    record.arxiv_id = page_id ? std::move(*page_id) : id;
    record.title = std::move(*title);
    record.summary = std::move(summary).value_or(std::string());
    record.authors = std::move(authors);
    record.categories = std::move(categories);
    record.pdf_url = pdf_url ? std::move(*pdf_url) : std::string(kArxivSiteUrl) + "/pdf/" + id + ".pdf";
    record.source_url = std::move(source_url);
    record.entry_id = std::string(kArxivSiteUrl) + "/abs/" + id;
    record.primary_category = std::move(primary_category);
    // Both dates stay unset without their tag; no date is filled in from the other.
    if (first_date)
        record.published = slashes_to_dashes(*first_date);
    if (online_date)
        record.updated = slashes_to_dashes(*online_date);
    record.doi = std::move(doi);
    return record;
}

} // namespace quorval::fetch
