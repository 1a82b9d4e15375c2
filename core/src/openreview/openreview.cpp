/*
 * Looks up one paper note on OpenReview's two API versions and turns the JSON answer into a
 * record, a downloaded PDF or paper metadata. fetch_openreview_note asks version 2 first and
 * version 1 second, and hands each body to parse_openreview_note, which reads every content member
 * through openreview_member_value so that the rest of the code need not know how a version wraps
 * its values. The record remembers the version that answered, and download_openreview_pdf sends
 * its request to that same version. HTTP goes through OpenReviewApiClient, whose shared context
 * supplies the base addresses and the site address.
 */
#include "openreview/openreview.h"

#include "base/json_strict.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "fetch/pdf_download.h"
#include "net/service_urls.h"
#include "records/identifiers.h"
#include "records/metadata_yaml.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace quorval::openreview {

namespace {

constexpr std::string_view kOpenReviewApiLogTarget = "orvantis_core::fetch::openreview";
// A note answer is a few kilobytes; anything near this is not one.
constexpr std::uint64_t kOpenReviewNoteAnswerMaxBytes = 16ull << 20;

// The body as UTF-8 text, every malformed sequence replaced by U+FFFD.
std::string openreview_utf8_lossy(std::string body)
{
    // Well-formed text, the usual case, is handed back without a rebuild.
    if (is_valid_utf8(body))
        return body;
    std::string out;
    out.reserve(body.size());
    // The loop has no increment of its own: next_code_point moves i past what it read.
    for (std::size_t i = 0; i < body.size();)
        append_utf8(out, next_code_point(body, i));
    return out;
}

// A content member's value as the version shapes it: the member itself
// (version 1) or the "value" of the member's object (version 2).
Json const* openreview_content_value(Json const* content, std::string_view name, OpenReviewApiVersion api)
{
    // A null content stands for a note without a content object, so callers can pass it on without
    // a test. The pointer returned points into the caller's JSON and lives only as long as that
    // does.
    if (!content)
        return nullptr;
    auto const member = content->find(name);
    if (member == content->end())
        return nullptr;
    return openreview_member_value(*member, api);
}

// A text field, trimmed; absent when missing, not text, or blank.
std::optional<std::string> openreview_content_text(Json const* content, std::string_view name, OpenReviewApiVersion api)
{
    auto const* value = openreview_content_value(content, name, api);
    if (!value || !value->is_string())
        return std::nullopt;
    // The text is trimmed before the blank test, so a value of spaces counts as absent and lets a
    // caller's fallback run.
    auto const trimmed = trim_unicode_white_space(value->get_ref<std::string const&>());
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// A list field's texts, trimmed, blank ones and non-texts dropped.
std::vector<std::string> openreview_content_list(Json const* content, std::string_view name, OpenReviewApiVersion api)
{
    std::vector<std::string> items;
    auto const* value = openreview_content_value(content, name, api);
    if (!value || !value->is_array())
        return items;
    for (auto const& element : *value) {
        // One bad element does not spoil the list: ["Ann ", "", 3] gives just "Ann".
        if (!element.is_string())
            continue;
        auto const trimmed = trim_unicode_white_space(element.get_ref<std::string const&>());
        if (!trimmed.empty())
            items.emplace_back(trimmed);
    }
    return items;
}

// The BibTeX entry from the first `word` on (found in any letter case).
std::optional<std::string_view> openreview_bibtex_from(std::optional<std::string> const& bibtex, std::string_view word)
{
    if (!bibtex)
        return std::nullopt;
    // The search runs on a lowered copy but the offset is applied to the original, so the result
    // keeps its letter case. That holds because ASCII lowering changes no byte positions; `word`
    // itself must be given in lower case. The view returned points into `bibtex`, which has to
    // outlive it.
    auto const at = text::ascii_lower(*bibtex).find(word);
    if (at == std::string::npos)
        return std::nullopt;
    return std::string_view(*bibtex).substr(at);
}

// A file field's value is a site path; anything longer than this is not one.
constexpr std::size_t kOpenReviewAttachmentPathMaxBytes = 1023;

// The content members that hold a site path to a file, in the byte order of
// their names (the order the JSON object keeps). The PDF has its own
// address, and "_"-members are the site's own (BibTeX and the like).
std::vector<OpenReviewAttachment> openreview_content_attachments(Json const* content, OpenReviewApiVersion api,
    std::string_view requested_id, std::string_view site)
{
    std::vector<OpenReviewAttachment> attachments;
    if (!content)
        return attachments;
    // The reader keeps the answer's own member order; the list goes by name.
    std::vector<std::pair<std::string_view, Json const*>> members;
    // Names and members are held as views and pointers into `content`, so sorting moves no JSON
    // values.
    for (auto const& [name, member] : content->items())
        members.emplace_back(name, &member);
    std::ranges::sort(members, {}, &std::pair<std::string_view, Json const*>::first);
    for (auto const& [name, member] : members) {
        if (name == "pdf" || name == "bibtex" || name.starts_with('_'))
            continue;
        auto const* value = openreview_member_value(*member, api);
        if (!value || !value->is_string())
            continue;
        auto const& file = value->get_ref<std::string const&>();
        // The value only decides whether the member is a file: it must start with "/" and fit the
        // length limit. A text such as "See appendix" is passed over.
        if (file.empty() || file.size() > kOpenReviewAttachmentPathMaxBytes || file.front() != '/')
            continue;
        OpenReviewAttachment attachment;
        attachment.name = std::string(name);
        // The address is built from the note id and the member name, not from the stored path. Id
        // "abc" and member "code" give "/attachment?id=abc&name=code". Both parts are encoded so
        // that a "&" or a space in them cannot alter the query.
        attachment.path = "/attachment?id=" + form_urlencode(requested_id) + "&name=" + form_urlencode(name);
        attachment.url = std::string(site) + attachment.path;
        attachments.push_back(std::move(attachment));
    }
    return attachments;
}

} // namespace

OpenReviewLookupError openreview_lookup_error(OpenReviewError const& failure)
{
    return { std::string(openreview_error_code_text(failure.code)), failure.message, failure.status };
}

// The client shares ownership of the context, which must not be null because the accessors and get
// dereference it directly.
OpenReviewApiClient::OpenReviewApiClient(std::shared_ptr<OpenReviewContext> context, OpenReviewAuth auth)
    : m_context(std::move(context))
    , m_auth(auth)
{
}

std::string const& OpenReviewApiClient::base(OpenReviewApiVersion api) const
{
    return m_context->base(api);
}

std::string const& OpenReviewApiClient::site() const
{
    return m_context->site();
}

// Runs a request through openreview_get and dresses the answer as a plain HttpResponse. Of the
// request, only the timeout, the body limit and the decoding are used; an unset timeout or limit
// leaves the default of OpenReviewGetOptions. A failure goes back to the caller as an
// OpenReviewError, so a response from here always carries status 200.
std::expected<net::HttpResponse, OpenReviewError> OpenReviewApiClient::get(OpenReviewApiVersion api, std::string_view path,
    net::HttpRequest request) const
{
    OpenReviewGetOptions options;
    if (request.timeout)
        options.timeout = request.timeout;
    if (request.max_body_bytes)
        options.max_body_bytes = *request.max_body_bytes;
    options.decoding = request.decoding;
    auto answer = QV_TRY(openreview_get(*m_context, path, api, m_auth, options));

    net::HttpResponse response;
    response.status = 200;
    response.url = m_context->base(api) + std::string(path);
    // An unknown type leaves the header out altogether, which download_openreview_pdf accepts and
    // settles by looking at the body.
    if (!answer.content_type.empty())
        response.headers.push_back({ "Content-Type", std::move(answer.content_type) });
    response.content_length = answer.content_length;
    response.body = std::move(answer.body);
    return response;
}

std::string_view openreview_api_label(OpenReviewApiVersion api)
{
    return api == OpenReviewApiVersion::V2 ? "v2" : "v1";
}

std::string openreview_note_path(std::string_view note_id)
{
    return "/notes?id=" + form_urlencode(note_id);
}

std::string openreview_pdf_path(OpenReviewNoteMeta const& note)
{
    return "/pdf?id=" + form_urlencode(note.id);
}

// For a title, version 1 sends "X" and version 2 sends {"value": "X"}; both yield a pointer to
// "X". A version 2 member that is not an object, or has no "value", yields null. The value may be
// of any JSON type, so callers check it before reading.
Json const* openreview_member_value(Json const& member, OpenReviewApiVersion api)
{
    if (api == OpenReviewApiVersion::V1)
        return &member;
    if (!member.is_object())
        return nullptr;
    auto const value = member.find("value");
    return value == member.end() ? nullptr : &*value;
}

// Tells three outcomes apart: an error when the body is not valid JSON, an empty optional when it
// is JSON without a usable first note, and otherwise that note. The difference matters to
// fetch_openreview_note, which stops on the first and tries the next version on the second.
Result<std::optional<Json>> openreview_answer_note(std::string_view body, OpenReviewApiVersion api)
{
    auto parsed = json::parse_strict(body, json::DuplicateKeys::LastWins);
    if (!parsed)
        return std::unexpected(fmt::format("{} json parse: {}", openreview_api_label(api), parsed.error()));
    Json& answer = *parsed;
    if (!answer.is_object())
        return std::nullopt;
    auto const notes = answer.find("notes");
    if (notes == answer.end() || !notes->is_array() || notes->empty() || !notes->front().is_object())
        return std::nullopt;
    // Moved out of the parsed answer, which ends with this function, to spare a copy of the whole
    // note.
    return std::move(notes->front());
}

Result<std::optional<OpenReviewNoteMeta>> parse_openreview_note(std::string_view body, OpenReviewApiVersion api,
    std::string_view requested_id, std::string_view site)
{
    // `answer` owns the JSON that `content` points into below, so it has to stay alive until the
    // record has copied its texts.
    auto const answer = QV_TRY(openreview_answer_note(body, api));
    if (!answer)
        return std::nullopt;
    Json const& note = *answer;

    Json const* content = nullptr;
    if (auto const found = note.find("content"); found != note.end() && found->is_object())
        content = &*found;

    OpenReviewNoteMeta record;
    auto const id = note.find("id");
    // The note's own id wins over the requested one, which only fills in when the answer has no
    // text id.
    record.id = id != note.end() && id->is_string() ? id->get<std::string>() : std::string(requested_id);
    record.title = openreview_content_text(content, "title", api).value_or(std::string());
    record.abstract = openreview_content_text(content, "abstract", api).value_or(std::string());
    record.authors = openreview_content_list(content, "authors", api);
    record.keywords = openreview_content_list(content, "keywords", api);
    record.venue = openreview_content_text(content, "venue", api);
    record.venue_id = openreview_content_text(content, "venueid", api);

    auto const bibtex = openreview_content_text(content, "_bibtex", api);
    // The note's own field is tried first. If it is missing or holds no arXiv id, the BibTeX entry
    // is searched from "eprint" on, so that numbers earlier in the entry are not picked up.
    if (auto const arxiv = openreview_content_text(content, "arxiv", api))
        record.arxiv_id = records::extract_arxiv_id(*arxiv);
    if (!record.arxiv_id) {
        if (auto const eprint = openreview_bibtex_from(bibtex, "eprint"))
            record.arxiv_id = records::extract_arxiv_id(*eprint);
    }
    // A DOI field is kept as written apart from trimming; only the BibTeX fallback goes through
    // extract_doi.
    record.doi = openreview_content_text(content, "doi", api);
    if (!record.doi) {
        if (auto const doi = openreview_bibtex_from(bibtex, "doi"))
            record.doi = records::extract_doi(*doi);
    }

    record.attachments = openreview_content_attachments(content, api, requested_id, site);
    record.pdf_url = std::string(site) + "/pdf?id=" + std::string(requested_id);
    record.forum_url = std::string(site) + "/forum?id=" + std::string(requested_id);
    record.api = api;
    return record;
}

Result<std::optional<OpenReviewNote>> parse_openreview_note_v2(std::string_view body, std::string_view requested_id,
    std::string_view site)
{
    return parse_openreview_note(body, OpenReviewApiVersion::V2, requested_id, site);
}

Result<std::optional<OpenReviewNote>> parse_openreview_note_v1(std::string_view body, std::string_view requested_id,
    std::string_view site)
{
    return parse_openreview_note(body, OpenReviewApiVersion::V1, requested_id, site);
}

// Takes the whole note, unlike openreview_content_text, and finds the content object itself.
std::optional<std::string> content_text(Json const& note, std::string_view name, OpenReviewApiVersion api)
{
    if (!note.is_object())
        return std::nullopt;
    auto const content = note.find("content");
    if (content == note.end() || !content->is_object())
        return std::nullopt;
    return openreview_content_text(&*content, name, api);
}

// Turns a member name into a label: "supplementary_material" becomes "Supplementary material".
// Separators become spaces before the trim, so the leading "_" of "_bibtex" vanishes and the
// result is "Bibtex". Only the first character changes case.
std::string field_label(std::string_view text)
{
    std::string spaced(text);
    for (auto& c : spaced) {
        if (c == '_' || c == '-')
            c = ' ';
    }
    auto const trimmed = trim_unicode_white_space(spaced);
    if (trimmed.empty())
        return {};
    std::size_t next = 0;
    auto const first = next_code_point(trimmed, next);
    std::string head;
    // The root locale keeps the result independent of the user's language; under Turkish rules "i"
    // would become a dotted capital. The upper-case form may be longer than one character, hence a
    // string and not a code point.
    icu::UnicodeString(static_cast<UChar32>(first)).toUpper(icu::Locale::getRoot()).toUTF8String(head);
    head.append(trimmed.substr(next));
    return head;
}

std::expected<OpenReviewNoteMeta, OpenReviewLookupError> fetch_openreview_note(OpenReviewApiClient const& client,
    std::string_view note_id)
{
    auto const path = openreview_note_path(note_id);
    auto const not_found = [&] {
        return OpenReviewLookupError { "not-found", "openreview id not found in v1 or v2: " + std::string(note_id), 404 };
    };
    net::HttpRequest request;
    request.max_body_bytes = kOpenReviewNoteAnswerMaxBytes;

    for (auto const api : { OpenReviewApiVersion::V2, OpenReviewApiVersion::V1 }) {
        auto response = client.get(api, path, request);
        if (!response.has_value()) {
            auto failure = openreview_lookup_error(response.error());
            // Version 1 is the last to be asked, so any failure here ends the lookup. Its
            // not-found is replaced by one that names both versions.
            if (api == OpenReviewApiVersion::V1)
                return std::unexpected(failure.code == "not-found" ? not_found() : std::move(failure));
            if (failure.code == "not-found")
                continue;
            // These failures may concern version 2 alone, so version 1 still gets its turn; if
            // that fails too, its error is the one returned and this one is only logged. Any other
            // code ends the lookup at once.
            if (failure.code == "forbidden" || failure.code == "invalid" || failure.code == "server") {
                log::warn(kOpenReviewApiLogTarget, "openreview v2 failed; trying v1",
                    { { "id", note_id }, { "status", failure.status } });
                continue;
            }
            return std::unexpected(std::move(failure));
        }
        // Malformed UTF-8 is repaired first, since a single bad byte would otherwise make the
        // strict parser reject the whole answer.
        auto note = parse_openreview_note(openreview_utf8_lossy(std::move(response->body)), api, note_id, client.site());
        if (!note.has_value())
            return std::unexpected(OpenReviewLookupError { "parse-error", std::move(note).error(), response->status });
        // An answer without a note is no failure: the loop goes on to version 1, and after that
        // falls through to not-found.
        if (*note)
            return std::move(**note);
    }
    return std::unexpected(not_found());
}

std::expected<std::string, OpenReviewLookupError> download_openreview_pdf(OpenReviewApiClient const& client,
    OpenReviewNoteMeta const& note)
{
    net::HttpRequest request;
    request.max_body_bytes = fetch::kMaxPdfDownloadBytes;
    // The bytes as sent, so that the announced length can be compared.
    request.decoding = net::ContentDecoding::Off;
    auto fetched = client.get(note.api, openreview_pdf_path(note), std::move(request));
    if (!fetched.has_value())
        return std::unexpected(openreview_lookup_error(fetched.error()));
    auto response = std::move(*fetched);

    auto const type = text::ascii_lower(response.header("Content-Type").value_or(std::string_view()));
    // A missing type passes, as does any type that contains "pdf" in either letter case. An HTML
    // page sent in place of the file is turned away here, with its type in the message.
    if (!type.empty() && type.find("pdf") == std::string::npos) {
        return std::unexpected(OpenReviewLookupError { "not-found",
            "OpenReview sent " + type + " instead of a PDF for " + note.id, response.status });
    }
    auto const completed = [&](std::string message) {
        return OpenReviewLookupError { "not-found", std::move(message) + " (id=" + note.id + ")", response.status };
    };
    if (!response.body.starts_with("%PDF-"))
        return std::unexpected(completed("downloaded body is not a PDF (missing %PDF- header)"));
    // Checked only when a length was announced: 1000 bytes announced and 900 received is reported
    // as truncated. The comparison needs the undecoded body requested above, as decoding would
    // change the size.
    if (response.content_length && *response.content_length != response.body.size()) {
        return std::unexpected(completed(fmt::format("PDF download truncated: got {} bytes, expected {} (per Content-Length)",
            response.body.size(), *response.content_length)));
    }
    // The explicit move is needed because a member of a local is not moved on return by itself,
    // and a PDF can be large.
    return std::move(response.body);
}

records::PaperMetadata paper_meta_from_fetched(OpenReviewNoteMeta const& note, std::optional<std::string> paper_id)
{
    records::PaperMetadata meta;
    meta.id = std::move(paper_id);
    meta.openreview_id = note.id;
    meta.arxiv_id = note.arxiv_id;
    meta.doi = note.doi;
    meta.title = note.title;
    meta.authors = note.authors;
    meta.keywords = note.keywords;
    // The record holds an empty string for a missing abstract, while the metadata leaves the field
    // unset. The title has no such test and may arrive empty.
    if (!trim_unicode_white_space(note.abstract).empty())
        meta.abstract = note.abstract;
    meta.venue = note.venue;
    meta.venue_id = note.venue_id;
    meta.url = note.forum_url;
    meta.pdf_url = note.pdf_url;
    return meta;
}

} // namespace quorval::openreview
