/*
 * Finds a PDFium shared library, binds its entry points into a PdfiumApi table and wraps documents
 * and pages in move-only owners that close their handles. A PDF operation takes pdfium_lock(),
 * calls load_pdfium, opens a Document through Pdfium, and reads metadata, text or pixels from its
 * Pages. Teardown has to run in reverse: pages, then the document, then the file it reads from,
 * then the library, then the lock. The wrappers keep bare pointers to the table held by
 * PdfiumLibrary, so none of them may be used after that object is gone.
 */
#include "pdf/pdfium.h"

#include "base/log.h"
#include "base/regular_file.h"
#include "base/runtime.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "pdf/pdfium_api.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorval::pdf {

namespace {

constexpr std::string_view kPdfiumLogTarget = "orvantis_core::pdf";
constexpr std::string_view kPdfiumLibraryName = "libpdfium.so";
constexpr std::string_view kPdfiumOpenFileContext = "pdfium load_pdf_from_file";
constexpr std::string_view kPdfiumPageTextContext = "pdfium page.text()";

#define QV_PDFIUM_COUNT_ENTRY(name) +1
// Each list entry expands to "+1", so the sum 0 +1 +1 ... is the length of the list, 29 here.
constexpr std::size_t kPdfiumEntryPointCount = 0 QV_PDFIUM_ENTRY_POINTS(QV_PDFIUM_COUNT_ENTRY);
#undef QV_PDFIUM_COUNT_ENTRY
// A member added to PdfiumApi but not to the list would stay null and crash when called; the size
// comparison turns that into a build error. A listed name with no member already fails to compile
// at `api.name` in bind_pdfium.
static_assert(sizeof(PdfiumApi) == kPdfiumEntryPointCount * sizeof(void (*)()),
              "every member of PdfiumApi is bound from QV_PDFIUM_ENTRY_POINTS");

// One loaded and initialised library. Dropping it shuts PDFium down and
// unloads the file, so nothing of one scope reaches the next.
class PdfiumLibrary {
public:
    PdfiumLibrary(void* handle, PdfiumApi const& api)
        : m_handle(handle)
        , m_api(api)
    {
    }
    // A copy would shut PDFium down and close the same handle a second time. Deleting these also
    // rules out moves, so ownership is passed on through the unique_ptr.
    PdfiumLibrary(PdfiumLibrary const&) = delete;
    PdfiumLibrary& operator=(PdfiumLibrary const&) = delete;
    ~PdfiumLibrary()
    {
        // This must come before dlclose: the function being called lives in the library that
        // dlclose may unmap.
        m_api.FPDF_DestroyLibrary();
        ::dlclose(m_handle);
    }

    PdfiumApi const& api() const { return m_api; }

private:
    void* m_handle;
    PdfiumApi m_api;
};

// Fn is deduced from the table member, so each address gets that member's exact signature. Nothing
// checks the signature against the library; only the name is looked up, so the declarations in
// pdfium_api.h have to match it.
template <class Fn>
bool bind_pdfium_entry(void* handle, char const* name, Fn& slot)
{
    void* address = ::dlsym(handle, name);
    if (!address)
        return false;
    slot = reinterpret_cast<Fn>(address);
    return true;
}

// One attempt on one file (or, for the system step, a bare name the loader
// searches for): load, bind every entry point, initialise.
Result<std::unique_ptr<PdfiumLibrary>> bind_pdfium(std::string const& file)
{
    ::dlerror();
    // RTLD_NOW: a library missing one of its own dependencies fails here,
    // where the error can be reported, not at the first call.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The dlerror() call before dlopen clears any older message, so the text read here belongs to
    // this attempt. dlerror() may return null, hence the fallback text.
    if (!handle) {
        char const* reason = ::dlerror();
        return std::unexpected(reason ? std::string(reason) : "cannot load " + file);
    }
    // The table is filled by name, and the first missing symbol closes the handle and returns.
    // FPDF_InitLibrary runs only after every entry is bound, so those early exits have nothing to
    // shut down.
    PdfiumApi api {};
#define QV_PDFIUM_BIND_ENTRY(name)                                  \
    if (!bind_pdfium_entry(handle, #name, api.name)) {              \
        ::dlclose(handle);                                          \
        return std::unexpected(std::string("missing entry point " #name)); \
    }
    QV_PDFIUM_ENTRY_POINTS(QV_PDFIUM_BIND_ENTRY)
#undef QV_PDFIUM_BIND_ENTRY
    api.FPDF_InitLibrary();
    log::debug(kPdfiumLogTarget, "pdfium loaded", { { "path", file } });
    return std::make_unique<PdfiumLibrary>(handle, api);
}

bool pdfium_path_exists(std::filesystem::path const& path)
{
    // The error_code overload does not throw. A path that cannot be examined, for instance behind
    // a folder without search permission, yields false and is treated as absent, as is a dangling
    // link.
    std::error_code ignored;
    return std::filesystem::exists(path, ignored); // Follows links.
}

// A user location written as a quoted string, backslash and quote escaped.
std::string quote_pdfium_location(std::string_view text)
{
    // For example, the text a"b\c becomes "a\"b\\c" with its surrounding quotes. This form is used
    // only in the message of a failed search.
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// The search, in its fixed order. Called with pdfium_lock() held.
Result<std::unique_ptr<PdfiumLibrary>> load_pdfium(PdfiumSearch const& search)
{
    // 1. Copies beside the program. One that exists but fails ends the
    // search: a broken installation must be seen, not papered over by
    // another library that happens to be somewhere else.
    if (search.program_folder && search.program_folder->is_absolute()) {
        std::filesystem::path const candidates[] = {
            *search.program_folder / "binaries" / kPdfiumLibraryName,
            *search.program_folder / "resources" / "binaries" / kPdfiumLibraryName,
        };
        for (auto const& candidate : candidates) {
            if (!pdfium_path_exists(candidate))
                continue;
            // A candidate whose path is not valid UTF-8 is not loaded and produces no error: the
            // break leaves this step and the search goes on with the variable.
            if (is_valid_utf8(candidate.native()) && pdfium_path_exists(candidate)) {
                auto library = bind_pdfium(candidate.native());
                if (!library)
                    return std::unexpected(
                        fmt::format("bundled PDFium at {} failed: {}", candidate.native(), library.error()));
                return library;
            }
            break;
        }
    }

    // 2. The variable names a file; it is used as given or fails at once. A
    // relative value would load whatever the working folder holds, so it is
    // refused rather than searched for.
    if (search.env_path) {
        std::string const& value = *search.env_path;
        // The empty string also lacks a leading slash, so a variable that is set but empty fails
        // here instead of falling through to the system loader. A value such as lib/libpdfium.so
        // is refused the same way.
        auto library = value.starts_with('/')
            ? bind_pdfium(value)
            : Result<std::unique_ptr<PdfiumLibrary>>(std::unexpect, "the path is not absolute");
        if (!library)
            return std::unexpected(fmt::format("PDFIUM_DYNAMIC_LIB_PATH={} failed: {}", value, library.error()));
        return library;
    }

    // 3. The system loader's own search order.
    std::string last_error;
    if (auto library = bind_pdfium(search.system_name))
        return library;
    // The loader's own reason is dropped for this fixed sentence. It remains the reported last
    // error unless a user location exists and then fails to bind.
    last_error = "PDFium not found on system path";

    // 4. User locations: the first that exists and binds.
    for (auto const& location : search.user_locations) {
        // Skipped locations leave last_error alone, so it describes the latest location that was
        // really tried.
        if (!location.is_absolute() || !pdfium_path_exists(location))
            continue;
        auto library = bind_pdfium(location.native());
        if (library)
            return library;
        last_error = std::move(library.error());
    }

    // The list names every user location, including those skipped as absent, so the reader sees
    // where a library could be put. Two entries give ["/a", "/b"], none gives [].
    std::string list = "[";
    for (std::size_t i = 0; i < search.user_locations.size(); ++i) {
        if (i > 0)
            list += ", ";
        list += quote_pdfium_location(search.user_locations[i].native());
    }
    list += "]";
    return std::unexpected(fmt::format("PDFium binary not found.\nTried: $PDFIUM_DYNAMIC_LIB_PATH, system loader, "
                                       "{}.\nInstall via README's \"PDFium binary\" section, then restart the "
                                       "app.\nLast error: {}",
                                       list, last_error));
}

PdfiumErrorKind pdfium_error_kind(unsigned long code)
{
    switch (code) {
    case FPDF_ERR_FILE:
        return PdfiumErrorKind::file;
    case FPDF_ERR_FORMAT:
        return PdfiumErrorKind::format;
    case FPDF_ERR_PASSWORD:
        return PdfiumErrorKind::password;
    case FPDF_ERR_SECURITY:
        return PdfiumErrorKind::security;
    case FPDF_ERR_PAGE:
        return PdfiumErrorKind::page;
    // Any code without a case of its own, FPDF_ERR_SUCCESS included, lands here, so a failed load
    // always has a kind that describe() can print.
    default:
        return PdfiumErrorKind::unknown;
    }
}

// PDFium's text comes as UTF-16 units.
std::string pdfium_utf16_to_utf8(unsigned short const* units, std::size_t count)
{
    std::string out;
    // One byte per unit is exact for ASCII; text that needs more bytes per character makes the
    // string grow.
    out.reserve(count);
    append_utf16_as_utf8(out, std::span<std::uint16_t const>(units, count));
    return out;
}

// PDFium reads a file we opened through this: the whole of each block with
// pread, so reads at any offset need no shared file position.
int read_pdfium_block(void* param, unsigned long position, unsigned char* buffer, unsigned long size)
{
    int const fd = *static_cast<int const*>(param);
    unsigned long done = 0;
    while (done < size) {
        // pread may return fewer bytes than asked for, so each pass continues at position + done.
        // If 4096 bytes are wanted and 1000 arrive, the next call asks for 3096 at position +
        // 1000.
        ssize_t const got = ::pread(fd, buffer + done, size - done, static_cast<off_t>(position + done));
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before the block was full, for instance because it was
        // shortened after opening. PDFium takes the 0 as a failed read and never gets a partly
        // filled block reported as good.
        if (got <= 0)
            return 0;
        done += static_cast<unsigned long>(got);
    }
    return 1;
}

// Set by the first load failure in pdfium_accepts_pdf, so later ones stay quiet. It is atomic
// because forget_pdfium_failure_logged clears it without taking pdfium_lock().
std::atomic<bool> g_pdfium_failure_logged { false };

} // namespace

// The open file a document is read from. PDFium's m_Param points at `fd`,
// all that read_pdfium_block needs.
struct Document::Source {
    // A plain copy of the descriptor in `owner`, kept because m_Param needs the address of an int.
    // A Source lives on the heap, so that address stays the same when the Document holding it is
    // moved.
    int fd;
    // Closes the descriptor when the Source is destroyed, so the Source must outlast the PDFium
    // document.
    files::UniqueFd owner;
    FPDF_FILEACCESS access {};
};

std::string describe(PdfiumErrorKind kind)
{
    switch (kind) {
    case PdfiumErrorKind::unknown:
        return "unknown error (PDFium error 1)";
    case PdfiumErrorKind::file:
        return "file not found or could not be opened (PDFium error 2)";
    case PdfiumErrorKind::format:
        return "file not in PDF format or corrupted (PDFium error 3)";
    case PdfiumErrorKind::password:
        return "incorrect password (PDFium error 4)";
    case PdfiumErrorKind::security:
        return "unsupported security scheme (PDFium error 5)";
    case PdfiumErrorKind::page:
        return "page not found or content error (PDFium error 6)";
    }
    // Reached only by a value outside the enumerators, which would be undefined behaviour.
    // pdfium_error_kind returns named kinds only; avoid casting raw PDFium codes to the enum.
    std::unreachable();
}

std::string pdfium_failure(std::string_view context, PdfiumErrorKind kind)
{
    return fmt::format("{}: {}", context, describe(kind));
}

// Page

Page::Page(PdfiumApi const& api, void* page)
    : m_api(&api)
    , m_page(page)
{
}

Page::Page(Page&& other) noexcept
    : m_api(other.m_api)
    , m_page(std::exchange(other.m_page, nullptr))
{
}

Page& Page::operator=(Page&& other) noexcept
{
    if (this != &other) {
        // The page held so far is closed through its own table, before m_api is replaced by the
        // other page's.
        if (m_page)
            m_api->FPDF_ClosePage(static_cast<FPDF_PAGE>(m_page));
        m_api = other.m_api;
        m_page = std::exchange(other.m_page, nullptr);
    }
    return *this;
}

Page::~Page()
{
    if (m_page)
        m_api->FPDF_ClosePage(static_cast<FPDF_PAGE>(m_page));
}

float Page::width() const
{
    return m_api->FPDF_GetPageWidthF(static_cast<FPDF_PAGE>(m_page));
}

float Page::height() const
{
    return m_api->FPDF_GetPageHeightF(static_cast<FPDF_PAGE>(m_page));
}

std::optional<MediaBox> Page::media_box() const
{
    MediaBox box;
    if (!m_api->FPDFPage_GetMediaBox(static_cast<FPDF_PAGE>(m_page), &box.left, &box.bottom, &box.right, &box.top))
        return std::nullopt;
    return box;
}

std::optional<MediaBox> Page::visible_box() const
{
    FS_RECTF rect {};
    if (!m_api->FPDF_GetPageBoundingBox(static_cast<FPDF_PAGE>(m_page), &rect))
        return std::nullopt;
    // The corners are sorted because a box may arrive reversed: left 612 and right 0 come out as
    // left 0 and right 612.
    return MediaBox { std::min(rect.left, rect.right), std::min(rect.bottom, rect.top), std::max(rect.left, rect.right),
        std::max(rect.bottom, rect.top) };
}

int Page::quarter_turns() const
{
    int const turns = m_api->FPDFPage_GetRotation(static_cast<FPDF_PAGE>(m_page));
    // PDFium's -1 for an error becomes 0, so callers can use the result as a turn count without a
    // check.
    return turns >= 0 && turns <= 3 ? turns : 0;
}

Result<std::string> Page::text() const
{
    FPDF_TEXTPAGE text_page = m_api->FPDFText_LoadPage(static_cast<FPDF_PAGE>(m_page));
    if (!text_page)
        return std::unexpected(pdfium_failure(kPdfiumPageTextContext, PdfiumErrorKind::unknown));
    // PDF's y axis points up, so the rectangle's top is the page height and its bottom is 0.
    double const right = width();
    double const top = height();
    // The first call, with a null buffer, only counts units; the second copies them. A count of
    // zero or less gives an empty string as a success, not an error.
    int const count = m_api->FPDFText_GetBoundedText(text_page, 0, top, right, 0, nullptr, 0);
    std::string text;
    if (count > 0) {
        // One unit more than asked for: some versions write a terminator.
        std::vector<unsigned short> units(static_cast<std::size_t>(count) + 1);
        int const got = m_api->FPDFText_GetBoundedText(text_page, 0, top, right, 0, units.data(), count);
        // The clamp keeps the length inside the buffer: a negative result becomes 0, and a count
        // that includes a terminator is cut back to `count`.
        text = pdfium_utf16_to_utf8(units.data(), static_cast<std::size_t>(std::clamp(got, 0, count)));
    }
    m_api->FPDFText_ClosePage(text_page);
    return text;
}

Result<RgbaImage> Page::render(float scale_x, float scale_y) const
{
    // At scale 2 a page of 612 x 792 points becomes 1224 x 1584 pixels. Working in double lets
    // huge results be rejected before they are converted to int.
    double const width_px = std::round(static_cast<double>(width()) * scale_x);
    double const height_px = std::round(static_cast<double>(height()) * scale_y);
    // PDFium's bitmap sizes are ints with 4 bytes a pixel; the cap keeps one
    // odd page from asking for gigabytes.
    constexpr double kMaxPixels = 256.0 * 1024 * 1024 / 4;
    // The negated test also catches NaN, for which every comparison is false. The cap is
    // 67,108,864 pixels, so 8192 x 8192 just passes. With both sides at least 1, neither can
    // exceed the cap, so the int casts below cannot overflow.
    if (!(width_px >= 1 && height_px >= 1) || width_px * height_px > kMaxPixels || width_px > INT_MAX / 4)
        return std::unexpected(fmt::format("cannot render a page of {} x {} pixels", width_px, height_px));
    int const w = static_cast<int>(width_px);
    int const h = static_cast<int>(height_px);
    FPDF_BITMAP bitmap = m_api->FPDFBitmap_CreateEx(w, h, FPDFBitmap_BGRA, nullptr, 0);
    if (!bitmap)
        return std::unexpected(fmt::format("PDFium could not create a bitmap of {} x {} pixels", w, h));
    // Opaque white has to be painted before rendering, because the page is drawn over what the
    // bitmap already holds and unpainted areas keep it.
    m_api->FPDFBitmap_FillRect(bitmap, 0, 0, w, h, 0xFFFFFFFFul);
    m_api->FPDF_RenderPageBitmap(bitmap, static_cast<FPDF_PAGE>(m_page), 0, 0, w, h, 0, FPDF_ANNOT);
    auto const* pixels = static_cast<std::uint8_t const*>(m_api->FPDFBitmap_GetBuffer(bitmap));
    int const stride = m_api->FPDFBitmap_GetStride(bitmap);
    // The copy below reads w * 4 bytes from each row, so a shorter stride would run past the row's
    // data.
    if (!pixels || stride < w * 4) {
        m_api->FPDFBitmap_Destroy(bitmap);
        return std::unexpected(std::string("PDFium gave a bitmap without pixels"));
    }
    RgbaImage image { .width = w, .height = h, .pixels = {} };
    image.pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    std::uint8_t* out = image.pixels.data();
    for (int y = 0; y < h; ++y) {
        // Rows are found by stride, not by w * 4, because PDFium may pad them. The output has no
        // padding.
        std::uint8_t const* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        for (int x = 0; x < w; ++x, row += 4, out += 4) {
            // Blue and red change places: the BGRA bytes 10, 20, 30, 255 are stored as 30, 20, 10,
            // 255.
            out[0] = row[2];
            out[1] = row[1];
            out[2] = row[0];
            out[3] = row[3];
        }
    }
    // `pixels` points into memory the bitmap owns, so the bitmap can go only after the copy is
    // finished.
    m_api->FPDFBitmap_Destroy(bitmap);
    return image;
}

// Document

Document::Document(PdfiumApi const& api, void* document, std::unique_ptr<Source> source)
    : m_api(&api)
    , m_document(document)
    , m_source(std::move(source))
{
}

Document::Document(Document&& other) noexcept
    : m_api(other.m_api)
    , m_document(std::exchange(other.m_document, nullptr))
    , m_source(std::move(other.m_source))
{
}

Document& Document::operator=(Document&& other) noexcept
{
    if (this != &other) {
        // The old document is closed while its m_source is still in place; the assignment to
        // m_source below destroys the old Source and closes the file PDFium was reading.
        if (m_document)
            m_api->FPDF_CloseDocument(static_cast<FPDF_DOCUMENT>(m_document));
        m_api = other.m_api;
        m_document = std::exchange(other.m_document, nullptr);
        m_source = std::move(other.m_source);
    }
    return *this;
}

Document::~Document()
{
    // Members are destroyed after this body, so the file behind m_source is still open while
    // PDFium closes the document.
    if (m_document)
        m_api->FPDF_CloseDocument(static_cast<FPDF_DOCUMENT>(m_document));
}

std::optional<std::string> Document::meta_text(std::string_view key) const
{
    // A string_view need not end in NUL, but PDFium expects a C string, so the key is copied.
    std::string const key_text(key);
    auto* document = static_cast<FPDF_DOCUMENT>(m_document);
    unsigned long const needed = m_api->FPDF_GetMetaText(document, key_text.c_str(), nullptr, 0);
    // A missing key and an empty value both come back as the terminator
    // alone; neither is a value a reader of the properties can use.
    if (needed <= 2)
        return std::nullopt;
    std::vector<unsigned char> bytes(needed);
    unsigned long const written = m_api->FPDF_GetMetaText(document, key_text.c_str(), bytes.data(), needed);
    // A size that differs from the first answer means the buffer cannot be relied on to hold the
    // whole value, so it counts as absent.
    if (written != needed)
        return std::nullopt;
    // The two terminator bytes are left out: "Hi" needs 6 bytes, which gives (6 - 2) / 2 = 2
    // units. Each unit is then built low byte first, so 0x48 0x00 becomes 0x0048 whatever the
    // machine's byte order.
    std::size_t const unit_count = (needed - 2) / 2;
    std::vector<unsigned short> units(unit_count);
    for (std::size_t i = 0; i < unit_count; ++i)
        units[i] = static_cast<unsigned short>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return pdfium_utf16_to_utf8(units.data(), unit_count);
}

std::uint16_t Document::page_count() const
{
    int const count = m_api->FPDF_GetPageCount(static_cast<FPDF_DOCUMENT>(m_document));
    // A negative count becomes 0, which makes page() return nothing for every index.
    return static_cast<std::uint16_t>(count < 0 ? 0 : count);
}

std::optional<Page> Document::page(std::uint16_t index) const
{
    if (index >= page_count())
        return std::nullopt;
    FPDF_PAGE page = m_api->FPDF_LoadPage(static_cast<FPDF_DOCUMENT>(m_document), index);
    if (!page)
        return std::nullopt;
    // The Page keeps no link to this Document, so the caller must drop it before the Document
    // goes.
    return Page(*m_api, page);
}

// Pdfium

Result<Document> Pdfium::open_file(std::filesystem::path const& path) const
{
    auto source = std::make_unique<Document::Source>();
    // This runs under the process-wide PDF lock: a named pipe that made the
    // open wait would stall every later PDF operation, so it is refused
    // before anything waits on it, and named as what it is.
    auto file = files::open_regular_file(path);
    if (!file) {
        // Only this kind keeps the message from open_regular_file; every other open failure is
        // reported as PDFium's "file" error.
        if (file.error().kind == files::IoError::Kind::InvalidInput)
            return std::unexpected(fmt::format("{}: {}", kPdfiumOpenFileContext, file.error().message));
        return std::unexpected(pdfium_failure(kPdfiumOpenFileContext, PdfiumErrorKind::file));
    }
    source->owner = std::move(file->fd);
    struct stat const& info = file->info;
    // m_FileLen is an unsigned long. Where that type has 32 bits, a file over 4 GiB would have its
    // length cut, so it is refused.
    if (static_cast<unsigned long long>(info.st_size) > ULONG_MAX)
        return std::unexpected(pdfium_failure(kPdfiumOpenFileContext, PdfiumErrorKind::file));
    source->fd = source->owner.get();
    source->access.m_FileLen = static_cast<unsigned long>(info.st_size);
    source->access.m_GetBlock = &read_pdfium_block;
    source->access.m_Param = &source->fd;
    // PDFium may call read_pdfium_block during this call, so the descriptor, length and m_Param
    // must be set first. On failure `source` goes out of scope and closes the file.
    FPDF_DOCUMENT document = m_api->FPDF_LoadCustomDocument(&source->access, nullptr);
    if (!document)
        return std::unexpected(
            pdfium_failure(kPdfiumOpenFileContext, pdfium_error_kind(m_api->FPDF_GetLastError())));
    return Document(*m_api, document, std::move(source));
}

Result<Document> Pdfium::open_bytes(std::span<std::byte const> bytes) const
{
    FPDF_DOCUMENT document = m_api->FPDF_LoadMemDocument64(bytes.data(), bytes.size(), nullptr);
    if (!document)
        return std::unexpected(describe(pdfium_error_kind(m_api->FPDF_GetLastError())));
    // There is no Source here: PDFium reads the caller's memory directly, and nothing in the
    // Document keeps that memory alive.
    return Document(*m_api, document, nullptr);
}

// Search and scopes

PdfiumSearch PdfiumSearch::from_environment(EnvLookup const& env, std::optional<std::filesystem::path> program_folder)
{
    PdfiumSearch search;
    // A relative folder is dropped, so the search then starts at the environment variable.
    if (program_folder && program_folder->is_absolute())
        search.program_folder = std::move(program_folder);
    if (auto value = env("PDFIUM_DYNAMIC_LIB_PATH"); value && is_valid_utf8(*value))
        search.env_path = std::move(*value);

    // The XDG base-directory rule: a relative XDG_DATA_HOME is invalid and
    // the default under HOME applies.
    std::optional<std::filesystem::path> data_home;
    if (auto value = env("XDG_DATA_HOME"); value && value->starts_with('/'))
        data_home = std::filesystem::path(*value);
    else if (auto home = env("HOME"); home && home->starts_with('/'))
        data_home = std::filesystem::path(*home) / ".local" / "share";
    // With XDG_DATA_HOME unset and HOME=/home/u, the location is
    // /home/u/.local/share/PDFium/libpdfium.so.
    if (data_home && is_valid_utf8(data_home->native()))
        search.user_locations.push_back(*data_home / "PDFium" / kPdfiumLibraryName);
    return search;
}

PdfiumSearch PdfiumSearch::from_process()
{
    std::error_code error;
    // The link gives the path of the running executable itself, independent of the working folder.
    // If it cannot be read, the folder stays empty and the copies beside the program are not
    // looked for.
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    std::optional<std::filesystem::path> folder;
    if (!error && program.has_parent_path())
        folder = program.parent_path();
    return from_environment(process_environment(), std::move(folder));
}

std::mutex& pdfium_lock()
{
    // Created on first use, which C++ makes thread-safe. The mutex is not recursive, so work
    // inside a scope must not start another scope or call pdfium_accepts_pdf.
    static std::mutex lock;
    return lock;
}

Result<void> run_pdfium_scope(PdfiumSearch const& search, std::function<void(Pdfium const&)> const& work)
{
    // Declared before `library`, so it is released after the library has been unloaded; the next
    // operation never meets a half-closed PDFium.
    std::lock_guard guard(pdfium_lock());
    auto library = QV_TRY(load_pdfium(search));
    // The library shuts down and unloads when `library` goes, also when the
    // work throws.
    work(Pdfium(library->api()));
    return {};
}

std::optional<std::string> pdfium_load_status(PdfiumSearch const& search)
{
    // Empty work is enough: the library is fully loaded, bound, initialised and unloaded again
    // just to learn whether that succeeds.
    auto scope = run_pdfium_scope(search, [](Pdfium const&) {});
    if (scope)
        return std::nullopt;
    return std::move(scope.error());
}

bool pdfium_accepts_pdf(std::filesystem::path const& path, PdfiumSearch const& search)
{
    if (!is_valid_utf8(path.native()))
        return true;
    // The lock and library are handled here instead of through run_pdfium_scope because the two
    // failures differ: a library that cannot load gives true, a file that cannot be opened gives
    // false.
    std::lock_guard guard(pdfium_lock());
    auto library = load_pdfium(search);
    if (!library) {
        if (!g_pdfium_failure_logged.exchange(true))
            log::error(kPdfiumLogTarget,
                       "pdfium failed to load - PDF integrity checks, text and figure extraction are disabled until "
                       "this is fixed",
                       { { "error", library.error() } });
        return true;
    }
    // The opened Document is a temporary that ends with this statement, so it is closed before
    // `library` unloads PDFium.
    return Pdfium((*library)->api()).open_file(path).has_value();
}

void forget_pdfium_failure_logged()
{
    g_pdfium_failure_logged = false;
}

void pdfium_accepts_pdf_async(rt::Runtime& runtime, std::filesystem::path path,
                              std::move_only_function<void(bool)> done)
{
    // The default search is built inside the task, so the environment is read when the check runs,
    // not when it is queued. The lock is already released when `done` is called, so `done` may
    // start PDF work of its own.
    runtime.spawn_blocking([path = std::move(path), done = std::move(done)]() mutable {
        done(pdfium_accepts_pdf(path));
    });
}

} // namespace quorval::pdf
