// The feeds' readers on hostile bytes: the markup clean-up on the raw text,
// then the text read as JSON and given to the Hugging Face, Europe PMC and
// Hacker News readers, whole and element by element. Properties: the
// clean-up never grows a text, keeps valid UTF-8 valid and leaves no "<"
// that no entity made; a card has an arXiv identity, its paper page and an
// https picture; a preprint has a title without a final "."; the stories are
// one per paper, by points, and their items link their discussion; the
// topics are at most eight, none blank.
#include "fuzz_target.h"

#include "base/json_strict.h"
#include "base/text.h"
#include "base/utf8.h"
#include "discovery/feed_sources.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quorval;

void feed_fuzz_check_card(discovery::FeedItem const& item)
{
    fuzz::check(item.hit.kind == "arxiv" && !item.hit.value.empty(), "a card has an arXiv identity");
    fuzz::check(!item.hit.title.empty(), "a card has a title");
    fuzz::check(item.discussion_url == std::string(discovery::kHuggingFacePaperPrefix) + item.hit.value,
        "a card links its paper page");
    fuzz::check(!item.image_url || item.image_url->starts_with("https://"), "a card's picture is https");
    if (item.published)
        fuzz::check(item.published->size() == 10, "a date is YYYY-MM-DD");
}

void feed_fuzz_check_preprint(discovery::FeedItem const& item)
{
    fuzz::check(!item.hit.title.empty() && item.hit.title.back() != '.', "a preprint title has no final dot");
    fuzz::check(item.hit.source == "europepmc", "a preprint comes from Europe PMC");
    fuzz::check(item.hit.kind.empty() == !item.hit.doi.has_value(), "a preprint's identity is its DOI");
    for (auto const& author : item.hit.authors)
        fuzz::check(!author.empty(), "an author has a name");
}

void feed_fuzz_check_stories(Json const& answer)
{
    auto const stories = discovery::parse_hn_hit(answer);
    std::set<std::string> keys;
    for (std::size_t i = 0; i < stories.size(); ++i) {
        fuzz::check(keys.insert(text::unicode_lower(stories[i].arxiv_id)).second, "one story per paper");
        if (i > 0)
            fuzz::check(stories[i - 1].points >= stories[i].points, "stories by points");
        auto const item = discovery::hn_feed_item(stories[i], {});
        fuzz::check(item.discussion_url
                == std::string(discovery::kHackerNewsItemPrefix) + stories[i].object_id,
            "an item links its discussion");
        fuzz::check(item.points == stories[i].points && item.hit.source == "hackernews", "an item keeps its points");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const stripped = discovery::strip_feed_html(input);
    fuzz::check(stripped.size() <= input.size(), "the clean-up never grows a text");
    fuzz::check(!is_valid_utf8(input) || is_valid_utf8(stripped), "the clean-up keeps UTF-8 valid");
    // Only an entity can bring a "<" back, also one that the removal of a
    // tag between its halves put together ("&l<b>t;").
    fuzz::check(input.find('&') != std::string_view::npos || stripped.find('<') == std::string::npos,
        "no tag is left");

    auto const value = json::parse_strict(input, json::DuplicateKeys::LastWins);
    if (!value)
        return 0;
    for (auto const& item : discovery::hf_daily_paper_items(*value))
        feed_fuzz_check_card(item);
    if (auto const card = discovery::parse_hf_daily_paper(*value))
        feed_fuzz_check_card(*card);
    for (auto const& item : discovery::europepmc_result_items(*value))
        feed_fuzz_check_preprint(item);
    if (auto const preprint = discovery::parse_europepmc_result(*value))
        feed_fuzz_check_preprint(*preprint);
    (void)discovery::europepmc_error_message(*value);
    feed_fuzz_check_stories(*value);

    if (value->is_array()) {
        std::vector<std::string> texts;
        for (auto const& element : *value) {
            if (element.is_string())
                texts.push_back(element.get<std::string>());
        }
        auto const topics = discovery::normalize_feed_keywords(texts);
        fuzz::check(topics.size() <= 8, "at most eight topics");
        for (auto const& topic : topics) {
            fuzz::check(!topic.empty() && topic.find("  ") == std::string::npos, "a topic is words and single spaces");
            (void)discovery::is_arxiv_category(topic);
        }
        (void)discovery::arxiv_new_query(texts, texts);
    }
    return 0;
}
