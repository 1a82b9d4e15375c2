#include "pdf/compress.h"

#include "base/log.h"
#include "base/shared_library.h"
#include "pdf/qpdf/compress_abi.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

namespace quorval::pdf {

static constexpr std::string_view kCompressLogTarget = "orvantis_core::pdf::compress";
static constexpr char const* kCompressModuleName = "libquorval_pdf_qpdf.so";
static constexpr char const* kCompressModuleEntry = "quorval_pdf_qpdf_compress_v1";

namespace {

struct CompressModuleApi {
    decltype(&::quorval_pdf_qpdf_compress_v1) compress = nullptr;
};

} // namespace

// The file of the program or shared library this code is part of: the core
// is a static library inside each program, and a shared one in the sanitizer
// build, whose programs sit elsewhere in the tree.
static std::optional<std::filesystem::path> core_object_file()
{
    Dl_info info {};
    link_map* map = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(&core_object_file), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP)
        == 0)
        return std::nullopt;
    std::error_code error;
    // The program itself has no name in the loader's list (dladdr gives its
    // argv[0], which may be relative or a bare name found on PATH).
    if (map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0') {
        auto program = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error)
            return std::nullopt;
        return program;
    }
    auto file = std::filesystem::canonical(map->l_name, error);
    if (error)
        return std::nullopt;
    return file;
}

[[maybe_unused]] static bool path_is_within(std::filesystem::path const& path, std::filesystem::path const& folder)
{
    auto const [left, right] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return left == folder.end();
}

CompressModuleSearch CompressModuleSearch::from_process()
{
    CompressModuleSearch search;
    auto const object = core_object_file();
    if (object && object->is_absolute() && object->has_parent_path()) {
        auto const folder = object->parent_path();
        search.files.push_back(folder / "binaries" / kCompressModuleName);
        search.files.push_back(folder / "resources" / "binaries" / kCompressModuleName);
    }
#if defined(QV_COMPRESS_MODULE_BUILD_TREE) && defined(QV_COMPRESS_MODULE_BUILD_FILE)
    // A program of the build tree this core was built in (a test, a
    // benchmark) finds that build's module wherever in the tree it sits. A
    // program anywhere else never looks into a build folder.
    std::error_code error;
    auto const tree = std::filesystem::canonical(QV_COMPRESS_MODULE_BUILD_TREE, error);
    std::filesystem::path const built = QV_COMPRESS_MODULE_BUILD_FILE;
    if (!error && object && path_is_within(*object, tree)
        && std::find(search.files.begin(), search.files.end(), built) == search.files.end())
        search.files.push_back(built);
#endif
    return search;
}

// The first file of the search that exists. One that exists but fails to
// load ends the search: a broken installation must be seen, not hidden by
// another copy elsewhere.
static Result<std::string> locate_compress_module(CompressModuleSearch const& search)
{
    std::string tried;
    for (auto const& file : search.files) {
        std::error_code error;
        if (file.is_absolute() && std::filesystem::exists(file, error))
            return file.native();
        tried += (tried.empty() ? "" : ", ") + file.native();
    }
    return std::unexpected(std::string(kCompressModuleName) + " was not found (looked for "
        + (tried.empty() ? std::string("nothing") : tried) + ")");
}

static Result<void> bind_compress_module(SharedLibrary const& library, CompressModuleApi& api)
{
    if (!library.bind(api.compress, kCompressModuleEntry))
        return std::unexpected(library.soname() + " is a module of another version (it has no "
            + kCompressModuleEntry + ")");
    return {};
}

static Result<std::string> locate_process_compress_module()
{
    return locate_compress_module(CompressModuleSearch::from_process());
}

// The process's module, opened by the first compression and kept; a failure
// is not kept, so a module installed later is found by the next call.
static LibraryFunctions<CompressModuleApi> g_compress_module { locate_process_compress_module, bind_compress_module };

// A search of the caller's own is looked through afresh at every call.
static Result<CompressModuleApi> open_compress_module(CompressModuleSearch const& search)
{
    auto const file = QV_TRY(locate_compress_module(search));
    auto const library = QV_TRY(SharedLibrary::open(file));
    CompressModuleApi api;
    QV_TRY(bind_compress_module(library, api));
    return api;
}

static Result<CompressModuleApi> compress_module(CompressOptions const& options)
{
    if (options.module_search)
        return open_compress_module(*options.module_search);
    auto const* api = QV_TRY(g_compress_module.load());
    return *api;
}

namespace {

// The core's side of one call into the module: it keeps the rewrite, runs
// the test hook on it, logs for the module and holds its error.
struct CompressCall {
    CompressOptions const* options = nullptr;
    std::vector<std::byte> rewrite;
    std::string error;
};

} // namespace

static QvQpdfBytes compress_call_take_rewrite(void* context, std::uint8_t const* data, std::size_t size)
{
    auto& call = *static_cast<CompressCall*>(context);
    auto const* bytes = reinterpret_cast<std::byte const*>(data);
    call.rewrite.assign(bytes, bytes + size);
    if (call.options->after_save)
        call.options->after_save(call.rewrite);
    return { reinterpret_cast<std::uint8_t const*>(call.rewrite.data()), call.rewrite.size() };
}

static void compress_call_image_not_round_tripped(void*, std::int64_t width, std::int64_t height)
{
    log::warn(kCompressLogTarget, "pdf compress: filtered image did not round-trip; skipping",
        { { "width", width }, { "height", height } });
}

static void compress_call_fail(void* context, char const* text, std::size_t size)
{
    static_cast<CompressCall*>(context)->error.assign(text, size);
}

std::string first_page_text(Document const& document)
{
    if (document.page_count() == 0)
        return {};
    auto page = document.page(0);
    if (!page)
        return {};
    auto text = page->text();
    return text ? std::move(*text) : std::string();
}

Result<void> verify_pdf_rewrite(std::span<std::byte const> rewrite, std::span<std::byte const> input,
                                std::size_t page_count, CompressOptions const& options)
{
    auto const search = options.pdfium_search ? *options.pdfium_search : PdfiumSearch::from_process();
    return with_pdfium(search, [&](Pdfium const& pdfium) -> Result<void> {
        auto output_document = pdfium.open_bytes(rewrite);
        if (!output_document)
            return std::unexpected("pdf compress: pdfium rejected the rewrite: " + output_document.error());
        if (output_document->page_count() != page_count)
            return std::unexpected(std::string("pdf compress: pdfium page count changed"));
        auto input_document = pdfium.open_bytes(input);
        if (!input_document)
            return {};
        if (first_page_text(*output_document) != first_page_text(*input_document))
            return std::unexpected(std::string("pdf compress: first-page text changed"));
        return {};
    });
}

Result<std::optional<CompressedPdf>> compress_pdf_bytes(std::span<std::byte const> input, CompressOptions const& options)
{
    auto const module = compress_module(options);
    if (!module)
        return std::unexpected("pdf compress: the qpdf module cannot be loaded: " + module.error());
    CompressCall call { &options, {}, {} };
    QvQpdfCompressHost const host {
        &call,
        compress_call_take_rewrite,
        compress_call_image_not_round_tripped,
        compress_call_fail,
    };
    QvQpdfCompressStats stats {};
    int const outcome = module->compress(reinterpret_cast<std::uint8_t const*>(input.data()), input.size(), &host,
        &stats);
    switch (outcome) {
    case QV_QPDF_LEFT_ALONE:
        return std::nullopt;
    case QV_QPDF_REWRITTEN:
        break;
    case QV_QPDF_OUT_OF_MEMORY:
        throw std::bad_alloc();
    case QV_QPDF_FAILED:
        return std::unexpected(std::move(call.error));
    default:
        return std::unexpected("pdf compress: the qpdf module answered " + std::to_string(outcome));
    }
    QV_TRY(verify_pdf_rewrite(call.rewrite, input, static_cast<std::size_t>(stats.page_count), options));
    CompressStats const sizes { input.size(), call.rewrite.size(), stats.images };
    return CompressedPdf { std::move(call.rewrite), sizes };
}

} // namespace quorval::pdf
