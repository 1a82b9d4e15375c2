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

namespace quorval::voice {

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

/// Owns one runtime object of the kind the API's member `Release` frees: the
/// runtime's calls fill out(), and the object goes with its owner.
///
///     using OnnxValue = OnnxOwned<OrtValue, &OrtApi::ReleaseValue>;
///     OnnxValue input { api };
///     api.CreateTensorWithDataAsOrtValue(..., input.out());
template <class T, auto Release>
class OnnxOwned {
public:
    explicit OnnxOwned(OrtApi const& api)
        : m_api(&api)
    {
    }
    ~OnnxOwned()
    {
        if (m_value)
            (m_api->*Release)(m_value);
    }
    OnnxOwned(OnnxOwned const&) = delete;
    OnnxOwned& operator=(OnnxOwned const&) = delete;
    T** out() { return &m_value; }
    T* get() const { return m_value; }

private:
    OrtApi const* m_api;
    T* m_value = nullptr;
};

} // namespace quorval::voice
