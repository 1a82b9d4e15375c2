// The full rebuild of citation connections on a generated universe of 10,000
// paper folders, each with metadata.yaml and a references.json of 30 entries:
// a third cite library papers by arXiv id, a third by DOI, the rest outside
// works (some shared between papers) and identifier-less titles.
// QV_BENCH_PAPERS sets another paper count.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "base/error.h"
#include "pipeline/connection_rebuild.h"
#include "db/index_db.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

using namespace quorval;

namespace {

constexpr int kDefaultPapers = 10'000;
constexpr int kReferencesPerPaper = 30;

int paper_count()
{
    static int const count = [] {
        char const* text = std::getenv("QV_BENCH_PAPERS");
        return text != nullptr ? std::max(1, std::atoi(text)) : kDefaultPapers;
    }();
    return count;
}

std::string arxiv_id(int paper)
{
    return fmt::format("23{:02}.{:05}", paper % 12 + 1, paper);
}

std::string doi(int paper)
{
    return fmt::format("10.5555/paper.{}", paper);
}

std::string title(int paper)
{
    return fmt::format("A Generated Study of Citation Graphs Number {}", paper);
}

// Random version-4 UUIDs, as paper ids are: ids sharing a long prefix would
// make every key comparison slower than in a real library.
std::string paper_uuid(std::mt19937& random)
{
    std::uniform_int_distribution<std::uint64_t> bits;
    std::uint64_t const high = bits(random);
    std::uint64_t const low = bits(random);
    return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xffff, high & 0xfff,
        0x8000 | (low >> 48 & 0x3fff), low & 0xffffffffffff);
}

std::string references_json(int paper, std::mt19937& random)
{
    std::uniform_int_distribution<int> library(0, paper_count() - 1);
    std::uniform_int_distribution<int> outside(0, 50'000);
    std::string text = "{\n  \"version\": 2,\n  \"references\": [\n";
    for (int i = 0; i < kReferencesPerPaper; ++i) {
        int const target = library(random);
        std::string entry;
        switch (i % 6) {
        case 0:
        case 1:
            entry = fmt::format(R"("arxivId": "{}v2", "title": "{}", "year": 2023)", arxiv_id(target), title(target));
            break;
        case 2:
        case 3:
            entry = fmt::format(R"("doi": "{}", "title": "{}", "year": 2022)", doi(target), title(target));
            break;
        case 4:
            entry = fmt::format(R"("doi": "10.9999/outside.{}", "title": "An Outside Work", "year": 2010)",
                outside(random));
            break;
        default:
            entry = fmt::format(R"("title": "{}")", title(target));
            break;
        }
        text += fmt::format(R"(    {{ "raw": "Reference {} of paper {}", "authors": ["A. Author", "B. Author"], {} }})",
            i, paper, entry);
        text += i + 1 < kReferencesPerPaper ? ",\n" : "\n";
    }
    return text + "  ]\n}";
}

// The universe is built once per process and left for the run.
class GeneratedUniverse {
public:
    GeneratedUniverse()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorval-connections-bench-XXXXXX").string();
        m_root = ::mkdtemp(pattern.data());
        std::mt19937 random(42);
        auto index = db::open_index_db(m_root);
        if (!index) {
            m_error = index.error().text();
            return;
        }
        auto written = (*index)->call([&](db::Connection& connection) {
            return db::with_transaction(connection, [&]() -> db::IndexResult<void> {
                auto insert = QV_TRY(connection.prepare(
                    "INSERT INTO papers (id, folder_path, arxiv_id, doi, title) VALUES (?, ?, ?, ?, ?)"));
                for (int paper = 0; paper < paper_count(); ++paper) {
                    auto const id = paper_uuid(random);
                    auto const folder = m_root / id;
                    std::filesystem::create_directories(folder);
                    std::ofstream(folder / "metadata.yaml") << "title: " << title(paper) << "\n";
                    std::ofstream(folder / "references.json") << references_json(paper, random);
                    insert.reset();
                    QV_TRY(insert.bind_all(id, folder.string(), arxiv_id(paper), doi(paper), title(paper)));
                    QV_TRY(insert.step());
                }
                return {};
            });
        });
        if (!written)
            m_error = written.error().text();
    }
    ~GeneratedUniverse()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    std::filesystem::path const& root() const { return m_root; }
    std::string const& error() const { return m_error; }

private:
    std::filesystem::path m_root;
    std::string m_error;
};

GeneratedUniverse& universe()
{
    static GeneratedUniverse instance;
    return instance;
}

} // namespace

static void RebuildConnectionsFromDisk(benchmark::State& state)
{
    auto& generated = universe();
    if (!generated.error().empty()) {
        state.SkipWithError(generated.error().c_str());
        return;
    }
    pipeline::ConnectionRebuildStats stats;
    for (auto _ : state) {
        auto rebuilt = pipeline::rebuild_connections_from_disk(generated.root());
        if (!rebuilt) {
            state.SkipWithError(rebuilt.error().text().c_str());
            return;
        }
        stats = *rebuilt;
    }
    state.counters["rows"] = static_cast<double>(stats.rows);
    state.counters["externals"] = static_cast<double>(stats.externals_tracked);
}
BENCHMARK(RebuildConnectionsFromDisk)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
