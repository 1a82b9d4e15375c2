#include "db/author_edits.h"

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/read_file.h"
#include "base/utf8.h"
#include "db/authors.h"
#include "db/index_db.h"
#include "platform/path_guard.h"
#include "records/metadata_yaml.h"
#include "records/paper_folder_lock.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorval::db {

namespace fs = std::filesystem;

static constexpr std::string_view kAuthorEditsLogTarget = "orvantis_core::db::author_edits";

static std::string quoted(fs::path const& path)
{
    return "\"" + path.string() + "\"";
}

// The folder the index names must be one of the universe's own paper
// folders: the row is outside input as far as file writes go (a stale or
// hand-edited index could name any folder), so links are resolved first.
static Result<fs::path> confined_metadata_file(fs::path const& root, std::string const& folder_path)
{
    fs::path const folder(folder_path);
    auto const real_root = platform::resolve_path(root, platform::FollowFinalLink::Yes);
    auto const real_folder = platform::resolve_path(folder, platform::FollowFinalLink::Yes);
    if (real_folder.parent_path() != real_root || real_folder == real_root)
        return std::unexpected("The paper folder " + quoted(folder) + " is not inside the universe " + quoted(root)
            + "; its authors were not changed.");
    auto const file = real_folder / "metadata.yaml";
    if (platform::resolve_path(file, platform::FollowFinalLink::Yes).parent_path() != real_folder)
        return std::unexpected("The metadata.yaml of " + quoted(folder)
            + " leads outside its paper folder; its authors were not changed.");
    return file;
}

static std::vector<std::string> trimmed_names(std::span<std::string const> names)
{
    std::vector<std::string> kept;
    for (auto const& name : names) {
        if (auto const trimmed = trim_unicode_white_space(name); !trimmed.empty())
            kept.emplace_back(trimmed);
    }
    return kept;
}

Result<void> set_paper_authors_in_universe(rt::KeyedLocks& folder_locks, fs::path const& root,
    std::string_view paper_id, std::span<std::string const> names)
{
    auto db = open_index_db(root);
    if (!db.has_value())
        return std::unexpected(db.error().text());
    auto const folder = (*db)->call([&](Connection& connection) { return paper_folder_path(connection, paper_id); });
    if (!folder.has_value())
        return std::unexpected(folder.error().text());

    auto write_index = [&]() -> Result<void> {
        auto written = (*db)->call([&](Connection& connection) { return set_paper_authors(connection, paper_id, names); });
        if (!written.has_value())
            return std::unexpected(written.error().text());
        return {};
    };
    if (!folder->has_value())
        return write_index();

    auto const file = QV_TRY(confined_metadata_file(root, **folder));
    // Held from the read to the restore: another edit of this paper that
    // slipped in between would be lost, or be the one the restore undoes.
    records::PaperFolderLock const lock(folder_locks, file.parent_path());
    auto const before = files::read_file(file);
    if (!before.has_value())
        return std::unexpected("Could not read " + quoted(file) + ": " + before.error().message);
    if (!before->has_value())
        return std::unexpected("The paper folder " + quoted(fs::path(**folder))
            + " has no metadata.yaml; its authors were not changed.");
    auto metadata = records::parse_metadata_yaml(**before);
    if (!metadata.has_value())
        return std::unexpected("Could not change the authors in " + quoted(file) + ": " + metadata.error());
    metadata->authors = trimmed_names(names);
    auto const after = records::render_metadata_yaml(*metadata);
    // The file as it was stays under a second name (a hard link, which takes
    // no room), so undoing the edit is a rename: on a full disk, where the
    // index write fails, writing the old text back would fail too.
    auto const kept = file.parent_path() / files::temp_file_name(file.filename(), files::next_temp_sequence());
    bool const linked = ::link(file.c_str(), kept.c_str()) == 0;
    auto const drop_kept = [&] {
        if (linked)
            (void)::unlink(kept.c_str());
    };
    if (auto stored = files::atomic_write_blocking(file, after); !stored.has_value()) {
        drop_kept();
        return std::unexpected("Could not write " + quoted(file) + ": " + stored.error().message);
    }

    // The file went first: an index write that fails is undone on disk too,
    // so the two never disagree about what the user asked for.
    auto indexed = write_index();
    if (indexed.has_value()) {
        drop_kept();
        return indexed;
    }
    if (linked && ::rename(kept.c_str(), file.c_str()) == 0)
        return indexed;
    drop_kept();
    if (!linked && files::atomic_write_blocking(file, **before).has_value())
        return indexed;
    // The edit cannot be undone: the file holds it, and the file is what the
    // index is rebuilt from, so the edit stands and the next reconcile brings
    // the index in line (the file is newer than the paper's row).
    log::warn(kAuthorEditsLogTarget,
        "authors written to metadata.yaml but not to the index; the next reconcile brings the index up to date",
        { { "file", file.string() }, { "error", indexed.error() } });
    return {};
}

} // namespace quorval::db
