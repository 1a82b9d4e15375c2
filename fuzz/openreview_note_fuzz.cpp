// The OpenReview note reader on hostile bytes: the input is a "/notes?id="
// answer, read as both API versions answer, and the attachments found go
// through the source stage's ordering. Properties: only a body that is not
// JSON fails, with its version's prefix, and both versions agree on that;
// every attachment is a file reference with a valid UTF-8 name found once;
// the try list is the same attachments with "submission_full" first and the
// others in the note's order.
#include "fuzz_target.h"

#include "base/utf8.h"
#include "openreview/openreview_files.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quorval;

void check_openreview_try_list(std::vector<pipeline::OpenReviewAttachment> const& attachments)
{
    auto const tries = pipeline::openreview_source_try_list(attachments);
    fuzz::check(tries.size() == attachments.size(), "the try list holds every attachment");
    auto const full = std::find_if(attachments.begin(), attachments.end(),
        [](pipeline::OpenReviewAttachment const& a) { return a.name == "submission_full"; });
    std::vector<pipeline::OpenReviewAttachment> rest = attachments;
    if (full != attachments.end()) {
        fuzz::check(tries.front() == *full, "submission_full comes first");
        rest.erase(rest.begin() + (full - attachments.begin()));
        fuzz::check(std::equal(rest.begin(), rest.end(), tries.begin() + 1), "the others keep the note's order");
    } else {
        fuzz::check(tries == attachments, "without submission_full the note's order is kept");
    }
}

void check_openreview_attachments(std::vector<pipeline::OpenReviewAttachment> const& attachments)
{
    std::set<std::string> names;
    for (auto const& attachment : attachments) {
        fuzz::check(attachment.file.starts_with("/attachment/") || attachment.file.starts_with("/pdf/"),
            "every attachment is a file reference");
        fuzz::check(is_valid_utf8(attachment.name) && is_valid_utf8(attachment.file), "names and files are valid UTF-8");
        fuzz::check(names.insert(attachment.name).second, "each field is found once");
    }
    check_openreview_try_list(attachments);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const v2 = openreview::openreview_note_attachments_from_json(input, openreview::OpenReviewApiVersion::V2);
    auto const v1 = openreview::openreview_note_attachments_from_json(input, openreview::OpenReviewApiVersion::V1);
    fuzz::check(v2.has_value() == v1.has_value(), "both versions agree on what is JSON");
    if (!v2) {
        fuzz::check(v2.error().starts_with("v2 json parse: "), "a v2 parse failure says so");
        fuzz::check(v1.error().starts_with("v1 json parse: "), "a v1 parse failure says so");
        return 0;
    }
    fuzz::check(v2->has_value() == v1->has_value(), "both versions agree on whether the answer holds a note");
    if (*v2)
        check_openreview_attachments(**v2);
    if (*v1)
        check_openreview_attachments(**v1);
    return 0;
}
