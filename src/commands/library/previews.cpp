/*
 * Serves cached page previews and turns image files named in notes into data URLs. The two cache
 * commands work on one folder under the app's local data directory and answer in the calling
 * thread. The inline command spreads its paths over blocking tasks that share one InlineAssetRun,
 * and the task that finishes last sends the reply. A path that can't be used is logged and missing
 * from the answer, and does not fail the call.
 */
#include "commands/library/previews.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/runtime.h"
#include "dispatch/dispatcher.h"
#include "library/inline_assets.h"
#include "library/preview_cache.h"
#include "platform/app_dirs.h"
#include "services/app_services.h"
#include "universe/lock_table.h"

#include <atomic>
#include <map>
#include <mutex>

namespace quorval {

namespace fs = std::filesystem;

constexpr std::string_view kPreviewLogTarget = "orvantis_lib::commands::preview_cache";
constexpr std::string_view kNotesLogTarget = "orvantis_lib::commands::notes";

// Works out the folder path afresh on each call and does not create it. A failure carries the
// reason from the platform lookup behind "no cache dir: ".
static Result<fs::path> preview_cache_dir()
{
    auto data = platform::AppDirs::current().shell_local_data_dir(platform::kShellIdentifier);
    if (!data)
        return std::unexpected("no cache dir: " + data.error());
    return *data / library::kPreviewFolderName;
}

static Reply preview_cache_get(CommandCall& call)
{
    auto const source = QV_TRY(call.arg<std::string>("sourcePath"));
    auto const variant = QV_TRY(call.arg<std::string>("variant"));
    auto const folder = QV_TRY(preview_cache_dir());
    auto answer = QV_TRY(library::preview_cache_lookup(folder, source, variant));
    // A binary value: the shell answers it as raw bytes, not as JSON.
    return Json::binary(std::move(answer));
}

// Names are compared byte for byte, so the caller must pass the spelling the shell uses; the first
// match wins. The returned view points into the headers and must not outlive them.
static std::optional<std::string_view> header_value(shell::Headers const& headers, std::string_view name)
{
    for (auto const& [key, value] : headers) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

// The key is checked before the body is looked at, so a call with a bad key costs no decoding. The
// counter is shared by all stores of the run, because the store uses it to decide when to trim.
static Reply preview_cache_put(library::PreviewStoreCounter& stores, CommandCall& call)
{
    auto const key = header_value(call.headers(), "x-preview-key");
    if (!key || !library::is_preview_key(*key))
        return std::unexpected(Json("preview_cache_put needs a valid x-preview-key header"));

    // bytes is only a view, either of the raw payload or of decoded. That is why decoded is
    // declared out here: inside the else branch it would be gone before the store reads it.
    std::vector<std::uint8_t> decoded;
    std::span<std::uint8_t const> bytes;
    if (auto const* raw = std::get_if<shell::Bytes>(&call.payload())) {
        bytes = *raw;
    } else {
        // The JSON form of the body is an array of numbers, one for each byte, so [1,2,3] becomes
        // three bytes.
        auto array = json::decode<std::vector<std::uint8_t>>(std::get<Json>(call.payload()));
        if (!array)
            return std::unexpected(Json("preview_cache_put expects the image bytes as its body"));
        decoded = std::move(*array);
        bytes = decoded;
    }
    if (bytes.empty())
        return std::unexpected(Json("preview_cache_put got an empty body"));

    auto const folder = QV_TRY(preview_cache_dir());
    auto stored = library::preview_cache_store(folder, *key, bytes, stores);
    if (!stored) {
        log::warn(kPreviewLogTarget, "preview_cache_put: store failed", { { "error", stored.error() } });
        return std::unexpected(Json(stored.error()));
    }
    return Json(nullptr);
}

namespace {

// What one notes_inline_assets call shares between its reads.
struct InlineAssetRun {
    explicit InlineAssetRun(std::size_t reads, std::function<void(Reply)> reply)
        : left(reads)
        , done(std::move(reply))
    {
    }

    // fetch_sub returns the count before the subtraction: with three reads the calls see 3, 2 and
    // 1, and only the one that sees 1 goes on. By then every other read has put in its result, so
    // urls is used without the mutex.
    void finish_one()
    {
        if (left.fetch_sub(1) != 1)
            return;
        Json out = Json::object();
        for (auto& [path, url] : urls)
            out[path] = std::move(url);
        done(std::move(out));
    }

    // Must start at exactly the number of tasks spawned. Too high and the reply never goes out;
    // too low and it goes out while reads are still running.
    std::atomic<std::size_t> left;
    library::InlineAssetBudget budget;
    std::mutex mutex;
    // Guarded by mutex while reads are running; holds only the paths that succeeded.
    std::map<std::string, std::string> urls;
    std::function<void(Reply)> done;
};

} // namespace

static void leave_out(std::string const& path, std::string_view reason)
{
    log::warn(kNotesLogTarget, "notes_inline_assets: left a path out", { { "path", path }, { "reason", reason } });
}

// Reads one asset inside its universe, within the call's budget.
static void read_inline_asset(AppServices const& services, InlineAssetRun& run, std::string const& path)
{
    // Each check that fails logs its reason and returns without an entry, so the caller sees a
    // left-out path as a missing key.
    if (!library::is_inline_image_path(path)) {
        leave_out(path, "not an image file");
        return;
    }
    // The lambda asks the lock table whether a candidate folder is held. A path with no held root
    // is never read.
    auto const root = library::held_root_of(path,
        [&](std::string_view candidate) { return services.lock_table->contains(candidate); });
    if (!root) {
        leave_out(path, "not inside an open universe");
        return;
    }
    // The budget belongs to the whole call, so what one image uses is no longer there for the
    // others.
    auto const bytes = library::read_asset_inside(*root, path, run.budget);
    if (!bytes) {
        leave_out(path, bytes.error());
        return;
    }
    auto url = library::inline_asset_data_url(path,
        std::span(reinterpret_cast<std::uint8_t const*>(bytes->data()), bytes->size()));
    // Reading and encoding happen before the lock, so the tasks only wait for each other during
    // the insertion.
    std::lock_guard lock(run.mutex);
    run.urls.insert_or_assign(path, std::move(url));
}

static void notes_inline_assets(AppServices const& services, CommandCall& call, std::function<void(Reply)> done)
{
    auto paths = call.arg<std::vector<std::string>>("paths");
    if (!paths) {
        done(std::unexpected(Json(paths.error())));
        return;
    }
    // The same path twice is one key and one read.
    std::sort(paths->begin(), paths->end());
    // unique only drops equal neighbours, hence the sort: b, a, b becomes a, b, b and then a, b.
    paths->erase(std::unique(paths->begin(), paths->end()), paths->end());
    // With no paths there would be no task to call finish_one, and the caller would wait for a
    // reply that never comes.
    if (paths->empty()) {
        done(Json::object());
        return;
    }
    auto run = std::make_shared<InlineAssetRun>(paths->size(), std::move(done));
    for (auto& path : *paths) {
        // The task owns its path and copies of services and the run pointer, since call and paths
        // are gone once this function returns.
        services.runtime->spawn_blocking([services, run, path = std::move(path)] {
            // A read that throws is skipped, never left uncounted.
            try {
                read_inline_asset(services, *run, path);
            } catch (std::exception const& error) {
                leave_out(path, error.what());
            }
            // Stands after the try block so that success, an early return and an exception all
            // count down exactly once.
            run->finish_one();
        });
    }
}

void register_preview_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    dispatcher.set_handler(CommandId::preview_cache_get, preview_cache_get);
    // One store counter for the program's run: its first store trims, and
    // then one store in 32.
    dispatcher.set_handler(
        CommandId::preview_cache_put, with_state(setup.state<library::PreviewStoreCounter>(), preview_cache_put));
    dispatcher.set_async_handler(CommandId::notes_inline_assets,
        [services](CommandCall call, std::function<void(Reply)> done) {
            notes_inline_assets(services, call, std::move(done));
        });
}

} // namespace quorval
