// Access to PDFium, the PDF engine. PDFium is a separate library found and
// loaded at run time, afresh for every PDF operation: a scope takes the one
// process-wide lock, searches for the library, loads, binds and initialises
// it, runs its work, shuts PDFium down, unloads it and releases the lock.
// Nothing of PDFium outlives a scope, so a library installed or removed while
// the program runs is seen by the next operation, and PDF work never overlaps
// anywhere in the process (PDFium is not thread-safe).
//
// The handles below (Document, Page) are valid only inside the scope that
// made them; each is closed when dropped, a page before its document.
#pragma once

#include "base/env.h"
#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quorval::rt {
class Runtime;
}

namespace quorval::pdf {

/// The bound entry points of one loaded library (pdf/pdfium_api.h).
struct PdfiumApi;

/// PDFium's last-error codes; any other code counts as unknown.
enum class PdfiumErrorKind : int { unknown = 1, file = 2, format = 3, password = 4, security = 5, page = 6 };

/// A description of the kind, such as "incorrect password (PDFium error 4)".
[[nodiscard]] std::string describe(PdfiumErrorKind kind);
/// "{context}: {description of kind}", the display text of a PDFium failure.
[[nodiscard]] std::string pdfium_failure(std::string_view context, PdfiumErrorKind kind);

/// A page's media box in points; corners as PDFium gives them (may be reversed).
struct MediaBox {
    float left = 0;
    float bottom = 0;
    float right = 0;
    float top = 0;
};

/// A rendered page: rows top to bottom, 4 bytes per pixel in R, G, B, A order.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

class Document;

class Page {
public:
    Page(Page&&) noexcept;
    Page& operator=(Page&&) noexcept;
    ~Page();

    [[nodiscard]] float width() const;
    [[nodiscard]] float height() const;
    /// Nothing when PDFium gives the page no media box.
    [[nodiscard]] std::optional<MediaBox> media_box() const;
    /// The area a viewer shows, before rotation: the crop box cut to the
    /// media box, or the media box when there is no crop box; left below
    /// right and bottom below top. Nothing when PDFium cannot give it.
    [[nodiscard]] std::optional<MediaBox> visible_box() const;
    /// The page's rotation in quarter turns clockwise, 0 to 3 (0 when PDFium
    /// cannot tell).
    [[nodiscard]] int quarter_turns() const;
    /// All text inside (0, 0)..(width, height). A text page PDFium cannot load
    /// fails with "pdfium page.text(): " and the unknown kind's description.
    [[nodiscard]] Result<std::string> text() const;
    /// The page rendered at the given scale factors (1 = 72 dots per inch) on
    /// a white background. The error is a description without context.
    [[nodiscard]] Result<RgbaImage> render(float scale_x, float scale_y) const;

    /// The raw FPDF_PAGE, for code that calls the bound API directly.
    [[nodiscard]] void* handle() const { return m_page; }
    [[nodiscard]] PdfiumApi const& api() const { return *m_api; }

private:
    friend class Document;
    Page(PdfiumApi const& api, void* page);
    PdfiumApi const* m_api;
    void* m_page;
};

class Document {
public:
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    /// A value of the document information dictionary ("Title", "Creator",
    /// "Producer"); nothing when the document does not have the key, and
    /// also when its value is empty (PDFium does not tell the two apart).
    [[nodiscard]] std::optional<std::string> meta_text(std::string_view key) const;
    /// PDFium's page count, cut to 16 bits.
    [[nodiscard]] std::uint16_t page_count() const;
    /// Nothing at or beyond the page count, or when PDFium cannot load the page.
    [[nodiscard]] std::optional<Page> page(std::uint16_t index) const;

    /// The raw FPDF_DOCUMENT, for code that calls the bound API directly.
    [[nodiscard]] void* handle() const { return m_document; }
    [[nodiscard]] PdfiumApi const& api() const { return *m_api; }

private:
    friend class Pdfium;
    struct Source;
    Document(PdfiumApi const& api, void* document, std::unique_ptr<Source> source);
    PdfiumApi const* m_api;
    void* m_document;
    // What PDFium reads the document through (an open file); outlives m_document.
    std::unique_ptr<Source> m_source;
};

/// One loaded, initialised PDFium; exists only inside with_pdfium.
class Pdfium {
public:
    explicit Pdfium(PdfiumApi const& api)
        : m_api(&api)
    {
    }

    /// Opens a file with no password, reading it through our own file access.
    /// Fails with "pdfium load_pdf_from_file: " and the error's description
    /// (a file the program cannot open counts as the file kind); a named
    /// pipe, device or socket is refused without waiting on it, with
    /// "pdfium load_pdf_from_file: " and open_regular_file's sentence.
    [[nodiscard]] Result<Document> open_file(std::filesystem::path const& path) const;
    /// Opens bytes in memory with no password; `bytes` must outlive the
    /// document. Fails with the description of PDFium's error alone.
    [[nodiscard]] Result<Document> open_bytes(std::span<std::byte const> bytes) const;

    [[nodiscard]] PdfiumApi const& api() const { return *m_api; }

private:
    PdfiumApi const* m_api;
};

/// Where the library is looked for, in this order: the program folder's
/// "binaries/libpdfium.so" and "resources/binaries/libpdfium.so", the path in
/// PDFIUM_DYNAMIC_LIB_PATH, the system loader with `system_name`, then each
/// user location. No relative path or working folder is ever a candidate.
struct PdfiumSearch {
    std::optional<std::filesystem::path> program_folder;
    /// PDFIUM_DYNAMIC_LIB_PATH; nothing when unset or not valid UTF-8. A
    /// value that is not an absolute path (an empty one too) fails the search.
    std::optional<std::string> env_path;
    std::string system_name = "libpdfium.so";
    /// "$XDG_DATA_HOME/PDFium/libpdfium.so" (XDG_DATA_HOME defaulting to ~/.local/share).
    std::vector<std::filesystem::path> user_locations;

    /// The search of this process, read afresh from its environment.
    [[nodiscard]] static PdfiumSearch from_process();
    /// The search for a program in `program_folder` with this environment.
    /// A relative or empty XDG_DATA_HOME is ignored (the default is used); no
    /// user location when neither it nor an absolute HOME is usable, or when
    /// the folder is not valid UTF-8.
    [[nodiscard]] static PdfiumSearch from_environment(EnvLookup const& env,
                                                       std::optional<std::filesystem::path> program_folder);
};

/// The process-wide lock every PDF operation holds for its whole duration.
[[nodiscard]] std::mutex& pdfium_lock();

/// One PDF scope without work: runs `work` with a loaded PDFium while
/// pdfium_lock() is held, then shuts PDFium down and unloads it. A load
/// failure is returned as its text and `work` does not run.
[[nodiscard]] Result<void> run_pdfium_scope(PdfiumSearch const& search,
                                            std::function<void(Pdfium const&)> const& work);

/// The PDF scope: `work(Pdfium const&)` returns a Result<T>; with_pdfium
/// returns it, or the load failure when PDFium cannot be loaded.
template <class F>
auto with_pdfium(PdfiumSearch const& search, F&& work) -> std::invoke_result_t<F&, Pdfium const&>
{
    using R = std::invoke_result_t<F&, Pdfium const&>;
    std::optional<R> result;
    auto scope = run_pdfium_scope(search, [&](Pdfium const& pdfium) { result.emplace(work(pdfium)); });
    if (!scope)
        return R(std::unexpect, std::move(scope.error()));
    return std::move(*result);
}

template <class F>
auto with_pdfium(F&& work) -> std::invoke_result_t<F&, Pdfium const&>
{
    return with_pdfium(PdfiumSearch::from_process(), std::forward<F>(work));
}

/// Nothing when PDFium loads, otherwise the load failure's text.
[[nodiscard]] std::optional<std::string> pdfium_load_status(PdfiumSearch const& search = PdfiumSearch::from_process());

/// The open check of imports: true when the file opens as a PDF with no
/// password, and also when the check cannot be made (a path that is not valid
/// UTF-8, or no loadable PDFium: logged once per process at error level).
/// False for a damaged file, a non-PDF or a user-password PDF. Blocking.
[[nodiscard]] bool pdfium_accepts_pdf(std::filesystem::path const& path,
                                      PdfiumSearch const& search = PdfiumSearch::from_process());
/// For tests: lets the next load failure of the open check be logged again.
void forget_pdfium_failure_logged();
/// The open check on `runtime`'s blocking pool, so that a long scope holding
/// the lock never stalls the runtime's workers; `done` gets the answer there.
void pdfium_accepts_pdf_async(rt::Runtime& runtime, std::filesystem::path path,
                              std::move_only_function<void(bool)> done);

} // namespace quorval::pdf
