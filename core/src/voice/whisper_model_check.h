// Checks a Whisper model file (ggml format) before whisper.cpp reads it.
// The library trusts its input: a bad type code stops the process on an
// assertion, a head count of 0 divides by zero, a huge layer count or text
// context allocates without bound, and a vocabulary word's length is taken as
// given. A file from a cut download or one the user put in the folder must
// fail as a model that does not load, never take the program down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

namespace quorval::voice {

/// The bytes of a model file: its size, and a read of `out.size()` bytes at
/// `offset` that says whether it got them all.
struct WhisperModelBytes {
    std::uint64_t size = 0;
    std::function<bool(std::uint64_t offset, std::span<unsigned char> out)> read;
};

/// A tensor storage type the check accepts: ggml's type code, and the
/// values and bytes of one block of it.
struct WhisperTensorType {
    std::int32_t code;
    std::int64_t block_values;
    std::int64_t block_bytes;
};
/// Every such type (F32, F16, BF16 and the quantised types whisper.cpp's
/// own tools write).
[[nodiscard]] std::span<WhisperTensorType const> whisper_tensor_types();

/// Whether the file's header, mel filters, vocabulary and tensor records
/// hold values the loader supports and fit in the file; the reason when not.
[[nodiscard]] std::expected<void, std::string> check_whisper_model(WhisperModelBytes const& bytes);

/// The same for a file on disk (read without following it into a pipe).
[[nodiscard]] std::expected<void, std::string> check_whisper_model_file(std::string const& path);

} // namespace quorval::voice
