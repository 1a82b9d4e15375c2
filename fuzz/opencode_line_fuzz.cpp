// One output line of the opencode program, and the part texts it feeds: the
// reader must give a usable part only with a non-empty text, white space
// around the line must change nothing, and what the part diffing sends must
// add up to the part's text whenever that text extends the last one.
#include "fuzz_target.h"

#include "ai/opencode_chat.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval::ai;
    using quorval::fuzz::check;
    std::string_view const line(reinterpret_cast<char const*>(data), size);

    auto const read = read_opencode_line(line);
    check(read_opencode_line(" \t" + std::string(line) + "\r\n") == read, "white space around a line changes nothing");
    if (auto const* content = std::get_if<OpencodeContentLine>(&read); content && content->part) {
        auto const& part = *content->part;
        check(!part.text.empty(), "a used part has a text");
        OpencodePartTexts texts;
        check(texts.update(part) == part.text, "a first report is sent whole");
        check(texts.update(part).empty(), "the same report again sends nothing");
        auto grown = part;
        grown.text += "+";
        check(texts.update(grown) == "+", "a grown text sends only the remainder");
        auto other = part;
        other.kind = part.kind == OpencodePartKind::Text ? OpencodePartKind::Reasoning : OpencodePartKind::Text;
        check(texts.update(other) == part.text, "the other kind is tracked apart");
    }
    return 0;
}
