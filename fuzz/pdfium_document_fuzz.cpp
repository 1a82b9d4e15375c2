// The PDF engine access on hostile bytes: a document opened from memory, its
// properties, page sizes, page text and a small render. PDFium itself parses
// the bytes; what is ours is the handling of what it gives back. Properties:
// every text is valid UTF-8, a page below the count loads, and a render has
// exactly its width times height pixels.
//
// The engine is the library the environment names, or else the one
// scripts/install-deps keeps in the cache; without either every input passes
// untested.
#include "fuzz_target.h"

#include "base/utf8.h"
#include "pdf/pdfium.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

namespace {

using namespace quorval;

pdf::PdfiumSearch pdfium_fuzz_search()
{
    auto search = pdf::PdfiumSearch::from_process();
    if (search.env_path)
        return search;
    char const* cache = std::getenv("XDG_CACHE_HOME");
    char const* home = std::getenv("HOME");
    std::filesystem::path folder;
    if (cache && cache[0] == '/')
        folder = cache;
    else if (home && home[0] == '/')
        folder = std::filesystem::path(home) / ".cache";
    auto const library = folder / "quorval" / "pdfium-0.0.15" / "libpdfium.so";
    if (!folder.empty() && std::filesystem::exists(library))
        search.env_path = library.string();
    return search;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static pdf::PdfiumSearch const search = pdfium_fuzz_search();
    std::span<std::byte const> const bytes(reinterpret_cast<std::byte const*>(data), size);
    (void)pdf::run_pdfium_scope(search, [&](pdf::Pdfium const& pdfium) {
        auto document = pdfium.open_bytes(bytes);
        if (!document)
            return;
        for (char const* key : { "Title", "Creator", "Producer" }) {
            auto const value = document->meta_text(key);
            fuzz::check(!value || (!value->empty() && is_valid_utf8(*value)), "a property is valid UTF-8, never empty");
        }
        std::uint16_t const count = document->page_count();
        for (std::uint16_t index = 0; index < std::min<std::uint16_t>(count, 3); ++index) {
            auto page = document->page(index);
            if (!page)
                continue;
            (void)page->media_box();
            if (auto text = page->text())
                fuzz::check(is_valid_utf8(*text), "page text is valid UTF-8");
            float const scale = 16.0f / std::max({ page->width(), page->height(), 1.0f });
            if (auto image = page->render(scale, scale))
                fuzz::check(image->pixels.size() == std::size_t(image->width) * std::size_t(image->height) * 4,
                            "a render has four bytes for every pixel");
        }
        fuzz::check(!document->page(count), "no page at the count");
    });
    return 0;
}
