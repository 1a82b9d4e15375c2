#include "base/url.h"

#include "base/text.h"

#include <algorithm>
#include <charconv>

namespace quorval {

static bool is_scheme_char(char c, bool first)
{
    bool const alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first)
        return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::optional<Url> Url::parse(std::string_view text)
{
    auto const colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        if (!is_scheme_char(text[i], i == 0))
            return std::nullopt;
    }
    for (char c : text) {
        // Whitespace and control characters are not part of a URL.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return std::nullopt;
    }
    Url url;
    url.text = std::string(text);
    url.scheme = text::ascii_lower(text.substr(0, colon));
    auto rest = text.substr(colon + 1);

    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto const slash = rest.find('/');
        auto authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view {} : rest.substr(slash);
        if (auto at = authority.rfind('@'); at != std::string_view::npos)
            authority = authority.substr(at + 1);
        std::string_view host = authority;
        // A bracketed IPv6 host holds colons of its own; the port follows "]".
        auto const host_end = authority.starts_with('[') ? authority.find(']') : 0;
        if (host_end != std::string_view::npos) {
            if (auto port_colon = authority.find(':', host_end); port_colon != std::string_view::npos) {
                auto const digits = authority.substr(port_colon + 1);
                host = authority.substr(0, port_colon);
                if (!digits.empty()) {
                    int port = 0;
                    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
                    if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535)
                        return std::nullopt;
                    url.port = port;
                }
            }
        }
        // An empty authority ("scheme:///path") means no host.
        if (!host.empty())
            url.host = text::ascii_lower(host);
    }
    url.path = std::string(rest);
    return url;
}

std::string url_for_log(std::string_view url)
{
    auto const kept = url.substr(0, url.find_first_of("?#"));
    auto const slashes = kept.find("//");
    if (slashes == std::string_view::npos)
        return std::string(kept);
    auto const authority_start = slashes + 2;
    // Web addresses take a backslash for a slash, so either ends the
    // authority; the last "@" in it ends the user information, as a password
    // may hold an "@" of its own.
    auto const authority_end = std::min(kept.find_first_of("/\\", authority_start), kept.size());
    auto const at = kept.substr(0, authority_end).rfind('@');
    if (at == std::string_view::npos || at < authority_start)
        return std::string(kept);
    std::string out(kept.substr(0, authority_start));
    out += kept.substr(at + 1);
    return out;
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = text::ascii_lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string percent_decode(std::string_view text, bool plus_as_space)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c == '%') {
            int const high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
            int const low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_as_space && c == '+' ? ' ' : c);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        auto const amp = text.find('&');
        auto const pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view {} : text.substr(amp + 1);
        if (pair.empty())
            continue;
        auto const eq = pair.find('=');
        auto const name = pair.substr(0, eq);
        auto const value = eq == std::string_view::npos ? std::string_view {} : pair.substr(eq + 1);
        pairs.emplace_back(percent_decode(name, true), percent_decode(value, true));
    }
    return pairs;
}

std::string form_urlencode(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char const c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-'
            || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string form_query(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs)
{
    std::string out;
    for (auto const& [name, value] : pairs)
        append_form_pair(out, name, value);
    return out;
}

void append_form_pair(std::string& query, std::string_view name, std::string_view value)
{
    if (!query.empty())
        query += '&';
    query += form_urlencode(name);
    query += '=';
    query += form_urlencode(value);
}

} // namespace quorval
