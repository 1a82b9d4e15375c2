// The library topics over generated paper folders (paper_folders.h's, each
// with the OpenAlex record the pipeline writes for the genuine eLife work):
// a warm call, every record's topics in the cache, against a bare stat() of
// the same files; a cold call, the cache empty, against reading the same
// bytes (open, read, close). For the record: the confined look-up alone
// (openat2 beneath the root, fstat, close: what a warm call cannot do
// without), the bytes read and parsed whole by the program's JSON reader,
// and the answer written as text. Each call and its anchor run as pairs in
// alternating order after a warm-up pair; the table gives the medians, the
// lines after it the median and range of the per-pair ratios.
// QV_BENCH_TOPIC_FOLDERS lists the library sizes ("10000,100000" unless set);
// the folders live in a temporary folder removed at the end.
#include "pairs.h"
#include "paper_folders.h"

#include "base/json_record.h"
#include "base/json_strict.h"
#include "base/read_file.h"
#include "discovery/topic_library.h"
#include "pipeline/openalex_record.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace quorval;

namespace {

namespace fs = std::filesystem;

constexpr int kWarmRuns = 7;
constexpr int kColdRuns = 3;
// The whole parse is ten times slower than the rest: one run tells enough.
constexpr int kParseRuns = 1;

std::string topics_bench_record()
{
    auto const path = fs::path(QV_SHARED_DIR) / "fixtures" / "openalex" / "works_doi_10.7554_elife.01567.json";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "missing %s\n", path.c_str());
        std::exit(1);
    }
    std::stringstream text;
    text << in.rdbuf();
    auto work = Json::parse(text.str());
    return pipeline::openalex_record_text(pipeline::openalex_record_new(std::move(work), "doi", std::nullopt));
}

std::vector<int> topics_bench_sizes()
{
    std::vector<int> sizes;
    std::string list = std::getenv("QV_BENCH_TOPIC_FOLDERS") ? std::getenv("QV_BENCH_TOPIC_FOLDERS") : "10000,100000";
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        sizes.push_back(std::stoi(item));
    return sizes;
}

template <class Run>
double topics_bench_median(int runs, Run run)
{
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
        auto const started = std::chrono::steady_clock::now();
        run();
        samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    return bench::median(samples);
}

} // namespace

int main()
{
    bench::print_load_average("discovery_topics_bench");
    auto const record = topics_bench_record();
    auto const base = fs::temp_directory_path() / ("quorval-topics-bench-" + std::to_string(::getpid()));
    // One record's topics from its text in memory, the reading without the files.
    std::size_t found = 0;
    auto const scan_us = topics_bench_median(kWarmRuns, [&] {
                             for (int i = 0; i < 1000; ++i)
                                 found += discovery::sidecar_paper_topics(record).topics.size();
                         });
    std::printf("record: %zu bytes, its topics read in %.1f us (%zu)\n", record.size(), scan_us, found);
    std::printf("%9s | %9s %9s %9s | %9s %9s %9s | %8s\n", "folders", "warm ms", "stat ms", "probe ms", "cold ms",
        "read ms", "parse ms", "json ms");
    for (int const count : topics_bench_sizes()) {
        auto const root = base / std::to_string(count);
        auto const making = std::chrono::steady_clock::now();
        bench::add_papers(root, 0, count);
        std::vector<discovery::PaperFolderRow> rows;
        std::vector<std::string> files;
        std::vector<std::string> relative;
        for (int i = 0; i < count; ++i) {
            auto const name = "author" + std::to_string(i) + "-2020-a-study";
            auto const folder = root / "papers" / name;
            bench::write_file(folder / "openalex.json", record);
            rows.push_back({ name, folder.string() });
            files.push_back((folder / "openalex.json").string());
            relative.push_back("papers/" + name + "/openalex.json");
        }
        std::fprintf(stderr, "%d folders made in %.0f s\n", count,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - making).count());

        std::size_t sink = 0;
        auto const stat_side = [&] {
            for (auto const& file : files) {
                struct stat info {};
                sink += ::stat(file.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
            }
        };
        int const root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        auto const probe_ms = topics_bench_median(kWarmRuns, [&] {
            for (auto const& file : relative) {
                open_how how {};
                how.flags = O_PATH | O_CLOEXEC;
                how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
                auto const fd = static_cast<int>(::syscall(SYS_openat2, root_fd, file.c_str(), &how, sizeof how));
                struct stat info {};
                sink += fd >= 0 && ::fstat(fd, &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
                ::close(fd);
            }
        });
        ::close(root_fd);
        auto const parse_ms = topics_bench_median(kParseRuns, [&] {
            for (auto const& file : files) {
                int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                    continue;
                if (auto const text = files::read_all(fd))
                    sink += json::parse_strict(*text).has_value() ? 1 : 0;
                ::close(fd);
            }
        });
        auto const read_side = [&] {
            for (auto const& file : files) {
                int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                    continue;
                if (auto const text = files::read_all(fd))
                    sink += text->size();
                ::close(fd);
            }
        };
        discovery::LibraryTopicsResult result;
        auto const cold_side = [&] {
            discovery::SidecarTopicsCache empty;
            result = discovery::collect_library_topics(rows, root, empty);
        };
        auto const cold = bench::run_pairs(1, kColdRuns, cold_side, read_side);
        discovery::SidecarTopicsCache cache;
        (void)discovery::collect_library_topics(rows, root, cache);
        auto const warm = bench::run_pairs(
            1, kWarmRuns, [&] { result = discovery::collect_library_topics(rows, root, cache); }, stat_side);
        auto const json_ms
            = topics_bench_median(kWarmRuns, [&] { sink += json::encode(result).dump().size(); });
        if (result.papers_with_topics != static_cast<std::uint32_t>(count) || result.topics.size() != 3) {
            std::fprintf(stderr, "wrong answer: %u papers with topics, %zu topics\n", result.papers_with_topics,
                result.topics.size());
            return 1;
        }
        std::printf("%9d | %9.1f %9.1f %9.1f | %9.1f %9.1f %9.1f | %8.1f\n", count, bench::median(warm.a_ms),
            bench::median(warm.b_ms), probe_ms, bench::median(cold.a_ms), bench::median(cold.b_ms), parse_ms, json_ms);
        auto const label = std::to_string(count) + " folders, ";
        bench::print_ratios((label + "warm call / stat").c_str(), warm.ratios());
        bench::print_ratios((label + "cold call / read").c_str(), cold.ratios());
        std::fflush(stdout);
        std::error_code ignored;
        fs::remove_all(root, ignored);
        if (sink == 42)
            std::printf("\n");
    }
    std::error_code ignored;
    fs::remove_all(base, ignored);
    return 0;
}
