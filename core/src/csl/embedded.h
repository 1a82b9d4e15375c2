// The CSL files built into the program: the built-in styles and every CSL
// locale file, embedded whole at build time from data/csl.
#pragma once

#include <span>
#include <string_view>

namespace quorval::csl {

struct EmbeddedFile {
    std::string_view name; // the file name: "apa.csl", "locales-de-DE.xml", "locales.json"
    std::string_view text;
};

/// data/csl/styles/*.csl, sorted by name.
std::span<EmbeddedFile const> embedded_csl_styles();
/// data/csl/locales/*.xml and locales.json, sorted by name.
std::span<EmbeddedFile const> embedded_csl_locales();

} // namespace quorval::csl
