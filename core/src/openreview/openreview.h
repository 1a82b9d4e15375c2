// The OpenReview API as the imports and the pipeline reach it: one GET to the
// version 2 or version 1 host with the failure codes the callers branch on,
// the note lookup (version 2 first, version 1 as the fallback), the note
// readers that turn either version's answer into a paper record, and the
// checked download of a note's PDF. Pacing, waits and the session belong to
// the request layer (openreview_api.h) underneath.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"
#include "openreview/openreview_api.h"
#include "openreview/openreview_note.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::records {
struct PaperMetadata;
}

namespace quorval::openreview {

/// Why a note lookup or a PDF download failed: the request's error code
/// ("signin-required", "forbidden", "not-found", "rate-limited",
/// "verification-required", "invalid", "server", "network") or, for answers
/// that are not what they should be, "parse-error"; `message` is a sentence
/// for the user. `status` is the answer's HTTP status, 0 when none came.
struct OpenReviewLookupError {
    std::string code;
    std::string message;
    int status = 0;

    friend bool operator==(OpenReviewLookupError const&, OpenReviewLookupError const&) = default;
};

/// The lookup's view of a request error.
[[nodiscard]] OpenReviewLookupError openreview_lookup_error(OpenReviewError const& failure);

/// GETs to the two API hosts through the OpenReview request layer
/// (openreview_get): paced by the context's limiter, tried again after rate
/// limits and gateway faults, carrying the token of the context's session
/// (restored and renewed as due) and never to any other host. The program
/// has one context, so every client shares its pacing and session. Copies
/// share the context.
class OpenReviewApiClient {
public:
    explicit OpenReviewApiClient(std::shared_ptr<OpenReviewContext> context,
        OpenReviewAuth auth = OpenReviewAuth::Optional);

    /// Sends a GET of the host's base and `path`; of `request` only the
    /// timeout, the body cap (64 MiB when unset) and the decoding are used.
    /// The answer's status is 200 and its one header the Content-Type.
    /// Blocking.
    [[nodiscard]] std::expected<net::HttpResponse, OpenReviewError> get(OpenReviewApiVersion api, std::string_view path,
        net::HttpRequest request = {}) const;

    /// The version's base address.
    [[nodiscard]] std::string const& base(OpenReviewApiVersion api) const;
    /// The web site's base address: forum pages and PDFs for the user.
    [[nodiscard]] std::string const& site() const;
    [[nodiscard]] OpenReviewContext& context() const { return *m_context; }

private:
    std::shared_ptr<OpenReviewContext> m_context;
    OpenReviewAuth m_auth = OpenReviewAuth::Optional;
};

/// "v1" or "v2".
[[nodiscard]] std::string_view openreview_api_label(OpenReviewApiVersion api);

/// "/notes?id=" and the form-urlencoded id.
[[nodiscard]] std::string openreview_note_path(std::string_view note_id);

/// "/pdf?id=" and the form-urlencoded record id: the PDF request of a note,
/// asked of the host of the record's `api`.
[[nodiscard]] std::string openreview_pdf_path(OpenReviewNoteMeta const& note);

/// The first note of a "/notes?id=" answer: nothing when the answer holds
/// none (not an object, or "notes" not a non-empty list whose first element
/// is an object); an error "v1 json parse: ..." or "v2 json parse: ..." when
/// the body is not JSON. Repeated keys keep their last value.
[[nodiscard]] Result<std::optional<Json>> openreview_answer_note(std::string_view body, OpenReviewApiVersion api);

/// A note's content member as the version shapes it: the member itself
/// (version 1) or the "value" of the member's object (version 2); null when
/// version 2's member has none.
[[nodiscard]] Json const* openreview_member_value(Json const& member, OpenReviewApiVersion api);

/// Reads the first note of a "/notes?id=" answer as `api` shapes it, for
/// `requested_id` (which names the record when the note has no string
/// "id", and makes its addresses on `site`). Nothing when the answer holds no
/// note (not an object, or "notes" not a non-empty list whose first element
/// is an object); an error "v1 json parse: ..." or "v2 json parse: ..." when
/// the body is not JSON. Malformed content fields are passed over.
[[nodiscard]] Result<std::optional<OpenReviewNoteMeta>> parse_openreview_note(std::string_view body,
    OpenReviewApiVersion api, std::string_view requested_id, std::string_view site);

/// parse_openreview_note for a version 2 answer: content members read from
/// their "value"; errors begin "v2 json parse: ".
[[nodiscard]] Result<std::optional<OpenReviewNote>> parse_openreview_note_v2(std::string_view body,
    std::string_view requested_id, std::string_view site);
/// parse_openreview_note for a version 1 answer: content members read as
/// they stand; errors begin "v1 json parse: ".
[[nodiscard]] Result<std::optional<OpenReviewNote>> parse_openreview_note_v1(std::string_view body,
    std::string_view requested_id, std::string_view site);

/// The content member `name` of `note` as text, trimmed of Unicode white
/// space: version 1 the member itself, version 2 its object's "value"; none
/// when `note` has no "content" object, the member is missing or not text,
/// or nothing is left after trimming.
[[nodiscard]] std::optional<std::string> content_text(Json const& note, std::string_view name,
    OpenReviewApiVersion api);

/// A content member's name as a label: "_" and "-" become spaces, the ends
/// are trimmed, and the first character is upper-cased (in full: "ß" gives
/// "SS"); the rest stays. "summary_of_the_paper" reads "Summary of the
/// paper"; a blank or all-separator name gives the empty text.
[[nodiscard]] std::string field_label(std::string_view text);

/// The note's record: version 2 first; version 1 when version 2 does not
/// know the note, holds none, or fails with "forbidden", "invalid" or
/// "server" (then logged as "openreview v2 failed; trying v1"). Fails with
/// version 2's "signin-required", "rate-limited", "verification-required" or
/// "network" as they are, "parse-error" for a body that is not JSON (the
/// other host is then not asked), and "not-found" with "openreview id not
/// found in v1 or v2: <id>" when neither has it. At most two requests.
/// Blocking.
[[nodiscard]] std::expected<OpenReviewNoteMeta, OpenReviewLookupError> fetch_openreview_note(
    OpenReviewApiClient const& client, std::string_view note_id);

/// The PDF of a note found by fetch_openreview_note, from the host that had
/// it, whole in memory (at most the PDF download cap). Refused with
/// "not-found": a Content-Type that does not mention pdf ("OpenReview sent
/// <type> instead of a PDF for <id>"), a body without the "%PDF-" header
/// ("downloaded body is not a PDF (missing %PDF- header) (id=<id>)"), a body
/// shorter than its Content-Length ("PDF download truncated: got N bytes,
/// expected M (per Content-Length) (id=<id>)"). Blocking.
[[nodiscard]] std::expected<std::string, OpenReviewLookupError> download_openreview_pdf(OpenReviewApiClient const& client,
    OpenReviewNoteMeta const& note);

/// The record of a paper imported from an OpenReview note: its id, title,
/// authors, keywords, addresses and the optional identifiers and venue; the
/// abstract only when it holds more than white space.
[[nodiscard]] records::PaperMetadata paper_meta_from_fetched(OpenReviewNoteMeta const& note,
    std::optional<std::string> paper_id);

} // namespace quorval::openreview
