/*
 * Loads and saves the workspace JSON document under a root folder, and decides on loading whether
 * this session may write over what it found. `load_workspace_state` tests for an absent,
 * unreadable, unparsable, newer and misfitting file in that order, and each outcome sets the
 * state, the read-only flag and the text together. Before defaults stand in for a damaged file,
 * its bytes are copied or moved to a quarantine name; if that fails, the result is read-only.
 * Saving a state, saving a text and writing the first defaults all end in the same atomic write.
 */
#include "workspace/workspace_file.h"

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/json_strict.h"
#include "base/log.h"
#include "base/read_file.h"
#include "base/utf8.h"

#include <fmt/format.h>

#include <system_error>

namespace quorval::workspace {

namespace fs = std::filesystem;

static constexpr std::string_view kWorkspaceFileLogTarget = "orvantis_lib::workspace";

fs::path workspace_file_path(std::string const& root)
{
    return fs::path(root) / "orvantis.json";
}

Result<void> save_workspace_text(std::string const& root, std::string const& text)
{
    std::error_code ignored;
    // The outcome of making the folders is not looked at: the write below alone decides what the
    // caller gets back.
    fs::create_directories(fs::path(root), ignored);
    auto written = files::atomic_write_blocking(workspace_file_path(root), std::string_view(text));
    if (!written)
        return std::unexpected(written.error().text());
    return {};
}

Result<void> save_workspace_state(std::string const& root, WorkspaceState const& state)
{
    return save_workspace_text(root, workspace_state_to_json(state, JsonForm::Pretty));
}

// "orvantis.json.corrupt-<secs>"; a second file kept aside within the same
// second gets ".1", ".2" ... after it, so the first one is never replaced.
static fs::path quarantine_path(fs::path const& file, rt::Clock const& clock)
{
    auto const secs = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
    auto const base = file.string() + ".corrupt-" + std::to_string(secs < 0 ? 0 : secs);
    fs::path candidate = base;
    std::error_code ec;
    // `symlink_status` looks at the name itself, so a dangling link also counts as taken. With the
    // base name and ".1" both present, n = 1 tries ".1", n = 2 tries ".2", finds it free and
    // returns it.
    for (int n = 1; fs::exists(fs::symlink_status(candidate, ec)) && n < 1000; ++n)
        candidate = base + "." + std::to_string(n);
    return candidate;
}

// Copies a file the program could read as JSON but not use, so the first save
// cannot silently wipe what a hand edit or a merge left in it. True when the
// copy exists.
static bool keep_copy_aside(fs::path const& file, rt::Clock const& clock, std::string_view why)
{
    auto const quarantine = quarantine_path(file, clock);
    std::error_code ec;
    // With `none` an existing target is an error, not something to replace. The original stays in
    // place, unlike after the rename used for text that does not parse.
    fs::copy_file(file, quarantine, fs::copy_options::none, ec);
    if (ec) {
        log::error(kWorkspaceFileLogTarget, "workspace state could not be kept aside; leaving it unwritten this session",
            { { "path", file.string() }, { "quarantine", quarantine.string() }, { "error", ec.message() } });
        return false;
    }
    log::error(kWorkspaceFileLogTarget, "workspace state does not fit; preserving a copy and starting empty",
        { { "path", file.string() }, { "quarantine", quarantine.string() }, { "error", why } });
    return true;
}

// True only for an object whose `schemaVersion` is an integer above the supported one: 6 is newer
// than 5, while 5, -1, 6.0 and "6" are not. False says nothing about whether the document fits;
// decoding finds that out.
static bool newer_schema(Json const& value, std::uint64_t& found)
{
    if (!value.is_object())
        return false;
    auto const member = value.find("schemaVersion");
    if (member == value.end())
        return false;
    if (member->is_number_unsigned())
        found = member->get<std::uint64_t>();
    else if (member->is_number_integer() && member->get<std::int64_t>() >= 0)
        found = static_cast<std::uint64_t>(member->get<std::int64_t>());
    else
        return false;
    return found > kWorkspaceSchemaVersion;
}

LoadedWorkspace load_workspace_state(std::string const& root, rt::Clock const& clock)
{
    auto const path = workspace_file_path(root);
    auto const now = unix_ms(clock.system_now());
    std::error_code ec;
    auto const status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        LoadedWorkspace loaded { default_workspace_state(now), false, std::nullopt };
        fs::create_directories(fs::path(root) / ".orvantis", ec);
        auto text = workspace_state_to_json(loaded.state, JsonForm::Pretty);
        // A failed write is not reported as an error: the caller still gets the defaults, only
        // without a text.
        if (save_workspace_text(root, text))
            loaded.text = std::move(text);
        return loaded;
    }

    auto read = files::read_file(path);
    // The order of the three tests matters, since each one guards the dereference made by the
    // next.
    if (!read || !*read || !is_valid_utf8(**read)) {
        // Nothing to parse: keep the bytes aside if they can be copied at all;
        // when they cannot, never write over them.
        bool const kept = keep_copy_aside(path, clock, read && *read ? "not UTF-8" : "unreadable");
        return { default_workspace_state(now), !kept, std::nullopt };
    }
    auto const& text = **read;

    auto parsed = json::parse_strict(text, json::DuplicateKeys::LastWins);
    if (!parsed) {
        auto const quarantine = quarantine_path(path, clock);
        log::error(kWorkspaceFileLogTarget, "workspace state failed to parse; preserving corrupt file and starting empty",
            { { "path", path.string() }, { "quarantine", quarantine.string() }, { "error", parsed.error() } });
        fs::rename(path, quarantine, ec);
        // A file that could not be moved aside must not be replaced unseen.
        return { default_workspace_state(now), static_cast<bool>(ec), std::nullopt };
    }

    bool read_only = false;
    std::uint64_t version = 0;
    if (newer_schema(*parsed, version)) {
        log::error(kWorkspaceFileLogTarget,
            "workspace state was written by a newer app version; opening READ-ONLY (changes this session won't be saved)",
            { { "path", path.string() }, { "file_version", version }, { "supported", kWorkspaceSchemaVersion } });
        read_only = true;
    }

    auto state = read_workspace_document(*parsed, now);
    if (!state) {
        // A newer file skips the copy, because read-only already keeps it from being replaced. Any
        // other misfit stays writable only if its copy was made. The text is returned in both
        // cases, as the file has not moved.
        bool kept = read_only || keep_copy_aside(path, clock, state.error());
        return { default_workspace_state(now), read_only || !kept, text };
    }
    return { std::move(*state), read_only, text };
}

} // namespace quorval::workspace
