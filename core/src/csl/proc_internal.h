// Shared by the processor's source files: the state a work carries through
// one document's render (its number and how it is told apart from other
// works), and the passes that work on many cites at once (disambiguation,
// sorting, grouping and collapsing).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "csl/output.h"
#include "csl/render.h"
#include "csl/render_values.h"
#include "csl/text_rules.h"

namespace quorval::csl::proc {

/// One work of the registry: what every cite of it shares.
struct WorkState {
    Reference const* reference = nullptr;
    int citation_number = 0;
    int year_suffix = 0;
    int disambiguate = 0; ///< as CiteState::disambiguate
    int added_names = 0;
    std::map<std::string, std::vector<int>, std::less<>> given_name_levels;
};

/// The cite of a work as the disambiguation and the bibliography see it: in
/// first position, without locator.
CiteState work_cite_state(WorkState const& work);

/// Counts the renders the multi-cite passes make, so a style that keeps
/// them busy stops with kFormatterStopped instead of running on.
class PassBudget {
public:
    explicit PassBudget(long max) : m_left(max) { }
    [[nodiscard]] Result<void> spend();

private:
    long m_left;
};

/// Negative, zero or positive as `a` sorts before, with or after `b` under
/// `keys`: missing values last in both directions, numbers as numbers.
int compare_sort_values(std::vector<SortValue> const& a, std::vector<SortValue> const& b,
                        std::vector<SortKey> const& keys, Collator const& collator);

/// Makes the works' citations distinct in CSL's order: added names, given
/// names, the disambiguate condition, year-suffixes (given out following
/// `bibliography_order`, indices into `works`).
[[nodiscard]] Result<void> disambiguate_works(Renderer const& renderer, QuoteMarks const& quotes,
                                              std::vector<WorkState>& works,
                                              std::vector<std::size_t> const& bibliography_order,
                                              PassBudget& budget);

/// True when a disambiguate="true" condition appears anywhere the
/// citation can reach (its layout or any macro).
bool style_tests_disambiguate(Style const& style);
int count_disambiguate_tests(Style const& style);

/// One rendered cite of a citation, before the citation is joined.
struct JoinedCite {
    CiteState state;
    Node node;           // marked NodeMark::cite, with the request's affixes
    bool plain = true;   // no locator and no affixes: may join ranges
    bool own_affixes = false; // the caller's affixes go around it: joins no number range
    std::string prefix;  // the request's affixes, for re-rendered forms
    std::string suffix;
    std::size_t index = 0;
};

/// Joins the cites of one citation in their order: cite grouping by names
/// and collapsing as the style asks, with the layout's delimiter,
/// affixes and formatting on the returned citation node.
[[nodiscard]] Result<Node> join_citation(Renderer const& renderer, QuoteMarks const& quotes,
                                         std::vector<JoinedCite> cites);

/// A sort key's text as texts are ordered: words without the quotation
/// marks, brackets and punctuation around them, one space apart.
std::string sort_words(std::string_view text);

using detail::year_suffix_letters;

/// The node's text as ambiguity and name comparisons read it: leaves,
/// affixes, delimiters between rendering children and quotation marks,
/// without formatting.
std::string plain_text(Node const& node, QuoteMarks const& quotes);

} // namespace quorval::csl::proc
