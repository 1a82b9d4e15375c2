// A small URL reader: splits a URL into its parts (scheme, host, path, query,
// fragment) and reads form-encoded pairs. Enough for the program's own links
// and for checking addresses; it does not normalise or resolve.
#pragma once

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

/// Decodes percent escapes; with `plus_as_space`, '+' becomes a space (form data).
std::string percent_decode(std::string_view text, bool plus_as_space = false);

/// The pairs of form-encoded text ("a=1&b=x+y"): split at '&', each pair at its
/// first '=', names and values decoded with '+' as a space.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text);

} // namespace quorval
