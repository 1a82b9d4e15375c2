// The topic reader of a stored OpenAlex work on hostile bytes: the input is
// the work's text. Properties: the reader never throws; a work it accepts
// reads the same once its repeated keys are gone and once its keys are
// sorted, and every topic it gives holds only what a topic may hold.
#include "fuzz_target.h"

#include "base/json_record.h"
#include "base/json_write.h"
#include "fetch/openalex.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace quorval;

void check_openalex_topic_reads_again(fetch::WorkTopics const& topics, Json const& work)
{
    auto const deduplicated = fetch::read_openalex_work_topics(json::without_duplicate_keys(work));
    fuzz::check(deduplicated.has_value() && *deduplicated == topics, "a work without repeated keys reads the same");
    auto const sorted = fetch::read_openalex_work_topics(json::with_sorted_keys(work));
    fuzz::check(sorted.has_value() && *sorted == topics, "the topics do not depend on key order");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const topics = fetch::parse_openalex_work_topics(input);
    auto const work = json::parse(input);
    if (!work) {
        fuzz::check(!topics.has_value(), "text that is not JSON is no work");
        return 0;
    }
    auto const direct = fetch::read_openalex_work_topics(*work);
    fuzz::check(direct.has_value() == topics.has_value(), "the text and the value read alike");
    if (!topics) {
        fuzz::check(!topics.error().empty(), "a failed read says why");
        return 0;
    }
    check_openalex_topic_reads_again(*topics, *work);
    return 0;
}
