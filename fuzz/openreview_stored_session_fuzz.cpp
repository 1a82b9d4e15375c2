// The readers of the OpenReview credential store entries, on hostile bytes:
// the input is read both as a stored session and as a remembered password.
// Properties: a record that reads writes back to a text that reads as the
// same record, and that text is compact JSON that reads again to itself.
#include "fuzz_target.h"

#include "openreview/openreview_session.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const text(reinterpret_cast<char const*>(data), size);

    if (auto const session = openreview::parse_openreview_session(text)) {
        auto const written = openreview::openreview_session_json_text(*session);
        auto const again = openreview::parse_openreview_session(written);
        fuzz::check(again.has_value() && *again == *session, "a stored session reads back as itself");
        fuzz::check(openreview::openreview_session_json_text(*again) == written, "a stored session writes the same text twice");
    }
    if (auto const stored = openreview::parse_openreview_stored_password(text)) {
        auto const written = openreview::openreview_stored_password_json_text(*stored);
        auto const again = openreview::parse_openreview_stored_password(written);
        fuzz::check(again.has_value() && *again == *stored, "a remembered password reads back as itself");
    }
    return 0;
}
