// The notes search: ranking, titles and snippets on notes in memory, and the
// search over a universe's notes folder with its scope, limits and file cap.
#include "graph/notes_search.h"

#include "base/process_runner.h"
#include "graph/notes_scan.h"

#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <map>
#include <sstream>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quorval::graph;
using quorval::Json;
namespace fs = std::filesystem;

// Scores in the table are written as sums. Each occurrence in the raw text adds 1, a term in the
// file name 3, in the rest of the path 2, in a heading 3, and a note that has all the terms gets
// one more point per term. "## Alpha Title ##" thus gives 3 + 1 + 1 for one term, and "beta and
// alpha" 2 + 2 for two. A term in both folder and file name earns only the 3, and terms that
// differ only in casing are one term.
struct RankCase {
    char const* name;
    char const* query;
    char const* path;
    std::string text;
    std::int64_t score; // -1: no hit
    // Taken from the first line that is not blank, without heading marks but with inline markup
    // kept, and cut at 120 characters. An empty note is titled by its file name without the
    // extension.
    std::string title;
    // Made from the text after markup is stripped and lines are joined. The window starts 120
    // characters before the first hit, or at the beginning if there are fewer, and is at most 240
    // long, with an ellipsis on each side where text was cut. A hit at 121 starts it at 1: 119
    // x's, " alpha " with its two spaces (7) and 114 y's make 240.
    std::string snippet;
};

TEST(RankNoteSearchHits, ScoresTitlesAndSnippetsAsTheWindowShowsThem)
{
    // Counting and display use different text. The front matter row scores both occurrences of the
    // term, yet its snippet shows just the body. In "first of the terms" the window is set by
    // alpha, which comes earlier in the text, and not by beta, which comes earlier in the query.
    RankCase const cases[] = {
        { "name only", "alpha", "alpha.md", "Nothing here.\nSecond line.", 3 + 1, "Nothing here.",
            "Nothing here. Second line." },
        { "folder in the path", "alpha", "alpha/notes.md", "plain text", 2 + 1, "plain text", "plain text" },
        { "five occurrences", "alpha", "x.md", "alpha alpha ALPHA alpha Alpha", 5 + 1, "alpha alpha ALPHA alpha Alpha",
            "alpha alpha ALPHA alpha Alpha" },
        { "one of two terms", "alpha beta", "x.md", "alpha", 1, "alpha", "alpha" },
        { "both terms", "alpha beta", "x.md", "beta and alpha", 2 + 2, "beta and alpha", "beta and alpha" },
        { "name beats path", "alpha", "alpha/alpha.md", "none", 3 + 1, "none", "none" },
        { "one term in three casings", "Alpha ALPHA alpha", "x.md", "alpha", 1 + 1, "alpha", "alpha" },
        { "no match", "alpha", "x.md", "beta", -1, "", "" },
        { "front matter", "alpha", "fm.md", "---\ntitle: Alpha\n---\nBody about alpha.", 2 + 1, "---",
            "Body about alpha." },
        { "hash without space", "alpha", "n.md", "\n  \n#Alpha notes\ntext", 1 + 1, "#Alpha notes",
            "#Alpha notes text" },
        { "heading", "alpha", "z.md", "## Alpha Title ##\r\nrest", 3 + 1 + 1, "Alpha Title ##", "Alpha Title ## rest" },
        { "seven hashes", "alpha", "s.md", "####### alpha", 1 + 1, "####### alpha", "####### alpha" },
        { "empty note", "empty", "empty.md", "", 3 + 1, "empty", "" },
        { "inline markup", "alpha", "m.md",
            "> - [x] **Bold** [link](http://x.org) ![img](a.png) [[Page|Alias]] <b>x</b> <https://a.b/c> "
            "snake_case _em_ \\* ~~del~~ a~b [open alpha",
            1 + 1,
            "> - [x] **Bold** [link](http://x.org) ![img](a.png) [[Page|Alias]] <b>x</b> <https://a.b/c> snake_case "
            "_em_ \\* ~~del~~ a",
            "Bold link img Alias x https://a.b/c snake_case em * del a~b [open alpha" },
        { "blocks", "alpha", "b.md", "# Title\n```\ncode alpha\n```\n| a | b |\n|---|:-:|\n***\n- - -\n1. first\n12) second\n"
            "1234567890. ten",
            1 + 1, "Title", "Title code alpha a b first second 1234567890. ten" },
        { "hit at 100 of 150", "alpha", "w.md", std::string(99, 'x') + " alpha" + std::string(45, 'y'), 1 + 1,
            std::string(99, 'x') + " alpha" + std::string(15, 'y'), std::string(99, 'x') + " alpha" + std::string(45, 'y') },
        { "hit at 121 of 1000", "alpha", "w.md", std::string(120, 'x') + " alpha " + std::string(873, 'y'), 1 + 1,
            std::string(120, 'x'), "\u2026" + std::string(119, 'x') + " alpha " + std::string(114, 'y') + "\u2026" },
        { "first of the terms", "beta alpha", "w.md", std::string(200, 'x') + " alpha " + std::string(200, 'y') + " beta",
            1 + 1 + 2, std::string(120, 'x'), "\u2026" + std::string(119, 'x') + " alpha " + std::string(114, 'y') + "\u2026" },
        { "long title", "alpha", "t.md", "# " + std::string(130, 'T') + "\nalpha", 1 + 1, std::string(120, 'T'),
            "\u2026" + std::string(119, 'T') + " alpha" },
        { "non-ASCII case", "ÉTÉ", "é.md", "Un été à Paris", 1 + 1, "Un été à Paris", "Un été à Paris" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const hits = rank_note_search_hits({ NoteFile { c.path, std::string("/u/notes/") + c.path, c.text } },
            c.query, 8);
        // A row without a hit ends here, because the checks below read the first element.
        if (c.score < 0) {
            EXPECT_TRUE(hits.empty());
            continue;
        }
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].score, c.score);
        EXPECT_EQ(hits[0].title, c.title);
        EXPECT_EQ(hits[0].snippet, c.snippet);
        EXPECT_EQ(hits[0].path, c.path);
    }
}

TEST(RankNoteSearchHits, SortsByScoreKeepingTheOrderOfEqualScoresAndCutsAtTheLimit)
{
    // The notes with equal scores are given as c, a, e, which is not alphabetical, so a sort that
    // broke ties by path would fail. b.md scores 3 + 1, the others that match 1 + 1, and d.md is
    // no hit.
    std::vector<NoteFile> const notes = {
        { "c.md", "/n/c.md", "alpha" },
        { "b.md", "/n/b.md", "alpha alpha alpha" },
        { "a.md", "/n/a.md", "alpha" },
        { "d.md", "/n/d.md", "beta" },
        { "e.md", "/n/e.md", "alpha" },
    };
    auto paths = [](std::vector<NoteSearchHit> const& hits) {
        std::vector<std::string> out;
        for (auto const& hit : hits)
            out.push_back(hit.path);
        return out;
    };
    EXPECT_EQ(paths(rank_note_search_hits(notes, "alpha", 8)), (std::vector<std::string> { "b.md", "c.md", "a.md", "e.md" }));
    EXPECT_EQ(paths(rank_note_search_hits(notes, "alpha", 2)), (std::vector<std::string> { "b.md", "c.md" }));
    // A query of white space has no terms, and that must mean no hits and not a match on every
    // note.
    EXPECT_TRUE(rank_note_search_hits(notes, " \t", 8).empty());
}

// A query of pasted text must not hold the worker: only the first distinct
// terms count, and the answer is the one of the query cut to them.
TEST(RankNoteSearchHits, CountsOnlyTheFirstDistinctTermsOfAHugeQuery)
{
    // Terms of one width, so that none is found inside another.
    auto term = [](std::size_t i) {
        auto digits = std::to_string(i);
        // Pads to five digits, so term(7) is "w00007". The subtraction is unsigned: an index of
        // 100,000 or more would wrap to a huge padding length, so callers stay below that.
        return "w" + std::string(5 - digits.size(), '0') + digits;
    };
    auto terms = [&](std::size_t from, std::size_t to) {
        std::string query;
        for (auto i = from; i < to; ++i)
            query += term(i) + " ";
        return query;
    };
    // Makes the notes long enough for the cost of scanning them to show, and holds no "w", so it
    // adds no occurrence of any term.
    std::string const filler(4000, 'x');
    // The indices 63 and 64 are the last counted term and the first ignored one, so this data
    // assumes a cap of 64. A change of kNotesSearchTermCap has to be carried over to them.
    std::vector<NoteFile> const notes = {
        { "first.md", "/n/first.md", filler + " " + term(0) + " " + term(1) },
        { "last-counted.md", "/n/last-counted.md", filler + " " + term(63) + " " + term(63) },
        { "all.md", "/n/all.md", terms(0, kNotesSearchTermCap) },
        { "first-ignored.md", "/n/first-ignored.md", filler + " " + term(64) },
        { "far.md", "/n/far.md", filler + " " + term(99'999) },
    };
    // The words alternate in casing and in the separator after them, so all 100,000 must fold into
    // one term before the cap is applied.
    std::string repeated;
    for (int i = 0; i < 100'000; ++i)
        repeated += i % 2 ? "W00063 " : "w00063\t";
    // same_as is a short query holding just the terms that should count; both queries must give
    // equal hits, scores and snippets included.
    struct Case {
        char const* name;
        std::string query;
        std::string same_as;
    };
    Case const cases[] = {
        { "100,000 distinct terms", terms(0, 100'000), terms(0, kNotesSearchTermCap) },
        // Repeats are no new terms: the word after them still counts.
        { "one term repeated", repeated + term(1), term(63) + " " + term(1) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const started = std::chrono::steady_clock::now();
        auto const hits = rank_note_search_hits(notes, c.query, 30);
        // The bound is loose on purpose of scale: it catches work that grows with the number of
        // query words times the length of the notes, not small differences in speed.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(hits, rank_note_search_hits(notes, c.same_as, 30));
    }

    auto const hits = rank_note_search_hits(notes, terms(0, 100'000), 30);
    std::vector<std::string> paths;
    for (auto const& hit : hits)
        paths.push_back(hit.path);
    // all.md holds 64 terms once and gets 64 more for having them all, 128 in total. first.md and
    // last-counted.md have two occurrences each and no bonus, so they keep their input order. The
    // notes that hold only ignored terms are absent.
    EXPECT_EQ(paths, (std::vector<std::string> { "all.md", "first.md", "last-counted.md" }));
    // An EXPECT would let the test run on and read the first element of an empty vector.
    ASSERT_FALSE(hits.empty());
    // Every counted term once, and the bonus for matching all of them.
    EXPECT_EQ(hits[0].score, 2 * static_cast<std::int64_t>(kNotesSearchTermCap));
}

// The automaton counts as repeated find() does: a term's own occurrences do
// not overlap, while different terms may share bytes or end together.
TEST(TermCounter, CountsEachTermAsRepeatedFindDoes)
{
    struct Case {
        char const* name;
        std::vector<std::string> terms;
        std::string text;
        // One count per term, in the order of the terms.
        std::vector<std::size_t> want;
    };
    std::string many_terms_text;
    std::vector<std::string> many_terms;
    for (int i = 0; i < 700; ++i) {
        // The closing "x" keeps "term7" from being found at the start of "term70", so no term lies
        // inside another and each count is exactly 1.
        many_terms.push_back("term" + std::to_string(i) + "x");
        many_terms_text += many_terms.back() + " ";
    }
    // Repeats one term at the very end of the text, with no space after it, so a match that
    // completes on the last byte is covered too.
    many_terms_text += "term7x";
    std::vector<std::size_t> many_want(700, 1);
    many_want[7] = 2;
    // In "aaaaa" the term "aa" is found at 0 and 2, and the single "a" left over is no match;
    // counting overlaps would give 4. In "ushers hehe", "he" is found at 2, 7 and 9 even though
    // the first lies inside both "she" and "hers", because only a term's own occurrences exclude
    // each other.
    Case const cases[] = {
        { "overlapping repeats", { "aa" }, "aaaaa", { 2 } },
        { "self overlap", { "aba" }, "ababababa", { 2 } },
        { "one inside another", { "trans", "transformer", "former" }, "transformers transform formerly",
            { 2, 1, 2 } },
        { "suffix of another", { "she", "he", "hers" }, "ushers hehe", { 1, 3, 1 } },
        { "shared prefix", { "ab", "abc", "abcd" }, "abcd abc ab a", { 3, 2, 1 } },
        { "nothing", { "zeta" }, "alpha beta", { 0 } },
        { "empty text", { "a", "b" }, "", { 0, 0 } },
        { "multi-byte", { "été", "t" }, "un été, l'été", { 2, 2 } },
        { "past the table's states", many_terms, many_terms_text, many_want },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts empty, so count() has to size it to the number of terms and write zeros for those
        // not found.
        std::vector<std::size_t> counts;
        TermCounter(c.terms).count(c.text, counts);
        EXPECT_EQ(counts, c.want);
    }
}

// Byte-identical answers, the note cache in between: a file rewritten with
// the same size and given back its modification time must still be read
// again, as must one replaced by another file.
TEST(NotesSearchCache, ReadsANoteAgainWhenItChangesBehindAnUnchangedSizeAndTime)
{
    quorval::test::TempFolder temp;
    auto const note = temp / "notes/a.md";
    auto const other = temp / "notes/b.md";
    quorval::test::write_text(note, "alpha words");
    quorval::test::write_text(other, "gamma words");
    // A note is kept only once its file has settled: the cache's clock
    // stands an hour past the writes.
    auto const clock = std::make_shared<rt::ManualClock>(std::chrono::system_clock::now() + std::chrono::hours(1));
    NoteTextCache cache(clock);
    // Each call goes through the same cache, so what one search stored is there for the next.
    auto const hits = [&](char const* query) {
        auto const result = notes_search_for_tools(temp.path().string(), query, 8, &cache);
        // The lambda returns a value, which rules out the ASSERT macros, since they leave with a
        // bare return. The value_or below keeps a failed search from being dereferenced.
        EXPECT_TRUE(result.has_value());
        std::vector<std::string> paths;
        for (auto const& hit : result.value_or(NotesSearchResult {}).hits)
            paths.push_back(hit.path);
        return paths;
    };
    EXPECT_EQ(hits("alpha"), std::vector<std::string> { "a.md" });
    EXPECT_EQ(hits("alpha"), std::vector<std::string> { "a.md" }); // From the cache now.

    // Read before the rewrite and put back after it. Both texts are 11 bytes long, so size and
    // modification time end up as they were, and a cache that compared just those two would still
    // answer with "alpha words".
    auto const modified = fs::last_write_time(note);
    quorval::test::write_text(note, "bravo words");
    fs::last_write_time(note, modified);
    EXPECT_EQ(hits("bravo"), std::vector<std::string> { "a.md" });
    EXPECT_TRUE(hits("alpha").empty());

    // Written outside the notes folder so that no search picks it up before the rename.
    auto const replacement = temp / "replacement.md";
    quorval::test::write_text(replacement, "delta words");
    // The time has to be copied before the rename, which removes the old b.md. The new file then
    // has the same name, size and modification time but is a different file.
    fs::last_write_time(replacement, fs::last_write_time(other));
    fs::rename(replacement, other);
    EXPECT_EQ(hits("delta"), std::vector<std::string> { "b.md" });
    EXPECT_TRUE(hits("gamma").empty());
}

// ripgrep counting each term caseless in the same files is the peer: every
// note's score is its occurrences plus the bonus for matching all terms,
// since no term is in a name or heading.
TEST(NotesSearchPeer, CountsWhatRipgrepCountsOnGeneratedNotes)
{
    quorval::ProcessRequest version;
    version.argv = { "rg", "--version" };
    // The version is asked for only to learn whether rg can be run at all; without it the test is
    // skipped and does not fail.
    if (auto const ran = quorval::run_process(version); !ran || ran->exit_code != 0)
        GTEST_SKIP() << "rg is not installed (Debian package ripgrep, installed by scripts/install-deps)";
    // The mix is chosen for trouble: several casings, accented letters in both cases, words inside
    // other words, markup around words and line breaks as words of their own.
    static char const* const kWords[] = { "Transformer", "transformers", "trans", "former", "Attention", "attention",
        "ATTENTION", "café", "Café", "CAFÉ", "naïve", "NAÏVE", "über", "Über", "model", "layer", "the", "of", "a",
        "gradient", "aa", "aaa", "[[Attention]]", "**trans**", "`former`", "—", "“quoted”", "\t", "\n", "\n\n" };
    // Some terms lie inside others or inside longer words: "trans" and "former" in "transformer",
    // "ten" in "attention", "aa" in "aaa". Each must still be counted by itself.
    std::vector<std::string> const terms = { "attention", "transformer", "trans", "former", "café", "naïve",
        "über", "aa", "ten" };
    std::string query;
    // One accented term goes into the query in capitals while rg gets it in lower case, so the
    // folding of the query beyond ASCII is tested as well.
    for (auto const& term : terms)
        query += (query.empty() ? "" : " ") + (term == "café" ? std::string("CAFÉ") : term);

    quorval::test::TempFolder temp;
    constexpr int kFolders = 4;
    // Must not exceed 30, the most hits one search returns. Each folder is searched by itself
    // below, and a matching note cut off by the limit would be compared as score 0.
    constexpr int kPerFolder = 30;
    std::uint32_t seed = 12345;
    auto const next = [&] {
        // A fixed seed gives the same notes on every run. The product wraps modulo 2^32, and the
        // upper half is returned because the low bits of such a generator repeat after short
        // periods.
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (int f = 0; f < kFolders; ++f) {
        for (int n = 0; n < kPerFolder; ++n) {
            std::string text = n % 3 == 0 ? "---\ntags: [x]\n---\n" : "";
            text += "# Note " + std::to_string(n) + "\n\n";
            auto const words = 50 + next() % 400;
            for (unsigned w = 0; w < words; ++w) {
                text += kWords[next() % std::size(kWords)];
                // About one word in five is followed directly by the next, which creates matches
                // across word boundaries, such as "trans" and "former" joined into "transformer".
                text += next() % 5 == 0 ? "" : " ";
            }
            quorval::test::write_text(temp / "notes" / ("f" + std::to_string(f)) / ("n" + std::to_string(n) + ".md"),
                text);
        }
    }

    // path -> count of each term, as ripgrep counts them.
    std::map<std::string, std::vector<std::int64_t>> counts;
    // One run per term, since with several patterns rg would report a single combined count per
    // file.
    for (std::size_t t = 0; t < terms.size(); ++t) {
        quorval::ProcessRequest request;
        // The terms are taken literally, and --no-config keeps a user's own rg settings from
        // changing the counts. The folder is passed in full, so the printed paths can be matched
        // with abs_path later.
        request.argv = { "rg", "--count-matches", "--ignore-case", "--fixed-strings", "--no-config", "--with-filename",
            "-e", terms[t], (temp / "notes").string() };
        auto const ran = quorval::run_process(request);
        ASSERT_TRUE(ran.has_value());
        // rg exits with 1 when nothing matched, which is a valid answer here; higher codes are
        // errors.
        ASSERT_LE(ran->exit_code, 1) << ran->err;
        std::istringstream lines(ran->out);
        for (std::string line; std::getline(lines, line);) {
            // The count follows the last colon, so a colon inside the path does no harm.
            auto const colon = line.rfind(':');
            ASSERT_NE(colon, std::string::npos) << line;
            auto& row = counts[line.substr(0, colon)];
            // rg prints no line for a file without a match. Resizing fills the other terms' places
            // with zero until their own run sets them.
            row.resize(terms.size());
            row[t] = std::stoll(line.substr(colon + 1));
        }
    }
    std::size_t compared = 0;
    for (int f = 0; f < kFolders; ++f) {
        auto const scope = temp / "notes" / ("f" + std::to_string(f));
        auto const result = notes_search(NotesSearchArgs {
            .root_path = temp.path().string(), .query = query, .limit = 30, .scope_path = scope.string() });
        ASSERT_TRUE(result.has_value());
        std::map<std::string, std::int64_t> scores;
        for (auto const& hit : result->hits)
            scores[hit.abs_path] = hit.score;
        for (int n = 0; n < kPerFolder; ++n) {
            auto const path = (scope / ("n" + std::to_string(n) + ".md")).string();
            SCOPED_TRACE(path);
            // A copy, and an empty one for a note that rg never listed; the resize turns that into
            // a row of zeros.
            auto row = counts[path];
            row.resize(terms.size());
            std::int64_t want = 0;
            bool all = true;
            for (auto const count : row) {
                want += count;
                all = all && count > 0;
            }
            // The bonus is one point per term, given only if no count is zero. Counts of 3, 2 and
            // seven times 1 add up to 12, and with nine terms the score is 21; with one of them at
            // 0 it would be 11.
            want += all ? static_cast<std::int64_t>(terms.size()) : 0;
            // A note without any match is no hit, so its absence stands for a score of 0.
            EXPECT_EQ(scores.contains(path) ? scores[path] : 0, want);
            ++compared;
        }
    }
    // Guards against the loops having compared fewer notes than were written.
    EXPECT_EQ(compared, static_cast<std::size_t>(kFolders * kPerFolder));
}

TEST(NotesSearchPaths, ComparesWholeComponents)
{
    quorval::test::TempFolder temp;
    auto const notes = temp / "notes";
    fs::create_directories(notes / "sub");
    fs::create_directories(temp / "notes-old");
    // The link lies outside the notes folder and points into it, so comparing the text of the
    // paths would give the wrong answer.
    fs::create_directory_symlink(notes / "sub", temp / "sub-link");
    struct Case {
        fs::path scope;
        bool inside;
    };
    Case const cases[] = {
        { notes, true },
        { notes / "sub", true },
        { notes / "sub" / "..", true },
        { temp / "sub-link", true },     // Canonical: below the notes folder.
        { notes / "not-yet", true },     // Cannot be made canonical: compared as given.
        { temp / "notes-old", false },   // Only the letters match.
        { temp.path(), false },
        { notes / ".." / "notes-old", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.scope.string());
        EXPECT_EQ(path_is_inside(c.scope, notes), c.inside);
    }
    EXPECT_EQ(relative_note_path("/u/notes", "/u/notes/sub/a.md"), "sub/a.md");
    EXPECT_EQ(relative_note_path("/u/notes/", "/u/notes/a.md"), "a.md");
    // A path that is not below the folder comes back unchanged, even though it begins with the
    // same letters.
    EXPECT_EQ(relative_note_path("/u/notes", "/u/notes-old/a.md"), "/u/notes-old/a.md");
}

class NotesSearchOnDisk : public ::testing::Test {
protected:
    // The fixture is built anew for each test, so a test may delete or add notes freely. Of the
    // files under notes, three count as scanned: legacy.md is not UTF-8 and the hidden folder is
    // not walked.
    NotesSearchOnDisk()
    {
        write("a.md", "alpha");
        write("sub/b.md", "alpha beta");
        write("sub/c.md", "alpha");
        write("legacy.md", "alpha caf\xe9");
        write(".hidden/h.md", "alpha");
        // Outside the notes folder, with a name that starts like it, for the scope that must find
        // nothing.
        quorval::test::write_text(temp / "notes-old/x.md", "alpha");
    }
    void write(std::string const& name, std::string const& text) { quorval::test::write_text(notes / name, text); }
    NotesSearchResult search(std::string query, std::optional<fs::path> scope = std::nullopt,
        std::uint32_t limit = kNotesSearchDefaultLimit)
    {
        auto result = notes_search(NotesSearchArgs { .root_path = temp.path().string(),
            .query = std::move(query),
            .limit = limit,
            .scope_path = scope ? std::optional(scope->string()) : std::nullopt });
        // ASSERT cannot be used in a function that returns a value, so a failure is recorded here
        // and an empty result is handed on.
        EXPECT_TRUE(result.has_value());
        return result.value_or(NotesSearchResult {});
    }

    // Has to be declared before notes: members are initialised in the order of declaration, and
    // notes is built from temp.
    quorval::test::TempFolder temp;
    fs::path notes = temp / "notes";
};

TEST_F(NotesSearchOnDisk, SearchesTheNotesFolderOrAScopeInsideIt)
{
    struct Case {
        char const* name;
        char const* query;
        std::optional<fs::path> scope;
        std::uint32_t scanned;
        std::vector<std::string> paths;
    };
    // scanned counts the notes read, not the hits: " beta " reads 3 and finds 1. A scope outside
    // the notes folder and a blank query read nothing, and neither is an error.
    Case const cases[] = {
        { "whole folder", "alpha", std::nullopt, 3, { "a.md", "sub/b.md", "sub/c.md" } },
        { "scope is the folder", "alpha", notes, 3, { "a.md", "sub/b.md", "sub/c.md" } },
        { "scope inside", "alpha", notes / "sub", 2, { "sub/b.md", "sub/c.md" } },
        { "sibling with the same letters", "alpha", temp / "notes-old", 0, {} },
        { "the universe root", "alpha", temp.path(), 0, {} },
        { "blank query", " \t\n", std::nullopt, 0, {} },
        { "trimmed query", "  beta  ", std::nullopt, 3, { "sub/b.md" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const result = search(c.query, c.scope);
        EXPECT_EQ(result.scanned, c.scanned);
        EXPECT_FALSE(result.truncated);
        std::vector<std::string> paths;
        for (auto const& hit : result.hits) {
            paths.push_back(hit.path);
            // Hit paths are relative to the notes folder even when the scope is a folder below it,
            // so "sub/b.md" keeps its "sub/".
            EXPECT_EQ(hit.abs_path, (notes / hit.path).string());
        }
        EXPECT_EQ(paths, c.paths);
    }
    // A universe without a notes folder still gives a result, only an empty one.
    fs::remove_all(notes);
    EXPECT_EQ(search("alpha").scanned, 0u);
}

TEST_F(NotesSearchOnDisk, ClampsTheLimit)
{
    for (int i = 0; i < 40; ++i)
        write("many/" + std::to_string(i) + ".md", "gamma");
    // More notes match than the upper bound allows, so 100 giving 30 shows the clamp and not a
    // lack of hits. At the other end 0 is raised to 1.
    std::pair<std::uint32_t, std::size_t> const cases[] = { { 0, 1 }, { 1, 1 }, { 8, 8 }, { 30, 30 }, { 100, 30 } };
    for (auto const& [limit, want] : cases) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(search("gamma", std::nullopt, limit).hits.size(), want);
    }
    EXPECT_EQ(notes_search_for_tools(temp.path().string(), " gamma ", 0)->hits.size(), 1u);
}

TEST_F(NotesSearchOnDisk, ReadsTheFirst1500NotesInPathOrder)
{
    // The fixture's own notes would count towards the cap and shift which note is left out.
    fs::remove_all(notes);
    // Zero-padded names sort by number; the 1,501st is the one left out.
    for (int i = 0; i <= 1500; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "n%04d.md", i);
        // The folders a/ and b/ split the numbers at 750, so path order and number order agree
        // across both. "zeta" stands only in the last note, beyond the cap, and no note that is
        // read contains it.
        write(i < 750 ? std::string("a/") + name : std::string("b/") + name, i == 1500 ? "zeta" : "eta");
    }
    auto const left_out = search("zeta");
    EXPECT_TRUE(left_out.truncated);
    EXPECT_EQ(left_out.scanned, 1500u);
    EXPECT_TRUE(left_out.hits.empty());
    // The scores are all equal, so the first hit is simply the first note in path order.
    auto const read = search("eta", std::nullopt, 30);
    EXPECT_EQ(read.hits.size(), 30u);
    EXPECT_EQ(read.hits.front().path, "a/n0000.md");
}

TEST(NotesSearchNames, ReadsANoteWhoseFileNameIsNotUtf8AndNamesItAsText)
{
    quorval::test::TempFolder temp;
    // The byte 0xFF never occurs in UTF-8, so the name is not valid text. The test needs a file
    // system that accepts any bytes in names, as those of Linux commonly do.
    quorval::test::write_text(temp / "notes/bad\xff.md", "alpha");
    auto const result = notes_search_for_tools(temp.path().string(), "alpha", 8);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->hits.size(), 1u);
    // The bad byte is replaced by U+FFFD in the reported paths, while the note itself was read by
    // its real name. The reported path is therefore text to show and not the name on disk.
    EXPECT_EQ(result->hits[0].path, "bad\uFFFD.md");
    EXPECT_EQ(result->hits[0].abs_path, (temp / "notes").string() + "/bad\uFFFD.md");
    // The JSON library throws by default when it dumps a string that is not valid UTF-8, which is
    // what the replacement prevents.
    EXPECT_NO_THROW((void)notes_search_result_to_json(*result).dump());

    auto const scanned = scan_notes_for_graph(temp.path().string(), {});
    ASSERT_EQ(scanned.notes.size(), 1u);
    EXPECT_EQ(scanned.notes[0].path, (temp / "notes").string() + "/bad\uFFFD.md");
}

TEST(NotesSearchArgs, ReadsTheObjectAndArrayForms)
{
    struct Case {
        char const* json;
        std::optional<NotesSearchArgs> want; // nullopt: refused
        char const* error = "";
    };
    // The array form goes by position: root, query, limit, scope. A missing limit becomes 8 and a
    // null scope counts as missing, but a null limit is refused. A limit of 0 passes through
    // unchanged, because the clamping belongs to the search and not to the decoding.
    Case const cases[] = {
        { R"({"rootPath": "/u", "query": "q"})", NotesSearchArgs { "/u", "q", 8, std::nullopt } },
        { R"({"rootPath": "/u", "query": "q", "limit": 0, "scopePath": null})", NotesSearchArgs { "/u", "q", 0, std::nullopt } },
        { R"(["/u", "q"])", NotesSearchArgs { "/u", "q", 8, std::nullopt } },
        { R"(["/u", "q", 3, "/u/notes/s"])", NotesSearchArgs { "/u", "q", 3, "/u/notes/s" } },
        { R"({"rootPath": "/u"})", std::nullopt, "missing field `query`" },
        { R"({"rootPath": "/u", "query": "q", "limit": null})", std::nullopt, "invalid type: null, expected u32" },
        { R"({"rootPath": "/u", "query": "q", "limit": -1})", std::nullopt, "invalid value: integer `-1`, expected u32" },
        { R"(["/u"])", std::nullopt, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto const got = decode_notes_search_args(Json::parse(c.json));
        ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error());
        if (got) {
            EXPECT_EQ(*got, *c.want);
        } else if (*c.error) {
            // Reached only by rows that give a message; the row for the short array checks just
            // that it is refused.
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(NotesSearchResultJson, WritesKeysInTheirOrder)
{
    NotesSearchResult const result { .hits = { { "a.md", "/u/notes/a.md", "A", "snip", 4 } }, .scanned = 2, .truncated = true };
    // The dumped text is compared, not the parsed value, because key order is part of the check.
    // "path" before "absPath" is not alphabetical, so a JSON type that sorts its keys would fail.
    EXPECT_EQ(notes_search_result_to_json(result).dump(),
        R"({"hits":[{"path":"a.md","absPath":"/u/notes/a.md","title":"A","snippet":"snip","score":4}],"scanned":2,"truncated":true})");
}

} // namespace
