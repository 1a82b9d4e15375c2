// A model download over loopback against `curl -o` fetching the same bytes
// from the same server in the same run, for a 256 MiB body: a warm-up of
// each, then five pairs in alternating order; the medians in MB/s and the
// throughput ratios (ours / curl's, aim: at least 0.8). Both write to the
// same folder; the download also hashes and reports progress.
#include "base/keyed_lock.h"
#include "net/service_urls.h"
#include "support/fake_http_server.h"
#include "voice/model_download.h"

#include "pairs.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kModelBenchBytes = 256U << 20;
constexpr std::size_t kModelBenchPiece = 1U << 20;
constexpr int kModelBenchRuns = 5;

double model_bench_seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Runs `curl -s -o <target> <url>` and waits for it; false when it failed.
bool model_bench_run_curl(std::string const& url, fs::path const& target)
{
    std::string const program = "curl";
    std::string const silent = "-s";
    std::string const fail = "-f";
    std::string const output = "-o";
    std::string const path = target.string();
    std::vector<char*> arguments = { const_cast<char*>(program.c_str()), const_cast<char*>(silent.c_str()),
        const_cast<char*>(fail.c_str()), const_cast<char*>(output.c_str()), const_cast<char*>(path.c_str()),
        const_cast<char*>(url.c_str()), nullptr };
    pid_t pid = 0;
    if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, arguments.data(), environ) != 0)
        return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main()
{
    using namespace quorval;
    std::string const body(kModelBenchBytes, 'm');
    testing::FakeHttpServer server;
    server.route("GET", "/model.bin", [&body](httplib::Request const&, httplib::Response& response) {
        response.set_content_provider(body.size(), "application/octet-stream",
            [&body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                sink.write(body.data() + offset, std::min(length, kModelBenchPiece));
                return true;
            });
    });
    auto const folder = fs::temp_directory_path() / ("quorval-model-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);

    net::ServiceUrls urls;
    voice::ActiveDownloads active;
    rt::KeyedLocks locks;
    voice::ModelDownloadContext context { &active, &locks, &urls };
    voice::DownloadJob const job { "bench", "model.bin", server.url("/model.bin"), std::nullopt };

    quorval::bench::print_load_average("model_download_bench");
    auto const ours = [&] {
        fs::remove(folder / "model.bin");
        auto const started = Clock::now();
        auto const fetched = voice::download_model_file(context, folder, job, [](net::DownloadEvent const&) {});
        auto const took = model_bench_seconds(Clock::now() - started);
        if (!fetched || fs::file_size(folder / "model.bin") != body.size()) {
            std::fprintf(stderr, "the download failed: %s\n", fetched ? "wrong size" : fetched.error().c_str());
            std::exit(1);
        }
        return took;
    };
    auto const curl = [&] {
        fs::remove(folder / "curl.bin");
        auto const curl_started = Clock::now();
        if (!model_bench_run_curl(job.url, folder / "curl.bin")) {
            std::fprintf(stderr, "curl failed or is not installed\n");
            std::exit(1);
        }
        return model_bench_seconds(Clock::now() - curl_started);
    };
    auto const seconds = quorval::bench::run_timed_pairs(1, kModelBenchRuns, ours, curl);
    std::error_code ignored;
    fs::remove_all(folder, ignored);

    double const megabytes = static_cast<double>(body.size()) / 1e6;
    double const download = quorval::bench::median(seconds.a_ms);
    double const by_curl = quorval::bench::median(seconds.b_ms);
    std::printf("model download: %.0f MB/s (median of %d, %.3f s for %zu MiB)\n", megabytes / download,
        kModelBenchRuns, download, kModelBenchBytes >> 20);
    std::printf("curl -o:        %.0f MB/s (%.3f s)\n", megabytes / by_curl, by_curl);
    // Throughput, ours over curl's: the inverse of the times' ratio.
    quorval::bench::print_ratios("model download / curl -o, throughput", seconds.inverse_ratios(), 0.8,
        quorval::bench::AimIs::AtLeast);
    return 0;
}
