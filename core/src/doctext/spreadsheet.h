// Spreadsheet workbooks as text: .xlsx and .xlsm (Office Open XML), .xlsb
// (its binary form), .ods (OpenDocument) and .xls (the old binary format,
// through FreeXL). Cells come back as the text a reader would see.
#pragma once

#include "base/error.h"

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

class Workbook {
public:
    virtual ~Workbook() = default;
    /// Sheet names in workbook order.
    [[nodiscard]] virtual std::vector<std::string> sheet_names() const = 0;
    /// The used range of one sheet; an error when the sheet cannot be read.
    [[nodiscard]] virtual Result<SheetRange> used_range(std::string_view sheet) const = 0;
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

} // namespace quorval::doctext
