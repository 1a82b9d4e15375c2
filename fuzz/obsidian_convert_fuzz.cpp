// The Obsidian note conversion, on hostile note text, in full mode with every
// switch on and in kept-syntax mode. Properties: it never fails; kept-syntax
// mode returns the text byte for byte; a note's own warnings stay within the
// cap; every planned copy starts from a file the vault scan found and lands
// inside the import folder; front matter, when found, is not blank.
#include "fuzz_target.h"

#include "note_import/import_common.h"
#include "note_import/obsidian_convert.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace quorval;
using namespace quorval::note_import;

VaultIndex const& fuzz_vault()
{
    static VaultIndex const vault = [] {
        VaultIndex v;
        v.vault_folder = "/v";
        v.import_folder = "/u/notes/V";
        for (auto const* file : { "/v/Note.md", "/v/a b/Other.md", "/v/img/p.png", "/v/x/p.png", "/v/d/r.pdf" })
            v.add_file(file);
        for (auto const& note : v.notes)
            v.destinations[note] = v.import_folder / note.lexically_relative(v.vault_folder);
        v.paper_titles["a paper"] = "P1";
        return v;
    }();
    return vault;
}

void check_converted(ConvertedNote const& converted, VaultIndex const& vault)
{
    fuzz::check(converted.warnings.size() <= kMaxWarnings, "a note's warnings stay within the cap");
    for (auto const& job : converted.assets) {
        fuzz::check(vault.files.contains(job.source), "a copy starts from a scanned vault file");
        fuzz::check(path_lies_under(vault.import_folder, job.destination.lexically_normal()),
            "a copy lands inside the import folder");
    }
    if (converted.front_matter)
        fuzz::check(!converted.front_matter->empty(), "front matter is not blank");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const& vault = fuzz_vault();
    ObsidianImportOptions options { true, true, true, true, false, false };
    NoteConversionContext const full { "/v/a b/Other.md", "/u/notes/V/a b/Other.md", vault, options };
    check_converted(convert_obsidian_note(text, full), vault);

    options.keep_obsidian_syntax = true;
    NoteConversionContext const kept { "/v/Note.md", "/u/notes/V/Note.md", vault, options };
    auto const converted = convert_obsidian_note(text, kept);
    fuzz::check(converted.text == text, "kept-syntax mode keeps the text");
    check_converted(converted, vault);
    return 0;
}
