// The updater's download and signature check of a 200 MiB installer from a
// loopback server, paired in the same run with `curl -o /dev/null` of the
// same bytes from the same server plus `minisign -V` of the same file: after
// a warm-up the two alternate, and what is printed is the median and range
// of the per-pair ratios (aim: at most 1.2), with both sides' medians in
// MB/s and the load average at the start. The key and the signature are made
// by the minisign tool; the download counts each received piece as the
// progress events would.
//
//   updater_bench [rounds=9]
#include "base/base64.h"
#include "commands/system/updater_facility.h"
#include "pairs.h"
#include "support/fake_http_server.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kUpdaterBenchBytes = 200U << 20;
constexpr std::size_t kUpdaterBenchPiece = 1U << 20;
constexpr int kUpdaterBenchRounds = 9;

// Runs the program with its arguments and waits; false when it failed.
bool updater_bench_run(std::vector<std::string> argv)
{
    std::vector<char*> arguments;
    for (auto& arg : argv)
        arguments.push_back(arg.data());
    arguments.push_back(nullptr);
    // The tools' own chatter stays out of the figures.
    posix_spawn_file_actions_t quiet;
    ::posix_spawn_file_actions_init(&quiet);
    ::posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int const spawned = ::posix_spawnp(&pid, arguments[0], &quiet, nullptr, arguments.data(), environ);
    ::posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0)
        return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string updater_bench_read(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string updater_bench_base64(std::string const& text)
{
    return quorval::encode_base64(std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()));
}

} // namespace

int main(int argc, char** argv)
{
    using namespace quorval;
    int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kUpdaterBenchRounds;
    bench::print_load_average("updater_bench");
    auto const folder = fs::temp_directory_path() / ("quorval-updater-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::string body(kUpdaterBenchBytes, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= body.size(); i += 8) {
        auto const word = random();
        std::memcpy(body.data() + i, &word, 8);
    }
    auto const installer = folder / "installer.AppImage";
    std::ofstream(installer, std::ios::binary) << body;
    auto const pub = folder / "release.pub";
    auto const sec = folder / "release.sec";
    auto const sig = folder / "installer.AppImage.minisig";
    if (!updater_bench_run({ "minisign", "-G", "-W", "-f", "-q", "-p", pub.string(), "-s", sec.string() })
        || !updater_bench_run({ "minisign", "-S", "-q", "-s", sec.string(), "-m", installer.string(), "-x", sig.string() })) {
        std::fprintf(stderr, "minisign could not make the key or the signature\n");
        return 1;
    }

    testing::FakeHttpServer server;
    server.route("GET", "/installer.AppImage", [&body](httplib::Request const&, httplib::Response& response) {
        response.set_content_provider(body.size(), "application/octet-stream",
            [&body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                sink.write(body.data() + offset, std::min(length, kUpdaterBenchPiece));
                return true;
            });
    });

    UpdaterSettings settings;
    settings.pubkey = updater_bench_base64(updater_bench_read(pub));
    settings.current_version = "1.0.0";
    settings.env = fixed_environment({});
    auto const endpoint = server.url("/latest.json");
    auto const updater = LinuxUpdater::build(settings, endpoint, {});
    if (!updater) {
        std::fprintf(stderr, "no updater: %s\n", updater.error().c_str());
        return 1;
    }
    UpdateRelease release;
    release.version = "2.0.0";
    release.download_url = server.url("/installer.AppImage");
    release.signature = updater_bench_base64(updater_bench_read(sig));
    release.endpoint = endpoint;

    std::size_t chunks = 0;
    bool failed = false;
    auto const ours = [&] {
        chunks = 0;
        auto const bytes = updater->download(release, [&chunks](std::size_t, std::optional<std::uint64_t>) { ++chunks; });
        if (!bytes || bytes->size() != body.size()) {
            std::fprintf(stderr, "download failed: %s\n", bytes ? "short body" : bytes.error().c_str());
            failed = true;
        }
    };
    auto const tools = [&] {
        bool const fetched = updater_bench_run({ "curl", "-s", "-f", "-o", "/dev/null", release.download_url });
        bool const verified = updater_bench_run(
            { "minisign", "-V", "-q", "-p", pub.string(), "-m", installer.string(), "-x", sig.string() });
        if (!fetched || !verified) {
            std::fprintf(stderr, "curl or minisign failed\n");
            failed = true;
        }
    };
    auto const times = bench::run_pairs(1, rounds, ours, tools);
    if (failed)
        return 1;
    double const megabytes = static_cast<double>(kUpdaterBenchBytes) / 1e6;
    double const ours_ms = bench::median(times.a_ms);
    double const tools_ms = bench::median(times.b_ms);
    std::printf("updater download + check: %.3f s (%.0f MB/s, %zu pieces)\n", ours_ms / 1000, megabytes / (ours_ms / 1000),
        chunks);
    std::printf("curl -o /dev/null + minisign -V: %.3f s (%.0f MB/s)\n", tools_ms / 1000, megabytes / (tools_ms / 1000));
    bench::print_ratios("updater / (curl + minisign)", times.ratios(), 1.2);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
