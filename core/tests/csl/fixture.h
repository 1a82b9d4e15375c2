// The CSL test suite's fixtures (test support, not part of the program): a
// fixture file read into its sections, and one fixture rendered with
// csl::Processor into the text its RESULT section holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorval::csl::fixture {

enum class FixtureMode { citation, bibliography };

/// The sections a render needs; the suite's others (DESCRIPTION, VERSION,
/// ...) are read past.
struct Fixture {
    std::string name; // the file name without ".txt"
    FixtureMode mode = FixtureMode::citation;
    std::string result;
    std::string csl;
    std::string input; // CSL-JSON items, as JSON text
    /// One array of cites per citation, rendered as one document.
    std::optional<std::string> citation_items;
    /// The document built call by call: [citation, before, after] triples.
    std::optional<std::string> citations;
};

/// Reads a fixture's text. Section markers are ">>=+ NAME =+>>" and
/// "<<=+ NAME =+<<" (the suite writes two to five "=", and once leaves off
/// the closing ">>"); a leading byte-order mark is skipped. Fails when MODE,
/// RESULT, CSL or INPUT is missing or MODE is neither citation nor
/// bibliography, or a section is not closed.
[[nodiscard]] Result<Fixture> read_fixture(std::string_view text, std::string name);
[[nodiscard]] Result<Fixture> read_fixture_file(std::filesystem::path const& file);

/// Renders the fixture as the suite's RESULT writes it:
/// - bibliography mode: `<div class="csl-bib-body">`, one
///   `  <div class="csl-entry">…</div>` line per entry (with second-field
///   alignment the entry spans three lines: the left-margin and
///   right-inline divs on the middle one), then `</div>`;
/// - citation mode: one line per citation; with CITATIONS, the document as
///   the last call lays it out, each line `>>[n] ` when the last call changed
///   or added that citation, else `..[n] `.
/// Every input item is registered with the processor in input order (as
/// uncited) before any citation, except with CITATIONS, where only cited
/// works count. Without CITATION-ITEMS or CITATIONS, one citation cites every
/// input item once, in input order.
[[nodiscard]] Result<std::string> render_fixture(Fixture const& fixture);

/// `text` without its trailing line breaks: outputs and RESULT sections are
/// compared that way.
std::string_view trim_trailing_breaks(std::string_view text);

} // namespace quorval::csl::fixture
