/*
 * Loads and saves one settings record per universe root, split between a JSON file and the
 * credential store. Loading decodes the file section by section, moves credentials found there
 * into the store, then fills those still empty from the store; whatever goes wrong with the file,
 * a record comes back. Saving compares each credential with what a load would give, sends changes
 * to the store, blanks them in the JSON tree and merges in the old file's unknown keys before
 * writing. Both directions walk the same credential table and build the same entry names.
 */
#include "universe/universe_settings.h"
#include "base/answer_once.h"
#include "base/read_file.h"

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/json_record.h"
#include "base/json_strict.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/runtime.h"
#include "platform/credential_store.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

namespace quorval::universe {

namespace {

constexpr std::string_view kSettingsLogTarget = "orvantis_lib::universe::settings";

using json::field;
using json::WhenAbsent;

// Shared by the record and its sections. Keys ignored while decoding are not lost:
// write_settings_file copies them from the old file on the next write. Since a section may also be
// an array, the order of the field() calls below is part of the file format.
constexpr json::StructOptions kSectionOptions { json::ArrayForm::Allowed, json::UnknownFields::Ignored };

Result<OpenAlexCreds> decode_openalex(Json const& value)
{
    return json::decode_struct<OpenAlexCreds>(value, "OpenAlexCreds", kSectionOptions,
        field("api_key", &OpenAlexCreds::api_key, WhenAbsent::KeepDefault),
        field("polite_mailto", &OpenAlexCreds::polite_mailto, WhenAbsent::KeepDefault));
}

// Absent keys keep the member initialisers, so {"enabled": true} gives pull and push true, an
// interval of 5 and an empty commit message.
Result<GitAutocommitSettings> decode_git_autocommit(Json const& value)
{
    return json::decode_struct<GitAutocommitSettings>(value, "GitAutocommitSettings", kSectionOptions,
        field("enabled", &GitAutocommitSettings::enabled, WhenAbsent::KeepDefault),
        field("pull", &GitAutocommitSettings::pull, WhenAbsent::KeepDefault),
        field("push", &GitAutocommitSettings::push, WhenAbsent::KeepDefault),
        field("interval_minutes", &GitAutocommitSettings::interval_minutes, WhenAbsent::KeepDefault),
        field("commit_message", &GitAutocommitSettings::commit_message, WhenAbsent::KeepDefault));
}

// An empty object gives sync_mode "off", an interval of 15, sync_conflict "zotero" and
// sync_import_new true. The mode strings are taken as they come, so code that uses them has to
// cope with unknown ones.
Result<ZoteroCreds> decode_zotero(Json const& value)
{
    return json::decode_struct<ZoteroCreds>(value, "ZoteroCreds", kSectionOptions,
        field("source", &ZoteroCreds::source, WhenAbsent::KeepDefault),
        field("user_id", &ZoteroCreds::user_id, WhenAbsent::KeepDefault),
        field("api_key", &ZoteroCreds::api_key, WhenAbsent::KeepDefault),
        field("data_dir", &ZoteroCreds::data_dir, WhenAbsent::KeepDefault),
        field("sync_mode", &ZoteroCreds::sync_mode, WhenAbsent::KeepDefault),
        field("sync_interval_minutes", &ZoteroCreds::sync_interval_minutes, WhenAbsent::KeepDefault),
        field("sync_conflict", &ZoteroCreds::sync_conflict, WhenAbsent::KeepDefault),
        field("sync_import_new", &ZoteroCreds::sync_import_new, WhenAbsent::KeepDefault));
}

Result<SemanticScholarCreds> decode_semantic_scholar(Json const& value)
{
    return json::decode_struct<SemanticScholarCreds>(value, "SemanticScholarCreds", kSectionOptions,
        field("api_key", &SemanticScholarCreds::api_key, WhenAbsent::KeepDefault));
}

Result<EpoCreds> decode_epo(Json const& value)
{
    return json::decode_struct<EpoCreds>(value, "EpoCreds", kSectionOptions,
        field("consumer_key", &EpoCreds::consumer_key, WhenAbsent::KeepDefault),
        field("consumer_secret", &EpoCreds::consumer_secret, WhenAbsent::KeepDefault));
}

// With only vault_path given, subfolder stays "Papers" and auto_update stays false.
Result<ObsidianExportSettings> decode_obsidian_export(Json const& value)
{
    return json::decode_struct<ObsidianExportSettings>(value, "ObsidianExportSettings", kSectionOptions,
        field("vault_path", &ObsidianExportSettings::vault_path, WhenAbsent::KeepDefault),
        field("subfolder", &ObsidianExportSettings::subfolder, WhenAbsent::KeepDefault),
        field("auto_update", &ObsidianExportSettings::auto_update, WhenAbsent::KeepDefault));
}

/// One credential field: where it sits in the JSON form and in the record.
struct CredentialField {
    std::string_view section;
    std::string_view key;
    // Returns a reference into the record it is given, so one table serves to read, clear and fill
    // the field in whichever copy the caller holds. The lambdas below capture nothing, which lets
    // them convert to this plain pointer.
    std::string& (*in)(UniverseSettings&);
};

// Load, migration and save all loop over this table. A new secret needs a row here, or its value
// is written to the file in the clear. Section and key must match the names in
// universe_settings_to_json, because save looks the value up in that tree and expects a string
// there.
constexpr std::array<CredentialField, 4> kCredentialFields { {
    { "openalex", "api_key", [](UniverseSettings& s) -> std::string& { return s.openalex.api_key; } },
    { "semantic_scholar", "api_key", [](UniverseSettings& s) -> std::string& { return s.semantic_scholar.api_key; } },
    { "zotero", "api_key", [](UniverseSettings& s) -> std::string& { return s.zotero.api_key; } },
    { "epo", "consumer_secret", [](UniverseSettings& s) -> std::string& { return s.epo.consumer_secret; } },
} };


/// The file's bytes, or nullopt when it is not a readable regular file (a
/// folder in its place reads as no file).
std::optional<std::string> read_settings_file(std::filesystem::path const& path)
{
    // Two layers are folded into one: a failed read and a successful read that found no file both
    // end as nullopt, so callers cannot tell them apart.
    auto read = files::read_file(path);
    return read.has_value() ? std::move(*read) : std::nullopt;
}

// The reader's messages for wrong values quote them ("invalid type: string
// \"sk-...\", expected a boolean"), and a misplaced secret must not reach the
// log, so only the part before the colon is kept. Syntax faults are fixed
// sentences with a position and stay whole.
std::string error_kind_for_log(std::string const& message)
{
    // Tested before the colon, because a syntax message that carries a position is to be kept
    // whole even if it contains a colon.
    if (message.find(" at line ") != std::string::npos) {
        return message;
    }
    // For the message invalid type: string "abc", expected a boolean, this returns just "invalid
    // type".
    if (auto const colon = message.find(':'); colon != std::string::npos) {
        return message.substr(0, colon);
    }
    return message;
}

/// Writes `tree`, completed with the members of the previous file that it
/// lacks, in the stored layout.
Result<void> write_settings_file(std::filesystem::path const& path, Json tree, std::optional<std::string> const& previous)
{
    if (previous) {
        // An old file that does not parse adds nothing and is simply replaced. Repeated keys are
        // tolerated here, unlike when the settings are decoded, so such a file can still hand over
        // its unknown members.
        if (auto old = json::parse_strict(*previous, json::DuplicateKeys::LastWins)) {
            // The new tree is the target, so its values win. This is why a credential is blanked
            // to "" and not erased: with the key missing, the merge would bring the old clear
            // value back from the file.
            merge_json_objects(tree, *old);
        }
    }
    auto const text = json::to_pretty(tree, json::KeyOrder::Sorted);
    if (auto written = files::atomic_write_blocking(path, std::string_view(text)); !written) {
        return std::unexpected("universe settings write: " + written.error().text());
    }
    return {};
}

std::int64_t epoch_ms(rt::Clock const& clock)
{
    auto const since = clock.system_now().time_since_epoch();
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count; 0 keeps a minus sign out of the backup
    // file's name.
    return ms < 0 ? 0 : ms;
}

/// Moves credentials that an older file holds in the clear into the store and
/// rewrites the file without them. A credential the store refuses stays in the
/// file, so nothing the user entered is lost.
void migrate_clear_credentials(platform::CredentialStore& store, std::filesystem::path const& root, std::filesystem::path const& path,
    UniverseSettings const& from_file, std::string const& bytes)
{
    // Works on a copy, so the caller's record keeps the credentials it is about to return.
    auto stripped = from_file;
    bool moved = false;
    for (auto const& credential : kCredentialFields) {
        auto& value = credential.in(stripped);
        if (value.empty()) {
            continue;
        }
        // The store is written before the file is touched. If the later rewrite fails, the value
        // exists in both places and the next load tries the move again.
        auto stored = platform::app_keychain_set(store, universe_credential_entry(root, credential.section, credential.key), value);
        if (!stored) {
            log::warn(kSettingsLogTarget, "universe settings credential migration failed",
                { { "error", stored.error() }, { "path", path.string() } });
            continue;
        }
        // Reached only after the store has accepted the value; clearing it earlier would drop a
        // refused credential from the rewritten file.
        value.clear();
        moved = true;
    }
    // Without this, each load would rewrite the file even when it holds no credentials or the
    // store refused them all.
    if (!moved) {
        return;
    }
    auto tree = universe_settings_to_json(stripped);
    // The original bytes go along as the previous file, so members the record does not know
    // survive the migration.
    if (auto written = write_settings_file(path, std::move(tree), bytes); !written) {
        log::warn(kSettingsLogTarget, "universe settings credential migration failed",
            { { "error", written.error() }, { "path", path.string() } });
    }
}

/// `done`, answered with the defaults when the runtime drops the job
/// without running it.
AnswerOnce<UniverseSettings> load_settings_reply(LoadDone done)
{
    return { std::move(done), [] { return universe_settings_default(); } };
}

} // namespace

UniverseSettings universe_settings_default()
{
    return UniverseSettings {};
}

std::filesystem::path universe_settings_path(std::filesystem::path const& root)
{
    return root / ".orvantis" / "settings.json";
}

std::string universe_credential_entry(std::filesystem::path const& root, std::string_view section, std::string_view key)
{
    // The root goes in exactly as spelled: "/a/lib" and "/a/lib/" give different entries. Changing
    // this format would leave existing entries unreachable, as nothing here looks for older names.
    std::string name = "universe:";
    name += root.string();
    name += ':';
    name += section;
    name += '.';
    name += key;
    return name;
}

// One bad section fails the whole record, and a load then falls back to defaults for the other
// sections too. The extra last argument names the decoder for a nested section; plain members need
// none.
Result<UniverseSettings> universe_settings_from_json(Json const& value)
{
    return json::decode_struct<UniverseSettings>(value, "UniverseSettings", kSectionOptions,
        field("openalex", &UniverseSettings::openalex, WhenAbsent::KeepDefault, decode_openalex),
        field("git_autocommit", &UniverseSettings::git_autocommit, WhenAbsent::KeepDefault, decode_git_autocommit),
        field("zotero", &UniverseSettings::zotero, WhenAbsent::KeepDefault, decode_zotero),
        field("semantic_scholar", &UniverseSettings::semantic_scholar, WhenAbsent::KeepDefault,
            decode_semantic_scholar),
        field("epo", &UniverseSettings::epo, WhenAbsent::KeepDefault, decode_epo),
        field("ocr_scanned_pdfs", &UniverseSettings::ocr_scanned_pdfs, WhenAbsent::KeepDefault),
        field("readme_index", &UniverseSettings::readme_index, WhenAbsent::KeepDefault),
        field("obsidian_export", &UniverseSettings::obsidian_export, WhenAbsent::KeepDefault,
            decode_obsidian_export));
}

Result<UniverseSettings> universe_settings_from_json(std::string_view bytes)
{
    auto const value = QV_TRY(json::parse(bytes));
    return universe_settings_from_json(value);
}

// Writes each known key even when it holds its default, so a later merge can add only keys the
// record does not know. A new member must be added both here and in the decoder; left out here, a
// saved change to it would not reach the file. Credentials appear in the clear, and callers blank
// them before writing.
Json universe_settings_to_json(UniverseSettings const& s)
{
    Json out = Json::object();
    out["openalex"] = { { "api_key", s.openalex.api_key }, { "polite_mailto", s.openalex.polite_mailto } };
    out["git_autocommit"] = {
        { "enabled", s.git_autocommit.enabled },
        { "pull", s.git_autocommit.pull },
        { "push", s.git_autocommit.push },
        { "interval_minutes", s.git_autocommit.interval_minutes },
        { "commit_message", s.git_autocommit.commit_message },
    };
    out["zotero"] = {
        { "source", s.zotero.source },
        { "user_id", s.zotero.user_id },
        { "api_key", s.zotero.api_key },
        { "data_dir", s.zotero.data_dir },
        { "sync_mode", s.zotero.sync_mode },
        { "sync_interval_minutes", s.zotero.sync_interval_minutes },
        { "sync_conflict", s.zotero.sync_conflict },
        { "sync_import_new", s.zotero.sync_import_new },
    };
    out["semantic_scholar"] = { { "api_key", s.semantic_scholar.api_key } };
    out["epo"] = { { "consumer_key", s.epo.consumer_key }, { "consumer_secret", s.epo.consumer_secret } };
    out["ocr_scanned_pdfs"] = s.ocr_scanned_pdfs;
    out["readme_index"] = s.readme_index;
    out["obsidian_export"] = {
        { "vault_path", s.obsidian_export.vault_path },
        { "subfolder", s.obsidian_export.subfolder },
        { "auto_update", s.obsidian_export.auto_update },
    };
    return out;
}

// For example, target {"zotero": {"api_key": ""}} and source {"zotero": {"api_key": "k", "x": 1},
// "y": 2} give {"zotero": {"api_key": "", "x": 1}, "y": 2}.
void merge_json_objects(Json& target, Json const& source)
{
    // Also ends the recursion: where either side is a scalar or an array, the target's value
    // stands as it is.
    if (!target.is_object() || !source.is_object()) {
        return;
    }
    for (auto const& [key, value] : source.items()) {
        auto const found = target.find(key);
        if (found == target.end()) {
            target[key] = value;
        } else {
            merge_json_objects(*found, value);
        }
    }
}

UniverseSettings load_universe_settings_blocking(platform::CredentialStore& store, std::filesystem::path const& root)
{
    auto const path = universe_settings_path(root);
    files::remove_temp_leftovers_of(path);
    auto settings = universe_settings_default();
    if (auto const bytes = read_settings_file(path)) {
        if (auto parsed = universe_settings_from_json(std::string_view(*bytes))) {
            settings = std::move(*parsed);
            // Takes the record by const reference, so migrated values stay in it and the loop
            // below has no need to fetch them back from the store.
            migrate_clear_credentials(store, root, path, settings, *bytes);
        } else {
            // Only the file's part falls back to defaults. The loop below still runs, so
            // credentials kept in the store are returned even when the file cannot be parsed.
            log::warn(kSettingsLogTarget, "universe settings parse failed; using defaults",
                { { "error", error_kind_for_log(parsed.error()) }, { "path", path.string() } });
        }
    }
    // The store is the home of every credential; a value still in the file is
    // the one the user saw last, so it wins over an older store entry.
    for (auto const& credential : kCredentialFields) {
        auto& value = credential.in(settings);
        if (value.empty()) {
            // A failed lookup leaves the field empty and the load carries on.
            if (auto stored = platform::app_keychain_get(store, universe_credential_entry(root, credential.section, credential.key))) {
                value = std::move(*stored);
            }
        }
    }
    return settings;
}

void load_universe_settings(rt::Runtime& runtime, std::shared_ptr<platform::CredentialStore> store,
    std::filesystem::path root, LoadDone done)
{
    // The job owns the root and a share of the store, so both outlive the caller's scope. The
    // lambda is mutable because answering changes the captured reply.
    runtime.spawn_blocking([reply = load_settings_reply(std::move(done)), store = std::move(store), root = std::move(root)]() mutable {
        reply.answer(load_universe_settings_blocking(*store, root));
    });
}

Result<void> save_universe_settings_blocking(platform::CredentialStore& store, std::filesystem::path const& root,
    UniverseSettings const& settings)
{
    // The pointer from system_clock() is a temporary that lives to the end of this full
    // expression, so the reference holds for the whole call.
    return save_universe_settings_blocking(store, root, settings, *rt::system_clock());
}

Result<void> save_universe_settings_blocking(platform::CredentialStore& store, std::filesystem::path const& root,
    UniverseSettings const& settings, rt::Clock const& clock)
{
    auto const path = universe_settings_path(root);
    // The directory and the backup come before any credential is changed, so a failure in either
    // leaves both the store and the settings file as they were.
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
            return std::unexpected("create settings dir: " + os_error_text(ec));
        }
    }

    // A file that does not read as settings would lose the user's values of
    // known keys to the merge below, so its bytes go aside first.
    auto const previous = read_settings_file(path);
    if (previous && !universe_settings_from_json(std::string_view(*previous))) {
        auto backup = path;
        backup += ".corrupt-" + std::to_string(epoch_ms(clock));
        if (auto copied = files::atomic_write_blocking(backup, std::string_view(*previous)); !copied) {
            return std::unexpected("universe settings backup: " + copied.error().text());
        }
    }

    // Stays empty when there is no previous file or it does not decode; each credential then
    // counts as not held in the clear.
    std::optional<UniverseSettings> in_file;
    if (previous) {
        if (auto parsed = universe_settings_from_json(std::string_view(*previous))) {
            in_file = std::move(*parsed);
        }
    }
    auto tree = universe_settings_to_json(settings);
    // Three outcomes per field. With "k1" seen by the user, saving "k1" leaves the store entry
    // alone unless "k1" is still in the file, saving "k2" replaces the entry, and saving ""
    // deletes it.
    for (auto const& credential : kCredentialFields) {
        auto const entry = universe_credential_entry(root, credential.section, credential.key);
        auto& value = tree[credential.section][credential.key];
        auto const text = value.get<std::string>();
        // Blanked first, once the text has been copied out, so each path below writes an empty
        // string unless it deliberately puts the old clear value back.
        value = "";
        // Only a credential the user changed goes to the store: saving other
        // settings must work on a desktop without a Secret Service. The value
        // the user saw is the one a load gives: the file's, else the store's.
        std::string const clear = in_file ? credential.in(*in_file) : std::string();
        // A failed lookup counts as empty. An empty field then equals what was seen and the store
        // is left alone, which lets other settings be saved when no store is available.
        std::string const seen = clear.empty() ? platform::app_keychain_get(store, entry).value_or("") : clear;
        if (text == seen) {
            // An unchanged value still held in the clear moves to the store
            // when the store takes it, and otherwise stays where it is.
            if (!clear.empty() && !platform::app_keychain_set(store, entry, clear)) {
                value = clear;
            }
            continue;
        }
        if (text.empty()) {
            // A refusal by the store ends the save before the file is written, so a clear value in
            // the old file is not lost. The same holds for the set below.
            QV_TRY(platform::app_keychain_delete(store, entry));
        } else {
            QV_TRY(platform::app_keychain_set(store, entry, text));
        }
    }
    return write_settings_file(path, std::move(tree), previous);
}

} // namespace quorval::universe
