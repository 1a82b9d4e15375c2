// The greedy pick of recommendation rows. Both forms share the base scores
// and the tie rule, so they can differ only in how the overlap with the rows
// already picked is found.
#include "discovery/recommend.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace quorval::discovery {

namespace {

constexpr double kStrengthWeight = 0.85;
constexpr double kRecencyWeight = 0.15;
constexpr double kBaseWeight = 0.75;
constexpr double kOverlapWeight = 0.25;
constexpr double kTieMargin = 1e-12;

// Scores each candidate against the extremes of the whole list, so adding or removing one
// candidate can shift the scores of the others. With strength 4 of a largest 5 and year 2015
// between 2010 and 2020, the base is 0.85 × 0.8 + 0.15 × 0.5 = 0.755.
std::vector<double> ranking_base_scores(std::vector<RecommendationCandidate> const& candidates)
{
    std::uint32_t max_strength = 0;
    // The bounds start crossed, so a list without years leaves max_year below min_year and the
    // recency part off. 64 bits keep the difference of two extreme 32-bit years from overflowing.
    std::int64_t min_year = std::numeric_limits<std::int32_t>::max();
    std::int64_t max_year = std::numeric_limits<std::int32_t>::min();
    for (auto const& candidate : candidates) {
        max_strength = std::max(max_strength, candidate.strength());
        if (candidate.year) {
            min_year = std::min<std::int64_t>(min_year, *candidate.year);
            max_year = std::max<std::int64_t>(max_year, *candidate.year);
        }
    }
    std::vector<double> base;
    base.reserve(candidates.size());
    for (auto const& candidate : candidates) {
        // A list in which no candidate has any strength would otherwise divide by zero.
        double const strength_part = max_strength == 0
            ? 0.0
            : kStrengthWeight * static_cast<double>(candidate.strength()) / static_cast<double>(max_strength);
        double recency_part = 0.0;
        // Without two different years there is no span to divide by, and nobody gets a recency
        // part. A candidate without a year scores like the oldest one.
        if (max_year > min_year && candidate.year) {
            double const place
                = static_cast<double>(*candidate.year - min_year) / static_cast<double>(max_year - min_year);
            recency_part = kRecencyWeight * std::clamp(place, 0.0, 1.0);
        }
        base.push_back(strength_part + recency_part);
    }
    return base;
}

// Whether candidate `j` with `score` replaces the best of the pick so far.
bool ranking_takes_over(std::vector<RecommendationCandidate> const& candidates, std::size_t j, double score,
    std::size_t best, double best_score)
{
    // The "none yet" index must be ruled out first, because the tie rule below indexes
    // `candidates` with `best`.
    if (best == std::numeric_limits<std::size_t>::max() || score > best_score + kTieMargin)
        return true;
    // Past this test the scores are within the margin: 0.5 and 0.5 + 1e-13 count as equal, so
    // rounding differences do not decide a pick and the order of the input does not matter for an
    // exact tie.
    if (score < best_score - kTieMargin)
        return false;
    auto const& challenger = candidates[j];
    auto const& holder = candidates[best];
    if (challenger.strength() != holder.strength())
        return challenger.strength() > holder.strength();
    return challenger.canonical_id < holder.canonical_id;
}

// The union is both sizes less the shared part, counted twice: 2 shared among 3 and 4 seeds gives
// 2 / 5 = 0.4. `shared` may not exceed the smaller size, and two empty sets overlap by 0.
double ranking_jaccard(std::size_t shared, std::size_t left, std::size_t right)
{
    std::size_t const combined = left + right - shared;
    return combined == 0 ? 0.0 : static_cast<double>(shared) / static_cast<double>(combined);
}

// Moves the picked candidates out in pick order, leaving their slots in `candidates` moved from.
// An index may therefore appear only once in `picks`, which the `chosen` flags of both rankings
// ensure.
std::vector<RecommendationCandidate> ranking_take_picks(std::vector<RecommendationCandidate>& candidates,
    std::vector<std::size_t> const& picks)
{
    std::vector<RecommendationCandidate> ranked;
    ranked.reserve(picks.size());
    for (auto const index : picks)
        ranked.push_back(std::move(candidates[index]));
    return ranked;
}

// A candidate's seeds as small numbers, sorted, with a 64-bit summary in
// which seed s sets bit s % 64: two sets whose summaries share no bit share
// no seed, which settles most overlaps without a look at the sets.
struct RankingSeedSet {
    // Ascending and without repeats; ranking_set_overlap depends on both.
    std::vector<std::uint32_t> seeds;
    // A common bit proves nothing by itself: seeds 3 and 67 both set bit 3.
    std::uint64_t summary = 0;
};

std::vector<RankingSeedSet> ranking_seed_sets(std::vector<RecommendationCandidate> const& candidates)
{
    // Keys are views into the candidates' ids, so the candidates must not change while the map is
    // in use. The finished sets hold numbers only.
    std::unordered_map<std::string_view, std::uint32_t> numbers;
    std::vector<RankingSeedSet> sets(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        auto& set = sets[i];
        set.seeds.reserve(candidates[i].citing_paper_ids.size());
        for (auto const& id : candidates[i].citing_paper_ids) {
            // Numbers follow first appearance across all candidates: lists [a, b] and [b, c]
            // become {0, 1} and {1, 2}. The size is taken before the insertion, so the first id
            // gets 0, and a known id keeps its number.
            auto const number = numbers.try_emplace(id, static_cast<std::uint32_t>(numbers.size())).first->second;
            set.seeds.push_back(number);
            set.summary |= std::uint64_t { 1 } << (number % 64);
        }
        // A list may name known ids in any order, so its numbers can arrive unsorted, such as 2
        // before 0.
        std::sort(set.seeds.begin(), set.seeds.end());
        // The ids are distinct, but a caller may hand in a set with repeats.
        set.seeds.erase(std::unique(set.seeds.begin(), set.seeds.end()), set.seeds.end());
    }
    return sets;
}

// Counts common seeds by walking both sorted sets once, stepping past the smaller number. {0, 2,
// 5} and {2, 5, 7} share 2 of 4 distinct seeds, an overlap of 0.5.
double ranking_set_overlap(RankingSeedSet const& left, RankingSeedSet const& right)
{
    if ((left.summary & right.summary) == 0)
        return ranking_jaccard(0, left.seeds.size(), right.seeds.size());
    std::size_t shared = 0;
    auto a = left.seeds.begin();
    auto b = right.seeds.begin();
    while (a != left.seeds.end() && b != right.seeds.end()) {
        if (*a < *b) {
            ++a;
        } else if (*b < *a) {
            ++b;
        } else {
            ++shared;
            ++a;
            ++b;
        }
    }
    return ranking_jaccard(shared, left.seeds.size(), right.seeds.size());
}

// The seeds of a candidate as the literal form counts them: each id of the
// smaller list looked up in the larger one.
double ranking_listed_overlap(RecommendationCandidate const& left, RecommendationCandidate const& right)
{
    auto const& small = left.citing_paper_ids.size() <= right.citing_paper_ids.size() ? left.citing_paper_ids
                                                                                      : right.citing_paper_ids;
    // Compares addresses, not contents, so two equal lists are still taken as one from each side.
    auto const& large = &small == &left.citing_paper_ids ? right.citing_paper_ids : left.citing_paper_ids;
    std::size_t shared = 0;
    for (auto const& id : small)
        shared += std::find(large.begin(), large.end(), id) != large.end() ? 1 : 0;
    return ranking_jaccard(shared, left.citing_paper_ids.size(), right.citing_paper_ids.size());
}

} // namespace

std::vector<RecommendationCandidate> rank_recommendations(std::vector<RecommendationCandidate> candidates,
    std::uint32_t limit)
{
    if (candidates.empty() || limit == 0)
        return {};
    auto const base = ranking_base_scores(candidates);
    auto const sets = ranking_seed_sets(candidates);
    std::size_t const n = candidates.size();
    // With k no larger than n, each round still has an unchosen candidate, so `best` is set before
    // it is used as an index.
    std::size_t const k = std::min<std::size_t>(n, limit);
    // The largest overlap with any row picked so far: only the newest pick
    // can raise it.
    std::vector<double> overlap(n, 0.0);
    std::vector<char> chosen(n, 0);
    std::vector<std::size_t> picks;
    picks.reserve(k);
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    for (std::size_t pick = 0; pick < k; ++pick) {
        std::size_t best = kNone;
        double best_score = -std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < n; ++j) {
            if (chosen[j])
                continue;
            // Runs for every unchosen candidate in every round after the first; skipping one would
            // lose its overlap with that pick for good, as older picks are not compared again.
            if (!picks.empty())
                overlap[j] = std::max(overlap[j], ranking_set_overlap(sets[j], sets[picks.back()]));
            // Base 1.0 with overlap 0.4 scores 0.75 - 0.1 = 0.65 and loses to base 0.9 with no
            // overlap, which scores 0.675.
            double const score = kBaseWeight * base[j] - kOverlapWeight * overlap[j];
            if (ranking_takes_over(candidates, j, score, best, best_score)) {
                best = j;
                best_score = score;
            }
        }
        chosen[best] = 1;
        picks.push_back(best);
    }
    // Moving waits until the last pick, because the tie rule reads strengths and ids from
    // `candidates` throughout.
    return ranking_take_picks(candidates, picks);
}

std::vector<RecommendationCandidate> rank_recommendations_against_every_pick(
    std::vector<RecommendationCandidate> candidates, std::uint32_t limit)
{
    if (candidates.empty() || limit == 0)
        return {};
    auto const base = ranking_base_scores(candidates);
    std::size_t const n = candidates.size();
    std::size_t const k = std::min<std::size_t>(n, limit);
    std::vector<char> chosen(n, 0);
    std::vector<std::size_t> picks;
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    for (std::size_t pick = 0; pick < k; ++pick) {
        std::size_t best = kNone;
        double best_score = -std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < n; ++j) {
            if (chosen[j])
                continue;
            // Starts afresh in each round and is rebuilt from all picks, so no running maximum is
            // carried over. The picked candidates must keep their id lists until the end for this.
            double overlap = 0.0;
            for (auto const c : picks)
                overlap = std::max(overlap, ranking_listed_overlap(candidates[j], candidates[c]));
            double const score = kBaseWeight * base[j] - kOverlapWeight * overlap;
            if (ranking_takes_over(candidates, j, score, best, best_score)) {
                best = j;
                best_score = score;
            }
        }
        chosen[best] = 1;
        picks.push_back(best);
    }
    return ranking_take_picks(candidates, picks);
}

} // namespace quorval::discovery
