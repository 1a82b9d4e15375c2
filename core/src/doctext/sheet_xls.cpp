// The old binary workbooks (.xls, BIFF inside an OLE2 container) through
// FreeXL. FreeXL (1.0.6) reads past its own buffers on some damaged files,
// so it never runs in this process: a forked child reads the whole workbook
// and hands its cells over a pipe, and a child that faults, hangs or fails
// makes the workbook unreadable instead of taking the program down.
#include "doctext/sheet_readers.h"

#include "base/error.h"
#include "base/regular_file.h"
#include "base/unique_fd.h"

#include <freexl.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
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

// The form of a workbook on the pipe: a status byte (0 opened, 1 failed with
// a text), the sheet count, and for each sheet its name, a status byte and
// either its cells (count, then row, column and text of each) or why it
// cannot be read. Numbers are 32-bit little-endian; texts carry their length.
void xls_put_u32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFFu);
}

void xls_put_text(std::string& out, std::string_view text)
{
    xls_put_u32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

class XlsWireReader {
public:
    explicit XlsWireReader(std::string_view bytes)
        : m_bytes(bytes)
    {
    }
    bool u8(std::uint8_t& out)
    {
        if (m_position >= m_bytes.size())
            return false;
        out = static_cast<std::uint8_t>(m_bytes[m_position++]);
        return true;
    }
    bool u32(std::uint32_t& out)
    {
        if (4 > m_bytes.size() - m_position)
            return false;
        out = 0;
        for (int i = 3; i >= 0; --i)
            out = (out << 8) | static_cast<std::uint8_t>(m_bytes[m_position + static_cast<std::size_t>(i)]);
        m_position += 4;
        return true;
    }
    bool text(std::string& out)
    {
        std::uint32_t size = 0;
        if (!u32(size) || size > m_bytes.size() - m_position)
            return false;
        out.assign(m_bytes.substr(m_position, size));
        m_position += size;
        return true;
    }

private:
    std::string_view m_bytes;
    std::size_t m_position = 0;
};

std::string xls_wire_failure(std::string_view message)
{
    std::string out(1, '\1');
    xls_put_text(out, message);
    return out;
}

Result<SheetCells> read_xls_sheet(void const* handle, unsigned short index)
{
    if (freexl_select_active_worksheet(handle, index) != FREEXL_OK)
        return std::unexpected("the sheet cannot be selected");
    unsigned int rows = 0;
    unsigned short columns = 0;
    if (freexl_worksheet_dimensions(handle, &rows, &columns) != FREEXL_OK)
        return std::unexpected("the sheet has no readable dimensions");
    SheetCellsBuilder builder;
    for (unsigned int row = 0; row < rows && row < kMaxSheetRows; ++row) {
        for (unsigned int column = 0; column < columns; ++column) {
            FreeXL_CellValue value {};
            if (freexl_get_cell_value(handle, row, static_cast<unsigned short>(column), &value) != FREEXL_OK)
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

// In the child: the whole workbook in its pipe form.
std::string read_xls_to_wire(char const* path)
{
    void const* handle = nullptr;
    int const opened = freexl_open(path, &handle);
    if (opened != FREEXL_OK) {
        if (handle != nullptr)
            freexl_close(handle);
        return xls_wire_failure(freexl_error_text(opened));
    }
    // Some damaged files open "successfully" without a handle.
    if (handle == nullptr)
        return xls_wire_failure(freexl_error_text(FREEXL_CRAFTED_FILE));
    auto const failure = [&](std::string_view message) {
        freexl_close(handle);
        return xls_wire_failure(message);
    };
    unsigned int info = 0;
    if (freexl_get_info(handle, FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK && info == FREEXL_BIFF_OBFUSCATED)
        return failure("the workbook is protected by a password");
    unsigned int sheet_count = 0;
    if (freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &sheet_count) != FREEXL_OK)
        return failure("the workbook's sheets cannot be counted");
    sheet_count = std::min(sheet_count, 0x10000u);
    std::string out(1, '\0');
    xls_put_u32(out, sheet_count);
    for (unsigned int i = 0; i < sheet_count; ++i) {
        char const* name = nullptr;
        auto const index = static_cast<unsigned short>(i);
        if (freexl_get_worksheet_name(handle, index, &name) != FREEXL_OK || name == nullptr)
            return failure("a sheet name cannot be read");
        xls_put_text(out, name);
        auto const cells = read_xls_sheet(handle, index);
        if (!cells.has_value()) {
            out += '\1';
            xls_put_text(out, cells.error());
        } else {
            out += '\0';
            xls_put_u32(out, static_cast<std::uint32_t>(cells->cells.size()));
            for (auto const& cell : cells->cells) {
                xls_put_u32(out, cell.row);
                xls_put_u32(out, cell.column);
                xls_put_text(out, cell.text);
            }
        }
        if (out.size() > kMaxDocumentBytes)
            return failure("the workbook holds more than 1 GiB of text");
    }
    freexl_close(handle);
    return out;
}

[[noreturn]] void run_xls_child(char const* path, int fd, void (*prepare)())
{
    // A fault here is the damaged file's, not the program's: the crash hook
    // inherited from the parent must not log it or write a crash record.
    for (int const fatal : { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT })
        ::signal(fatal, SIG_DFL);
    if (prepare != nullptr)
        prepare();
    std::string wire;
    try {
        wire = read_xls_to_wire(path);
    } catch (...) {
        ::_exit(1);
    }
    for (std::size_t written = 0; written < wire.size();) {
        auto const n = ::write(fd, wire.data() + written, wire.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ::_exit(1);
        written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
}

Result<std::unique_ptr<Workbook>> parse_xls_wire(std::string_view wire)
{
    XlsWireReader reader(wire);
    auto const damaged = [] { return std::unexpected(std::string("the workbook reader's answer is cut short")); };
    std::uint8_t status = 0;
    if (!reader.u8(status))
        return damaged();
    if (status != 0) {
        std::string message;
        if (!reader.text(message))
            return damaged();
        return std::unexpected(std::move(message));
    }
    std::uint32_t sheet_count = 0;
    if (!reader.u32(sheet_count))
        return damaged();
    std::vector<StoredSheet> sheets;
    for (std::uint32_t i = 0; i < sheet_count; ++i) {
        StoredSheet sheet { .name = {}, .cells = SheetCells {} };
        std::uint8_t readable = 0;
        if (!reader.text(sheet.name) || !reader.u8(readable))
            return damaged();
        if (readable != 0) {
            std::string why;
            if (!reader.text(why))
                return damaged();
            sheet.cells = std::unexpected(std::move(why));
        } else {
            std::uint32_t count = 0;
            if (!reader.u32(count))
                return damaged();
            for (std::uint32_t c = 0; c < count; ++c) {
                SheetCell cell;
                if (!reader.u32(cell.row) || !reader.u32(cell.column) || !reader.text(cell.text))
                    return damaged();
                sheet.cells->cells.push_back(std::move(cell));
            }
        }
        sheets.push_back(std::move(sheet));
    }
    return std::make_unique<StoredWorkbook>(std::move(sheets));
}

} // namespace

Result<std::unique_ptr<Workbook>> open_xls_workbook(std::filesystem::path const& path, XlsReaderOptions const& options)
{
    // FreeXL opens the file by name itself, and a named pipe would hold the
    // child until the time-out; the parent opens it first and refuses what
    // is not a regular file. The child reads the file the parent checked
    // through its descriptor's name, or where /proc is missing by the path.
    auto const file = files::open_regular_file(path);
    if (!file)
        return std::unexpected(file.error().text());
    std::string source = fmt::format("/proc/self/fd/{}", file->fd.get());
    if (::access(source.c_str(), R_OK) != 0)
        source = path.string();

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected("the workbook reader cannot start: " + errno_message(errno));
    files::UniqueFd from_child(fds[0]);
    files::UniqueFd to_parent(fds[1]);
    pid_t const child = ::fork();
    if (child < 0)
        return std::unexpected("the workbook reader cannot start: " + errno_message(errno));
    if (child == 0)
        run_xls_child(source.c_str(), to_parent.get(), options.prepare_child);
    to_parent.reset();

    std::string wire;
    bool timed_out = false;
    bool too_large = false;
    // A child that has not finished by then is stopped: no sound workbook
    // takes a minute, and a fork taken while another thread held a library's
    // lock could otherwise hang here for ever.
    auto const deadline = std::chrono::steady_clock::now() + options.time_limit;
    char buffer[1 << 16];
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd ready { .fd = from_child.get(), .events = POLLIN, .revents = 0 };
        int const polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0) {
            timed_out = polled == 0;
            break;
        }
        auto const n = ::read(from_child.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        wire.append(buffer, static_cast<std::size_t>(n));
        if (wire.size() > kMaxDocumentBytes + 4096) {
            too_large = true;
            break;
        }
    }
    if (timed_out || too_large)
        ::kill(child, SIGKILL);
    from_child.reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }

    if (timed_out)
        return std::unexpected("reading the workbook took too long");
    if (too_large)
        return std::unexpected("the workbook holds more than 1 GiB of text");
    if (WIFSIGNALED(status))
        return std::unexpected(fmt::format("the workbook is damaged: its reader stopped on signal {}", WTERMSIG(status)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected("the workbook is damaged: its reader failed");
    return parse_xls_wire(wire);
}

} // namespace quorval::doctext
