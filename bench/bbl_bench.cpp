// The `.bbl` reader on a generated bibliography of 2,000 entries in the
// shapes BibTeX's plain and plainnat styles write (conference papers,
// journal articles with `\penalty0` between volume, issue and pages, arXiv
// preprints with addresses and DOIs), and the LaTeX markup stripping on a
// generated 1 MB body of text with font, reference and citation commands,
// escapes, dashes and quotes. The aim is at most 50 ms for each.
#include <benchmark/benchmark.h>

#include "latex/bbl.h"
#include "latex/latex_markup.h"

#include <algorithm>
#include <string>

using namespace quorval;

namespace {

// Builds the text from the index alone, so each run parses the same bytes. The index modulo 3
// picks the shape: 2,000 entries give 667 conference papers, 667 journal articles and 666
// preprints.
std::string bbl_bench_bibliography(int entries)
{
    std::string text = "\\begin{thebibliography}{2000}\n\\providecommand{\\natexlab}[1]{#1}\n"
                       "\\providecommand{\\url}[1]{\\texttt{#1}}\n\n";
    for (int i = 0; i < entries; ++i) {
        std::string const n = std::to_string(i);
        std::string const year = std::to_string(1990 + i % 35);
        // Pads the index to five digits, so 42 gives 2101.00042. The min keeps the unsigned
        // subtraction from wrapping once an index has more than five digits.
        std::string const arxiv = "2101." + std::string(5 - std::min<std::size_t>(5, n.size()), '0') + n;
        // The natbib label carries short authors, year and full authors in one bracket: entry 7
        // gets "Author7 et~al.(1997)Author7, Writer, and Scholar". The key after it is unique per
        // entry.
        text += "\\bibitem[Author" + n + " et~al.(" + year + ")Author" + n + ", Writer, and Scholar]{key" + n + "}\n";
        switch (i % 3) {
        case 0:
            // The line break after "pages" falls inside a sentence, so the page range has to be
            // read across lines. Entry 3 gets 103--113.
            text += "Alma Author" + n + ", Bert Writer, and Cleo Scholar.\n"
                    "\\newblock Learning to generate reference number " + n + " with \\emph{attention}.\n"
                    "\\newblock In \\emph{Proceedings of the International Conference on Things}, pages\n  "
                + std::to_string(100 + i) + "--" + std::to_string(110 + i) + ", " + year + ".\n\n";
            break;
        case 1:
            // Entry 4 reads "4\penalty0 (4):\penalty0 1004--1024", with the control word directly
            // against the volume number and the year on the next line.
            text += "Scholar, C., Writer, B.\n"
                    "\\newblock On the {B}ayesian treatment of {\\em model} number " + n + ".\n"
                    "\\newblock \\emph{Journal of Generated Results}, " + std::to_string(i % 90)
                + "\\penalty0 (" + std::to_string(i % 12) + "):\\penalty0 " + std::to_string(1000 + i) + "--"
                + std::to_string(1020 + i) + ",\n  " + year + ".\n"
                  "\\newblock \\doi{10.1000/jgr." + n + "}.\n\n";
            break;
        default:
            // The same arXiv number stands in the emphasised venue and in the URL; entry 5 has
            // 2101.00005 in both.
            text += "Dana Reviewer and Eli Tester.\n"
                    "\\newblock Scaling ``laws'' for preprint " + n + " \\& friends.\n"
                    "\\newblock \\emph{arXiv preprint arXiv:" + arxiv + "}, " + year + ".\n"
                    "\\newblock URL \\url{https://arxiv.org/abs/" + arxiv + "}.\n\n";
            break;
        }
    }
    text += "\\end{thebibliography}\n";
    return text;
}

// Appends whole paragraphs, so no command or brace group is cut at the end. The result has at
// least the requested size and exceeds it by less than one paragraph.
std::string bbl_bench_body(std::size_t bytes)
{
    std::string const paragraph
        = "\\section{Method}\\label{sec:method} We follow \\citet{key12} and \\textbf{extend} the \\emph{model} of "
          "Section~\\ref{sec:intro}: the loss $\\mathcal{L}(\\theta) = \\sum_i \\ell_i$ drops by 10--20\\% "
          "(see {\\em Table}~\\ref{tab:main}) --- ``a large gain'' \\cite{key3,key4}. \\textit{Note} that "
          "\\href{https://example.org/code}{our code} and \\url{https://example.org/data_set} are public; "
          "\\textsc{Adam}\\footnote{With \\texttt{lr}~$=10^{-3}$.} is used \\\\\n"
          "\\begin{itemize}\\item one \\item two\\end{itemize}\\par\\noindent Caf\u00e9 na\u00efve \\& more.\n\n";
    std::string body;
    // Leaves room for that last overshoot, so the appends never reallocate.
    body.reserve(bytes + paragraph.size());
    while (body.size() < bytes) {
        body += paragraph;
    }
    return body;
}

void BM_ParseBbl2000(benchmark::State& state)
{
    std::string const text = bbl_bench_bibliography(2000);
    for (auto _ : state) {
        auto parse = latex::parse_bbl(text);
        benchmark::DoNotOptimize(parse);
        // A short count would make the time meaningless. SkipWithError only marks the run as
        // failed, so the break is needed to leave the loop.
        if (parse.references.size() != 2000) {
            state.SkipWithError("not every entry was read");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseBbl2000)->Unit(benchmark::kMillisecond);

void BM_StripLatexMarkup1MB(benchmark::State& state)
{
    // Built before the loop, so generating the text is not timed.
    std::string const body = bbl_bench_body(1'000'000);
    for (auto _ : state) {
        auto plain = latex::strip_latex_markup(body);
        benchmark::DoNotOptimize(plain);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_StripLatexMarkup1MB)->Unit(benchmark::kMillisecond);

} // namespace

// Expands to main, so it must stand outside the unnamed namespace.
BENCHMARK_MAIN();
