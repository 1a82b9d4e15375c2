// The share commands' request readers and the mailto link on hostile JSON:
// reading must end with a value or a message on any bytes, and a link built
// from what was read must name exactly the recipients given, one address
// each, with no field but the subject and the body.
#include "fuzz_target.h"

#include "base/json_record.h"
#include "base/url.h"
#include "commands/web/share_readers.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const value = json::parse(text);
    if (!value)
        return 0;
    (void)read_share_request(*value);
    (void)read_print_request(*value);
    auto const email = read_email_request(*value);
    if (!email)
        return 0;
    auto const recipients = email->to.value_or(std::vector<std::string> {});
    auto const url = build_mailto_url(recipients, email->subject.value_or(""), email->body.value_or(""));
    fuzz::check(url.starts_with("mailto:"), "the link is a mailto link");
    auto const question = url.find('?');
    fuzz::check(question != std::string::npos, "the link has its query");
    auto const addresses = std::string_view(url).substr(7, question - 7);
    fuzz::check(addresses.find_first_of("?&#= \r\n") == std::string_view::npos, "no recipient opens a field");
    std::size_t commas = 0;
    for (char const c : addresses)
        commas += c == ',' ? 1 : 0;
    fuzz::check(recipients.empty() ? addresses.empty() : commas + 1 == recipients.size(),
        "one address a recipient");
    for (auto const& recipient : recipients)
        fuzz::check(percent_decode(mailto_recipient(recipient)) == recipient, "a recipient reads back as given");
    auto const pairs = form_pairs(std::string_view(url).substr(question + 1));
    fuzz::check(pairs.size() == 2 && pairs[0].first == "subject" && pairs[1].first == "body",
        "only the subject and the body are fields");
    fuzz::check(pairs[0].second == email->subject.value_or("") && pairs[1].second == email->body.value_or(""),
        "the subject and the body read back as given");
    return 0;
}
