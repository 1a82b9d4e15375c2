/*
 * Reads the update server's JSON into a checked UpdateManifest and does the text work around it:
 * version order, date form, endpoint placeholders and a file name for the installer.
 * read_update_manifest() stops at the first failure and returns its sentence, so a manifest that
 * comes back has a version that parses and, if dated, a date in one fixed form. The version stays
 * text there and is parsed again for comparing. The functions share no state; the small number
 * readers answer nullopt and leave the wording to their caller.
 */
#include "commands/system/updater_manifest.h"

#include "base/json_strict.h"
#include "base/url.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <charconv>

namespace quorval {

namespace {

// Empty text is not a number here, which is how "1..2" or a trailing dot gets refused further up.
bool updater_all_digits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool updater_identifier_chars(std::string_view text)
{
    return !text.empty()
        && text.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-")
        == std::string_view::npos;
}

std::optional<std::uint64_t> updater_number(std::string_view text)
{
    // SemVer forbids leading zeros in numbers.
    if (!updater_all_digits(text) || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    // Fails on overflow as well: 18446744073709551615 is the largest value accepted. "0" passes,
    // "01" has already been refused.
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Gives one part more than there are separators, keeping empty ones: "1..2" yields "1", "" and
// "2", and empty text yields one empty part. The parts are views into `text` and must not outlive
// it.
std::vector<std::string_view> updater_split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    while (true) {
        auto const at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

// A fixed-width decimal field of `text` at `at`.
std::optional<int> updater_field(std::string_view text, std::size_t at, std::size_t width)
{
    if (at + width > text.size())
        return std::nullopt;
    auto const digits = text.substr(at, width);
    if (!updater_all_digits(digits))
        return std::nullopt;
    int value = 0;
    // The result needs no test: the field holds digits only, and the widths in use, 2 and 4, fit
    // an int.
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

// `month` must be 1 to 12, as it indexes the table; update_date_text tests it first. 2000 and 2024
// are leap years, 1900 is not.
int updater_days_in_month(int year, int month)
{
    static constexpr int kDays[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    bool const leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

Result<std::string> updater_string_field(Json const& object, std::string_view key, std::string_view where)
{
    auto const it = object.find(key);
    if (it == object.end())
        return std::unexpected(fmt::format("the manifest's {} has no \"{}\"", where, key));
    if (!it->is_string())
        return std::unexpected(fmt::format("the manifest's {} \"{}\" is not a string", where, key));
    return it->get<std::string>();
}

Result<std::optional<std::string>> updater_optional_string(Json const& object, std::string_view key)
{
    auto const it = object.find(key);
    // An explicit null counts as absent, while a value of another type fails the whole manifest.
    if (it == object.end() || it->is_null())
        return std::optional<std::string> {};
    if (!it->is_string())
        return std::unexpected(fmt::format("the manifest's \"{}\" is not a string", key));
    return std::optional<std::string>(it->get<std::string>());
}

} // namespace

Result<SemVer> SemVer::parse(std::string_view text)
{
    auto const invalid = [text] { return std::unexpected(fmt::format("\"{}\" is not a SemVer version", text)); };
    std::string_view rest = text;
    if (rest.starts_with('v'))
        rest.remove_prefix(1);
    // Build metadata is cut off first because it may contain hyphens, which would otherwise be
    // taken for the start of a prerelease. "v1.2.0-rc.1+b-7" loses "b-7", then yields the
    // prerelease "rc", "1" and the core 1.2.0. The metadata is checked but not kept, so versions
    // differing only there compare equal.
    if (auto const plus = rest.find('+'); plus != std::string_view::npos) {
        for (auto const identifier : updater_split(rest.substr(plus + 1), '.')) {
            if (!updater_identifier_chars(identifier))
                return invalid();
        }
        rest = rest.substr(0, plus);
    }
    SemVer version;
    if (auto const dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto const identifier : updater_split(rest.substr(dash + 1), '.')) {
            // A numeric identifier must also pass updater_number, so "rc.01" is refused. The
            // comparison by length in operator<=> relies on there being no leading zeros.
            if (!updater_identifier_chars(identifier) || (updater_all_digits(identifier) && !updater_number(identifier)))
                return invalid();
            version.prerelease.emplace_back(identifier);
        }
        rest = rest.substr(0, dash);
    }
    auto const core = updater_split(rest, '.');
    if (core.size() != 3)
        return invalid();
    auto const major = updater_number(core[0]);
    auto const minor = updater_number(core[1]);
    auto const patch = updater_number(core[2]);
    if (!major || !minor || !patch)
        return invalid();
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering operator<=>(SemVer const& a, SemVer const& b)
{
    if (auto const order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0)
        return order;
    // At least one list is empty here, so equal sizes mean that neither has a prerelease.
    // Otherwise the full release is the greater: 1.0.0 comes after 1.0.0-rc.1.
    if (a.prerelease.empty() || b.prerelease.empty())
        return b.prerelease.size() == a.prerelease.size() ? std::strong_ordering::equal
            : a.prerelease.empty()                        ? std::strong_ordering::greater
                                                          : std::strong_ordering::less;
    for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
        auto const& x = a.prerelease[i];
        auto const& y = b.prerelease[i];
        bool const x_numeric = updater_all_digits(x);
        bool const y_numeric = updater_all_digits(y);
        std::strong_ordering order = std::strong_ordering::equal;
        // Without leading zeros the longer number is the larger, so rc.2 comes before rc.10
        // without converting either. A numeric identifier ranks below one with letters, and two of
        // those compare by their characters.
        if (x_numeric && y_numeric)
            order = x.size() != y.size() ? x.size() <=> y.size() : x <=> y;
        else if (x_numeric != y_numeric)
            order = x_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        else
            order = x <=> y;
        if (order != 0)
            return order;
    }
    // When all shared identifiers are equal, the shorter list is the lesser: alpha comes before
    // alpha.1.
    return a.prerelease.size() <=> b.prerelease.size();
}

// Rewrites the date without converting it to UTC: "2024-02-29T10:05:07.120-05:30" becomes
// "2024-02-29 10:05:07.12 -05:30:00".
Result<std::string> update_date_text(std::string_view text)
{
    auto const invalid = [text] { return std::unexpected(fmt::format("\"{}\" is not an RFC 3339 date-time", text)); };
    auto const year = updater_field(text, 0, 4);
    auto const month = updater_field(text, 5, 2);
    auto const day = updater_field(text, 8, 2);
    auto const hour = updater_field(text, 11, 2);
    auto const minute = updater_field(text, 14, 2);
    auto const second = updater_field(text, 17, 2);
    // The fields are tested before the separators: a present second means at least 19 characters,
    // so the indexes up to 16 are in range.
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-'
        || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' || text[16] != ':')
        return invalid();
    // The month is tested before the day, since updater_days_in_month indexes by it. A leap
    // second, 60, is refused.
    if (*month < 1 || *month > 12 || *day < 1 || *day > updater_days_in_month(*year, *month) || *hour > 23
        || *minute > 59 || *second > 59)
        return invalid();
    std::size_t at = 19;
    std::string fraction;
    if (at < text.size() && text[at] == '.') {
        auto const end = text.find_first_not_of("0123456789", at + 1);
        auto const digits = text.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
        if (digits.empty())
            return invalid();
        // Nanoseconds are the finest the time keeps.
        fraction = std::string(digits.substr(0, 9));
        // Skips every digit, including those beyond the nine kept; the rest are cut off, not
        // rounded.
        at += 1 + digits.size();
    }
    // "120" becomes "12", and "000" stops at a single "0".
    while (fraction.size() > 1 && fraction.back() == '0')
        fraction.pop_back();
    if (fraction.empty())
        fraction = "0";
    std::string offset;
    auto const zone = text.substr(std::min(at, text.size()));
    if (zone == "Z" || zone == "z") {
        offset = "+00:00:00";
    } else {
        auto const hours = updater_field(zone, 1, 2);
        auto const minutes = updater_field(zone, 4, 2);
        // The size is tested before the characters are indexed. Exactly six are allowed, so
        // anything after the offset is refused.
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !hours || !minutes
            || *hours > 23 || *minutes > 59)
            return invalid();
        // An offset of zero is written with "+", whichever sign it had.
        char const sign = *hours == 0 && *minutes == 0 ? '+' : zone[0];
        offset = fmt::format("{}{:02}:{:02}:00", sign, *hours, *minutes);
    }
    return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}", *year, *month, *day, *hour, *minute, *second,
        fraction, offset);
}

Result<UpdateManifest> read_update_manifest(std::string_view text)
{
    // If a key appears twice, the later value is the one read.
    auto const document = json::parse_strict(text, json::DuplicateKeys::LastWins);
    if (!document)
        return std::unexpected("the manifest is not JSON: " + document.error());
    if (!document->is_object())
        return std::unexpected(std::string("the manifest is not a JSON object"));
    UpdateManifest manifest;
    manifest.version = QV_TRY(updater_string_field(*document, "version", "top level"));
    // Only tests the version; the text is kept as the server wrote it, a leading "v" included.
    QV_TRY(SemVer::parse(manifest.version));
    manifest.notes = QV_TRY(updater_optional_string(*document, "notes"));
    if (auto const date = QV_TRY(updater_optional_string(*document, "pub_date")))
        manifest.date = QV_TRY(update_date_text(*date));
    auto const platforms = document->find("platforms");
    if (platforms == document->end() || !platforms->is_object())
        return std::unexpected(std::string("the manifest has no \"platforms\" object"));
    auto const platform = platforms->find(kUpdaterPlatform);
    if (platform == platforms->end() || !platform->is_object())
        return std::unexpected(fmt::format("the manifest offers no release for {}", kUpdaterPlatform));
    // Only presence and type are tested here; LinuxUpdater::download decides whether the address
    // may be used.
    manifest.url = QV_TRY(updater_string_field(*platform, "url", kUpdaterPlatform));
    manifest.signature = QV_TRY(updater_string_field(*platform, "signature", kUpdaterPlatform));
    return manifest;
}

std::string expand_update_endpoint(std::string_view endpoint, std::string_view current_version)
{
    std::string text(endpoint);
    auto const replace_all = [&text](std::string_view placeholder, std::string_view value) {
        // The search goes on behind the inserted value, so a value that contained the placeholder
        // would not be expanded again and the loop ends.
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
            text.replace(at, placeholder.size(), value);
    };
    replace_all("{{target}}", kUpdaterTarget);
    replace_all("{{arch}}", kUpdaterArch);
    replace_all("{{current_version}}", current_version);
    return text;
}

std::string installer_file_name(std::string_view version, std::string_view download_url)
{
    std::string candidate;
    if (auto const url = Url::parse(download_url); url && url->path.starts_with('/')) {
        // The path starts with a slash, so rfind always finds one. A path ending in a slash leaves
        // an empty segment, and the built name below is used.
        auto const segment = std::string_view(url->path).substr(url->path.rfind('/') + 1);
        candidate = std::string(segment);
    }
    if (candidate.empty())
        candidate = fmt::format("installer-{}-{}-{}", version, kUpdaterTarget, kUpdaterArch);
    std::string name;
    for (std::size_t i = 0; i < candidate.size();) {
        std::size_t const start = i;
        // Moves `i` past one whole code point, which is why the loop has no step of its own; a
        // kept character is copied with all its bytes.
        char32_t const c = next_code_point(candidate, i);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos)
            name += '_';
        else
            name.append(candidate, start, i - start);
    }
    // Leading and trailing dots and spaces are dropped, so "..a:b.AppImage. " ends as
    // "a_b.AppImage". A name such as ".." has nothing left and gets the fixed one, so the result
    // cannot name a parent folder.
    auto const first = name.find_first_not_of(". ");
    if (first == std::string::npos)
        return "update-installer";
    name = name.substr(first, name.find_last_not_of(". ") - first + 1);
    return std::string(first_code_points(name, kInstallerNameLimit));
}

} // namespace quorval
