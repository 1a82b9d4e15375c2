// The readers of a Notion export on hostile bytes: the page conversion (the
// first byte picks the switches, the rest is the page), the name reader on
// the first line, and the import's argument record on the whole input when it
// is JSON. Properties: conversion is repeatable, never plans a copy outside
// the note's attachment folder, lifts properties only into a leading YAML
// block, keeps a page's warnings to the cap; a parsed id is 32 lower-case hex
// digits that end the name; decoding never throws.
#include "fuzz_target.h"

#include "note_import/notion_convert.h"
#include "note_import/notion_import.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace quorval;
using namespace quorval::note_import;

static bool notion_fuzz_is_lower_hex(std::string_view text)
{
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const switches = static_cast<unsigned char>(input[0]);
    auto const page_text = input.substr(1);

    auto const first_line = page_text.substr(0, page_text.find('\n'));
    auto const name = parse_notion_name(first_line);
    if (name.id) {
        fuzz::check(name.id->size() == 32 && notion_fuzz_is_lower_hex(*name.id), "an id is 32 lower-case hex digits");
        fuzz::check(name.title.size() + 33 <= first_line.size(), "title, space and id come from the name");
    } else {
        fuzz::check(name.title == first_line, "a name without an id is all title");
    }

    static NotionIdIndex const ids { { std::string(32, 'a'), "/nonexistent/export/A aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.md" } };
    static NotionNoteMap const notes { { "/nonexistent/export/A aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.md", "/n/I/A.md" } };
    static ImportTitleIndex const titles { { "attention", "P1" } };
    PageConversionContext context;
    context.page_file = "/nonexistent/export/Sub/Page.md";
    context.export_folder = "/nonexistent/export";
    context.note_path = "/n/I/Sub/Page.md";
    context.ids = &ids;
    context.notes = &notes;
    context.titles = &titles;
    context.options = NotionPageOptions { (switches & 1) != 0, (switches & 2) != 0, (switches & 4) != 0 };

    auto const page = convert_notion_page(page_text, context);
    auto const again = convert_notion_page(page_text, context);
    fuzz::check(page.text == again.text && page.warnings == again.warnings && page.copies == again.copies,
        "conversion is repeatable");
    fuzz::check(page.warnings.size() <= kMaxWarnings, "a page keeps to the warning cap");
    for (auto const& copy : page.copies)
        fuzz::check(copy.destination.parent_path() == "/n/I/Sub/_assets/Page", "copies go to the note's asset folder");
    if (page.property_text) {
        fuzz::check(context.options.parse_properties, "properties are lifted only when asked");
        fuzz::check(page.text.starts_with("```yaml\n" + *page.property_text + "\n```\n\n"), "properties lead the note");
    }
    fuzz::check(!page.text.starts_with("\n") || page.property_text.has_value(), "leading line feeds are dropped");

    auto const json = Json::parse(input, nullptr, /*allow_exceptions=*/false);
    if (!json.is_discarded())
        (void)decode_notion_import_args(json);
    return 0;
}
