// Dispatch of a small sync command: name match, argument decode and answer,
// through the real dispatcher on the in-memory shell.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "command_areas.h"
#include "platform/credential_store.h"
#include "app_services.h"
#include "commands/mcp/mcp_server.h"
#include "dispatch/dispatcher.h"
#include "shell/memory_shell.h"

using namespace quorval;

// Times one invoke per iteration, the building of its request included, and counts answers through
// the responder.
static void DispatchSyncCommand(benchmark::State& state)
{
    shell::MemoryShell app;
    app.manage(std::make_shared<McpServer>());
    rt::Runtime runtime(rt::Runtime::Options { .workers = 1 });
    Dispatcher dispatcher(runtime);
    auto const areas
        = register_all_commands(dispatcher, make_app_services(runtime, std::make_shared<platform::MemoryCredentialStore>()));
    // Parsed once, outside the timed loop; payload is itself a string holding JSON text, not a
    // nested object.
    Json const args = Json::parse(R"({"id":"call-1","ok":true,"payload":"{\"text\":\"done\"}"})");
    std::size_t answered = 0;
    for (auto _ : state) {
        // Built afresh each round because the request is moved into invoke; the copy of args is
        // therefore part of the measured time.
        shell::IpcRequest request;
        request.webview_label = "main";
        request.window_label = "main";
        request.command = "mcp_deliver_result";
        request.payload = args;
        request.responder = shell::Responder([&answered](bool, Json) { ++answered; });
        benchmark::DoNotOptimize(dispatcher.invoke(app, std::move(request)));
    }
    // Holds only if the answers arrive before the loop ends: after 1000 iterations answered must
    // be 1000, so one call dropped or answered twice marks the run as failed.
    if (answered != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("a call was not answered");
}
BENCHMARK(DispatchSyncCommand);

// Times the name look-up alone, without request, arguments or responder, for comparison with the
// whole dispatch above.
static void FindCommand(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(find_command("universe_git_merge_preview"));
}
BENCHMARK(FindCommand);

BENCHMARK_MAIN();
