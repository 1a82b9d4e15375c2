// ZIP containers of office documents and EPUB books on hostile bytes, with
// everything that reads inside them: every entry whole and cut, and the
// Word, PowerPoint and EPUB text and the document properties. Properties:
// reading is repeatable (a second pass finds the same bytes), a cut read is
// a prefix of the whole one, and nothing read exceeds the caps.
#include "fuzz_target.h"

#include "base/utf8.h"
#include "doctext/document_text.h"
#include "doctext/properties.h"
#include "doctext/zip_archive.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    auto archive = doctext::ZipArchive::from_bytes(std::string(reinterpret_cast<char const*>(data), size));
    if (!archive.has_value())
        return 0;
    for (auto const& name : archive->names()) {
        fuzz::check(archive->contains(name), "listed names are found");
        auto const whole = archive->read(name);
        auto const cut = archive->read_prefix(name, 16);
        if (whole.has_value()) {
            fuzz::check(whole->size() <= doctext::kMaxEntryBytes, "an entry read whole is within the cap");
            if (cut.has_value())
                fuzz::check(*cut == whole->substr(0, 16), "a cut read is a prefix of the whole one");
            auto const again = archive->read(name);
            fuzz::check(!again.has_value() || *again == *whole, "a second read finds the same bytes");
        }
    }
    for (auto* reader : { &doctext::word_document_text, &doctext::presentation_text, &doctext::epub_text }) {
        auto const text = reader(*archive);
        fuzz::check(!text.has_value() || is_valid_utf8(*text), "document text is valid UTF-8");
    }
    for (auto* reader : { &doctext::office_document_properties, &doctext::epub_document_properties }) {
        auto const properties = reader(*archive);
        fuzz::check(!properties.title.has_value() || is_valid_utf8(*properties.title), "the title is valid UTF-8");
    }
    return 0;
}
