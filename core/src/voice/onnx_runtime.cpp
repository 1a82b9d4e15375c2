/*
 * Finds the ONNX Runtime library, binds it and remembers the outcome. Both public getters go
 * through onnx_runtime_with, which under a mutex either binds the path it was given or lets
 * onnx_search walk the candidate folders. onnx_bind opens the library, asks for the API version of
 * the headers and creates the environment, whose log records come back through onnx_forward_log.
 * Errors travel as text in the Result, and the library's path is added on the way up. Compiled
 * without the C headers, onnx_bind is a version that only reports their absence.
 */
#include "voice/onnx_runtime.h"

#include "base/log.h"

#include <fmt/format.h>

#include <dlfcn.h>

#include <mutex>
#include <system_error>

#if defined(__SANITIZE_ADDRESS__)
// GCC tells of AddressSanitizer by a macro, Clang through __has_feature, which has an #if of its
// own because a preprocessor lacking it could not parse the call.
#define QV_ONNX_LEAK_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_ONNX_LEAK_CHECKS 1
#endif
#endif
#ifdef QV_ONNX_LEAK_CHECKS
#include <sanitizer/lsan_interface.h>
#endif

#if __has_include(<onnxruntime_c_api.h>)
#include <onnxruntime_c_api.h>
#define QV_ONNX_HEADERS 1
#else
#define QV_ONNX_HEADERS 0
#endif

namespace quorval::voice {

namespace {

constexpr char kOnnxLogTarget[] = "voice";

#if QV_ONNX_HEADERS

// The runtime's own records go to the program's log, so that nothing of it
// reaches standard error directly.
void ORT_API_CALL onnx_forward_log(void*, OrtLoggingLevel severity, char const* category, char const*,
                                   char const* code_location, char const* message)
{
    log::Level level = log::Level::Debug;
    // Fatal ranks above error in the runtime's enum, so >= takes in both; verbose and info records
    // stay at Debug.
    if (severity >= ORT_LOGGING_LEVEL_ERROR)
        level = log::Level::Error;
    else if (severity == ORT_LOGGING_LEVEL_WARNING)
        level = log::Level::Warn;
    log::write(level, kOnnxLogTarget, message ? message : "",
               { { "source", "onnxruntime" }, { "category", category ? category : "" },
                 { "location", code_location ? code_location : "" } });
}

Result<OnnxRuntime> onnx_bind(std::filesystem::path const& file)
{
    ::dlerror();
    // RTLD_NOW: a library missing one of its own dependencies fails here,
    // where the reason can be reported, not at the first call.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Copied into a string at once: the text belongs to the dl library, and a later dl call
        // may overwrite it.
        char const* reason = ::dlerror();
        return std::unexpected(reason ? std::string(reason) : "cannot load " + file.native());
    }
    using GetApiBase = OrtApiBase const* (*)();
    auto entry = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
    if (!entry) {
        ::dlclose(handle);
        return std::unexpected(std::string("missing entry point OrtGetApiBase"));
    }
    OrtApiBase const* base = entry();
    // GetApi gives null when the library is older than the headers this was compiled with.
    OrtApi const* api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
    if (!api) {
        // The version text lives inside the library, so it is copied before dlclose can unmap it.
        std::string version = base && base->GetVersionString ? base->GetVersionString() : "unknown";
        ::dlclose(handle);
        return std::unexpected(
            fmt::format("ONNX Runtime {} does not offer API version {}", version, ORT_API_VERSION));
    }
    OrtEnv* env = nullptr;
#ifdef QV_ONNX_LEAK_CHECKS
    // Creating the environment makes one small allocation that the runtime
    // never frees, not even on ReleaseEnv: not ours to report.
    __lsan_disable();
#endif
    OrtStatus* env_status = api->CreateEnvWithCustomLogger(onnx_forward_log, nullptr, ORT_LOGGING_LEVEL_WARNING,
                                                           "quorval", &env);
#ifdef QV_ONNX_LEAK_CHECKS
    __lsan_enable();
#endif
    // Looked at only after leak checks are on again, so that they are restored on failure as well
    // as on success.
    if (OrtStatus* status = env_status) {
        // The status must be read and released while the library is still mapped, since both calls
        // run its code.
        std::string text = onnx_status_text(*api, status);
        ::dlclose(handle);
        return std::unexpected(std::move(text));
    }
    // The handle stays open for the life of the process.
    log::debug(kOnnxLogTarget, "onnx runtime loaded",
               { { "path", file.native() }, { "version", base->GetVersionString() } });
    return OnnxRuntime { api, env };
}

#else

Result<OnnxRuntime> onnx_bind(std::filesystem::path const&)
{
    return std::unexpected(std::string("this build has no ONNX Runtime headers"));
}

#endif

struct OnnxProcessRuntime {
    std::mutex lock;
    bool attempted = false;
    // Starts as an error with an empty text; no caller sees it, because the first one replaces it
    // under the lock.
    Result<OnnxRuntime> runtime { std::unexpect, "" };
};

OnnxProcessRuntime& onnx_process_runtime()
{
    // A function-local static is built on first use, and the language makes that safe between
    // threads.
    static OnnxProcessRuntime holder;
    return holder;
}

Result<OnnxRuntime> onnx_search()
{
    std::error_code error;
    // The link names the running executable itself, whatever the working folder or the name it was
    // started by.
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    std::optional<std::filesystem::path> folder;
    if (!error && program.has_parent_path())
        folder = program.parent_path();
    // If the link could not be read, folder is empty, there are no candidates, and the search ends
    // in the "not installed" error below.
    for (auto const& candidate : onnx_runtime_candidates(folder)) {
        std::error_code ignored;
        if (!std::filesystem::exists(candidate, ignored))
            continue;
        auto runtime = onnx_bind(candidate);
        if (!runtime)
            return std::unexpected(fmt::format("ONNX Runtime at {} failed: {}", candidate.native(), runtime.error()));
        return runtime;
    }
    return std::unexpected(fmt::format("ONNX Runtime is not installed ({} was not found beside the program)",
                                       kOnnxRuntimeLibraryName));
}

// The lock is held during the bind itself, so threads that arrive meanwhile wait for its outcome
// and do not start a second one.
Result<OnnxRuntime const*> onnx_runtime_with(std::optional<std::filesystem::path> const& library)
{
    auto& holder = onnx_process_runtime();
    std::lock_guard guard(holder.lock);
    if (!holder.attempted) {
        // Set before the attempt, so a failure is final too and later calls get the stored error.
        holder.attempted = true;
        if (library) {
            holder.runtime = onnx_bind(*library);
            if (!holder.runtime)
                holder.runtime = std::unexpected(
                    fmt::format("ONNX Runtime at {} failed: {}", library->native(), holder.runtime.error()));
        } else {
            holder.runtime = onnx_search();
        }
    }
    if (!holder.runtime)
        return std::unexpected(holder.runtime.error());
    // The pointer outlives the lock: the holder is static, and its runtime is not assigned again
    // once attempted is set.
    return &*holder.runtime;
}

} // namespace

std::vector<std::filesystem::path> onnx_runtime_candidates(std::optional<std::filesystem::path> const& program_folder)
{
    // Joining onto a relative folder would make the result depend on the working folder, so such a
    // folder yields no candidates.
    if (!program_folder || !program_folder->is_absolute())
        return {};
    return {
        *program_folder / "binaries" / kOnnxRuntimeLibraryName,
        *program_folder / "resources" / "binaries" / kOnnxRuntimeLibraryName,
    };
}

Result<OnnxRuntime const*> onnx_runtime()
{
    return onnx_runtime_with(std::nullopt);
}

Result<OnnxRuntime const*> onnx_runtime_from(std::filesystem::path const& library)
{
    return onnx_runtime_with(library);
}

std::string onnx_status_text(OrtApi const& api, OrtStatus* status)
{
#if QV_ONNX_HEADERS
    if (!status)
        return {};
    char const* message = api.GetErrorMessage(status);
    // The message belongs to the status, so it is copied before the release.
    std::string text = message ? message : "";
    api.ReleaseStatus(status);
    return text;
#else
    (void)api;
    (void)status;
    return {};
#endif
}

} // namespace quorval::voice
