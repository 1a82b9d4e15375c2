// The workspace model at the size of a heavy universe: 50 workspaces, 500
// folders and 20 lists of 5,000 papers. Reading and writing orvantis.json,
// its save through the atomic write, applying one action, and one
// workspace_mutate round trip through the real dispatcher and owner.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/json_strict.h"
#include "base/runtime.h"
#include "command_areas.h"
#include "dispatch/dispatcher.h"
#include "platform/credential_store.h"
#include "app_services.h"
#include "shell/memory_shell.h"
#include "workspace/actor_table.h"
#include "workspace/workspace_apply.h"
#include "workspace/workspace_file.h"

using namespace quorval;
using namespace quorval::workspace;

// Adds folders and workspaces to those of the default state but replaces its lists. Times and ids
// are fixed, so each build gives the same state.
static WorkspaceState large_state()
{
    auto state = default_workspace_state(1'700'000'000'000);
    for (int f = 0; f < 500; ++f) {
        // The first 50 folders sit at the top and the others one level below them: folder-137 goes
        // into folder-37. Each top folder gets nine children.
        state.folders.push_back({ .id = "folder-" + std::to_string(f), .name = "Folder " + std::to_string(f),
            .parentId = f < 50 ? std::nullopt : std::optional<std::string>("folder-" + std::to_string(f % 50)),
            .order = f, .createdAt = 1'700'000'000'000 + f, .updatedAt = 1'700'000'000'000 + f });
    }
    // One workspace for each top folder. ws-7, which the rename benchmarks below use, sits in
    // folder-7.
    for (int w = 0; w < 50; ++w) {
        WorkspaceDTO workspace { .id = "ws-" + std::to_string(w), .name = "Workspace " + std::to_string(w),
            .parentId = "folder-" + std::to_string(w), .order = 0, .createdAt = 1, .updatedAt = 2 };
        // Widget ids are distinct within a workspace and repeat from one to the next. The list
        // their config names, list-3, is among those made below.
        for (int g = 0; g < 4; ++g) {
            workspace.widgets.push_back({ .id = "widget-" + std::to_string(g), .type = "paper-list",
                .layout = WidgetLayoutDTO { .x = g, .y = 0, .w = 4, .h = 3 },
                .config = Json::parse(R"({"columns":["title","year"],"listId":"list-3","sort":{"by":"added","desc":true}})"),
                .createdAt = 3 });
        }
        workspace.layout = Json::parse(R"({"cols":12,"rowHeight":40})");
        state.workspaces.push_back(std::move(workspace));
    }
    state.lists.clear();
    for (int l = 0; l < 20; ++l) {
        DocumentListDTO list { .id = "list-" + std::to_string(l), .name = "List " + std::to_string(l), .order = l,
            .createdAt = 1, .updatedAt = 1 };
        // The number runs on across the lists, so no id occurs twice: item 10 of list-2 ends in
        // 10010. That makes 100,000 entries in all.
        for (int i = 0; i < 5000; ++i)
            list.items.push_back({ "2017-attention-is-all-you-need-" + std::to_string(l * 5000 + i), 1'700'000'000'000 + i });
        state.lists.push_back(std::move(list));
    }
    return state;
}

// Built on first use and kept for the process. It is const and shared by the benchmarks, so one
// that changes the state has to work on a copy.
static WorkspaceState const& shared_state()
{
    static WorkspaceState const state = large_state();
    return state;
}

// Measures both steps of a load, the strict parse and the reading into typed records. The text is
// made once before the loop, in the pretty form.
static void DecodeFile(benchmark::State& bench)
{
    auto const text = workspace_state_to_json(shared_state(), JsonForm::Pretty);
    for (auto _ : bench) {
        // The parsed tree lives for one iteration, so freeing it is part of the time.
        auto value = json::parse_strict(text, json::DuplicateKeys::LastWins);
        benchmark::DoNotOptimize(read_workspace_document(*value, 0));
    }
    // The total over all iterations, from which the library works out bytes per second.
    bench.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * bench.iterations());
}
BENCHMARK(DecodeFile)->Unit(benchmark::kMillisecond);

static void EncodePretty(benchmark::State& bench)
{
    for (auto _ : bench)
        benchmark::DoNotOptimize(workspace_state_to_json(shared_state(), JsonForm::Pretty));
}
BENCHMARK(EncodePretty)->Unit(benchmark::kMillisecond);

static void EncodeCompact(benchmark::State& bench)
{
    for (auto _ : bench)
        benchmark::DoNotOptimize(workspace_state_to_json(shared_state(), JsonForm::Compact));
}
BENCHMARK(EncodeCompact)->Unit(benchmark::kMillisecond);

// Encoding is part of this figure, because the save takes the state and not ready text. The
// iterations write to the same folder, so after the first they replace an existing file.
static void EncodeAndSave(benchmark::State& bench)
{
    auto const root = std::filesystem::temp_directory_path() / "quorval-workspace-bench";
    for (auto _ : bench) {
        if (!save_workspace_state(root.string(), shared_state()))
            bench.SkipWithError("the save failed");
    }
    std::filesystem::remove_all(root);
}
BENCHMARK(EncodeAndSave)->Unit(benchmark::kMillisecond);

static void ApplyRename(benchmark::State& bench)
{
    rt::ManualClock clock;
    // A private copy, made before the timing starts.
    auto state = shared_state();
    int n = 0;
    for (auto _ : bench) {
        // The state is moved in and taken back, so the loop itself doesn't copy it. The name
        // alternates between "Name 0" and "Name 1", so each rename really changes something.
        state = apply_workspace_action(std::move(state), RenameWorkspace { "ws-7", "Name " + std::to_string(n++ % 2) }, clock);
        benchmark::DoNotOptimize(state);
    }
}
BENCHMARK(ApplyRename)->Unit(benchmark::kMicrosecond);

// Through the dispatcher from the page's request to its answer: the action
// read, the owner's copy, apply, write scheduled, answer encoded.
static void MutateRoundTrip(benchmark::State& bench)
{
    // A different folder from the one EncodeAndSave removes.
    auto const root = std::filesystem::temp_directory_path() / "quorval-workspace-bench-mutate";
    // Has to be on disk before the first call, which reads it.
    if (!save_workspace_state(root.string(), shared_state())) {
        bench.SkipWithError("the fixture could not be written");
        return;
    }
    shell::MemoryShell app;
    rt::Runtime runtime(rt::Runtime::Options { .workers = 2 });
    auto services = make_app_services(runtime, std::make_shared<platform::MemoryCredentialStore>());
    Dispatcher dispatcher(runtime);
    auto const areas = register_all_commands(dispatcher, services);
    // Guards the counter and the failure flag, since the answer may arrive on one of the runtime's
    // threads.
    std::mutex mutex;
    std::condition_variable answered_cv;
    int answered = 0;
    bool failed = false;
    // Sends one request and blocks until it is answered, so there is at most one in flight. That
    // also keeps the responder's references to these locals valid.
    auto call = [&](Json payload) {
        shell::IpcRequest request;
        request.webview_label = "main";
        request.window_label = "main";
        request.command = "workspace_mutate";
        request.payload = std::move(payload);
        request.responder = shell::Responder([&](bool ok, Json) {
            std::lock_guard lock(mutex);
            failed |= !ok;
            ++answered;
            answered_cv.notify_all();
        });
        // Read before the request is sent. An answer that comes before the wait begins has already
        // raised the count, so the wait ends at once instead of missing the signal. With no other
        // request in flight, nothing else writes the counter here.
        int const before = answered;
        (void)dispatcher.invoke(app, std::move(request));
        std::unique_lock lock(mutex);
        answered_cv.wait(lock, [&] { return answered > before; });
    };
    int n = 0;
    // Alternates the name as ApplyRename does. Building this JSON falls inside the timed loop.
    auto next = [&] {
        return Json { { "rootPath", root.string() },
            { "action", { { "type", "renameWorkspace" }, { "id", "ws-7" }, { "name", "Name " + std::to_string(n++ % 2) } } } };
    };
    call(next()); // Starts the owner, which loads the file.
    for (auto _ : bench)
        call(next());
    if (failed)
        bench.SkipWithError("a call failed");
    // Writes out what the mutations left scheduled, while the owner and the runtime can still do
    // it. Then the owners close, the runtime stops, and the folder goes last, so no late write
    // lands in it after its removal.
    if (auto queue = find_workspace_actor(*services.actors, root.string()))
        (void)workspace_state_flush(*queue);
    services.actors->close_all();
    runtime.shutdown();
    std::filesystem::remove_all(root);
}
// The work happens largely on other threads while this one waits, so its CPU time would understate
// a round trip. Wall time covers the whole of it.
BENCHMARK(MutateRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
