// The OpenReview note reader that makes paper records, on hostile bytes: the
// input is a "/notes?id=" answer, read as both API versions answer. Properties:
// only a body that is not JSON fails, with its version's prefix, and both
// versions agree on that and on whether the answer holds a note; every text
// of a record is valid UTF-8 and trimmed, blank list items are gone, the
// addresses are the site's with the id that was asked for, every attachment
// is a site path of a file field named once, in byte order, and the record
// renders as `metadata.yaml`. The note's own content goes through
// content_text and field_label, which agree with the record and never fail;
// the input as a group id labels without "_", and every content value reads
// as a reply kind only when it is one of the kinds' own texts.
#include "fuzz_target.h"

#include "base/url.h"
#include "base/utf8.h"
#include "openreview/openreview.h"
#include "openreview/openreview_note_helpers.h"
#include "records/metadata_yaml.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace quorval;

constexpr std::string_view kOpenReviewRecordFuzzSite = "https://openreview.net";
constexpr std::string_view kOpenReviewRecordFuzzId = "Ab c&d_9-x";

bool openreview_record_fuzz_clean(std::string_view text)
{
    return is_valid_utf8(text) && trim_unicode_white_space(text).size() == text.size();
}

void check_openreview_record(openreview::OpenReviewNoteMeta const& note, openreview::OpenReviewApiVersion api)
{
    fuzz::check(note.api == api, "the record names the version that read it");
    fuzz::check(is_valid_utf8(note.id), "the id is valid UTF-8");
    fuzz::check(openreview_record_fuzz_clean(note.title) && openreview_record_fuzz_clean(note.abstract),
        "title and abstract are trimmed text");
    for (auto const* list : { &note.authors, &note.keywords }) {
        for (auto const& item : *list)
            fuzz::check(!item.empty() && openreview_record_fuzz_clean(item), "list items are trimmed and not blank");
    }
    for (auto const* field : { &note.venue, &note.venue_id, &note.doi, &note.arxiv_id }) {
        if (*field)
            fuzz::check(!(*field)->empty() && is_valid_utf8(**field), "optional fields are absent rather than empty");
    }
    fuzz::check(note.pdf_url == std::string(kOpenReviewRecordFuzzSite) + "/pdf?id=" + std::string(kOpenReviewRecordFuzzId),
        "the PDF address is the site's for the asked id");
    fuzz::check(note.forum_url == std::string(kOpenReviewRecordFuzzSite) + "/forum?id=" + std::string(kOpenReviewRecordFuzzId),
        "the forum address is the site's for the asked id");
    fuzz::check(openreview::openreview_pdf_path(note).starts_with("/pdf?id="), "the PDF request path is the API's");
    std::string const attachment_prefix = "/attachment?id=" + form_urlencode(kOpenReviewRecordFuzzId) + "&name=";
    for (std::size_t i = 0; i < note.attachments.size(); ++i) {
        auto const& attachment = note.attachments[i];
        fuzz::check(!attachment.name.empty() && attachment.name != "pdf" && !attachment.name.starts_with('_'),
            "attachments are file fields, never the PDF or the site's own members");
        fuzz::check(attachment.path == attachment_prefix + form_urlencode(attachment.name),
            "an attachment's path names the asked id and its field");
        fuzz::check(attachment.url == std::string(kOpenReviewRecordFuzzSite) + attachment.path,
            "an attachment's address is the site's");
        if (i > 0)
            fuzz::check(note.attachments[i - 1].name < attachment.name, "attachments come once each, by name");
    }
    auto const yaml = records::render_metadata_yaml(openreview::paper_meta_from_fetched(note, "paper-id"));
    fuzz::check(!yaml.empty(), "the record renders");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const group = openreview::openreview_group_label(input);
    fuzz::check(group.find('_') == std::string::npos, "a group label reads \"_\" as spaces");
    fuzz::check(group.size() <= input.size() + std::string_view("Submission  Authors").size(),
        "a group label comes from the id alone");
    auto const v2 = openreview::parse_openreview_note(input, openreview::OpenReviewApiVersion::V2, kOpenReviewRecordFuzzId,
        kOpenReviewRecordFuzzSite);
    auto const v1 = openreview::parse_openreview_note(input, openreview::OpenReviewApiVersion::V1, kOpenReviewRecordFuzzId,
        kOpenReviewRecordFuzzSite);
    fuzz::check(v2.has_value() == v1.has_value(), "both versions agree on what is JSON");
    if (!v2) {
        fuzz::check(v2.error().starts_with("v2 json parse: "), "a v2 parse failure says so");
        fuzz::check(v1.error().starts_with("v1 json parse: "), "a v1 parse failure says so");
        return 0;
    }
    fuzz::check(v2->has_value() == v1->has_value(), "both versions agree on whether the answer holds a note");
    if (*v2) {
        check_openreview_record(**v2, openreview::OpenReviewApiVersion::V2);
        fuzz::check((*v2)->id == (*v1)->id, "both versions take the same id");
    }
    if (*v1)
        check_openreview_record(**v1, openreview::OpenReviewApiVersion::V1);

    auto const note = openreview::openreview_answer_note(input, openreview::OpenReviewApiVersion::V2);
    if (note && *note) {
        for (auto const api : { openreview::OpenReviewApiVersion::V2, openreview::OpenReviewApiVersion::V1 }) {
            auto const title = openreview::content_text(**note, "title", api);
            auto const& record = api == openreview::OpenReviewApiVersion::V2 ? **v2 : **v1;
            fuzz::check(title.value_or("") == record.title, "content_text reads the title as the record does");
        }
        if (auto const content = (*note)->find("content"); content != (*note)->end() && content->is_object()) {
            for (auto const& [name, value] : content->items()) {
                auto const label = openreview::field_label(name);
                fuzz::check(is_valid_utf8(label) || !is_valid_utf8(name), "a label of text is text");
                fuzz::check(label.find('_') == std::string::npos && label.find('-') == std::string::npos,
                    "a label has no separators left");
                if (auto const kind = openreview::decode_reply_kind(value))
                    fuzz::check(openreview::reply_kind_json(*kind) == value, "a reply kind reads only from its own text");
            }
        }
    }
    return 0;
}
