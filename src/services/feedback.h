// Feedback submission: the form of the front end's feedback dialog sent as
// one multipart/form-data POST to the feedback server, attachments streamed
// from their open files. Nothing is kept: address and key come with every
// call, and the server's status and answer text go back as they are.
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::net {
class HttpClient;
}

namespace quorval::feedback {

struct SubmitFeedbackArgs {
    std::string base_url;
    std::string api_key;
    std::optional<std::string> name;
    std::optional<std::string> email;
    bool anonymous = false;
    std::string comment;
    std::vector<std::string> attachment_paths;
    std::optional<std::string> app_version;
    std::optional<std::string> platform;
    std::optional<std::uint8_t> overall_rating;
};

/// The media type the system's registry gives the extension of `path`'s
/// last component (compared without regard to case);
/// "application/octet-stream" when it has none or an unknown one.
[[nodiscard]] std::string_view attachment_media_type(std::filesystem::path const& path);
/// The last component of `path` as text (invalid bytes replaced); nullopt
/// when the path has none.
[[nodiscard]] std::optional<std::string> attachment_file_name(std::filesystem::path const& path);

/// Sends the form and answers {ok, status, body}. A blank address or key,
/// an address a key may not travel to and an attachment that cannot be
/// opened fail before anything is sent. `client` is asked for the HTTP
/// client only once the form stands.
[[nodiscard]] Result<Json> submit_feedback(SubmitFeedbackArgs const& args,
    std::function<Result<net::HttpClient>()> const& client);

} // namespace quorval::feedback
