// The notes search's argument reader on hostile command arguments. Properties:
// reading fails with a message or gives arguments that read back the same from
// their object and array forms; the effective limit stays within 1 to 30; a
// blank query answers empty at once, without looking at the disk.
#include "fuzz_target.h"

#include "base/json_record.h"
#include "base/utf8.h"
#include "graph/notes_search.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorval;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto parsed = json::parse(text);
    if (!parsed)
        return 0;
    auto const args = graph::decode_notes_search_args(*parsed);
    if (!args) {
        fuzz::check(!args.error().empty(), "a refused argument says why");
        return 0;
    }
    Json const scope = args->scope_path ? Json(*args->scope_path) : Json(nullptr);
    Json const object = { { "rootPath", args->root_path }, { "query", args->query }, { "limit", args->limit },
        { "scopePath", scope } };
    Json const array = Json::array({ args->root_path, args->query, args->limit, scope });
    fuzz::check(graph::decode_notes_search_args(object) == *args, "the object form reads back the same");
    fuzz::check(graph::decode_notes_search_args(array) == *args, "the array form reads back the same");
    auto const limit = graph::effective_notes_search_limit(args->limit);
    fuzz::check(limit >= 1 && limit <= graph::kNotesSearchMaxLimit, "the effective limit is 1 to 30");
    if (trim_unicode_white_space(args->query).empty()) {
        auto const answer = graph::notes_search(*args);
        fuzz::check(answer.has_value() && answer->hits.empty() && answer->scanned == 0 && !answer->truncated,
            "a blank query answers empty");
    }
    return 0;
}
