// ONNX Runtime, loaded at run time: the program compiles against the C
// headers only and binds the shared library with dlopen through its one entry
// point, so a missing library makes the speech models unavailable, never the
// program. One runtime and one environment serve the whole process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

struct OrtApi;
struct OrtEnv;
struct OrtStatus;

namespace quorval {

/// The bound runtime. Lives until the process ends; never unloaded, since
/// sessions of any thread may still use it.
struct OnnxRuntime {
    OrtApi const* api = nullptr;
    OrtEnv* env = nullptr;
};

/// The name the runtime's library has in binaries/ beside the programs.
inline constexpr char kOnnxRuntimeLibraryName[] = "libonnxruntime.so.1";

/// Where the library is looked for: "binaries/" and then
/// "resources/binaries/" under the program's folder. No relative path or
/// working folder is ever a candidate.
[[nodiscard]] std::vector<std::filesystem::path> onnx_runtime_candidates(
    std::optional<std::filesystem::path> const& program_folder);

/// The process's runtime: the first call searches the candidates of this
/// program and binds the first that exists (one that exists but fails ends the
/// search); its outcome, success or failure, answers every later call.
[[nodiscard]] Result<OnnxRuntime const*> onnx_runtime();

/// As `onnx_runtime`, but the first call binds `library` instead of
/// searching (for programs outside the build's program folder, such as the
/// benchmarks). Once the runtime is bound, or has failed, `library` is ignored.
[[nodiscard]] Result<OnnxRuntime const*> onnx_runtime_from(std::filesystem::path const& library);

/// The runtime's message of `status` (which is released); "" for a null status.
[[nodiscard]] std::string onnx_status_text(OrtApi const& api, OrtStatus* status);

} // namespace quorval
