// The per-universe settings record, stored in `.orvantis/settings.json` under
// the universe root. Credentials of outside services are never written to the
// file: they live in the credential store, one entry per universe and field,
// and the file holds empty strings in their place.
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorval::rt {
class Clock;
class Runtime;
}

namespace quorval::platform {
class CredentialStore;
}

namespace quorval::universe {

struct OpenAlexCreds {
    std::string api_key;
    std::string polite_mailto;
    friend bool operator==(OpenAlexCreds const&, OpenAlexCreds const&) = default;
};

struct GitAutocommitSettings {
    bool enabled = false;
    bool pull = true;
    bool push = true;
    std::uint32_t interval_minutes = 5;
    std::string commit_message; ///< Empty: the autocommit picks its own message.
    friend bool operator==(GitAutocommitSettings const&, GitAutocommitSettings const&) = default;
};

struct ZoteroCreds {
    std::string source;
    std::string user_id;
    std::string api_key;
    std::string data_dir;
    std::string sync_mode = "off";
    std::uint32_t sync_interval_minutes = 15;
    std::string sync_conflict = "zotero";
    bool sync_import_new = true;
    friend bool operator==(ZoteroCreds const&, ZoteroCreds const&) = default;
};

struct SemanticScholarCreds {
    std::string api_key;
    friend bool operator==(SemanticScholarCreds const&, SemanticScholarCreds const&) = default;
};

struct EpoCreds {
    std::string consumer_key;
    std::string consumer_secret;
    friend bool operator==(EpoCreds const&, EpoCreds const&) = default;
};

struct ObsidianExportSettings {
    std::string vault_path;
    std::string subfolder = "Papers";
    bool auto_update = false;
    friend bool operator==(ObsidianExportSettings const&, ObsidianExportSettings const&) = default;
};

/// Members in the declared order of the JSON form. Values are stored as given:
/// nothing is trimmed, checked against a list or clamped.
struct UniverseSettings {
    OpenAlexCreds openalex;
    GitAutocommitSettings git_autocommit;
    ZoteroCreds zotero;
    SemanticScholarCreds semantic_scholar;
    EpoCreds epo;
    bool ocr_scanned_pdfs = true;
    bool readme_index = true;
    ObsidianExportSettings obsidian_export;
    friend bool operator==(UniverseSettings const&, UniverseSettings const&) = default;
};

[[nodiscard]] UniverseSettings universe_settings_default();

/// `<root>/.orvantis/settings.json`; touches no file.
[[nodiscard]] std::filesystem::path universe_settings_path(std::filesystem::path const& root);

/// The credential-store entry name of one credential field of a universe,
/// such as "universe:/home/a/lib:openalex.api_key".
[[nodiscard]] std::string universe_credential_entry(std::filesystem::path const& root, std::string_view section,
    std::string_view key);

/// Reads the record from file bytes. Strict: every section must be an object
/// (or an array of its fields in order), strings only from strings, switches
/// only from true/false, intervals only from integers 0..4294967295; a known
/// key given twice, trailing text or a byte-order mark rejects the whole
/// document. Unknown keys are skipped; missing ones take their defaults.
[[nodiscard]] Result<UniverseSettings> universe_settings_from_json(std::string_view bytes);
/// The same rules on an already parsed value (parsed keeping duplicate keys).
[[nodiscard]] Result<UniverseSettings> universe_settings_from_json(Json const& value);

/// Every key of the record, in declared order, credentials included as given.
[[nodiscard]] Json universe_settings_to_json(UniverseSettings const& settings);

/// Adds to `target` every member that only `source` holds, recursing where
/// both hold objects. Nothing of `target` is replaced or removed; does nothing
/// unless both are objects.
void merge_json_objects(Json& target, Json const& source);

/// The settings of the universe at `root`, credentials filled in from the
/// credential store where the file holds them empty. Never fails: a missing or
/// unreadable file gives the defaults silently; an unparsable one gives the
/// defaults and one warning naming only the kind and position of the fault.
/// A file that still holds credentials in the clear is migrated: the values go
/// to the credential store and the file is rewritten without them (when the
/// store refuses, the values stay where they are). Blocking: call it off the
/// runtime's worker threads.
[[nodiscard]] UniverseSettings load_universe_settings_blocking(platform::CredentialStore& store,
    std::filesystem::path const& root);

using LoadDone = std::move_only_function<void(UniverseSettings)>;
/// Runs the blocking load on the runtime's blocking pool and calls `done`
/// exactly once, on a pool thread; when the runtime no longer runs jobs,
/// `done` gets the defaults.
void load_universe_settings(rt::Runtime& runtime, std::shared_ptr<platform::CredentialStore> store,
    std::filesystem::path root, LoadDone done);

/// Stores `settings` for the universe at `root`: credentials to the credential
/// store (an empty one removes its entry), the rest to the file with the
/// credential fields empty, keys of the previous file that the record does not
/// know kept, members sorted by key, two-space indent. A previous file that
/// does not read as settings is first copied aside as
/// `settings.json.corrupt-<milliseconds since the epoch>`. Errors: "create
/// settings dir: ...", "universe settings write: ...", the credential store's
/// error, or "universe settings backup: ..." when the copy fails (then
/// nothing is replaced). Blocking.
[[nodiscard]] Result<void> save_universe_settings_blocking(platform::CredentialStore& store,
    std::filesystem::path const& root, UniverseSettings const& settings, rt::Clock const& clock);
[[nodiscard]] Result<void> save_universe_settings_blocking(platform::CredentialStore& store,
    std::filesystem::path const& root, UniverseSettings const& settings);

} // namespace quorval::universe
