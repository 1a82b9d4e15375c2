// What the workbook readers share, and their entry points by format. Only
// the spreadsheet sources (and the fuzz target, which opens workbooks from
// bytes) include this header.
#pragma once

#include "doctext/spreadsheet.h"
#include "doctext/zip_archive.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorval::doctext {

/// Gathers the cells of one sheet in any order and under caps: cells past
/// kMaxSheetRows or kMaxSheetColumns are dropped; more cells or more text
/// than allowed makes the sheet unreadable.
class SheetCellsBuilder {
public:
    SheetCellsBuilder(std::size_t max_cells = kMaxSheetCells, std::size_t max_text_bytes = kMaxSheetTextBytes)
        : m_max_cells(max_cells)
        , m_max_text_bytes(max_text_bytes)
    {
    }

    /// False once a cap has been passed: further cells are not kept.
    bool add(std::uint64_t row, std::uint64_t column, std::string text);
    [[nodiscard]] bool overflowed() const { return m_overflowed; }
    /// Makes the sheet unreadable, for a reader that met too much before
    /// handing cells over.
    void mark_overflowed() { m_overflowed = true; }
    [[nodiscard]] std::size_t cell_count() const { return m_cells.cells.size(); }
    /// How many more cells fit under the cap.
    [[nodiscard]] std::size_t room() const { return m_max_cells - std::min(m_max_cells, m_cells.cells.size()); }
    [[nodiscard]] std::size_t text_bytes() const { return m_text_bytes; }
    /// The cells sorted by position, the last one written at a position
    /// winning; an error when a cap was passed.
    [[nodiscard]] Result<SheetCells> finish();

private:
    SheetCells m_cells;
    std::size_t m_max_cells;
    std::size_t m_max_text_bytes;
    std::size_t m_text_bytes = 0;
    bool m_overflowed = false;
    bool m_sorted = true;
};

/// A workbook whose readers give cells directly; the dense range is made
/// from them.
class CellWorkbook : public Workbook {
public:
    [[nodiscard]] Result<SheetRange> used_range(std::string_view sheet) const override;
};

/// A sheet read whole when its workbook opened: its cells, or why they
/// cannot be read.
struct StoredSheet {
    std::string name;
    Result<SheetCells> cells;
};

/// A workbook whose sheets were all read when it opened.
class StoredWorkbook final : public CellWorkbook {
public:
    explicit StoredWorkbook(std::vector<StoredSheet> sheets);
    [[nodiscard]] std::vector<std::string> sheet_names() const override;
    /// The first sheet of the name.
    [[nodiscard]] Result<SheetCells> sheet_cells(std::string_view sheet) const override;

private:
    std::vector<StoredSheet> m_sheets;
    std::unordered_map<std::string, std::size_t> m_index;
};

/// The used range of sparse cells; an error when it would be larger than
/// 2^24 cells.
[[nodiscard]] Result<SheetRange> range_of_cells(SheetCells const& cells);

/// The text of an error cell's code in the binary formats ("#DIV/0!"),
/// empty for an unknown code.
[[nodiscard]] std::string_view sheet_error_text(std::uint8_t code);

/// The name after an XML prefix ("x:row" gives "row").
[[nodiscard]] std::string_view xml_local_name(std::string_view name);

/// The XML parts on their own, for the readers' container code and for
/// fuzzing: a worksheet part, a shared strings part, and OpenDocument's
/// content.xml as a whole workbook.
[[nodiscard]] Result<SheetCells> read_xlsx_sheet_xml(std::string_view xml, std::vector<std::string> const& shared_strings);
[[nodiscard]] Result<std::vector<std::string>> read_xlsx_shared_strings_xml(std::string_view xml);
[[nodiscard]] Result<std::unique_ptr<Workbook>> read_ods_content_xml(std::string_view xml);

/// Workbooks in ZIP containers: "xlsx" and "xlsm", "xlsb", "ods".
[[nodiscard]] Result<std::unique_ptr<Workbook>> open_xlsx_workbook(ZipArchive archive);
[[nodiscard]] Result<std::unique_ptr<Workbook>> open_xlsb_workbook(ZipArchive archive);
[[nodiscard]] Result<std::unique_ptr<Workbook>> open_ods_workbook(ZipArchive archive);
/// A ZIP-based workbook by its lower-cased extension.
[[nodiscard]] Result<std::unique_ptr<Workbook>> open_zip_workbook(ZipArchive archive, std::string_view extension);
/// How the .xls reader runs its child. The program keeps the defaults; the
/// fuzz target, whose engine the child inherits, sets them.
struct XlsReaderOptions {
    /// Called first in the child, before FreeXL runs. A fuzzing engine's crash
    /// reporting lives on in the forked child and would report the child's
    /// death on a damaged file as the engine's own crash; the fuzz target drops
    /// it here, so that death stays the refusal it is in the program.
    void (*prepare_child)() = nullptr;
    /// How long the child may take before it is stopped.
    std::chrono::milliseconds time_limit = std::chrono::seconds(60);
};

/// An old binary workbook (.xls) through FreeXL, which reads files only. It
/// runs in a child process: FreeXL reads past its buffers on some damaged
/// files, and such a fault must end the child, never the program. The file is
/// opened here first: what is not a regular file is refused before the child
/// starts, with open_regular_file's error.
[[nodiscard]] Result<std::unique_ptr<Workbook>> open_xls_workbook(std::filesystem::path const& path,
    XlsReaderOptions const& options = {});

} // namespace quorval::doctext
