/*
 * Decodes the binary record streams of an .xlsb workbook into its sheet list, its shared strings
 * and the cells of a sheet. The three readers share one loop: next_xlsb_record cuts the next
 * record off the stream, types of no interest are passed over, and an XlsbFieldReader takes the
 * body apart field by field. The shared strings must be read before the sheets, because cells
 * refer to them by index. A broken stream or a record cut short fails the whole read rather than
 * giving part of a result.
 */
#include "doctext/xlsb_records.h"

#include "base/utf8.h"
#include "doctext/sheet_readers.h"

#include <bit>
#include <cstring>
#include <utility>

namespace quorval::doctext {

namespace {

// Record types used here.
constexpr std::uint32_t kXlsbRowHeader = 0x0000;
// From here to kXlsbFormulaError the cell types run without a gap, and read_xlsb_sheet tests them
// as one range.
constexpr std::uint32_t kXlsbCellBlank = 0x0001;
constexpr std::uint32_t kXlsbCellRk = 0x0002;
constexpr std::uint32_t kXlsbCellError = 0x0003;
constexpr std::uint32_t kXlsbCellBool = 0x0004;
constexpr std::uint32_t kXlsbCellReal = 0x0005;
constexpr std::uint32_t kXlsbCellString = 0x0006;
constexpr std::uint32_t kXlsbCellSharedString = 0x0007;
constexpr std::uint32_t kXlsbFormulaString = 0x0008;
constexpr std::uint32_t kXlsbFormulaNumber = 0x0009;
constexpr std::uint32_t kXlsbFormulaBool = 0x000A;
constexpr std::uint32_t kXlsbFormulaError = 0x000B;
constexpr std::uint32_t kXlsbSharedStringItem = 0x0013;
// Lies outside the run of the other cell types, so read_xlsb_sheet has to let it through by name.
constexpr std::uint32_t kXlsbCellRichString = 0x003E;
constexpr std::uint32_t kXlsbBundleSheet = 0x009C;

// Reads the fixed-size and string fields of one record body in order.
class XlsbFieldReader {
public:
    // Keeps only a view, so the record's bytes must outlive the reader. No method moves m_position
    // past the end of the body, which is why the subtractions in the length checks cannot wrap.
    explicit XlsbFieldReader(std::string_view body)
        : m_body(body)
    {
    }

    bool skip(std::size_t count)
    {
        if (count > m_body.size() - m_position)
            return false;
        m_position += count;
        return true;
    }
    bool u8(std::uint8_t& out)
    {
        if (m_position >= m_body.size())
            return false;
        out = static_cast<std::uint8_t>(m_body[m_position++]);
        return true;
    }
    // Puts the number together from its highest byte down, so neither the machine's byte order nor
    // the alignment matters: the bytes 04 03 02 01 give 0x01020304. On failure neither the output
    // nor the position changes.
    bool u32(std::uint32_t& out)
    {
        if (4 > m_body.size() - m_position)
            return false;
        out = 0;
        for (int i = 3; i >= 0; --i)
            out = (out << 8) | static_cast<std::uint8_t>(m_body[m_position + static_cast<std::size_t>(i)]);
        m_position += 4;
        return true;
    }
    bool f64(double& out)
    {
        if (8 > m_body.size() - m_position)
            return false;
        // The bits are gathered as an integer first and then taken over unchanged as a double: six
        // zero bytes followed by F0 3F give 1.0.
        std::uint64_t bits = 0;
        for (int i = 7; i >= 0; --i)
            bits = (bits << 8) | static_cast<std::uint8_t>(m_body[m_position + static_cast<std::size_t>(i)]);
        out = std::bit_cast<double>(bits);
        m_position += 8;
        return true;
    }
    // A character count and that many UTF-16LE code units; a count of
    // 0xFFFFFFFF (a null string where one may be missing) reads as empty.
    bool wide_string(std::string& out)
    {
        // Cleared first, so that a null string does not leave an earlier text in place.
        out.clear();
        std::uint32_t count = 0;
        if (!u32(count))
            return false;
        if (count == 0xFFFFFFFFu)
            return true;
        // Multiplied in 64 bits, since twice a large count would wrap in 32 and pass the check.
        // After it, each code unit the loop reads lies within the body.
        if (std::uint64_t { count } * 2 > m_body.size() - m_position)
            return false;
        auto const unit = [&](std::size_t i) {
            auto const at = m_position + 2 * i;
            return static_cast<char16_t>(static_cast<std::uint8_t>(m_body[at])
                | (static_cast<std::uint8_t>(m_body[at + 1]) << 8));
        };
        for (std::size_t i = 0; i < count; ++i) {
            char32_t cp = unit(i);
            // A high surrogate and the low one after it make one character: D83D DE00 gives
            // 0x10000 + 0xF400 + 0x200 = 0x1F600. The test on i + 1 keeps a high surrogate at the
            // very end from reading beyond the string.
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
                ++i;
            } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                // Half a pair has no UTF-8 form, so the replacement character stands for it and
                // the rest of the string is kept.
                cp = 0xFFFD;
            }
            append_utf8(out, cp);
        }
        m_position += std::size_t { count } * 2;
        return true;
    }

private:
    std::string_view m_body;
    std::size_t m_position = 0;
};

// Unpacks a number squeezed into 32 bits: the two lowest bits say how to read the other 30. 495 is
// 123 * 4 + 3, so both are set and the value is 123 / 100 = 1.23.
double xlsb_rk_number(std::uint32_t rk)
{
    double value = 0;
    if (rk & 2u) {
        // The cast to a signed type comes before the shift so that the sign is kept: 0xFFFFFFFE
        // gives -1.
        value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
    } else {
        // The 30 bits are the top of a double whose other bits are zero: 0x3FF00000 gives 1.0.
        value = std::bit_cast<double>(std::uint64_t { rk & 0xFFFFFFFCu } << 32);
    }
    if (rk & 1u)
        value /= 100;
    return value;
}

std::string_view const kXlsbBrokenStream = "the record stream is damaged";

} // namespace

// Moves position and fills the record only when a whole record was read; at the end or on damage
// both stay as they were. The body is a view into bytes, not a copy. Each record takes at least
// two bytes, so a loop over the stream comes to an end.
XlsbNext next_xlsb_record(std::string_view bytes, std::size_t& position, XlsbRecord& record)
{
    if (position >= bytes.size())
        return XlsbNext::End;
    std::size_t at = position;
    // The type takes one or two bytes and the size one to four, seven bits
    // each, the high bit saying another byte follows.
    auto const b0 = static_cast<std::uint8_t>(bytes[at++]);
    std::uint32_t type = b0 & 0x7Fu;
    if (b0 & 0x80u) {
        if (at >= bytes.size())
            return XlsbNext::Broken;
        auto const b1 = static_cast<std::uint8_t>(bytes[at++]);
        if (b1 & 0x80u)
            return XlsbNext::Broken;
        // The high bit of the first byte was masked off and that of the second is known to be
        // clear, so the parts do not overlap: 9C 01 gives 0x1C + 0x80 = 0x9C, the type of a sheet
        // entry.
        type |= std::uint32_t { b1 } << 7;
    }
    std::uint32_t size = 0;
    for (int i = 0;; ++i) {
        // A fourth byte that announces a fifth is damage, which holds the size to 28 bits. The
        // bytes 90 01 give 0x10 + 0x80 = 144.
        if (i == 4 || at >= bytes.size())
            return XlsbNext::Broken;
        auto const b = static_cast<std::uint8_t>(bytes[at++]);
        size |= std::uint32_t { b & 0x7Fu } << (7 * i);
        if (!(b & 0x80u))
            break;
    }
    // Without this check substr would quietly return a shorter body, and damage would pass for a
    // record.
    if (size > bytes.size() - at)
        return XlsbNext::Broken;
    record.type = type;
    record.body = bytes.substr(at, size);
    position = at + size;
    return XlsbNext::Record;
}

// The sheets keep the order of their records. Each entry pairs the name with the relationship id,
// and other records in the stream are passed over.
Result<std::vector<XlsbSheetEntry>> read_xlsb_sheet_list(std::string_view bytes)
{
    std::vector<XlsbSheetEntry> sheets;
    std::size_t position = 0;
    XlsbRecord record;
    for (;;) {
        auto const next = next_xlsb_record(bytes, position, record);
        if (next == XlsbNext::End)
            break;
        if (next == XlsbNext::Broken)
            return std::unexpected(std::string(kXlsbBrokenStream));
        if (record.type != kXlsbBundleSheet)
            continue;
        // Visibility and tab id, then the relationship id and the name.
        XlsbFieldReader fields(record.body);
        XlsbSheetEntry sheet;
        if (!fields.skip(8) || !fields.wide_string(sheet.relationship_id) || !fields.wide_string(sheet.name))
            return std::unexpected("a sheet record of the workbook is cut short");
        sheets.push_back(std::move(sheet));
    }
    return sheets;
}

Result<std::vector<std::string>> read_xlsb_shared_strings(std::string_view bytes)
{
    std::vector<std::string> strings;
    std::size_t position = 0;
    XlsbRecord record;
    for (;;) {
        auto const next = next_xlsb_record(bytes, position, record);
        if (next == XlsbNext::End)
            break;
        if (next == XlsbNext::Broken)
            return std::unexpected(std::string(kXlsbBrokenStream));
        if (record.type != kXlsbSharedStringItem)
            continue;
        // Flags (rich text, phonetic text) and then the plain text; the
        // runs and phonetic parts that follow only format it.
        XlsbFieldReader fields(record.body);
        std::string text;
        if (!fields.skip(1) || !fields.wide_string(text))
            return std::unexpected("a shared string record is cut short");
        // Empty strings are added too: cells name a string by its place in this list, and leaving
        // one out would shift all those after it.
        strings.push_back(std::move(text));
    }
    return strings;
}

Result<SheetCells> read_xlsb_sheet(std::string_view bytes, std::vector<std::string> const& shared_strings)
{
    SheetCellsBuilder builder;
    // A cell record holds no row of its own; it belongs to the last row record before it, or to
    // row 0 if none has come yet.
    std::uint32_t row = 0;
    std::size_t position = 0;
    XlsbRecord record;
    for (;;) {
        auto const next = next_xlsb_record(bytes, position, record);
        if (next == XlsbNext::End)
            break;
        if (next == XlsbNext::Broken)
            return std::unexpected(std::string(kXlsbBrokenStream));
        XlsbFieldReader fields(record.body);
        if (record.type == kXlsbRowHeader) {
            if (!fields.u32(row))
                return std::unexpected("a row record is cut short");
            continue;
        }
        // Passing over other types here matters, as their bodies need not start with a column and
        // could fail the check below.
        if (record.type < kXlsbCellBlank || (record.type > kXlsbFormulaError && record.type != kXlsbCellRichString))
            continue;
        // Every cell starts with its column and four bytes of style and flags.
        std::uint32_t column = 0;
        if (!fields.u32(column) || !fields.skip(4))
            return std::unexpected("a cell record is cut short");
        std::string text;
        bool ok = true;
        switch (record.type) {
        case kXlsbCellBlank:
            continue;
        case kXlsbCellRk: {
            std::uint32_t rk = 0;
            ok = fields.u32(rk);
            // If the field was cut short this formats a zero, but the text is dropped at the check
            // after the switch.
            text = display_number(xlsb_rk_number(rk));
            break;
        }
        case kXlsbCellError:
        case kXlsbFormulaError: {
            std::uint8_t code = 0;
            ok = fields.u8(code);
            text = sheet_error_text(code);
            // A code without a known text leaves out just this cell, while a missing code fails
            // the sheet.
            if (ok && text.empty())
                continue;
            break;
        }
        case kXlsbCellBool:
        case kXlsbFormulaBool: {
            std::uint8_t value = 0;
            ok = fields.u8(value);
            text = value ? "true" : "false";
            break;
        }
        case kXlsbCellReal:
        case kXlsbFormulaNumber: {
            double value = 0;
            ok = fields.f64(value);
            text = display_number(value);
            break;
        }
        case kXlsbCellString:
        case kXlsbFormulaString:
            ok = fields.wide_string(text);
            break;
        case kXlsbCellRichString:
            // The one extra byte before the text is what sets this apart from the plain string
            // cells.
            ok = fields.skip(1) && fields.wide_string(text);
            break;
        case kXlsbCellSharedString: {
            std::uint32_t index = 0;
            ok = fields.u32(index);
            // An index past the table is a cell without a readable value.
            if (ok && index >= shared_strings.size())
                continue;
            if (ok)
                text = shared_strings[index];
            break;
        }
        default:
            continue;
        }
        // One check serves all the cases above; it must come before add, so that a text made from
        // a missing field never reaches the builder.
        if (!ok)
            return std::unexpected("a cell record is cut short");
        // This leaves the loop over the records, not a switch; the builder remembers that a limit
        // was passed, and finish returns that as the error.
        if (!builder.add(row, column, std::move(text)))
            break;
    }
    return builder.finish();
}

} // namespace quorval::doctext
