// The links.yaml line reader on hostile text. Properties: its ids are sorted,
// unique, non-empty and free of line breaks and of white space at either end;
// written by render_links_yaml, or into the file by rewrite_links_yaml, they
// read back as the same ids, so a rewrite never changes the ids it keeps.
// The UUID migration's rewrite of one id keeps the file's lines.
#include "fuzz_target.h"

#include "base/utf8.h"
#include "pipeline/uuid_migration.h"
#include "records/links_yaml.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace quorval;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto ids = records::parse_links_yaml(text);
    fuzz::check(std::is_sorted(ids.begin(), ids.end()), "ids come sorted");
    fuzz::check(std::adjacent_find(ids.begin(), ids.end()) == ids.end(), "ids come once each");
    for (auto const& id : ids) {
        fuzz::check(!id.empty(), "no empty id");
        fuzz::check(id.find('\n') == std::string::npos, "no line break in an id");
        fuzz::check(trim_unicode_white_space(id).size() == id.size(), "ids are trimmed");
    }
    auto const written = records::render_links_yaml(ids);
    fuzz::check(records::parse_links_yaml(written) == ids, "the written form reads back as the same ids");
    if (!ids.empty()) {
        auto fewer = ids;
        records::remove_link_id(fewer, ids.front());
        fuzz::check(fewer.size() + 1 == ids.size(), "removing an id removes exactly it");
        fuzz::check(records::parse_links_yaml(records::render_links_yaml(fewer)) == fewer,
            "the rewritten file holds the other ids");
        fuzz::check(records::parse_links_yaml(records::rewrite_links_yaml(text, fewer)) == fewer,
            "the file rewritten in place holds the other ids");

        auto const moved = pipeline::rewrite_links_yaml_id(text, ids.front(), "00000000-0000-4000-8000-000000000000");
        fuzz::check(std::count(moved.begin(), moved.end(), '\n') == std::count(text.begin(), text.end(), '\n'),
            "a rewritten id keeps the file's lines");
    }
    return 0;
}
