// The OpenReview forum cache at the sizes it meets: the cached-digests
// listing over an account folder of 500 forum files (each a forum of 24
// replies with its history), and one refresh of a 1,000-note forum, split
// into its own phases: reading the notes answer as JSON, building the view,
// finding the changes against the stored view (a tenth of the ratings
// changed, a few replies new and gone) and the locked read, change and
// atomic save of the file. Times are our own work only: no request is sent.
//
//   openreview_cache_bench [rounds]
#include "base/atomic_file.h"
#include "base/json_strict.h"
#include "base/json_write.h"
#include "openreview/openreview_cache.h"
#include "openreview/openreview_service.h"
#include "support/temp_folder.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace quorval;

namespace {

using BenchClock = std::chrono::steady_clock;

// Takes the earlier moment first; the double-based duration keeps fractions, so 1,500 us comes
// back as 1.5 ms, not 1.
double cache_bench_ms(BenchClock::time_point a, BenchClock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Fills every long field, once in a comment and five times in a review. A first-generation answer
// of 1,000 notes holds 2,000 copies: 250 reviews give 1,250, 749 comments give 749 and the
// abstract one.
std::string const kCacheBenchText
    = "The paper studies sparse graphs and their spectra; the experiments are thorough but the related work "
      "section misses two lines of work. The main theorem is stated clearly and its proof reads well.";

// One reply of a version 2 answer: a review (rating, confidence, five
// fields) every fourth note, else a comment.
Json cache_bench_note(std::string const& forum, int index, int rating)
{
    bool const review = index % 4 == 1;
    // The id depends on the index alone, so the same reply keeps its id in both generations and a
    // new rating reads as a change to that reply, not as another one.
    auto const id = fmt::format("note{:05}", index);
    Json content = Json::object();
    if (review) {
        content["rating"] = { { "value", rating } };
        content["confidence"] = { { "value", "4: You are confident in your assessment" } };
        for (auto const* name : { "summary", "strengths", "weaknesses", "questions", "limitations" })
            content[name] = { { "value", kCacheBenchText } };
        content["soundness"] = { { "value", "3: good" } };
        content["code_of_conduct"] = { { "value", "Yes" } };
    } else {
        content["comment"] = { { "value", kCacheBenchText } };
        content["title"] = { { "value", "Re: review" } };
    }
    Json details = Json::object();
    if (review) {
        Json choices = Json::array();
        // The ratings the answers use, 5, 6 and 8, are all among these options.
        for (int v : { 1, 3, 5, 6, 8, 10 })
            choices.push_back({ { "value", v }, { "description", fmt::format("{}: option {}", v, v) } });
        details = { { "invitation",
            { { "edit", { { "note", { { "content", { { "rating", { { "order", 3 }, { "value", { { "param", { { "enum", choices } } } } } } } } } } } } } } } };
    }
    // The times also follow from the index: index 3 is created 3,000 ms after the base and
    // modified 5 ms later. Nothing here reads a clock or a random source, so equal arguments give
    // equal notes.
    return { { "id", id }, { "forum", forum }, { "replyto", forum },
        { "invitations",
            { std::string("ABC.cc/2024/Conference/Submission7/-/") + (review ? "Official_Review" : "Official_Comment") } },
        { "signatures", { fmt::format("ABC.cc/2024/Conference/Submission7/Reviewer_{:04}", index % 97) } },
        { "readers", { "ABC.cc/2024/Conference/Program_Chairs", "ABC.cc/2024/Conference/Submission7/Reviewers" } },
        { "tcdate", 1700000000000 + index * 1000 }, { "tmdate", 1700000000000 + index * 1000 + 5 },
        { "content", std::move(content) }, { "details", std::move(details) } };
}

// The count includes the submission itself, so 25 notes means 24 replies, indexes 1 to 24.
// Generation 0 is the plain answer, and every generation above 0 gives the same changed one.
Json cache_bench_answer(std::string const& forum, int notes, int generation)
{
    Json list = Json::array();
    list.push_back({ { "id", forum }, { "forum", forum }, { "number", 7 }, { "domain", "ABC.cc/2024/Conference" },
        { "tcdate", 1690000000000 }, { "readers", { "everyone" } },
        { "content",
            { { "title", { { "value", "Sparse Graphs" } } }, { "abstract", { { "value", kCacheBenchText } } },
                { "authors", { { "value", { "Ada Lovelace", "Alan Turing" } } } },
                { "venueid", { { "value", "ABC.cc/2024/Conference/Submission" } } } } } });
    // A later generation re-rates a tenth of the reviews, drops five notes and adds five.
    for (int i = 1; i < notes; ++i) {
        // With 1,000 notes this drops 3, 203, 403, 603 and 803. All are comments, since 3 modulo 4
        // is not 1, so no re-rated review is lost here.
        if (generation > 0 && i % 200 == 3)
            continue;
        // Hits 1, 41, 81 and so on to 961, 25 of the 250 reviews. As 40 is a multiple of 4, each
        // hit is a review; a comment would ignore the rating.
        int const rating = generation > 0 && i % 40 == 1 ? 8 : 5;
        list.push_back(cache_bench_note(forum, i, rating));
    }
    // The new indexes start at the old count, so they cannot clash with an existing id. For 1,000
    // notes they are 1000 to 1004, of which only 1001 is a review.
    for (int i = 0; generation > 0 && i < 5; ++i)
        list.push_back(cache_bench_note(forum, notes + i, 6));
    return { { "notes", std::move(list) } };
}

} // namespace

int main(int argc, char** argv)
{
    // At least one round is needed: the medians below index into the sample lists, which would be
    // empty with none. Text that is not a number reads as 0 and so becomes 1.
    int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    test::TempFolder folder("qv-orcache-bench");
    auto const account = folder.path() / "account";
    rt::KeyedLocks forum_locks;
    auto const venue = openreview::default_venue_info("ABC.cc/2024/Conference");

    // --- 500 cached forums, each of 24 replies --------------------------------
    constexpr int kForums = 500;
    for (int f = 0; f < kForums; ++f) {
        auto const id = fmt::format("Forum{:04}", f);
        auto const view = openreview::build_forum_view(cache_bench_answer(id, 25, 0), id, openreview::OpenReviewApiVersion::V2, venue,
            "https://openreview.net");
        if (!view || !openreview::save_forum_refresh(forum_locks, account, *view, 1700000000000 + f)) {
            std::fprintf(stderr, "could not prepare forum %d\n", f);
            return 1;
        }
    }
    std::vector<double> listing;
    std::size_t listed = 0;
    for (int r = 0; r < rounds; ++r) {
        // The timed span covers listing the digests, turning each into JSON and writing the
        // compact text, as all three make up one answer.
        auto const t0 = BenchClock::now();
        Json answer = Json::array();
        for (auto const& digest : openreview::list_cached_forum_digests(account))
            answer.push_back(openreview::forum_digest_json(digest));
        auto const text = json::to_compact(answer);
        listing.push_back(cache_bench_ms(t0, BenchClock::now()));
        listed = answer.size();
        if (text.empty())
            return 1;
    }
    std::ranges::sort(listing);
    // For an even number of rounds this is the upper of the two middle values: with 20 it is index
    // 10, the 11th smallest.
    double const list_ms = listing[listing.size() / 2];
    std::printf("openreview_cached_digests over %zu forums: %.2f ms (median of %d), %.1f us per forum\n", listed,
        list_ms, rounds, list_ms * 1000.0 / kForums);

    // --- One refresh of a 1,000-note forum -----------------------------------
    constexpr int kNotes = 1000;
    auto const forum = std::string("BigForum1");
    // Both answers are rendered once, before the rounds, so making up the notes is never timed and
    // each round parses the same bytes.
    auto const first_text = json::to_compact(cache_bench_answer(forum, kNotes, 0));
    auto const next_text = json::to_compact(cache_bench_answer(forum, kNotes, 1));
    std::vector<double> parse, build, diff, save, total, read, write;
    std::size_t file_bytes = 0;
    std::size_t changes = 0;
    for (int r = 0; r < rounds; ++r) {
        // The stored file holds the first generation; the refresh brings the next.
        auto const stored_answer = json::parse_strict(first_text, json::DuplicateKeys::LastWins);
        auto const stored = openreview::build_forum_view(*stored_answer, forum, openreview::OpenReviewApiVersion::V2, venue,
            "https://openreview.net");
        // The previous round left the second generation in this file. Removing it makes the save
        // below start afresh, so that history does not grow from round to round. In the first
        // round there is no file yet, which remove accepts.
        std::filesystem::remove(openreview::openreview_forum_file(account, forum));
        if (!stored || !openreview::save_forum_refresh(forum_locks, account, *stored, 1700000000000)) {
            std::fprintf(stderr, "could not store the big forum\n");
            return 1;
        }

        auto const t0 = BenchClock::now();
        auto const answer = json::parse_strict(next_text, json::DuplicateKeys::LastWins);
        auto const t1 = BenchClock::now();
        auto view = openreview::build_forum_view(*answer, forum, openreview::OpenReviewApiVersion::V2, venue, "https://openreview.net");
        auto const t2 = BenchClock::now();
        // Must run before the save, which takes the view by move. It is timed alone only to show
        // its share.
        auto const found = openreview::diff_forum_views(*stored, *view);
        auto const t3 = BenchClock::now();
        auto const saved = openreview::save_forum_refresh(forum_locks, account, std::move(*view), 1700000001000);
        auto const t4 = BenchClock::now();
        // The save finds its changes against the file, the call above against the view in memory.
        // Equal counts show that the file really held the first generation.
        if (!saved || saved->changes.size() != found.size()) {
            std::fprintf(stderr, "the refresh did not save\n");
            return 1;
        }
        changes = found.size();
        // The save's two file halves on their own: reading the stored file
        // back, and writing it out whole (to a scratch file on the same disk).
        auto const file = openreview::openreview_forum_file(account, forum);
        auto const t5 = BenchClock::now();
        auto const kept = openreview::read_forum_snapshot(file);
        auto const t6 = BenchClock::now();
        // Rendering the text is inside the write time, and the scratch file leaves the stored
        // forum untouched.
        auto const bytes = openreview::snapshot_json_text(*kept);
        if (!files::atomic_write_blocking(folder.path() / "scratch.json", bytes))
            return 1;
        auto const t7 = BenchClock::now();
        file_bytes = bytes.size();
        read.push_back(cache_bench_ms(t5, t6));
        write.push_back(cache_bench_ms(t6, t7));
        parse.push_back(cache_bench_ms(t0, t1));
        build.push_back(cache_bench_ms(t1, t2));
        diff.push_back(cache_bench_ms(t2, t3));
        save.push_back(cache_bench_ms(t3, t4));
        // The separate diff is left out because the save does its own: phases of 2, 3, 1 and 6 ms
        // total 11, not 12. The read and write halves are left out for the same reason.
        total.push_back(cache_bench_ms(t0, t1) + cache_bench_ms(t1, t2) + cache_bench_ms(t3, t4));
    }
    // Takes a copy, so sorting leaves the caller's samples in round order.
    auto const median = [](std::vector<double> values) {
        std::ranges::sort(values);
        return values[values.size() / 2];
    };
    std::printf("refresh of a %d-note forum (%zu KiB answer, %zu KiB forum file, %zu changes), medians of %d:\n",
        kNotes, next_text.size() / 1024, file_bytes / 1024, changes, rounds);
    // With 1,000 notes both columns show the same figure: 8 ms in all is 8 us per note.
    auto const row = [&](char const* phase, std::vector<double> const& values) {
        double const ms = median(values);
        std::printf("  %-52s %8.2f ms  %6.2f us per note\n", phase, ms, ms * 1000.0 / kNotes);
    };
    row("parse (answer text to JSON)", parse);
    row("view (build_forum_view)", build);
    row("diff (diff_forum_views, alone)", diff);
    row("read + diff + history + write (save_forum_refresh)", save);
    // These two are measured again after the save, so they need not add up to its row, which also
    // holds the diff and history work.
    row("  of which: read the stored file", read);
    row("  of which: write the file (JSON + atomic write)", write);
    row("whole refresh without the request", total);
    return 0;
}
