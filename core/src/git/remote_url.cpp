#include "git/remote_url.h"

#include "base/text.h"

namespace quorval::git {

static bool is_remote_scheme_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-'
        || c == '.';
}

// Characters that end an address's authority in free text: the path, query
// and fragment starts, and the quotes, brackets and spaces that git and users
// put around an address in a message.
static bool ends_remote_authority(char c)
{
    switch (c) {
    case '/':
    case '\\':
    case '?':
    case '#':
    case '\'':
    case '"':
    case '`':
    case '<':
    case '>':
    case '(':
    case ')':
    case ' ':
    case '\t':
    case '\r':
    case '\n':
        return true;
    default:
        return false;
    }
}

std::string redact_url_credentials(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t search = 0;
    while (true) {
        auto const marker = text.find("://", search);
        if (marker == std::string_view::npos)
            break;
        auto scheme_start = marker;
        while (scheme_start > 0 && is_remote_scheme_char(text[scheme_start - 1]))
            --scheme_start;
        auto const authority_start = marker + 3;
        auto authority_end = authority_start;
        while (authority_end < text.size() && !ends_remote_authority(text[authority_end]))
            ++authority_end;
        search = authority_end > authority_start ? authority_end : authority_start;
        if (scheme_start == marker)
            continue;
        // The last "@" ends the user information: a password may hold an "@".
        auto const authority = text.substr(authority_start, authority_end - authority_start);
        auto const at = authority.rfind('@');
        if (at == std::string_view::npos)
            continue;
        auto const scheme = text::ascii_lower(text.substr(scheme_start, marker - scheme_start));
        bool const web = scheme == "http" || scheme == "https";
        if (!web && authority.substr(0, at).find(':') == std::string_view::npos)
            continue;
        out += text.substr(copied, authority_start - copied);
        copied = authority_start + at + 1;
    }
    out += text.substr(copied);
    return out;
}

} // namespace quorval::git
