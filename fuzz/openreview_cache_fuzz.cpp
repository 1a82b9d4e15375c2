// The OpenReview forum cache on hostile bytes: the input read as a forum
// file, as a venue cache file and, as a forum answer from the server, built
// into the view a forum file keeps. Properties: a forum or venue file that
// reads writes back as bytes that read as the same record and write the same
// bytes again; a forum file of any other version is absent; a view built
// from any answer, with the venue settings read from the same answer, always
// reads back from the file it is saved in (no score that is not finite, no
// text that is not UTF-8), its replies ordered by time then id, and its
// digest counts no more reviews than it has replies.
#include "fuzz_target.h"

#include "base/json_strict.h"
#include "openreview/openreview_cache.h"
#include "openreview/openreview_service.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace quorval;

void check_openreview_cache_view(openreview::ForumView const& view)
{
    for (std::size_t i = 1; i < view.replies.size(); ++i) {
        auto const& a = view.replies[i - 1];
        auto const& b = view.replies[i];
        fuzz::check(a.cdate_ms < b.cdate_ms || (a.cdate_ms == b.cdate_ms && a.id <= b.id),
            "replies come by creation time, then id");
    }
    openreview::Snapshot snapshot;
    snapshot.view = view;
    snapshot.history.push_back({ "n", "r", std::nullopt, 1.5, 3 });
    auto const text = openreview::snapshot_json_text(snapshot);
    auto const back = openreview::parse_forum_snapshot(text);
    fuzz::check(back.has_value(), "a view built from any answer reads back from its file");
    fuzz::check(*back == snapshot, "the file keeps the view as it was built");
    auto const digest = openreview::forum_digest(*back);
    fuzz::check(digest.has_value() && digest->review_count <= view.replies.size(),
        "the digest counts reviews among the replies");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);

    if (auto const snapshot = openreview::parse_forum_snapshot(input)) {
        auto const text = openreview::snapshot_json_text(*snapshot);
        auto const again = openreview::parse_forum_snapshot(text);
        fuzz::check(again.has_value() && *again == *snapshot, "a forum file that reads writes back the same record");
        fuzz::check(openreview::snapshot_json_text(*again) == text, "a rewritten forum file writes the same bytes");
        for (std::size_t i = 1; i < snapshot->notified.size(); ++i)
            fuzz::check(snapshot->notified[i - 1] < snapshot->notified[i], "notified keys are a sorted set");
        fuzz::check(openreview::forum_digest(*snapshot).has_value() == snapshot->view.has_value(),
            "a digest exactly when there is a view");
    }

    if (auto const entry = openreview::parse_venue_entry(input)) {
        auto const text = openreview::venue_entry_json_text(*entry);
        auto const again = openreview::parse_venue_entry(text);
        fuzz::check(again.has_value() && *again == *entry, "a venue file that reads writes back the same entry");
    }

    auto const answer = json::parse_strict(input, json::DuplicateKeys::LastWins);
    if (!answer)
        return 0;
    auto const venue = openreview::parse_venue_group("ABC.cc/2024/Conference", *answer);
    fuzz::check(venue.id == "ABC.cc/2024/Conference", "a venue group never renames the venue");
    auto const venue_back = openreview::parse_venue_info(openreview::venue_info_json_text(venue));
    fuzz::check(venue_back.has_value() && *venue_back == venue, "venue settings read back");

    std::string forum_id = "F";
    if (answer->is_object()) {
        if (auto const notes = answer->find("notes"); notes != answer->end() && notes->is_array() && !notes->empty()) {
            if (auto id = openreview::note_string_field(notes->front(), "id"))
                forum_id = std::move(*id);
        }
    }
    for (auto const api : { openreview::OpenReviewApiVersion::V2, openreview::OpenReviewApiVersion::V1 }) {
        if (auto const view = openreview::build_forum_view(*answer, forum_id, api, venue, "https://openreview.net"))
            check_openreview_cache_view(*view);
    }
    return 0;
}
