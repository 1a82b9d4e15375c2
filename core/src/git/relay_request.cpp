#include "git/relay_request.h"

#include "base/text.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace quorval::git {

namespace {

constexpr std::array<std::string_view, 6> kPassedOnRequestHeaders = {
    "accept", "accept-encoding", "content-encoding", "content-type", "git-protocol", "user-agent"
};
constexpr std::array<std::string_view, 5> kPassedBackResponseHeaders = {
    "cache-control", "content-encoding", "content-type", "expires", "pragma"
};

constexpr std::string_view kReceivePackSuffix = "/git-receive-pack";

bool ends_in_dot_git(std::string_view segment)
{
    return segment.ends_with(".git");
}

// A segment a server could read as anything but itself: a way up or
// sideways, a hidden separator, or bytes a URL decoder would turn into one.
bool is_plain_segment(std::string_view segment)
{
    if (segment.empty() || segment == "." || segment == "..")
        return false;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        auto const c = static_cast<unsigned char>(segment[i]);
        if (c < 0x20 || c == 0x7f || c == '\\' || c == ' ')
            return false;
        if (c == '%') {
            // An escape cut short is refused too: a decoder may join it
            // with whatever it finds next.
            if (i + 2 >= segment.size())
                return false;
            auto const code = text::ascii_lower(segment.substr(i + 1, 2));
            if (code == "2e" || code == "2f" || code == "5c" || code == "00")
                return false;
        }
    }
    return true;
}

} // namespace

bool relay_token_matches(std::optional<std::string_view> presented, std::string_view token)
{
    if (!presented || token.empty())
        return false;
    // Every byte of the longer text is looked at whatever the others hold;
    // the length difference is folded in, not returned early.
    auto const length = std::max(presented->size(), token.size());
    unsigned char difference = presented->size() == token.size() ? 0 : 1;
    for (std::size_t i = 0; i < length; ++i) {
        auto const a = i < presented->size() ? static_cast<unsigned char>((*presented)[i]) : 0;
        auto const b = i < token.size() ? static_cast<unsigned char>(token[i]) : 0;
        difference |= static_cast<unsigned char>(a ^ b);
    }
    // Read through a volatile so the loop cannot be cut short after the
    // first difference.
    volatile unsigned char const settled = difference;
    return settled == 0;
}

bool is_relayable_git_path(std::string_view path)
{
    if (!path.starts_with('/'))
        return false;
    std::size_t endpoint_segments = 0;
    if (path.ends_with("/info/refs"))
        endpoint_segments = 2;
    else if (path.ends_with("/git-upload-pack") || path.ends_with(kReceivePackSuffix))
        endpoint_segments = 1;
    else
        return false;

    std::array<std::string_view, 3> last {}; // The three final segments, newest last.
    std::size_t count = 0;
    std::size_t dot_git_segments = 0;
    auto rest = path.substr(1);
    while (true) {
        auto const slash = rest.find('/');
        auto const segment = rest.substr(0, slash);
        if (!is_plain_segment(segment))
            return false;
        if (ends_in_dot_git(segment))
            ++dot_git_segments;
        last = { last[1], last[2], segment };
        ++count;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    if (count < endpoint_segments + 1 || dot_git_segments != 1)
        return false;
    auto const repository = last[2 - endpoint_segments];
    return ends_in_dot_git(repository);
}

std::optional<std::string_view> push_repository_segment(std::string_view path)
{
    if (!path.ends_with(kReceivePackSuffix))
        return std::nullopt;
    auto const before = path.substr(0, path.size() - kReceivePackSuffix.size());
    auto const slash = before.rfind('/');
    auto const segment = slash == std::string_view::npos ? before : before.substr(slash + 1);
    if (!ends_in_dot_git(segment))
        return std::nullopt;
    return segment;
}

std::string_view relay_site_base(std::string_view site_url)
{
    while (site_url.ends_with('/'))
        site_url.remove_suffix(1);
    return site_url;
}

std::string relay_ordinary_target(std::string_view site_base, std::string_view path, std::string_view query)
{
    std::string target(site_base);
    target += path;
    if (!query.empty()) {
        target += '?';
        target += query;
    }
    if (path.empty() && query.empty())
        target += '/';
    return target;
}

std::string relay_upload_base(std::string_view site_base, std::string_view repository)
{
    return std::string(site_base) + "/git/" + std::string(repository) + "/uploads";
}

std::string relay_final_push_url(
    std::string_view site_base, std::string_view repository, std::string_view upload_id, std::uint64_t size)
{
    return std::string(site_base) + "/git/" + std::string(repository) + "/git-receive-pack?upload="
        + std::string(upload_id) + "&size=" + std::to_string(size);
}

std::span<std::string_view const> relay_request_headers()
{
    return kPassedOnRequestHeaders;
}

std::span<std::string_view const> relay_response_headers()
{
    return kPassedBackResponseHeaders;
}

} // namespace quorval::git
