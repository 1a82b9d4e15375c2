// A document of 200 citation clusters citing 500 generated works (a 500-entry
// bibliography) rendered with apa and chicago-author-date, through the CSL
// processor directly and through citations::render_citations (the Word
// add-in's path), against citeproc-js under node on the same items and
// clusters in the same run. The works are made to need disambiguation: some
// share first author and year (year-suffixes), some share a family name with
// another given name (given names), some share the first authors of a longer
// list (added names).
//
// The summary printed first is what to quote: each path's median over a few
// rounds and citeproc-js's median (its rebuildProcessorState and
// makeBibliography after a warm-up, style parsing excluded, as ours starts
// from the parsed built-in style), and the ratios. Each round runs our two
// paths once per style and one node process that times one render per style
// after its own warm-up, ours first in even rounds and node first in odd
// ones; the ratios are the median and range of the per-round ones. The peer needs node and
// scripts/install-test-node-deps; without them the summary says so. The
// Google Benchmark runs after it give the per-path figures for profiling.
//
// With QV_CSL_BENCH_GENERATED=N the document is instead the citeproc-js
// comparison's generated one (core/tests/citations/generated_document.h)
// with N works, and the summary covers all fifteen built-in styles, each
// timed once beside citeproc-js in the same run: the long-document check
// (N=2000, where a bound on the disambiguation fixed for the whole document
// used to stop chicago-author-date).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "pairs.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "citations/generated_document.h"
#include "citations/render.h"
#include "citations/styles.h"
#include "csl/locale.h"
#include "csl/output.h"
#include "csl/processor.h"
#include "csl/reference.h"
#include "support/temp_folder.h"

using namespace quorval;

namespace {

constexpr std::size_t kWorks = 500;
constexpr std::size_t kClusters = 200;
constexpr char const* kStyles[] = { "apa", "chicago-author-date" };

// QV_CSL_BENCH_GENERATED=N replaces the document by the comparison test's
// generated one of N works (every item type, look-alike works, repeated
// cites) and the summary then covers every built-in style.
std::size_t generated_works()
{
    char const* value = std::getenv("QV_CSL_BENCH_GENERATED");
    return value ? static_cast<std::size_t>(std::strtoul(value, nullptr, 10)) : 0;
}

std::vector<std::string> const& summary_styles()
{
    static std::vector<std::string> const styles = [] {
        std::vector<std::string> out;
        if (generated_works() > 0)
            for (auto const& style : citations::bundled_styles())
                out.emplace_back(style.id);
        else
            out.assign(std::begin(kStyles), std::end(kStyles));
        return out;
    }();
    return styles;
}

struct BenchDocument {
    std::vector<nlohmann::json> items;
    std::vector<citations::Cluster> clusters;
};

nlohmann::json bench_name(std::string const& family, std::string const& given)
{
    return { { "family", family }, { "given", given } };
}

// The same seed gives the same document in every run and in both processors.
BenchDocument make_document()
{
    static char const* const families[] = { "Smith", "Garcia", "Müller", "Nguyen", "Okafor", "Kowalski", "Rossi",
        "Tanaka", "Johansson", "Dubois", "Silva", "Novak", "Kim", "Chen", "Brown", "Ivanova", "Haddad", "Larsen",
        "O'Brien", "van der Berg", "Fischer", "Moreau", "Petrov", "Schmidt", "Costa", "Lindqvist", "Yilmaz",
        "Walker", "Patel", "Kaur" };
    static char const* const givens[] = { "John", "Jane", "Maria", "Ahmed", "Wei", "Anna", "Peter", "Paul",
        "Lucía", "Kenji", "Olga", "Jean-Luc", "Sara", "Samuel", "Hannah", "Ravi", "Ingrid", "Tomás", "Amara",
        "Daniel", "Deborah", "Jonas", "Julia", "Julian" };
    static char const* const words[] = { "adaptive", "graph", "inference", "networks", "sparse", "models",
        "learning", "bayesian", "robust", "evidence", "dynamics", "protein", "climate", "signals", "language",
        "causal", "estimation", "theory", "scalable", "methods", "quantum", "memory", "field", "study" };
    static char const* const journals[] = { "Journal of Applied Statistics", "Nature Reviews Methods",
        "Physical Review E", "Cognitive Science", "Annals of Botany", "IEEE Transactions on Signal Processing" };
    static char const* const publishers[] = { "Oxford University Press", "MIT Press", "Springer", "Elsevier" };
    static char const* const types[] = { "article-journal", "book", "chapter", "paper-conference",
        "article-journal", "report" };

    std::mt19937 rng(20240517);
    auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto title = [&] {
        std::string out;
        std::size_t const length = 4 + pick(6);
        for (std::size_t w = 0; w < length; ++w) {
            std::string word = words[pick(std::size(words))];
            if (w == 0)
                word[0] = static_cast<char>(word[0] - 'a' + 'A');
            out += (w ? " " : "") + word;
        }
        return out;
    };

    BenchDocument doc;
    for (std::size_t i = 0; i < kWorks; ++i) {
        nlohmann::json item;
        item["id"] = "w" + std::to_string(i);
        std::string const type = types[pick(std::size(types))];
        item["type"] = type;
        item["title"] = title();
        nlohmann::json authors = nlohmann::json::array();
        int year = 1990 + static_cast<int>(pick(35));
        std::size_t const count = std::array<std::size_t, 8> { 1, 1, 2, 2, 3, 4, 6, 8 }[pick(8)];
        for (std::size_t a = 0; a < count; ++a)
            authors.push_back(bench_name(families[pick(std::size(families))], givens[pick(std::size(givens))]));
        if (i > 0) {
            auto const& before = doc.items.back();
            int const before_year = before["issued"]["date-parts"][0][0].get<int>();
            switch (i % 10) {
            case 1: // same authors and year: year-suffixes
                authors = before["author"];
                year = before_year;
                break;
            case 3: // same family name, another given name, same year: given names
                authors[0] = bench_name(before["author"][0]["family"].get<std::string>(),
                                        before["author"][0]["given"].get<std::string>() == "Julia" ? "Julian"
                                                                                                   : "Julia");
                year = before_year;
                break;
            case 5: // the first authors of a longer list, same year: added names
                authors = before["author"];
                for (int extra = 0; extra < 3; ++extra)
                    authors.push_back(bench_name(families[pick(std::size(families))], givens[pick(std::size(givens))]));
                year = before_year;
                break;
            default: break;
            }
        }
        item["author"] = authors;
        item["issued"] = { { "date-parts", { { year, 1 + static_cast<int>(pick(12)) } } } };
        if (type == "article-journal") {
            item["container-title"] = journals[pick(std::size(journals))];
            item["volume"] = std::to_string(1 + pick(60));
            item["issue"] = std::to_string(1 + pick(12));
            auto const first = 1 + pick(900);
            item["page"] = std::to_string(first) + "-" + std::to_string(first + 5 + pick(30));
            item["DOI"] = "10.5555/bench." + std::to_string(i);
        } else if (type == "book" || type == "report") {
            item["publisher"] = publishers[pick(std::size(publishers))];
            item["publisher-place"] = "Oxford";
        } else {
            item["container-title"] = title();
            item["publisher"] = publishers[pick(std::size(publishers))];
            item["editor"] = nlohmann::json::array({ bench_name(families[pick(std::size(families))], "Ed") });
            auto const first = 1 + pick(400);
            item["page"] = std::to_string(first) + "-" + std::to_string(first + 10 + pick(20));
        }
        doc.items.push_back(std::move(item));
    }

    // Every work is cited at least once (two or three per cluster, in a
    // shuffled order), and every fourth cluster cites an earlier work again
    // with a locator, so later cites have subsequent positions.
    std::vector<std::size_t> order(kWorks);
    for (std::size_t i = 0; i < kWorks; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::size_t next = 0;
    for (std::size_t c = 0; c < kClusters; ++c) {
        citations::Cluster cluster { .id = "c" + std::to_string(c) };
        std::size_t const count = c % 2 == 0 ? 3 : 2;
        for (std::size_t k = 0; k < count && next < order.size(); ++k)
            cluster.items.push_back({ .id = "w" + std::to_string(order[next++]) });
        if (c % 4 == 3) {
            citations::CiteItem again { .id = "w" + std::to_string(order[pick(next)]) };
            again.locator = std::to_string(10 + pick(200));
            again.label = c % 8 == 3 ? "chapter" : "page";
            cluster.items.push_back(std::move(again));
        }
        if (c % 10 == 7)
            cluster.items.front().prefix = "see";
        doc.clusters.push_back(std::move(cluster));
    }
    return doc;
}

BenchDocument generated_document(std::size_t works)
{
    auto const generated = test::generated_citation_document(works, 20261229);
    BenchDocument doc;
    doc.items = generated.items;
    for (auto const& value : generated.clusters) {
        citations::Cluster cluster { .id = value.at("id").get<std::string>() };
        for (auto const& cite : value.at("items")) {
            citations::CiteItem item { .id = cite.at("id").get<std::string>() };
            if (cite.contains("locator")) {
                item.locator = cite.at("locator").get<std::string>();
                item.label = cite.at("label").get<std::string>();
            }
            if (cite.contains("prefix"))
                item.prefix = cite.at("prefix").get<std::string>();
            cluster.items.push_back(std::move(item));
        }
        doc.clusters.push_back(std::move(cluster));
    }
    return doc;
}

BenchDocument const& bench_document()
{
    static BenchDocument const doc = generated_works() > 0 ? generated_document(generated_works()) : make_document();
    return doc;
}

// What the direct path hands the processor: the items read once (as a
// caller with parsed items would) and the clusters as citation requests.
struct DirectInput {
    std::vector<csl::Reference> references;
    std::vector<csl::CitationRequest> requests;
};

DirectInput const& direct_input()
{
    static DirectInput const input = [] {
        DirectInput out;
        for (auto const& item : bench_document().items) {
            auto reference = csl::reference_from_json(item);
            if (!reference)
                std::abort();
            out.references.push_back(std::move(*reference));
        }
        for (auto const& cluster : bench_document().clusters) {
            csl::CitationRequest request;
            for (auto const& cite : cluster.items) {
                csl::CiteRequest out_cite { .id = cite.id, .locator = cite.locator };
                if (cite.label)
                    out_cite.label = *cite.label;
                if (cite.prefix)
                    out_cite.prefix = *cite.prefix + " ";
                request.cites.push_back(std::move(out_cite));
            }
            out.requests.push_back(std::move(request));
        }
        return out;
    }();
    return input;
}

// The processor's trees written as HTML, as citeproc-js hands out strings.
std::size_t run_direct(std::string const& style_id)
{
    auto const style = citations::find_bundled_style(style_id);
    auto const& input = direct_input();
    csl::Processor processor(*style, csl::builtin_locales(), std::nullopt);
    for (auto const& reference : input.references)
        processor.add_reference(reference);
    auto const rendered = processor.render_citations(input.requests);
    auto const bibliography = processor.render_bibliography();
    if (!rendered || !bibliography || !*bibliography)
        std::abort();
    auto const quotes = processor.quote_marks();
    std::size_t bytes = 0;
    for (auto const& citation : *rendered)
        bytes += csl::to_html(citation.tree, quotes).size();
    for (auto const& entry : (*bibliography)->entries)
        bytes += csl::to_html(entry.content, quotes).size();
    return bytes;
}

citations::RenderOutput run_add_in(std::string const& style_id)
{
    auto const& doc = bench_document();
    auto output = citations::render_citations({ .id = style_id }, std::nullopt, doc.clusters, doc.items);
    if (!output)
        std::abort();
    return std::move(*output);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double time_median_ms(std::function<void()> const& run, int rounds)
{
    run(); // warm: the style cache, the locale, the allocator
    std::vector<double> took;
    for (int i = 0; i < rounds; ++i) {
        auto const start = std::chrono::steady_clock::now();
        run();
        took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return median(took);
}

struct PeerResult {
    double render_ms = 0;
    double engine_ms = 0;
    std::vector<std::string> citations; // plain text, for the sameness count
    std::vector<std::string> entries;
};

std::optional<std::string> peer_missing()
{
    if (std::system("node --version >/dev/null 2>&1") != 0)
        return "node is not installed";
    if (!std::filesystem::exists(std::filesystem::path(QV_TEST_NODE_MODULES) / "citeproc" / "package.json"))
        return "citeproc is not installed in " QV_TEST_NODE_MODULES " (run scripts/install-test-node-deps)";
    return std::nullopt;
}

// Runs citeproc-js on the document through bench/csl_render_citeproc.mjs.
// With `keep`, the document and citeproc-js's answer are copied there.
std::optional<std::map<std::string, PeerResult>> run_peer(int rounds, std::filesystem::path const* keep = nullptr)
{
    auto const& doc = bench_document();
    test::TempFolder work("csl-render-bench");
    nlohmann::json input;
    input["rounds"] = rounds;
    input["items"] = doc.items;
    input["styles"] = nlohmann::json::object();
    for (auto const& id : summary_styles())
        input["styles"][id] = std::string(*citations::bundled_style_xml(id));
    input["clusters"] = nlohmann::json::array();
    for (auto const& cluster : doc.clusters) {
        nlohmann::json items = nlohmann::json::array();
        for (auto const& cite : cluster.items) {
            nlohmann::json item = { { "id", cite.id } };
            if (cite.locator) {
                item["locator"] = *cite.locator;
                item["label"] = cite.label.value_or("page");
            }
            if (cite.prefix)
                item["prefix"] = *cite.prefix + " ";
            items.push_back(std::move(item));
        }
        input["clusters"].push_back({ { "id", cluster.id }, { "items", std::move(items) } });
    }
    auto const input_file = work / "document.json";
    auto const output_file = work / "answer.json";
    std::ofstream(input_file) << input.dump();
    std::string const command = std::string("node '") + QV_CITEPROC_BENCH_SCRIPT + "' '" + QV_TEST_NODE_MODULES +
        "' '" + QV_CSL_LOCALES_DIR + "' '" + input_file.string() + "' > '" + output_file.string() + "'";
    if (std::system(command.c_str()) != 0)
        return std::nullopt;
    if (keep) {
        std::filesystem::copy_file(input_file, *keep / "document.json", std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(output_file, *keep / "citeproc.json", std::filesystem::copy_options::overwrite_existing);
    }
    std::ifstream in(output_file);
    std::stringstream text;
    text << in.rdbuf();
    auto const answer = nlohmann::json::parse(text.str(), nullptr, false);
    if (answer.is_discarded())
        return std::nullopt;
    std::map<std::string, PeerResult> results;
    for (auto const& [id, value] : answer.items()) {
        PeerResult result;
        result.render_ms = value.at("renderMillis").get<double>();
        result.engine_ms = value.at("engineMillis").get<double>();
        result.citations = value.at("citations").get<std::vector<std::string>>();
        result.entries = value.at("entries").get<std::vector<std::string>>();
        results.emplace(id, std::move(result));
    }
    return results;
}

std::size_t count_same(std::vector<std::string> const& ours, std::vector<std::string> const& theirs)
{
    std::size_t same = 0;
    for (std::size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i)
        same += ours[i] == theirs[i];
    return same;
}

// One round of the summary: our two paths' times per style, or
// citeproc-js's answer per style.
struct CslRound {
    std::map<std::string, double> direct_ms;
    std::map<std::string, double> add_in_ms;
    std::map<std::string, PeerResult> peer;
};

double time_once_ms(std::function<void()> const& run)
{
    auto const start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void print_summary()
{
    int const rounds = generated_works() > 0 ? 1 : 7;
    auto const missing = peer_missing();
    quorval::bench::print_load_average("csl_render_bench");
    std::printf("%zu works, %zu clusters; medians of %d rounds\n", bench_document().items.size(),
                bench_document().clusters.size(), rounds);
    if (missing) {
        std::printf("citeproc-js skipped: %s\n", missing->c_str());
        for (auto const& id : summary_styles()) {
            double const direct = time_median_ms([&] { benchmark::DoNotOptimize(run_direct(id)); }, rounds);
            double const add_in = time_median_ms([&] { benchmark::DoNotOptimize(run_add_in(id)); }, rounds);
            std::printf("%-20s processor %7.1f ms   render_citations %7.1f ms\n", id.c_str(), direct, add_in);
        }
        std::fflush(stdout);
        return;
    }
    bool peer_failed = false;
    auto const ours = [&] {
        CslRound round;
        for (auto const& id : summary_styles()) {
            round.direct_ms[id] = time_once_ms([&] { benchmark::DoNotOptimize(run_direct(id)); });
            round.add_in_ms[id] = time_once_ms([&] { benchmark::DoNotOptimize(run_add_in(id)); });
        }
        return round;
    };
    auto const theirs = [&] {
        CslRound round;
        auto peer = run_peer(1);
        if (peer)
            round.peer = std::move(*peer);
        else
            peer_failed = true;
        return round;
    };
    // Our warm-up round warms the style cache, the locale and the allocator;
    // node warms itself inside each of its runs.
    for (auto const& id : summary_styles()) {
        benchmark::DoNotOptimize(run_direct(id));
        benchmark::DoNotOptimize(run_add_in(id));
    }
    auto const pairs = quorval::bench::run_sample_pairs(0, rounds, ours, theirs);
    if (peer_failed)
        std::printf("citeproc-js skipped: node failed\n");
    for (auto const& id : summary_styles()) {
        std::vector<double> direct, add_in, render, engine, over_direct, over_add_in;
        for (std::size_t i = 0; i < pairs.a.size(); ++i) {
            direct.push_back(pairs.a[i].direct_ms.at(id));
            add_in.push_back(pairs.a[i].add_in_ms.at(id));
            auto const found = pairs.b[i].peer.find(id);
            if (found == pairs.b[i].peer.end())
                continue;
            render.push_back(found->second.render_ms);
            engine.push_back(found->second.engine_ms);
            over_direct.push_back(found->second.render_ms / direct.back());
            over_add_in.push_back(found->second.render_ms / add_in.back());
        }
        std::printf("%-20s processor %7.1f ms   render_citations %7.1f ms", id.c_str(), quorval::bench::median(direct),
            quorval::bench::median(add_in));
        if (render.empty()) {
            std::printf("\n");
            continue;
        }
        std::printf("   citeproc-js %7.1f ms (engine %5.1f ms)\n", quorval::bench::median(render),
            quorval::bench::median(engine));
        quorval::bench::print_ratios((id + ": citeproc-js / processor").c_str(), over_direct);
        quorval::bench::print_ratios((id + ": citeproc-js / render_citations").c_str(), over_add_in);
        // How much of the work came out the same, as a check that both did
        // the same disambiguation (markup aside: plain text).
        auto const with_style = std::ranges::find_if(
            pairs.b.rbegin(), pairs.b.rend(), [&](CslRound const& round) { return round.peer.contains(id); });
        auto const& last = with_style->peer.at(id);
        auto const output = run_add_in(id);
        std::vector<std::string> citations, entries;
        for (auto const& c : output.citations)
            citations.push_back(c.text);
        for (auto const& e : output.bibliography->entries)
            entries.push_back(e.text);
        std::printf("%-20s same text as citeproc-js: %zu of %zu citations, %zu of %zu entries\n", "",
                    count_same(citations, last.citations), last.citations.size(),
                    count_same(entries, last.entries), last.entries.size());
    }
    std::fflush(stdout);
}

void BM_Processor(benchmark::State& state, std::string const& style_id)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(run_direct(style_id));
}

void BM_RenderCitations(benchmark::State& state, std::string const& style_id)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(run_add_in(style_id));
}

} // namespace

BENCHMARK_CAPTURE(BM_Processor, apa, "apa")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Processor, chicago_author_date, "chicago-author-date")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RenderCitations, apa, "apa")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RenderCitations, chicago_author_date, "chicago-author-date")->Unit(benchmark::kMillisecond);

// Writes what render_citations gives for each style, and the document handed
// to citeproc-js, into `folder`: a change meant to be only faster must leave
// these files the same.
static void dump_outputs(std::filesystem::path const& folder)
{
    std::filesystem::create_directories(folder);
    for (auto const* id : kStyles)
        std::ofstream(folder / (std::string(id) + ".json")) << citations::render_output_json(run_add_in(id)).dump(1);
    auto const direct = [](std::string const& style_id) {
        auto const style = citations::find_bundled_style(style_id);
        csl::Processor processor(*style, csl::builtin_locales(), std::nullopt);
        for (auto const& reference : direct_input().references)
            processor.add_reference(reference);
        auto const rendered = processor.render_citations(direct_input().requests);
        auto const bibliography = processor.render_bibliography();
        std::string out;
        for (auto const& citation : *rendered)
            out += csl::to_html(citation.tree, processor.quote_marks()) + "\n";
        for (auto const& entry : (*bibliography)->entries)
            out += csl::to_html(entry.content, processor.quote_marks()) + "\n";
        return out;
    };
    for (auto const* id : kStyles)
        std::ofstream(folder / (std::string(id) + "-processor.html")) << direct(id);
    if (!peer_missing())
        (void)run_peer(1, &folder);
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // QV_CSL_BENCH_DUMP=FOLDER writes the outputs and stops.
    if (auto const* folder = std::getenv("QV_CSL_BENCH_DUMP")) {
        dump_outputs(folder);
        return 0;
    }
    // QV_BENCH_NO_SUMMARY=1 leaves the comparison out (for profiling one path).
    if (!std::getenv("QV_BENCH_NO_SUMMARY"))
        print_summary();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
