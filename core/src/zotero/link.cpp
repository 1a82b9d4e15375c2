/*
 * Keeps the zotero.json record of each paper folder: turns it to and from text, writes it, reads
 * it and lists the papers that have one. A write first reads what is stored. Equal content ends it
 * there, and content that does not read is put aside before the new text takes its place. Readers
 * go through the same bounded file read but fold each kind of failure into "no link", so a damaged
 * record hides its paper from the listing without stopping it. The detail functions take the file
 * and log target as arguments and know nothing of the record's fields.
 */
#include "zotero/link.h"

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/read_file.h"
#include "base/regular_file.h"
#include "base/utf8.h"
#include "zotero/link_internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

namespace quorval::zotero {

namespace fs = std::filesystem;

static constexpr std::string_view kZoteroLinkLogTarget = "orvantis_lib::zotero::link";
static constexpr std::string_view kZoteroLinkMetadataName = "metadata.yaml";

bool ZoteroLink::same_content(ZoteroLink const& other) const
{
    // Compared through copies that agree on the one field left out, so a
    // field added to the record is compared without anyone remembering to.
    ZoteroLink mine = *this;
    // With the stamps made equal, the defaulted comparison decides on the remaining fields. Two
    // records that differ only in the time of their last write therefore count as the same.
    mine.synced_at = other.synced_at;
    return mine == other;
}

// Splits the time into a day, whole seconds in that day and a fraction, each by flooring. Example:
// 1.5 s before 1970 floors to 1969-12-31, leaving 86398.5 s in the day, so the text is
// "1969-12-31T23:59:58.500+00:00".
std::string zotero_time_text(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    // A 64-bit nanosecond count reaches roughly from the year 1677 to 2262; times outside that
    // range cannot be written here.
    auto const at = time_point_cast<nanoseconds>(time);
    // Floor, not truncation, so a time before 1970 lands on its own day with
    // a fraction counted forward from its second.
    auto const day = floor<days>(at);
    year_month_day const date { day };
    auto const in_day = at - day;
    auto const seconds_in_day = floor<seconds>(in_day);
    hh_mm_ss<seconds> const clock_time { seconds_in_day };
    auto const fraction = (in_day - seconds_in_day).count();

    auto text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock_time.hours().count(),
        clock_time.minutes().count(), clock_time.seconds().count());
    if (fraction != 0) {
        // Picks the shortest exact form: 120,000,000 ns gives ".120", 250,000 ns gives ".000250"
        // and 1,500 ns gives ".000001500". The zero padding matters, since without it 5 ms would
        // read as half a second.
        if (fraction % 1'000'000 == 0)
            text += fmt::format(".{:03}", fraction / 1'000'000);
        else if (fraction % 1'000 == 0)
            text += fmt::format(".{:06}", fraction / 1'000);
        else
            text += fmt::format(".{:09}", fraction);
    }
    text += "+00:00";
    return text;
}

Result<ZoteroLink> parse_zotero_link(std::string_view text)
{
    auto const value = QV_TRY(json::parse(text));
    return json::decode<ZoteroLink>(value);
}

Result<std::string> zotero_link_json_text(ZoteroLink const& link)
{
    // An exception from encoding or printing becomes an error value, so write_zotero_link can give
    // up before it has touched the disk.
    try {
        return json::to_pretty(json::encode(link));
    } catch (std::exception const& error) {
        return std::unexpected(fmt::format("serialize {}: {}", kZoteroLinkFileName, error.what()));
    }
}

namespace detail {

// Tells three states apart: nothing there (missing true), something there that gives no bytes
// (missing false, bytes empty), and bytes. The writer treats the middle state as damage, so it
// must not be mistaken for absence.
StoredZoteroFile read_stored_zotero_file(fs::path const& file)
{
    StoredZoteroFile stored;
    auto opened = files::open_regular_file(file);
    if (!opened) {
        auto const& error = opened.error();
        // Only these two errors prove that the path holds nothing. A refused permission, for
        // example, leaves missing false, so the writer keeps the file aside instead of replacing
        // it unseen.
        bool const nothing_there = error.kind == files::IoError::Kind::Os
            && (error.code == std::errc::no_such_file_or_directory || error.code == std::errc::not_a_directory);
        stored.missing = nothing_there;
        return stored;
    }
    stored.missing = false;
    if (opened->info.st_size < 0 || static_cast<std::uint64_t>(opened->info.st_size) > kZoteroFileMaxBytes)
        return stored;
    auto bytes = files::read_all(opened->fd.get());
    // Checked again because the file may have grown after its size was taken.
    if (bytes && bytes->size() <= kZoteroFileMaxBytes)
        stored.bytes = std::move(*bytes);
    return stored;
}

// Whether an earlier writer already kept this damaged content: a name of
// the copy pattern that is the same file (a hard link) or holds the same bytes.
static bool damaged_zotero_file_already_kept(fs::path const& file, std::string const& prefix)
{
    std::error_code error;
    fs::directory_iterator it(file.parent_path(), error);
    if (error)
        return false;
    // The outer optional says whether the file was read yet, the inner one whether that gave
    // bytes. The file is thus read at most once, and not at all when no copy needs comparing.
    std::optional<std::optional<std::string>> own_bytes;
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        auto const name = it->path().filename().string();
        if (!name.starts_with(prefix))
            continue;
        std::error_code same_error;
        if (fs::equivalent(it->path(), file, same_error))
            return true;
        if (!own_bytes)
            own_bytes = read_stored_zotero_file(file).bytes;
        // Without bytes of its own the file can only be recognised as the same file, so the
        // remaining names are still tried by the check above.
        if (!*own_bytes)
            continue;
        // Comparing sizes first spares loading a copy that cannot match.
        std::error_code size_error;
        auto const size = fs::file_size(it->path(), size_error);
        if (size_error || size != (*own_bytes)->size())
            continue;
        auto const other = read_stored_zotero_file(it->path());
        if (other.bytes && *other.bytes == **own_bytes)
            return true;
    }
    return false;
}

// A path that is absent or is neither a file nor a link counts as success, because there is
// nothing to keep. Otherwise the original stays in place and only gains a second name or a copy;
// replacing it is the caller's next step.
Result<void> keep_damaged_zotero_file_aside(fs::path const& file, rt::Clock const& clock, std::string_view log_target)
{
    std::error_code error;
    auto const status = fs::symlink_status(file, error);
    if (error || !(fs::is_regular_file(status) || fs::is_symlink(status)))
        return {};

    auto const prefix = file.filename().string() + ".corrupt-";
    if (damaged_zotero_file_already_kept(file, prefix))
        return {};

    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
    auto const stem = prefix + std::to_string(ms);
    auto aside = file.parent_path() / stem;
    // Another name that cannot be looked at is left for the link to refuse.
    std::error_code exists_error;
    // Looks at the link itself, so a dangling symbolic link also counts as a taken name. If the
    // stem is taken, "-1" is tried, then "-2", and so on.
    for (int n = 1; fs::exists(fs::symlink_status(aside, exists_error)); ++n)
        aside = file.parent_path() / fmt::format("{}-{}", stem, n);

    // A second name for the same file keeps every byte without reading it, so
    // an unreadable file is kept as well, and the rename that follows only
    // takes the first name away. Where the file system has no hard links the
    // bytes are copied instead.
    fs::create_hard_link(file, aside, error);
    if (error) {
        // A symbolic link is copied as a link, so its target is neither read nor duplicated.
        if (fs::is_symlink(status)) {
            std::error_code copy_error;
            fs::copy_symlink(file, aside, copy_error);
            if (copy_error)
                return std::unexpected(os_error_text(copy_error));
        } else if (auto copied = files::atomic_copy_file(file, aside); !copied) {
            return std::unexpected(copied.error().text());
        }
    }
    log::warn(log_target, "kept a damaged file aside before replacing it",
        { log::Field("file", file.string()), log::Field("copy", aside.string()) });
    return {};
}

} // namespace detail

Result<bool> write_zotero_link(fs::path const& folder, ZoteroLink const& link)
{
    return write_zotero_link(folder, link, *rt::system_clock());
}

// Reads, compares, serializes, keeps damage aside and then writes, in that order. A record that
// parses but has an empty key is neither damaged nor equal: it is simply overwritten, without a
// copy.
Result<bool> write_zotero_link(fs::path const& folder, ZoteroLink const& link, rt::Clock const& clock)
{
    auto const file = folder / kZoteroLinkFileName;
    auto const stored = detail::read_stored_zotero_file(file);
    bool damaged = !stored.missing && !stored.bytes;
    if (stored.bytes) {
        auto const parsed = parse_zotero_link(*stored.bytes);
        if (!parsed)
            damaged = true;
        else if (!parsed->key.empty() && parsed->same_content(link))
            return false;
    }

    // The stamp goes on a copy, so the caller's record keeps its old synced_at even after a
    // successful write.
    ZoteroLink stamped = link;
    stamped.synced_at = zotero_time_text(clock.system_now());
    // Serialized before the damaged file is handled, so a failure here leaves the folder as it
    // was.
    auto const text = QV_TRY(zotero_link_json_text(stamped));

    if (damaged) {
        if (auto kept = detail::keep_damaged_zotero_file_aside(file, clock, kZoteroLinkLogTarget); !kept)
            return std::unexpected(
                fmt::format("write {}: could not keep the damaged file aside: {}", kZoteroLinkFileName, kept.error()));
    }
    if (auto written = files::atomic_write_blocking(file, std::string_view(text)); !written)
        return std::unexpected(fmt::format("write {}: {}", kZoteroLinkFileName, written.error().text()));
    return true;
}

std::optional<ZoteroLink> read_zotero_link(fs::path const& folder)
{
    auto const stored = detail::read_stored_zotero_file(folder / kZoteroLinkFileName);
    if (!stored.bytes)
        return std::nullopt;
    auto parsed = parse_zotero_link(*stored.bytes);
    if (!parsed || parsed->key.empty())
        return std::nullopt;
    return std::move(*parsed);
}

// Works in two passes: the folder is listed and sorted by name first, and the records are read
// afterwards. A record that does not read drops only its own paper.
std::vector<LinkedPaper> collect_zotero_linked_papers(fs::path const& root)
{
    struct Candidate {
        std::string name;
        fs::path folder;
    };
    std::vector<Candidate> candidates;

    std::error_code error;
    fs::directory_iterator it(root, error);
    // A listing that breaks off part-way still gives the entries seen so far.
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        auto const& folder = it->path();
        auto name = utf8_lossy(folder.filename().string());
        if (name.starts_with('.'))
            continue;
        // A link in a paper's place could lead the sync's writes out of the
        // universe; the index does not count such a folder either.
        std::error_code type_error;
        if (!fs::is_directory(it->symlink_status(type_error)) || type_error)
            continue;
        std::error_code exists_error;
        bool const has_link = fs::exists(folder / kZoteroLinkFileName, exists_error) && !exists_error;
        bool const has_metadata = has_link && fs::exists(folder / kZoteroLinkMetadataName, exists_error) && !exists_error;
        if (!has_metadata)
            continue;
        candidates.push_back({ std::move(name), folder });
    }

    // Directory order is unspecified, so the sort makes the result repeatable. Two folder names
    // with different invalid bytes can become the same text in utf8_lossy; the raw names then
    // decide.
    std::sort(candidates.begin(), candidates.end(), [](Candidate const& a, Candidate const& b) {
        if (a.name != b.name)
            return a.name < b.name;
        return a.folder.filename().native() < b.folder.filename().native();
    });

    std::vector<LinkedPaper> papers;
    for (auto& candidate : candidates) {
        auto link = read_zotero_link(candidate.folder);
        if (!link)
            continue;
        papers.push_back({ std::move(candidate.name), std::move(candidate.folder), std::move(*link) });
    }
    return papers;
}

} // namespace quorval::zotero
