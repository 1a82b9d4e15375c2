#include "fetch/web_snapshot.h"

#include "base/child_process.h"
#include "base/error.h"
#include "base/log.h"
#include "base/regular_file.h"
#include "base/url.h"
#include "base/uuid.h"
#include "fetch/browser.h"
#include "fetch/manual_input.h"
#include "pdf/pdfium.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

namespace quorval::fetch {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWebSnapshotLogTarget = "orvantis_core::fetch::web_snapshot";
constexpr std::string_view kWebSnapshotNativeLogTarget = "orvantis_core::fetch::web_snapshot::windows";
constexpr std::string_view kWebSnapshotChromeLogTarget = "orvantis_core::fetch::web_snapshot::chrome";
/// The browser gets this much virtual time to load and lay the page out
/// before it prints, however slowly its clock runs.
constexpr int kWebSnapshotVirtualTimeMs = 12000;
/// How often the wait looks whether the browser has ended.
constexpr std::chrono::milliseconds kWebSnapshotPollInterval { 25 };

// Moves a file that failed a check out of the way; a file that cannot be
// removed is left, as the failure is reported anyway.
void web_snapshot_discard(fs::path const& output)
{
    std::error_code ignored;
    fs::remove(output, ignored);
}

// The checks on what the browser left at the output path, in order; nothing
// when the file is accepted, else why not.
std::optional<std::string> web_snapshot_output_problem(fs::path const& output)
{
    std::error_code error;
    auto const size = fs::file_size(output, error);
    if (error)
        return "renderer produced no output file";
    if (size == 0) {
        web_snapshot_discard(output);
        return "renderer produced an empty PDF";
    }
    // Only the signature is compared, so only its bytes are read; a file
    // that cannot be read, or that the browser left as something other than
    // a regular file, counts as one without it.
    std::array<char, 5> head {};
    bool signed_as_pdf = false;
    if (auto file = files::open_regular_file(output)) {
        std::size_t got = 0;
        while (got < head.size()) {
            ssize_t const n = ::read(file->fd.get(), head.data() + got, head.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        signed_as_pdf = got == head.size() && std::string_view(head.data(), head.size()) == "%PDF-";
    }
    if (!signed_as_pdf) {
        web_snapshot_discard(output);
        return "rendered output is not a valid PDF";
    }
    if (!pdf::pdfium_accepts_pdf(output)) {
        web_snapshot_discard(output);
        return "rendered PDF failed structural validation";
    }
    return std::nullopt;
}

// What became of a started browser.
struct BrowserRunEnd {
    /// A time-out or a failed wait; nothing when the browser ended by itself.
    std::optional<std::string> problem;
};

// Waits for the browser to end, at most `limit`. The browser leads its own
// process group, so its helpers (renderer, GPU, crash handler, or a stand-in
// script's children) are ended with it: on a time-out, and also after a
// normal exit, where a helper left behind would keep writing into the
// profile while it is being removed. The group is signalled while the
// browser is still an unreaped zombie, so its id cannot have been reused.
BrowserRunEnd web_snapshot_wait(pid_t child, std::chrono::milliseconds limit)
{
    BrowserRunEnd end;
    auto const deadline = std::chrono::steady_clock::now() + limit;
    bool exited = false;
    for (;;) {
        siginfo_t info {};
        if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
            if (errno == EINTR)
                continue;
            end.problem = "browser process error: " + os_errno_text(errno);
            // The child is not ours to wait for any more, so its group id is
            // not ours to signal either.
            return end;
        }
        if (info.si_pid == child) {
            exited = true;
            break;
        }
        auto const now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kWebSnapshotPollInterval, deadline - now));
    }
    if (!exited) {
        auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        end.problem = "rendering timed out after " + std::to_string(seconds) + "s";
    }
    ::kill(-child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    return end;
}

// The Chrome back end: nothing when no browser was found; else the failure
// text, which is itself absent when the PDF was captured.
std::optional<std::optional<std::string>> chrome_snapshot_render(std::string_view url, fs::path const& output,
    WebSnapshotOptions const& options)
{
    auto const browser = options.find_browser ? options.find_browser() : find_headless_browser();
    if (!browser)
        return std::nullopt;
    // User information, a query or a fragment can carry a password or a token.
    auto const log_url = url_for_log(url);
    log::info(kWebSnapshotChromeLogTarget, "web snapshot (chrome): rendering page to PDF",
        { { "browser", browser->string() }, { "url", log_url } });

    auto const fail = [&](std::string reason) -> std::optional<std::optional<std::string>> {
        log::warn(kWebSnapshotChromeLogTarget,
            "web snapshot (chrome): failed; orchestrator will try next backend or fall back",
            { { "url", log_url }, { "reason", reason } });
        return std::optional<std::string>(std::move(reason));
    };

    std::error_code error;
    fs::path temp = options.temp_folder;
    if (temp.empty())
        temp = fs::temp_directory_path(error);
    if (error)
        return fail("failed to launch browser: " + os_error_text(error));
    auto const profile_id = random_uuid_v4();
    if (!profile_id)
        return fail("failed to launch browser: the system's random source cannot be read");
    // Not made here: the browser makes it, and a fresh name per render keeps
    // concurrent snapshots from sharing a profile.
    auto const profile = temp / (std::string(kWebSnapshotProfilePrefix) + *profile_id);

    bool const as_root = ::geteuid() == 0;
    if (as_root)
        log::warn(kWebSnapshotChromeLogTarget,
            "web snapshot (chrome): running as root, so the browser runs without its sandbox",
            { { "browser", browser->string() } });

    std::vector<std::string> command { browser->string() };
    for (auto& argument : chrome_snapshot_arguments(url, profile, output, as_root))
        command.push_back(std::move(argument));
    // Its own process group, so a time-out stops the browser's helpers too.
    auto const spawned = spawn_quiet(std::move(command), SearchPath::No, OwnProcessGroup::Yes);
    std::optional<std::string> failure;
    if (!spawned) {
        failure = "failed to launch browser: " + os_errno_text(spawned.error());
    } else {
        auto const end = web_snapshot_wait(*spawned, options.time_limit);
        if (auto problem = web_snapshot_output_problem(output))
            failure = end.problem ? *end.problem : std::move(*problem);
    }
    std::error_code ignored;
    fs::remove_all(profile, ignored);
    if (failure)
        return fail(std::move(*failure));
    return std::optional<std::string>();
}

} // namespace

std::vector<std::string> chrome_snapshot_arguments(std::string_view url, fs::path const& profile,
    fs::path const& output, bool no_sandbox)
{
    std::vector<std::string> arguments {
        "--headless=new",
        "--disable-gpu",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-extensions",
        "--disable-background-networking",
        "--disable-sync",
        "--hide-scrollbars",
        "--run-all-compositor-stages-before-draw",
        "--virtual-time-budget=" + std::to_string(kWebSnapshotVirtualTimeMs),
        "--user-data-dir=" + profile.string(),
        "--no-pdf-header-footer",
        "--print-to-pdf=" + output.string(),
    };
    if (no_sandbox)
        arguments.emplace_back("--no-sandbox");
    arguments.emplace_back(url);
    return arguments;
}

SnapshotOutcome web_snapshot_render(std::string_view url, fs::path const& output, WebSnapshotOptions const& options)
{
    // User information, a query or a fragment can carry a password or a token.
    auto const log_url = url_for_log(url);
    log::info(kWebSnapshotLogTarget, "web snapshot: starting render", { { "url", log_url } });
    log::info(kWebSnapshotLogTarget, "web snapshot: trying native (WebView2) backend", { { "url", log_url } });
    log::debug(kWebSnapshotNativeLogTarget,
        "web snapshot (webview2): not yet implemented, deferring to Chrome fallback");
    log::info(kWebSnapshotLogTarget, "web snapshot: native unavailable or failed, trying Chrome backend",
        { { "url", log_url } });
    // The address is the browser's last argument: one that is not http(s)
    // could be read as a switch ("--...") or open a local file.
    if (!is_http_url(url))
        return { SnapshotKind::Failed, "web snapshot needs an http(s) address" };
    auto const chrome = chrome_snapshot_render(url, output, options);
    if (!chrome)
        return { SnapshotKind::NoEngine, {} };
    if (*chrome)
        return { SnapshotKind::Failed, std::move(**chrome) };
    return { SnapshotKind::Captured, {} };
}

} // namespace quorval::fetch
