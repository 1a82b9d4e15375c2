// The readers of alphaXiv's answers on large inputs, each beside the same
// PCRE2 patterns run in a bare loop over the same text (one match block
// reused, no records built): the numbered and the sectioned Markdown list of
// 20,000 lines, and the meta tags of a 1 MiB page head. The readers' own
// cost is what lies above the bare loops. After Google Benchmark's figures,
// each reader is paired with its bare loop in alternating order after a
// warm-up: the medians and the median and range of the per-pair ratios.
//
// Then the paper-page batches: 50 alphaXiv-only ids against a loopback site
// whose pages answer after 200 ms, timed on the wall clock, with the most
// requests the site saw in flight at once (batches of four: 13 batches,
// about 2.6 s).
#include <benchmark/benchmark.h>

#include "alphaxiv/answers.h"
#include "alphaxiv/enrichment.h"
#include "base/clock.h"
#include "base/regex.h"
#include "base/runtime.h"
#include "net/shared_http_client.h"
#include "support/fake_http_server.h"

#include "pairs.h"

// pcre2.h needs this macro before it is included. With 8, the plain names such as pcre2_compile
// mean the 8-bit library, so lengths and offsets count bytes and can be handed straight to
// string_view::substr.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

using namespace quorval;

namespace {

// Both list generators and all the entry checks share this count. In the numbered list each of
// these lines is an entry. In the sectioned list every twentieth is a heading, which leaves 20000
// - 1000 = 19000 items.
constexpr std::size_t kAlphaxivBenchLines = 20000;

// Line i = 0 reads "1. [ID=2410.10000] **A   study of graph networks, part 0** (2024). Published
// 2024-01-05 by Ada Lovelace · 1000 votes · 0 views: Graph networks ...". The ids stay distinct
// because the part after the dot is 10000 + i. The greeting and the blank line before the list
// don't match the item pattern, so they don't add to the number of entries the checks expect.
std::string alphaxiv_bench_numbered_answer()
{
    std::string answer = "Here are the papers that match your question:\n\n";
    for (std::size_t i = 0; i < kAlphaxivBenchLines; ++i) {
        answer += std::to_string(i + 1) + ". [ID=24" + std::to_string(10 + i % 12) + "."
            + std::to_string(10000 + i) + "] **A   study of graph networks, part " + std::to_string(i)
            + "** (2024). Published 2024-01-05 by Ada Lovelace \u00b7 " + std::to_string(1000 + i)
            + " votes \u00b7 " + std::to_string(3 * i) + " views: Graph networks learn on graphs and this one "
            + "does so at some length.\n";
    }
    return answer;
}

std::string alphaxiv_bench_sectioned_answer()
{
    std::string answer;
    for (std::size_t i = 0; i < kAlphaxivBenchLines; ++i) {
        if (i % 20 == 0) {
            answer += "## Researcher " + std::to_string(i / 20) + " [SLUG=researcher-" + std::to_string(i / 20)
                + "]\n";
            continue;
        }
        // Items whose i divides by three carry no date, so the optional date group of the item
        // pattern is run both with and without a match.
        answer += "- [ID=2402." + std::to_string(10000 + i) + "] **Paper   number " + std::to_string(i) + "**"
            + (i % 3 == 0 ? std::string() : " (2024-02-01)") + " and some text after it\n";
    }
    return answer;
}

// A page head of about 1 MiB: the citation tags of a paper with a long
// reference list, the way scholarly pages carry one tag per reference.
std::string alphaxiv_bench_page_head()
{
    // The quotes inside the title are written as &quot; because a plain one would end the
    // attribute early for the bare pattern, whose content group stops at the first quote.
    std::string head = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<meta name=\"description\" content=\"A study of graph networks &amp; their kin.\">"
                       "<meta name=\"citation_title\" content=\"A study of &quot;graph&quot; networks\">";
    for (int i = 0; i < 40; ++i)
        head += "<meta name=\"citation_author\" content=\"Author Number " + std::to_string(i) + "\">";
    head += "<meta name=\"citation_publication_date\" content=\"2024/01/05\">";
    int reference = 0;
    // The size is tested before a pair of tags is appended. One pair is a little under 200 bytes,
    // so the margin keeps the finished head close to 1 MiB instead of running a whole pair past
    // it.
    while (head.size() < (std::size_t { 1 } << 20) - 200) {
        head += "<meta name=\"citation_reference\" content=\"citation_title=Reference " + std::to_string(reference)
            + " on graphs; citation_author=Someone Else; citation_publication_date=2020\">\n<link rel=\"preload\" "
              "href=\"/assets/chunk-"
            + std::to_string(reference) + ".js\">\n";
        ++reference;
    }
    return head + "</head>";
}

// One pattern compiled the way base/regex.h compiles its own (UTF, Unicode
// properties, invalid UTF-8 tolerated, JIT), with one match block that every
// search reuses.
class AlphaxivBarePattern {
public:
    // A pattern that doesn't compile ends the program, so a constructed object always holds
    // compiled code and find needs no test for it.
    explicit AlphaxivBarePattern(std::string_view pattern)
    {
        int error = 0;
        PCRE2_SIZE offset = 0;
        m_code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
            PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
        if (m_code == nullptr) {
            std::fprintf(stderr, "pattern does not compile: %.*s\n", static_cast<int>(pattern.size()), pattern.data());
            std::exit(1);
        }
        (void)pcre2_jit_compile(m_code, PCRE2_JIT_COMPLETE);
        // Sized from the pattern, the block has an offset pair for the whole match and one for
        // every group. Callers can therefore index a late group, such as groups[6], without a
        // bounds check.
        m_data = pcre2_match_data_create_from_pattern(m_code, nullptr);
    }
    // The object owns both PCRE2 allocations through raw pointers, so a copy would free them a
    // second time.
    AlphaxivBarePattern(AlphaxivBarePattern const&) = delete;
    AlphaxivBarePattern& operator=(AlphaxivBarePattern const&) = delete;
    ~AlphaxivBarePattern()
    {
        pcre2_match_data_free(m_data);
        pcre2_code_free(m_code);
    }

    /// The match's offsets, or null for none.
    PCRE2_SIZE const* find(std::string_view subject, std::size_t start = 0) const
    {
        // The start is passed as an offset into the whole subject, not by cutting the subject, so
        // the offsets that come back count from the subject's beginning and can serve as the next
        // start.
        int const rc = pcre2_match(m_code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
            m_data, nullptr);
        // No match and a matching error are both negative and both give null. The returned pointer
        // leads into m_data, so the next find on the same object overwrites it. For the same
        // reason one object can't be searched from two threads at once, although find is const.
        return rc < 0 ? nullptr : pcre2_get_ovector_pointer(m_data);
    }

private:
    pcre2_code* m_code = nullptr;
    pcre2_match_data* m_data = nullptr;
};

void BM_AlphaxivParseNumberedEntries(benchmark::State& state)
{
    // Built before the loop, so making the text isn't part of the measured time.
    auto const answer = alphaxiv_bench_numbered_answer();
    for (auto _ : state) {
        auto entries = alphaxiv::parse_numbered_entries(answer);
        // The last entry is looked into as well as counted: a reader that found the lines but
        // dropped the votes or the byline would do less work and look faster than it is.
        if (entries.size() != kAlphaxivBenchLines || !entries.back().votes || !entries.back().byline)
            state.SkipWithError("the reader lost entries");
        benchmark::DoNotOptimize(entries);
    }
    // The total over all iterations is what the library expects here; it derives the bytes per
    // second from it.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_AlphaxivParseNumberedEntries)->Unit(benchmark::kMillisecond);

// The numbered list's patterns on every line: the item, then in its head the
// date and every count, and the byline's test for a count.
struct NumberedBarePatterns {
    // Group 1 is the id, group 2 the title and group 3 the rest of the line. The bracketed year
    // and the full stop are consumed before group 3, so for the generated lines that group starts
    // at "Published".
    AlphaxivBarePattern const item { R"(^\s*\d+\.\s+\[ID=([^\]\s]+)\]\s+\*\*(.+?)\*\*(?:\s+\([^)]*\))?\.?\s*(.*)$)" };
    AlphaxivBarePattern const published { R"(Published\s+(\d{4}-\d{2}-\d{2}))" };
    AlphaxivBarePattern const count { R"((\d[\d,]*)\s+(votes?|views?))" };

    // The lines the item pattern found.
    std::size_t run(std::string_view answer) const
    {
        std::size_t found = 0;
        std::string_view rest(answer);
        while (!rest.empty()) {
            auto const end = rest.find('\n');
            auto const line = rest.substr(0, end);
            // After a last line without a newline the rest becomes empty, which ends the loop.
            // Without this test, end + 1 would wrap to 0 and the same text would be read again.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            // These offsets stay valid for the whole pass, because the other two patterns search
            // with match blocks of their own.
            auto const* groups = item.find(line);
            if (groups == nullptr)
                continue;
            ++found;
            auto const head = line.substr(groups[6], line.find(": ", groups[6]) - groups[6]);
            benchmark::DoNotOptimize(published.find(head));
            // In the generated lines " by " is at 20 and the next separator at 36, so the byline
            // starts at 24 and is 36 - 20 - 4 = 12 bytes long: "Ada Lovelace". It holds no count,
            // so this search fails after trying the whole byline.
            auto const by = head.find(" by ");
            if (by != std::string_view::npos)
                benchmark::DoNotOptimize(count.find(head.substr(by + 4, head.find(" \u00b7 ", by) - by - 4)));
            // Each search starts where the last match ended. The pattern can't match an empty
            // text, so the position always moves on. A generated head takes three searches: votes,
            // views and one that finds nothing.
            std::size_t at = 0;
            while (auto const* match = count.find(head, at))
                at = match[1];
        }
        return found;
    }
};

void BM_AlphaxivNumberedPatternsBareLoop(benchmark::State& state)
{
    auto const answer = alphaxiv_bench_numbered_answer();
    NumberedBarePatterns const patterns;
    for (auto _ : state) {
        // Comparing the result also keeps the loop's work from being optimised away.
        if (patterns.run(answer) != kAlphaxivBenchLines)
            state.SkipWithError("the bare loop lost lines");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_AlphaxivNumberedPatternsBareLoop)->Unit(benchmark::kMillisecond);

// The same loop through base/regex.h, whose every search makes its own
// match block and offsets: what the readers pay for the wrapper alone.
void BM_AlphaxivNumberedPatternsRegexLoop(benchmark::State& state)
{
    auto const answer = alphaxiv_bench_numbered_answer();
    // These three patterns must stay the same as those of NumberedBarePatterns, or the difference
    // between the two loops would no longer be the wrapper's cost.
    Regex const item("item", R"(^\s*\d+\.\s+\[ID=([^\]\s]+)\]\s+\*\*(.+?)\*\*(?:\s+\([^)]*\))?\.?\s*(.*)$)");
    Regex const published("published", R"(Published\s+(\d{4}-\d{2}-\d{2}))");
    Regex const count("count", R"((\d[\d,]*)\s+(votes?|views?))");
    for (auto _ : state) {
        std::size_t found = 0;
        std::string_view rest(answer);
        while (!rest.empty()) {
            auto const end = rest.find('\n');
            auto const line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            auto const match = item.find(line);
            if (!match)
                continue;
            ++found;
            // begin(3) is the same offset as groups[6] in the bare loop.
            auto const head = line.substr(match->begin(3), line.find(": ", match->begin(3)) - match->begin(3));
            benchmark::DoNotOptimize(published.find(head));
            auto const by = head.find(" by ");
            if (by != std::string_view::npos)
                benchmark::DoNotOptimize(count.find(head.substr(by + 4, head.find(" \u00b7 ", by) - by - 4)));
            std::size_t at = 0;
            while (auto const counted = count.find(head, at))
                at = counted->end();
        }
        if (found != kAlphaxivBenchLines)
            state.SkipWithError("the loop lost lines");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_AlphaxivNumberedPatternsRegexLoop)->Unit(benchmark::kMillisecond);

void BM_AlphaxivParseSectionedEntries(benchmark::State& state)
{
    auto const answer = alphaxiv_bench_sectioned_answer();
    for (auto _ : state) {
        auto entries = alphaxiv::parse_sectioned_entries(answer);
        // 20000 lines less 1000 headings gives 19000 entries.
        if (entries.size() != kAlphaxivBenchLines - kAlphaxivBenchLines / 20 || !entries.back().section)
            state.SkipWithError("the reader lost entries");
        benchmark::DoNotOptimize(entries);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_AlphaxivParseSectionedEntries)->Unit(benchmark::kMillisecond);

struct SectionedBarePatterns {
    // The slug's opening must be there for a line to count as a heading; the title group is lazy
    // and ends before it.
    AlphaxivBarePattern const heading { R"(^##\s+(.+?)\s+\[SLUG=)" };
    AlphaxivBarePattern const item { R"(^\s*-\s+\[ID=([^\]\s]+)\]\s+\*\*(.+?)\*\*\s*(?:\((\d{4}-\d{2}-\d{2})\))?)" };

    // The item lines found.
    std::size_t run(std::string_view answer) const
    {
        std::size_t found = 0;
        std::string_view rest(answer);
        while (!rest.empty()) {
            auto const end = rest.find('\n');
            auto const line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            // The heading is tried first on every line, so an item costs two searches and a
            // heading one: 20000 + 19000 for the whole text.
            if (heading.find(line) != nullptr)
                continue;
            if (item.find(line) != nullptr)
                ++found;
        }
        return found;
    }
};

void BM_AlphaxivSectionedPatternsBareLoop(benchmark::State& state)
{
    auto const answer = alphaxiv_bench_sectioned_answer();
    SectionedBarePatterns const patterns;
    for (auto _ : state) {
        if (patterns.run(answer) != kAlphaxivBenchLines - kAlphaxivBenchLines / 20)
            state.SkipWithError("the bare loop lost lines");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_AlphaxivSectionedPatternsBareLoop)->Unit(benchmark::kMillisecond);

void BM_AlphaxivReadPageMeta(benchmark::State& state)
{
    auto const head = alphaxiv_bench_page_head();
    for (auto _ : state) {
        auto meta = alphaxiv::read_page_meta(head);
        // The 40 authors are the ones the generator writes as tags of their own. The author named
        // inside each reference's content must not be added to them.
        if (!meta.title || meta.authors.size() != 40 || !meta.published)
            state.SkipWithError("the reader lost tags");
        benchmark::DoNotOptimize(meta);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK(BM_AlphaxivReadPageMeta)->Unit(benchmark::kMillisecond);

struct MetaBarePattern {
    // The name or property has to be the first attribute and content the next, so the charset tag
    // at the top of the head is passed over.
    AlphaxivBarePattern const meta { R"re(<meta\s+(?:name|property)="([a-z_:]+)"\s+content="([^"]*)")re" };

    // The tags found.
    std::size_t run(std::string_view head) const
    {
        std::size_t tags = 0;
        std::size_t at = 0;
        // The whole head is one subject and the search moves through it by offset, with no
        // splitting into lines. Link tags between the references are skipped by the search itself.
        while (auto const* match = meta.find(head, at)) {
            at = match[1];
            ++tags;
        }
        return tags;
    }
};

void BM_AlphaxivMetaPatternBareLoop(benchmark::State& state)
{
    auto const head = alphaxiv_bench_page_head();
    MetaBarePattern const pattern;
    for (auto _ : state)
        benchmark::DoNotOptimize(pattern.run(head));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK(BM_AlphaxivMetaPatternBareLoop)->Unit(benchmark::kMillisecond);

// 50 alphaXiv-only ids whose pages answer after 200 ms.
void BM_AlphaxivPageBatches(benchmark::State& state)
{
    constexpr std::size_t kIds = 50;
    testing::FakeHttpServer site;
    std::mutex mutex;
    std::size_t in_flight = 0;
    std::size_t most_in_flight = 0;
    site.route_prefix("GET", "/abs/", [&](httplib::Request const& request, httplib::Response& response) {
        {
            std::lock_guard const lock(mutex);
            // The count is raised and compared under one lock, so two requests that arrive
            // together can't both miss the new maximum.
            most_in_flight = std::max(most_in_flight, ++in_flight);
        }
        // The wait is outside the lock. Held during it, the lock would let one request through at
        // a time and the maximum could never pass 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        {
            std::lock_guard const lock(mutex);
            --in_flight;
        }
        response.set_content("<html><head><meta name=\"citation_title\" content=\"Page " + request.path
                + "\"></head><body></body></html>",
            "text/html");
    });
    rt::Runtime runtime;
    fetch::ArxivRateLimiter limiter;
    auto const clock = rt::system_clock();
    net::SharedHttpClient client;
    // Both addresses lead to the loopback site, so its answers and its counts cover whatever is
    // requested from either.
    alphaxiv::AlphaxivEnrichmentContext const context { runtime, { limiter, *clock }, client, site.base_url(),
        site.base_url() };
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kIds; ++i)
        ids.push_back("x" + std::to_string(i) + ".paper-" + std::to_string(i));
    for (auto _ : state) {
        auto pages = alphaxiv::fetch_alphaxiv_page_metas(context, ids);
        if (pages.size() != kIds)
            state.SkipWithError("pages were lost");
        benchmark::DoNotOptimize(pages);
    }
    // The maximum and the request total build up over all iterations; neither is a figure for one
    // pass.
    state.counters["max_in_flight"] = static_cast<double>(most_in_flight);
    state.counters["requests"] = static_cast<double>(site.requests().size());
}
// Nearly all of a pass is spent waiting for the site, so CPU time would say little and the wall
// clock is used. The iterations are fixed because each pass takes seconds.
BENCHMARK(BM_AlphaxivPageBatches)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Initialize has already taken out the flags it knows, so anything still left is a mistake and
    // stops the run before measuring.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::print_load_average("alphaxiv_parse_bench");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Shared by the paired runs below. Once false it stays false, because each update also
    // requires the old value.
    bool ok = true;
    {
        auto const answer = alphaxiv_bench_numbered_answer();
        NumberedBarePatterns const patterns;
        // Both bodies do their full work even after ok has turned false: the reader runs before ok
        // is tested, and the bare loop's call stands to the left of &&. The other way round, a
        // failure would skip the loop and leave a time of almost nothing in the ratios.
        auto const times = bench::run_pairs(1, 15,
            [&] {
                auto entries = alphaxiv::parse_numbered_entries(answer);
                ok = ok && entries.size() == kAlphaxivBenchLines;
                benchmark::DoNotOptimize(entries);
            },
            [&] { ok = patterns.run(answer) == kAlphaxivBenchLines && ok; });
        bench::print_pairs("numbered list: parse_numbered_entries / bare patterns", "reader", "bare", times);
    }
    {
        auto const answer = alphaxiv_bench_sectioned_answer();
        SectionedBarePatterns const patterns;
        auto const times = bench::run_pairs(1, 15,
            [&] {
                auto entries = alphaxiv::parse_sectioned_entries(answer);
                ok = ok && entries.size() == kAlphaxivBenchLines - kAlphaxivBenchLines / 20;
                benchmark::DoNotOptimize(entries);
            },
            [&] { ok = patterns.run(answer) == kAlphaxivBenchLines - kAlphaxivBenchLines / 20 && ok; });
        bench::print_pairs("sectioned list: parse_sectioned_entries / bare patterns", "reader", "bare", times);
    }
    {
        auto const head = alphaxiv_bench_page_head();
        MetaBarePattern const pattern;
        // The bare loop has no fixed number of tags to be held against, since the references
        // depend on the size of the head. Its result is merely kept from being optimised away.
        auto const times = bench::run_pairs(1, 15,
            [&] {
                auto meta = alphaxiv::read_page_meta(head);
                ok = ok && meta.authors.size() == 40;
                benchmark::DoNotOptimize(meta);
            },
            [&] { benchmark::DoNotOptimize(pattern.run(head)); });
        bench::print_pairs("page head: read_page_meta / bare pattern", "reader", "bare", times);
    }
    // Tested after all three comparisons, so their figures are printed even when the exit status
    // reports a failure.
    if (!ok) {
        std::fprintf(stderr, "a reader or a bare loop lost entries\n");
        return 1;
    }
    return 0;
}
