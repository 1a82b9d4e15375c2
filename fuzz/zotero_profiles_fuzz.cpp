// Zotero's profiles.ini and prefs.js, read from the user's profile folder
// where any bytes may sit, and the stored attachment paths of its database:
// the readers must never fail, a profile always has a folder, a string
// literal written back reads back the same, and a resolved "attachments:"
// path never leaves the base folder.
#include "fuzz_target.h"

#include "base/utf8.h"
#include "zotero/profiles.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

/// `value` as a double-quoted literal that parse_js_string_literal reads back as it is.
std::string zotero_profiles_fuzz_quote(std::string_view value)
{
    std::string literal = "\"";
    for (char const c : value) {
        if (c == '"' || c == '\\')
            literal.push_back('\\');
        literal.push_back(c);
    }
    literal.push_back('"');
    return literal;
}

void zotero_profiles_fuzz_round_trip(std::string_view value)
{
    using quorval::fuzz::check;
    std::string const quoted = zotero_profiles_fuzz_quote(value) + ", rest";
    auto const again = quorval::zotero::parse_js_string_literal(quoted);
    check(again.has_value(), "a quoted value reads back");
    check(again.has_value() && again->value == value, "a quoted value reads back the same");
    check(again.has_value() && again->rest == ", rest", "the text after the literal is handed back");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval::zotero;
    using quorval::fuzz::check;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    std::filesystem::path const profile_dir = "/profiles";

    std::size_t sections = 0;
    for (std::size_t at = text.find("[Profile"); at != std::string_view::npos; at = text.find("[Profile", at + 1))
        ++sections;
    auto const profiles = parse_profiles_ini(text, profile_dir);
    check(profiles.size() <= sections, "every profile has a section of its own");

    auto const prefs = parse_prefs_js(text);
    if (prefs.data_dir)
        zotero_profiles_fuzz_round_trip(*prefs.data_dir);
    if (prefs.base_attachment_path)
        zotero_profiles_fuzz_round_trip(*prefs.base_attachment_path);

    if (auto const literal = parse_js_string_literal(text)) {
        check(literal->rest.data() >= text.data() && literal->rest.data() + literal->rest.size() == text.data() + text.size(),
            "the rest is the end of the text");
        zotero_profiles_fuzz_round_trip(literal->value);
    }
    zotero_profiles_fuzz_round_trip(text);

    std::filesystem::path const base = "/base";
    if (auto const resolved = resolve_attachment_path(text, base)) {
        check(resolved->is_absolute(), "a resolved path is absolute");
        if (quorval::trim_unicode_white_space(text).starts_with("attachments:")) {
            check(resolved->native().starts_with("/base"), "a resolved attachments: path starts at its base");
            for (auto const& part : *resolved)
                check(part != "..", "a resolved attachments: path stays under its base");
        }
    }
    if (auto const name = attachment_path_file_name(text)) {
        check(!name->empty(), "a file name is never empty");
        check(name->find('/') == std::string::npos, "a file name holds no separator");
    }
    return 0;
}
