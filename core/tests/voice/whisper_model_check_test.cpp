// Crafted Whisper model files, each one value of the tiny model changed:
// every one that once stopped or exhausted the process fails as a model that
// does not load, and the untouched model still loads.
#include "voice/whisper_model_check.h"

#include "support/temp_folder.h"
#include "voice/asr.h"
#include "voice/whisper_cache.h"

#include <ggml.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quorval {
namespace {

std::string tiny_model_bytes()
{
    std::ifstream in(QV_TINY_WHISPER_MODEL, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

void put_int32(std::string& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Offsets in the tiny model: the header's fields from byte 4, the mel
// filters (80 x 201 floats) from 48, then the vocabulary of three words
// (" ", "Hello", " world") and the first tensor record.
constexpr std::size_t kVocabulary = 56 + 80 * 201 * 4;
constexpr std::size_t kFirstWord = kVocabulary + 4;
constexpr std::size_t kFirstTensor = kFirstWord + (4 + 1) + (4 + 5) + (4 + 6);

struct Craft {
    char const* what;
    std::size_t at; // The int32 to change, or where to cut the file when `value` is kCut.
    std::uint32_t value;
};
constexpr std::uint32_t kCut = 0xFFFFFFFF;

Craft const kCrafts[] = {
    { "an unknown weight type", 44, 999 },
    { "a quantised weight type the widths do not fit", 44, 2 },
    { "the retired type with some F16", 44, 4 },
    { "a negative weight type", 44, static_cast<std::uint32_t>(-1) },
    { "no audio heads", 16, 0 },
    { "no text heads", 32, 0 },
    { "no audio width", 12, 0 },
    { "a width the heads do not divide", 16, 3 },
    { "a hundred million layers", 20, 100'000'000 },
    { "a huge text context", 24, 1u << 30 },
    { "a huge vocabulary", 4, 1u << 30 },
    { "mel filters of another size", 52, 400 },
    { "a vocabulary word of four gigabytes", kFirstWord, 0xFFFFFFF0 },
    { "more words than the vocabulary holds", kVocabulary, 60'000 },
    { "a tensor of five dimensions", kFirstTensor, 5 },
    { "a tensor name of minus one bytes", kFirstTensor + 4, static_cast<std::uint32_t>(-1) },
    { "a tensor of an unknown type", kFirstTensor + 8, 99 },
    { "a tensor with an empty dimension", kFirstTensor + 12, 0 },
    { "not a ggml file", 0, 0x46554747 },
    { "a download cut in the tensors", kFirstTensor + 4000, kCut },
    { "a download cut in the header", 30, kCut },
};

TEST(WhisperModelCheck, EveryCraftedFileFailsToLoadAndTheTinyModelLoads)
{
    auto const tiny = tiny_model_bytes();
    ASSERT_GT(tiny.size(), kFirstTensor + 4000);
    test::TempFolder folder("whisper-check");
    std::ofstream(folder / "ggml-tiny.en.bin", std::ios::binary) << tiny;
    auto engine = std::make_shared<SttEngine>();
    auto const loaded = load_whisper_model(*engine, folder.path(), "ggml-tiny.en.bin");
    ASSERT_TRUE(loaded.has_value()) << loaded.error();

    for (auto const& craft : kCrafts) {
        SCOPED_TRACE(craft.what);
        auto bytes = tiny;
        if (craft.value == kCut)
            bytes.resize(craft.at);
        else
            put_int32(bytes, craft.at, craft.value);
        voice::WhisperModelBytes const memory {
            .size = bytes.size(),
            .read = [&bytes](std::uint64_t offset, std::span<unsigned char> out) {
                if (offset + out.size() > bytes.size())
                    return false;
                std::memcpy(out.data(), bytes.data() + offset, out.size());
                return true;
            },
        };
        EXPECT_FALSE(voice::check_whisper_model(memory).has_value());
        // Through the loader, which would otherwise hand the file to whisper.cpp.
        std::ofstream(folder / "ggml-crafted.bin", std::ios::binary | std::ios::trunc) << bytes;
        auto const crafted = load_whisper_model(*engine, folder.path(), "ggml-crafted.bin");
        ASSERT_FALSE(crafted.has_value());
        EXPECT_EQ(crafted.error(), "Failed to load voice model 'ggml-crafted.bin': Failed to create a new whisper context.");
    }
}

// The block sizes the check computes tensor sizes with are ggml's own.
TEST(WhisperModelCheck, TheTypeTableHoldsGgmlsBlockSizes)
{
    for (auto const& type : voice::whisper_tensor_types()) {
        SCOPED_TRACE(ggml_type_name(static_cast<ggml_type>(type.code)));
        ASSERT_LT(type.code, GGML_TYPE_COUNT);
        EXPECT_EQ(type.block_values, ggml_blck_size(static_cast<ggml_type>(type.code)));
        EXPECT_EQ(static_cast<std::size_t>(type.block_bytes), ggml_type_size(static_cast<ggml_type>(type.code)));
    }
}

} // namespace
} // namespace quorval
