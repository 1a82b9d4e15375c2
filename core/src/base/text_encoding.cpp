#include "base/text_encoding.h"

#include "base/utf8.h"

#include <uchardet/uchardet.h>
#include <unicode/locid.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace quorval::text {

static constexpr std::string_view kFallbackEncoding = "windows-1252";

namespace {

struct DetectorName {
    std::string_view detector; // As the detector spells it, upper case.
    std::string_view standard; // The Encoding Standard's name.
};

// The detector's names mapped to the Encoding Standard's, following the
// Standard's label table (ISO-8859-1 and ASCII are windows-1252 there,
// ISO-8859-9 is windows-1254, TIS-620 and ISO-8859-11 are windows-874).
// Names missing here (Mac Central European, VISCII, IBM852, UTF-32, EUC-TW,
// the ISO-2022 forms other than Japanese, ...) have no decoder in the
// Standard and fall back to windows-1252.
constexpr DetectorName kDetectorNames[] = {
    { "ASCII", "windows-1252" },
    { "UTF-8", "UTF-8" },
    { "UTF-16", "UTF-16LE" },
    { "UTF-16LE", "UTF-16LE" },
    { "UTF-16BE", "UTF-16BE" },
    { "BIG5", "Big5" },
    { "EUC-JP", "EUC-JP" },
    { "EUC-KR", "EUC-KR" },
    { "UHC", "EUC-KR" },
    { "CP949", "EUC-KR" },
    { "GB18030", "gb18030" },
    { "ISO-2022-JP", "ISO-2022-JP" },
    { "SHIFT_JIS", "Shift_JIS" },
    { "IBM866", "IBM866" },
    { "ISO-8859-1", "windows-1252" },
    { "ISO-8859-2", "ISO-8859-2" },
    { "ISO-8859-3", "ISO-8859-3" },
    { "ISO-8859-4", "ISO-8859-4" },
    { "ISO-8859-5", "ISO-8859-5" },
    { "ISO-8859-6", "ISO-8859-6" },
    { "ISO-8859-7", "ISO-8859-7" },
    { "ISO-8859-8", "ISO-8859-8" },
    { "ISO-8859-9", "windows-1254" },
    { "ISO-8859-10", "ISO-8859-10" },
    { "ISO-8859-11", "windows-874" },
    { "ISO-8859-13", "ISO-8859-13" },
    { "ISO-8859-15", "ISO-8859-15" },
    { "KOI8-R", "KOI8-R" },
    { "MAC-CYRILLIC", "x-mac-cyrillic" },
    { "TIS-620", "windows-874" },
    { "WINDOWS-1250", "windows-1250" },
    { "WINDOWS-1251", "windows-1251" },
    { "WINDOWS-1252", "windows-1252" },
    { "WINDOWS-1253", "windows-1253" },
    { "WINDOWS-1254", "windows-1254" },
    { "WINDOWS-1255", "windows-1255" },
    { "WINDOWS-1256", "windows-1256" },
    { "WINDOWS-1257", "windows-1257" },
    { "WINDOWS-1258", "windows-1258" },
    { "WINDOWS-874", "windows-874" },
};

struct ConverterName {
    std::string_view standard;
    char const* icu;
};

// Where ICU's converter of the same name decodes differently from the
// Standard, the Standard's superset is named instead.
constexpr ConverterName kConverterNames[] = {
    { "EUC-KR", "windows-949" },
    { "Big5", "Big5-HKSCS" },
    { "GBK", "GB18030" },
    { "ISO-8859-8-I", "ISO-8859-8" },
};

struct DetectorDeleter {
    void operator()(uchardet* detector) const { uchardet_delete(detector); }
};

struct ConverterDeleter {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};

} // namespace

static std::string upper_ascii(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; });
    return out;
}

static std::string_view standard_name_for(std::string_view detector_name)
{
    auto const upper = upper_ascii(detector_name);
    for (auto const& entry : kDetectorNames) {
        if (entry.detector == upper)
            return entry.standard;
    }
    return kFallbackEncoding;
}

// Mac Roman's curly double quotes sit at 0xD2 and 0xD3, where Windows-1252
// has Ò and Ó. Text holding both and none of Windows-1252's own punctuation
// is far more likely Mac Roman than a run of capital O's with accents.
static bool looks_like_mac_roman(std::string_view bytes)
{
    constexpr std::array<unsigned char, 9> kWindowsPunctuation { 0x82, 0x84, 0x85, 0x91, 0x92, 0x93, 0x94, 0x96, 0x97 };
    bool open_quote = false;
    bool close_quote = false;
    for (char c : bytes) {
        auto const byte = static_cast<unsigned char>(c);
        if (std::find(kWindowsPunctuation.begin(), kWindowsPunctuation.end(), byte) != kWindowsPunctuation.end())
            return false;
        open_quote = open_quote || byte == 0xD2;
        close_quote = close_quote || byte == 0xD3;
    }
    return open_quote && close_quote;
}

std::string guess_legacy_encoding(std::string_view bytes)
{
    std::string_view guess = kFallbackEncoding;
    std::unique_ptr<uchardet, DetectorDeleter> detector(uchardet_new());
    if (detector && uchardet_handle_data(detector.get(), bytes.data(), bytes.size()) == 0) {
        uchardet_data_end(detector.get());
        char const* name = uchardet_get_charset(detector.get());
        if (name != nullptr && *name != '\0')
            guess = standard_name_for(name);
    }
    if (guess == "windows-1252" && looks_like_mac_roman(bytes))
        return "macintosh";
    return std::string(guess);
}

static std::string decode_utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad_length = 0;
        std::size_t const length = utf8_sequence_length(bytes, i, bad_length);
        if (length > 0) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            append_utf8(out, U'\uFFFD');
            i += std::max<std::size_t>(bad_length, 1);
        }
    }
    return out;
}

enum class ByteOrder { Little, Big };

// The Standard's UTF-16 decoders: a lone surrogate and an odd last byte each
// become one U+FFFD.
static std::string decode_utf16(std::string_view bytes, ByteOrder order)
{
    auto unit_at = [&](std::size_t i) {
        auto const first = static_cast<unsigned char>(bytes[i]);
        auto const second = static_cast<unsigned char>(bytes[i + 1]);
        return order == ByteOrder::Little ? char16_t(first | (second << 8)) : char16_t((first << 8) | second);
    };
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i + 1 < bytes.size()) {
        char16_t const unit = unit_at(i);
        i += 2;
        if (unit < 0xD800 || unit > 0xDFFF) {
            append_utf8(out, unit);
            continue;
        }
        if (unit <= 0xDBFF && i + 1 < bytes.size()) {
            char16_t const low = unit_at(i);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
                i += 2;
                continue;
            }
        }
        append_utf8(out, U'\uFFFD');
    }
    if (i < bytes.size())
        append_utf8(out, U'\uFFFD');
    return out;
}

// ICU's own substitution writes U+001A for some single-byte tables; the
// Standard always wants U+FFFD.
static void substitute_replacement_character(void const*, UConverterToUnicodeArgs* args, char const*, int32_t,
    UConverterCallbackReason reason, UErrorCode* error)
{
    if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR)
        return;
    *error = U_ZERO_ERROR;
    UChar const replacement = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
}

static std::unique_ptr<UConverter, ConverterDeleter> open_converter(std::string_view encoding)
{
    std::string name(encoding);
    for (auto const& entry : kConverterNames) {
        if (entry.standard == encoding)
            name = entry.icu;
    }
    UErrorCode error = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterDeleter> converter(ucnv_open(name.c_str(), &error));
    if (U_FAILURE(error))
        return nullptr;
    error = U_ZERO_ERROR;
    ucnv_setToUCallBack(converter.get(), substitute_replacement_character, nullptr, nullptr, nullptr, &error);
    if (U_FAILURE(error))
        return nullptr;
    return converter;
}

std::string decode_as(std::string_view bytes, std::string_view encoding)
{
    if (encoding == "UTF-8")
        return decode_utf8_lossy(bytes);
    if (encoding == "UTF-16LE")
        return decode_utf16(bytes, ByteOrder::Little);
    if (encoding == "UTF-16BE")
        return decode_utf16(bytes, ByteOrder::Big);
    auto converter = open_converter(encoding);
    if (!converter)
        converter = open_converter(kFallbackEncoding);
    if (!converter)
        return decode_utf8_lossy(bytes);
    UErrorCode error = U_ZERO_ERROR;
    icu::UnicodeString const decoded(bytes.data(), static_cast<int32_t>(bytes.size()), converter.get(), error);
    std::string out;
    decoded.toUTF8String(out);
    return out;
}

std::string decode_text_file(std::string_view bytes)
{
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    std::string encoding = guess_legacy_encoding(bytes);
    // A byte-order mark is a stronger statement than any statistics.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        encoding = "UTF-8";
        bytes.remove_prefix(3);
    } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
        encoding = "UTF-16LE";
        bytes.remove_prefix(2);
    } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") {
        encoding = "UTF-16BE";
        bytes.remove_prefix(2);
    }
    return decode_as(bytes, encoding);
}

} // namespace quorval::text
