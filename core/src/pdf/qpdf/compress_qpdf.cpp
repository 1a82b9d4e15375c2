#include "pdf/qpdf/compress_qpdf.h"

#include "base/cores.h"
#include "pdf/qpdf/qpdf_prelude.h"

#include <fmt/core.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QPDFXRefEntry.hh>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace quorval::pdf {

static constexpr std::int64_t kMinimumPixels = 250'000;
static constexpr std::uint64_t kDecodedSizeCap = 536'870'912;
static constexpr std::size_t kInflateInputBuffer = 32'768;
// Candidates are re-encoded on a few threads at once: deflate at level 9 is
// most of the time, and each image is independent of the others, so the
// result is the same bytes as one after another. Each thread holds about three
// decoded copies of its image, which bounds the count.
static constexpr unsigned kMaxImageThreads = 4;

namespace {

struct ImageCandidate {
    QPDFObjectHandle stream;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::uint8_t components = 0;
};

// What a worker hands back for one candidate: the new stream data, or nothing
// when the candidate is dropped.
using ReencodedImage = std::optional<std::vector<std::uint8_t>>;

enum class LoadOutcome { Loaded, NeedsPassword };

} // namespace

// Loads `bytes` (which must outlive the document) without printing qpdf's
// warnings; a file that needs a password is told apart, because an
// encrypted file is left alone rather than reported.
static Result<std::pair<LoadOutcome, std::unique_ptr<QPDF>>> load_compress_document(std::span<std::byte const> bytes)
{
    auto document = std::make_unique<QPDF>();
    document->setSuppressWarnings(true);
    try {
        document->processMemoryFile("pdf", reinterpret_cast<char const*>(bytes.data()), bytes.size());
    } catch (QPDFExc const& e) {
        if (e.getErrorCode() == qpdf_e_password)
            return std::pair { LoadOutcome::NeedsPassword, nullptr };
        return std::unexpected(std::string(e.what()));
    } catch (std::exception const& e) {
        return std::unexpected(std::string(e.what()));
    }
    return std::pair { LoadOutcome::Loaded, std::move(document) };
}

static bool is_name(QPDFObjectHandle value, std::string_view name)
{
    return value.isName() && value.getName() == name;
}

static bool is_direct_name(QPDFObjectHandle value, std::string_view name)
{
    return !value.isIndirect() && is_name(value, name);
}

// The marks of a signed file: a signature or document time-stamp dictionary,
// a form whose SigFlags are set, a dictionary carrying ByteRange and Contents
// (what a signature's byte range covers), or a signature field with a value.
// Any rewrite invalidates a signature, so one mark anywhere is enough.
static bool dictionary_marks_signature(QPDFObjectHandle dict)
{
    auto type = dict.getKey("/Type");
    if (is_name(type, "/Sig") || is_name(type, "/DocTimeStamp"))
        return true;
    if (dict.hasKey("/SigFlags")) {
        auto flags = dict.getKey("/SigFlags");
        if ((flags.isInteger() && flags.getIntValue() != 0) || (flags.isReal() && flags.getNumericValue() != 0))
            return true;
    }
    if (dict.hasKey("/ByteRange") && dict.hasKey("/Contents"))
        return true;
    return is_name(dict.getKey("/FT"), "/Sig") && dict.hasKey("/V");
}

// Walks every object, stream dictionaries and direct objects nested in
// dictionaries and arrays included: an AcroForm or a signature value is
// often a direct dictionary inside another object.
static bool document_is_signed(QPDF& document)
{
    std::vector<QPDFObjectHandle> pending;
    for (auto& object : document.getAllObjects())
        pending.push_back(object.isStream() ? object.getDict() : object);
    while (!pending.empty()) {
        auto object = std::move(pending.back());
        pending.pop_back();
        if (object.isDictionary()) {
            if (dictionary_marks_signature(object))
                return true;
            for (auto& [key, value] : object.ditems()) {
                if (!value.isIndirect() && (value.isDictionary() || value.isArray()))
                    pending.push_back(value);
            }
        } else if (object.isArray()) {
            for (auto& value : object.aitems()) {
                if (!value.isIndirect() && (value.isDictionary() || value.isArray()))
                    pending.push_back(value);
            }
        }
    }
    return false;
}

std::optional<std::uint8_t> image_color_components(QPDFObjectHandle color_space)
{
    if (color_space.isName()) {
        auto const name = color_space.getName();
        if (name == "/G" || name == "/DeviceGray" || name == "/CalGray")
            return 1;
        if (name == "/RGB" || name == "/DeviceRGB" || name == "/CalRGB")
            return 3;
        if (name == "/CMYK" || name == "/DeviceCMYK")
            return 4;
        return std::nullopt;
    }
    if (!color_space.isArray() || color_space.getArrayNItems() < 1)
        return std::nullopt;
    auto family = color_space.getArrayItem(0);
    if (!family.isName())
        return std::nullopt;
    auto const name = family.getName();
    if (name == "/CalGray")
        return 1;
    if (name == "/CalRGB")
        return 3;
    if (name != "/ICCBased" || color_space.getArrayNItems() < 2)
        return std::nullopt;
    auto profile = color_space.getArrayItem(1);
    if (!profile.isStream())
        return std::nullopt;
    auto n = profile.getDict().getKey("/N");
    if (n.isIndirect() || !n.isInteger())
        return std::nullopt;
    auto const count = n.getIntValue();
    if (count == 1 || count == 3 || count == 4)
        return static_cast<std::uint8_t>(count);
    return std::nullopt;
}

bool has_flate_filter_only(QPDFObjectHandle stream_dict)
{
    auto filter = stream_dict.getKey("/Filter");
    if (is_name(filter, "/FlateDecode"))
        return true;
    return filter.isArray() && filter.getArrayNItems() == 1 && is_name(filter.getArrayItem(0), "/FlateDecode");
}

bool has_predictor_parms(QPDFObjectHandle stream_dict)
{
    auto parms = stream_dict.getKey("/DecodeParms");
    if (parms.isDictionary())
        return parms.hasKey("/Predictor");
    if (!parms.isArray())
        return false;
    for (auto& element : parms.aitems()) {
        if (element.isDictionary() && element.hasKey("/Predictor"))
            return true;
    }
    return false;
}

// The type name of count_content_objects: the direct Name of Type, else
// "Linearized" for the linearization dictionary.
static std::string content_type_name(QPDFObjectHandle object)
{
    if (!object.isDictionary() && !object.isStream())
        return {};
    auto dict = object.isStream() ? object.getDict() : object;
    auto type = dict.getKey("/Type");
    if (!type.isIndirect() && type.isName())
        return type.getName();
    if (dict.hasKey("/Linearized"))
        return "/Linearized";
    return {};
}

std::uint64_t count_content_objects(QPDF& document)
{
    std::uint64_t count = 0;
    for (auto& object : document.getAllObjects()) {
        auto const type = content_type_name(object);
        if (type != "/XRef" && type != "/ObjStm" && type != "/Linearized")
            ++count;
    }
    return count;
}

namespace {

// A level-9 deflater kept for the images of one worker. deflateReset gives
// the state deflateInit would, so each stream is the one a fresh deflater
// writes; the window and hash tables are allocated once.
class LevelNineDeflater {
public:
    LevelNineDeflater() { m_init_status = deflateInit(&m_stream, 9); }
    ~LevelNineDeflater()
    {
        if (m_init_status == Z_OK)
            deflateEnd(&m_stream);
    }
    LevelNineDeflater(LevelNineDeflater const&) = delete;
    LevelNineDeflater& operator=(LevelNineDeflater const&) = delete;

    // The zlib stream of `data`, or nothing as soon as it is known to take
    // more than `limit` bytes: output whose length alone would have it
    // thrown away is not finished.
    Result<std::optional<std::vector<std::uint8_t>>> deflate_within(std::span<std::uint8_t const> data,
                                                                    std::size_t limit);

private:
    z_stream m_stream {};
    int m_init_status = Z_OK;
    bool m_fresh = true;
};

} // namespace

Result<std::optional<std::vector<std::uint8_t>>> LevelNineDeflater::deflate_within(std::span<std::uint8_t const> data,
                                                                                  std::size_t limit)
{
    if (m_init_status != Z_OK)
        return std::unexpected(std::string("pdf compress: deflate failed: ") + zError(m_init_status));
    if (!m_fresh) {
        if (int const status = deflateReset(&m_stream); status != Z_OK)
            return std::unexpected(std::string("pdf compress: deflate failed: ") + zError(status));
    }
    m_fresh = false;
    auto& stream = m_stream;
    std::size_t const bound = deflateBound(&stream, static_cast<uLong>(data.size()));
    std::vector<std::uint8_t> out(std::min(bound, limit));
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.next_out = out.data();
    // zlib's counters are 32-bit: feed and drain in pieces that fit them.
    constexpr std::size_t kPiece = std::size_t { 1 } << 30;
    std::size_t in_left = data.size();
    int status = Z_OK;
    while (status == Z_OK || status == Z_BUF_ERROR) {
        auto const in_now = std::min(in_left, kPiece);
        stream.avail_in = static_cast<uInt>(in_now);
        auto const out_room = out.size() - static_cast<std::size_t>(stream.next_out - out.data());
        if (out_room == 0) {
            status = Z_BUF_ERROR;
            break;
        }
        stream.avail_out = static_cast<uInt>(std::min(out_room, kPiece));
        int const flush = in_left == in_now ? Z_FINISH : Z_NO_FLUSH;
        status = ::deflate(&stream, flush);
        in_left -= in_now - stream.avail_in;
        if (status == Z_STREAM_END)
            break;
        if (status == Z_BUF_ERROR && stream.avail_out != 0)
            break;
    }
    std::size_t const written = static_cast<std::size_t>(stream.next_out - out.data());
    if (status != Z_STREAM_END) {
        if (written == out.size() && out.size() < bound)
            return std::nullopt;
        return std::unexpected("pdf compress: deflate failed: " + std::string(stream.msg ? stream.msg : zError(status)));
    }
    out.resize(written);
    return out;
}

Result<std::vector<std::uint8_t>> zlib_deflate_best(std::span<std::uint8_t const> data)
{
    LevelNineDeflater deflater;
    auto out = QV_TRY(deflater.deflate_within(data, std::numeric_limits<std::size_t>::max()));
    if (!out) // deflateBound is an upper bound, so this cannot happen.
        return std::unexpected(std::string("pdf compress: deflate failed: ") + zError(Z_BUF_ERROR));
    return std::move(*out);
}

std::optional<std::vector<std::uint8_t>> zlib_inflate_exact(std::span<std::uint8_t const> stored,
                                                            std::uint64_t expected_size)
{
    if (expected_size >= std::numeric_limits<std::size_t>::max())
        return std::nullopt;
    std::size_t const limit = static_cast<std::size_t>(expected_size) + 1;
    z_stream stream {};
    if (inflateInit(&stream) != Z_OK)
        return std::nullopt;
    // The output grows as data arrives, so that an image whose dictionary
    // claims far more pixels than its few stored bytes can hold costs no
    // allocation of the claimed size.
    std::vector<std::uint8_t> out(std::min(limit, std::max<std::size_t>(stored.size() * 4, std::size_t { 1 } << 20)));
    std::size_t produced = 0;
    std::size_t consumed = 0;
    int status = Z_OK;
    while (produced < limit) {
        if (produced == out.size())
            out.resize(std::min(limit, out.size() * 2));
        if (stream.avail_in == 0) {
            auto const chunk = std::min(kInflateInputBuffer, stored.size() - consumed);
            if (chunk == 0)
                break; // Input ended before the stream did.
            stream.next_in = const_cast<Bytef*>(stored.data() + consumed);
            stream.avail_in = static_cast<uInt>(chunk);
            consumed += chunk;
        }
        stream.next_out = out.data() + produced;
        stream.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, std::size_t { 1 } << 30));
        auto const before = stream.avail_out;
        status = inflate(&stream, Z_NO_FLUSH);
        produced += before - stream.avail_out;
        if (status == Z_STREAM_END)
            break;
        if (status != Z_OK && status != Z_BUF_ERROR)
            break;
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END || produced != expected_size)
        return std::nullopt;
    out.resize(produced);
    return out;
}

// The absolute value of a byte read as a signed 8-bit number.
static std::uint8_t png_byte_score(std::uint8_t value)
{
    return static_cast<std::uint8_t>(value < 128 ? value : 256 - value);
}

static std::uint8_t png_paeth(int a, int b, int c)
{
    int const p = a + b - c;
    int const pa = std::abs(p - a);
    int const pb = std::abs(p - b);
    int const pc = std::abs(p - c);
    return static_cast<std::uint8_t>((pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c));
}

namespace {

// The four filtered forms of one row and the five scores (None's included),
// filled by png_filter_row.
struct PngRowForms {
    std::uint8_t* sub = nullptr;
    std::uint8_t* up = nullptr;
    std::uint8_t* average = nullptr;
    std::uint8_t* paeth = nullptr;
    std::uint64_t scores[5] = {};
};

} // namespace

// Positions [from, to) of a row, one byte at a time; `a` and `c` are zero
// left of the first pixel.
static void png_filter_bytes(std::uint8_t const* x, std::uint8_t const* b, std::size_t bpp, std::size_t from,
                             std::size_t to, PngRowForms& forms)
{
    for (std::size_t m = from; m < to; ++m) {
        int const a = m < bpp ? 0 : x[m - bpp];
        int const c = m < bpp ? 0 : b[m - bpp];
        auto const sub = static_cast<std::uint8_t>(x[m] - a);
        auto const up = static_cast<std::uint8_t>(x[m] - b[m]);
        auto const average = static_cast<std::uint8_t>(x[m] - ((a + b[m]) >> 1));
        auto const paeth = static_cast<std::uint8_t>(x[m] - png_paeth(a, b[m], c));
        forms.sub[m] = sub;
        forms.up[m] = up;
        forms.average[m] = average;
        forms.paeth[m] = paeth;
        forms.scores[0] += png_byte_score(x[m]);
        forms.scores[1] += png_byte_score(sub);
        forms.scores[2] += png_byte_score(up);
        forms.scores[3] += png_byte_score(average);
        forms.scores[4] += png_byte_score(paeth);
    }
}

#if defined(__SSE2__)
// Sixteen positions at once, with the same arithmetic as png_filter_bytes:
// the filtered bytes and scores are identical, so is the choice.
static void png_filter_block(std::uint8_t const* x, std::uint8_t const* b, std::size_t bpp, std::size_t m,
                             PngRowForms& forms, __m128i (&sums)[5])
{
    auto const load = [](std::uint8_t const* at) { return _mm_loadu_si128(reinterpret_cast<__m128i const*>(at)); };
    auto const store = [](std::uint8_t* at, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v); };
    __m128i const zero = _mm_setzero_si128();
    // A byte's score is min(v, -v) as unsigned bytes (0x80 gives 128);
    // psadbw sums sixteen of them into two 64-bit halves.
    auto const score = [&](int f, __m128i v) {
        sums[f] = _mm_add_epi64(sums[f], _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero));
    };
    __m128i const vx = load(x + m);
    __m128i const va = load(x + m - bpp);
    __m128i const vb = load(b + m);
    __m128i const vc = load(b + m - bpp);
    __m128i const sub = _mm_sub_epi8(vx, va);
    __m128i const up = _mm_sub_epi8(vx, vb);
    // pavgb rounds up; the filter's mean rounds down, one less when a + b is odd.
    __m128i const mean = _mm_sub_epi8(_mm_avg_epu8(va, vb), _mm_and_si128(_mm_xor_si128(va, vb), _mm_set1_epi8(1)));
    __m128i const average = _mm_sub_epi8(vx, mean);
    // Paeth in 16-bit lanes: p - a = b - c, p - b = a - c, p - c = (b - c) + (a - c).
    auto const not_a_not_b = [&](__m128i a16, __m128i b16, __m128i c16, __m128i& not_b) {
        __m128i const bc = _mm_sub_epi16(b16, c16);
        __m128i const ac = _mm_sub_epi16(a16, c16);
        __m128i const sum = _mm_add_epi16(bc, ac);
        __m128i const pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
        __m128i const pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
        __m128i const pc = _mm_max_epi16(sum, _mm_sub_epi16(zero, sum));
        not_b = _mm_cmpgt_epi16(pb, pc);
        return _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    };
    __m128i not_b_low, not_b_high;
    __m128i const not_a_low = not_a_not_b(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero),
        _mm_unpacklo_epi8(vc, zero), not_b_low);
    __m128i const not_a_high = not_a_not_b(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero),
        _mm_unpackhi_epi8(vc, zero), not_b_high);
    __m128i const not_a = _mm_packs_epi16(not_a_low, not_a_high);
    __m128i const not_b = _mm_packs_epi16(not_b_low, not_b_high);
    __m128i const b_or_c = _mm_or_si128(_mm_and_si128(not_b, vc), _mm_andnot_si128(not_b, vb));
    __m128i const predicted = _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, va));
    __m128i const paeth = _mm_sub_epi8(vx, predicted);
    store(forms.sub + m, sub);
    store(forms.up + m, up);
    store(forms.average + m, average);
    store(forms.paeth + m, paeth);
    score(0, vx);
    score(1, sub);
    score(2, up);
    score(3, average);
    score(4, paeth);
}
#endif

// One row's four filtered forms and five scores: the first pixel and the
// tail byte by byte, the rest sixteen bytes at a time where the machine can.
static void png_filter_row(std::uint8_t const* x, std::uint8_t const* b, std::size_t row_length, std::size_t bpp,
                           PngRowForms& forms)
{
    std::fill(std::begin(forms.scores), std::end(forms.scores), 0);
    std::size_t const lead = std::min(bpp, row_length);
    png_filter_bytes(x, b, bpp, 0, lead, forms);
    std::size_t m = lead;
#if defined(__SSE2__)
    __m128i sums[5] = { _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
        _mm_setzero_si128() };
    for (; m + 16 <= row_length; m += 16)
        png_filter_block(x, b, bpp, m, forms, sums);
    for (int f = 0; f < 5; ++f) {
        alignas(16) std::uint64_t halves[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(halves), sums[f]);
        forms.scores[f] += halves[0] + halves[1];
    }
#endif
    png_filter_bytes(x, b, bpp, m, row_length, forms);
}

std::vector<std::uint8_t> png_filter_image(std::span<std::uint8_t const> pixels, std::size_t row_length,
                                           std::size_t height, std::size_t bpp)
{
    std::vector<std::uint8_t> out((row_length + 1) * height);
    std::vector<std::uint8_t> const zero_row(row_length, 0);
    std::vector<std::uint8_t> buffers(4 * row_length);
    PngRowForms forms;
    forms.sub = buffers.data();
    forms.up = forms.sub + row_length;
    forms.average = forms.up + row_length;
    forms.paeth = forms.average + row_length;
    for (std::size_t y = 0; y < height; ++y) {
        std::uint8_t const* const x = pixels.data() + y * row_length;
        std::uint8_t const* const b = y == 0 ? zero_row.data() : x - row_length;
        png_filter_row(x, b, row_length, bpp, forms);
        std::uint8_t const* const candidates[5] = { x, forms.sub, forms.up, forms.average, forms.paeth };
        int best = 0;
        for (int f = 1; f < 5; ++f) {
            if (forms.scores[f] < forms.scores[best])
                best = f;
        }
        std::uint8_t* const target = out.data() + y * (row_length + 1);
        target[0] = static_cast<std::uint8_t>(best);
        if (row_length != 0)
            std::memcpy(target + 1, candidates[best], row_length);
    }
    return out;
}

// One loop per filter type, the first pixel apart (nothing to its left), so
// that no byte takes a branch on the type or on its position.
std::optional<std::vector<std::uint8_t>> png_unfilter_image(std::span<std::uint8_t const> filtered,
                                                            std::size_t row_length, std::size_t height,
                                                            std::size_t bpp)
{
    if (filtered.size() != (row_length + 1) * height)
        return std::nullopt;
    std::vector<std::uint8_t> out(row_length * height);
    std::vector<std::uint8_t> const zero_row(row_length, 0);
    std::size_t const lead = std::min(bpp, row_length);
    for (std::size_t y = 0; y < height; ++y) {
        std::uint8_t const type = filtered[y * (row_length + 1)];
        std::uint8_t const* in = filtered.data() + y * (row_length + 1) + 1;
        std::uint8_t* row = out.data() + y * row_length;
        std::uint8_t const* above = y == 0 ? zero_row.data() : row - row_length;
        switch (type) {
        case 0:
            if (row_length != 0)
                std::memcpy(row, in, row_length);
            break;
        case 1:
            for (std::size_t m = 0; m < lead; ++m)
                row[m] = in[m];
            for (std::size_t m = lead; m < row_length; ++m)
                row[m] = static_cast<std::uint8_t>(in[m] + row[m - bpp]);
            break;
        case 2:
            for (std::size_t m = 0; m < row_length; ++m)
                row[m] = static_cast<std::uint8_t>(in[m] + above[m]);
            break;
        case 3:
            for (std::size_t m = 0; m < lead; ++m)
                row[m] = static_cast<std::uint8_t>(in[m] + (above[m] >> 1));
            for (std::size_t m = lead; m < row_length; ++m)
                row[m] = static_cast<std::uint8_t>(in[m] + ((row[m - bpp] + above[m]) >> 1));
            break;
        case 4:
            for (std::size_t m = 0; m < lead; ++m)
                row[m] = static_cast<std::uint8_t>(in[m] + above[m]); // Paeth of (0, b, 0) is b.
            for (std::size_t m = lead; m < row_length; ++m)
                row[m] = static_cast<std::uint8_t>(in[m] + png_paeth(row[m - bpp], above[m], above[m - bpp]));
            break;
        default:
            return std::nullopt;
        }
    }
    return out;
}

// Selection of one stream, in the order of the tests that drop it.
static std::optional<ImageCandidate> select_image(QPDFObjectHandle stream)
{
    auto dict = stream.getDict();
    if (!is_direct_name(dict.getKey("/Subtype"), "/Image"))
        return std::nullopt;
    if (dict.hasKey("/Type") && !is_name(dict.getKey("/Type"), "/XObject"))
        return std::nullopt;
    if (dict.hasKey("/F") || dict.hasKey("/FFilter") || dict.hasKey("/FDecodeParms"))
        return std::nullopt;
    auto mask = dict.getKey("/ImageMask");
    if (mask.isBool() && mask.getBoolValue())
        return std::nullopt;
    if (!has_flate_filter_only(dict) || has_predictor_parms(dict))
        return std::nullopt;
    auto bits = dict.getKey("/BitsPerComponent");
    if (bits.isIndirect() || !bits.isInteger() || bits.getIntValue() != 8)
        return std::nullopt;
    auto width_value = dict.getKey("/Width");
    auto height_value = dict.getKey("/Height");
    if (width_value.isIndirect() || !width_value.isInteger() || height_value.isIndirect() || !height_value.isInteger())
        return std::nullopt;
    std::int64_t const width = width_value.getIntValue();
    std::int64_t const height = height_value.getIntValue();
    if (width <= 0 || height <= 0)
        return std::nullopt;
    std::int64_t pixels = 0;
    if (!__builtin_mul_overflow(width, height, &pixels) && pixels < kMinimumPixels)
        return std::nullopt;
    if (!dict.hasKey("/ColorSpace"))
        return std::nullopt;
    auto const components = image_color_components(dict.getKey("/ColorSpace"));
    if (!components)
        return std::nullopt;
    return ImageCandidate { stream, width, height, *components };
}

// Steps that need no document: decode, filter, check, deflate, compare.
static ReencodedImage reencode_image(ImageCandidate const& candidate, std::span<std::uint8_t const> stored,
                                     LevelNineDeflater& deflater, QvQpdfCompressHost const& host)
{
    std::uint64_t row_length = 0;
    std::uint64_t decoded_size = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(candidate.width), std::uint64_t { candidate.components },
            &row_length)
        || __builtin_mul_overflow(row_length, static_cast<std::uint64_t>(candidate.height), &decoded_size))
        return std::nullopt;
    if (decoded_size < 1 || decoded_size > kDecodedSizeCap)
        return std::nullopt;
    auto decoded = zlib_inflate_exact(stored, decoded_size);
    if (!decoded)
        return std::nullopt;
    auto const rows = static_cast<std::size_t>(candidate.height);
    auto const bpp = std::size_t { candidate.components };
    auto filtered = png_filter_image(*decoded, row_length, rows, bpp);
    bool round_trip = filtered.size() == (row_length + 1) * rows;
    if (round_trip) {
        auto const restored = png_unfilter_image(filtered, row_length, rows, bpp);
        round_trip = restored && *restored == *decoded;
    }
    if (!round_trip) {
        host.image_not_round_tripped(host.context, candidate.width, candidate.height);
        return std::nullopt;
    }
    decoded = {};
    // Only a stream shorter than the stored one by more than 512 bytes is
    // used, so deflate stops once its output passes that length.
    if (!image_saving_suffices(0, stored.size()))
        return std::nullopt;
    auto deflated = deflater.deflate_within(filtered, stored.size() - 512);
    if (!deflated || !*deflated || !image_saving_suffices((*deflated)->size(), stored.size()))
        return std::nullopt;
    return std::move(**deflated);
}

static std::vector<ReencodedImage> reencode_images(std::vector<ImageCandidate> const& candidates,
                                                   std::vector<std::shared_ptr<Buffer>> const& stored,
                                                   QvQpdfCompressHost const& host)
{
    std::vector<ReencodedImage> results(candidates.size());
    auto const run_one = [&](std::size_t i, LevelNineDeflater& deflater) {
        if (!stored[i])
            return;
        try {
            results[i] = reencode_image(candidates[i], { stored[i]->getBuffer(), stored[i]->getSize() }, deflater,
                host);
        } catch (std::bad_alloc const&) {
            results[i] = std::nullopt; // Too large for this machine now: left as stored.
        }
    };
    auto const threads
        = std::min<std::size_t>({ candidates.size(), std::size_t { usable_cores() }, kMaxImageThreads });
    if (threads <= 1) {
        LevelNineDeflater deflater;
        for (std::size_t i = 0; i < candidates.size(); ++i)
            run_one(i, deflater);
        return results;
    }
    // The largest images are taken first, so that the last one to finish is
    // a small one; each result keeps its candidate's place.
    std::vector<std::size_t> order(candidates.size());
    std::vector<double> weight(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        order[i] = i;
        weight[i] = double(candidates[i].width) * double(candidates[i].height) * double(candidates[i].components);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t l, std::size_t r) { return weight[l] > weight[r]; });
    std::atomic<std::size_t> next { 0 };
    {
        std::vector<std::jthread> workers;
        for (std::size_t t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                LevelNineDeflater deflater;
                for (std::size_t k = next++; k < order.size(); k = next++)
                    run_one(order[k], deflater);
            });
        }
    }
    return results;
}

static void replace_image_data(ImageCandidate const& candidate, std::vector<std::uint8_t> const& data)
{
    auto buffer = std::make_shared<Buffer>(data.size());
    if (!data.empty())
        std::memcpy(buffer->getBuffer(), data.data(), data.size());
    auto parms = QPDFObjectHandle::newDictionary();
    parms.replaceKey("/Predictor", QPDFObjectHandle::newInteger(15));
    parms.replaceKey("/Colors", QPDFObjectHandle::newInteger(candidate.components));
    parms.replaceKey("/Columns", QPDFObjectHandle::newInteger(candidate.width));
    parms.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
    auto stream = candidate.stream;
    stream.replaceStreamData(buffer, QPDFObjectHandle::newName("/FlateDecode"), parms);
}

enum class XrefForm { Table, Stream };

// The form of the input's last cross-reference section: a stream when its
// startxref offset leads to an object rather than the keyword xref. A file
// whose startxref cannot be followed (qpdf then rebuilt its table) gets a table.
static XrefForm source_xref_form(std::span<std::byte const> input)
{
    std::string_view const text(reinterpret_cast<char const*>(input.data()), input.size());
    auto const tail_start = text.size() > 2048 ? text.size() - 2048 : 0;
    auto const at = text.rfind("startxref");
    if (at == std::string_view::npos || at < tail_start)
        return XrefForm::Table;
    std::size_t pos = at + 9;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
        ++pos;
    std::uint64_t offset = 0;
    std::size_t digits = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) && digits < 19) {
        offset = offset * 10 + static_cast<std::uint64_t>(text[pos] - '0');
        ++pos;
        ++digits;
    }
    if (digits == 0 || offset >= text.size())
        return XrefForm::Table;
    auto const section = text.substr(offset);
    if (section.starts_with("xref"))
        return XrefForm::Table;
    return !section.empty() && std::isdigit(static_cast<unsigned char>(section[0])) ? XrefForm::Stream : XrefForm::Table;
}

// The trailer dictionary's entries as qpdf wrote them, without Size: the
// text between the outer "<<" and ">>", with the top-level /Size entry cut.
static std::optional<std::string> trailer_entries_without_size(std::string_view trailer)
{
    auto const open = trailer.find("<<");
    auto const close = trailer.rfind(">>");
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2)
        return std::nullopt;
    std::string_view const inner = trailer.substr(open + 2, close - open - 2);
    std::string out;
    int depth = 0;
    for (std::size_t i = 0; i < inner.size();) {
        char const ch = inner[i];
        if (ch == '(') { // A literal string: copied whole, escapes and nesting included.
            int parens = 0;
            std::size_t j = i;
            for (; j < inner.size(); ++j) {
                if (inner[j] == '\\') {
                    ++j;
                    continue;
                }
                if (inner[j] == '(')
                    ++parens;
                else if (inner[j] == ')' && --parens == 0)
                    break;
            }
            out.append(inner.substr(i, j + 1 - i));
            i = j + 1;
            continue;
        }
        if (inner.substr(i).starts_with("<<") || inner.substr(i).starts_with(">>")) {
            depth += ch == '<' ? 1 : -1;
            out.append(inner.substr(i, 2));
            i += 2;
            continue;
        }
        if (ch == '<') { // A hex string.
            auto const close_at = inner.find('>', i);
            auto const end = close_at == std::string_view::npos ? inner.size() : close_at + 1;
            out.append(inner.substr(i, end - i));
            i = end;
            continue;
        }
        if (ch == '[')
            ++depth;
        else if (ch == ']')
            --depth;
        if (depth == 0 && inner.substr(i).starts_with("/Size")
            && (i + 5 >= inner.size() || !std::isalnum(static_cast<unsigned char>(inner[i + 5])))) {
            std::size_t j = i + 5;
            while (j < inner.size() && std::isspace(static_cast<unsigned char>(inner[j])))
                ++j;
            auto const digits_at = j;
            while (j < inner.size() && std::isdigit(static_cast<unsigned char>(inner[j])))
                ++j;
            if (j > digits_at) { // The entry, not a Name value /Size.
                i = j;
                continue;
            }
        }
        out.push_back(ch);
        ++i;
    }
    return out;
}

// The rewrite as the document's own layout wants it, made from what qpdf
// wrote: the objects in qpdf's order, without those of `dropped` (numbers in
// the written file), and a cross-reference section of the source's form, in
// which the dropped numbers are free. qpdf itself writes a table whenever it
// writes no object stream, and writes every object it is told to keep.
static Result<std::vector<std::byte>> relayout_rewrite(std::span<std::uint8_t const> written,
                                                       std::map<QPDFObjGen, QPDFXRefEntry> const& table,
                                                       std::set<int> const& dropped, XrefForm form)
{
    std::string_view const text(reinterpret_cast<char const*>(written.data()), written.size());
    // The table holds digits only, so the first "trailer" after it is the
    // keyword, and the last "startxref" is the one qpdf wrote after the trailer.
    auto const xref_at = text.rfind("\nxref\n");
    auto const trailer_at = xref_at == std::string_view::npos ? xref_at : text.find("trailer", xref_at);
    if (trailer_at == std::string_view::npos)
        return std::unexpected(std::string("the written file has no cross-reference table"));
    auto const trailer_end = text.rfind("startxref");
    if (trailer_end == std::string_view::npos || trailer_end < trailer_at)
        return std::unexpected(std::string("the written file has no startxref"));
    std::vector<std::pair<std::uint64_t, int>> objects; // (offset, number), in file order.
    int size = 1;
    for (auto const& [og, entry] : table) {
        if (entry.getType() != 1 || og.getGen() != 0)
            return std::unexpected(std::string("unexpected cross-reference entry in the written file"));
        objects.emplace_back(static_cast<std::uint64_t>(entry.getOffset()), og.getObj());
        size = std::max(size, og.getObj() + 1);
    }
    std::sort(objects.begin(), objects.end());
    std::uint64_t const body_end = xref_at + 1;
    if (objects.empty() || objects.back().first >= body_end)
        return std::unexpected(std::string("the written objects do not precede the cross-reference table"));

    std::string out(text.substr(0, objects.front().first));
    out.reserve(text.size() + 64);
    std::vector<std::uint64_t> offsets(static_cast<std::size_t>(size), 0);
    for (std::size_t i = 0; i < objects.size(); ++i) {
        auto const [offset, number] = objects[i];
        auto const end = i + 1 < objects.size() ? objects[i + 1].first : body_end;
        if (dropped.contains(number))
            continue;
        offsets[static_cast<std::size_t>(number)] = out.size();
        out.append(text.substr(offset, end - offset));
    }
    // Free entries make a list from entry 0 through every unused number.
    std::vector<int> free_numbers;
    for (int number = 1; number < size; ++number) {
        if (offsets[static_cast<std::size_t>(number)] == 0)
            free_numbers.push_back(number);
    }
    auto const next_free = [&](int number) {
        auto it = std::upper_bound(free_numbers.begin(), free_numbers.end(), number);
        return it == free_numbers.end() ? 0 : *it;
    };

    if (form == XrefForm::Table) {
        auto const xref_offset = out.size();
        out += fmt::format("xref\n0 {}\n{:010} 65535 f \n", size, next_free(0));
        for (int number = 1; number < size; ++number) {
            auto const offset = offsets[static_cast<std::size_t>(number)];
            if (offset == 0)
                out += fmt::format("{:010} 00001 f \n", next_free(number));
            else
                out += fmt::format("{:010} 00000 n \n", offset);
        }
        out.append(text.substr(trailer_at, trailer_end - trailer_at));
        out += fmt::format("startxref\n{}\n%%EOF\n", xref_offset);
    } else {
        auto const entries = trailer_entries_without_size(text.substr(trailer_at, trailer_end - trailer_at));
        if (!entries)
            return std::unexpected(std::string("the written trailer cannot be read"));
        int const stream_number = size;
        int const stream_size = size + 1;
        auto const stream_offset = out.size();
        int offset_width = 1;
        while (offset_width < 8 && (stream_offset >> (8 * offset_width)) != 0)
            ++offset_width;
        std::vector<std::uint8_t> rows;
        auto const row = [&](std::uint8_t type, std::uint64_t field2, std::uint16_t field3) {
            rows.push_back(type);
            for (int b = offset_width - 1; b >= 0; --b)
                rows.push_back(static_cast<std::uint8_t>(field2 >> (8 * b)));
            rows.push_back(static_cast<std::uint8_t>(field3 >> 8));
            rows.push_back(static_cast<std::uint8_t>(field3));
        };
        row(0, static_cast<std::uint64_t>(next_free(0)), 65535);
        for (int number = 1; number < size; ++number) {
            auto const offset = offsets[static_cast<std::size_t>(number)];
            if (offset == 0)
                row(0, static_cast<std::uint64_t>(next_free(number)), 1);
            else
                row(1, offset, 0);
        }
        row(1, stream_offset, 0);
        auto data = QV_TRY(zlib_deflate_best(rows));
        out += fmt::format("{} 0 obj\n<<{} /Type /XRef /Size {} /W [ 1 {} 2 ] /Filter /FlateDecode /Length {} >>\nstream\n",
            stream_number, *entries, stream_size, offset_width, data.size());
        out.append(reinterpret_cast<char const*>(data.data()), data.size());
        out += fmt::format("\nendstream\nendobj\nstartxref\n{}\n%%EOF\n", stream_offset);
    }
    auto const* bytes = reinterpret_cast<std::byte const*>(out.data());
    return std::vector<std::byte>(bytes, bytes + out.size());
}

// Every object written on its own, none inside an object stream, stream data
// exactly as stored or as replaced, unreferenced objects kept, so the rewrite
// holds what the source held. The ID is derived from the content, so equal
// inputs give equal rewrites.
static Result<std::vector<std::byte>> save_compress_document(QPDF& document, XrefForm form)
{
    try {
        // Kept unreferenced objects would include the source's cross-reference
        // streams, object streams and linearization dictionary, which describe
        // the old layout only. qpdf writes an object replaced by null as a
        // null object, so they are taken out of the written file afterwards.
        std::vector<QPDFObjGen> layout_objects;
        for (auto& object : document.getAllObjects()) {
            auto const type = content_type_name(object);
            if (type == "/XRef" || type == "/ObjStm" || type == "/Linearized")
                layout_objects.push_back(object.getObjGen());
        }
        for (auto const& og : layout_objects)
            document.replaceObject(og, QPDFObjectHandle::newNull());
        QPDFWriter writer(document);
        writer.setOutputMemory();
        writer.setObjectStreamMode(qpdf_o_disable);
        writer.setStreamDataMode(qpdf_s_preserve);
        writer.setPreserveUnreferencedObjects(true);
        writer.setDeterministicID(true);
        writer.write();
        std::set<int> dropped;
        for (auto const& og : layout_objects)
            dropped.insert(writer.getRenumberedObjGen(og).getObj());
        auto buffer = writer.getBufferSharedPointer();
        return relayout_rewrite({ buffer->getBuffer(), buffer->getSize() }, writer.getWrittenXRefTable(), dropped, form);
    } catch (std::exception const& e) {
        return std::unexpected(std::string(e.what()));
    }
}

namespace {

// What compress_loaded found: left alone, or the rewrite the host holds.
struct LoadedOutcome {
    bool rewritten = false;
    QvQpdfCompressStats stats {};
};

} // namespace

// The steps of the compression after loading; qpdf throws on damage it meets
// late (a page tree it cannot walk, stream data it cannot read), which the
// caller turns into the parse error. The last check of a rewrite, through
// PDFium, is the core's.
static Result<LoadedOutcome> compress_loaded(QPDF& document, std::span<std::byte const> input,
                                             QvQpdfCompressHost const& host)
{
    if (document.getTrailer().hasKey("/Encrypt"))
        return LoadedOutcome {};
    if (document_is_signed(document))
        return LoadedOutcome {};
    std::size_t const page_count = document.getAllPages().size();
    std::uint64_t const object_count = count_content_objects(document);

    std::vector<ImageCandidate> candidates;
    for (auto& object : document.getAllObjects()) {
        if (!object.isStream())
            continue;
        if (auto candidate = select_image(object))
            candidates.push_back(std::move(*candidate));
    }
    if (candidates.empty())
        return LoadedOutcome {};

    std::vector<std::shared_ptr<Buffer>> stored(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        try {
            stored[i] = candidates[i].stream.getRawStreamData();
        } catch (std::exception const&) {
            stored[i] = nullptr; // Unreadable data: the image stays as it is.
        }
    }
    auto reencoded = reencode_images(candidates, stored, host);
    stored.clear();
    std::uint64_t images = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!reencoded[i])
            continue;
        replace_image_data(candidates[i], *reencoded[i]);
        reencoded[i] = std::nullopt;
        ++images;
    }
    if (images == 0)
        return LoadedOutcome {};

    auto saved = save_compress_document(document, source_xref_form(input));
    if (!saved)
        return std::unexpected("pdf compress: save failed: " + saved.error());
    // The host keeps the rewrite from here on (and may change it, for tests):
    // what is checked below is what it answers with.
    auto const kept = host.take_rewrite(host.context, reinterpret_cast<std::uint8_t const*>(saved->data()),
        saved->size());
    *saved = {};
    std::span<std::byte const> const rewrite(reinterpret_cast<std::byte const*>(kept.data), kept.size);
    if (!file_saving_suffices(rewrite.size(), input.size()))
        return LoadedOutcome {};

    auto reloaded = load_compress_document(rewrite);
    if (!reloaded)
        return std::unexpected("pdf compress: output failed to reparse: " + reloaded.error());
    if (reloaded->first != LoadOutcome::Loaded)
        return std::unexpected(std::string("pdf compress: output failed to reparse: the rewrite needs a password"));
    auto& output = *reloaded->second;
    std::size_t output_pages = 0;
    std::uint64_t output_objects = 0;
    try {
        output_pages = output.getAllPages().size();
        output_objects = count_content_objects(output);
    } catch (std::exception const& e) {
        return std::unexpected("pdf compress: output failed to reparse: " + std::string(e.what()));
    }
    if (output_pages != page_count)
        return std::unexpected(std::string("pdf compress: output page count changed"));
    if (output_objects != object_count)
        return std::unexpected(std::string("pdf compress: output lost objects"));
    return LoadedOutcome { true, { images, page_count } };
}

static Result<LoadedOutcome> compress_module_bytes(std::span<std::byte const> input, QvQpdfCompressHost const& host)
{
    auto loaded = load_compress_document(input);
    if (!loaded)
        return std::unexpected("pdf compress: parse failed: " + loaded.error());
    if (loaded->first == LoadOutcome::NeedsPassword)
        return LoadedOutcome {}; // Encrypted: left alone like every encrypted file.
    try {
        return compress_loaded(*loaded->second, input, host);
    } catch (std::bad_alloc const&) {
        throw;
    } catch (std::exception const& e) {
        return std::unexpected("pdf compress: parse failed: " + std::string(e.what()));
    }
}

} // namespace quorval::pdf

// Nothing may leave through the C edge: every failure becomes an outcome,
// and running out of memory keeps its own, so the core can raise it again.
int quorval_pdf_qpdf_compress_v1(std::uint8_t const* input, std::size_t size, QvQpdfCompressHost const* host,
                                 QvQpdfCompressStats* stats)
{
    auto const fail = [&](std::string_view text) {
        host->fail(host->context, text.data(), text.size());
        return QV_QPDF_FAILED;
    };
    try {
        auto const outcome = quorval::pdf::compress_module_bytes(
            { reinterpret_cast<std::byte const*>(input), size }, *host);
        if (!outcome)
            return fail(outcome.error());
        if (!outcome->rewritten)
            return QV_QPDF_LEFT_ALONE;
        *stats = outcome->stats;
        return QV_QPDF_REWRITTEN;
    } catch (std::bad_alloc const&) {
        return QV_QPDF_OUT_OF_MEMORY;
    } catch (std::exception const& e) {
        return fail(std::string("pdf compress: parse failed: ") + e.what());
    } catch (...) {
        return fail("pdf compress: parse failed: unknown error");
    }
}
