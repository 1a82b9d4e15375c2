/*
 * Checks the address and key, builds the form from text parts and open files, and sends it once
 * with the key as a bearer token. The steps run so that each failure leaves nothing sent: address,
 * key, attachments, and only then the HTTP client. An attachment's bytes are not loaded into the
 * form; its part carries a callback that reads the open descriptor while the body goes out. An
 * answer with an error status is still a result, with ok false; only a request that gets no answer
 * becomes an error.
 */
#include "services/feedback.h"

#include "base/base64.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "net/url_checks.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quorval::feedback {

namespace {

// Strips outer white space, then all trailing slashes, so that appending "/api/feedback" never
// doubles a slash: " host// " gives "host". Text made only of slashes ends up empty and is
// reported as a missing address.
std::string feedback_trimmed_base(std::string_view text)
{
    auto trimmed = trim_unicode_white_space(text);
    while (!trimmed.empty() && trimmed.back() == '/')
        trimmed.remove_suffix(1);
    return std::string(trimmed);
}

net::MultipartPart feedback_text_part(std::string name, std::string value)
{
    net::MultipartPart part;
    part.name = std::move(name);
    part.data = std::move(value);
    return part;
}

// An absent or blank value adds no part at all, so the form never holds an empty field from here.
void feedback_add_trimmed(std::vector<net::MultipartPart>& form, std::string name, std::optional<std::string> const& value)
{
    if (!value)
        return;
    auto const trimmed = trim_unicode_white_space(*value);
    if (!trimmed.empty())
        form.push_back(feedback_text_part(std::move(name), std::string(trimmed)));
}

// One attachment's open file, read while the request is sent.
struct FeedbackAttachment {
    files::UniqueFd fd;
    std::string path;
};

// Hands over at most kMultipartReadBytes per call and may return less than asked. A return of 0 is
// the end of the file, not an error.
Result<std::size_t> feedback_read_some(FeedbackAttachment& file, std::span<char> buffer)
{
    auto const wanted = std::min(buffer.size(), net::kMultipartReadBytes);
    for (;;) {
        auto const got = ::read(file.fd.get(), buffer.data(), wanted);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        // A signal that interrupts the read is no failure; the loop tries again.
        if (errno != EINTR)
            return std::unexpected("failed to read attachment " + file.path + ": " + std::strerror(errno));
    }
}

} // namespace

std::optional<std::string> attachment_file_name(std::filesystem::path const& path)
{
    // A trailing separator does not end the last component.
    auto text = path.native();
    // The size test keeps a lone "/" intact. "/tmp/a.txt//" is cut to "/tmp/a.txt" and gives
    // "a.txt", while "/" has no file name and gives nullopt.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    auto const name = std::filesystem::path(text).filename().native();
    if (name.empty() || name == "." || name == ".." || name == "/")
        return std::nullopt;
    return utf8_lossy(name);
}

Result<Json> submit_feedback(SubmitFeedbackArgs const& args, std::function<Result<net::HttpClient>()> const& client)
{
    auto const base = feedback_trimmed_base(args.base_url);
    if (base.empty())
        return std::unexpected(std::string("missing base url"));
    auto const key = std::string(trim_unicode_white_space(args.api_key));
    if (key.empty())
        return std::unexpected(std::string("missing api key"));
    auto const url = base + "/api/feedback";
    // The key travels in a header of this request, so the finished address is judged before any
    // file is opened.
    if (!net::may_carry_secret(url, net::LocalNetwork::No))
        return std::unexpected("the feedback address must use https (plain http only to this computer): " + url);

    std::vector<net::MultipartPart> form;
    form.push_back(feedback_text_part("is_anonymous", args.anonymous ? "1" : "0"));
    form.push_back(feedback_text_part("comment_encoding", "base64"));
    // The comment is sent byte for byte, neither trimmed nor checked, and the part is present even
    // when it is empty. "Hi" travels as "SGk=", which the comment_encoding part announces.
    form.push_back(feedback_text_part("comment",
        encode_base64(std::span(reinterpret_cast<std::uint8_t const*>(args.comment.data()), args.comment.size()))));
    // An anonymous submission drops name and email even when the caller filled them in.
    if (!args.anonymous && args.name && !args.name->empty())
        form.push_back(feedback_text_part("name", *args.name));
    if (!args.anonymous && args.email && !args.email->empty())
        form.push_back(feedback_text_part("email", *args.email));
    feedback_add_trimmed(form, "app_version", args.app_version);
    feedback_add_trimmed(form, "platform", args.platform);
    // A rating outside 1 to 5 is left out without failing the submission.
    if (args.overall_rating && *args.overall_rating >= 1 && *args.overall_rating <= 5)
        form.push_back(feedback_text_part("overall_rating", std::to_string(*args.overall_rating)));

    // Every file is opened before anything is sent; the handles close when
    // the request is done, or at once when one of them fails to open.
    std::vector<std::shared_ptr<FeedbackAttachment>> files;
    for (auto const& path_text : args.attachment_paths) {
        std::filesystem::path const path(path_text);
        // O_CLOEXEC keeps the descriptor out of programs started meanwhile, and O_NOCTTY keeps a
        // terminal device from becoming the controlling terminal.
        int const fd = ::open(path_text.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            return std::unexpected("failed to read attachment " + path_text + ": " + std::strerror(errno));
        // UniqueFd owns the descriptor from here on, so an early return for a later file closes
        // this one too.
        auto file = std::make_shared<FeedbackAttachment>(FeedbackAttachment { files::UniqueFd(fd), path_text });
        net::MultipartPart part;
        part.name = "attachments[]";
        part.file_name = attachment_file_name(path);
        part.content_type = std::string(attachment_media_type(path));
        struct stat facts {};
        // Only a regular file has a size that can be announced; for a pipe or a device the length
        // stays unset.
        if (::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode))
            part.length = static_cast<std::uint64_t>(facts.st_size);
        // The callback shares ownership of the file, so the descriptor stays open as long as the
        // part can still be read.
        part.read = [file](std::span<char> buffer) { return feedback_read_some(*file, buffer); };
        files.push_back(std::move(file));
        form.push_back(std::move(part));
    }

    auto http = QV_TRY(client());
    net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = { { "Authorization", "Bearer " + key }, { "Accept", "application/json" } };
    request.form = std::move(form);
    request.decoding = net::ContentDecoding::Off;
    auto answer = http.send(request);
    if (!answer)
        return std::unexpected(answer.error().message);
    Json result = Json::object();
    result["ok"] = answer->is_success();
    result["status"] = answer->status;
    result["body"] = net::response_body_text(*answer, answer->body);
    return result;
}

} // namespace quorval::feedback
