// The readers of CSL-JSON items on hostile bytes: the text is read as JSON and
// every item in it (the value itself, or each element of an array) goes
// through reference_from_json and normalize_csl_item. Properties: a reference
// exists exactly when the item is an object with a text or number id; its
// dates have at most two points with months 0-16 and days 0-31 (no day on a
// season); no stored name is wholly empty; a cleaned item is an object whose
// id is a non-empty text, cleaning it again changes nothing, and the cleaned
// item reads into a reference with the same id.
#include "fuzz_target.h"

#include "base/json_strict.h"
#include "citations/item.h"
#include "csl/reference.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace quorval;

// The strict reader keeps keys in file order; items are sorted JSON.
nlohmann::json csl_item_fuzz_sorted(Json const& value)
{
    return nlohmann::json::parse(value.dump());
}

void csl_item_fuzz_check_reference(nlohmann::json const& item)
{
    auto const reference = csl::reference_from_json(item);
    bool const has_id = item.is_object() && item.contains("id") && (item["id"].is_string() || item["id"].is_number());
    fuzz::check(reference.has_value() == has_id, "a reference exists exactly when the item has an id");
    if (!reference) {
        fuzz::check(!reference.error().empty(), "a refusal says why");
        return;
    }
    fuzz::check(!reference->type.empty(), "every reference has a type");
    for (auto const& [name, date] : reference->dates) {
        fuzz::check(!date.empty(), "no empty date is stored");
        fuzz::check(date.parts.size() <= 2, "a date has at most two points");
        fuzz::check(date.season >= 0 && date.season <= 4, "a season is 1-4");
        for (auto const& point : date.parts) {
            fuzz::check(point.month >= 0 && point.month <= 16, "a month is 0-16");
            fuzz::check(point.day >= 0 && point.day <= 31, "a day is 0-31");
            fuzz::check(point.month <= 12 || point.day == 0, "a season has no day");
        }
    }
    for (auto const& [variable, names] : reference->names) {
        fuzz::check(!names.empty(), "no empty name list is stored");
        for (auto const& name : names) {
            bool const something = !name.family.empty() || !name.given.empty() || !name.literal.empty()
                || !name.suffix.empty() || !name.non_dropping_particle.empty() || !name.dropping_particle.empty();
            fuzz::check(something, "no stored name is wholly empty");
        }
    }
    for (auto const& [variable, text] : reference->variables)
        fuzz::check(!text.empty(), "no variable is empty");
}

void csl_item_fuzz_check_normalized(nlohmann::json const& item)
{
    auto const cleaned = citations::normalize_csl_item(item);
    if (!cleaned)
        return;
    fuzz::check(cleaned->is_object(), "a cleaned item is an object");
    fuzz::check((*cleaned)["id"].is_string() && !(*cleaned)["id"].get<std::string>().empty(), "the id is a text");
    auto const again = citations::normalize_csl_item(*cleaned);
    fuzz::check(again.has_value() && *again == *cleaned, "cleaning is idempotent");
    auto const reference = csl::reference_from_json(*cleaned);
    fuzz::check(reference.has_value() && reference->id == (*cleaned)["id"].get<std::string>(),
                "a cleaned item reads into a reference with its id");
}

void csl_item_fuzz_check(nlohmann::json const& item)
{
    csl_item_fuzz_check_reference(item);
    csl_item_fuzz_check_normalized(item);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const value = json::parse_strict(input, json::DuplicateKeys::LastWins);
    if (!value)
        return 0;
    auto const item = csl_item_fuzz_sorted(*value);
    csl_item_fuzz_check(item);
    if (item.is_array()) {
        for (auto const& element : item)
            csl_item_fuzz_check(element);
    }
    return 0;
}
