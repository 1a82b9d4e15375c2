/*
 * Opens workbooks by extension and turns their sheets into plain text, from sparse lists of cells.
 * SheetCellsBuilder gathers cells while a sheet is read, within limits, and its finish hands them
 * over sorted and one per position; range_of_cells and the text writer build on that order.
 * StoredWorkbook keeps sheets that were already read and looks them up by name. spreadsheet_text
 * runs the whole path: open_workbook picks the reader, then workbook_text walks the sheets in
 * order and skips those that cannot be read.
 */
#include "doctext/spreadsheet.h"

#include "base/utf8.h"
#include "doctext/sheet_readers.h"
#include "doctext/zip_archive.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <tuple>
#include <utility>

namespace quorval::doctext {

// A dense range of more cells than this is refused: each empty cell still
// costs a string, and one far-away value would otherwise make gigabytes.
static constexpr std::size_t kMaxSpreadsheetRangeCells = std::size_t { 1 } << 24;

// False means a limit was passed and reading may stop: the state sticks, later calls fail too, and
// finish then returns the error. A caller therefore only has to leave its loop and call finish.
bool SheetCellsBuilder::add(std::uint64_t row, std::uint64_t column, std::string text)
{
    if (m_overflowed)
        return false;
    // A cell outside the sheet limits is dropped but counts as success, so one stray position does
    // not end the reading or use up the limits. The check also makes the casts to 32 bits below
    // lossless.
    if (row >= kMaxSheetRows || column >= kMaxSheetColumns)
        return true;
    // The text is compared with the room left, not added to the sum first, so the sum cannot wrap.
    // With 10 bytes left a text of 10 fits and one of 11 overflows.
    if (m_cells.cells.size() >= m_max_cells || text.size() > m_max_text_bytes - m_text_bytes) {
        m_overflowed = true;
        return false;
    }
    // Counted before the text is moved into its cell, after which its size could no longer be
    // relied on.
    m_text_bytes += text.size();
    auto const r = static_cast<std::uint32_t>(row);
    auto const c = static_cast<std::uint32_t>(column);
    // Comparing with the previous cell is enough: if each one lies strictly after the one before,
    // the whole list is sorted. An equal position clears the flag as well, so that finish also
    // removes duplicates.
    if (!m_cells.cells.empty()) {
        auto const& last = m_cells.cells.back();
        if (last.row > r || (last.row == r && last.column >= c))
            m_sorted = false;
    }
    m_cells.cells.push_back(SheetCell { .row = r, .column = c, .text = std::move(text) });
    return true;
}

// Moves the cells out of the builder, so it is meant to be called once, after the last add.
Result<SheetCells> SheetCellsBuilder::finish()
{
    if (m_overflowed)
        return std::unexpected(fmt::format("the sheet has more than {} cells or {} MiB of text", m_max_cells,
            m_max_text_bytes >> 20));
    auto& cells = m_cells.cells;
    if (!m_sorted) {
        // The sort must be stable: cells at one position keep the order they were added in, which
        // lets the loop below take the later one. "A" and then "B" added at row 2, column 1 leave
        // "B".
        std::stable_sort(cells.begin(), cells.end(),
            [](SheetCell const& a, SheetCell const& b) { return std::tie(a.row, a.column) < std::tie(b.row, b.column); });
        // Of cells at one position the last one written stands, as a later
        // write over the same cell would leave it.
        std::vector<SheetCell> unique;
        unique.reserve(cells.size());
        for (auto& cell : cells) {
            if (!unique.empty() && unique.back().row == cell.row && unique.back().column == cell.column)
                unique.back() = std::move(cell);
            else
                unique.push_back(std::move(cell));
        }
        cells = std::move(unique);
    }
    return std::move(m_cells);
}

// Needs the cells sorted by row, since it takes the first and last row from the ends of the list;
// columns have no such order and are scanned. Cells at (2, 3) and (5, 1) give 4 rows of 3 columns,
// and the first of them lands in rows[0][2]. A sheet without cells gives a range without rows.
Result<SheetRange> range_of_cells(SheetCells const& sheet)
{
    SheetRange range;
    auto const& cells = sheet.cells;
    if (cells.empty())
        return range;
    auto const first_row = cells.front().row;
    auto const last_row = cells.back().row;
    auto first_column = cells.front().column;
    auto last_column = cells.front().column;
    for (auto const& cell : cells) {
        first_column = std::min(first_column, cell.column);
        last_column = std::max(last_column, cell.column);
    }
    // Widened before the arithmetic, as the product of two 32-bit numbers could wrap to a small
    // one and pass the check. 16384 rows of 1024 columns just fit the limit, and one more row is
    // refused before anything is allocated.
    std::size_t const height = std::size_t { last_row } - first_row + 1;
    std::size_t const width = std::size_t { last_column } - first_column + 1;
    if (height * width > kMaxSpreadsheetRangeCells)
        return std::unexpected(fmt::format("the used range of {} rows and {} columns is too large", height, width));
    range.rows.assign(height, std::vector<std::string>(width));
    for (auto const& cell : cells)
        range.rows[cell.row - first_row][cell.column - first_column] = cell.text;
    return range;
}

// Depends on sheet_cells having an implementation of its own: the default in Workbook goes through
// used_range, and the two would call each other without end.
Result<SheetRange> CellWorkbook::used_range(std::string_view sheet) const
{
    auto cells = QV_TRY(sheet_cells(sheet));
    return range_of_cells(cells);
}

Result<SheetCells> Workbook::sheet_cells(std::string_view sheet) const
{
    auto range = QV_TRY(used_range(sheet));
    SheetCells cells;
    // Going row by row gives the sorted order, with one cell per position, that SheetCells
    // promises. Empty texts are kept as cells, so this costs as much as the dense range.
    for (std::size_t r = 0; r < range.rows.size(); ++r) {
        for (std::size_t c = 0; c < range.rows[r].size(); ++c)
            cells.cells.push_back(SheetCell { .row = static_cast<std::uint32_t>(r),
                .column = static_cast<std::uint32_t>(c),
                .text = std::move(range.rows[r][c]) });
    }
    return cells;
}

StoredWorkbook::StoredWorkbook(std::vector<StoredSheet> sheets)
    : m_sheets(std::move(sheets))
{
    // emplace leaves an existing entry alone, so of several sheets with the same name a lookup
    // finds the first.
    for (std::size_t i = 0; i < m_sheets.size(); ++i)
        m_index.emplace(m_sheets[i].name, i);
}

std::vector<std::string> StoredWorkbook::sheet_names() const
{
    std::vector<std::string> names;
    names.reserve(m_sheets.size());
    for (auto const& sheet : m_sheets)
        names.push_back(sheet.name);
    return names;
}

// Gives a copy of what was stored for the sheet, either its cells or the reason it could not be
// read, so an unreadable sheet shows up only when it is asked for.
Result<SheetCells> StoredWorkbook::sheet_cells(std::string_view sheet) const
{
    auto const found = m_index.find(std::string(sheet));
    if (found == m_index.end())
        return std::unexpected(fmt::format("no sheet \"{}\"", sheet));
    return m_sheets[found->second].cells;
}

// An unknown code gives an empty text, which read_xlsb_sheet takes as a cell without a value.
std::string_view sheet_error_text(std::uint8_t code)
{
    switch (code) {
    case 0x00:
        return "#NULL!";
    case 0x07:
        return "#DIV/0!";
    case 0x0F:
        return "#VALUE!";
    case 0x17:
        return "#REF!";
    case 0x1D:
        return "#NAME?";
    case 0x24:
        return "#NUM!";
    case 0x2A:
        return "#N/A";
    case 0x2B:
        return "#GETTING_DATA";
    default:
        return {};
    }
}

// Cuts at the last colon: "table:name" gives "name", and a name without a colon comes back whole.
// The result points into the argument and lives no longer than its text.
std::string_view xml_local_name(std::string_view name)
{
    auto const colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string display_number(double value)
{
    // Negative zero compares equal to zero as well; to_chars would write it as "-0".
    if (value == 0)
        return "0";
    char buffer[64];
    // Without a format or precision to_chars picks the shortest text that reads back the same,
    // whatever the locale. The longest such text of a double has 24 characters, well within the
    // buffer.
    auto const [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc())
        return {};
    return std::string(buffer, end);
}

// Appends the rows of one sheet: each row's cells joined by tabs from the
// range's first column on. Tabs after a row's last cell would be trimmed
// with the rest of its trailing white space, so they are never written.
static void append_spreadsheet_rows(std::string& out, SheetCells const& sheet)
{
    auto const& cells = sheet.cells;
    if (cells.empty())
        return;
    // The first cell is the leftmost of its own row only, so the smallest column has to be
    // searched for.
    std::uint32_t first_column = cells.front().column;
    for (auto const& cell : cells)
        first_column = std::min(first_column, cell.column);
    std::string line;
    for (std::size_t i = 0; i < cells.size();) {
        auto const row = cells[i].row;
        line.clear();
        std::size_t tabs = 0;
        for (; i < cells.size() && cells[i].row == row; ++i) {
            // The variable tabs counts those already written in this row, so only the difference
            // is added. With first column 2, cells in columns 2 and 5 stand at positions 0 and 3:
            // no tab before the first, three before the second.
            std::size_t const position = cells[i].column - first_column;
            line.append(position - tabs, '\t');
            tabs = position;
            line += cells[i].text;
        }
        // Only the end of the trimmed view is used. Leading tabs hold the columns in line and
        // stay: two tabs, "x" and a space keep 2 + 1 = 3 characters.
        auto const trimmed = trim_unicode_white_space(line);
        if (trimmed.empty())
            continue;
        out.append(line, 0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - line.data()));
        out += '\n';
    }
}

std::string workbook_text(Workbook const& workbook)
{
    std::string out;
    for (auto const& name : workbook.sheet_names()) {
        auto cells = workbook.sheet_cells(name);
        // The name goes too when a sheet cannot be read, whereas a sheet without cells still gives
        // its name and an empty line.
        if (!cells.has_value())
            continue;
        out += name;
        out += '\n';
        append_spreadsheet_rows(out, *cells);
        out += '\n';
    }
    return out;
}

Result<std::unique_ptr<Workbook>> open_zip_workbook(ZipArchive archive, std::string_view extension)
{
    if (extension == "xlsx" || extension == "xlsm")
        return open_xlsx_workbook(std::move(archive));
    if (extension == "xlsb")
        return open_xlsb_workbook(std::move(archive));
    if (extension == "ods")
        return open_ods_workbook(std::move(archive));
    return std::unexpected(fmt::format("\"{}\" is not a spreadsheet format", extension));
}

Result<std::unique_ptr<Workbook>> open_workbook(std::filesystem::path const& path, std::string_view extension)
{
    if (extension == "xls")
        return open_xls_workbook(path);
    // Checked before the file is touched, so an unknown extension is reported as such even if the
    // file is missing. The list has to match the one in open_zip_workbook.
    if (extension != "xlsx" && extension != "xlsm" && extension != "xlsb" && extension != "ods")
        return std::unexpected(fmt::format("\"{}\" is not a spreadsheet format", extension));
    auto archive = QV_TRY(ZipArchive::open(path));
    return open_zip_workbook(std::move(archive), extension);
}

Result<std::string> spreadsheet_text(std::filesystem::path const& path, std::string_view extension)
{
    auto workbook = open_workbook(path, extension);
    if (!workbook.has_value())
        return std::unexpected("open spreadsheet: " + workbook.error());
    return workbook_text(**workbook);
}

} // namespace quorval::doctext
