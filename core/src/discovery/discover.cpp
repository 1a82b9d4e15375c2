#include "discovery/discover.h"

#include "base/json_record.h"
#include "base/log.h"
#include "base/permits.h"
#include "base/runtime.h"
#include "base/text.h"
#include "base/utf8.h"
#include "db/index_db.h"
#include "db/matching.h"
#include "records/reference_keys.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace quorval::discovery {

namespace {

constexpr std::array<std::string_view, 6> kDiscoverSourceNames
    = { "arxiv", "openalex", "crossref", "semanticScholar", "epo", "alphaxiv" };

/// Rank fusion's damping constant: the first hit of a list adds 1/60.
constexpr double kDiscoverRankOffset = 60.0;

constexpr std::string_view kDiscoverTrailingPunctuation = "),.:;]";

std::string_view discover_strip_trailing_punctuation(std::string_view text)
{
    while (!text.empty() && kDiscoverTrailingPunctuation.find(text.back()) != std::string_view::npos)
        text.remove_suffix(1);
    return text;
}

template <class T>
void discover_push_unique(std::vector<T>& list, T const& value)
{
    if (std::find(list.begin(), list.end(), value) == list.end())
        list.push_back(value);
}

// What a later hit of the same work adds to the entry: only what the entry
// lacks, so the first source's identity and title stay.
void discover_complete_hit(SearchHit& entry, SearchHit const& later)
{
    if (!entry.doi && later.doi)
        entry.doi = later.doi;
    if (!entry.arxiv_id && later.arxiv_id)
        entry.arxiv_id = later.arxiv_id;
    if (!entry.year && later.year)
        entry.year = later.year;
    if (!entry.url && later.url)
        entry.url = later.url;
    if (!entry.abstract && later.abstract)
        entry.abstract = later.abstract;
    if (entry.authors.empty() && !later.authors.empty())
        entry.authors = later.authors;
    if (!entry.patent && later.patent)
        entry.patent = later.patent;
}

// What the order of the fused hits looks at, taken out of each entry so that
// the sort moves these few bytes instead of whole hits.
struct DiscoverSortKey {
    double score = 0;
    std::size_t source_count = 0;
    std::int32_t year = 0;
    std::size_t position = 0;
};

// One work while the fusion's pass runs: where its hits are rather than a
// copy of them, so that each fused hit is copied once, into its place in the
// answer, and completed there from the later hits in run order.
struct DiscoverFuseEntry {
    SearchHit* first = nullptr;
    std::vector<SearchHit const*> later;
    std::vector<DiscoverSource> sources;
    std::vector<std::string> matched_queries;
    std::string key;
    double score = 0;
    /// The completed hit's year: the first hit's, else the first later one's.
    std::optional<std::int32_t> year;
};

bool discover_hit_before(DiscoverSortKey const& a, DiscoverSortKey const& b)
{
    if (a.score != b.score)
        return a.score > b.score;
    if (a.source_count != b.source_count)
        return a.source_count > b.source_count;
    return a.year > b.year;
}

std::optional<std::string> discover_title_match_form(std::string_view title)
{
    auto words = records::normalize_title_words(title);
    if (!records::is_usable_title_key(words))
        return std::nullopt;
    return words;
}

void discover_add_arxiv_key(LibraryMatchKeys& keys, std::string_view id)
{
    // An id that normalises to nothing names no paper; kept, it would match
    // every hit whose id is as empty.
    if (auto form = normalize_arxiv_id(id); !form.empty())
        keys.arxiv_ids.insert(std::move(form));
}

void discover_add_doi_key(LibraryMatchKeys& keys, std::string_view doi)
{
    if (auto form = doi_match_form(doi); !form.empty())
        keys.dois.insert(std::move(form));
}

} // namespace

std::string_view discover_source_name(DiscoverSource source)
{
    return kDiscoverSourceNames[static_cast<std::size_t>(source)];
}

std::optional<DiscoverSource> match_discover_source_name(std::string_view name)
{
    for (std::size_t i = 0; i < kDiscoverSourceNames.size(); ++i) {
        if (kDiscoverSourceNames[i] == name)
            return static_cast<DiscoverSource>(i);
    }
    return std::nullopt;
}

bool discover_source_needs_root(DiscoverSource source)
{
    switch (source) {
    case DiscoverSource::OpenAlex:
    case DiscoverSource::Crossref:
    case DiscoverSource::SemanticScholar:
    case DiscoverSource::Epo:
        return true;
    case DiscoverSource::Arxiv:
    case DiscoverSource::Alphaxiv:
        return false;
    }
    return false;
}

std::string discover_fusion_key(SearchHit const& hit)
{
    if (hit.patent) {
        if (hit.patent->family_id && !hit.patent->family_id->empty())
            return "patent:family:" + *hit.patent->family_id;
        return "patent:" + text::unicode_lower(hit.patent->publication_number);
    }
    if (hit.doi && !hit.doi->empty())
        return "doi:" + text::unicode_lower(*hit.doi);
    if (hit.arxiv_id && !hit.arxiv_id->empty())
        return "arxiv:" + text::unicode_lower(*hit.arxiv_id);
    if (auto words = collapse_unicode_white_space(text::unicode_lower(hit.title)); !words.empty())
        return "title:" + words;
    return hit.source + ":" + hit.value;
}

std::vector<DiscoverHit> fuse_discover_hits(std::vector<DiscoverSourceRun> runs)
{
    std::size_t total = 0;
    for (auto const& run : runs)
        total += run.hits.size();
    std::vector<DiscoverFuseEntry> entries;
    entries.reserve(total);
    std::unordered_map<std::string, std::size_t> positions;
    positions.reserve(total);

    for (auto& run : runs) {
        for (std::size_t rank = 0; rank < run.hits.size(); ++rank) {
            auto& hit = run.hits[rank];
            double const contribution = 1.0 / (static_cast<double>(rank) + kDiscoverRankOffset);
            auto key = discover_fusion_key(hit);
            auto const [at, fresh] = positions.try_emplace(std::move(key), entries.size());
            if (!fresh) {
                auto& entry = entries[at->second];
                entry.score += contribution;
                discover_push_unique(entry.sources, run.source);
                discover_push_unique(entry.matched_queries, run.query);
                entry.later.push_back(&hit);
                if (!entry.year)
                    entry.year = hit.year;
                continue;
            }
            // The key itself is moved over from the map once the pass is done.
            auto& entry = entries.emplace_back();
            entry.first = &hit;
            entry.sources = { run.source };
            entry.matched_queries = { run.query };
            entry.score = contribution;
            entry.year = hit.year;
        }
    }
    while (!positions.empty()) {
        auto node = positions.extract(positions.begin());
        entries[node.mapped()].key = std::move(node.key());
    }

    std::vector<DiscoverSortKey> order;
    order.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto const& entry = entries[i];
        order.push_back({ entry.score, entry.sources.size(), entry.year.value_or(0), i });
    }
    // Stable: entries equal on every rule keep the order they were created in.
    std::stable_sort(order.begin(), order.end(), discover_hit_before);

    std::vector<DiscoverHit> fused;
    fused.reserve(entries.size());
    for (auto const& sorted : order) {
        auto& entry = entries[sorted.position];
        auto& out = fused.emplace_back();
        // The runs are ours: each work's first hit moves into the answer.
        out.hit = std::move(*entry.first);
        for (auto const* later : entry.later)
            discover_complete_hit(out.hit, *later);
        out.key = std::move(entry.key);
        out.sources = std::move(entry.sources);
        out.matched_queries = std::move(entry.matched_queries);
        out.score = entry.score;
    }
    return fused;
}

std::vector<DiscoverSource> sources_with_hits(std::vector<DiscoverSourceRun> const& runs)
{
    std::vector<DiscoverSource> sources;
    for (auto const& run : runs) {
        if (!run.hits.empty())
            discover_push_unique(sources, run.source);
    }
    return sources;
}

std::vector<DiscoverSourceError> collect_source_errors(std::vector<DiscoverSourceRun> const& runs)
{
    std::vector<DiscoverSourceError> errors;
    for (auto const& run : runs) {
        if (!run.error)
            continue;
        bool const listed = std::any_of(
            errors.begin(), errors.end(), [&](DiscoverSourceError const& e) { return e.source == run.source; });
        if (!listed)
            errors.push_back({ run.source, *run.error });
    }
    return errors;
}

std::string normalize_arxiv_id(std::string_view text)
{
    auto id = trim_unicode_white_space(text);
    if (id.size() >= 6 && text::ascii_lower(id.substr(0, 6)) == "arxiv:")
        id.remove_prefix(6);
    while (!id.empty() && id.front() == '/')
        id.remove_prefix(1);
    while (!id.empty() && id.back() == '/')
        id.remove_suffix(1);
    if (auto const v = id.find_last_of("vV"); v != std::string_view::npos && v + 1 < id.size()) {
        auto const digits = id.substr(v + 1);
        if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            id = id.substr(0, v);
    }
    return text::unicode_lower(discover_strip_trailing_punctuation(id));
}

std::string doi_match_form(std::string_view text)
{
    return text::unicode_lower(discover_strip_trailing_punctuation(trim_unicode_white_space(text)));
}

LibraryMatchKeys library_match_keys(std::vector<db::PaperMatchRow> const& papers)
{
    LibraryMatchKeys keys;
    keys.arxiv_ids.reserve(papers.size());
    keys.dois.reserve(papers.size());
    keys.titles.reserve(papers.size());
    for (auto const& paper : papers) {
        if (paper.arxiv_id && !paper.arxiv_id->empty())
            discover_add_arxiv_key(keys, *paper.arxiv_id);
        if (paper.doi && !paper.doi->empty())
            discover_add_doi_key(keys, *paper.doi);
        // Folder ids of imported papers carry the identifier they came by,
        // with an old-style arXiv id's "/" written as "_".
        std::string_view const id = paper.id;
        if (id.size() > 5 && id.starts_with("arxiv:")) {
            std::string rest(id.substr(6));
            std::replace(rest.begin(), rest.end(), '_', '/');
            discover_add_arxiv_key(keys, rest);
        } else if (id.size() > 3 && id.starts_with("doi:")) {
            discover_add_doi_key(keys, id.substr(4));
        }
        if (paper.title && !paper.title->empty()) {
            if (auto form = discover_title_match_form(*paper.title))
                keys.titles.insert(std::move(*form));
        }
    }
    return keys;
}

LibraryMatchKeys load_library_match_keys(std::filesystem::path const& root)
{
    auto index = db::open_index_db(root);
    if (!index)
        return {};
    auto papers = db::list_papers_for_matching(**index);
    if (!papers)
        return {};
    return library_match_keys(*papers);
}

bool is_in_library(LibraryMatchKeys const& keys, SearchHit const& hit)
{
    if (hit.arxiv_id && !hit.arxiv_id->empty() && keys.arxiv_ids.contains(normalize_arxiv_id(*hit.arxiv_id)))
        return true;
    if (hit.doi && !hit.doi->empty() && keys.dois.contains(doi_match_form(*hit.doi)))
        return true;
    // A patent shares its title with its family and with unrelated filings.
    if (hit.patent)
        return false;
    auto const title = discover_title_match_form(hit.title);
    return title && keys.titles.contains(*title);
}

void mark_library_papers(LibraryMatchKeys const& keys, DiscoverResponse& response)
{
    response.known_count = 0;
    for (auto& paper : response.papers) {
        paper.in_library = is_in_library(keys, paper.hit);
        if (paper.in_library)
            ++response.known_count;
    }
    std::stable_partition(response.papers.begin(), response.papers.end(),
        [](DiscoverHit const& paper) { return !paper.in_library; });
}

std::string discover_task_label(std::size_t queries, std::size_t sources)
{
    return "Discovering papers (" + std::to_string(queries) + (queries == 1 ? " query" : " queries") + ", "
        + std::to_string(sources) + (sources == 1 ? " source" : " sources") + ")";
}

std::vector<DiscoverPair> discover_pairs(std::vector<std::string> const& queries,
    std::vector<DiscoverSource> const& sources)
{
    std::vector<DiscoverPair> pairs;
    pairs.reserve(queries.size() * sources.size());
    for (std::size_t q = 0; q < queries.size(); ++q) {
        for (auto const source : sources) {
            // alphaXiv's search is one costly tool call: the first query only.
            if (source == DiscoverSource::Alphaxiv && q != 0)
                continue;
            pairs.push_back({ q, queries[q], source });
        }
    }
    return pairs;
}

namespace {

// Everything the pairs of one call share. It lives as long as the last pair
// holding it, which the call waits for.
struct DiscoverFanOutState {
    DiscoverFanOutState(rt::Runtime& runtime, std::vector<DiscoverPair> const& pairs, unsigned concurrency,
        DiscoverFanOutHooks hooks)
        : runtime(runtime)
        , pairs(pairs)
        , hooks(std::move(hooks))
        , permits(concurrency)
        , runs(pairs.size())
    {
    }

    rt::Runtime& runtime;
    std::vector<DiscoverPair> const& pairs;
    DiscoverFanOutHooks const hooks;
    rt::Permits permits;
    // Each slot written by its own pair only, read after every pair ended.
    std::vector<std::optional<DiscoverSourceRun>> runs;

    // Counted and reported under one lock, so the counts arrive in order and
    // the last one reaches the total.
    std::mutex progress_mutex;
    std::uint64_t completed = 0;

    std::mutex ended_mutex;
    std::condition_variable ended_changed;
    std::size_t ended = 0;

    bool cancelled() const { return hooks.cancelled && hooks.cancelled(); }
};

// One pair's way through the fan-out. However it ends, also when the runtime
// drops one of its steps unrun, its permit goes back and the call learns
// that it ended exactly once: the destructor sees to both.
class DiscoverPairTicket {
public:
    DiscoverPairTicket(std::shared_ptr<DiscoverFanOutState> state, std::size_t index)
        : m_state(std::move(state))
        , m_index(index)
    {
    }
    DiscoverPairTicket(DiscoverPairTicket&&) = default;
    DiscoverPairTicket& operator=(DiscoverPairTicket&&) = delete;
    ~DiscoverPairTicket()
    {
        if (!m_state)
            return;
        release_permit();
        {
            std::lock_guard const lock(m_state->ended_mutex);
            ++m_state->ended;
        }
        m_state->ended_changed.notify_all();
    }

    DiscoverFanOutState& state() const { return *m_state; }
    DiscoverPair const& pair() const { return m_state->pairs[m_index]; }
    std::size_t index() const { return m_index; }
    void hold_permit() { m_holds_permit = true; }
    void release_permit()
    {
        if (std::exchange(m_holds_permit, false))
            m_state->permits.release();
    }

private:
    std::shared_ptr<DiscoverFanOutState> m_state;
    std::size_t m_index;
    bool m_holds_permit = false;
};

void discover_run_search(DiscoverPairTicket ticket)
{
    auto& state = ticket.state();
    if (state.cancelled())
        return;
    auto const& pair = ticket.pair();
    std::optional<DiscoverSourceRun> run;
    try {
        auto hits = state.hooks.search(pair);
        run.emplace();
        run->query = pair.query;
        run->source = pair.source;
        if (hits)
            run->hits = std::move(*hits);
        else
            run->error = std::move(hits).error();
    } catch (std::exception const& error) {
        log::warn(kDiscoverLogTarget, "a discovery search failed unexpectedly",
            { { "source", discover_source_name(pair.source) }, { "error", error.what() } });
        run.reset();
    }
    ticket.release_permit();
    {
        std::lock_guard const lock(state.progress_mutex);
        ++state.completed;
        if (state.hooks.progress)
            state.hooks.progress(state.completed, state.pairs.size());
    }
    state.runs[ticket.index()] = std::move(run);
}

// Takes the pair's turn at its source's pace first, so that a pair waiting
// for its turn holds no permit another source could use; then waits for a
// permit without holding a thread.
void discover_start_pair(DiscoverPairTicket ticket)
{
    auto& state = ticket.state();
    if (state.cancelled())
        return;
    if (state.hooks.before_permit)
        state.hooks.before_permit(ticket.pair());
    auto& permits = state.permits;
    permits.acquire([ticket = std::move(ticket)]() mutable {
        ticket.hold_permit();
        auto& state = ticket.state();
        if (state.cancelled()) {
            // Dropped on a worker, not here: handing the permit on from
            // inside this grant would nest one call per skipped pair.
            state.runtime.spawn([ticket = std::move(ticket)] {});
            return;
        }
        state.runtime.spawn_blocking(
            [ticket = std::move(ticket)]() mutable { discover_run_search(std::move(ticket)); });
    });
}

} // namespace

std::vector<DiscoverSourceRun> discover_fan_out(rt::Runtime& runtime, std::vector<DiscoverPair> const& pairs,
    std::uint32_t concurrency, DiscoverFanOutHooks hooks)
{
    auto const permits = std::clamp<std::uint32_t>(concurrency, 1, kDiscoverMaxConcurrency);
    auto state = std::make_shared<DiscoverFanOutState>(runtime, pairs, permits, std::move(hooks));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        runtime.spawn_blocking([ticket = DiscoverPairTicket(state, i)]() mutable {
            discover_start_pair(std::move(ticket));
        });
    }
    {
        // Every pair ends: a skipped one at once, a running one within its
        // search's own time-outs.
        std::unique_lock lock(state->ended_mutex);
        state->ended_changed.wait(lock, [&] { return state->ended == pairs.size(); });
    }
    std::vector<DiscoverSourceRun> runs;
    runs.reserve(pairs.size());
    for (auto& run : state->runs) {
        if (run)
            runs.push_back(std::move(*run));
    }
    return runs;
}

} // namespace quorval::discovery

namespace quorval::json {

Json Encoder<discovery::DiscoverSource>::encode(discovery::DiscoverSource source)
{
    return Json(discovery::discover_source_name(source));
}

} // namespace quorval::json
