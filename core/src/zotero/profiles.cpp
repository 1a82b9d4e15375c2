/*
 * Finds Zotero's data folder, profiles and base attachment folder, and turns attachment paths as
 * Zotero stores them into real ones. read_zotero_profiles reads profiles.ini, then each absolute
 * profile's prefs.js, and find_zotero_base_attachment_path picks one profile from the result. That
 * base then goes to resolve_attachment_path, and confined_regular_file checks a path against a
 * folder before it is used. Missing or unreadable input gives an empty result, not an error. The
 * overloads without an EnvLookup use the process environment.
 */
#include "zotero/profiles.h"

#include "base/read_file.h"
#include "base/regular_file.h"
#include "base/utf8.h"
#include "platform/path_guard.h"

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <utility>

namespace quorval::zotero {

namespace zotero_profiles {

// Zotero writes a prefs.js of some hundred kilobytes and a profiles.ini of a
// few lines; anything far larger is not Zotero's and is not read whole.
constexpr std::int64_t kMaxProfileFileBytes = 16 * 1024 * 1024;

// Marks a stored path as relative to the base attachment folder; resolve_attachment_path and
// attachment_path_file_name both cut it off before splitting.
constexpr std::string_view kAttachmentsPrefix = "attachments:";

static std::string_view trim(std::string_view text)
{
    return trim_unicode_white_space(text);
}

// Decoding moves `next`, not `i`, so `i` still stands at the start of the first character that is
// not white space, even one of several bytes.
static std::string_view skip_leading_white_space(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        if (!is_unicode_white_space(next_code_point(text, next)))
            break;
        i = next;
    }
    return text.substr(i);
}

static std::optional<std::filesystem::path> home_folder(EnvLookup const& env)
{
    if (!env)
        return std::nullopt;
    auto const home = env("HOME");
    // A relative HOME would make each path built from it depend on the working folder, so it
    // counts as not set.
    if (!home || home->empty() || home->front() != '/')
        return std::nullopt;
    return std::filesystem::path(*home);
}

/// The whole text of a small regular file that is valid UTF-8; nothing otherwise.
static std::optional<std::string> read_profile_text(std::filesystem::path const& path)
{
    auto file = files::open_regular_file(path);
    // The size is tested before the read, so an oversized file is never loaded; one of exactly the
    // limit still passes.
    if (!file.has_value() || file->info.st_size > kMaxProfileFileBytes)
        return std::nullopt;
    auto text = files::read_all(file->fd.get());
    if (!text.has_value() || !is_valid_utf8(*text))
        return std::nullopt;
    return std::move(*text);
}

/// Calls `each` with every line of `text` split at line feeds, trimmed.
template <class F>
void for_each_trimmed_line(std::string_view text, F&& each)
{
    std::size_t start = 0;
    // The "<=" also hands over the empty piece after a final line feed: "a\n" gives "a" and "",
    // and an empty text gives one empty line. Callbacks therefore have to cope with empty lines.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        each(trim(text.substr(start, end - start)));
        start = end + 1;
    }
}

// One section of profiles.ini while it is being parsed. `value` is a single slot, so a later line
// that sets it replaces an earlier one, and a section without an IsRelative line counts as
// relative.
struct IniSection {
    std::string name;
    std::optional<std::string> value; // Path, or Default outside Profile sections.
    bool is_relative = true;
    bool default_flag = false;
};

/// The hex number of the four characters after "\u", with an optional "+".
static std::optional<std::uint32_t> parse_escape_hex(std::string_view digits)
{
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (char const c : digits) {
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        else
            return std::nullopt;
        // The caller passes four characters, so the value is at most 0xFFFF and cannot overflow.
        // "00e9" gives 0xE9, and "+041" gives 0x41.
        value = value * 16 + digit;
    }
    return value;
}

// Compares the resolved paths when both folders exist, so a symbolic link and its target count as
// the same folder. If either cannot be resolved, the texts are compared without trailing
// separators: "/data/Zotero/" then equals "/data/Zotero".
static bool same_data_dir(std::string_view preference, std::filesystem::path const& data_dir)
{
    std::error_code first_error;
    std::error_code second_error;
    auto const first = std::filesystem::canonical(std::filesystem::path(preference), first_error);
    auto const second = std::filesystem::canonical(data_dir, second_error);
    if (!first_error && !second_error)
        return first == second;
    auto strip = [](std::string_view text) {
        while (!text.empty() && (text.back() == '/' || text.back() == '\\'))
            text.remove_suffix(1);
        return text;
    };
    std::string const given = data_dir.string();
    return strip(preference) == strip(given);
}

} // namespace zotero_profiles

std::optional<std::filesystem::path> default_zotero_data_dir(EnvLookup const& env)
{
    auto home = zotero_profiles::home_folder(env);
    if (!home)
        return std::nullopt;
    return *home / "Zotero";
}

std::optional<std::filesystem::path> default_zotero_data_dir()
{
    return default_zotero_data_dir(process_environment());
}

std::optional<std::filesystem::path> zotero_profile_dir(EnvLookup const& env)
{
    auto home = zotero_profiles::home_folder(env);
    if (!home)
        return std::nullopt;
    return *home / ".zotero" / "zotero";
}

std::optional<std::filesystem::path> zotero_profile_dir()
{
    return zotero_profile_dir(process_environment());
}

// Works in two passes: the lines are first gathered into sections, then the Profile sections
// become profiles. The default named by an Install section can thus apply to profiles listed
// before or after it.
std::vector<ZoteroProfile> parse_profiles_ini(std::string_view text, std::filesystem::path const& profile_dir)
{
    std::vector<zotero_profiles::IniSection> sections;
    zotero_profiles::for_each_trimmed_line(text, [&](std::string_view line) {
        if (line.empty() || line.starts_with('#') || line.starts_with(';'))
            return;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            sections.push_back({ .name = std::string(line.substr(1, line.size() - 2)) });
            return;
        }
        // A key ahead of the first section header belongs to nothing and is dropped.
        if (sections.empty())
            return;
        // Only the first "=" splits the line, so a value may hold more of them.
        auto const equals = line.find('=');
        if (equals == std::string_view::npos)
            return;
        auto const key = zotero_profiles::trim(line.substr(0, equals));
        auto const value = zotero_profiles::trim(line.substr(equals + 1));
        // The reference is good for this line only, since the next header's push_back may move the
        // sections.
        auto& section = sections.back();
        bool const is_profile = section.name.starts_with("Profile");
        if (key == "IsRelative")
            section.is_relative = value != "0";
        else if (key == "Default" && is_profile)
            section.default_flag = value == "1";
        else if (key == "Default" || key == "Path")
            section.value = std::string(value);
    });

    std::optional<std::string> install_default;
    for (auto const& section : sections) {
        // The first Install section decides, even when it names no default; later ones are not
        // looked at.
        if (section.name.starts_with("Install")) {
            install_default = section.value;
            break;
        }
    }

    std::vector<ZoteroProfile> profiles;
    for (auto const& section : sections) {
        if (!section.name.starts_with("Profile") || !section.value)
            continue;
        std::string const& stored = *section.value;
        ZoteroProfile profile;
        // The stored path is split at both kinds of separator and joined piece by piece:
        // "Profiles/abc" and "Profiles\abc" both end in Profiles, then abc. Empty pieces are
        // skipped, so a leading "/" cannot replace `profile_dir`, as joining an absolute path
        // would.
        if (section.is_relative) {
            profile.path = profile_dir;
            std::size_t start = 0;
            while (start <= stored.size()) {
                std::size_t end = stored.find_first_of("/\\", start);
                if (end == std::string::npos)
                    end = stored.size();
                if (end > start)
                    profile.path /= stored.substr(start, end - start);
                start = end + 1;
            }
        } else {
            profile.path = stored;
        }
        // The Install default is compared with the path as written in the file, not with the
        // joined one. More than one profile can end up marked as default.
        profile.is_default = section.default_flag || (install_default && stored == *install_default);
        profiles.push_back(std::move(profile));
    }
    return profiles;
}

// Reads one double-quoted literal at the start of the text, after white space, and returns its
// unescaped value with the text right after the closing quote. This lets parse_prefs_js read the
// name and then go on to the value. A text that does not open with a quote, or ends before the
// closing one, gives nothing.
std::optional<JsStringLiteral> parse_js_string_literal(std::string_view text)
{
    text = zotero_profiles::skip_leading_white_space(text);
    if (!text.starts_with('"'))
        return std::nullopt;
    std::string value;
    std::size_t i = 1;
    while (i < text.size()) {
        char const c = text[i];
        if (c == '"')
            return JsStringLiteral { std::move(value), text.substr(i + 1) };
        if (c != '\\') {
            value.push_back(c);
            ++i;
            continue;
        }
        // A backslash at the very end leaves the literal unclosed.
        if (i + 1 >= text.size())
            return std::nullopt;
        char const escaped = text[i + 1];
        i += 2;
        switch (escaped) {
        case 'n':
            value.push_back('\n');
            break;
        case 'r':
            value.push_back('\r');
            break;
        case 't':
            value.push_back('\t');
            break;
        case 'u': {
            // Four characters are used up whatever they hold.
            std::size_t const start = i;
            // Stepping by code points keeps `i` from stopping inside a character of several bytes
            // when the escape is malformed.
            for (int taken = 0; taken < 4; ++taken) {
                if (i >= text.size())
                    return std::nullopt;
                (void)next_code_point(text, i);
            }
            auto const number = zotero_profiles::parse_escape_hex(text.substr(start, i - start));
            // An escape that is not a hex number, or names a surrogate, adds nothing, and parsing
            // goes on behind it. Surrogates have no valid UTF-8 form, and the value is to stay
            // valid UTF-8.
            if (number && (*number < 0xD800 || *number > 0xDFFF) && *number <= 0x10FFFF)
                append_utf8(value, static_cast<char32_t>(*number));
            break;
        }
        // Any other escaped character stands for itself: an escaped quote is added without ending
        // the literal, and a doubled backslash gives one.
        default:
            // A character of several bytes keeps its following bytes: they
            // are never a quote or a backslash and are copied as they come.
            value.push_back(escaped);
            break;
        }
    }
    return std::nullopt;
}

ZoteroPrefs parse_prefs_js(std::string_view text)
{
    ZoteroPrefs prefs;
    zotero_profiles::for_each_trimmed_line(text, [&](std::string_view line) {
        constexpr std::string_view kStart = "user_pref(";
        // The call has to open the line, so a line commented out with "//" is ignored.
        if (!line.starts_with(kStart))
            return;
        auto name = parse_js_string_literal(line.substr(kStart.size()));
        if (!name)
            return;
        auto rest = zotero_profiles::skip_leading_white_space(name->rest);
        if (rest.starts_with(','))
            rest.remove_prefix(1);
        // Numbers and booleans do not start with a quote, so those preferences fail here and are
        // skipped.
        auto value = parse_js_string_literal(rest);
        if (!value)
            return;
        // Each match overwrites the last, so the final line wins when a preference is repeated.
        if (name->value == "extensions.zotero.dataDir")
            prefs.data_dir = std::move(value->value);
        else if (name->value == "extensions.zotero.baseAttachmentPath")
            prefs.base_attachment_path = std::move(value->value);
    });
    return prefs;
}

std::vector<ZoteroProfile> read_zotero_profiles(std::filesystem::path const& profile_dir)
{
    auto const ini = zotero_profiles::read_profile_text(profile_dir / "profiles.ini");
    if (!ini)
        return {};
    auto profiles = parse_profiles_ini(*ini, profile_dir);
    for (auto& profile : profiles) {
        // A profile path that is not absolute would be read against whatever
        // folder this process happens to run in.
        if (!profile.path.is_absolute())
            continue;
        auto const text = zotero_profiles::read_profile_text(profile.path / "prefs.js");
        // The profile stays in the list without preferences and can still be chosen as the default
        // one.
        if (!text)
            continue;
        auto prefs = parse_prefs_js(*text);
        profile.prefs_data_dir = std::move(prefs.data_dir);
        profile.prefs_base_attachment_path = std::move(prefs.base_attachment_path);
    }
    return profiles;
}

// Prefers the profile whose preferences name `data_dir`, then the first one marked as default,
// then the first in the file. Only the chosen profile is asked for a base path: if it has none,
// the result is nothing even when another profile has one.
std::optional<std::filesystem::path> find_zotero_base_attachment_path(std::filesystem::path const& profile_dir,
    std::optional<std::filesystem::path> const& data_dir)
{
    auto const profiles = read_zotero_profiles(profile_dir);
    if (profiles.empty())
        return std::nullopt;
    // Points into `profiles`, which must not change while it is in use.
    ZoteroProfile const* chosen = nullptr;
    if (data_dir) {
        for (auto const& profile : profiles) {
            if (profile.prefs_data_dir && zotero_profiles::same_data_dir(*profile.prefs_data_dir, *data_dir)) {
                chosen = &profile;
                break;
            }
        }
    }
    if (!chosen) {
        chosen = &profiles.front();
        for (auto const& profile : profiles) {
            if (profile.is_default) {
                chosen = &profile;
                break;
            }
        }
    }
    if (!chosen->prefs_base_attachment_path)
        return std::nullopt;
    auto const base = zotero_profiles::trim(*chosen->prefs_base_attachment_path);
    if (base.empty())
        return std::nullopt;
    return std::filesystem::path(base);
}

std::optional<std::filesystem::path> default_profile_base_attachment_path(EnvLookup const& env)
{
    auto const profile_dir = zotero_profile_dir(env);
    if (!profile_dir)
        return std::nullopt;
    // Without a data folder to match, the choice falls to the default profile, or to the first.
    return find_zotero_base_attachment_path(*profile_dir, std::nullopt);
}

std::optional<std::filesystem::path> default_profile_base_attachment_path()
{
    return default_profile_base_attachment_path(process_environment());
}

// Accepts an absolute path as it is, or a prefixed one joined to the base: with the base "/base",
// "attachments:sub/a.pdf" gives "/base/sub/a.pdf". Any other relative path gives nothing.
std::optional<std::filesystem::path> resolve_attachment_path(std::string_view stored,
    std::optional<std::filesystem::path> const& base_attachment_path)
{
    auto const text = zotero_profiles::trim(stored);
    if (text.empty())
        return std::nullopt;
    if (!text.starts_with(zotero_profiles::kAttachmentsPrefix)) {
        if (text.front() != '/')
            return std::nullopt;
        return std::filesystem::path(text);
    }
    // A relative base would hang the file from this process's working folder.
    if (!base_attachment_path || !base_attachment_path->is_absolute())
        return std::nullopt;
    auto const rest = text.substr(zotero_profiles::kAttachmentsPrefix.size());
    std::filesystem::path resolved = *base_attachment_path;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = rest.size();
        auto const segment = rest.substr(start, end - start);
        // One ".." refuses the whole path, since it would climb out of the base folder. The test
        // is on whole segments, so a name like "a..b.pdf" passes.
        if (segment == "..")
            return std::nullopt;
        // Empty and "." segments change nothing and are left out: "a//./b.pdf" becomes "a/b.pdf".
        // The prefix with nothing after it therefore resolves to the base folder itself.
        if (!segment.empty() && segment != ".")
            resolved /= segment;
        start = end + 1;
    }
    return resolved;
}

std::optional<std::string> attachment_path_file_name(std::string_view stored)
{
    auto text = zotero_profiles::trim(stored);
    // A backslash separates folders only behind the prefix; in a plain absolute path it is an
    // ordinary character of the name. So "attachments:a\b.pdf" gives "b.pdf", while "/x/a\b.pdf"
    // gives "a\b.pdf".
    std::string_view separators = "/";
    if (text.starts_with(zotero_profiles::kAttachmentsPrefix)) {
        text.remove_prefix(zotero_profiles::kAttachmentsPrefix.size());
        separators = "/\\";
    }
    auto const last = text.find_last_of(separators);
    auto const name = zotero_profiles::trim(last == std::string_view::npos ? text : text.substr(last + 1));
    // A path that ends in a separator has no file name.
    if (name.empty())
        return std::nullopt;
    return std::string(name);
}

bool names_regular_file(std::filesystem::path const& path)
{
    // Every system call stops at a NUL: the status would be another file's.
    if (path.native().find('\0') != std::string::npos)
        return false;
    std::error_code error;
    // status follows symbolic links, so a link to a regular file counts as one, and a missing file
    // or a failed lookup gives false.
    auto const status = std::filesystem::status(path, error);
    return !error && std::filesystem::is_regular_file(status);
}

std::optional<std::filesystem::path> confined_regular_file(std::filesystem::path const& path,
    std::filesystem::path const& folder, EnvLookup const& env)
{
    auto const real = platform::guard_path_from_data(path, folder, platform::DataUse::Read, env);
    // The guard lets a folder and a missing file pass, for an open to refuse
    // them in its own words; a copy wants an existing regular file.
    if (!real || !names_regular_file(*real))
        return std::nullopt;
    // The path the guard returned is the one that was checked, so callers should open this one and
    // not the `path` they passed in.
    return *real;
}

} // namespace quorval::zotero
