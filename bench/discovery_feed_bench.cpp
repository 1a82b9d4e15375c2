// Reopening a feed: feed_huggingface answered from the feed cache through
// the real dispatcher (argument read, the Task hop to the blocking pool, the
// cache's lookup and copy, the answer written as text), against writing the
// same 50-item answer straight from the record (json::encode + dump). After
// Google Benchmark's figures, the two run as pairs of 50 calls a side in
// alternating order after a warm-up: the medians and the median and range
// of the per-pair ratios.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "pairs.h"

#include "app_services.h"
#include "base/json_record.h"
#include "base/runtime.h"
#include "command_areas.h"
#include "discovery/feed.h"
#include "discovery/feed_sources.h"
#include "dispatch/dispatcher.h"
#include "platform/credential_store.h"
#include "shell/memory_shell.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

using namespace quorval;

namespace {

// Fifty cards as the daily papers fill them: every field a card can show.
discovery::FeedResult feed_bench_result(rt::Clock const& clock)
{
    std::vector<discovery::FeedItem> items;
    for (int i = 0; i < 50; ++i) {
        auto const id = "2401." + std::to_string(10000 + i);
        discovery::FeedItem item;
        item.hit = discovery::arxiv_hit_from_id(id, "A paper on scaling laws for model number " + std::to_string(i),
            { "Ada Lovelace", "Grace Hopper", "Katherine Johnson", "Alan Turing" },
            std::string(900, 'a') + " summary of the paper's findings", "huggingface");
        item.published = "2024-01-17";
        item.tldr = "A one-paragraph machine summary of what the paper found and why it matters.";
        item.upvotes = 120 + i;
        item.comments = 4;
        item.github_stars = 1500;
        item.discussion_url = std::string(discovery::kHuggingFacePaperPrefix) + id;
        item.github_url = "https://github.com/example/paper-" + std::to_string(i);
        item.project_url = "https://example.org/paper-" + std::to_string(i);
        item.image_url = "https://cdn.example.org/thumbnails/" + id + ".png";
        items.push_back(std::move(item));
    }
    return discovery::make_feed_result(std::move(items), std::nullopt, false, clock);
}

// The command's path on a cached feed: one call answers once the responder
// has been called.
class FeedCacheCaller {
public:
    FeedCacheCaller()
        : m_runtime(rt::Runtime::Options { .workers = 1 })
        , m_dispatcher(m_runtime)
        , m_services(make_app_services(m_runtime, std::make_shared<platform::MemoryCredentialStore>()))
        , m_areas(register_all_commands(m_dispatcher, m_services))
    {
        auto const today = discovery::feed_date_text(discovery::utc_day(m_services.clock->system_now()));
        m_services.feed_cache->put(
            "hf:Trending:" + today + ":50", feed_bench_result(*m_services.clock), m_services.clock->now());
    }

    void call()
    {
        shell::IpcRequest request;
        request.webview_label = "main";
        request.window_label = "main";
        request.command = "feed_huggingface";
        request.payload = m_args;
        request.responder = shell::Responder([this](bool ok, Json value) {
            auto const text = value.dump();
            std::lock_guard lock(m_mutex);
            m_failed = m_failed || !ok;
            m_bytes = text.size();
            ++m_answers;
            m_answered.notify_one();
        });
        std::size_t before = 0;
        {
            std::lock_guard lock(m_mutex);
            before = m_answers;
        }
        (void)m_dispatcher.invoke(m_app, std::move(request));
        std::unique_lock lock(m_mutex);
        m_answered.wait(lock, [&] { return m_answers > before; });
    }

    [[nodiscard]] bool failed() const { return m_failed; }
    [[nodiscard]] std::size_t bytes() const { return m_bytes; }

private:
    shell::MemoryShell m_app;
    rt::Runtime m_runtime;
    Dispatcher m_dispatcher;
    AppServices m_services;
    std::shared_ptr<AreaSetup> m_areas;
    Json const m_args = Json::parse(R"({"args": {"period": "trending", "limit": 50}})");
    std::mutex m_mutex;
    std::condition_variable m_answered;
    std::size_t m_answers = 0;
    std::size_t m_bytes = 0;
    bool m_failed = false;
};

std::size_t write_feed_directly(discovery::FeedResult const& result)
{
    auto const text = json::encode(result).dump();
    benchmark::DoNotOptimize(text.data());
    return text.size();
}

} // namespace

static void FeedCacheHitThroughDispatcher(benchmark::State& state)
{
    FeedCacheCaller caller;
    for (auto _ : state)
        caller.call();
    if (caller.failed())
        state.SkipWithError("the cached feed was not answered");
    state.counters["bytes"] = static_cast<double>(caller.bytes());
}
BENCHMARK(FeedCacheHitThroughDispatcher)->UseRealTime();

static void FeedResultWrittenDirectly(benchmark::State& state)
{
    auto const clock = rt::system_clock();
    auto const result = feed_bench_result(*clock);
    std::size_t bytes = 0;
    for (auto _ : state)
        bytes = write_feed_directly(result);
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(FeedResultWrittenDirectly)->UseRealTime();

// The record to its JSON value alone, without the text: where the direct
// write's time goes.
static void FeedResultToJsonOnly(benchmark::State& state)
{
    auto const clock = rt::system_clock();
    auto const result = feed_bench_result(*clock);
    for (auto _ : state) {
        auto value = json::encode(result);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(FeedResultToJsonOnly)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::print_load_average("discovery_feed_bench");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    FeedCacheCaller caller;
    auto const clock = rt::system_clock();
    auto const result = feed_bench_result(*clock);
    auto const times = bench::run_pairs(5, 31, bench::batch_of(50, [&] { caller.call(); }),
        bench::batch_of(50, [&] { (void)write_feed_directly(result); }));
    if (caller.failed()) {
        std::fprintf(stderr, "the cached feed was not answered\n");
        return 1;
    }
    bench::print_pairs("feed_huggingface from the cache / the answer written directly, 50 calls", "command", "direct",
        times);
    return 0;
}
