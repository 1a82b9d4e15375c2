// The duplicate finder as its command runs it, against the plainest SQL that
// finds titles held twice (GROUP BY lower(title) over the papers table), in
// the same run on generated libraries of 1,000, 10,000 and 100,000 papers.
// Each paper has an abstract of 120 to 200 words and 3 to 8 authors; about
// one paper in thirty repeats an earlier title (in another case, with other
// punctuation), most with the same first author, a few with none, and a few
// titles are placeholders or missing. The libraries are written with plain
// SQL into temporary universes, once per size, and removed at exit. Times are
// wall clock; the CPU column is the whole process's, connection thread
// included, which a busy machine disturbs less. After Google Benchmark's
// figures, the finder is paired with the anchor at each size, in
// alternating order after a warm-up: the medians and the median and range
// of the per-pair ratios.
#include <benchmark/benchmark.h>

#include "pairs.h"

#include "base/error.h"
#include "db/index_db.h"
#include "pipeline/duplicates.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace quorval;

namespace {

struct Library {
    std::filesystem::path root;
    std::shared_ptr<db::IndexDb> db;
};

std::map<int, Library>& libraries()
{
    static std::map<int, Library> built;
    return built;
}

std::string words(std::mt19937_64& random, int count)
{
    static constexpr char const* kSyllables[] = { "ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "qua", "bre",
        "dor", "fin", "gal", "hep", "jus", "kor", "lin", "mor", "nex", "pra", "sil", "tor", "ul" };
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kSyllables) - 1);
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            out += ' ';
        out += kSyllables[pick(random)];
        out += kSyllables[pick(random)];
        out += kSyllables[pick(random)];
    }
    return out;
}

// The title as another import would have written it: other case, a trailing
// full stop, a comma between two words.
std::string variant_of(std::string title)
{
    for (auto& c : title) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    if (auto const space = title.find(' '); space != std::string::npos)
        title.insert(space, ",");
    return title + ".";
}

db::IndexResult<void> fill(db::Connection& connection, int papers)
{
    std::mt19937_64 random(20261219);
    auto between = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    auto paper = QV_TRY(connection.prepare(
        "INSERT INTO papers (id, folder_path, title, year, abstract, imported_at, updated_at)"
        " VALUES (?, ?, ?, ?, ?, ?, ?)"));
    auto author = QV_TRY(connection.prepare("INSERT INTO authors (paper_id, position, name) VALUES (?, ?, ?)"));
    std::vector<std::string> titles;
    std::vector<std::string> first_authors;
    return db::with_transaction(connection, [&]() -> db::IndexResult<void> {
        for (int i = 0; i < papers; ++i) {
            auto const id = fmt::format("00000000-0000-4000-8000-{:012}", i);
            std::optional<std::string> title;
            std::string first = words(random, 1) + " " + words(random, 1);
            int const kind = between(0, 299);
            if (kind < 10 && !titles.empty()) {
                auto const copied = static_cast<std::size_t>(between(0, static_cast<int>(titles.size()) - 1));
                title = variant_of(titles[copied]);
                if (kind < 8)
                    first = first_authors[copied];
            } else if (kind == 10) {
                title = "Untitled";
            } else if (kind == 11) {
                title = fmt::format("Untitled (doi:10.5555/{})", i);
            } else if (kind != 12) {
                title = words(random, between(5, 12));
            }
            if (title.has_value()) {
                titles.push_back(*title);
                first_authors.push_back(first);
            }
            std::int64_t const imported_at = 1'700'000'000'000 + between(0, 1'000'000);
            QV_TRY(paper.bind_all(id, "papers/" + id, title, 1990 + i % 35, words(random, between(120, 200)),
                imported_at, imported_at));
            QV_TRY(paper.step());
            paper.reset();
            int const authors = kind == 1 ? 0 : between(3, 8);
            for (int position = 0; position < authors; ++position) {
                auto const name = position == 0 ? first : words(random, 1) + " " + words(random, 1);
                QV_TRY(author.bind_all(id, static_cast<std::int64_t>(position), name));
                QV_TRY(author.step());
                author.reset();
            }
        }
        return {};
    });
}

Library& library(int papers)
{
    auto& built = libraries();
    if (auto found = built.find(papers); found != built.end())
        return found->second;
    std::string pattern = (std::filesystem::temp_directory_path() / "quorval-duplicates-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    Library made { pattern, nullptr };
    auto opened = db::open_index_db(made.root);
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
        std::exit(1);
    }
    made.db = *opened;
    auto filled = made.db->call([papers](db::Connection& c) { return fill(c, papers); });
    if (!filled) {
        std::fprintf(stderr, "fill: %s\n", filled.error().text().c_str());
        std::exit(1);
    }
    return built.emplace(papers, std::move(made)).first->second;
}

// The finder as its command runs it: the groups and their answer. Gives the
// number of groups, or the error.
std::expected<std::size_t, std::string> find_duplicates_once(Library const& lib)
{
    auto found = pipeline::find_duplicate_groups(lib.root);
    if (!found)
        return std::unexpected(found.error());
    auto answer = pipeline::duplicate_groups_json(*found);
    benchmark::DoNotOptimize(answer);
    return found->size();
}

// The anchor: titles held more than once, compared without case, in one
// statement and no work in C++ beyond stepping it.
std::expected<std::int64_t, std::string> group_by_lower_title_once(Library const& lib)
{
    auto counted = lib.db->call([](db::Connection& c) -> db::IndexResult<std::int64_t> {
        auto statement = QV_TRY(c.prepare("SELECT lower(title), COUNT(*) FROM papers WHERE title IS NOT NULL"
                                          " GROUP BY lower(title) HAVING COUNT(*) > 1"));
        std::int64_t rows = 0;
        while (QV_TRY(statement.step()))
            ++rows;
        return rows;
    });
    if (!counted)
        return std::unexpected(counted.error().text());
    return *counted;
}

void FindDuplicates(benchmark::State& state)
{
    auto const& lib = library(static_cast<int>(state.range(0)));
    std::size_t groups = 0;
    for (auto _ : state) {
        auto const found = find_duplicates_once(lib);
        if (!found) {
            state.SkipWithError(found.error().c_str());
            return;
        }
        groups = *found;
    }
    state.counters["groups"] = static_cast<double>(groups);
}

void GroupByLowerTitle(benchmark::State& state)
{
    auto const& lib = library(static_cast<int>(state.range(0)));
    std::int64_t titles = 0;
    for (auto _ : state) {
        auto const counted = group_by_lower_title_once(lib);
        if (!counted) {
            state.SkipWithError(counted.error().c_str());
            return;
        }
        titles = *counted;
    }
    state.counters["titles"] = static_cast<double>(titles);
}

} // namespace

BENCHMARK(FindDuplicates)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(GroupByLowerTitle)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::print_load_average("duplicates_bench");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int const papers : { 1'000, 10'000, 100'000 }) {
        auto const& lib = library(papers);
        std::string failure;
        auto const times = bench::run_pairs(1, 11,
            [&] {
                if (auto const found = find_duplicates_once(lib); !found)
                    failure = found.error();
            },
            [&] {
                if (auto const counted = group_by_lower_title_once(lib); !counted)
                    failure = counted.error();
            });
        if (!failure.empty()) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            return 1;
        }
        auto const what = fmt::format("{} papers: find_duplicate_groups / GROUP BY lower(title)", papers);
        bench::print_pairs(what.c_str(), "finder", "anchor", times);
    }
    for (auto& [papers, lib] : libraries()) {
        lib.db.reset();
        std::error_code ignored;
        std::filesystem::remove_all(lib.root, ignored);
    }
    return 0;
}
