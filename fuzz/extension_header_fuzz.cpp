// The browser extension's announcement header, which any local program can
// send to the import server, and the dotted version comparison and the
// stale-path check that work on text from the managed folder. Properties: a
// header that parses holds only what its grammar allows and reads back the
// same from its own canonical form; the version order is antisymmetric and
// reflexive; a path passed as plain never climbs out or starts at the root.
#include "fuzz_target.h"

#include "commands/integration/browser_extension.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace quorval;

bool only(std::string_view text, std::string_view alphabet_kind)
{
    if (text.empty() || text.size() > 32)
        return false;
    for (char const c : text) {
        bool const digit = c >= '0' && c <= '9';
        bool const name = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
        if (alphabet_kind == "version" ? !(digit || c == '.') : !name)
            return false;
    }
    return true;
}

void check_header(std::string_view value)
{
    auto const sighting = parse_extension_header(value, 42);
    if (!sighting)
        return;
    for (char const c : value)
        fuzz::check(c == '\t' || (c >= 0x20 && c <= 0x7e), "a parsed header is printable ASCII");
    fuzz::check(only(sighting->browser, "name"), "browser within its alphabet");
    fuzz::check(only(sighting->version, "version"), "version within its alphabet");
    fuzz::check(only(sighting->install_type, "name"), "install type within its alphabet");
    fuzz::check(sighting->seen_at_secs == 42, "seen at the time given");

    auto const canonical = sighting->browser + "/" + sighting->version + "; install=" + sighting->install_type
        + "; managed=" + (sighting->managed ? "1" : "0");
    auto const again = parse_extension_header(canonical, 42);
    fuzz::check(again.has_value() && *again == *sighting, "the canonical form reads back the same");
}

void check_versions(std::string_view text)
{
    auto const split = text.find('\n');
    auto const left = text.substr(0, split);
    auto const right = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
    auto const forward = compare_extension_versions(left, right);
    auto const backward = compare_extension_versions(right, left);
    fuzz::check((forward == std::strong_ordering::less) == (backward == std::strong_ordering::greater),
        "version order is antisymmetric");
    fuzz::check(compare_extension_versions(left, left) == std::strong_ordering::equal, "a version equals itself");
}

void check_plain_path(std::string_view text)
{
    if (!is_plain_relative_path(text))
        return;
    fuzz::check(!text.starts_with('/'), "a plain path is relative");
    fuzz::check(text.find('\0') == std::string_view::npos, "a plain path has no zero byte");
    std::string_view rest = text;
    while (true) {
        auto const slash = rest.find('/');
        auto const component = rest.substr(0, slash);
        fuzz::check(component != ".." && component != ".", "a plain path has no dot components");
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    check_header(text);
    check_versions(text);
    check_plain_path(text);
    return 0;
}
