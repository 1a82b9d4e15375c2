// The `.bib` reader on a generated database of 2,000 entries in the shapes
// reference managers and publishers export (conference papers with a venue
// macro and a month, journal articles in quotes with `#` joins, arXiv
// preprints with eprint fields, books with von and Jr names and braced
// corporate authors, multi-line abstracts): the parse alone, the parse with
// every entry turned into its record (names split), and the whole collection
// over a project folder holding that file and a `.tex` file citing half of
// it. The aim is at most 50 ms for the reader.
#include <benchmark/benchmark.h>

#include "latex/bib_collect.h"
#include "latex/bibtex_parser.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace quorval;

namespace {

// The index modulo 4 picks the shape, so 2,000 entries hold 500 of each. Keys combine a prefix for
// the shape with the index, which keeps them unique and lets the collection benchmark below
// rebuild them for its citations.
std::string bib_bench_database(int entries)
{
    // The two string macros come before the entries that use them, since BibTeX resolves macros in
    // reading order. The comment, macros and preamble are not entries: the parse check below
    // expects exactly the generated count.
    std::string text = "% Generated for the reader's benchmark.\n"
                       "@string{ icml = {International Conference on Machine Learning} }\n"
                       "@string{ jmlr = \"Journal of Machine Learning Research\" }\n"
                       "@preamble{ \"\\newcommand{\\noopsort}[1]{}\" }\n\n";
    for (int i = 0; i < entries; ++i) {
        std::string const n = std::to_string(i);
        std::string const year = std::to_string(1990 + i % 35);
        switch (i % 4) {
        case 0:
            // The venue joins a quoted string to a macro, the year is a bare number, and jul is a
            // macro this text never defines, as BibTeX styles normally supply it.
            text += "@InProceedings{author" + n + "conf,\n"
                    "  author    = {Author" + n + ", Alma and Writer, Bert B. and Scholar, Cleo and van der Berg, Jan},\n"
                    "  title     = {Learning to Generate Reference Number " + n + " with {Attention}},\n"
                    "  booktitle = \"Proceedings of the \" # icml,\n"
                    "  pages     = {" + std::to_string(100 + i) + "--" + std::to_string(110 + i) + "},\n"
                    "  year      = " + year + ",\n"
                    "  month     = jul,\n"
                    "  publisher = {PMLR},\n"
                    "  url       = {https://proceedings.example.org/v" + n + "/author" + n + ".html},\n"
                    "}\n\n";
            break;
        case 1:
            // The journal is a bare macro with no join. The abstract runs over three lines and
            // nests braces inside its math, so its value ends at the matching brace, not at the
            // first closing one.
            text += "@article{scholar" + n + ",\n"
                    "  author  = \"Cleo Scholar and Bert Writer and Jean de La Fontaine\",\n"
                    "  title   = \"On the {B}ayesian Treatment of Model " + n + "\",\n"
                    "  journal = jmlr,\n"
                    "  volume  = {" + std::to_string(i % 90) + "},\n"
                    "  number  = {" + std::to_string(i % 12) + "},\n"
                    "  pages   = {" + std::to_string(1000 + i) + "--" + std::to_string(1020 + i) + "},\n"
                    "  year    = {" + year + "},\n"
                    "  doi     = {10.1000/jmlr." + n + "},\n"
                    "  abstract = {We study model " + n + " in depth.\n"
                    "              Its behaviour on $O(n^{2})$ inputs is\n"
                    "              characterised completely.},\n"
                    "}\n\n";
            break;
        case 2:
            // The names cover the three-part "last, Jr, first" form, an accent in braces, a
            // lower-case particle after the comma and the closing "and others". Entry 2 gets
            // eprint 2002.10002.
            text += "@misc{preprint" + n + ",\n"
                    "  title         = {{Preprint} Number " + n + ": A Study},\n"
                    "  author        = {Ford, Jr., Henry and Vall{\\'e}e Poussin, Charles de la and others},\n"
                    "  year          = {" + year + "},\n"
                    "  eprint        = {" + std::to_string(2000 + i % 24) + "." + std::to_string(10000 + i) + "},\n"
                    "  archivePrefix = {arXiv},\n"
                    "  primaryClass  = {cs.LG},\n"
                    "}\n\n";
            break;
        default:
            // The first author holds both "and" and a comma inside braces, so names may be split
            // only outside braces. The year comes solely from a full date and the arXiv number
            // solely from the note: entry 3 has 1993-05-01 and 2003.20003.
            text += "@Book{book" + n + ",\n"
                    "  author    = {{Barnes and Noble, Inc.} and Ludwig van Beethoven},\n"
                    "  title     = {The Book of Things, Volume " + n + "},\n"
                    "  publisher = {Example Press},\n"
                    "  date      = {" + year + "-05-01},\n"
                    "  note      = {arXiv:" + std::to_string(2000 + i % 24) + "." + std::to_string(20000 + i) + "},\n"
                    "}\n\n";
            break;
        }
    }
    return text;
}

// Generated on the first call and then shared by the benchmarks here. Each calls it before its
// timed loop, so generation stays out of the figures.
std::string const& bib_bench_text()
{
    static std::string const text = bib_bench_database(2000);
    return text;
}

// Times the parse alone; the difference from the next benchmark is roughly the cost of turning
// entries into records.
void bibtex_parse_2000_entries(benchmark::State& state)
{
    auto const& text = bib_bench_text();
    for (auto _ : state) {
        auto db = latex::parse_bibtex(text);
        if (!db || db->entries.size() != 2000)
            state.SkipWithError("the generated database did not parse");
        benchmark::DoNotOptimize(db);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(bibtex_parse_2000_entries)->Unit(benchmark::kMillisecond);

void bib_reader_2000_entries(benchmark::State& state)
{
    auto const& text = bib_bench_text();
    for (auto _ : state) {
        auto db = latex::parse_bibtex(text);
        std::vector<records::BibEntry> entries;
        // Sized up front so that regrowing the vector does not add to the measured time.
        entries.reserve(db->entries.size());
        for (auto const& entry : db->entries)
            entries.push_back(latex::bib_entry_from_bibtex(entry));
        // The parsed database and the records are both destroyed within the iteration, so freeing
        // them is part of the time.
        benchmark::DoNotOptimize(entries);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(bib_reader_2000_entries)->Unit(benchmark::kMillisecond);

void bib_collection_2000_entries(benchmark::State& state)
{
    namespace fs = std::filesystem;
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, which
    // afterwards holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / "bib-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    fs::path const folder = pattern;
    // The temporary stream closes at the end of the statement, so the file is completely written
    // before the loop reads it. The same holds for the .tex file below.
    std::ofstream(folder / "refs.bib") << bib_bench_text();
    std::string tex = "\\documentclass{article}\n\\begin{document}\n";
    // Only indexes divisible by 4 name real entries: 0 cites author0conf and preprint2, which
    // exist, while 2 cites author2conf and preprint4, which do not. The 500 matching lines cite
    // two entries each, which makes 1,000 of the 2,000. Changing the step or the shape order above
    // changes that share.
    for (int i = 0; i < 2000; i += 2)
        tex += "As shown before~\\citep[p.~2]{author" + std::to_string(i) + "conf, preprint" + std::to_string(i + 2) + "}. % note\n";
    tex += "\\end{document}\n";
    std::ofstream(folder / "main.tex") << tex;
    // Each iteration reads the folder anew, so file access is timed together with the parsing.
    for (auto _ : state) {
        auto collection = latex::read_bib_files(folder);
        benchmark::DoNotOptimize(collection);
    }
    // The error-code overload keeps a failed clean-up from throwing out of the benchmark.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}
BENCHMARK(bib_collection_2000_entries)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
