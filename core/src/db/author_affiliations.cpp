// OpenAlex authorships in author profiles: affiliations, identifiers taken
// from a work's authorships, and the matching of a paper's authors to them.
#include "db/authors.h"

#include "base/text.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/utf8.h"
#include "db/authors_internal.h"
#include "db/index_db.h"
#include "db/names.h"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace quorval::db {

using namespace authors_detail;

static Result<Affiliation> decode_affiliation(Json const& value)
{
    using json::field;
    using json::WhenAbsent;
    return json::decode_struct<Affiliation>(value, "Affiliation", json::StructOptions(json::ArrayForm::Allowed),
        field("name", &Affiliation::name), field("country", &Affiliation::country),
        field("yearFirst", &Affiliation::year_first), field("yearLast", &Affiliation::year_last));
}

std::optional<std::vector<Affiliation>> parse_affiliations_json(std::string_view text)
{
    auto value = json::parse(text);
    if (!value || !value->is_array())
        return std::nullopt;
    std::vector<Affiliation> affiliations;
    affiliations.reserve(value->size());
    for (auto const& element : *value) {
        auto affiliation = decode_affiliation(element);
        if (!affiliation)
            return std::nullopt;
        affiliations.push_back(std::move(*affiliation));
    }
    return affiliations;
}

Json to_json(Affiliation const& affiliation)
{
    Json object = Json::object();
    object["name"] = affiliation.name;
    if (affiliation.country)
        object["country"] = *affiliation.country;
    if (affiliation.year_first)
        object["yearFirst"] = *affiliation.year_first;
    if (affiliation.year_last)
        object["yearLast"] = *affiliation.year_last;
    return object;
}

std::string affiliations_json(std::span<Affiliation const> affiliations)
{
    Json array = Json::array();
    for (auto const& affiliation : affiliations)
        array.push_back(to_json(affiliation));
    return json::to_compact(array);
}

void sort_affiliations(std::vector<Affiliation>& affiliations)
{
    std::stable_sort(affiliations.begin(), affiliations.end(), [](Affiliation const& a, Affiliation const& b) {
        auto const a_last = a.year_last.value_or(0);
        auto const b_last = b.year_last.value_or(0);
        if (a_last != b_last)
            return a_last > b_last;
        return a.name < b.name;
    });
}

// Keeps `kept`'s name; takes the other's country when it has none and
// widens the years. With `AbsentYear::Taken` a year only the other entry has
// is taken over; with `Kept` a year stays absent once absent.
enum class AbsentYear { Taken, Kept };

static void widen_affiliation(Affiliation& kept, Affiliation const& other, AbsentYear absent)
{
    if (!kept.country && other.country)
        kept.country = other.country;
    if (kept.year_first && other.year_first)
        kept.year_first = std::min(*kept.year_first, *other.year_first);
    else if (!kept.year_first && absent == AbsentYear::Taken)
        kept.year_first = other.year_first;
    if (kept.year_last && other.year_last)
        kept.year_last = std::max(*kept.year_last, *other.year_last);
    else if (!kept.year_last && absent == AbsentYear::Taken)
        kept.year_last = other.year_last;
}

std::vector<Affiliation> merge_affiliation_lists(std::span<Affiliation const> a, std::span<Affiliation const> b)
{
    std::vector<Affiliation> merged;
    std::unordered_map<std::string, std::size_t> by_key;
    auto take = [&](Affiliation const& affiliation) {
        auto key = text::unicode_lower(trim_unicode_white_space(affiliation.name));
        if (key.empty())
            return;
        auto [at, inserted] = by_key.try_emplace(std::move(key), merged.size());
        if (inserted)
            merged.push_back(affiliation);
        else
            widen_affiliation(merged[at->second], affiliation, AbsentYear::Taken);
    };
    for (auto const& affiliation : a)
        take(affiliation);
    for (auto const& affiliation : b)
        take(affiliation);
    sort_affiliations(merged);
    return merged;
}

static Json const* member_of(Json const& object, std::string_view key)
{
    return object.is_object() ? json::find_member(object, key) : nullptr;
}

static std::optional<std::string> string_member(Json const& object, std::string_view key)
{
    auto const* member = member_of(object, key);
    if (member == nullptr || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

static std::vector<Affiliation> authorship_institutions(Json const& authorship, std::optional<std::int32_t> year)
{
    std::vector<Affiliation> institutions;
    auto const* list = member_of(authorship, "institutions");
    if (list == nullptr || !list->is_array())
        return institutions;
    for (auto const& institution : *list) {
        auto name = string_member(institution, "display_name");
        if (!name)
            continue;
        institutions.push_back(Affiliation { std::move(*name), string_member(institution, "country_code"), year, year });
    }
    return institutions;
}

IndexResult<void> apply_openalex_authorship(Connection& connection, std::string_view profile_id,
                                            Json const& authorship, std::optional<std::int32_t> paper_year,
                                            std::int64_t now_ms)
{
    std::optional<std::string> openalex_id;
    std::optional<std::string> orcid;
    if (auto const* author = member_of(authorship, "author"); author != nullptr && author->is_object()) {
        if (auto id = string_member(*author, "id"))
            openalex_id = normalize_openalex_author_id(*id);
        if (auto text = string_member(*author, "orcid"))
            orcid = normalize_orcid(*text);
    }

    std::vector<Affiliation> stored;
    {
        auto statement = QV_TRY(connection.prepare("SELECT affiliations_json FROM author_profiles WHERE id = ?"));
        QV_TRY(statement.bind(1, profile_id));
        if (QV_TRY(statement.step())) {
            if (auto text = statement.text_at(0))
                stored = parse_affiliations_json(*text).value_or(std::vector<Affiliation>());
        }
    }

    // Keyed by the lower-cased name as written (not trimmed); of two stored
    // entries with one key the later wins, at the earlier one's place.
    std::vector<Affiliation> merged;
    std::unordered_map<std::string, std::size_t> by_key;
    for (auto& affiliation : stored) {
        auto [at, inserted] = by_key.try_emplace(text::unicode_lower(affiliation.name), merged.size());
        if (inserted)
            merged.push_back(std::move(affiliation));
        else
            merged[at->second] = std::move(affiliation);
    }
    for (auto& institution : authorship_institutions(authorship, paper_year)) {
        auto [at, inserted] = by_key.try_emplace(text::unicode_lower(institution.name), merged.size());
        if (inserted)
            merged.push_back(std::move(institution));
        else
            widen_affiliation(merged[at->second], institution, AbsentYear::Kept);
    }
    sort_affiliations(merged);

    return run_statement(connection,
        "UPDATE author_profiles SET\n"
        "orcid = COALESCE(?, orcid),\n"
        "openalex_id = COALESCE(?, openalex_id),\n"
        "affiliations_json = ?,\n"
        "last_known_year = MAX(COALESCE(last_known_year, 0), COALESCE(?, 0)),\n"
        "updated_at = ?\n"
        "WHERE id = ?",
        orcid, openalex_id, affiliations_json(merged), paper_year, now_ms, profile_id);
}

IndexResult<void> apply_openalex_authorship(Connection& connection, std::string_view profile_id,
                                            Json const& authorship, std::optional<std::int32_t> paper_year)
{
    return apply_openalex_authorship(connection, profile_id, authorship, paper_year, unix_now_ms());
}

AuthorEntry fill_missing_author_ids(AuthorEntry target, AuthorEntry const& source)
{
    if (!target.orcid && source.orcid)
        target.orcid = source.orcid;
    if (!target.openalex_id && source.openalex_id)
        target.openalex_id = source.openalex_id;
    return target;
}

std::vector<AuthorEntry> link_paper_authors_to_profiles(std::span<AuthorEntry const> paper,
                                                        std::span<AuthorEntry const> openalex)
{
    std::vector<AuthorEntry> result(paper.begin(), paper.end());
    std::vector<std::string> paper_keys;
    paper_keys.reserve(paper.size());
    for (auto const& entry : paper)
        paper_keys.push_back(split_person_name(entry.name).name_key);
    std::vector<std::string> openalex_keys;
    openalex_keys.reserve(openalex.size());
    for (auto const& entry : openalex)
        openalex_keys.push_back(split_person_name(entry.name).name_key);

    std::vector<bool> used(openalex.size(), false);
    for (std::size_t i = 0; i < paper.size() && i < openalex.size(); ++i) {
        if (!openalex_keys[i].empty() && openalex_keys[i] == paper_keys[i]) {
            result[i] = fill_missing_author_ids(std::move(result[i]), openalex[i]);
            used[i] = true;
        }
    }

    std::map<std::string, std::vector<std::size_t>> unused_by_key;
    for (std::size_t j = 0; j < openalex.size(); ++j) {
        if (!used[j] && !openalex_keys[j].empty())
            unused_by_key[openalex_keys[j]].push_back(j);
    }
    for (std::size_t i = 0; i < paper.size(); ++i) {
        if ((result[i].orcid && result[i].openalex_id) || paper_keys[i].empty())
            continue;
        auto found = unused_by_key.find(paper_keys[i]);
        if (found == unused_by_key.end() || found->second.empty())
            continue;
        // The latest OpenAlex entry of the key goes first.
        auto const j = found->second.back();
        found->second.pop_back();
        result[i] = fill_missing_author_ids(std::move(result[i]), openalex[j]);
        used[j] = true;
    }

    for (std::size_t j = 0; j < openalex.size(); ++j) {
        if (!used[j] && !trim_unicode_white_space(openalex[j].name).empty())
            result.push_back(openalex[j]);
    }
    return result;
}

} // namespace quorval::db
