/*
 * Judges text that comes from an embedded page or is meant for its view, and reduces it to an
 * address to load, a yes or no, or a PageRequest. Loading has two separate steps: read_web_address
 * cleans and checks the form of an address, and check_embedded_scheme then decides whether its
 * scheme may be loaded. Window requests go through read_page_request, which tries the "ov"
 * sentinels before ordinary web addresses and answers with the empty request when nothing fits. No
 * state is kept between calls.
 */
#include "commands/web/page_requests.h"

#include <fmt/format.h>

#include <optional>

#include "base/url.h"

namespace quorval {

namespace {

// The cast matters where char is signed: without it, UTF-8 bytes from 0x80 up would be negative
// and count as controls.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool is_scheme_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c)
{
    return is_scheme_start(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool is_forbidden_host_char(char c)
{
    switch (c) {
    case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\':
    case ']': case '^': case '|':
        return true;
    default:
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    }
}

bool is_label_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' || c == ':'
        || c == '_';
}

// Only web addresses leave a view as open requests: the front end opens them
// in a tab or the browser, and a page must not hand it a file, a script
// address or one of the application's own schemes.
bool is_web_address(std::string_view url)
{
    auto const parsed = Url::parse(url);
    return parsed && (parsed->scheme == "http" || parsed->scheme == "https" || parsed->scheme == "blob");
}

/// The first "u" of a sentinel's query, form-decoded.
std::optional<std::string> sentinel_target(Url const& sentinel)
{
    if (!sentinel.query)
        return std::nullopt;
    // The reference is not const, so the value can be moved out of the decoded pair, which is
    // discarded on return.
    for (auto& [name, value] : form_pairs(*sentinel.query)) {
        if (name == "u")
            return std::move(value);
    }
    return std::nullopt;
}

} // namespace

Result<std::string> read_web_address(std::string_view text)
{
    while (!text.empty() && is_c0_or_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back()))
        text.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text) {
        // This test must come before the next one, which would otherwise encode tabs and line
        // breaks as well. "a", tab, "b c" becomes "ab%20c".
        if (c == '\t' || c == '\n' || c == '\r')
            continue;
        if (is_c0_or_space(c) || c == 0x7f)
            cleaned += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        else
            cleaned += c;
    }
    // The scheme is checked by hand so that text without one gets its own message: "a/b:c" has a
    // colon but fails at the slash, and "1a:b" fails at its first character.
    auto const colon = cleaned.find(':');
    if (colon == std::string::npos || colon == 0 || !is_scheme_start(cleaned[0]))
        return std::unexpected(std::string("relative URL without a base"));
    for (std::size_t i = 1; i < colon; ++i) {
        if (!is_scheme_char(cleaned[i]))
            return std::unexpected(std::string("relative URL without a base"));
    }
    // The scheme is known to be well formed by now, so whatever the parser still turns down is
    // reported as a bad port.
    auto const url = Url::parse(cleaned);
    if (!url)
        return std::unexpected(std::string("invalid port number"));
    // Only these schemes must have a host; others, such as "about", may go without.
    bool const web = url->scheme == "http" || url->scheme == "https" || url->scheme == "ws" || url->scheme == "wss"
        || url->scheme == "ftp";
    if (web && !url->host)
        return std::unexpected(std::string("empty host"));
    if (url->host) {
        std::string_view host = *url->host;
        // A bracketed IPv6 address keeps its colons.
        if (!(host.starts_with('[') && host.ends_with(']'))) {
            // A space inside the host was encoded above but is still refused, since the set holds
            // both "%" and the space.
            for (char c : host) {
                if (is_forbidden_host_char(c))
                    return std::unexpected(std::string("invalid domain character"));
            }
        }
    }
    // The parsed form serves only for the checks; the caller gets the cleaned text, not an address
    // rebuilt from its parts.
    return cleaned;
}

Result<void> check_embedded_scheme(std::string const& address)
{
    // An address that does not parse counts as having an empty scheme, so it is refused and the
    // message ends after the colon.
    auto const url = Url::parse(address);
    std::string const scheme = url ? url->scheme : std::string();
    if (scheme == "https" || scheme == "http" || scheme == "blob" || address == "about:blank")
        return {};
    return std::unexpected("refusing to navigate embedded webview to scheme: " + scheme);
}

Result<void> check_embedded_label(std::string const& label)
{
    if (is_event_safe_label(label))
        return {};
    return std::unexpected(fmt::format(
        "'{}' can't name an embedded webview: use only letters, digits and the characters - / : _", label));
}

bool is_event_safe_label(std::string_view label)
{
    if (label.empty())
        return false;
    for (char c : label) {
        if (!is_label_char(c))
            return false;
    }
    return true;
}

PageRequest read_page_request(std::string const& url, std::string const& page_url)
{
    using Kind = PageRequest::Kind;
    if (url.starts_with("ov://activate"))
        return { Kind::Activate, {} };
    auto const parsed = Url::parse(url);
    if (parsed && parsed->scheme == "ov" && parsed->host == "nav") {
        // The report is compared as exact text after form decoding, so even one extra trailing
        // slash drops it.
        auto target = sentinel_target(*parsed);
        // The engine knows where the view is; a report of anywhere else is
        // the page speaking for itself.
        if (!target || target->starts_with("about:") || *target != page_url)
            return {};
        return { Kind::Navigated, std::move(*target) };
    }
    if (parsed && parsed->scheme == "ov" && parsed->host == "open") {
        auto target = sentinel_target(*parsed);
        if (!target || target->starts_with("about:") || target->starts_with("ov:") || !is_web_address(*target))
            return {};
        return { Kind::OpenTab, std::move(*target) };
    }
    // Sentinels with an unknown host end here too: "ov" is not a web scheme, so they yield the
    // empty request instead of a window.
    if (!is_web_address(url))
        return {};
    return { Kind::OpenWindow, url };
}

} // namespace quorval
