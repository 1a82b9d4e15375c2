// The document-tree pass on hostile Pandoc trees: the first byte picks the
// output format (its value modulo 6, in the order of ExportFormat) and, by
// its 0x40 bit, whether PDF figures are converted; the rest is read as JSON
// and anything that is not JSON is turned away. The working folder is an
// empty temporary folder, so relative names never resolve and every file the
// pass writes lands in a staging folder removed afterwards. Properties: the
// pass does not crash, the tree stays writable as JSON (the export hands it
// to Pandoc as text), the bibliography is gone from the metadata, and every
// warning is a sentence.
#include "fuzz_target.h"

#include "export/tree_pass.h"

#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    using namespace quorval::exporting;
    namespace fs = std::filesystem;
    if (size < 1)
        return 0;
    auto document = Json::parse(data + 1, data + size, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded())
        return 0;

    std::error_code error;
    std::string pattern = (fs::temp_directory_path(error) / "quorval-tree-pass-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return 0;
    fs::path const folder(pattern);
    fs::create_directory(folder / "work", error);
    fs::create_directory(folder / "staging", error);

    TreePassContext context;
    context.cite_keys = { { "p1", "ref1" }, { "", "empty" } };
    context.work_dir = folder / "work";
    context.staging_dir = folder / "staging";
    context.format = static_cast<ExportFormat>(data[0] % 6);
    context.convert_pdf_figures = (data[0] & 0x40) != 0;
    auto const result = pandoc_tree_pass(document, context);
    fs::remove_all(folder, error);

    bool writable = true;
    try {
        (void)document.dump();
    } catch (nlohmann::json::exception const&) {
        writable = false;
    }
    quorval::fuzz::check(writable, "the rewritten tree is valid JSON text");
    if (document.is_object() && document.contains("meta") && document["meta"].is_object())
        quorval::fuzz::check(!document["meta"].contains("bibliography"), "the bibliography is taken out");
    for (auto const& warning : result.warnings)
        quorval::fuzz::check(warning.ends_with('.'), "a warning is a sentence");
    return 0;
}
