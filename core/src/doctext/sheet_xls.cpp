// The old binary workbooks (.xls, BIFF inside an OLE2 container) through
// FreeXL.
#include "doctext/sheet_readers.h"

#include <freexl.h>

#include <fmt/core.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorval::doctext {

namespace {

std::string freexl_error_text(int code)
{
    switch (code) {
    case FREEXL_FILE_NOT_FOUND:
        return "the file cannot be opened";
    case FREEXL_INSUFFICIENT_MEMORY:
        return "not enough memory to read the workbook";
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_CFBF_INVALID_SIGNATURE:
        return "the file is not an Excel 97-2003 workbook";
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
        return "the file holds no workbook";
    case FREEXL_CFBF_READ_ERROR:
    case FREEXL_CFBF_SEEK_ERROR:
    case FREEXL_CFBF_INVALID_SECTOR_SIZE:
    case FREEXL_CFBF_EMPTY_FAT_CHAIN:
    case FREEXL_CFBF_ILLEGAL_FAT_ENTRY:
    case FREEXL_INVALID_MINI_STREAM:
    case FREEXL_CFBF_ILLEGAL_MINI_FAT_ENTRY:
    case FREEXL_BIFF_INVALID_BOF:
    case FREEXL_BIFF_INVALID_SST:
    case FREEXL_CRAFTED_FILE:
        return "the workbook is damaged";
    default:
        return fmt::format("the workbook cannot be read (FreeXL error {})", code);
    }
}

// One open FreeXL handle. FreeXL reads cells of a selected sheet only, so
// selecting and reading go under one lock.
class XlsWorkbook final : public CellWorkbook {
public:
    XlsWorkbook(void const* handle, std::vector<std::string> names)
        : m_handle(handle)
        , m_names(std::move(names))
    {
        for (std::size_t i = 0; i < m_names.size(); ++i)
            m_index.emplace(m_names[i], i);
    }
    ~XlsWorkbook() override { freexl_close(m_handle); }
    XlsWorkbook(XlsWorkbook const&) = delete;
    XlsWorkbook& operator=(XlsWorkbook const&) = delete;

    std::vector<std::string> sheet_names() const override { return m_names; }

    Result<SheetCells> sheet_cells(std::string_view sheet) const override
    {
        auto const found = m_index.find(std::string(sheet));
        if (found == m_index.end())
            return std::unexpected(fmt::format("no sheet \"{}\"", sheet));
        auto const index = found->second;
        std::lock_guard lock(m_mutex);
        if (freexl_select_active_worksheet(m_handle, static_cast<unsigned short>(index)) != FREEXL_OK)
            return std::unexpected(fmt::format("sheet \"{}\" cannot be selected", sheet));
        unsigned int rows = 0;
        unsigned short columns = 0;
        if (freexl_worksheet_dimensions(m_handle, &rows, &columns) != FREEXL_OK)
            return std::unexpected(fmt::format("sheet \"{}\" has no readable dimensions", sheet));
        SheetCellsBuilder builder;
        for (unsigned int row = 0; row < rows && row < kMaxSheetRows; ++row) {
            for (unsigned int column = 0; column < columns; ++column) {
                FreeXL_CellValue value {};
                if (freexl_get_cell_value(m_handle, row, static_cast<unsigned short>(column), &value) != FREEXL_OK)
                    continue;
                std::string text;
                switch (value.type) {
                case FREEXL_CELL_INT:
                    text = std::to_string(value.value.int_value);
                    break;
                case FREEXL_CELL_DOUBLE:
                    text = display_number(value.value.double_value);
                    break;
                // FreeXL gives dates and times as ISO texts already.
                case FREEXL_CELL_TEXT:
                case FREEXL_CELL_SST_TEXT:
                case FREEXL_CELL_DATE:
                case FREEXL_CELL_DATETIME:
                case FREEXL_CELL_TIME:
                    if (value.value.text_value == nullptr)
                        continue;
                    text = value.value.text_value;
                    break;
                default:
                    continue;
                }
                if (!builder.add(row, column, std::move(text)))
                    return builder.finish();
            }
        }
        return builder.finish();
    }

private:
    void const* m_handle;
    std::vector<std::string> m_names;
    std::unordered_map<std::string, std::size_t> m_index; ///< The first sheet of each name.
    mutable std::mutex m_mutex;
};

} // namespace

Result<std::unique_ptr<Workbook>> open_xls_workbook(std::filesystem::path const& path)
{
    void const* handle = nullptr;
    int const opened = freexl_open(path.c_str(), &handle);
    if (opened != FREEXL_OK) {
        if (handle != nullptr)
            freexl_close(handle);
        return std::unexpected(freexl_error_text(opened));
    }
    // Some damaged files open "successfully" without a handle.
    if (handle == nullptr)
        return std::unexpected(freexl_error_text(FREEXL_CRAFTED_FILE));
    auto workbook_error = [&](std::string message) -> Result<std::unique_ptr<Workbook>> {
        freexl_close(handle);
        return std::unexpected(std::move(message));
    };
    unsigned int info = 0;
    if (freexl_get_info(handle, FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK && info == FREEXL_BIFF_OBFUSCATED)
        return workbook_error("the workbook is protected by a password");
    unsigned int sheet_count = 0;
    if (freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &sheet_count) != FREEXL_OK)
        return workbook_error("the workbook's sheets cannot be counted");
    std::vector<std::string> names;
    for (unsigned int i = 0; i < sheet_count && i <= 0xFFFFu; ++i) {
        char const* name = nullptr;
        if (freexl_get_worksheet_name(handle, static_cast<unsigned short>(i), &name) != FREEXL_OK || name == nullptr)
            return workbook_error("a sheet name cannot be read");
        names.emplace_back(name);
    }
    return std::make_unique<XlsWorkbook>(handle, std::move(names));
}

} // namespace quorval::doctext
