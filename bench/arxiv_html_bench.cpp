// The arXiv HTML parser on a generated LaTeXML page of about 5 MB: an
// abstract, 60 sections of titled paragraphs with inline markup and math
// spans, figure captions, and a bibliography of 300 items with arXiv and DOI
// links. One iteration parses the whole page; the aim is at most 100 ms, and
// no more time than gumbo's bare parse of the same page (BM_GumboBareParse),
// which is the floor under our tree copy and the page's reading.
//
// Each benchmark reports the minor page faults per iteration (getrusage), since
// the memory a parse touches is most of its cost. Run each in its own process,
// so that neither inherits the other's heap:
//     arxiv_html_bench --benchmark_filter=BM_ParseArxivHtml
//     arxiv_html_bench --benchmark_filter=BM_GumboBareParse
// For the same reason the ratio at the end takes every sample in a child
// process of its own, forked before anything was parsed: a warm-up parse,
// then the median of five, with the two sides' children in alternating order
// after a warm-up pair; it prints the medians and the median and range of
// the per-pair ratios.
#include <benchmark/benchmark.h>

#include "pairs.h"

#include "fetch/arxiv_html.h"

#include <gumbo.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include <string>

using namespace quorval;

namespace {

std::string arxiv_bench_page()
{
    std::string page = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Paper</title></head><body>"
                       "<div class=\"ltx_page_main\"><div class=\"ltx_page_content\"><article class=\"ltx_document\">"
                       "<h1 class=\"ltx_title ltx_title_document\">A Generated Paper</h1>"
                       "<div class=\"ltx_abstract\"><h6 class=\"ltx_title\">Abstract</h6>"
                       "<p class=\"ltx_p\">We generate a page to time the parser on.</p></div>";
    std::string const sentence = "The <em class=\"ltx_emph\">model</em> reaches <math class=\"ltx_Math\" alttext=\"x^2\">"
                                 "<mi>x</mi></math> accuracy on the benchmark, as shown in "
                                 "<a class=\"ltx_ref\" href=\"#S1\">Section 1</a> and cited <cite class=\"ltx_cite\">"
                                 "[<a class=\"ltx_ref\" href=\"#bib.bib1\">1</a>]</cite>. ";
    int section = 0;
    // About 4.8 MB of body before the bibliography.
    while (page.size() < 4'800'000) {
        ++section;
        page += "<section class=\"ltx_section\" id=\"S" + std::to_string(section) + "\"><h2 class=\"ltx_title ltx_title_section\">"
            + std::to_string(section) + " Section</h2>";
        for (int sub = 1; sub <= 4; ++sub) {
            page += "<section class=\"ltx_subsection\"><h3 class=\"ltx_title ltx_title_subsection\">" + std::to_string(section)
                + "." + std::to_string(sub) + " Part</h3>";
            for (int paragraph = 0; paragraph < 10; ++paragraph) {
                page += "<div class=\"ltx_para\"><p class=\"ltx_p\">";
                for (int s = 0; s < 4; ++s)
                    page += sentence;
                page += "</p></div>";
            }
            page += "<figure class=\"ltx_figure\"><img src=\"x.png\"><figcaption class=\"ltx_caption\">"
                    "<span class=\"ltx_tag\">Figure 1: </span>A figure.</figcaption></figure></section>";
        }
        page += "</section>";
    }
    page += "<section class=\"ltx_bibliography\"><h2 class=\"ltx_title\">References</h2><ul class=\"ltx_biblist\">";
    for (int item = 1; item <= 300; ++item) {
        auto const n = std::to_string(item);
        page += "<li class=\"ltx_bibitem\" id=\"bib.bib" + n + "\"><span class=\"ltx_tag ltx_tag_bibitem\">[" + n
            + "]</span><span class=\"ltx_bibblock\">A. Author" + n + ", B. Writer, and C. Scholar.</span>"
              "<span class=\"ltx_bibblock\">On the generated reference number " + n + ".</span>"
              "<span class=\"ltx_bibblock\">In <em class=\"ltx_emph\">Proceedings of Things</em>, pages 1-10, 2021. "
              "<a class=\"ltx_ref ltx_href\" href=\"https://arxiv.org/abs/2101.0" + std::string(4 - n.size(), '0') + n
            + "v2\">arXiv</a> <a class=\"ltx_ref ltx_href\" href=\"https://doi.org/10.1000/ref." + n
            + "\">doi</a></span></li>";
    }
    page += "</ul></section></article></div></div></body></html>";
    return page;
}

long minor_page_faults()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

void report_page_faults(benchmark::State& state, long faults_before)
{
    state.counters["faults_per_parse"] = benchmark::Counter(static_cast<double>(minor_page_faults() - faults_before),
        benchmark::Counter::kAvgIterations);
}

void BM_ParseArxivHtml(benchmark::State& state)
{
    auto const page = arxiv_bench_page();
    std::size_t references = 0;
    long const faults_before = minor_page_faults();
    for (auto _ : state) {
        auto doc = fetch::parse_arxiv_html(page);
        references = doc.references.size();
        benchmark::DoNotOptimize(doc);
    }
    report_page_faults(state, faults_before);
    state.counters["page_bytes"] = static_cast<double>(page.size());
    state.counters["references"] = static_cast<double>(references);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ParseArxivHtml)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// gumbo alone, with its default allocator and its tree destroyed after each
// parse, as a program that used gumbo directly would.
void BM_GumboBareParse(benchmark::State& state)
{
    auto const page = arxiv_bench_page();
    long const faults_before = minor_page_faults();
    for (auto _ : state) {
        GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
        benchmark::DoNotOptimize(output->root);
        gumbo_destroy_output(&kGumboDefaultOptions, output);
    }
    report_page_faults(state, faults_before);
    state.counters["page_bytes"] = static_cast<double>(page.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_GumboBareParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A parse of the whole page by the reader, or by gumbo alone with its tree
// destroyed after it.
void parse_with_reader(std::string const& page)
{
    auto doc = fetch::parse_arxiv_html(page);
    benchmark::DoNotOptimize(doc);
}

void parse_with_gumbo(std::string const& page)
{
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
    benchmark::DoNotOptimize(output->root);
    gumbo_destroy_output(&kGumboDefaultOptions, output);
}

// Milliseconds of the median of five parses after a warm-up one, in a child
// process, so that no side sees a heap the other has used; negative when the
// child failed.
double parse_in_child(std::string const& page, void (*parse)(std::string const&))
{
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0)
        return -1;
    pid_t const child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        parse(page);
        std::vector<double> took;
        for (int i = 0; i < 5; ++i) {
            bench::Stopwatch const watch;
            parse(page);
            took.push_back(watch.ms());
        }
        double const middle = bench::median(took);
        bool const sent = ::write(pipe_ends[1], &middle, sizeof middle) == static_cast<ssize_t>(sizeof middle);
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    double middle = -1;
    if (child < 0 || ::read(pipe_ends[0], &middle, sizeof middle) != static_cast<ssize_t>(sizeof middle))
        middle = -1;
    ::close(pipe_ends[0]);
    int status = 0;
    if (child > 0)
        ::waitpid(child, &status, 0);
    return middle;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::print_load_average("arxiv_html_bench");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fflush(stdout);
    auto const page = arxiv_bench_page();
    auto const times = bench::run_timed_pairs(1, 7, [&] { return parse_in_child(page, parse_with_reader); },
        [&] { return parse_in_child(page, parse_with_gumbo); });
    for (auto const& side : { times.a_ms, times.b_ms }) {
        for (double const ms : side) {
            if (ms < 0) {
                std::fprintf(stderr, "a child process failed\n");
                return 1;
            }
        }
    }
    bench::print_pairs("parse_arxiv_html / gumbo's bare parse, each in a fresh process", "reader", "gumbo", times);
    return 0;
}
