/*
 * Checks the text and cell ranges read from xlsx, xlsm, xlsb, xls and ods workbooks, most of them
 * built in memory. Small functions produce XML fragments or little-endian records, larger ones
 * join these into a zip archive or an OLE2 compound file, and the tests write the bytes to a
 * temporary file and read it back. The expected text has one shape throughout: the sheet's name, a
 * line per row with tabs between cells, then an empty line. Other tests go below that level, to
 * number formatting, the xlsb record reader and the child process that reads xls files.
 */
#include "doctext/spreadsheet.h"

#include "doctext/sheet_readers.h"
#include "doctext/xlsb_records.h"
#include "doctext/zip_maker.h"
#include "support/shared_fixtures.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace quorval;
using namespace quorval::doctext;
namespace fs = std::filesystem;

namespace {

fs::path sheet_fixture(std::string_view name)
{
    return test::shared_fixture("fixtures/office") / name;
}

// The unnamed stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before a caller opens it for reading.
void write_sheet_file(fs::path const& path, std::string const& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Text of a workbook written to a file with the given extension.
Result<std::string> sheet_text_of(test::TempFolder const& folder, std::string const& extension, std::string const& bytes)
{
    auto const path = folder / ("book." + extension);
    write_sheet_file(path, bytes);
    return spreadsheet_text(path, extension);
}

// The Relationships element is left open here; callers append their entries and the closing tag.
constexpr std::string_view kSheetRelsHead = R"(<?xml version="1.0" encoding="UTF-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";

std::string xlsx_relationship(std::string_view id, std::string_view type, std::string_view target)
{
    return std::string("<Relationship Id=\"") + std::string(id)
        + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/" + std::string(type)
        + "\" Target=\"" + std::string(target) + "\"/>";
}

// The declared dimension is A1:Z99 whatever the rows hold. The tests expect ranges that follow the
// cells instead, such as B2 to E7, so a reader that trusted this element would fail them.
std::string xlsx_sheet_xml(std::string_view rows)
{
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><dimension ref="A1:Z99"/><sheetData>)")
        + std::string(rows) + "</sheetData></worksheet>";
}

// A workbook whose sheet list names the sheets in another order than the
// archive holds their parts, with a sheet whose part is missing and one whose
// XML is broken.
std::string make_test_xlsx()
{
    std::string const workbook = R"(<?xml version="1.0" encoding="UTF-8"?>
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">
<sheets><sheet name="Numbers" sheetId="1" r:id="rId2"/><sheet name="Gone" sheetId="2" r:id="rId3"/>
<sheet name="Text" sheetId="3" r:id="rId1"/><sheet name="Broken" sheetId="4" r:id="rId4"/></sheets></workbook>)";
    // The targets come in three forms: relative to xl/, absolute from the root of the package, and
    // with dot segments to resolve. The shared strings have to be found through their
    // relationship, since the part is called strings.xml. No part exists for rId3, which makes
    // "Gone" fail.
    std::string const rels = std::string(kSheetRelsHead) + xlsx_relationship("rId1", "worksheet", "worksheets/sheet1.xml")
        + xlsx_relationship("rId2", "worksheet", "/xl/worksheets/sheet2.xml")
        + xlsx_relationship("rId3", "worksheet", "worksheets/sheet3.xml")
        + xlsx_relationship("rId4", "worksheet", "./worksheets/../worksheets/sheet4.xml")
        + xlsx_relationship("rId5", "sharedStrings", "strings.xml") + "</Relationships>";
    // Cells refer to these items by index from zero. Item 1 joins its two runs into "Bold and
    // plain" and must leave out the phonetic text. Items 2 and 3 are nothing but white space, so
    // cells that use them add nothing visible to a row.
    std::string const strings = R"(<?xml version="1.0" encoding="UTF-8"?>
<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="4" uniqueCount="4">
<si><t>plain</t></si>
<si><r><rPr><b/></rPr><t>Bold</t></r><r><t xml:space="preserve"> and plain</t></r><rPh sb="0" eb="1"><t>PHONETIC</t></rPh></si>
<si><t> </t></si>
<si><t xml:space="preserve">  </t></si></sst>)";
    // The used range starts at column B; D is its third column.
    std::string const numbers = xlsx_sheet_xml(R"(
<row r="2"><c r="B2"><v>1</v></c><c r="C2"><v>1.5</v></c><c r="D2"><v>0.1</v></c></row>
<row r="3"><c r="B3"><v>1E+21</v></c><c r="C3"><v>-2.5</v></c><c r="D3" t="b"><v>1</v></c><c r="E3" t="e"><v>#DIV/0!</v></c></row>
<row r="4"><c r="B4" t="str"><f>UPPER("calc")</f><v>CALC</v></c><c r="C4" s="1"/><c r="D4"><f>1+1</f></c></row>
<row r="5"><c r="D5" t="inlineStr"><is><t>third</t></is></c></row>
<row r="6"><c r="B6" t="s"><v>2</v></c></row>
<row r="7"><c r="B7" t="inlineStr"><is><r><t>x</t></r></is></c><c r="C7" t="s"><v>3</v></c></row>
<row r="8"><c r="C8" t="s"><v>99</v></c></row>)");
    // Rows and cells without references follow the ones before them.
    std::string const text = xlsx_sheet_xml(R"(
<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>
<row><c><v>5</v></c><c t="s"><v>0</v></c></row>)");
    // The part for "Text" comes before the one for "Numbers", the reverse of the workbook's list.
    // In sheet4.xml the c element is never closed, which breaks the XML of "Broken".
    return test::make_zip({
        { .name = "[Content_Types].xml", .content = "<Types/>" },
        { .name = "xl/workbook.xml", .content = workbook },
        { .name = "xl/_rels/workbook.xml.rels", .content = rels },
        { .name = "xl/strings.xml", .content = strings },
        { .name = "xl/worksheets/sheet1.xml", .content = text },
        { .name = "xl/worksheets/sheet2.xml", .content = numbers },
        { .name = "xl/worksheets/sheet4.xml", .content = xlsx_sheet_xml("<row r=\"1\"><c r=\"A1\"><v>1</v></row>") },
    });
}

TEST(SpreadsheetText, XlsxSheetsInWorkbookOrderWithTheirRows)
{
    test::TempFolder folder("sheets");
    auto const text = sheet_text_of(folder, "xlsx", make_test_xlsx());
    ASSERT_TRUE(text.has_value()) << text.error();
    // Row 5 has its value in column D, two columns after the first used one, hence the two tabs.
    // Row 6 holds a single space and row 8 an index past the string table, so neither gives a
    // line. "Gone" and "Broken" leave no trace, not even their names.
    EXPECT_EQ(*text,
        "Numbers\n"
        "1\t1.5\t0.1\n"
        "1e+21\t-2.5\ttrue\t#DIV/0!\n"
        "CALC\n"
        "\t\tthird\n"
        "x\n"
        "\n"
        "Text\n"
        "plain\tBold and plain\n"
        "5\tplain\n"
        "\n");
    // The same workbook as .xlsm.
    EXPECT_EQ(sheet_text_of(folder, "xlsm", make_test_xlsx()), text);
}

TEST(SpreadsheetText, XlsxUsedRangeSpansFirstToLastValue)
{
    test::TempFolder folder("sheets");
    auto const path = folder / "book.xlsx";
    write_sheet_file(path, make_test_xlsx());
    auto workbook = open_workbook(path, "xlsx");
    ASSERT_TRUE(workbook.has_value()) << workbook.error();
    EXPECT_EQ((*workbook)->sheet_names(), (std::vector<std::string> { "Numbers", "Gone", "Text", "Broken" }));
    auto const range = (*workbook)->used_range("Numbers");
    ASSERT_TRUE(range.has_value()) << range.error();
    // Rows 2 to 7 (the shared string past the table in row 8 is no value),
    // columns B to E.
    ASSERT_EQ(range->rows.size(), 6u);
    // Rows are padded to the full width of the range: row 2 ends at column D but still has an
    // empty fourth cell for E.
    for (auto const& row : range->rows)
        EXPECT_EQ(row.size(), 4u);
    EXPECT_EQ(range->rows[0], (std::vector<std::string> { "1", "1.5", "0.1", "" }));
    EXPECT_EQ(range->rows[3], (std::vector<std::string> { "", "", "third", "" }));
    // Three causes: a missing part, broken XML and an unknown name. The workbook opened all the
    // same and still lists the first two, so a bad sheet costs that sheet alone.
    EXPECT_FALSE((*workbook)->used_range("Gone").has_value());
    EXPECT_FALSE((*workbook)->used_range("Broken").has_value());
    EXPECT_FALSE((*workbook)->used_range("Nowhere").has_value());
}

TEST(DisplayNumber, ShortestFormThatReadsBack)
{
    struct Case {
        double value;
        std::string_view want;
    };
    // Negative zero loses its sign. The sum 0.1 + 0.2 is not the double nearest to 0.3, so it
    // takes 17 significant digits to read back as the same value, while 1.0 / 3 needs 16. Large
    // powers of ten switch to the exponent form.
    Case const cases[] = {
        { 1, "1" },
        { 1.5, "1.5" },
        { 0.1, "0.1" },
        { 1e21, "1e+21" },
        { -2.5, "-2.5" },
        { -0.0, "0" },
        { 123456789, "123456789" },
        { 1.0 / 3, "0.3333333333333333" },
        { 0.1 + 0.2, "0.30000000000000004" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(display_number(c.value), c.want);
    }
}

// The rows of a sheet built cell by cell, as the text puts them.
class SheetCellsWorkbook final : public Workbook {
public:
    std::vector<std::string> sheet_names() const override { return { "S" }; }
    Result<SheetRange> used_range(std::string_view) const override
    {
        // The third row is white space throughout and vanishes. In the last one, the no-break
        // space after "b" is trimmed because it ends the line, but the space after "a" stays
        // because a tab and another value follow it.
        return SheetRange { .rows = { { "", "", "c" }, { "a", "", "" }, { " ", "\t", "" }, { "a ", "b\u00a0", "" } } };
    }
};

TEST(SpreadsheetText, RowsFromADenseRange)
{
    // A workbook that only knows its dense range gets the same text rules:
    // the third-column row, no trailing tabs or white space, blank rows gone.
    EXPECT_EQ(workbook_text(SheetCellsWorkbook()), "S\n\t\tc\na\na \tb\n\n");
}

TEST(SpreadsheetText, BrokenWorkbooksFailToOpen)
{
    test::TempFolder folder("sheets");
    struct Case {
        std::string extension;
        std::string bytes;
        std::string_view want; // Empty: any cause after the context.
    };
    // In the damaged xlsb case the bytes 9C 01 give record type 0x9C and 7F announces a body of
    // 127 bytes, but the stream ends there. The workbook part exists in that case, so the failure
    // comes from its records and not from a missing part.
    Case const cases[] = {
        { "xlsx", "not a zip archive", "" },
        { "xlsx", test::make_zip({ { .name = "xl/other.xml", .content = "<a/>" } }),
            "open spreadsheet: the workbook has no part \"xl/workbook.xml\"" },
        { "xlsx", test::make_zip({ { .name = "xl/workbook.xml", .content = "<workbook><sheets>" } }),
            "open spreadsheet: part \"xl/workbook.xml\" is not well-formed XML" },
        { "xlsb", test::make_zip({ { .name = "xl/workbook.xml", .content = "<workbook/>" } }),
            "open spreadsheet: the workbook has no part \"xl/workbook.bin\"" },
        { "xlsb", test::make_zip({ { .name = "xl/workbook.bin", .content = "\x9c\x01\x7f" } }),
            "open spreadsheet: the record stream is damaged" },
        { "ods", test::make_zip({ { .name = "mimetype", .content = "application/vnd.oasis.opendocument.spreadsheet" } }),
            "open spreadsheet: the workbook has no part \"content.xml\"" },
        { "xls", "not an OLE2 file at all, just some text that is long enough to be read", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.extension + " " + std::string(c.want));
        auto const text = sheet_text_of(folder, c.extension, c.bytes);
        ASSERT_FALSE(text.has_value()) << *text;
        // Here the cause is worded below the context, so the test asks just for the prefix and
        // some text after it.
        if (c.want.empty()) {
            EXPECT_TRUE(text.error().starts_with("open spreadsheet: ")) << text.error();
            EXPECT_GT(text.error().size(), std::string_view("open spreadsheet: ").size());
        } else {
            EXPECT_EQ(text.error(), c.want);
        }
    }
    auto const missing = spreadsheet_text(folder / "missing.xls", "xls");
    ASSERT_FALSE(missing.has_value());
    // The reader opens the file itself before FreeXL is started on it.
    EXPECT_EQ(missing.error(), "open spreadsheet: No such file or directory (os error 2)");
    auto const missing_zip = spreadsheet_text(folder / "missing.ods", "ods");
    ASSERT_FALSE(missing_zip.has_value());
    EXPECT_TRUE(missing_zip.error().starts_with("open spreadsheet: ")) << missing_zip.error();
}

// The binary form, written record by record.
std::string xlsb_record(std::uint32_t type, std::string const& body = {})
{
    std::string out;
    // Types below 0x80 take one byte. Larger ones put their low seven bits first with the top bit
    // set, then the rest: 0x9C becomes 9C 01. Two bytes are the limit here, so a type has to stay
    // below 0x4000.
    if (type < 0x80) {
        out += static_cast<char>(type);
    } else {
        out += static_cast<char>((type & 0x7F) | 0x80);
        out += static_cast<char>(type >> 7);
    }
    // The size goes out seven bits at a time, lowest first, with the top bit set while more
    // follows: 200 becomes C8 01. The loop tests at its end so that an empty body still writes its
    // one zero byte.
    std::size_t size = body.size();
    do {
        auto byte = static_cast<std::uint8_t>(size & 0x7F);
        size >>= 7;
        if (size != 0)
            byte |= 0x80;
        out += static_cast<char>(byte);
    } while (size != 0);
    return out + body;
}

// Shifting fixes the order at lowest byte first, whatever the byte order of the host.
std::string xlsb_u32(std::uint32_t value)
{
    std::string out;
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

std::string xlsb_f64(double value)
{
    auto const bits = std::bit_cast<std::uint64_t>(value);
    return xlsb_u32(static_cast<std::uint32_t>(bits)) + xlsb_u32(static_cast<std::uint32_t>(bits >> 32));
}

// The length counts UTF-16 units, not bytes or characters, so the U+1F600 in a sheet name below
// counts as two.
std::string xlsb_wide(std::u16string_view text)
{
    std::string out = xlsb_u32(static_cast<std::uint32_t>(text.size()));
    for (char16_t unit : text) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
    }
    return out;
}

std::string xlsb_cell(std::uint32_t type, std::uint32_t column, std::string const& value)
{
    return xlsb_record(type, xlsb_u32(column) + xlsb_u32(0) + value);
}

// Cells carry a column but no row number; they belong to the row record before them, so this has
// to be written first.
std::string xlsb_row(std::uint32_t row)
{
    return xlsb_record(0x0000, xlsb_u32(row) + std::string(13, '\0'));
}

std::string xlsb_bundle_sheet(std::u16string_view relationship, std::u16string_view name)
{
    return xlsb_record(0x009C, xlsb_u32(0) + xlsb_u32(1) + xlsb_wide(relationship) + xlsb_wide(name));
}

std::string make_test_xlsb()
{
    // "Missing" names rId9, which the relationships do not define, whereas "Gone" in the xlsx
    // workbook has a relationship but no part. Both are expected to be left out. The last name
    // tests a surrogate pair.
    std::string const workbook = xlsb_record(0x0083) + xlsb_record(0x008F) + xlsb_bundle_sheet(u"rId2", u"Data")
        + xlsb_bundle_sheet(u"rId9", u"Missing") + xlsb_bundle_sheet(u"rId1", u"Other \u00e9\U0001F600")
        + xlsb_record(0x0090) + xlsb_record(0x0084);
    std::string const rels = std::string(kSheetRelsHead) + xlsx_relationship("rId1", "worksheet", "worksheets/sheet1.bin")
        + xlsx_relationship("rId2", "worksheet", "worksheets/sheet2.bin")
        + xlsx_relationship("rId3", "sharedStrings", "sharedStrings.bin") + "</Relationships>";
    // A plain item, and a rich one whose runs follow its text.
    std::string const strings = xlsb_record(0x009F, xlsb_u32(2) + xlsb_u32(2))
        + xlsb_record(0x0013, std::string(1, '\0') + xlsb_wide(u"shared"))
        + xlsb_record(0x0013, std::string(1, '\1') + xlsb_wide(u"rich") + xlsb_u32(1) + xlsb_u32(0))
        + xlsb_record(0x00A0);
    // In an RK value bit 1 marks an integer and bit 0 a division by 100; the other 30 bits are the
    // value. So (150 << 2) | 3 reads as 150 / 100 = 1.5. With both bits clear they are the top of
    // a double, and 0x3FE00000 gives 0.5. Row 2 has a blank and a string index past the two-item
    // table, so it yields no line. In row 4 the cell of two spaces is trimmed, which leaves
    // "false".
    std::string const data = xlsb_record(0x0081) + xlsb_record(0x0091) + xlsb_row(0)
        + xlsb_cell(0x02, 0, xlsb_u32((1u << 2) | 2u)) // RK integer 1
        + xlsb_cell(0x05, 1, xlsb_f64(1.5)) + xlsb_cell(0x07, 2, xlsb_u32(0)) + xlsb_cell(0x04, 3, std::string(1, '\1'))
        + xlsb_row(1) + xlsb_cell(0x03, 0, std::string(1, '\x07'))
        + xlsb_cell(0x06, 1, xlsb_wide(u"inline"))
        + xlsb_cell(0x09, 2, xlsb_f64(0.1) + std::string(2, '\0') + xlsb_u32(0)) // formula: cached 0.1
        + xlsb_cell(0x08, 3, xlsb_wide(u"calc") + std::string(2, '\0') + xlsb_u32(0))
        + xlsb_cell(0x02, 4, xlsb_u32(0x3FE00000u)) // RK float 0.5
        + xlsb_cell(0x02, 5, xlsb_u32((150u << 2) | 3u)) // RK integer 150 / 100
        + xlsb_row(2) + xlsb_cell(0x01, 0, {}) + xlsb_cell(0x07, 1, xlsb_u32(7)) // blank; string past the table
        + xlsb_row(3) + xlsb_cell(0x01, 0, {}) + xlsb_cell(0x06, 2, xlsb_wide(u"third"))
        + xlsb_row(4) + xlsb_cell(0x0A, 0, std::string(1, '\0')) + xlsb_cell(0x06, 1, xlsb_wide(u"  "))
        + xlsb_record(0x0092) + xlsb_record(0x0082);
    // This sheet is just a row and its cells, without the enclosing records that the other one
    // has, and it must still be read.
    std::string const other = xlsb_row(0) + xlsb_cell(0x07, 0, xlsb_u32(1)) + xlsb_cell(0x3E, 1,
        std::string(1, '\0') + xlsb_wide(u"rich cell"));
    return test::make_zip({
        { .name = "xl/workbook.bin", .content = workbook },
        { .name = "xl/_rels/workbook.bin.rels", .content = rels },
        { .name = "xl/sharedStrings.bin", .content = strings },
        { .name = "xl/worksheets/sheet1.bin", .content = other },
        { .name = "xl/worksheets/sheet2.bin", .content = data },
    });
}

TEST(SpreadsheetText, XlsbCellKindsFromTheRecordStream)
{
    test::TempFolder folder("sheets");
    auto const text = sheet_text_of(folder, "xlsb", make_test_xlsb());
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text,
        "Data\n"
        "1\t1.5\tshared\ttrue\n"
        "#DIV/0!\tinline\t0.1\tcalc\t0.5\t1.5\n"
        "\t\tthird\n"
        "false\n"
        "\n"
        "Other \u00e9\U0001F600\n"
        "rich\trich cell\n"
        "\n");
}

TEST(XlsbRecords, HeadersOfOneAndTwoBytesAndCutStreams)
{
    // The first record takes 4 bytes: type, size and two of body. The second takes 204: two for
    // the type, two for the size and 200 of body. Both header forms are thus read in one pass,
    // with position carried from call to call.
    std::string const stream = xlsb_record(0x13, "ab") + xlsb_record(0x9C, std::string(200, 'x'));
    std::size_t position = 0;
    XlsbRecord record;
    ASSERT_EQ(next_xlsb_record(stream, position, record), XlsbNext::Record);
    EXPECT_EQ(record.type, 0x13u);
    EXPECT_EQ(record.body, "ab");
    ASSERT_EQ(next_xlsb_record(stream, position, record), XlsbNext::Record);
    EXPECT_EQ(record.type, 0x9Cu);
    EXPECT_EQ(record.body.size(), 200u);
    EXPECT_EQ(next_xlsb_record(stream, position, record), XlsbNext::End);

    // Each cut of the stream inside a record is a broken stream, never a
    // read past its end.
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        if (cut == 4)
            continue; // The first record ends here.
        std::string_view const part(stream.data(), cut);
        position = 0;
        XlsbNext next = XlsbNext::Record;
        // For cuts of 1 to 3 the first call already fails. Beyond 4 the first record is read whole
        // and the second call has to report the break.
        while (next == XlsbNext::Record)
            next = next_xlsb_record(part, position, record);
        EXPECT_EQ(next, XlsbNext::Broken) << cut;
    }
    // The first body has three bytes where a double needs eight; the second announces 1000
    // characters and holds none. Both records are whole, so the readers themselves must check the
    // bodies.
    EXPECT_FALSE(read_xlsb_sheet(xlsb_row(0) + xlsb_record(0x05, xlsb_u32(0) + xlsb_u32(0) + "abc"), {}).has_value());
    EXPECT_FALSE(read_xlsb_shared_strings(xlsb_record(0x13, std::string(1, '\0') + xlsb_u32(1000))).has_value());
}

// An old binary workbook (BIFF8 in an OLE2 compound file), the smallest
// that FreeXL reads: a workbook stream of globals (code page, two cell
// formats of which the second is a date, the sheet list and the shared
// strings) and one substream per sheet.
std::string xls_u16(std::uint16_t value)
{
    return std::string { static_cast<char>(value & 0xFF), static_cast<char>(value >> 8) };
}

std::string xls_record(std::uint16_t type, std::string const& body = {})
{
    // The size field has 16 bits, so a body must stay below 65,536 bytes; the largest one here is
    // the 4200-byte padding.
    return xls_u16(type) + xls_u16(static_cast<std::uint16_t>(body.size())) + body;
}

std::string xls_bof(std::uint16_t kind)
{
    return xls_record(0x0809, xls_u16(0x0600) + xls_u16(kind) + xls_u16(0x0DBB) + xls_u16(0x07CC) + xlsb_u32(0)
            + xlsb_u32(6));
}

// The format is an index into the 0x00E0 records of the globals, in the order written there: 0 is
// general, 1 the date.
std::string xls_cell_head(std::uint16_t row, std::uint16_t column, std::uint16_t format)
{
    return xls_u16(row) + xls_u16(column) + xls_u16(format);
}

std::string xls_workbook_stream()
{
    std::string const xf_general = xls_u16(0) + xls_u16(0) + std::string(16, '\0');
    std::string const xf_date = xls_u16(0) + xls_u16(14) + std::string(16, '\0');
    // The position is the byte offset of the sheet's substream from the start of the workbook
    // stream. The name's length goes into one byte, so names must stay below 256 characters; the
    // zero after it marks 8-bit characters.
    auto const bound_sheet = [](std::uint32_t position, std::string const& name) {
        return xls_record(0x0085, xlsb_u32(position) + std::string(2, '\0') + static_cast<char>(name.size()) + '\0' + name);
    };
    std::string const strings = xls_record(0x00FC, xlsb_u32(2) + xlsb_u32(2) + xls_u16(5) + '\0' + "hello" + xls_u16(3)
            + '\0' + "two");
    // The sheet substreams follow the globals; the padding record keeps the
    // stream past the size below which it would go to the mini stream.
    std::string const first = xls_bof(0x0010) + xls_record(0x0200, xlsb_u32(0) + xlsb_u32(3) + xls_u16(0) + xls_u16(3) + xls_u16(0))
        + xls_record(0x0203, xls_cell_head(0, 0, 0) + xlsb_f64(1.5))
        + xls_record(0x027E, xls_cell_head(0, 1, 0) + xlsb_u32((7u << 2) | 2u))
        + xls_record(0x00FD, xls_cell_head(2, 2, 0) + xlsb_u32(0))
        + xls_record(0x0203, xls_cell_head(1, 0, 1) + xlsb_f64(45000)) + xls_record(0x000A);
    std::string const second = xls_bof(0x0010) + xls_record(0x0200, xlsb_u32(0) + xlsb_u32(1) + xls_u16(0) + xls_u16(1) + xls_u16(0))
        + xls_record(0x00FD, xls_cell_head(0, 0, 0) + xlsb_u32(1)) + xls_record(0x000A);
    // The 0x0022 record holds 0, which selects the 1900 date system. Serial number 45000 is
    // 2023-03-15 under it and would fall about four years later under the 1904 system.
    std::string const head = xls_bof(0x0005) + xls_record(0x0042, xls_u16(1200)) + xls_record(0x0022, xls_u16(0))
        + xls_record(0x00E0, xf_general) + xls_record(0x00E0, xf_date);
    std::string const tail = strings + xls_record(0x005C, std::string(4200, ' ')) + xls_record(0x000A);
    // The sheet list's size does not depend on the positions it holds.
    auto const list_size = bound_sheet(0, "First").size() + bound_sheet(0, "Second").size();
    // These sums have to follow the order in which the return statement joins the pieces. A piece
    // added or moved there without a change here would make the sheet list point into the wrong
    // record.
    auto const first_at = static_cast<std::uint32_t>(head.size() + list_size + tail.size());
    auto const second_at = static_cast<std::uint32_t>(first_at + first.size());
    return head + bound_sheet(first_at, "First") + bound_sheet(second_at, "Second") + tail + first + second;
}

std::string xls_compound_file(std::string stream)
{
    constexpr std::uint32_t kEnd = 0xFFFFFFFEu;
    constexpr std::uint32_t kFree = 0xFFFFFFFFu;
    // Taken before the padding below, because the directory must give the true length of the
    // stream and not the one rounded up to whole sectors.
    auto const size = static_cast<std::uint32_t>(stream.size());
    stream.resize((stream.size() + 511) / 512 * 512, '\0');
    auto const stream_sectors = static_cast<std::uint32_t>(stream.size() / 512);
    // The last field is the first of 109 slots for allocation table sectors and names sector 0.
    // The loop marks the other 108 as free, which brings the header to exactly 512 bytes.
    std::string header = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(16, '\0') + xls_u16(0x3E)
        + xls_u16(3) + xls_u16(0xFFFE) + xls_u16(9) + xls_u16(6) + std::string(6, '\0') + xlsb_u32(0) + xlsb_u32(1)
        + xlsb_u32(1) + xlsb_u32(0) + xlsb_u32(4096) + xlsb_u32(kEnd) + xlsb_u32(0) + xlsb_u32(kEnd) + xlsb_u32(0)
        + xlsb_u32(0);
    for (int i = 1; i < 109; ++i)
        header += xlsb_u32(kFree);
    // Sector 0 holds the allocation table, sector 1 the directory, the
    // stream the sectors after them.
    std::string fat = xlsb_u32(0xFFFFFFFDu) + xlsb_u32(kEnd);
    // Stream sector i sits at file sector 2 + i, so its entry names 3 + i, and the last one ends
    // the chain. The table is one sector of 128 entries with two already used, so the stream may
    // have at most 126 sectors, or 64,512 bytes.
    for (std::uint32_t i = 0; i < stream_sectors; ++i)
        fat += xlsb_u32(i + 1 == stream_sectors ? kEnd : 3 + i);
    while (fat.size() < 512)
        fat += xlsb_u32(kFree);
    // An entry is 128 bytes, so four fill the directory sector. The name field is fixed at 64
    // bytes, and its length is given in bytes with the terminator: "Root Entry" gives 2 * (10 + 1)
    // = 22. An unused entry gives 0.
    auto const entry = [](std::u16string_view name, char type, std::uint32_t child, std::uint32_t start, std::uint32_t length) {
        std::string out;
        for (char16_t c : name)
            out += xls_u16(c);
        out.resize(64, '\0');
        out += xls_u16(name.empty() ? 0 : static_cast<std::uint16_t>(2 * (name.size() + 1)));
        out += type;
        out += '\1';
        out += xlsb_u32(kFree) + xlsb_u32(kFree) + xlsb_u32(child) + std::string(16 + 4 + 16, '\0') + xlsb_u32(start)
            + xlsb_u32(length) + xlsb_u32(0);
        return out;
    };
    // The root points to entry 1 as its child, and the workbook stream starts at sector 2. The two
    // empty entries fill up the sector.
    std::string const directory = entry(u"Root Entry", 5, 1, kEnd, 0) + entry(u"Workbook", 2, kFree, 2, size)
        + entry(u"", 0, kFree, 0, 0) + entry(u"", 0, kFree, 0, 0);
    return header + fat + directory + stream;
}

TEST(SpreadsheetText, XlsThroughFreexl)
{
    test::TempFolder folder("sheets");
    auto const text = sheet_text_of(folder, "xls", xls_compound_file(xls_workbook_stream()));
    ASSERT_TRUE(text.has_value()) << text.error();
    // The stream holds the "hello" cell of row 2 before the date of row 1, but the text comes in
    // row order. The date appears as a day and not as 45000 because its cell uses format 1.
    EXPECT_EQ(*text,
        "First\n"
        "1.5\t7\n"
        "2023-03-15\n"
        "\t\thello\n"
        "\n"
        "Second\n"
        "two\n"
        "\n");
}

std::string sheet_ods_content(std::string_view tables)
{
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet>)")
        + std::string(tables) + "</office:spreadsheet></office:body></office:document-content>";
}

std::string make_test_ods(std::string_view tables)
{
    return test::make_zip({
        { .name = "mimetype", .content = "application/vnd.oasis.opendocument.spreadsheet" },
        { .name = "content.xml", .content = sheet_ods_content(tables) },
    });
}

TEST(SpreadsheetText, OdsRepeatsParagraphsAndStoredValues)
{
    test::TempFolder folder("sheets");
    // Stored values win over the displayed text: 2 and not "2,00", 0.25 and not "25%". The error
    // cell has an empty office:value, so there the paragraph is used. Paragraphs of one cell are
    // joined by a line feed, text:s with a count of 2 gives two spaces, and the annotation is left
    // out. The range starts at column B, so the first value has no tab before it. Repeated empty
    // cells and rows at the edges add nothing, though the last row stands for over a billion
    // cells.
    auto const text = sheet_text_of(folder, "ods", make_test_ods(R"(
<table:table table:name="Repeats"><table:table-column table:number-columns-repeated="5"/>
<table:table-row table:number-rows-repeated="2"><table:table-cell table:number-columns-repeated="2"/><table:table-cell/></table:table-row>
<table:table-row><table:table-cell/><table:table-cell office:value-type="float" office:value="2" table:number-columns-repeated="3"><text:p>2,00</text:p></table:table-cell><table:table-cell table:number-columns-repeated="1000"/></table:table-row>
<table:table-row table:number-rows-repeated="2"><table:table-cell/><table:table-cell office:value-type="string"><text:p>two</text:p><text:p>lines<text:s text:c="2"/><text:span>x</text:span><text:tab/>y</text:p><office:annotation><text:p>a note</text:p></office:annotation></table:table-cell></table:table-row>
<table:table-row><table:covered-table-cell/><table:table-cell office:value-type="boolean" office:boolean-value="true"><text:p>TRUE</text:p></table:table-cell><table:table-cell office:value-type="date" office:date-value="2024-03-01"><text:p>01/03/24</text:p></table:table-cell><table:table-cell office:value-type="percentage" office:value="0.25"><text:p>25%</text:p></table:table-cell></table:table-row>
<table:table-row><table:table-cell/><table:table-cell/><table:table-cell/><table:table-cell office:value-type="float" office:value="" calcext:value-type="error" xmlns:calcext="urn:x"><text:p>#DIV/0!</text:p></table:table-cell></table:table-row>
<table:table-row table:number-rows-repeated="1048000"><table:table-cell table:number-columns-repeated="1024"/></table:table-row>
</table:table>
<table:table table:name="Second"><table:table-row><table:table-cell><text:p>only</text:p></table:table-cell></table:table-row></table:table>)"));
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text,
        "Repeats\n"
        "2\t2\t2\n"
        "two\nlines  x\ty\n"
        "two\nlines  x\ty\n"
        "true\t2024-03-01\t0.25\n"
        "\t\t#DIV/0!\n"
        "\n"
        "Second\n"
        "only\n"
        "\n");
}

TEST(SpreadsheetText, OdsHostileRepeatsAreCapped)
{
    test::TempFolder folder("sheets");
    auto const started = std::chrono::steady_clock::now();
    // Billions of cells with a value cannot be kept: that sheet is skipped.
    // A row repeated to the column limit is cut there.
    auto const text = sheet_text_of(folder, "ods", make_test_ods(R"(
<table:table table:name="Huge"><table:table-row table:number-rows-repeated="4000000000"><table:table-cell office:value-type="float" office:value="1" table:number-columns-repeated="4000000000"/></table:table-row></table:table>
<table:table table:name="Wide"><table:table-row><table:table-cell office:value-type="string" office:string-value="w" table:number-columns-repeated="99999999999999999999999"/></table:table-row>
<table:table-row table:number-rows-repeated="18446744073709551615"/><table:table-row><table:table-cell><text:p>never</text:p></table:table-cell></table:table-row></table:table>
<table:table table:name="After"><table:table-row><table:table-cell><text:p>a<text:s text:c="4000000000"/>b</text:p></table:table-cell></table:table-row></table:table>)"));
    ASSERT_TRUE(text.has_value()) << text.error();
    // The repeat count of the "w" cell does not fit in 64 bits, so it has to be capped rather than
    // wrap around; the row ends up with exactly kMaxSheetColumns cells.
    std::string wide_row = "w";
    for (std::uint32_t i = 1; i < kMaxSheetColumns; ++i)
        wide_row += "\tw";
    // "Huge" is missing altogether, name included. In "Wide" the text "never" is absent because
    // the row before it repeats 2^64 - 1 times. The four billion spaces in "After" are cut to
    // 1024, and the "b" behind them is kept.
    EXPECT_EQ(*text, "Wide\n" + wide_row + "\n\nAfter\na" + std::string(1024, ' ') + "b\n\n");
    // A reader that stepped through the repeats one by one could give the right text and still
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(SpreadsheetText, GenuineWorkbooks)
{
    struct Case {
        std::string_view file;
        std::string_view extension;
        std::string_view want;
    };
    // Sheet2 and Sheet3 of the second file are empty but readable, so they keep their name and
    // empty line, unlike sheets that fail.
    Case const cases[] = {
        { "xlsx_shp-embedded-xlsx.xlsx", "xlsx", "Sheet1\n1\n2\n3\n\n" },
        { "ods_pythagoras.ods", "ods", "Sheet1\n3\n4\n5\n7\n\nSheet2\n\nSheet3\n\n" },
        { "ods_chinese_spreadsheet.ods", "ods", "\u5de5\u4f5c\u88681\ntest\ttest\ttest\n\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        auto const path = sheet_fixture(c.file);
        QV_NEED_SHARED_FIXTURE(path);
        auto const text = spreadsheet_text(path, c.extension);
        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_EQ(*text, c.want);
    }
}

} // namespace

// The child's own ends, as the options let a test bring them about.
static void xls_child_faults()
{
    ::raise(SIGSEGV);
}

// pause returns once a signal handler has run, so the loop keeps the child waiting until it is
// killed.
static void xls_child_hangs()
{
    for (;;)
        ::pause();
}

TEST(XlsReader, AChildThatDiesOrHangsIsARefusalOfThatWorkbookAlone)
{
    test::TempFolder folder("sheets");
    auto const path = folder / "book.xls";
    std::ofstream(path, std::ios::binary) << "\xD0\xCF\x11\xE0 not much of a workbook";
    struct Case {
        char const* name;
        XlsReaderOptions options;
        std::string_view want;
    };
    // The first case keeps the default time limit, since its child ends at once; signal 11 is
    // SIGSEGV. The second cuts the limit to 200 milliseconds, so the test does not have to sit
    // through the default one.
    Case const cases[] = {
        { "faults", { .prepare_child = xls_child_faults }, "the workbook is damaged: its reader stopped on signal 11" },
        { "hangs", { .prepare_child = xls_child_hangs, .time_limit = std::chrono::milliseconds(200) },
            "reading the workbook took too long" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Calling the opener directly gives the bare cause, without the "open spreadsheet: " that
        // spreadsheet_text puts before it. The signal hits the child, so this process goes on to
        // the next case.
        auto const workbook = open_xls_workbook(path, c.options);
        ASSERT_FALSE(workbook.has_value());
        EXPECT_EQ(workbook.error(), c.want);
    }
}
