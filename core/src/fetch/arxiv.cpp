/*
 * Gets the metadata of one arXiv paper by asking the query API for an Atom feed and, when that
 * yields no usable record, scraping the paper's abstract page. Both routes end in an ArxivRecord
 * or a FetchError whose kind tells rate limits, unknown ids, network trouble and unreadable
 * answers apart. The feed is read by an event-driven XML handler that gathers the first entry's
 * fields, and its state is judged only after the reader returns. Each request first waits for its
 * turn on the shared pacing, so a lookup that falls back waits twice. Further functions turn a
 * record into the program's general paper metadata and YAML, or do small text work on ids, links
 * and subject lists.
 */
#include "fetch/arxiv.h"

#include "base/url.h"

#include "base/text.h"
#include "base/utf8.h"
#include "base/xml_reader.h"
#include "fetch/arxiv_limiter.h"
#include "net/http_client.h"
#include "net/service_urls.h"

#include <algorithm>
#include <string>
#include <utility>

namespace quorval::fetch {

namespace {

// Cuts at the first colon, so "arxiv:doi" gives "doi", and a name without a prefix comes back
// whole. The result is a view into the argument.
std::string_view arxiv_local_name(std::string_view name)
{
    auto const colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view arxiv_trim_leading_space(std::string_view text)
{
    // Advances by whole code points, since Unicode white space can take several bytes. The index
    // moves only after a character has proved to be white space, so the first other character
    // stays in the result.
    std::size_t i = 0;
    while (i < text.size()) {
        auto next = i;
        if (!is_unicode_white_space(next_code_point(text, next)))
            break;
        i = next;
    }
    return text.substr(i);
}

// The arXiv extension elements (primary_category, doi, journal_ref) carry a
// prefix of their own namespace; comparing local names reads them whatever
// prefix the answer chose.
class ArxivAtomReader final : public xml::XmlHandler {
public:
    // Handles the elements whose value sits in an attribute at once; for the rest it only prepares
    // the state that end() reads when the element closes.
    void start(std::string_view name, xml::XmlAttributes const& attributes, bool empty) override
    {
        if (m_stopped)
            return;
        auto const local = arxiv_local_name(name);
        // The category tests come before the check for empty elements because the code is in the
        // "term" attribute, so a self-closing category still counts.
        if (local == "category") {
            if (auto term = atom_term_attribute(attributes))
                m_categories.push_back(std::move(*term));
            return;
        }
        if (local == "primary_category") {
            if (auto term = atom_term_attribute(attributes))
                m_primary_category = std::move(*term);
            return;
        }
        if (empty)
            return;
        if (local == "entry") {
            m_in_entry = true;
        } else if (local == "author") {
            m_in_author = true;
        } else {
            // Clearing at each start tag means the buffer holds only text met since the latest
            // such element opened, so white space between elements never leaks into the next
            // value.
            m_buffer.clear();
        }
    }

    // Stores the buffered text under the field the closing element names. The feed has an id, a
    // title and an updated date of its own; those ahead of the entry are skipped because
    // m_in_entry is still false.
    void end(std::string_view name, bool empty) override
    {
        if (m_stopped || empty)
            return;
        auto const local = arxiv_local_name(name);
        auto const trimmed = [this] { return std::string(trim_unicode_white_space(m_buffer)); };
        if (local == "id") {
            // The first non-empty id in the entry wins, while the other single-value fields take
            // the last one met.
            if (m_in_entry && m_entry_id.empty())
                m_entry_id = trimmed();
        } else if (local == "title") {
            if (m_in_entry)
                m_title = trimmed();
        } else if (local == "summary") {
            if (m_in_entry)
                m_summary = trimmed();
        } else if (local == "published") {
            if (m_in_entry)
                m_published = trimmed();
        } else if (local == "updated") {
            if (m_in_entry)
                m_updated = trimmed();
        } else if (local == "doi") {
            if (m_in_entry)
                m_doi = trimmed();
        } else if (local == "journal_ref") {
            if (m_in_entry)
                m_journal_ref = trimmed();
        } else if (local == "name") {
            // A name counts only inside an author element, and authors keep the order of the feed.
            if (m_in_author)
                m_authors.push_back(trimmed());
        } else if (local == "author") {
            m_in_author = false;
        } else if (local == "entry") {
            // Only the first entry is read: from here on the callbacks return at once, so later
            // entries cannot overwrite its fields.
            m_stopped = true;
        }
    }

    void text(std::string_view text) override
    {
        if (!m_stopped)
            m_buffer += text;
    }

    bool m_stopped = false;
    bool m_in_entry = false;
    bool m_in_author = false;
    std::string m_buffer;
    std::string m_entry_id;
    std::string m_title;
    // The optional fields tell an element that was absent (nullopt) from one that was present but
    // blank (an empty string).
    std::optional<std::string> m_summary;
    std::optional<std::string> m_published;
    std::optional<std::string> m_updated;
    std::optional<std::string> m_doi;
    std::optional<std::string> m_journal_ref;
    std::optional<std::string> m_primary_category;
    std::vector<std::string> m_authors;
    std::vector<std::string> m_categories;
};

FetchError arxiv_failure(FetchErrorKind kind, std::string message)
{
    return FetchError { kind, std::move(message) };
}

std::string arxiv_not_found_message(std::string_view requested_id)
{
    return "arxiv id not found: " + std::string(requested_id);
}

net::HttpResult arxiv_get(net::HttpClient const& client, std::string url)
{
    net::HttpRequest request;
    request.url = std::move(url);
    request.max_body_bytes = kArxivMaxAnswerBytes;
    return client.send(request);
}

// Gives the size limit in whole MiB, rounded down by the integer division; other errors keep the
// client's own message.
std::string arxiv_http_error_text(net::HttpError const& error)
{
    if (error.kind == net::HttpErrorKind::TooLarge) {
        return "arxiv answer from " + error.url + " is larger than " + std::to_string(kArxivMaxAnswerBytes / (1024 * 1024))
            + " MiB";
    }
    return error.message;
}

std::expected<ArxivRecord, FetchError> arxiv_fetch_abs_page(
    net::HttpClient const& client, net::ServiceUrls const& urls, ArxivPacing const& pacing, std::string_view arxiv_id)
{
    auto const id = std::string(arxiv_id);
    pacing.wait_turn();
    auto response = arxiv_get(client, urls.url(net::Service::Arxiv, "/abs/" + id));
    if (!response)
        return std::unexpected(arxiv_failure(FetchErrorKind::Network, arxiv_http_error_text(response.error())));
    auto const status = response->status;
    // 429 and 404 are picked out before the general success test, which would otherwise report
    // both as Network and lose the NotFound that arxiv_fetch_metadata looks for.
    if (status == 429)
        return std::unexpected(arxiv_failure(FetchErrorKind::RateLimited, "arxiv abs page rate-limited for " + id));
    if (status == 404)
        return std::unexpected(arxiv_failure(FetchErrorKind::NotFound, arxiv_not_found_message(id)));
    if (!response->is_success()) {
        return std::unexpected(arxiv_failure(FetchErrorKind::Network,
            "arxiv abs page returned HTTP " + std::to_string(status) + " for " + id));
    }
    auto record = scrape_arxiv_abs_page(response->body, id);
    if (!record)
        return std::unexpected(FetchError::from_core_error(std::move(record).error()));
    return std::move(*record);
}

} // namespace

// Returns a copy of the first "term" value, even an empty one, and nullopt when the attribute is
// missing.
std::optional<std::string> atom_term_attribute(xml::XmlAttributes const& attributes)
{
    for (auto const& [name, value] : attributes) {
        if (name == "term")
            return std::string(value);
    }
    return std::nullopt;
}

// Checks run from the transport inwards: rate limit, HTTP status, shape of the body, XML, then the
// entry itself. The order decides the error kind, which arxiv_fetch_metadata uses to choose its
// final answer.
std::expected<ArxivRecord, FetchError> parse_arxiv_import_atom(
    std::string_view requested_id, std::uint16_t status, std::string_view body)
{
    auto const head = arxiv_trim_leading_space(body);
    auto const looks_like_xml = head.size() >= 5 && (head.starts_with("<?xml") || head.starts_with("<feed"));
    auto const status_text = std::to_string(status);

    // A rate limit can also show as the bare 14-character text "Rate exceeded." under another
    // status, so the body is compared as well. This must precede the status test, which would call
    // a 429 a Network error.
    if (status == 429 || (head.size() == 14 && text::equal_ignoring_ascii_case(head, "rate exceeded."))) {
        return std::unexpected(arxiv_failure(FetchErrorKind::RateLimited,
            "arxiv API rate-limited (status " + status_text + "); please wait a minute and retry"));
    }
    if (status < 200 || status > 299) {
        return std::unexpected(arxiv_failure(FetchErrorKind::Network,
            "arxiv API returned HTTP " + status_text + " (try again in a minute - the API is sometimes flaky)"));
    }
    // A successful status with a body that is not XML counts as Network rather than ParseError, so
    // a 404 from the abstract page cannot later turn it into NotFound.
    if (!looks_like_xml) {
        return std::unexpected(arxiv_failure(FetchErrorKind::Network,
            "arxiv API returned a non-XML response (status " + status_text
                + "); the API may be down or rate-limiting - retry shortly"));
    }

    ArxivAtomReader reader;
    // The reader cannot be told to stop, so an error after the first entry
    // arrives too; the entry is complete by then and is what counts.
    std::string xml_error;
    if (!xml::read_xml(body, reader, &xml_error) && !reader.m_stopped)
        return std::unexpected(arxiv_failure(FetchErrorKind::ParseError, "xml parse error: " + xml_error));
    // A feed without an entry parses well but leaves the title empty, since the feed's own title
    // is not taken. The kind is ParseError although the message says not found; the abstract page
    // then settles whether the id exists.
    if (reader.m_title.empty())
        return std::unexpected(arxiv_failure(FetchErrorKind::ParseError, arxiv_not_found_message(requested_id)));

    auto const id = std::string(requested_id);
    // The API can report a bad id as an ordinary entry titled "Error", with an id under
    // /api/errors, so a well-formed entry is not yet proof of a paper.
    if (text::equal_ignoring_ascii_case(reader.m_title, "error") || reader.m_entry_id.find("/api/errors") != std::string::npos)
        return std::unexpected(arxiv_failure(FetchErrorKind::NotFound, arxiv_not_found_message(requested_id)));

    ArxivRecord record;
    // The record carries the id as requested, not the one in the entry, and the PDF and source
    // links are built from it: "2401.00001" gives a path of /pdf/2401.00001.pdf.
    record.arxiv_id = id;
    record.title = std::move(reader.m_title);
    record.summary = std::move(reader.m_summary).value_or(std::string());
    record.authors = std::move(reader.m_authors);
    record.categories = std::move(reader.m_categories);
    record.pdf_url = std::string(kArxivSiteUrl) + "/pdf/" + id + ".pdf";
    record.source_url = std::string(kArxivSiteUrl) + "/src/" + id;
    record.entry_id = std::move(reader.m_entry_id);
    record.primary_category = std::move(reader.m_primary_category);
    record.published = std::move(reader.m_published);
    record.updated = std::move(reader.m_updated);
    record.doi = std::move(reader.m_doi);
    record.journal_ref = std::move(reader.m_journal_ref);
    return record;
}

// Collects the codes in parentheses, in order and with duplicates: "Machine Learning (cs.LG);
// Methods (stat.ME)" gives "cs.LG" and "stat.ME". A group such as "(see note)" is passed over
// because of its inner space.
std::vector<std::string> subject_codes(std::string_view text)
{
    std::vector<std::string> codes;
    std::size_t pos = 0;
    while (true) {
        auto const open = text.find('(', pos);
        if (open == std::string_view::npos)
            break;
        auto const close = text.find(')', open + 1);
        // Without a closing parenthesis the rest of the text is the last candidate, so "Logic
        // (math.LO" still gives "math.LO" before the loop ends.
        auto const inside = text.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
        auto const code = trim_unicode_white_space(inside);
        auto const is_code_char = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        };
        if (!code.empty() && std::ranges::all_of(code, is_code_char))
            codes.emplace_back(code);
        if (close == std::string_view::npos)
            break;
        pos = close + 1;
    }
    return codes;
}

// Turns an old-style id such as "hep-th/9901001" into "hep-th-9901001", which no longer contains a
// path separator.
std::string slashes_to_dashes(std::string_view text)
{
    std::string out(text);
    std::ranges::replace(out, '/', '-');
    return out;
}

std::string arxiv_absolute_url(std::string_view href)
{
    if (href.starts_with("http://") || href.starts_with("https://"))
        return std::string(href);
    // Drops one leading slash because the join below adds its own, so "/pdf/x" and "pdf/x" give
    // the same address.
    if (href.starts_with('/'))
        href.remove_prefix(1);
    return std::string(kArxivSiteUrl) + "/" + std::string(href);
}

records::PaperMetadata arxiv_record_to_metadata(ArxivRecord const& record, std::optional<std::string> paper_id)
{
    records::PaperMetadata metadata;
    metadata.id = std::move(paper_id);
    metadata.arxiv_id = record.arxiv_id;
    metadata.doi = record.doi;
    metadata.title = record.title;
    metadata.authors = record.authors;
    // A blank summary leaves the abstract unset instead of storing an empty one; otherwise the
    // text is stored untrimmed.
    if (!trim_unicode_white_space(record.summary).empty())
        metadata.abstract = record.summary;
    metadata.primary_category = record.primary_category;
    metadata.categories = record.categories;
    metadata.published = record.published;
    metadata.updated = record.updated;
    metadata.journal_ref = record.journal_ref;
    metadata.url = std::string(kArxivSiteUrl) + "/abs/" + record.arxiv_id;
    metadata.pdf_url = record.pdf_url;
    metadata.source_url = record.source_url;
    return metadata;
}

std::string render_arxiv_metadata_yaml(ArxivRecord const& record)
{
    return records::render_metadata_yaml(arxiv_record_to_metadata(record));
}

// Any API failure leads to the abstract page, even a rate limit or NotFound, and a page that can
// be read hides the API's error from the caller.
std::expected<ArxivRecord, FetchError> arxiv_fetch_metadata(
    net::HttpClient const& client, net::ServiceUrls const& urls, ArxivPacing const& pacing, std::string_view arxiv_id)
{
    pacing.wait_turn();
    // The id is a query value here, so it is encoded: the slash in "hep-th/9901001" becomes %2F.
    auto response = arxiv_get(client, urls.url(net::Service::ArxivExport, "/api/query?id_list=" + form_urlencode(arxiv_id)));
    // The query API and the abstract pages live on different hosts, so an
    // API that cannot be reached still leaves the page to try.
    // HTTP statuses lie in 100-599, so the narrowing keeps them.
    auto api = response
        ? parse_arxiv_import_atom(arxiv_id, static_cast<std::uint16_t>(response->status), response->body)
        : std::unexpected(arxiv_failure(FetchErrorKind::Network, arxiv_http_error_text(response.error())));
    if (api)
        return api;

    auto page = arxiv_fetch_abs_page(client, urls, pacing, arxiv_id);
    if (page)
        return page;

    // An id arXiv does not know answers the API with an empty feed (a parse
    // failure) and the abstract page with 404: the page's verdict is the
    // truer one there. A rate-limited or failing API keeps its own kind, as
    // the page then says nothing about the id.
    auto kind = api.error().kind;
    if (kind == FetchErrorKind::ParseError && page.error().kind == FetchErrorKind::NotFound)
        kind = FetchErrorKind::NotFound;
    // The message joins both failures, so the cause of each attempt stays visible although only
    // one kind can be returned.
    return std::unexpected(arxiv_failure(
        kind, api.error().message + " (HTML fallback also failed: " + page.error().message + ")"));
}

} // namespace quorval::fetch
