// The source stage's reads of an OpenReview note over the program's client:
// the note's attachment fields and one attachment's bytes, behind the
// stage's own interface so the pipeline never needs the client itself.
#pragma once

#include "base/error.h"
#include "openreview/openreview_note.h"
#include "pipeline/openreview_source.h"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace quorval::openreview {

class OpenReviewContext;

/// The attachment fields of the first note of a "/notes?id=" answer, in the
/// note's order: the members of its "content" whose value (version 2: the
/// member's "value") is a text beginning with "/attachment/" or "/pdf/".
/// Nothing when the answer holds no note (not an object, or "notes" not a
/// non-empty list whose first element is an object); an error
/// ("v2 json parse: ..." or "v1 json parse: ...") when the body is not JSON.
[[nodiscard]] Result<std::optional<std::vector<pipeline::OpenReviewAttachment>>> openreview_note_attachments_from_json(
    std::string_view body, OpenReviewApiVersion api);

/// The program's reads over the OpenReview API under `context` (the one
/// the program shares: its pacing, session and waits): the note from the
/// version 2 host, then the version 1 host; attachments from the host that
/// had the note. The token goes only to those hosts, never across a redirect.
[[nodiscard]] std::shared_ptr<pipeline::OpenReviewFiles> make_openreview_api_files(
    std::shared_ptr<OpenReviewContext> context);

} // namespace quorval::openreview
