// The topic readers on hostile bytes. The scanning reader of a stored
// OpenAlex record must judge every text as the program's full JSON reader
// does and read the same topics; a paper's topics have topic ids, each once,
// and names that are not blank, with the primary id among them. The same
// bytes read as an OpenAlex answer give topic hits and details with topic
// ids, and rising-works items with ten-character dates and trimmed venues.
// The topic id rule is idempotent.
#include "fuzz_target.h"

#include "base/json_record.h"
#include "base/json_strict.h"
#include "base/utf8.h"
#include "discovery/topic_sidecar.h"
#include "discovery/topics.h"
#include "fetch/openalex.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace {

using namespace quorval;

std::optional<fetch::WorkTopics> topic_fuzz_reference(std::string_view text)
{
    auto const tree = json::parse_strict(text);
    if (!tree || !tree->is_object())
        return std::nullopt;
    Json const* work = nullptr;
    for (auto it = tree->begin(); it != tree->end(); ++it) {
        if (it.key() != "work")
            continue;
        if (work)
            return std::nullopt;
        work = &it.value();
    }
    if (!work || work->is_null())
        return fetch::WorkTopics {};
    auto topics = fetch::read_openalex_work_topics(*work);
    if (!topics)
        return std::nullopt;
    return *topics;
}

bool topic_fuzz_is_id(std::string const& id)
{
    return id.size() >= 2 && id[0] == 'T'
        && std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void topic_fuzz_check_venue(std::optional<std::string> const& venue)
{
    if (!venue)
        return;
    fuzz::check(!venue->empty() && trim_unicode_white_space(*venue) == *venue, "a venue is trimmed and not blank");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);

    auto const scanned = discovery::read_sidecar_work_topics(input);
    fuzz::check(scanned == topic_fuzz_reference(input), "the scanner reads a record as the full reader does");
    auto const paper = discovery::sidecar_paper_topics(input);
    std::set<std::string> ids;
    for (auto const& topic : paper.topics) {
        fuzz::check(topic_fuzz_is_id(topic.id), "a paper topic has a topic id");
        fuzz::check(ids.insert(topic.id).second, "a paper has each topic once");
        fuzz::check(!trim_unicode_white_space(topic.name).empty(), "a paper topic has a name");
    }
    fuzz::check(!paper.primary_id || ids.contains(*paper.primary_id), "the primary topic is among the topics");

    if (auto const id = discovery::normalize_topic_id(input)) {
        fuzz::check(topic_fuzz_is_id(*id), "a normalised id is T and digits");
        fuzz::check(discovery::normalize_topic_id(*id) == id, "normalising is idempotent");
    }
    if (is_valid_utf8(input))
        topic_fuzz_check_venue(discovery::rising_venue_name(input));

    auto const value = json::parse_strict(input, json::DuplicateKeys::LastWins);
    if (!value)
        return 0;
    for (auto const& hit : discovery::topic_hits_of_answer(*value)) {
        fuzz::check(topic_fuzz_is_id(hit.id), "a hit has a topic id");
        fuzz::check(!hit.description || !hit.description->empty(), "a description is not blank");
    }
    if (auto const details = discovery::parse_topic_details(*value)) {
        fuzz::check(topic_fuzz_is_id(details->id), "a record has a topic id");
        for (auto const& keyword : details->keywords)
            fuzz::check(!keyword.empty(), "a keyword is not blank");
        (void)json::encode(*details).dump();
    }
    for (auto const& item : discovery::rising_items_of_answer(*value)) {
        fuzz::check(!item.published || item.published->size() == 10, "a date is YYYY-MM-DD");
        topic_fuzz_check_venue(item.venue);
        fuzz::check(item.categories.empty() && !item.points && !item.upvotes, "a work has only what a work tells");
    }
    return 0;
}
