// What the sign-in listener reads of a browser's request: the request line,
// its target and the reply's query, which any program on this computer can
// send to the listener's port. Properties: a code only comes with the
// expected state and is valid UTF-8; the answer is one of the two statuses,
// its Content-Length is the body's, and the page carries no markup from the
// request.
#include "fuzz_target.h"

#include "server/sign_in_callback.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace {

using namespace quorval;

constexpr std::string_view kFuzzState = "fuzzstate";

SignInReplyTexts const& fuzz_texts()
{
    static SignInReplyTexts const kTexts = [] {
        SignInReplyTexts texts;
        texts.signed_in_title = "in";
        texts.signed_in_message = "done";
        texts.failed_title = "failed";
        texts.no_code = "no code";
        texts.error_sentence = [](SignInQuery const& query) { return "error " + *query.error; };
        return texts;
    }();
    return kTexts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const head(reinterpret_cast<char const*>(data), size);
    auto const target = sign_in_request_target(head);
    fuzz::check(target.find_first_of(" \t\r\n") == std::string::npos, "the target is one word");
    auto const check = check_sign_in_reply(target, kFuzzState, fuzz_texts());
    if (check.kind == SignInReplyCheck::Kind::Code) {
        fuzz::check(!check.text.empty() && is_valid_utf8(check.text), "a code is non-empty UTF-8");
        fuzz::check(target.find(kFuzzState) != std::string::npos, "a code comes with the state");
    }
    auto const answer = sign_in_answer(check, fuzz_texts());
    bool const found = answer.starts_with("HTTP/1.1 404 Not Found\r\n");
    fuzz::check(found == (check.kind == SignInReplyCheck::Kind::NotForThisListener), "404 only for other requests");
    fuzz::check(found || answer.starts_with("HTTP/1.1 200 OK\r\n"), "one of two statuses");
    auto const end = answer.find("\r\n\r\n");
    fuzz::check(end != std::string::npos, "the head ends");
    auto const body = std::string_view(answer).substr(end + 4);
    fuzz::check(answer.find("Content-Length: " + std::to_string(body.size()) + "\r\n") < end, "the length is the body's");
    if (check.kind == SignInReplyCheck::Kind::Failure) {
        auto const start = body.find("<p>");
        auto const stop = body.rfind("</p>");
        fuzz::check(start != std::string_view::npos && stop != std::string_view::npos && start < stop, "a message");
        auto const message = body.substr(start + 3, stop - start - 3);
        fuzz::check(message.find_first_of("<>") == std::string_view::npos, "the message carries no markup");
    }
    return 0;
}
