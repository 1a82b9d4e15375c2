// The Kokoro test graphs (written once per program by the script) and voice
// files whose row k holds the value k everywhere, so that a sample of the
// echo graph tells which row the engine chose.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorval::test {

/// Writes the graphs into QV_KOKORO_GRAPH_DIR; "" when done, else why not.
inline std::string write_kokoro_graphs()
{
    std::string const command = std::string("python3 '") + QV_KOKORO_GRAPH_SCRIPT + "' '" + QV_KOKORO_GRAPH_DIR
        + "' >/dev/null";
    int const status = std::system(command.c_str());
    if (status == 0)
        return {};
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
        return "onnx.checker refused a test graph";
    return "python3 could not write the test graphs";
}

inline std::filesystem::path kokoro_graph(char const* name)
{
    return std::filesystem::path(QV_KOKORO_GRAPH_DIR) / name;
}

/// `rows` style rows of 256 floats, row k all k, as little-endian bytes.
inline std::string kokoro_voice_bytes(std::size_t rows)
{
    std::string bytes;
    for (std::size_t row = 0; row < rows; ++row) {
        auto const bits = std::bit_cast<std::uint32_t>(static_cast<float>(row));
        for (std::size_t i = 0; i < 256; ++i) {
            for (int b = 0; b < 4; ++b)
                bytes.push_back(static_cast<char>((bits >> (8 * b)) & 0xFFU));
        }
    }
    return bytes;
}

inline void write_kokoro_file(std::filesystem::path const& path, std::string const& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

/// What the echo graph answers for `ids` (without padding), a style row
/// whose values are `row`, and `speed`: 100 rounds of 0, ids…, 0.
inline std::vector<float> kokoro_echo_samples(std::vector<std::int64_t> const& ids, float row, float speed)
{
    std::vector<std::int64_t> padded { 0 };
    padded.insert(padded.end(), ids.begin(), ids.end());
    padded.push_back(0);
    std::vector<float> samples;
    for (int round = 0; round < 100; ++round) {
        for (std::int64_t const id : padded)
            samples.push_back(static_cast<float>(id) * speed / 1000.0F + row);
    }
    return samples;
}

/// Writes the graphs and installs the echo graph as "model.onnx" and a voice
/// `id` whose every value is `level` (quiet enough to hear) in `kokoro`, a
/// program's kokoro-tts folder; "" when done, else why not.
inline std::string install_kokoro_test_voice(std::filesystem::path const& kokoro, std::string const& id, float level)
{
    if (auto why = write_kokoro_graphs(); !why.empty())
        return why;
    std::filesystem::create_directories(kokoro);
    std::filesystem::copy_file(kokoro_graph("model.onnx"), kokoro / "model.onnx",
        std::filesystem::copy_options::overwrite_existing);
    auto const bits = std::bit_cast<std::uint32_t>(level);
    std::string voice;
    for (std::size_t i = 0; i < 8 * 256; ++i)
        for (int b = 0; b < 4; ++b)
            voice.push_back(static_cast<char>((bits >> (8 * b)) & 0xFFU));
    write_kokoro_file(kokoro / (id + ".bin"), voice);
    return {};
}

} // namespace quorval::test
