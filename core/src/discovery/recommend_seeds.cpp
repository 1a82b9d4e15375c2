/*
 * Gets a seed's stored record in two steps, SeedRecordReader::read for the text and
 * parse_seed_record for the JSON, and picks single parts out of the result. The picking functions
 * keep no state and check the type of each value before using it, so a record of unexpected shape
 * yields an empty result instead of an exception.
 */
#include "discovery/recommend_seeds.h"

#include "base/json_strict.h"
#include "discovery/recommend.h"
#include "library/confined_file.h"

#include <nlohmann/json.hpp>

#include <system_error>

namespace quorval::discovery {

namespace {

// Accepts any JSON value, so lookups can be chained without a type check between them. The pointer
// refers into `object`.
Json const* seed_record_member(Json const& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto const found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

} // namespace

// A root that cannot be resolved does not fail here; m_root stays empty and every later read gives
// nothing.
SeedRecordReader::SeedRecordReader(std::filesystem::path const& root)
{
    std::error_code error;
    auto resolved = std::filesystem::canonical(root, error);
    if (!error)
        m_root = std::move(resolved);
}

std::optional<std::string> SeedRecordReader::read(std::filesystem::path const& folder) const
{
    if (!m_root)
        return std::nullopt;
    // The folder is resolved first, so a link on its way that leads out of
    // the universe is caught here; the walk below then follows no link, so
    // nothing swapped in after this check leads out either.
    std::error_code error;
    auto const resolved = std::filesystem::canonical(folder, error);
    if (error)
        return std::nullopt;
    // Both paths are fully resolved by now, so they compare by real location even when the root
    // was given through a link.
    auto const relative = library::path_inside(resolved / "openalex.json", *m_root);
    if (!relative)
        return std::nullopt;
    auto file = library::open_confined_file(*m_root, *relative);
    if (!file)
        return std::nullopt;
    auto text = library::read_open_file(*file, kSeedRecordMaxBytes);
    if (!text)
        return std::nullopt;
    return std::move(*text);
}

std::optional<Json> parse_seed_record(std::string_view text)
{
    // With a repeated member the later one counts: {"a": 1, "a": 2} reads as 2.
    auto value = json::parse_strict(text, json::DuplicateKeys::LastWins);
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

std::optional<std::string> seed_matched_work_key(Json const& record)
{
    auto const* matched = seed_record_member(record, "matched_id");
    if (matched == nullptr || !matched->is_string())
        return std::nullopt;
    return openalex_work_key(matched->get_ref<std::string const&>());
}

std::vector<std::string> seed_related_work_keys(Json const& record)
{
    std::vector<std::string> keys;
    auto const* work = seed_record_member(record, "work");
    auto const* related = work != nullptr ? seed_record_member(*work, "related_works") : nullptr;
    if (related == nullptr || !related->is_array())
        return keys;
    for (auto const& id : *related) {
        if (!id.is_string())
            continue;
        if (auto key = openalex_work_key(id.get_ref<std::string const&>()))
            keys.push_back(std::move(*key));
    }
    return keys;
}

// The pointers refer into `record`, which must outlive the result unchanged. Two elements may give
// the same key; both are returned.
std::vector<std::pair<std::string, Json const*>> seed_resolved_works_by_key(Json const& record)
{
    std::vector<std::pair<std::string, Json const*>> works;
    auto const* resolved = seed_record_member(record, "referenced_works_resolved");
    if (resolved == nullptr || !resolved->is_array())
        return works;
    for (auto const& work : *resolved) {
        auto const* id = seed_record_member(work, "id");
        if (id == nullptr || !id->is_string())
            continue;
        if (auto key = openalex_work_key(id->get_ref<std::string const&>()))
            works.emplace_back(std::move(*key), &work);
    }
    return works;
}

// Taking the record by value lets the array be moved out rather than copied when the caller hands
// its record over. Elements are not checked here; work_citation_keys gives no keys for one that is
// not an object.
std::optional<std::vector<Json>> seed_resolved_references(Json record)
{
    if (!record.is_object())
        return std::nullopt;
    auto const found = record.find("referenced_works_resolved");
    if (found == record.end())
        return std::vector<Json> {};
    // get_ref throws on a type mismatch, so the type is settled first.
    if (!found->is_array())
        return std::nullopt;
    return std::move(found->get_ref<Json::array_t&>());
}

} // namespace quorval::discovery
