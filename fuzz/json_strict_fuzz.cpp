// The strict JSON reader on hostile text, in both of its treatments of keys
// given twice, and the state files read from JSON text: the application
// settings and a universe's settings. Properties: a value read with the last
// duplicate winning, written compact or pretty, reads back equal; a settings
// file written from what was read reads back to the same record.
#include "fuzz_target.h"

#include "base/json_strict.h"
#include "base/json_write.h"
#include "settings/app_settings.h"
#include "universe/universe_settings.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace quorval;

void check_write_round_trip(Json const& value)
{
    auto const compact = json::to_compact(value);
    auto const again = json::parse_strict(compact, json::DuplicateKeys::LastWins);
    fuzz::check(again.has_value(), "compact text reads back");
    fuzz::check(*again == value, "compact text reads back equal");
    fuzz::check(json::to_compact(*again) == compact, "compact text is written the same twice");

    auto const pretty = json::parse_strict(json::to_pretty(value), json::DuplicateKeys::LastWins);
    fuzz::check(pretty.has_value(), "pretty text reads back");
    fuzz::check(*pretty == value, "pretty text reads back equal");

    auto const sorted = json::parse_strict(json::to_compact(value, json::KeyOrder::Sorted), json::DuplicateKeys::LastWins);
    fuzz::check(sorted.has_value(), "sorted text reads back");
    fuzz::check(*sorted == json::with_sorted_keys(value), "sorted text reads back as the sorted value");
}

void check_app_settings(std::string_view text)
{
    auto const parsed = settings::parse_app_settings(text);
    if (!parsed)
        return;
    // The file sorts free values and leaves the token out, so the first
    // rewrite may differ from the input; from then on nothing changes.
    auto const written = settings::app_settings_text(*parsed);
    auto const again = settings::parse_app_settings(written);
    fuzz::check(again.has_value(), "written settings.json reads back");
    fuzz::check(settings::app_settings_text(*again) == written, "settings.json is written the same twice");
    fuzz::check(!again->mcpToken, "settings.json is written without the token");
    (void)settings::word_addin_settings(*again);
}

void check_universe_settings(std::string_view text)
{
    auto const parsed = universe::universe_settings_from_json(text);
    if (!parsed)
        return;
    auto const written = json::to_pretty(universe::universe_settings_to_json(*parsed), json::KeyOrder::Sorted);
    auto const again = universe::universe_settings_from_json(std::string_view(written));
    fuzz::check(again.has_value(), "written universe settings read back");
    fuzz::check(*again == *parsed, "written universe settings read back the same record");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const kept = json::parse_strict(text, json::DuplicateKeys::Keep);
    auto const last_wins = json::parse_strict(text, json::DuplicateKeys::LastWins);
    // Keys given twice change what is kept, never whether the text is JSON.
    fuzz::check(kept.has_value() == last_wins.has_value(), "both key treatments accept the same texts");
    if (!kept)
        fuzz::check(kept.error() == last_wins.error(), "both key treatments word a fault the same");
    if (last_wins)
        check_write_round_trip(*last_wins);
    check_app_settings(text);
    check_universe_settings(text);
    return 0;
}
