// A 50 MiB push through the loopback push relay (chunked upload, then the
// receive-pack request naming it) against the same push straight to the same
// loopback git-http-backend, both with the real git. The relay's counter
// reports the most push bytes it held at once: one chunk plus one frame.
// After Google Benchmark's figures, the two pushes run as a warm-up pair and
// three pairs in alternating order, each side on a set-up of its own: the
// medians and the median and range of the per-pair ratios.
#include <benchmark/benchmark.h>

#include "pairs.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "git/git_push_relay.h"
#include "git/git_runner.h"
#include "support/git_http_backend.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

using namespace quorval;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPushBytes = 50u << 20;

// One repository with a 50 MiB commit of random bytes (they do not
// compress, so the pack is as large), and a site serving bare repositories.
struct PushBench {
    test::TempFolder folder { "quorval-relay-bench" };
    git::GitContext context;
    test::GitHttpBackend site { folder / "served" };
    fs::path mine = folder / "mine";
    int repositories = 0;

    PushBench()
    {
        test::write_text(folder / "gitconfig", "[user]\n\tname = Bench\n\temail = bench@example.org\n");
        context.child_env = { { "GIT_CONFIG_GLOBAL", (folder / "gitconfig").string() },
            { "GIT_CONFIG_NOSYSTEM", "1" }, { "HOME", folder.path().string() } };
        context.sessions.sign_in("bench-token", site.base_url());
        fs::create_directories(mine);
        std::string noise(kPushBytes, '\0');
        std::mt19937_64 random(11);
        for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
            auto const value = random();
            std::memcpy(noise.data() + i, &value, 8);
        }
        std::ofstream(mine / "data.bin", std::ios::binary) << noise;
        run({ "init", "-q", "-b", "main" });
        run({ "add", "-A" });
        run({ "commit", "-q", "-m", "data" });
    }

    void run(std::vector<std::string> args)
    {
        auto const ran = git::run_git(context, mine, std::move(args), std::nullopt, std::chrono::minutes(5));
        if (!ran || ran->exit_code != 0) {
            std::fprintf(stderr, "git failed: %s\n", ran ? ran->err.c_str() : ran.error().c_str());
            std::abort();
        }
    }

    // A fresh empty repository each time, so every push sends everything.
    std::string fresh_remote()
    {
        auto const name = "git/bench-" + std::to_string(++repositories) + ".git";
        site.create_repository(name);
        return site.url(name);
    }
};

void push_loop(benchmark::State& state, bool through_relay)
{
    if (!test::GitHttpBackend::available()) {
        state.SkipWithError("git-http-backend is not installed");
        return;
    }
    PushBench bench;
    std::unique_ptr<GitPushRelay> relay;
    if (through_relay) {
        GitPushRelay::Options options;
        options.session = [&bench] { return bench.context.sessions.current(); };
        relay = GitPushRelay::start(std::move(options)).value();
        bench.context.relay.publish({ relay->base_url(), relay->token() });
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto const remote = bench.fresh_remote();
        state.ResumeTiming();
        bench.run({ "push", "-q", remote, "HEAD:refs/heads/main" });
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPushBytes));
    if (relay)
        state.counters["peak_held_bytes"] = static_cast<double>(relay->peak_held_bytes());
}

void BM_PushDirect(benchmark::State& state)
{
    push_loop(state, false);
}

void BM_PushThroughRelay(benchmark::State& state)
{
    push_loop(state, true);
}

} // namespace

BENCHMARK(BM_PushDirect)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PushThroughRelay)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::print_load_average("git_push_relay_bench");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!test::GitHttpBackend::available())
        return 0;
    PushBench direct;
    PushBench relayed;
    GitPushRelay::Options options;
    options.session = [&relayed] { return relayed.context.sessions.current(); };
    auto const relay = GitPushRelay::start(std::move(options)).value();
    relayed.context.relay.publish({ relay->base_url(), relay->token() });
    // The fresh remote of each push is made untimed.
    auto const push = [](PushBench& side) {
        auto const remote = side.fresh_remote();
        bench::Stopwatch const watch;
        side.run({ "push", "-q", remote, "HEAD:refs/heads/main" });
        return watch.ms();
    };
    auto const times = bench::run_timed_pairs(1, 3, [&] { return push(relayed); }, [&] { return push(direct); });
    bench::print_pairs("50 MiB push through the relay / straight to git-http-backend", "relay", "direct", times);
    return 0;
}
