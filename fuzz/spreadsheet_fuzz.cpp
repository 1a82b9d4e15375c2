// The workbook readers on hostile bytes: a ZIP input is opened as an xlsx,
// xlsb and ods container; an OLE2 input is read through FreeXL from a
// temporary file; an XML input goes to the worksheet, shared strings and
// OpenDocument content readers; anything else to the xlsb record parsers.
// FreeXL runs in a child process, so its own faults on damaged files end
// that child and come back as an unreadable workbook; only a fault of this
// process counts as a finding. Properties: each sheet's cells come sorted, one per
// position and inside the sheet limits and caps; the dense range agrees
// with them; the text of a workbook ends with a line feed; and a number's
// display text reads back as the same number.
#include "fuzz_target.h"

#include "doctext/sheet_readers.h"
#include "doctext/spreadsheet.h"
#include "doctext/xlsb_records.h"
#include "doctext/zip_archive.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>


#include <bit>
#include <chrono>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using namespace quorval;
using namespace quorval::doctext;

static void check_sheet_cells(SheetCells const& sheet)
{
    fuzz::check(sheet.cells.size() <= kMaxSheetCells, "a sheet keeps at most its cap of cells");
    std::size_t text_bytes = 0;
    for (std::size_t i = 0; i < sheet.cells.size(); ++i) {
        auto const& cell = sheet.cells[i];
        fuzz::check(cell.row < kMaxSheetRows && cell.column < kMaxSheetColumns, "cells lie inside the sheet limits");
        text_bytes += cell.text.size();
        if (i > 0) {
            auto const& before = sheet.cells[i - 1];
            fuzz::check(before.row < cell.row || (before.row == cell.row && before.column < cell.column),
                "cells come sorted, one per position");
        }
    }
    fuzz::check(text_bytes <= kMaxSheetTextBytes, "a sheet keeps at most its cap of text");
}

static void check_workbook(Workbook const& workbook)
{
    for (auto const& name : workbook.sheet_names()) {
        auto const cells = workbook.sheet_cells(name);
        if (!cells.has_value())
            continue;
        check_sheet_cells(*cells);
        if (cells->cells.empty() || cells->cells.size() > 4096)
            continue;
        auto const range = workbook.used_range(name);
        if (!range.has_value())
            continue;
        fuzz::check(range->rows.size() == std::size_t { cells->cells.back().row } - cells->cells.front().row + 1,
            "the range spans the first to the last row with a value");
    }
    auto const text = workbook_text(workbook);
    fuzz::check(text.empty() || text.back() == '\n', "the text ends with a line feed");
}

static void check_zip_workbook(std::string const& bytes, std::string_view extension)
{
    auto archive = ZipArchive::from_bytes(bytes);
    if (!archive.has_value())
        return;
    auto workbook = open_zip_workbook(std::move(*archive), extension);
    if (workbook.has_value())
        check_workbook(**workbook);
}

// The sanitizers' hook for a last word before a reported fault ends the
// process; libFuzzer sets it to write the input out as a crash. Weak, so the
// target links without a sanitizer too.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

// In the .xls reader's child, before FreeXL runs. The child is a fork of the
// fuzzing process and inherits its crash reporting: without this, Debian's
// FreeXL overflowing a buffer on a damaged file would be reported, and
// written out, as a crash of the program, burying real findings under the
// library's known faults. The child then dies quietly, as it does in the
// program, and the parent reads that as an unreadable workbook; a fault in
// the parent, or a property that fails there, is still a crash.
static void quiet_xls_child()
{
    if (__sanitizer_set_death_callback != nullptr)
        __sanitizer_set_death_callback(nullptr);
    int const null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
}

static void check_xls_workbook(std::string_view bytes)
{
    char path[] = "/tmp/quorval-sheet-fuzz-XXXXXX";
    int const fd = ::mkstemp(path);
    if (fd < 0)
        return;
    bool const written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (written) {
        // Well inside scripts/fuzz's ten seconds per input, so a child that
        // hangs is a refusal too, not a time-out of the target.
        auto workbook = open_xls_workbook(path,
            XlsReaderOptions { .prepare_child = quiet_xls_child, .time_limit = std::chrono::seconds(3) });
        if (workbook.has_value())
            check_workbook(**workbook);
    }
    ::unlink(path);
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const bytes(reinterpret_cast<char const*>(data), size);

    if (bytes.starts_with("PK")) {
        check_zip_workbook(bytes, "xlsx");
        check_zip_workbook(bytes, "xlsb");
        check_zip_workbook(bytes, "ods");
    } else if (bytes.starts_with("\xD0\xCF\x11\xE0")) {
        check_xls_workbook(bytes);
    } else if (bytes.starts_with("<")) {
        // The XML parts on their own: mutated XML inside a ZIP entry would
        // mostly fail the entry's checksum before reaching the readers.
        auto const strings = read_xlsx_shared_strings_xml(bytes);
        auto const cells = read_xlsx_sheet_xml(bytes, strings.has_value() ? *strings : std::vector<std::string> { "s" });
        if (cells.has_value())
            check_sheet_cells(*cells);
        auto const workbook = read_ods_content_xml(bytes);
        if (workbook.has_value())
            check_workbook(**workbook);
    } else {
        // The record parsers of the binary form on the bytes themselves.
        (void)read_xlsb_sheet_list(bytes);
        auto const strings = read_xlsb_shared_strings(bytes);
        auto const cells = read_xlsb_sheet(bytes, strings.has_value() ? *strings : std::vector<std::string> { "s" });
        if (cells.has_value())
            check_sheet_cells(*cells);
    }

    if (size >= 8) {
        double value = 0;
        std::memcpy(&value, data, sizeof value);
        if (std::isfinite(value)) {
            auto const shown = display_number(value);
            double back = 0;
            auto const [end, error] = std::from_chars(shown.data(), shown.data() + shown.size(), back);
            fuzz::check(error == std::errc() && end == shown.data() + shown.size() && back == value,
                "a number's display text reads back as the same number");
        }
    }
    return 0;
}
