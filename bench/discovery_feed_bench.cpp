// Reopening a feed: feed_huggingface answered from the feed cache through
// the real dispatcher (argument read, the Task hop to the blocking pool, the
// cache's lookup and copy, the answer written as text), against writing the
// same 50-item answer straight from the record (json::encode + dump).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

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

} // namespace

static void FeedCacheHitThroughDispatcher(benchmark::State& state)
{
    shell::MemoryShell app;
    rt::Runtime runtime(rt::Runtime::Options { .workers = 1 });
    Dispatcher dispatcher(runtime);
    auto services = make_app_services(runtime, std::make_shared<platform::MemoryCredentialStore>());
    auto const areas = register_all_commands(dispatcher, services);
    auto const today = discovery::feed_date_text(discovery::utc_day(services.clock->system_now()));
    services.feed_cache->put("hf:Trending:" + today + ":50", feed_bench_result(*services.clock), services.clock->now());

    Json const args = Json::parse(R"({"args": {"period": "trending", "limit": 50}})");
    std::mutex mutex;
    std::condition_variable answered;
    std::size_t answers = 0;
    std::size_t bytes = 0;
    bool failed = false;
    for (auto _ : state) {
        shell::IpcRequest request;
        request.webview_label = "main";
        request.window_label = "main";
        request.command = "feed_huggingface";
        request.payload = args;
        request.responder = shell::Responder([&](bool ok, Json value) {
            auto const text = value.dump();
            std::lock_guard lock(mutex);
            failed = failed || !ok;
            bytes = text.size();
            ++answers;
            answered.notify_one();
        });
        std::size_t before = 0;
        {
            std::lock_guard lock(mutex);
            before = answers;
        }
        (void)dispatcher.invoke(app, std::move(request));
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return answers > before; });
    }
    if (failed)
        state.SkipWithError("the cached feed was not answered");
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(FeedCacheHitThroughDispatcher)->UseRealTime();

static void FeedResultWrittenDirectly(benchmark::State& state)
{
    auto const clock = rt::system_clock();
    auto const result = feed_bench_result(*clock);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto const text = json::encode(result).dump();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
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

BENCHMARK_MAIN();
