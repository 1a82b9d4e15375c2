// The analytics readers of outside bytes: a key check's answer (status and
// body from the server) and stored properties read back into a batch (the
// file may have been edited). Properties: both end on any bytes; a key is
// valid only with a 2xx status and reason "ok", and any other status gives
// "http_<status>"; a batch is always compact sorted JSON that reads back,
// carrying the stored properties exactly when they parse.
#include "fuzz_target.h"

#include "base/json_strict.h"
#include "base/json_write.h"
#include "services/analytics_ship.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    if (size < 1)
        return 0;
    // The first byte picks the status: mostly 2xx, some of every class.
    int const status = data[0] < 192 ? 200 + data[0] % 100 : 100 + (data[0] - 192) * 8;
    std::string_view const body(reinterpret_cast<char const*>(data + 1), size - 1);

    auto const verification = analytics::key_verification_from_answer(status, body);
    bool const success = status >= 200 && status <= 299;
    if (!success)
        fuzz::check(verification.reason == "http_" + std::to_string(status), "a failed status names itself");
    if (verification.valid)
        fuzz::check(success && verification.reason == "ok", "only a 2xx answer validates, with reason ok");
    else
        fuzz::check(!verification.user_id && !verification.key_id && !verification.name, "a refusal carries no ids");
    auto const written = analytics::key_verification_json(verification);
    fuzz::check(written.begin().key() == "valid", "valid comes first");

    analytics::StoredEvent event { 1, 42, "fuzzed", std::string(body) };
    auto const batch = analytics::batch_body(std::span(&event, 1), {});
    auto const read_back = json::parse_strict(batch, json::DuplicateKeys::LastWins);
    fuzz::check(read_back.has_value(), "a batch body reads back");
    fuzz::check(json::to_compact(*read_back, json::KeyOrder::Sorted) == batch, "a batch body is compact and sorted");
    auto const& sent = (*read_back)["events"][0];
    fuzz::check(sent["ts"] == 42 && sent["type"] == "fuzzed", "the event keeps its time and type");
    auto const props = json::parse_strict(body, json::DuplicateKeys::LastWins);
    fuzz::check(sent.contains("props") == props.has_value(), "props go out exactly when they parse");
    return 0;
}
