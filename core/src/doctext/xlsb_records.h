// The record streams of the binary workbook form (.xlsb): the sheet list of
// xl/workbook.bin, the shared strings and the cells of a sheet. Pure byte
// parsing, apart from the ZIP container and the relationship parts that
// sit around it.
#pragma once

#include "base/error.h"
#include "doctext/spreadsheet.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::doctext {

/// One record: its type and its body.
struct XlsbRecord {
    std::uint32_t type = 0;
    std::string_view body;
};

enum class XlsbNext { Record, End, Broken };

/// Reads the record at `position` and moves past it. End at the end of the
/// bytes; Broken when a header is malformed or a body runs past the end.
[[nodiscard]] XlsbNext next_xlsb_record(std::string_view bytes, std::size_t& position, XlsbRecord& record);

/// A sheet of the workbook part: its name and the relationship id of its part.
struct XlsbSheetEntry {
    std::string name;
    std::string relationship_id;
};

/// The sheets of xl/workbook.bin in workbook order.
[[nodiscard]] Result<std::vector<XlsbSheetEntry>> read_xlsb_sheet_list(std::string_view bytes);
/// The shared strings of xl/sharedStrings.bin, in order (rich text as its plain text).
[[nodiscard]] Result<std::vector<std::string>> read_xlsb_shared_strings(std::string_view bytes);
/// The cells with a value of one sheet part; formula cells give their cached value.
[[nodiscard]] Result<SheetCells> read_xlsb_sheet(std::string_view bytes, std::vector<std::string> const& shared_strings);

} // namespace quorval::doctext
