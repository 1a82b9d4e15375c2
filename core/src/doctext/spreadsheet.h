// Spreadsheet workbooks as text: .xlsx and .xlsm (Office Open XML), .xlsb
// (its binary form), .ods (OpenDocument) and .xls (the old binary format,
// through FreeXL). Cells come back as the text a reader would see.
#pragma once

#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::doctext {

/// A sheet's used range, the rectangle from its first to its last used row
/// and column: one entry per row, each as wide as the range, an empty cell
/// as an empty text.
struct SheetRange {
    std::vector<std::vector<std::string>> rows;
};

/// One cell that holds a value, with its zero-based position in the sheet.
struct SheetCell {
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    std::string text;
};

/// The cells of a sheet that hold a value, sorted by row and then column,
/// one per position. Unlike SheetRange it costs nothing for the empty cells
/// between far-apart values, so a hostile sheet cannot make it huge.
struct SheetCells {
    std::vector<SheetCell> cells;
};

/// At most this many cells with a value are kept of one sheet, and at most
/// kMaxSheetTextBytes of their texts; a larger sheet cannot be read.
inline constexpr std::size_t kMaxSheetCells = std::size_t { 1 } << 23;
inline constexpr std::size_t kMaxSheetTextBytes = std::size_t { 256 } << 20;
/// Rows and columns past these (the limits of the common spreadsheet
/// programs) are left out.
inline constexpr std::uint32_t kMaxSheetRows = 1u << 20;
inline constexpr std::uint32_t kMaxSheetColumns = 1u << 14;

class Workbook {
public:
    virtual ~Workbook() = default;
    /// Sheet names in workbook order.
    [[nodiscard]] virtual std::vector<std::string> sheet_names() const = 0;
    /// The used range of one sheet; an error when the sheet cannot be read.
    [[nodiscard]] virtual Result<SheetRange> used_range(std::string_view sheet) const = 0;
    /// The cells of one sheet that hold a value; an error when the sheet
    /// cannot be read. By default every cell of used_range, positions relative
    /// to the range; the readers here give it directly.
    [[nodiscard]] virtual Result<SheetCells> sheet_cells(std::string_view sheet) const;
};

/// Opens a workbook by its ASCII-lower-cased extension ("xls", "xlsx",
/// "xlsm", "xlsb", "ods"). The error is the reader's description alone.
[[nodiscard]] Result<std::unique_ptr<Workbook>> open_workbook(std::filesystem::path const& path,
                                                              std::string_view extension);

/// The text of a workbook: for each readable sheet, its name and a line feed,
/// then each row whose cells, joined by tabs, are not blank, with trailing
/// white space removed and a line feed, then one more line feed. A workbook
/// that cannot be opened fails with "open spreadsheet: " and the cause.
[[nodiscard]] Result<std::string> spreadsheet_text(std::filesystem::path const& path, std::string_view extension);

/// The text of an open workbook, as spreadsheet_text gives it.
[[nodiscard]] std::string workbook_text(Workbook const& workbook);

/// The display text of a number: the shortest decimal form that reads back
/// as the same value ("1", "1.5", "0.1", "-2", "1e+21"); negative zero is "0".
[[nodiscard]] std::string display_number(double value);

} // namespace quorval::doctext
