// A small URL reader: splits a URL into its parts (scheme, host, path, query,
// fragment) and reads form-encoded pairs. Enough for the program's own links
// and for checking addresses; it does not normalise or resolve.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval {

struct Url {
    std::string scheme;                 // lower case
    std::optional<std::string> host;    // lower case; nullopt when the URL has no authority
    std::optional<int> port;
    std::string path;                   // as written, percent escapes kept
    std::optional<std::string> query;   // without "?"
    std::optional<std::string> fragment; // without "#"
    std::string text;                   // the URL as given

    /// Reads an absolute URL ("scheme:" first); nullopt when it is not one.
    static std::optional<Url> parse(std::string_view text);
};

/// The address as a log may show it: without the query and the fragment,
/// which can carry tokens, and without the "user:password@" before the host
/// ("https://me:pw@host/p?key=1#x" gives "https://host/p"). Works on any
/// text, URL or not: what it cannot read as an address is cut at its first
/// "?" or "#" and otherwise kept.
std::string url_for_log(std::string_view url);

/// Decodes percent escapes; with `plus_as_space`, '+' becomes a space (form data).
std::string percent_decode(std::string_view text, bool plus_as_space = false);

/// The pairs of form-encoded text ("a=1&b=x+y"): split at '&', each pair at its
/// first '=', names and values decoded with '+' as a space.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text);

/// The application/x-www-form-urlencoded form of `text`'s bytes, as every
/// query to an outside service is written: ASCII letters and digits and
/// `*-._` stay, a space becomes "+", any other byte "%" and two upper-case
/// hexadecimal digits ("10.1000/a b" gives "10.1000%2Fa+b").
std::string form_urlencode(std::string_view text);

/// Name=value pairs, each side form-encoded, joined with "&" in the given order.
std::string form_query(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

/// Appends one pair as form_query writes it, after an "&" when `query` is not
/// empty: for queries whose pairs depend on settings.
void append_form_pair(std::string& query, std::string_view name, std::string_view value);

} // namespace quorval
