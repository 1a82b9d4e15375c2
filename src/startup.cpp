#include "startup.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <pthread.h>

#include "app_context.h"
#include "areas/area_setup.h"
#include "base/atomic_file.h"
#include "state/app_state.h"
#include "base/clock.h"
#include "base/crash.h"
#include "base/log.h"
#include "base/log_output.h"
#include "base/thread_name.h"
#include "base/runtime.h"
#include "deep_links.h"
#include "setup.h"
#include "terminal/terminals.h"
#include "windows/app_windows.h"
#include "command_areas.h"
#include "app_services.h"
#include "dispatch/dispatcher.h"
#include "platform/app_dirs.h"
#include "platform/fs_watcher.h"
#include "shell/facilities.h"
#include "shell/ipc.h"
#include "shell/shell.h"
#include "tasks/task_registry.h"
#include "workspace/actor_table.h"

namespace quorval {

static constexpr std::string_view kStartupLogTarget = "orvantis_lib";
// Watch threads end at their next wake-up; one stuck in a slow file system
// must not hold the exit for longer than this.
static constexpr std::chrono::milliseconds kWatcherStopLimit { 2000 };
// How long quitting waits for background jobs, once their tasks were asked to
// stop.
static constexpr std::chrono::seconds kRuntimeStopLimit { 10 };

void init_logging_and_crash_record(std::string_view shell_name, ConsoleStream console)
{
    auto const log_dir = log_dir_path();
    std::error_code made;
    std::filesystem::create_directories(log_dir, made);

    auto const env = log::process_environment();
    log::RollingFileOptions file_options;
    file_options.folder = log_dir;
    // The log file is a help, not a requirement: a data folder that cannot be
    // written (a read-only mount, a full disk) leaves the log on the console
    // only, and the program runs.
    std::shared_ptr<log::RollingFileSink> file_sink;
    std::string file_log_off;
    if (auto file = log::RollingFileSink::open(file_options); !file.has_value()) {
        // The folder's own failure names the cause; the file's would only say
        // that the folder is missing.
        file_log_off = made ? "the log folder could not be made: " + made.message() : file.error();
    } else if (auto started = (*file)->start(); !started.has_value()) {
        file_log_off = started.error();
    } else {
        file_sink = std::move(file).value();
    }

    auto const filter = log::filter_from_env(env);
    std::vector<log::Output> outputs;
    std::FILE* const console_stream = console == ConsoleStream::Stdout ? stdout : stderr;
    outputs.push_back(log::Output { filter,
        std::make_shared<log::ConsoleSink>(log::console_colour(env, console_stream), console_stream) });
    if (file_sink)
        outputs.push_back(log::Output { filter, file_sink });
    if (!log::install_outputs(std::move(outputs)).has_value())
        QV_PANIC("failed to set global default subscriber");
    if (!file_sink) {
        log::warn(kStartupLogTarget, "the log file is off; logging to the console only",
            { { "folder", log_dir.string() }, { "error", file_log_off } });
    }

    auto const panic_log = log_dir / "panic.log";
    ensure_backtrace_env();
    install_crash_hook(panic_log);
    log::info(kStartupLogTarget, fmt::format("orvantis {} backend starting", shell_name));
}

bool exit_flush_with_timeout(rt::Runtime& runtime, workspace::ActorTable const& actors,
    std::chrono::steady_clock::duration limit)
{
    return workspace::flush_all_workspace_states_within(runtime, actors, limit);
}

void shutdown_on_exit(AreaSetup const& areas)
{
    // Running imports and syncs are asked to stop first, so that the jobs
    // still running end soon and the runtime's stop below rarely waits.
    if (auto const& tasks = areas.services().tasks)
        (void)tasks->cancel_all();
    areas.exit_cleanup();
}

void run_before_update_exit(shell::Shell& shell, AreaSetup const& areas)
{
    // The same windows open again in the new version.
    record_open_windows(shell);
    areas.exit_cleanup();
    // What the shell itself owes before the process image is replaced: every
    // log record and buffered output written out.
    (void)log::flush(std::chrono::seconds(2));
    std::fflush(nullptr);
}

static shell::FacilitySetup facility(shell::Facility which)
{
    shell::FacilitySetup setup;
    setup.facility = which;
    return setup;
}

std::shared_ptr<App> prepare_shell(shell::Shell& shell, rt::Runtime& runtime, WarmCaches warm, FixedPorts fixed_ports)
{
    auto app = std::make_shared<App>();
    app->runtime = &runtime;
    app->services = std::make_shared<AppServices const>(make_app_services(runtime));
    app->dispatcher = std::make_shared<Dispatcher>(runtime);
    app->areas = register_all_commands(*app->dispatcher, *app->services);
    app->areas->set_fixed_ports(fixed_ports);

    using shell::Facility;
    auto single_instance = facility(Facility::SingleInstance);
    single_instance.on_second_instance = [&shell, &runtime](std::vector<std::string> args, std::string cwd) {
        on_second_instance(shell, runtime, args, cwd);
    };
    shell.add_facility(std::move(single_instance));
    shell.add_facility(facility(Facility::Dialog));
    shell.add_facility(facility(Facility::Shell));
    shell.add_facility(facility(Facility::Opener));
    shell.add_facility(facility(Facility::Store));
    shell.add_facility(facility(Facility::Notification));
    shell.manage(std::make_shared<FreshWindows>());
    shell.add_facility(facility(Facility::Updater));
    auto autostart = facility(Facility::Autostart);
    autostart.args = { std::string(shell::kStartHiddenArgument) };
    shell.add_facility(std::move(autostart));
    shell.add_facility(facility(Facility::DeepLink));
    auto window_state = facility(Facility::WindowState);
    window_state.denylist = { "quick-entry" };
    window_state.state_flags = shell::kStateSize | shell::kStatePosition | shell::kStateMaximized
        | shell::kStateVisible | shell::kStateFullscreen;
    window_state.run_blocking = [&runtime](std::function<void()> job) { runtime.spawn_blocking(std::move(job)); };
    shell.add_facility(std::move(window_state));

    shell.manage(std::make_shared<LastFocusedWindow>());
    // The areas hold this hook, so it holds them weakly.
    app->areas->set_update_exit([areas = std::weak_ptr(app->areas)](shell::Shell& s) {
        if (auto const held = areas.lock())
            run_before_update_exit(s, *held);
    });
    app->areas->install_shell_state(shell);

    shell::Handlers handlers;
    handlers.invoke = [dispatcher = app->dispatcher](shell::Shell& s, shell::IpcRequest&& request) {
        return dispatcher->invoke(s, std::move(request));
    };
    handlers.setup = [areas = app->areas, warm](shell::Shell& s) { return app_setup(s, *areas, warm); };
    handlers.menu = [areas = app->areas](shell::Shell& s, std::string const& id) { areas->menu_event(s, id); };
    handlers.window = [areas = app->areas](shell::Shell& s, std::string const& label,
                          shell::WindowEvent const& event) { on_window_event(s, *areas, label, event); };
    handlers.page_load = [areas = app->areas](shell::Shell& s, shell::PageLoad const& load) {
        on_page_load(s, *areas, load);
    };
    shell.set_handlers(std::move(handlers));
    return app;
}

// The context is built on a thread of its own with an 8 MiB stack, so its
// construction never depends on the stack size of whichever thread starts us.
static ShellConfig build_context_on_big_stack()
{
    static constexpr std::size_t kStackSize = 8 * 1024 * 1024;
    struct Job {
        ShellConfig context;
        std::optional<std::string> failure;
    } job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kStackSize);
    pthread_t thread;
    int const created = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
            set_current_thread_name("context");
            auto* job = static_cast<Job*>(argument);
            try {
                job->context = make_app_context();
            } catch (std::exception const& e) {
                job->failure = e.what();
            } catch (...) {
                job->failure = std::string(kNonStringPayload);
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (created != 0)
        QV_PANIC("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (job.failure) {
        log::error(kStartupLogTarget, "panic", { { "location", kUnknownLocation }, { "thread", "context" }, { "payload", *job.failure } });
        std::fprintf(stderr, "the generated Context panicked during creation: %s\n", job.failure->c_str());
        log::shutdown();
        std::exit(101);
    }
    return std::move(job.context);
}

int build_and_run(shell::Shell& shell, std::shared_ptr<App> app)
{
    auto context = build_context_on_big_stack();
    if (auto built = shell.build(context); !built.has_value())
        QV_PANIC(fmt::format("error while building orvantis {} application: {}", shell.name(), built.error()));
    auto areas = app->areas;
    // Work of the areas still reaching the shell when the loop ends is
    // waited for before the shell goes.
    struct LoopEnded {
        shell::Shell& shell;
        AreaSetup const& areas;
        ~LoopEnded() { areas.loop_ended(shell); }
    } loop_ended { shell, *areas };
    return shell.run([areas](shell::Shell& s, shell::RunEvent event) {
        switch (event) {
        case shell::RunEvent::ExitRequested:
            set_exit_requested(true);
            record_open_windows(s);
            break;
        case shell::RunEvent::Exit:
            shutdown_on_exit(*areas);
            // The universes are closed; what the areas started goes next,
            // then the file watches, so nothing is left reaching the
            // services once the loop has ended.
            areas->stop_all();
            if (!platform::stop_watcher_threads(kWatcherStopLimit))
                log::warn(kStartupLogTarget, "file watcher threads did not stop in time");
            break;
        case shell::RunEvent::Ready:
        case shell::RunEvent::Other:
            break;
        }
    });
}

int run(shell::Shell& shell, ConsoleStream console, WarmCaches warm, FixedPorts fixed_ports)
{
    init_logging_and_crash_record(shell.name(), console);
    auto& runtime = rt::Runtime::shared();
    auto app = prepare_shell(shell, runtime, warm, fixed_ports);
    int const code = build_and_run(shell, std::move(app));
    if (!runtime.stop_within(kRuntimeStopLimit)) {
        // A job that did not end in time may still use what the rest of the
        // exit would destroy; the process ends here instead. Every file the
        // program writes is replaced whole, so nothing is left half written.
        log::warn(kStartupLogTarget, "background jobs still running at exit; ending without waiting for them");
        log::shutdown();
        std::fflush(nullptr);
        std::_Exit(code);
    }
    rt::stop_timer_thread();
    log::shutdown();
    return code;
}

} // namespace quorval
