// The reprocessing batch over a generated universe of 1,000 paper folders with
// every step on, against loopback stand-ins for arXiv (HTML page, source
// archive, PDF), Crossref, the DOI resolver and OpenAlex that answer at once
// from small in-memory bodies in the services' own formats.
//
// Each paper folder is named by a UUID (no move), holds a metadata.yaml with
// title, authors, abstract, arXiv id and DOI but no date or venue (so the
// backfill has work), a small real two-page PDF and, for every other paper,
// an earlier references.json. The universe has a tag registry and an index
// built before the clock starts, as a library in use has.
//
// Part one times the whole batch (reprocess_batch) at concurrency 1, 4 and 8,
// each on a fresh copy of the universe. Part two runs each stage's function
// on its own, one paper after the other, over a fresh copy in the job's
// order, and times every stage: wall-clock time and this process's processor
// time. The fakes run in a forked child process, so the processor time is
// the program's own work (the HTTP client included, the services' answers
// not), and wall minus processor time is mostly waiting: on the fakes, on
// fsync and on the index thread's queue.
//
// The fakes send their bodies uncompressed (the HTTP library would otherwise
// brotli-compress each answer at its highest level, 20 ms for one page, which
// is the fake's time, not the program's). Every fifth paper has no HTML
// version (its text then comes from the PDF) and every tenth is unknown to
// Crossref (found through the DOI resolver).
// Log records go to a rolling file in a temporary folder, as in the program.
//
// Plain main, results as tables. QV_BENCH_PAPERS sets another paper count,
// QV_BENCH_CONCURRENCY another list ("1,4,8"), QV_BENCH_PART "batch" or
// "stages" only one part; with QV_BENCH_KEEP set the universes are left in
// the temporary folder for a look. Point PDFIUM_DYNAMIC_LIB_PATH at
// <build>/src/binaries/libpdfium.so; the build folder's copy is the default.
// The machine is shared: compare runs made close together.
#include <fmt/core.h>

#include "base/clock.h"
#include "base/log_output.h"
#include "base/runtime.h"
#include "db/connections.h"
#include "db/index_db.h"
#include "events/event_sink.h"
#include "net/service_urls.h"
#include "pipeline/backfill.h"
#include "pipeline/connection_rebuild.h"
#include "pipeline/crossref_stage.h"
#include "pipeline/finish_stages.h"
#include "pipeline/fulltext_stage.h"
#include "pipeline/index_activity.h"
#include "pipeline/index_build.h"
#include "pipeline/openalex_record.h"
#include "pipeline/openalex_stage.h"
#include "pipeline/process_paper.h"
#include "pipeline/redownload.h"
#include "pipeline/references_stage.h"
#include "pipeline/reprocess_batch.h"
#include "pipeline/source_stage.h"
#include "pipeline/uuid_migration.h"
#include "support/fake_http_server.h"
#include "support/pdf_maker.h"
#include "support/tar_maker.h"
#include "tasks/task_registry.h"
#include "universe/universe_settings.h"


#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {
// The tables the stages timed one by one take their locks in, as the
// program's take them in the services' ones.
quorval::pipeline::UuidMigrationLocks const reprocess_bench_uuid_locks {
    std::make_shared<quorval::rt::KeyedLocks>(), std::make_shared<quorval::rt::KeyedLocks>() };
} // namespace

using namespace quorval;
namespace fs = std::filesystem;

namespace {

// Used when QV_BENCH_PAPERS is unset.
constexpr int kReprocessBenchDefaultPapers = 1000;
/// OpenAlex works the papers cite, shared among them as real citations are.
constexpr int kReprocessBenchPoolWorks = 200;
// With 1,000 papers and 200 pool works, six citations per paper mean that each pool work is cited
// 30 times.
constexpr int kReprocessBenchCitedWorks = 6;
// Cycles through arXiv link, DOI link and outside work, so 12 gives four of each kind.
constexpr int kReprocessBenchHtmlReferences = 12;
// The LaTeX source cites ref0 to ref7 by name, so a change here needs the same change in
// reprocess_bench_source_archive.
constexpr int kReprocessBenchBibEntries = 8;

// ---------------------------------------------------------------------------
// Settings

int reprocess_bench_papers()
{
    // Read once and kept, so the count cannot change during a run. Text that is no number becomes
    // 0 and is clamped to 1. The upper bound of 99,999 keeps the paper's number within the five
    // digits of the generated arXiv and OpenAlex ids.
    static int const count = [] {
        char const* text = std::getenv("QV_BENCH_PAPERS");
        return text != nullptr ? std::clamp(std::atoi(text), 1, 99'999) : kReprocessBenchDefaultPapers;
    }();
    return count;
}

// Splits the list at commas and keeps the positive numbers in their order, duplicates included.
// "1,,8" gives 1 and 8, since the empty item reads as 0. A variable set to the empty string gives
// no concurrency, and then no batch runs.
std::vector<unsigned> reprocess_bench_concurrencies()
{
    char const* text = std::getenv("QV_BENCH_CONCURRENCY");
    std::string const list = text != nullptr ? text : "1,4,8";
    std::vector<unsigned> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        // Without a further comma the end of the list stands in for it. The next start is then one
        // past the size, which ends the loop.
        auto const comma = std::min(list.find(',', start), list.size());
        if (auto const value = std::atoi(list.substr(start, comma - start).c_str()); value > 0)
            out.push_back(static_cast<unsigned>(value));
        start = comma + 1;
    }
    return out;
}

// Unset or empty selects both parts; otherwise the text has to equal the part's name exactly, so
// an unknown name runs neither.
bool reprocess_bench_part(std::string_view part)
{
    char const* text = std::getenv("QV_BENCH_PART");
    return text == nullptr || *text == '\0' || part == text;
}

// ---------------------------------------------------------------------------
// The generated papers: everything follows from the paper's number, so the
// fakes (in the child) and the folders (in the parent) agree without talking.

std::string reprocess_bench_uuid(int paper)
{
    // The engine's output is fixed by the C++ standard, so parent and child derive the same id
    // from the same number. Drawing high and low in separate statements fixes their order too.
    std::mt19937_64 random(static_cast<std::uint64_t>(paper) * 7919 + 17);
    std::uint64_t const high = random();
    std::uint64_t const low = random();
    // The literal 4 is the UUID's version digit. Setting the top bit and keeping 14 random bits
    // makes the fourth group start with 8, 9, a or b, the variant that version 4 ids carry. With
    // both in place the folder name counts as a UUID and the migration has nothing to move.
    return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xffff, high & 0xfff,
        0x8000 | (low >> 48 & 0x3fff), low & 0xffffffffffff);
}

std::string reprocess_bench_arxiv(int paper)
{
    // The month cycles through 01 to 12 and the number keeps the id unique: paper 0 is 2301.00000
    // and paper 25 is 2302.00025.
    return fmt::format("23{:02}.{:05}", paper % 12 + 1, paper);
}

std::string reprocess_bench_doi(int paper)
{
    return fmt::format("10.5555/reprocess.{}", paper);
}

// Titles and abstracts take their subject from this list. The first twelve tags below are the same
// phrases with hyphens, so the generated text gives the auto-tag step something to find.
constexpr std::array kReprocessBenchTopics = { "graph neural network", "reinforcement learning", "diffusion model",
    "language model", "causal inference", "federated learning", "contrastive learning", "protein folding",
    "speech recognition", "image segmentation", "bayesian optimization", "knowledge distillation" };

// Besides the topics, the words benchmark, vision, privacy and theory occur in every generated
// abstract, while others such as robotics and quantum do not.
constexpr std::array kReprocessBenchTags = { "graph-neural-network", "reinforcement-learning", "diffusion-model",
    "language-model", "causal-inference", "federated-learning", "contrastive-learning", "protein-folding",
    "speech-recognition", "image-segmentation", "bayesian-optimization", "knowledge-distillation", "robotics",
    "quantum", "vision", "theory", "survey", "benchmark", "privacy", "fairness" };

// The number at the end makes each title unique, which matters because references name their cited
// paper by this title.
std::string reprocess_bench_title(int paper)
{
    return fmt::format("A Study of {} at Scale, Number {}", kReprocessBenchTopics[paper % kReprocessBenchTopics.size()],
        paper);
}

// The first two names repeat every 97 and 89 papers and the third is on all of them, so authors
// recur across the library. Each name has exactly one space, which reprocess_bench_crossref_work
// relies on to split it.
std::vector<std::string> reprocess_bench_authors(int paper)
{
    return { fmt::format("Ada Lovelace{}", paper % 97), fmt::format("Bo Chen{}", paper % 89), "Carla Diaz" };
}

std::string reprocess_bench_abstract(int paper)
{
    auto const& topics = kReprocessBenchTopics;
    // The second topic moves on every third paper. Paper 10 gets topic 10, bayesian optimization,
    // and topic (10 / 3 + 5) % 12 = 8, speech recognition.
    return fmt::format("We study {} and {} on a new benchmark. Our method improves the state of the art on "
                       "vision and privacy tasks while keeping the training cost low; we also give a short "
                       "theory of why it works.",
        topics[paper % topics.size()], topics[(paper / 3 + 5) % topics.size()]);
}

// Papers 4, 9, 14 and so on have no page. No route is registered for them, and their text has to
// come from the PDF.
bool reprocess_bench_has_html(int paper)
{
    return paper % 5 != 4;
}

// Papers 9, 19, 29 and so on are missing from Crossref. They also lack an HTML page, since 9 % 5
// is 4, so these papers take both fallbacks.
bool reprocess_bench_crossref_knows(int paper)
{
    return paper % 10 != 9;
}

/// Another paper of the library that `paper` cites as its `k`th reference.
int reprocess_bench_cited_paper(int paper, int k)
{
    // With 1,000 papers, paper 0 cites 1, 38, 75 and so on. The offset reaches at most 1 + 11 * 37
    // = 408, so at that size a paper does not cite itself and its references differ from each
    // other. With a small QV_BENCH_PAPERS the numbers wrap: in a library of one paper every
    // reference is paper 0.
    return (paper + 1 + k * 37) % reprocess_bench_papers();
}

// Always W9 and five digits, seven characters in all. The batch route recognises pool works by
// exactly that shape; the papers' own works start with W1.
std::string reprocess_bench_pool_id(int work)
{
    return fmt::format("W9{:05}", work);
}

// Paper 0 cites works 0, 29, 58, 87, 116 and 145. Six steps of 29 stay below 200, so the works of
// one paper are distinct. The pattern repeats after 200 papers, so one pool work is shared by
// several papers.
int reprocess_bench_pool_work(int paper, int k)
{
    return (paper * 13 + k * 29) % kReprocessBenchPoolWorks;
}

/// A real two-page PDF of plain text, different for every paper.
std::string reprocess_bench_pdf(int paper)
{
    test::PdfMaker pdf;
    pdf.info.title = reprocess_bench_title(paper);
    std::string const words[] = { "network", "gradient", "the", "of", "learning", "model", "we", "show", "that",
        "data", "training", "results", "and", "loss", "for", "large", "sample", "method", "a", "in" };
    // Starting from the paper's number gives every paper its own text and lets the child's
    // download route build the same text as the parent's folder.
    unsigned seed = static_cast<unsigned>(paper) + 1;
    for (int p = 0; p < 2; ++p) {
        auto& page = pdf.add_page();
        page.text(72, 740, 14, p == 0 ? reprocess_bench_title(paper) : "2 Methods");
        for (int line = 0; line < 50; ++line) {
            std::string text;
            while (text.size() < 90) {
                seed = seed * 1103515245u + 12345u;
                // The seed wraps modulo 2^32, which is defined for unsigned numbers. The word is
                // picked from the upper bits, because the low bits of such a generator repeat
                // after short periods.
                text += words[(seed >> 16) % std::size(words)];
                text += ' ';
            }
            page.text(72, 715 - line * 13, 10, text);
        }
    }
    return pdf.bytes();
}

std::string reprocess_bench_metadata(int paper)
{
    // The arXiv id is quoted because YAML would otherwise read 2301.00000 as a number and lose its
    // zeros.
    std::string text = fmt::format("id: {}\narxiv_id: '{}'\ndoi: {}\ntitle: \"{}\"\nauthors:\n",
        reprocess_bench_uuid(paper), reprocess_bench_arxiv(paper), reprocess_bench_doi(paper),
        reprocess_bench_title(paper));
    for (auto const& author : reprocess_bench_authors(paper))
        text += "  - " + author + "\n";
    return text + "abstract: \"" + reprocess_bench_abstract(paper) + "\"\n";
}

/// An earlier list, as a paper processed long ago keeps.
std::string reprocess_bench_old_references(int paper)
{
    Json list = Json::array();
    // These are the same papers as the first five references of the HTML page, so the references
    // step meets works that the folder already lists.
    for (int k = 0; k < 5; ++k) {
        int const cited = reprocess_bench_cited_paper(paper, k);
        list.push_back({ { "raw", fmt::format("Old reference {} of paper {}", k, paper) },
            { "title", reprocess_bench_title(cited) }, { "arxivId", reprocess_bench_arxiv(cited) }, { "year", 2020 } });
    }
    return Json { { "version", 2 }, { "references", list } }.dump(2);
}

// The arXiv HTML page as LaTeXML writes it: abstract, sections, and a
// bibliography citing library papers by arXiv link or DOI link and a few
// outside works.
std::string reprocess_bench_html(int paper)
{
    std::string page = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"/><title>" + reprocess_bench_title(paper)
        + "</title></head><body><div class=\"ltx_page_main\"><div class=\"ltx_page_content\">"
          "<article class=\"ltx_document ltx_authors_1line\"><h1 class=\"ltx_title ltx_title_document\">"
        + reprocess_bench_title(paper)
        + "</h1><div class=\"ltx_abstract\"><h6 class=\"ltx_title ltx_title_abstract\">Abstract</h6>"
          "<p class=\"ltx_p\" id=\"id1.id1\">"
        + reprocess_bench_abstract(paper) + "</p></div>";
    // Six sections of four paragraphs with five sentences each give 120 sentences, each with
    // emphasis, a formula and a citation. The reader has markup to work through, not plain text
    // alone.
    for (int section = 1; section <= 6; ++section) {
        page += fmt::format("<section class=\"ltx_section\" id=\"S{0}\"><h2 class=\"ltx_title ltx_title_section\">"
                            "<span class=\"ltx_tag ltx_tag_section\">{0} </span>Section {0}</h2>",
            section);
        for (int paragraph = 1; paragraph <= 4; ++paragraph) {
            page += fmt::format("<div class=\"ltx_para\" id=\"S{}.p{}\"><p class=\"ltx_p\">", section, paragraph);
            for (int s = 0; s < 5; ++s)
                page += "The <em class=\"ltx_emph\">model</em> reaches <math class=\"ltx_Math\" alttext=\"x^2\"><mi>x</mi>"
                        "</math> accuracy, as <cite class=\"ltx_cite\">[<a class=\"ltx_ref\" href=\"#bib.bib1\">1</a>]"
                        "</cite> showed on the same data. ";
            page += "</p></div>";
        }
        page += "</section>";
    }
    page += "<section class=\"ltx_bibliography\" id=\"bib\"><h2 class=\"ltx_title ltx_title_bibliography\">References</h2>"
            "<ul class=\"ltx_biblist\">";
    // Every third reference links by arXiv id, every third by DOI, and the rest are outside works
    // without a link. The first two kinds can be tied to a paper of the library; the third cannot.
    for (int k = 0; k < kReprocessBenchHtmlReferences; ++k) {
        int const cited = reprocess_bench_cited_paper(paper, k);
        std::string link;
        if (k % 3 == 0)
            link = fmt::format("<a href=\"https://arxiv.org/abs/{0}\" class=\"ltx_ref ltx_href\">arXiv:{0}</a>, 2023.",
                reprocess_bench_arxiv(cited));
        else if (k % 3 == 1)
            link = fmt::format("<a href=\"https://doi.org/{0}\" class=\"ltx_ref ltx_href\">doi:{0}</a>, 2022.",
                reprocess_bench_doi(cited));
        else
            link = fmt::format("In Proceedings of Outside Things {}, 2019.", paper * 31 + k);
        // Numbering starts at 1, so the first entry is bib.bib1, the anchor that the citations in
        // the body point to.
        page += fmt::format("<li class=\"ltx_bibitem\" id=\"bib.bib{0}\"><span class=\"ltx_tag ltx_role_refnum "
                            "ltx_tag_bibitem\">[{0}]</span><span class=\"ltx_bibblock\">A. Author{1} and B. Writer.</span>"
                            "<span class=\"ltx_bibblock\">{2}.</span><span class=\"ltx_bibblock\">{3}</span></li>",
            k + 1, cited, k % 3 == 2 ? fmt::format("Outside work {} of {}", k, paper) : reprocess_bench_title(cited), link);
    }
    return page + "</ul></section></article></div></div></body></html>";
}

std::string reprocess_bench_bib(int paper)
{
    std::string bib;
    for (int k = 0; k < kReprocessBenchBibEntries; ++k) {
        // The offset of 3 makes this list overlap the HTML page's without equalling it. Entries 0,
        // 4 and 6 name papers that the page lists as references 3, 7 and 9; entry 2 names one that
        // the page replaces by an outside work.
        int const cited = reprocess_bench_cited_paper(paper, k + 3);
        // Even entries carry the arXiv id of a library paper, odd ones a DOI outside the library.
        // Doubled braces are fmt's escape for the single braces BibTeX needs.
        if (k % 2 == 0)
            bib += fmt::format("@article{{ref{0},\n  title = {{{1}}},\n  author = {{Lovelace, Ada and Chen, Bo}},\n"
                               "  year = {{2023}},\n  eprint = {{{2}}},\n  archivePrefix = {{arXiv}}\n}}\n\n",
                k, reprocess_bench_title(cited), reprocess_bench_arxiv(cited));
        else
            bib += fmt::format("@inproceedings{{ref{0},\n  title = {{Outside Work {0} Cited by {1}}},\n"
                               "  author = {{Diaz, Carla}},\n  booktitle = {{Proceedings of Things}},\n"
                               "  year = {{2019}},\n  doi = {{10.7777/outside.{1}.{0}}}\n}}\n\n",
                k, paper);
    }
    return bib;
}

// A gzip-compressed tar as arXiv serves sources: the main .tex and its .bib.
std::string reprocess_bench_source_archive(int paper)
{
    // \bibliography{refs} has to match the archive member refs.bib, and the cited keys have to
    // match those written by reprocess_bench_bib.
    std::string const tex = "\\documentclass{article}\n\\begin{document}\n\\title{" + reprocess_bench_title(paper)
        + "}\n\\maketitle\nWe cite \\cite{ref0,ref1,ref2,ref3} and \\cite{ref4,ref5,ref6,ref7}.\n"
          "\\bibliographystyle{plain}\n\\bibliography{refs}\n\\end{document}\n";
    return test::targz_bytes({ { "main.tex", tex }, { "refs.bib", reprocess_bench_bib(paper) } });
}

// Agrees with the paper's metadata in DOI, title and authors, and adds what the metadata lacks: a
// journal and a date. The month is the one in the arXiv id and in the OpenAlex work, so the
// services do not contradict each other.
Json reprocess_bench_crossref_work(int paper)
{
    Json authors = Json::array();
    for (auto const& name : reprocess_bench_authors(paper)) {
        // "Ada Lovelace3" becomes given name Ada and family name Lovelace3.
        auto const space = name.find(' ');
        // The list is still empty while the first author's entry is built, so that one is marked
        // "first" and those after it "additional".
        authors.push_back({ { "given", name.substr(0, space) }, { "family", name.substr(space + 1) },
            { "sequence", authors.empty() ? "first" : "additional" } });
    }
    return { { "DOI", reprocess_bench_doi(paper) }, { "type", "journal-article" },
        { "title", Json::array({ reprocess_bench_title(paper) }) }, { "author", authors },
        { "container-title", Json::array({ "Journal of Generated Results" }) },
        { "issued", { { "date-parts", Json::array({ Json::array({ 2023, paper % 12 + 1, 5 }) }) } } },
        { "publisher", "Bench Press" }, { "reference-count", 20 } };
}

Json reprocess_bench_openalex_authorships(std::vector<std::string> const& names)
{
    Json authorships = Json::array();
    // The author id follows the position in the list, not the name: whoever comes first is A500.
    for (std::size_t i = 0; i < names.size(); ++i)
        authorships.push_back({ { "author", { { "id", fmt::format("https://openalex.org/A{}", 500 + i) },
                                                { "display_name", names[i] } } },
            { "raw_author_name", names[i] } });
    return authorships;
}

Json reprocess_bench_openalex_work(int paper)
{
    // The cited works are given as full OpenAlex URLs without details. The details are served by
    // the batch route, which builds them from the id alone.
    Json cited = Json::array();
    for (int k = 0; k < kReprocessBenchCitedWorks; ++k)
        cited.push_back("https://openalex.org/" + reprocess_bench_pool_id(reprocess_bench_pool_work(paper, k)));
    return { { "id", fmt::format("https://openalex.org/W1{:05}", paper) },
        { "doi", "https://doi.org/" + reprocess_bench_doi(paper) }, { "title", reprocess_bench_title(paper) },
        { "display_name", reprocess_bench_title(paper) }, { "publication_year", 2023 },
        { "publication_date", fmt::format("2023-{:02}-05", paper % 12 + 1) },
        { "authorships", reprocess_bench_openalex_authorships(reprocess_bench_authors(paper)) },
        { "ids", { { "doi", "https://doi.org/" + reprocess_bench_doi(paper) } } }, { "referenced_works", cited },
        { "cited_by_count", paper % 50 } };
}

// Built on request from the number, so the pool needs no table. The year runs from 2000 to 2019.
Json reprocess_bench_pool_work_json(int work)
{
    return { { "id", "https://openalex.org/" + reprocess_bench_pool_id(work) },
        { "doi", fmt::format("https://doi.org/10.7777/pool.{}", work) },
        { "title", fmt::format("A Widely Cited Outside Work Number {}", work) },
        { "display_name", fmt::format("A Widely Cited Outside Work Number {}", work) },
        { "publication_year", 2000 + work % 20 }, { "authorships", reprocess_bench_openalex_authorships({ "Dana Fox" }) },
        { "primary_location", { { "source", { { "display_name", "Outside Journal" } } } } } };
}

// ---------------------------------------------------------------------------
// The fakes, in a child process

struct ReprocessBenchPorts {
    int arxiv = 0;
    int crossref = 0;
    int resolver = 0;
    int openalex = 0;
};

// Answers with `body` as given. A body set as plain content would be
// compressed by the fake for a client that accepts it (brotli at its highest
// level: 20 ms for a 40 kB page), a wait real services with their caches do
// not have; a body given with its length goes out as it is.
void reprocess_bench_answer(httplib::Response& response, std::shared_ptr<std::string const> const& body,
    char const* content_type)
{
    // The provider captures the shared pointer, which keeps the body alive until the answer is
    // sent. The batch route depends on this, as its body has no other owner.
    response.set_content_provider(body->size(), content_type,
        [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(body->data() + offset, length);
        });
}

void reprocess_bench_route(testing::FakeHttpServer& server, std::string path, std::string body,
    std::string content_type = "application/json")
{
    // The body is stored once and shared by all requests for the path, so answering does not copy
    // or build it again.
    auto shared = std::make_shared<std::string const>(std::move(body));
    server.route("GET", std::move(path),
        [shared, content_type = std::move(content_type)](httplib::Request const&, httplib::Response& response) {
            reprocess_bench_answer(response, shared, content_type.c_str());
        });
}

// Runs in the child and does not return. It builds every body and registers every route before it
// sends the ports, so the parent cannot ask too early and the building adds nothing to the
// measured times.
[[noreturn]] void reprocess_bench_serve(int ports_fd, int hold_fd)
{
    int const papers = reprocess_bench_papers();
    testing::FakeHttpServer arxiv;
    testing::FakeHttpServer crossref;
    testing::FakeHttpServer resolver;
    testing::FakeHttpServer openalex;
    for (int paper = 0; paper < papers; ++paper) {
        auto const id = reprocess_bench_arxiv(paper);
        auto const doi = reprocess_bench_doi(paper);
        if (reprocess_bench_has_html(paper))
            reprocess_bench_route(arxiv, "/html/" + id, reprocess_bench_html(paper), "text/html; charset=utf-8");
        reprocess_bench_route(arxiv, "/src/" + id, reprocess_bench_source_archive(paper), "application/gzip");
        reprocess_bench_route(arxiv, "/pdf/" + id + ".pdf", reprocess_bench_pdf(paper), "application/pdf");
        if (reprocess_bench_crossref_knows(paper)) {
            reprocess_bench_route(crossref, "/works/" + doi,
                Json { { "status", "ok" }, { "message-type", "work" }, { "message-version", "1.0.0" },
                    { "message", reprocess_bench_crossref_work(paper) } }
                    .dump());
        } else {
            // Where Crossref has no record, the DOI resolver answers with the same work as CSL
            // JSON. There title and container-title are plain strings, while Crossref's own format
            // wraps them in arrays.
            Json csl = reprocess_bench_crossref_work(paper);
            csl["title"] = reprocess_bench_title(paper);
            csl["container-title"] = "Journal of Generated Results";
            reprocess_bench_route(resolver, "/" + doi, csl.dump(), "application/vnd.citationstyles.csl+json");
        }
        reprocess_bench_route(openalex, "/works/doi:" + doi, reprocess_bench_openalex_work(paper).dump());
    }
    // The cited works, asked for in batches: "filter=openalex:W1|W2".
    openalex.route("GET", "/works", [](httplib::Request const& request, httplib::Response& response) {
        Json results = Json::array();
        std::string const filter_text = request.get_param_value("filter");
        std::string_view filter = filter_text;
        if (filter.starts_with("openalex:"))
            filter.remove_prefix(9);
        // Takes "W900013|W900042" apart at the bars. The first id yields pool work 13; the last
        // one has no bar after it, so the size stands in and the view becomes empty. Ids of
        // another shape are left out of the results.
        while (!filter.empty()) {
            auto const bar = std::min(filter.find('|'), filter.size());
            auto const id = filter.substr(0, bar);
            if (id.starts_with("W9") && id.size() == 7)
                results.push_back(reprocess_bench_pool_work_json(std::atoi(std::string(id.substr(2)).c_str())));
            filter.remove_prefix(std::min(bar + 1, filter.size()));
        }
        Json const answer = { { "meta", { { "count", results.size() } } }, { "results", results } };
        reprocess_bench_answer(response, std::make_shared<std::string const>(answer.dump()), "application/json");
    });

    ReprocessBenchPorts const ports { arxiv.port(), crossref.port(), resolver.port(), openalex.port() };
    // If the write fails the child ends here, and the parent sees the pipe close before it has all
    // the ports.
    if (::write(ports_fd, &ports, sizeof(ports)) != static_cast<ssize_t>(sizeof(ports)))
        std::_Exit(1);
    ::close(ports_fd);
    // Serve until the parent closes its end (or dies).
    char byte = 0;
    // No byte is ever sent on this pipe. The read returns 0 when the last writing end closes,
    // which works because the child has closed its own copy of that end.
    while (::read(hold_fd, &byte, 1) > 0) {
    }
    // Ends at once, without running destructors or flushing output buffers that were copied from
    // the parent.
    std::_Exit(0);
}

// The child serving the fakes: started before this process has any thread.
class ReprocessBenchFakes {
public:
    // Two pipes join the processes: one brings the ports back, the other stays open for as long as
    // the child should serve. The constructor returns once the ports have arrived or the child has
    // gone, and ready() tells which.
    ReprocessBenchFakes()
    {
        int ports_pipe[2];
        int hold_pipe[2];
        if (::pipe(ports_pipe) != 0 || ::pipe(hold_pipe) != 0)
            std::abort();
        // Empties the output buffers first, so the child does not inherit text still waiting to be
        // written.
        std::fflush(nullptr);
        m_child = ::fork();
        if (m_child < 0)
            std::abort();
        if (m_child == 0) {
            ::close(ports_pipe[0]);
            ::close(hold_pipe[1]);
            reprocess_bench_serve(ports_pipe[1], hold_pipe[0]);
        }
        ::close(ports_pipe[1]);
        ::close(hold_pipe[0]);
        m_hold = hold_pipe[1];
        std::size_t got = 0;
        auto* bytes = reinterpret_cast<char*>(&m_ports);
        // A pipe may deliver fewer bytes than asked for, hence the loop. The parent has closed its
        // own writing end, so a child that dies early ends the read instead of blocking it
        // forever.
        while (got < sizeof(m_ports)) {
            auto const n = ::read(ports_pipe[0], bytes + got, sizeof(m_ports) - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        ::close(ports_pipe[0]);
        m_ready = got == sizeof(m_ports);
    }
    // The pipe has to be closed before the wait. The child leaves its loop only when that happens,
    // so the other order would block forever.
    ~ReprocessBenchFakes()
    {
        ::close(m_hold);
        int status = 0;
        ::waitpid(m_child, &status, 0);
    }
    // A copy would close the same descriptor and wait for the same child a second time.
    ReprocessBenchFakes(ReprocessBenchFakes const&) = delete;
    ReprocessBenchFakes& operator=(ReprocessBenchFakes const&) = delete;

    bool ready() const { return m_ready; }

    // Replaces the four service addresses in urls with loopback ones. It has to run before any
    // stage makes a request and is meaningful only when ready() is true.
    void point(net::ServiceUrls& urls) const
    {
        auto const at = [](int port) { return "http://127.0.0.1:" + std::to_string(port); };
        urls.set(net::Service::Arxiv, at(m_ports.arxiv));
        urls.set(net::Service::Crossref, at(m_ports.crossref));
        urls.set(net::Service::Doi, at(m_ports.resolver));
        urls.set(net::Service::OpenAlex, at(m_ports.openalex));
    }

private:
    pid_t m_child = -1;
    // The parent's end of the hold pipe; the child serves until it closes.
    int m_hold = -1;
    ReprocessBenchPorts m_ports;
    bool m_ready = false;
};

// ---------------------------------------------------------------------------
// The universe

class ReprocessBenchSink final : public events::EventSink {
public:
    // Drops the event and counts it. The atomic lets several threads emit at once, and relaxed
    // order is enough because no other data is published through the counter.
    void emit(std::string, Json) override { m_events.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t events() const { return m_events.load(); }

private:
    std::atomic<std::uint64_t> m_events { 0 };
};

// A fresh universe in a temporary folder, indexed; removed when it goes.
class ReprocessBenchUniverse {
public:
    // Writes the whole library and then indexes it, so the index covers all folders. Failing to
    // make the temporary folder aborts; an indexing failure is kept in error(), which callers
    // check before they use the universe.
    ReprocessBenchUniverse()
    {
        // mkdtemp replaces the XXXXXX inside this buffer, so the string must be writable and holds
        // the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "quorval-reprocess-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        m_root = pattern;
        fs::create_directories(m_root / ".orvantis");
        Json registry = { { "tags", Json::array() }, { "papers", Json::object() } };
        for (auto const* tag : kReprocessBenchTags)
            registry["tags"].push_back(tag);
        // One paper starts with tags of its own that are not in the tag list, so the registry's
        // papers part is not empty.
        registry["papers"][reprocess_bench_uuid(0)] = Json::array({ "favourite", "to-read" });
        std::ofstream(m_root / ".orvantis" / "tag-registry.json") << registry.dump(2);
        for (int paper = 0; paper < reprocess_bench_papers(); ++paper) {
            auto const id = reprocess_bench_uuid(paper);
            auto const folder = m_root / id;
            fs::create_directories(folder);
            // Each stream is a temporary that closes at the end of its statement, so the files are
            // complete before the indexing below reads them.
            std::ofstream(folder / "metadata.yaml", std::ios::binary) << reprocess_bench_metadata(paper);
            std::ofstream(folder / (id + ".pdf"), std::ios::binary) << reprocess_bench_pdf(paper);
            if (paper % 2 == 0)
                std::ofstream(folder / "references.json", std::ios::binary) << reprocess_bench_old_references(paper);
        }
        ReprocessBenchSink sink;
        auto built = pipeline::migrate_sidecars_to_index(m_root.string(), pipeline::ResetFirst::No, sink);
        if (!built)
            m_error = built.error();
        else if (built->errors > 0)
            m_error = fmt::format("{} folders failed to index", built->errors);
    }
    ~ReprocessBenchUniverse()
    {
        // Setting the variable is enough, even to an empty value. The path is printed so that the
        // folder can be found.
        if (std::getenv("QV_BENCH_KEEP") != nullptr) {
            fmt::print("kept {}\n", m_root.string());
            return;
        }
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    // A copy would remove the folder while the other object still uses it.
    ReprocessBenchUniverse(ReprocessBenchUniverse const&) = delete;
    ReprocessBenchUniverse& operator=(ReprocessBenchUniverse const&) = delete;

    fs::path const& root() const { return m_root; }
    std::string const& error() const { return m_error; }

private:
    fs::path m_root;
    std::string m_error;
};

// ---------------------------------------------------------------------------
// Timing

double reprocess_bench_cpu_seconds()
{
    // This clock adds up all threads of this process but not its children, so the fakes' work
    // stays out of the figure.
    timespec now {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct ReprocessBenchSpan {
    double wall = 0; ///< Seconds.
    double cpu = 0;  ///< Seconds of this process, every thread.
};

// Runs work once. The processor clock is read inside the wall interval, so both spans cover the
// whole call. The result of work is not passed on; callers store it through a captured reference.
template <class Work>
ReprocessBenchSpan reprocess_bench_time(Work&& work)
{
    auto const wall_start = std::chrono::steady_clock::now();
    auto const cpu_start = reprocess_bench_cpu_seconds();
    std::forward<Work>(work)();
    auto const cpu_end = reprocess_bench_cpu_seconds();
    std::chrono::duration<double> const wall = std::chrono::steady_clock::now() - wall_start;
    return { wall.count(), cpu_end - cpu_start };
}

// Turns a function that reports through a callback into a blocking call, so that such stages can
// be timed like the others. The callback must be called exactly once: a second call would throw,
// and without one this waits forever. It must not run on the thread that has to deliver the
// callback. T cannot be deduced and is named by the caller.
template <class T, class Start>
T reprocess_bench_wait(Start&& start)
{
    std::promise<T> promise;
    auto answer = promise.get_future();
    std::forward<Start>(start)([&promise](T value) { promise.set_value(std::move(value)); });
    return answer.get();
}

// ---------------------------------------------------------------------------
// Part one: the batch

void reprocess_bench_batch(rt::Runtime& runtime, net::ServiceUrls const& urls)
{
    int const papers = reprocess_bench_papers();
    fmt::print("\nThe batch: {} papers, every step on (reprocess_batch, wall-clock and process CPU)\n", papers);
    fmt::print("{:>11} {:>9} {:>9} {:>12} {:>13} {:>13} {:>8}\n", "concurrency", "wall s", "papers/s",
        "ms/paper", "CPU ms/paper", "CPU use", "failures");
    std::vector<std::string> summaries;
    for (auto const concurrency : reprocess_bench_concurrencies()) {
        // The universe can be neither copied nor moved, so emplace builds it in place inside the
        // timed call. It is declared before the objects that work on it, so it is destroyed after
        // them, at the end of each round.
        std::optional<ReprocessBenchUniverse> made;
        auto const setup = reprocess_bench_time([&] { made.emplace(); });
        auto const& universe = *made;
        // The lines are collected and printed after the loop, which keeps the rows of the table
        // together.
        summaries.push_back(fmt::format("  concurrency {}: universe written and indexed in {:.1f} s first",
            concurrency, setup.wall));
        // A universe that was not indexed ends the whole part, whereas a batch that fails below
        // skips just its own concurrency.
        if (!universe.error().empty()) {
            fmt::print("universe: {}\n", universe.error());
            return;
        }
        pipeline::ReprocessBatchArgs args;
        args.root_path = universe.root().string();
        args.options = { .text = true, .figures = false, .references = true, .crossref = true, .openalex = true,
            .auto_tag = true, .prefer_arxiv_html = true, .download_source = true, .compress = true };
        args.concurrency = concurrency;
        args.rebuild_externals = true;
        // The sink, activity, task registry and lock tables are new for each concurrency, so
        // nothing carries over from the run before. The environment points at activity, runtime
        // and urls, which have to outlive the call.
        auto const sink = std::make_shared<ReprocessBenchSink>();
        pipeline::IndexActivity activity;
        pipeline::ReprocessEnvironment environment;
        environment.tasks = std::make_shared<tasks::TaskRegistry>();
        environment.activity = &activity;
        environment.sink = sink;
        environment.services.runtime = &runtime;
        environment.services.urls = &urls;
        environment.services.paper_folder_locks = std::make_shared<rt::KeyedLocks>();
        environment.services.uuid_migrations = std::make_shared<rt::KeyedLocks>();

        // The result needs some value before the timed lambda assigns the real one; this text
        // would show if the assignment did not happen.
        Result<pipeline::ReprocessResult> result = std::unexpected(std::string("not run"));
        auto const span = reprocess_bench_time([&] { result = pipeline::reprocess_batch(args, environment); });
        if (!result) {
            fmt::print("batch at concurrency {} failed: {}\n", concurrency, result.error());
            continue;
        }
        auto const& counts = result->counts;
        // With 1,000 papers in 20 s the row shows 50 papers/s and 20 ms/paper. CPU use is
        // processor time over wall time: 30 s of processor time in those 20 s gives 1.50x, one and
        // a half busy cores on average.
        fmt::print("{:>11} {:>9.2f} {:>9.1f} {:>12.2f} {:>13.2f} {:>12.2f}x {:>8}\n", concurrency, span.wall,
            papers / span.wall, span.wall * 1e3 / papers, span.cpu * 1e3 / papers, span.cpu / span.wall,
            counts.failures);
        summaries.push_back(fmt::format("  concurrency {}: texts {} (html {}), references {} (bib entries {}, linked {}), "
                                        "crossref {}, openalex {} (refs merged {}), backfilled {}, tags {}, sources {}, "
                                        "compressed {} ({} bytes saved), indexed {}, externals {}, events {}",
            concurrency, counts.texts_extracted, counts.arxiv_html_used, counts.references_parsed,
            counts.bib_entries_parsed, counts.bib_entries_linked, counts.crossref_fetched, counts.openalex_fetched,
            counts.openalex_refs_merged, counts.metadata_backfilled, counts.auto_tags_updated,
            counts.source_archives_downloaded, counts.pdfs_compressed, counts.pdf_bytes_saved, counts.sqlite_indexed,
            counts.externals_tracked, sink->events()));
        // At most three failures are spelled out; the table has the full number.
        for (std::size_t i = 0; i < counts.failure_details.size() && i < 3; ++i) {
            auto const& failure = counts.failure_details[i];
            summaries.push_back(fmt::format("    failed: {} {}: {}", failure.paper_id.value_or("-"), failure.step,
                failure.error));
        }
    }
    fmt::print("What the runs did:\n");
    for (auto const& line : summaries)
        fmt::print("{}\n", line);
}

// ---------------------------------------------------------------------------
// Part two: each stage alone, one paper after the other

struct ReprocessBenchPaperState {
    pipeline::PaperRef ref;
    std::optional<fs::path> source;
    std::optional<std::vector<fetch::ArxivHtmlReference>> html_references;
    bool html_text = false;
};

struct ReprocessBenchStageRow {
    std::string name;
    // Papers the stage really ran for, successful or not; the per-run averages divide by this.
    int ran = 0;
    ReprocessBenchSpan span;
    std::string note;
};

// Takes all papers through one stage before the next begins, so each row times a single kind of
// work. The order of the stage calls matters, since later stages use files and state that earlier
// ones leave behind.
void reprocess_bench_stages(rt::Runtime& runtime, net::ServiceUrls const& urls)
{
    int const papers = reprocess_bench_papers();
    ReprocessBenchUniverse universe;
    if (!universe.error().empty()) {
        fmt::print("universe: {}\n", universe.error());
        return;
    }
    auto const& root = universe.root();
    std::vector<ReprocessBenchPaperState> states;
    for (int paper = 0; paper < papers; ++paper) {
        // Reads each folder back from disk, so the stages get the id, paths and arXiv id as found
        // there and not from the generator.
        auto found = pipeline::find_paper_folder_on_disk(root, reprocess_bench_uuid(paper));
        if (!found) {
            fmt::print("paper {} not found\n", paper);
            return;
        }
        states.push_back({ std::move(*found), std::nullopt, std::nullopt, false });
    }
    auto const known_tags = pipeline::read_known_tag_names(root);
    // Loaded once, before the stages, and shared by all papers. It stays null when the index
    // cannot be opened or read, and the references stage is then given a null map.
    std::shared_ptr<db::LibraryCanonMap const> library;
    if (auto index = db::open_index_db(root)) {
        if (auto map = db::load_library_canon_map(**index))
            library = std::move(*map);
    }
    // One cache serves all papers, and their cited works overlap because they come from the shared
    // pool.
    pipeline::OpenAlexWorksCache cache;
    universe::OpenAlexCreds const creds;

    std::vector<ReprocessBenchStageRow> rows;
    // Runs one step over all papers and adds a row. The optional that run_one returns tells
    // whether the step ran, and the value inside it whether it went well, so a failed step still
    // counts as run.
    auto const stage = [&](std::string name, auto&& run_one) {
        ReprocessBenchStageRow row { std::move(name), 0, {}, {} };
        int failed = 0;
        row.span = reprocess_bench_time([&] {
            for (auto& state : states) {
                if (auto const outcome = run_one(state)) {
                    ++row.ran;
                    if (!*outcome)
                        ++failed;
                }
            }
        });
        if (failed > 0)
            row.note = fmt::format("{} failed", failed);
        rows.push_back(std::move(row));
    };
    // Each step gives nothing when it did not run for the paper, else whether it went well.
    using Ran = std::optional<bool>;
    auto const folder = [](ReprocessBenchPaperState const& state) { return fs::path(state.ref.folder_path); };
    // Empty when no PDF was found in the paper's folder.
    auto const pdf = [](ReprocessBenchPaperState const& state) {
        return state.ref.pdf_path ? std::optional(fs::path(*state.ref.pdf_path)) : std::nullopt;
    };

    auto const clients = pipeline::make_paper_job_clients(std::nullopt);
    stage("uuid check", [&](ReprocessBenchPaperState& state) -> Ran {
        auto const outcome = pipeline::migrate_paper_to_uuid_blocking(reprocess_bench_uuid_locks, state.ref.id,
            folder(state), root, pdf(state));
        // The folders are named by UUIDs from the start, so a migration would be as wrong here as
        // an error and both count as failed.
        return !outcome.error && !outcome.migration;
    });
    stage("pdf check", [&](ReprocessBenchPaperState& state) -> Ran {
        pipeline::RedownloadAccess access { runtime, urls, clients.pdf, runtime.clock() };
        auto const result = reprocess_bench_wait<pipeline::RedownloadResult>([&](auto done) {
            pipeline::redownload_pdf_if_needed(state.ref.id, folder(state), pdf(state), state.ref.arxiv_id,
                std::move(access), std::move(done));
        });
        // Each folder already has its PDF. The expected answer is therefore a successful result
        // whose own value tests false, with nothing fetched.
        return result && !*result;
    });
    stage("arXiv source", [&](ReprocessBenchPaperState& state) -> Ran {
        // Dereferences the arXiv id without a check, which holds because the generated metadata
        // gives every paper one.
        auto fetched = pipeline::fetch_arxiv_source(*state.ref.arxiv_id, folder(state), clients.arxiv_source, urls);
        // Kept for the references stage, which takes the archive's bibliography from it. Without a
        // fetched source the field stays empty.
        if (fetched && *fetched)
            state.source = **fetched;
        return fetched && *fetched;
    });
    stage("arXiv HTML", [&](ReprocessBenchPaperState& state) -> Ran {
        pipeline::ArxivHtmlStageInput const input { state.ref.id, folder(state), *state.ref.arxiv_id, true, true };
        auto result = pipeline::run_arxiv_html_stage_blocking(input, clients.arxiv_html, urls);
        state.html_text = result.outcome == pipeline::ArxivHtmlOutcome::TextWritten;
        // Set only when a page was read, so a page with an empty reference list remains distinct
        // from no page at all.
        if (result.page_read())
            state.html_references = std::move(result.references);
        // A paper without a page is one the fake has none for: not a failure.
        return !result.failure;
    });
    stage("PDF text", [&](ReprocessBenchPaperState& state) -> Ran {
        // With 1,000 papers, 800 have an HTML page. If all of those gave a text, this stage runs
        // for 200, and its per-run average divides by 200 and not by 1,000.
        if (state.html_text)
            return std::nullopt;
        auto const result = pipeline::run_fulltext_stage_blocking({ state.ref.id, folder(state), pdf(state) });
        return result.outcome == pipeline::FulltextOutcome::Written;
    });
    stage("references", [&](ReprocessBenchPaperState& state) -> Ran {
        // The HTML references are a view into the paper's state, not a copy. states does not
        // change size while the stages run, so the view stays valid during the call.
        pipeline::ReferencesStageInput input { state.ref.id, folder(state), root, std::nullopt, state.source, library };
        if (state.html_references)
            input.html_references = std::span<fetch::ArxivHtmlReference const>(*state.html_references);
        auto const result = pipeline::run_references_stage_blocking(*reprocess_bench_uuid_locks.paper_folders, input);
        // Both are needed: no failure reported and the file written.
        return result.failures.empty() && result.file == pipeline::ReferencesFileOutcome::Written;
    });
    stage("Crossref", [&](ReprocessBenchPaperState& state) -> Ran {
        auto const result = pipeline::run_crossref_stage_blocking({ state.ref.id, folder(state) }, clients.crossref,
            urls, runtime.clock());
        return result.outcome == pipeline::CrossrefStageOutcome::Written;
    });
    stage("OpenAlex", [&](ReprocessBenchPaperState& state) -> Ran {
        auto const result = pipeline::run_openalex_stage_blocking(*reprocess_bench_uuid_locks.paper_folders,
            { state.ref.id, folder(state), pipeline::MergeOpenAlexReferences::Yes }, cache, creds, clients.openalex,
            urls);
        // A work has to be fetched as well, so a paper that OpenAlex did not know would count as
        // failed even without an error.
        return result.work_fetched && !result.failure;
    });
    stage("backfill", [&](ReprocessBenchPaperState& state) -> Ran {
        auto const filled = pipeline::backfill_metadata(*reprocess_bench_uuid_locks.paper_folders, folder(state),
            state.ref.id);
        // The metadata starts without a date or venue and the services' answers carry them, so a
        // run that fills in nothing counts as failed.
        return filled && *filled;
    });
    stage("auto-tag", [&](ReprocessBenchPaperState& state) -> Ran {
        auto const result = pipeline::run_autotag_stage_blocking(*reprocess_bench_uuid_locks.paper_folders,
            folder(state), state.ref.id, known_tags);
        return !result.failure;
    });
    stage("compress", [&](ReprocessBenchPaperState& state) -> Ran {
        // This stage reports through a callback on the runtime, so the time includes the hand-over
        // between threads. The PDF path is dereferenced unchecked, as every generated folder has a
        // PDF.
        auto const result = reprocess_bench_wait<pipeline::CompressStageResult>([&](auto done) {
            pipeline::run_compress_stage(runtime, state.ref.id, *pdf(state), std::move(done));
        });
        return result.outcome != pipeline::CompressStageOutcome::Skipped;
    });
    // Comes after the stages that change a paper's files, so the record written to the index
    // reflects their results.
    stage("reindex", [&](ReprocessBenchPaperState& state) -> Ran {
        auto const result = reprocess_bench_wait<pipeline::ReindexStageResult>(
            [&](auto done) { pipeline::run_reindex_stage(runtime, root, state.ref.id, std::move(done)); });
        return result.indexed();
    });
    {
        // This step covers the whole library and runs once, after all papers are reindexed. Its
        // ran count is 1, so its per-run figures are the totals. On failure the note holds the
        // error text.
        ReprocessBenchStageRow row { "connection rebuild (once)", 1, {}, {} };
        row.span = reprocess_bench_time([&] {
            auto const rebuilt = pipeline::rebuild_connections_from_disk(root, runtime.clock());
            row.note = rebuilt ? fmt::format("{} rows, {} externals", rebuilt->rows, rebuilt->externals_tracked)
                               : rebuilt.error().text();
        });
        rows.push_back(std::move(row));
    }

    fmt::print("\nEach stage alone over {} papers, one after the other (wall-clock and process CPU)\n", papers);
    fmt::print("{:<26} {:>6} {:>10} {:>14} {:>14} {:>14}  {}\n", "stage", "ran", "wall ms", "wall ms/ran",
        "CPU ms/ran", "CPU ms/paper", "note");
    ReprocessBenchSpan total;
    for (auto const& row : rows) {
        // Keeps a stage that ran for no paper from dividing by zero.
        auto const ran = std::max(row.ran, 1);
        // Two divisors are used. A stage that ran for 200 of 1,000 papers with 300 ms of processor
        // time shows 1.500 per run and 0.300 per paper; the second figure can be added up over the
        // stages.
        fmt::print("{:<26} {:>6} {:>10.0f} {:>14.3f} {:>14.3f} {:>14.3f}  {}\n", row.name, row.ran, row.span.wall * 1e3,
            row.span.wall * 1e3 / ran, row.span.cpu * 1e3 / ran, row.span.cpu * 1e3 / papers, row.note);
        total.wall += row.span.wall;
        total.cpu += row.span.cpu;
    }
    fmt::print("{:<26} {:>6} {:>10.0f} {:>14} {:>14} {:>14.3f}\n", "all stages", "", total.wall * 1e3, "", "",
        total.cpu * 1e3 / papers);
}

} // namespace

// The fakes come first because fork copies just the calling thread, and locks held by other
// threads would stay locked in the child. As the first object they are also destroyed last, after
// the runtime that talks to them.
int main()
{
    // Before any thread exists in this process.
    ReprocessBenchFakes fakes;
    if (!fakes.ready()) {
        std::fprintf(stderr, "the fake services did not start\n");
        return 1;
    }
#ifdef QV_BENCH_PDFIUM_BINARY
    ::setenv("PDFIUM_DYNAMIC_LIB_PATH", QV_BENCH_PDFIUM_BINARY, 0);
#endif

    // The program's log destination: the rolling file at info level.
    std::string pattern = (fs::temp_directory_path() / "quorval-reprocess-bench-log-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return 1;
    fs::path const log_folder = pattern;
    {
        // Opens the file, starts the sink and then installs it. A failure at any step ends the
        // program, so the stages are not timed without the cost of logging.
        auto file = log::RollingFileSink::open({ .folder = log_folder });
        if (!file || !(*file)->start()) {
            std::fprintf(stderr, "the log file could not be opened\n");
            return 1;
        }
        std::shared_ptr<log::Sink> sink = std::move(*file);
        if (!log::install_outputs({ log::Output { log::Filter::info(), sink } })) {
            std::fprintf(stderr, "the log could not be installed\n");
            return 1;
        }
    }

    net::ServiceUrls urls;
    fakes.point(urls);
    rt::Runtime runtime;

    if (reprocess_bench_part("batch"))
        reprocess_bench_batch(runtime, urls);
    if (reprocess_bench_part("stages"))
        reprocess_bench_stages(runtime, urls);

    // The runtime stops first, so that its last work can still be logged. The log is then closed
    // before its folder is removed.
    runtime.shutdown();
    log::shutdown();
    if (std::getenv("QV_BENCH_KEEP") == nullptr) {
        std::error_code ignored;
        fs::remove_all(log_folder, ignored);
    } else {
        fmt::print("kept {}\n", log_folder.string());
    }
    return 0;
}
