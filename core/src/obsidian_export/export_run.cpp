#include "obsidian_export/export_run.h"

#include "base/atomic_file.h"
#include "base/keyed_lock.h"
#include "base/log.h"
#include "base/ordered_read_ahead.h"
#include "base/read_file.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/yaml.h"
#include "obsidian_export/export_highlights.h"
#include "obsidian_export/export_names.h"
#include "obsidian_export/note_merge.h"
#include "platform/app_dirs.h"
#include "platform/path_guard.h"
#include "records/metadata_yaml.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace quorval::obsidian {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kVaultIndexReadBytes = 65536;
// A new note's name lost to files appearing under it this many times in a
// row means something keeps creating them: the paper fails instead.
constexpr int kVaultCreateAttempts = 32;
constexpr std::string_view kExportLogTarget = "quorval::obsidian_export";
// Papers read and rendered ahead of the one being written: enough to keep the
// writer fed across a batch's flush, few enough to hold little memory.
constexpr std::size_t kPapersReadAhead = 64;

// What reading one note gave.
struct VaultNoteRead {
    enum class State { Missing, Read, Failed } state = State::Missing;
    std::string bytes;
    std::string error;
};

std::string vault_export_lossy_text(std::string_view bytes)
{
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();)
        append_utf8(out, next_code_point(bytes, i));
    return out;
}

// Notes are opened relative to the target folder without following a link in
// the note's place, so a link in the vault never makes the export read or
// write a file elsewhere.
VaultNoteRead vault_export_read_note(int folder_fd, std::string const& name, std::size_t limit)
{
    VaultNoteRead read;
    auto file = files::open_regular_file_at(folder_fd, name, O_NOFOLLOW);
    if (!file) {
        if (file.error().kind == files::IoError::Kind::Os && file.error().code == std::errc::no_such_file_or_directory)
            return read;
        read.state = VaultNoteRead::State::Failed;
        read.error = file.error().text();
        return read;
    }
    if (limit == 0) {
        auto all = files::read_all(file->fd.get());
        if (!all) {
            read.state = VaultNoteRead::State::Failed;
            read.error = os_errno_text(all.error());
            return read;
        }
        read.bytes = std::move(*all);
    } else {
        read.bytes.resize(limit);
        std::size_t got = 0;
        while (got < limit) {
            auto const n = ::read(file->fd.get(), read.bytes.data() + got, limit - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                read.state = VaultNoteRead::State::Failed;
                read.error = os_errno_text(errno);
                return read;
            }
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        read.bytes.resize(got);
    }
    read.state = VaultNoteRead::State::Read;
    return read;
}

files::IoError vault_export_os_error(int number)
{
    return files::IoError { files::IoError::Kind::Os, std::error_code(number, std::generic_category()),
        errno_message(number) };
}

// What reading and rendering one paper gave, before anything of the vault is
// looked at: done ahead of the writes, on threads of the run's own.
struct PreparedPaper {
    enum class State { Failed, NotInLibrary, Rendered } state = State::Failed;
    std::string error;
    records::PaperMetadata metadata;
    RenderedNote rendered;
};

struct VaultExportRun {
    fs::path root;
    /// The root with its links resolved; empty when it cannot be.
    fs::path real_root;
    fs::path vault;
    fs::path folder;
    files::UniqueFd folder_fd;
    NoteTextSteps const& steps;
    EnvLookup env;
    VaultNameIndex index;
    ObsidianExportResult result;
    platform::DataPathGuard guard { env };
    // Every note is written whole under a temporary name and named only once
    // its bytes are on disk, a batch of notes at a time (see StagedWrites).
    std::optional<files::StagedWrites> staged;

    void fail(std::string const& id, std::string error)
    {
        log::warn(kExportLogTarget, "obsidian export: paper failed", { { "paper", id }, { "error", error } });
        result.failed.push_back({ id, std::move(error) });
    }

    void skip(std::string const& id, std::optional<std::string> file, ExportSkipReason reason)
    {
        result.skipped.push_back({ id, std::move(file), reason });
    }

    std::optional<std::string> note_of(std::string const& id) const
    {
        auto const found = index.notes_by_id.find(id);
        return found == index.notes_by_id.end() ? std::nullopt : std::optional<std::string>(found->second);
    }

    Result<void> index_folder();
    Result<void> guard_note(std::string const& name) const;
    void export_paper(ObsidianExportPaper const& paper, PreparedPaper const& prepared);
    std::string choose_name(ObsidianExportPaper const& paper, records::PaperMetadata const& metadata);
    void create_note(std::string const& id, std::string name, std::string const& text,
        records::PaperMetadata const& metadata, std::string const& citekey);
    void name_new_note(std::string const& id, std::string name, std::string const& stem, fs::path const& temporary);
    void update_note(std::string const& id, std::string const& name, std::string const& text);
};

Result<void> VaultExportRun::index_folder()
{
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error)
        return std::unexpected("list " + folder.string() + ": " + os_error_text(error));
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        auto name = it->path().filename().string();
        std::error_code type_error;
        auto const type = it->symlink_status(type_error).type();
        if (is_valid_utf8(name) && text::unicode_lower(name).ends_with(".md") && !type_error
            && type != fs::file_type::directory)
            names.push_back(std::move(name));
    }
    if (error)
        return std::unexpected(os_error_text(error));
    std::sort(names.begin(), names.end());
    for (auto const& name : names) {
        index.known.insert(text::unicode_lower(name));
        auto const read = vault_export_read_note(folder_fd.get(), name, kVaultIndexReadBytes);
        if (read.state != VaultNoteRead::State::Read)
            continue;
        auto const text = vault_export_lossy_text(read.bytes);
        auto const id = steps.front_matter_value(text, "quorval-id");
        if (!id)
            continue;
        index.claimed.insert(text::unicode_lower(name));
        for (auto const& key :
            paper_match_keys(steps.front_matter_value(text, "doi"), steps.front_matter_value(text, "arxiv")))
            index.notes_by_match_key[key].push_back({ name, *id });
        index.notes_by_id.emplace(*id, name);
    }
    return {};
}

// A note's name comes from the paper's data; where it leads is checked
// against the vault before anything is written there.
Result<void> VaultExportRun::guard_note(std::string const& name) const
{
    QV_TRY(guard.check(folder / name, vault, platform::DataUse::Write));
    return {};
}

std::string VaultExportRun::choose_name(ObsidianExportPaper const& paper, records::PaperMetadata const& metadata)
{
    if (auto known = note_of(paper.id))
        return *known;
    auto const keys = paper_match_keys(metadata.doi, metadata.arxiv_id);
    auto const stem = obsidian_note_stem(metadata, paper.citekey);
    auto const candidate = stem + ".md";

    // A note of this name that no paper claims is adopted when its block
    // already links to this paper (written before the id entry existed, or
    // the entry was deleted by hand).
    if (vault_name_known(index, candidate) && !vault_name_claimed(index, candidate)) {
        auto const read = vault_export_read_note(folder_fd.get(), candidate, 0);
        if (read.state == VaultNoteRead::State::Read && note_is_managed_for(vault_export_lossy_text(read.bytes), paper.id)) {
            register_vault_note(index, paper.id, candidate);
            return candidate;
        }
    }
    // A note of a paper that is gone from the library, sharing a DOI or an
    // arXiv id with this one, is taken over: the same work imported again.
    for (auto const& key : keys) {
        auto const entries = index.notes_by_match_key.find(key);
        if (entries == index.notes_by_match_key.end())
            continue;
        for (auto const& entry : entries->second) {
            if (relink_candidate(entry.name, entry.id, paper.id, index.notes_by_id, root)) {
                index.notes_by_id.erase(entry.id);
                register_vault_note(index, paper.id, entry.name);
                return entry.name;
            }
        }
    }
    auto name = unique_note_name(stem, index, folder);
    register_vault_note(index, paper.id, name);
    return name;
}

void VaultExportRun::create_note(std::string const& id, std::string name, std::string const& text,
    records::PaperMetadata const& metadata, std::string const& citekey)
{
    if (auto guarded = guard_note(name); !guarded) {
        fail(id, "write " + name + ": " + guarded.error());
        return;
    }
    auto const stem = obsidian_note_stem(metadata, citekey);
    auto staged_note = staged->stage(
        folder_fd.get(), name, text,
        [this, id, name, stem](fs::path const& temporary) { name_new_note(id, name, stem, temporary); },
        [this, id, name](files::IoError const& error) { fail(id, "write " + name + ": " + error.text()); });
    if (!staged_note)
        fail(id, "write " + name + ": " + staged_note.error().text());
}

// The rename does not replace: a file that appeared under the name since it
// was chosen stays, is kept known so the next choice passes it by, and the
// note takes the next free name. A run killed before this leaves a temporary
// file (never a note, since its name does not end in ".md") rather than an
// empty or cut note that the next run would have to pass by with a "-2" name.
void VaultExportRun::name_new_note(std::string const& id, std::string name, std::string const& stem,
    fs::path const& temporary)
{
    for (int attempt = 0; attempt < kVaultCreateAttempts; ++attempt) {
        if (attempt > 0) {
            if (auto guarded = guard_note(name); !guarded) {
                ::unlinkat(folder_fd.get(), temporary.c_str(), 0);
                fail(id, "write " + name + ": " + guarded.error());
                return;
            }
        }
        if (steps.new_note_written != nullptr)
            steps.new_note_written(folder / temporary);
        int const error = files::rename_without_replacing(folder_fd.get(), temporary, folder_fd.get(), name);
        if (error == 0) {
            register_vault_note(index, id, name);
            result.created.push_back(std::move(name));
            return;
        }
        if (error != EEXIST) {
            ::unlinkat(folder_fd.get(), temporary.c_str(), 0);
            fail(id, "write " + name + ": " + vault_export_os_error(error).text());
            return;
        }
        index.known.insert(text::unicode_lower(name));
        name = unique_note_name(stem, index, folder);
    }
    ::unlinkat(folder_fd.get(), temporary.c_str(), 0);
    fail(id, "write " + name + ": " + errno_message(EEXIST));
}

// An existing note is replaced whole by the rename, whatever entry has its
// name by then (a link is replaced, never written through).
void VaultExportRun::update_note(std::string const& id, std::string const& name, std::string const& text)
{
    auto staged_note = staged->stage(
        folder_fd.get(), name, text,
        [this, id, name](fs::path const& temporary) {
            if (::renameat(folder_fd.get(), temporary.c_str(), folder_fd.get(), name.c_str()) != 0) {
                int const error = errno;
                ::unlinkat(folder_fd.get(), temporary.c_str(), 0);
                fail(id, "write " + name + ": " + vault_export_os_error(error).text());
                return;
            }
            result.updated.push_back(name);
        },
        [this, id, name](files::IoError const& error) { fail(id, "write " + name + ": " + error.text()); });
    if (!staged_note)
        fail(id, "write " + name + ": " + staged_note.error().text());
}

// What the read-ahead of papers needs; it only reads what the run never
// changes while it lasts.
struct PaperReading {
    fs::path const& root;
    fs::path const& real_root;
    fs::path const& vault;
    fs::path const& folder;
    NoteTextSteps const& steps;
};

// The whole sidecar, nullopt when there is none. `guarded` is where the
// guard found it, every link resolved and none leading out of the universe,
// into a credential location or to a device or pipe; the file itself is
// opened there without following a link swapped into its place since.
static files::IoResult<std::optional<std::string>> read_export_sidecar(fs::path const& guarded)
{
    files::UniqueFd parent(::open(guarded.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) {
        if (errno == ENOENT)
            return std::nullopt;
        return std::unexpected(vault_export_os_error(errno));
    }
    auto opened = files::open_regular_file_at(parent.get(), guarded.filename(), O_NOFOLLOW);
    if (!opened) {
        if (opened.error().kind == files::IoError::Kind::Os && opened.error().code == std::errc::no_such_file_or_directory)
            return std::nullopt;
        return std::unexpected(std::move(opened).error());
    }
    auto all = files::read_all(opened->fd.get());
    if (!all)
        return std::unexpected(vault_export_os_error(all.error()));
    return std::optional<std::string>(std::move(*all));
}

static PreparedPaper prepare_export_paper(PaperReading const& reading, ObsidianExportPaper const& paper,
    platform::DataPathGuard const& guard)
{
    PreparedPaper prepared;
    auto const failed = [&](std::string error) {
        prepared.error = std::move(error);
        return std::move(prepared);
    };
    auto const& id = paper.id;
    if (!is_plain_folder_name(id))
        return failed("invalid paper id: " + quoted_name(id));
    auto const paper_folder = reading.root / id;
    // A paper folder that is a link to somewhere outside the universe is not
    // read: the export takes papers only from the universe it was given.
    std::error_code real_error;
    auto const real_folder = fs::weakly_canonical(paper_folder, real_error);
    if (!real_error && !reading.real_root.empty()) {
        auto const inside = real_folder.lexically_relative(reading.real_root);
        if (inside.empty() || *inside.begin() == ".." || *inside.begin() == ".")
            return failed("the paper folder lies outside the universe: " + quoted_name(id));
    }
    // A sidecar that the guard refuses fails the paper: its note would miss
    // what the user keeps there, and the refusal is theirs to see.
    constexpr char const* kSidecars[] = { "metadata.yaml", "tags.yaml", "annotations.json", "notes.md" };
    std::array<fs::path, std::size(kSidecars)> guarded;
    for (std::size_t i = 0; i < std::size(kSidecars); ++i) {
        auto checked = guard.check(paper_folder / kSidecars[i], reading.root, platform::DataUse::Read);
        if (!checked)
            return failed(std::string("read ") + kSidecars[i] + ": " + checked.error());
        guarded[i] = std::move(*checked);
    }
    auto const metadata_text = read_export_sidecar(guarded[0]);
    if (!metadata_text)
        return failed("read metadata.yaml: " + metadata_text.error().text());
    if (!metadata_text->has_value()) {
        prepared.state = PreparedPaper::State::NotInLibrary;
        return prepared;
    }
    ObsidianNoteInput input;
    input.id = id;
    input.citekey = paper.citekey;
    input.metadata = records::parse_metadata_yaml_or_default(**metadata_text);
    if (auto const tags = read_export_sidecar(guarded[1]); tags && tags->has_value())
        input.tags = read_export_tags(**tags);
    if (auto const annotations = read_export_sidecar(guarded[2]); annotations && annotations->has_value())
        input.highlights = read_highlights(**annotations);
    auto const notes_file = paper_folder / "notes.md";
    if (auto const notes = read_export_sidecar(guarded[3]);
        notes && notes->has_value() && !trim_unicode_white_space(**notes).empty())
        input.notes_link = notes_link_for(notes_file, reading.vault, reading.folder);
    prepared.rendered = reading.steps.render(input);
    prepared.metadata = std::move(input.metadata);
    prepared.state = PreparedPaper::State::Rendered;
    return prepared;
}

void VaultExportRun::export_paper(ObsidianExportPaper const& paper, PreparedPaper const& prepared)
{
    auto const& id = paper.id;
    switch (prepared.state) {
    case PreparedPaper::State::Failed:
        fail(id, prepared.error);
        return;
    case PreparedPaper::State::NotInLibrary:
        skip(id, note_of(id), ExportSkipReason::NotInLibrary);
        return;
    case PreparedPaper::State::Rendered:
        break;
    }
    auto const& rendered = prepared.rendered;
    auto const name = choose_name(paper, prepared.metadata);
    auto const existing = vault_export_read_note(folder_fd.get(), name, 0);
    switch (existing.state) {
    case VaultNoteRead::State::Missing:
        create_note(id, name, steps.new_note(rendered), prepared.metadata, paper.citekey);
        return;
    case VaultNoteRead::State::Failed:
        fail(id, "read " + name + ": " + existing.error);
        return;
    case VaultNoteRead::State::Read:
        break;
    }
    if (!is_valid_utf8(existing.bytes)) {
        fail(id, name + " is not UTF-8 text");
        return;
    }
    auto const merged = steps.merge(existing.bytes, rendered);
    if (!merged) {
        skip(id, name, ExportSkipReason::MarkersMissing);
        return;
    }
    if (*merged == existing.bytes) {
        ++result.unchanged;
        return;
    }
    if (auto guarded_note = guard_note(name); !guarded_note) {
        fail(id, "write " + name + ": " + guarded_note.error());
        return;
    }
    update_note(id, name, *merged);
}

} // namespace

std::vector<std::string> read_export_tags(std::string_view tags_yaml)
{
    auto const parsed = yaml::parse(tags_yaml);
    if (!parsed)
        return {};
    yaml::Node const* list = nullptr;
    if (auto const* tags = parsed->find("tags"); tags != nullptr && tags->is_sequence())
        list = tags;
    else if (parsed->is_sequence())
        list = &*parsed;
    std::vector<std::string> tags;
    if (list == nullptr)
        return tags;
    for (auto const& item : list->items()) {
        if (item.is_scalar() && yaml::scalar_type(item) == yaml::ScalarType::String)
            tags.push_back(item.text());
    }
    return tags;
}

std::optional<std::string> notes_link_for(fs::path const& notes_file, fs::path const& vault,
    fs::path const& target_folder)
{
    // A trailing separator gives an empty last component; it names nothing.
    auto const parts_of = [](fs::path const& path) {
        auto parts = path_component_strings(path.lexically_normal());
        std::erase(parts, std::string());
        return parts;
    };
    auto const vault_parts = parts_of(vault);
    auto const file_parts = parts_of(notes_file);
    auto const inside = file_parts.size() > vault_parts.size()
        && std::equal(vault_parts.begin(), vault_parts.end(), file_parts.begin());
    if (!inside)
        return file_url_from_path(notes_file);
    auto const folder_parts = parts_of(target_folder);
    std::string link;
    for (std::size_t i = vault_parts.size(); i < folder_parts.size(); ++i)
        link += "../";
    for (std::size_t i = vault_parts.size(); i < file_parts.size(); ++i)
        link += (i == vault_parts.size() ? "" : "/") + file_parts[i];
    return link;
}

Result<ObsidianExportResult> obsidian_export_papers_run(fs::path const& root, std::string_view vault_path,
    std::string_view subfolder, std::vector<ObsidianExportPaper> papers, rt::KeyedLocks& runs,
    NoteTextSteps const& steps)
{
    fs::path const vault { std::string(vault_path) };
    auto const folder = QV_TRY(resolve_vault_folder(vault, subfolder));
    std::error_code real_error;
    auto real_root = fs::weakly_canonical(root, real_error);
    VaultExportRun run { root, real_error ? fs::path() : std::move(real_root), vault, folder, {}, steps,
        platform::user_environment(), {}, {} };
    run.result.dir = vault_export_lossy_text(folder.string());
    if (papers.empty())
        return std::move(run.result);

    // One run at a time under one key, whatever the vault: vaults may nest,
    // so runs into two vaults can still write the same note.
    rt::KeyedLock const serialized(runs, "obsidian-export");
    // A subfolder of the vault that is a link (to ~/.ssh, or anywhere out of
    // the vault) is refused before anything is made below it.
    if (folder != vault) {
        if (auto guarded = platform::guard_path_from_data(folder, vault, platform::DataUse::Write, run.env); !guarded)
            return std::unexpected("create " + folder.string() + ": " + guarded.error());
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return std::unexpected("create " + folder.string() + ": " + os_error_text(error));
    run.folder_fd = files::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!run.folder_fd.valid())
        return std::unexpected("list " + folder.string() + ": " + os_errno_text(errno));
    QV_TRY(run.index_folder());
    // What a killed run left under temporary names goes, in one listing
    // rather than one for each note.
    (void)files::remove_temp_leftovers_in_folder(folder);
    run.staged.emplace();

    std::stable_sort(papers.begin(), papers.end(), [](auto const& a, auto const& b) { return a.id < b.id; });
    papers.erase(std::unique(papers.begin(), papers.end(), [](auto const& a, auto const& b) { return a.id == b.id; }),
        papers.end());
    // Papers are read and rendered ahead on threads of their own while this
    // one chooses names and writes, in the papers' order: each thread checks
    // sidecars with a guard of its own, since a guard keeps what it resolved.
    std::size_t const workers = steps.read_ahead_threads.value_or(read_ahead_workers());
    std::vector<platform::DataPathGuard> guards;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, workers); ++i)
        guards.emplace_back(run.env);
    PaperReading const reading { run.root, run.real_root, run.vault, run.folder, steps };
    {
        OrderedReadAhead<PreparedPaper> ahead(papers.size(), workers, kPapersReadAhead,
            [&](std::size_t item, std::size_t worker) { return prepare_export_paper(reading, papers[item], guards[worker]); });
        for (auto const& paper : papers)
            run.export_paper(paper, ahead.next());
    }
    // The last notes get their names, and the names reach the disk, before
    // the run answers.
    run.staged->finish();
    return std::move(run.result);
}

} // namespace quorval::obsidian
