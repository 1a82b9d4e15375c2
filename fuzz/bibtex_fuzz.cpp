// The BibTeX reader on hostile bytes, with the name splitting, the entry's
// record and the citation scan of the reference collection. Properties: a
// failure names its line; rendered values and name parts are on one line
// without white space at the ends, and stay valid UTF-8 when the input was;
// cited keys are trimmed, comma-free and never empty.
#include "fuzz_target.h"

#include "base/utf8.h"
#include "latex/bib_collect.h"
#include "latex/bibtex_parser.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace quorval;

void check_bibtex_one_line(std::string_view text, bool utf8_input, std::string_view property)
{
    fuzz::check(text.find('\n') == std::string_view::npos && text.find('\r') == std::string_view::npos, property);
    fuzz::check(text.empty() || (text.front() != ' ' && text.back() != ' '), property);
    if (utf8_input)
        fuzz::check(is_valid_utf8(text), "rendered text stays valid UTF-8");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    bool const utf8_input = is_valid_utf8(input);

    auto const db = latex::parse_bibtex(input);
    if (!db) {
        fuzz::check(db.error().starts_with("line "), "a parse failure names its line");
    } else {
        for (auto const& entry : db->entries) {
            fuzz::check(!entry.key.empty() && !entry.entry_type.empty(), "an entry has a key and a type");
            for (auto const& field : entry.fields) {
                auto const value = entry.field(field.name);
                fuzz::check(value.has_value(), "every listed field can be looked up");
                check_bibtex_one_line(*value, utf8_input, "a rendered value is one trimmed line");
            }
            if (auto const raw = entry.raw_field("author")) {
                if (auto const persons = latex::parse_bibtex_names(*raw)) {
                    for (auto const& person : *persons) {
                        for (auto const* part : { &person.given, &person.prefix, &person.family, &person.suffix })
                            check_bibtex_one_line(*part, utf8_input, "a name part is one trimmed line");
                        check_bibtex_one_line(latex::format_person_name(person), utf8_input,
                            "a formatted name is one trimmed line");
                    }
                }
            }
            auto const record = latex::bib_entry_from_bibtex(entry);
            fuzz::check(record.cite_key == entry.key, "the record keeps the key");
            fuzz::check(!record.doi || !record.doi->empty(), "an empty DOI is absent");
        }
    }

    // The whole input as an author list too, braces unbalanced or not.
    if (auto const persons = latex::parse_bibtex_names(input.substr(0, 4096))) {
        for (auto const& person : *persons)
            check_bibtex_one_line(latex::format_person_name(person), utf8_input && is_valid_utf8(input.substr(0, 4096)),
                "a name of any text is one trimmed line");
    }

    latex::CitedKeys cited;
    latex::scan_cited_keys(input, cited);
    for (auto const& key : cited.keys) {
        fuzz::check(!key.empty() && key != "*", "a cited key is a real key");
        fuzz::check(key.find(',') == std::string::npos, "a cited key holds no comma");
        fuzz::check(key.front() != ' ' && key.back() != ' ', "a cited key is trimmed");
    }
    return 0;
}
