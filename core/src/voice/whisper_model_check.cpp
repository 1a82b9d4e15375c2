#include "voice/whisper_model_check.h"

#include "base/regular_file.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace quorval::voice {

namespace {

constexpr std::uint32_t kGgmlMagic = 0x67676d6c; // "ggml"
constexpr std::int32_t kQuantVersionFactor = 1000;
// The mel filter bank whisper.cpp computes spectra for: a 400-sample FFT.
constexpr std::int32_t kMelFftBins = 201;

// The storage types whisper.cpp's own tools write a model in, with the size
// of one block and the number of values in it (ggml's own figures; a test
// holds them against the library).
constexpr std::array<WhisperTensorType, 13> kTensorTypes { {
    { 0, 1, 4 },      // F32
    { 1, 1, 2 },      // F16
    { 2, 32, 18 },    // Q4_0
    { 3, 32, 20 },    // Q4_1
    { 6, 32, 22 },    // Q5_0
    { 7, 32, 24 },    // Q5_1
    { 8, 32, 34 },    // Q8_0
    { 10, 256, 84 },  // Q2_K
    { 11, 256, 110 }, // Q3_K
    { 12, 256, 144 }, // Q4_K
    { 13, 256, 176 }, // Q5_K
    { 14, 256, 210 }, // Q6_K
    { 30, 1, 2 },     // BF16
} };

// The file types whose weights come in one of those types, with that type.
// ggml stops the process on any other.
struct WhisperFileType {
    std::int32_t ftype;
    std::int32_t weight_type;
};
constexpr std::array<WhisperFileType, 13> kFileTypes { {
    { 0, 0 }, { 1, 1 }, { 2, 2 }, { 3, 3 }, { 7, 8 }, { 8, 6 }, { 9, 7 }, { 10, 10 }, { 11, 11 }, { 12, 12 },
    { 13, 13 }, { 14, 14 }, { 24, 30 },
} };

WhisperTensorType const* tensor_type(std::int32_t code)
{
    auto const found = std::ranges::find(kTensorTypes, code, &WhisperTensorType::code);
    return found == kTensorTypes.end() ? nullptr : &*found;
}

// Reads little-endian values in order, remembering how far it got. The
// values come through a window of the file read a block at a time: the
// vocabulary alone is some fifty thousand small reads, and skipped tensor
// data is never read at all.
class ModelReader {
public:
    explicit ModelReader(WhisperModelBytes const& bytes)
        : m_bytes(bytes)
    {
    }
    std::uint64_t offset() const { return m_offset; }
    std::uint64_t left() const { return m_bytes.size - m_offset; }

    std::optional<std::int32_t> int32()
    {
        constexpr std::size_t kSize = 4;
        if (left() < kSize)
            return std::nullopt;
        if (m_offset < m_window_at || m_offset + kSize > m_window_at + m_window.size()) {
            m_window.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindowBytes, left())));
            m_window_at = m_offset;
            if (!m_bytes.read(m_offset, m_window)) {
                m_window.clear();
                return std::nullopt;
            }
        }
        auto const* raw = m_window.data() + (m_offset - m_window_at);
        m_offset += kSize;
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(raw[0]) | static_cast<std::uint32_t>(raw[1]) << 8
            | static_cast<std::uint32_t>(raw[2]) << 16 | static_cast<std::uint32_t>(raw[3]) << 24);
    }
    bool skip(std::uint64_t count)
    {
        if (count > left())
            return false;
        m_offset += count;
        return true;
    }

private:
    static constexpr std::uint64_t kWindowBytes = 64 * 1024;

    WhisperModelBytes const& m_bytes;
    std::uint64_t m_offset = 0;
    std::vector<unsigned char> m_window;
    std::uint64_t m_window_at = 0;
};

struct WhisperHeader {
    std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
    std::int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

std::expected<void, std::string> check_header(WhisperHeader const& h, WhisperTensorType const& weights,
    std::uint64_t file_size)
{
    struct Range {
        char const* name;
        std::int32_t value, low, high;
    };
    // Every released model lies well inside these; the file's size bounds
    // them more tightly below.
    Range const ranges[] = {
        { "vocabulary size", h.n_vocab, 1, 1 << 20 },
        { "audio context", h.n_audio_ctx, 1, 1500 },
        { "audio width", h.n_audio_state, 1, 1 << 14 },
        { "audio head count", h.n_audio_head, 1, 1024 },
        { "audio layer count", h.n_audio_layer, 1, 1024 },
        { "text context", h.n_text_ctx, 1, 1 << 14 },
        { "text width", h.n_text_state, 1, 1 << 14 },
        { "text head count", h.n_text_head, 1, 1024 },
        { "text layer count", h.n_text_layer, 1, 1024 },
    };
    for (auto const& r : ranges) {
        if (r.value < r.low || r.value > r.high)
            return std::unexpected(fmt::format("its {} is {}", r.name, r.value));
    }
    if (h.n_mels != 80 && h.n_mels != 128)
        return std::unexpected(fmt::format("it has {} mel bands, not 80 or 128", h.n_mels));
    if (h.n_audio_state % h.n_audio_head != 0 || h.n_text_state % h.n_text_head != 0)
        return std::unexpected(std::string("its width does not divide among its heads"));
    if (h.n_audio_state % weights.block_values != 0 || h.n_text_state % weights.block_values != 0)
        return std::unexpected(std::string("its width is not a whole number of its weight type's blocks"));

    // What the file must at least hold for these sizes: the two position
    // tables (F32), the token table and four square weights a layer. The
    // library sizes its buffers from the header before it reads a tensor.
    using Wide = unsigned __int128;
    auto const row = [&](std::int32_t width) {
        return Wide(static_cast<std::uint64_t>(width / weights.block_values))
            * static_cast<std::uint64_t>(weights.block_bytes);
    };
    Wide const needed = Wide(static_cast<std::uint64_t>(h.n_audio_ctx)) * static_cast<std::uint64_t>(h.n_audio_state) * 4
        + Wide(static_cast<std::uint64_t>(h.n_text_ctx)) * static_cast<std::uint64_t>(h.n_text_state) * 4
        + row(h.n_text_state) * static_cast<std::uint64_t>(h.n_vocab)
        + row(h.n_audio_state) * static_cast<std::uint64_t>(h.n_audio_state) * 4
            * static_cast<std::uint64_t>(h.n_audio_layer)
        + row(h.n_text_state) * static_cast<std::uint64_t>(h.n_text_state) * 8
            * static_cast<std::uint64_t>(h.n_text_layer);
    if (needed > Wide(file_size))
        return std::unexpected(std::string("its header asks for more weights than the file holds"));
    return {};
}

std::expected<void, std::string> check_tensors(ModelReader& in, std::int32_t weight_type)
{
    // Each record: dimension count, name length, type, the dimensions, the
    // name, then the data. The library stops at a record it cannot start.
    while (in.left() >= 12) {
        auto const at = in.offset();
        auto const dims = in.int32(), length = in.int32(), type = in.int32();
        if (!dims || *dims < 1 || *dims > 4)
            return std::unexpected(fmt::format("the tensor at byte {} has {} dimensions", at, dims.value_or(0)));
        if (!length || *length < 1 || *length > 1024)
            return std::unexpected(fmt::format("the tensor at byte {} has a name of {} bytes", at, length.value_or(0)));
        auto const* stored = type ? tensor_type(*type) : nullptr;
        if (stored == nullptr || (stored->code != 0 && stored->code != 1 && stored->code != weight_type))
            return std::unexpected(fmt::format("the tensor at byte {} has the type {}", at, type.value_or(-1)));
        std::int64_t values = 1;
        std::int64_t first = 0;
        for (std::int32_t i = 0; i < *dims; ++i) {
            auto const extent = in.int32();
            if (!extent || *extent < 1)
                return std::unexpected(fmt::format("the tensor at byte {} has an empty dimension", at));
            if (i == 0)
                first = *extent;
            values *= *extent;
            // The library counts a tensor's values in 32 bits.
            if (values > INT32_MAX)
                return std::unexpected(fmt::format("the tensor at byte {} is too large", at));
        }
        if (first % stored->block_values != 0)
            return std::unexpected(fmt::format("the tensor at byte {} is not whole blocks of its type", at));
        auto const data = static_cast<std::uint64_t>(values / stored->block_values)
            * static_cast<std::uint64_t>(stored->block_bytes);
        if (!in.skip(static_cast<std::uint64_t>(*length)) || !in.skip(data))
            return std::unexpected(fmt::format("the tensor at byte {} runs past the end of the file", at));
    }
    return {};
}

} // namespace

std::span<WhisperTensorType const> whisper_tensor_types() { return kTensorTypes; }

std::expected<void, std::string> check_whisper_model(WhisperModelBytes const& bytes)
{
    ModelReader in(bytes);
    auto const magic = in.int32();
    if (!magic || static_cast<std::uint32_t>(*magic) != kGgmlMagic)
        return std::unexpected(std::string("it is not a ggml model file"));
    std::array<std::int32_t, 11> fields {};
    for (auto& field : fields) {
        auto const value = in.int32();
        if (!value)
            return std::unexpected(std::string("its header is cut short"));
        field = *value;
    }
    WhisperHeader const header { fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6],
        fields[7], fields[8], fields[9], fields[10] };
    auto const file_type = std::ranges::find(
        kFileTypes, header.ftype % kQuantVersionFactor, &WhisperFileType::ftype);
    if (header.ftype < 0 || file_type == kFileTypes.end())
        return std::unexpected(fmt::format("its weight type {} is not one the loader supports", header.ftype));
    auto const& weights = *tensor_type(file_type->weight_type);
    if (auto checked = check_header(header, weights, bytes.size); !checked)
        return checked;

    auto const mels = in.int32(), bins = in.int32();
    if (!mels || !bins || *mels != header.n_mels || *bins != kMelFftBins)
        return std::unexpected(std::string("its mel filters do not match its header"));
    if (!in.skip(static_cast<std::uint64_t>(*mels) * static_cast<std::uint64_t>(*bins) * 4))
        return std::unexpected(std::string("its mel filters run past the end of the file"));

    auto const words = in.int32();
    if (!words || *words < 0 || *words > header.n_vocab)
        return std::unexpected(std::string("its vocabulary does not match its header"));
    for (std::int32_t i = 0; i < *words; ++i) {
        auto const length = in.int32();
        // Tokens are a few bytes; the library allocates whatever length it reads.
        if (!length || static_cast<std::uint32_t>(*length) > 1024 || !in.skip(static_cast<std::uint32_t>(*length)))
            return std::unexpected(fmt::format("its vocabulary word {} is cut short or too long", i));
    }
    return check_tensors(in, file_type->weight_type);
}

std::expected<void, std::string> check_whisper_model_file(std::string const& path)
{
    auto opened = files::open_regular_file(path);
    if (!opened)
        return std::unexpected(opened.error().text());
    int const fd = opened->fd.get();
    WhisperModelBytes const bytes {
        .size = static_cast<std::uint64_t>(opened->info.st_size),
        .read = [fd](std::uint64_t offset, std::span<unsigned char> out) {
            std::size_t got = 0;
            while (got < out.size()) {
                auto const n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return false;
                got += static_cast<std::size_t>(n);
            }
            return true;
        },
    };
    return check_whisper_model(bytes);
}

} // namespace quorval::voice
