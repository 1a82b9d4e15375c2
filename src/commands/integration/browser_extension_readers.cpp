// The readers of what reaches the program from outside about its browser
// extension: the request header a copy announces itself with, and the
// manifest and marker files in the managed folder (which the user, or another
// program, may have changed). They depend on the core alone, so the fuzz
// targets build them without the rest of the application.
#include "commands/integration/browser_extension.h"

#include "base/json_record.h"

#include <charconv>
#include <limits>

namespace quorval {

namespace {

// Filled only by json::decode through the Record below; marker_files_of hands on just the files.
struct ExtensionMarker {
    std::string managed_by;
    std::string version;
    std::vector<std::string> files;
};

// Bytes of 0x80 and above are refused whether char is signed or not: as negative values they fail
// the lower bound, as positive ones the upper.
bool is_extension_header_byte(char c)
{
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
}

// The result is a view into the caller's text, so it lives only as long as that text.
std::string_view trim_extension_header_space(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool is_extension_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Digits and dots in any arrangement, so "0.3." passes while "1.0-beta" makes
// parse_extension_header refuse the whole header.
bool is_extension_version_char(char c)
{
    return (c >= '0' && c <= '9') || c == '.';
}

// 1 to 32 characters, each passing `allowed`.
template <class Allowed>
bool is_extension_token(std::string_view text, Allowed allowed)
{
    if (text.empty() || text.size() > 32)
        return false;
    for (char const c : text) {
        if (!allowed(c))
            return false;
    }
    return true;
}

// Never fails: a part that can't be read is 0, so versions always have an order.
std::uint64_t extension_version_part(std::string_view part)
{
    // from_chars takes no plus sign itself. Just one is dropped here, so "+3" gives 3 and "++3"
    // gives 0.
    if (part.starts_with('+'))
        part.remove_prefix(1);
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The end check refuses a number with text after it: "3b" counts as 0, not 3. A value too
    // large for 64 bits sets the error and is 0 as well.
    if (part.empty() || error != std::errc() || end != part.data() + part.size())
        return 0;
    return value;
}

// The next part of a dotted version, consumed from `rest`; empty (0) once none is left.
std::string_view next_extension_version_part(std::string_view& rest, bool& more)
{
    auto const dot = rest.find('.');
    auto const part = rest.substr(0, dot);
    // The last part has no dot after it. Clearing `more` here, rather than testing `rest` for
    // emptiness, lets "1." still yield its empty second part.
    if (dot == std::string_view::npos) {
        more = false;
        rest = {};
    } else {
        rest.remove_prefix(dot + 1);
    }
    return part;
}

} // namespace

} // namespace quorval

namespace quorval::json {

// The field order is also the element order of the array form, so reordering the fields would
// change which arrays decode.
template <>
struct Record<ExtensionMarker> {
    static constexpr auto description = describe<ExtensionMarker>("Marker", ArrayForm::Allowed,
        field("managedBy", &ExtensionMarker::managed_by), field("version", &ExtensionMarker::version),
        field("files", &ExtensionMarker::files));
};

} // namespace quorval::json

namespace quorval {

std::optional<ExtensionSighting> parse_extension_header(std::string_view value, std::uint32_t now_secs)
{
    for (char const c : value) {
        if (!is_extension_header_byte(c))
            return std::nullopt;
    }
    auto const first_end = value.find(';');
    auto const first = trim_extension_header_space(value.substr(0, first_end));
    // Split at the first slash: a second one falls into the version and fails its character test,
    // as does a space on either side of the slash.
    auto const slash = first.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    auto const browser = first.substr(0, slash);
    auto const version = first.substr(slash + 1);
    if (!is_extension_token(browser, is_extension_name_char) || !is_extension_token(version, is_extension_version_char))
        return std::nullopt;

    ExtensionSighting sighting;
    sighting.browser = std::string(browser);
    sighting.version = std::string(version);
    sighting.seen_at_secs = now_secs;
    auto rest = first_end == std::string_view::npos ? std::string_view() : value.substr(first_end + 1);
    // Attributes are read leniently, unlike the first segment: unknown keys and segments without
    // "=" are skipped, and an install value that fails the token test leaves the earlier one. The
    // last "managed" wins, and any value but "1" means false.
    while (true) {
        auto const end = rest.find(';');
        auto const segment = trim_extension_header_space(rest.substr(0, end));
        auto const equals = segment.find('=');
        if (equals != std::string_view::npos) {
            auto const key = segment.substr(0, equals);
            auto const setting = segment.substr(equals + 1);
            if (key == "install" && is_extension_token(setting, is_extension_name_char))
                sighting.install_type = std::string(setting);
            else if (key == "managed")
                sighting.managed = setting == "1";
        }
        // Tested after the segment is used, so the last one counts. It must also come before the
        // removal below: npos + 1 wraps to 0, and the same segment would be read forever.
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return sighting;
}

std::strong_ordering compare_extension_versions(std::string_view left, std::string_view right)
{
    bool left_more = true;
    bool right_more = true;
    // Runs until both sides are used up, with 0 standing in for the shorter one. For "1.2" and
    // "1.2.0" the third round compares 0 with 0, so they are equal; "0.10.0" and "0.3.0" part in
    // the second, 10 against 3.
    while (left_more || right_more) {
        auto const a = left_more ? extension_version_part(next_extension_version_part(left, left_more)) : 0;
        auto const b = right_more ? extension_version_part(next_extension_version_part(right, right_more)) : 0;
        if (a != b)
            return a <=> b;
    }
    return std::strong_ordering::equal;
}

std::optional<std::string> manifest_version_of(std::string_view manifest_text)
{
    auto const parsed = json::parse(manifest_text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto const* version = json::find_member(*parsed, "version");
    if (version == nullptr || !version->is_string())
        return std::nullopt;
    // The text is not checked to be a version: "abc" is returned as it stands, and
    // compare_extension_versions counts it as 0.
    return version->get<std::string>();
}

std::optional<std::vector<std::string>> marker_files_of(std::string_view marker_text)
{
    auto const parsed = json::parse(marker_text);
    if (!parsed)
        return std::nullopt;
    auto marker = json::decode<ExtensionMarker>(*parsed);
    if (!marker)
        return std::nullopt;
    // The paths are returned as read, without a call to is_plain_relative_path. The move is needed
    // because a member of a local is otherwise copied on return.
    return std::move(marker->files);
}

bool is_plain_relative_path(std::string_view relative)
{
    // A byte 0 would end the name the system sees early, so the path deleted
    // would not be the one checked here.
    if (relative.empty() || relative.starts_with('/') || relative.find('\0') != std::string_view::npos)
        return false;
    bool named = false;
    while (!relative.empty()) {
        auto const slash = relative.find('/');
        auto const component = relative.substr(0, slash);
        // Components are compared whole, so "a/../b" is refused while "..a" passes. Empty ones are
        // passed over, which lets "a//b" and "a/" through.
        if (component == "." || component == "..")
            return false;
        named = named || !component.empty();
        if (slash == std::string_view::npos)
            break;
        relative.remove_prefix(slash + 1);
    }
    return named;
}

} // namespace quorval
