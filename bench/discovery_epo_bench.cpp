// The OPS biblio reader on a 100-document search answer (the largest page a
// search asks for) against expat parsing the same bytes with no handlers, and
// with empty handlers for tags and text (expat's own cost of reporting the
// events): the reader's own cost is what lies above them. Each document has
// what a real biblio answer carries: both id forms of the references,
// classifications, priority claims, parties in three formats, titles and
// abstracts in three languages. After Google Benchmark's figures, the reader
// is paired with each expat form, batches of 20 parses a side, in
// alternating order after a warm-up: the medians and the median and range of
// the per-pair ratios.
#include <benchmark/benchmark.h>

#include "pairs.h"

#include "discovery/epo.h"

#include <expat.h>

#include <cstdint>
#include <cstdio>
#include <string>

using namespace quorval;

namespace {

// Builds one exchange-document element as a fragment: it has no XML declaration and relies on the
// root in hundred_document_answer for its namespace. The index changes only the publication
// number, the family id and the application's doc-id; the rest of the text repeats in each
// document. Index 7 gives number 3100007, family 61000007 and doc-id 51237.
std::string epo_bench_document(int index)
{
    // One string feeds the attribute, the docdb form and the epodoc form, so the three agree.
    // Indexes 0 to 99 keep it at seven digits, 3100000 to 3100099, so documents differ in length
    // only by the one or two digits appended to the doc-id.
    auto const number = std::to_string(3100000 + index);
    // The raw literals end at the first closing parenthesis followed directly by a double quote.
    // That pair is how the pieces are spliced around the numbers, so the XML text itself must not
    // contain it; reference signs such as (1) are fine because a space or comma follows them.
    return R"(
   <exchange-document system="ops.epo.org" family-id=")"
        + std::to_string(61000000 + index) + R"(" country="EP" doc-number=")" + number + R"(" kind="A1">
    <bibliographic-data>
     <publication-reference>
      <document-id document-id-type="docdb"><country>EP</country><doc-number>)"
        + number + R"(</doc-number><kind>A1</kind><date>20210304</date></document-id>
      <document-id document-id-type="epodoc"><doc-number>EP)"
        + number + R"(</doc-number><date>20210304</date></document-id>
     </publication-reference>
     <classifications-ipcr>
      <classification-ipcr sequence="1"><text>H02S  20/30        20140101AFI20210128BHEP</text></classification-ipcr>
      <classification-ipcr sequence="2"><text>H01L  31/048       20140101ALI20210128BHEP</text></classification-ipcr>
     </classifications-ipcr>
     <patent-classifications>
      <patent-classification sequence="1">
       <classification-scheme office="EP" scheme="CPCI"/><section>H</section><class>02</class><subclass>S</subclass>
       <main-group>20</main-group><subgroup>30</subgroup><classification-value>I</classification-value>
       <generating-office>EP</generating-office>
      </patent-classification>
      <patent-classification sequence="2">
       <classification-scheme office="EP" scheme="CPCI"/><section>Y</section><class>02</class><subclass>E</subclass>
       <main-group>10</main-group><subgroup>50</subgroup><classification-value>A</classification-value>
       <generating-office>EP</generating-office>
      </patent-classification>
     </patent-classifications>
     <application-reference doc-id="5123)"
        + std::to_string(index) + R"(">
      <document-id document-id-type="docdb"><country>EP</country><doc-number>19812345</doc-number><kind>A</kind></document-id>
      <document-id document-id-type="epodoc"><doc-number>EP20190812345</doc-number><date>20190820</date></document-id>
      <document-id document-id-type="original"><doc-number>19812345</doc-number></document-id>
     </application-reference>
     <priority-claims>
      <priority-claim sequence="1" kind="national">
       <document-id document-id-type="epodoc"><doc-number>DE201810123456</doc-number><date>20180822</date></document-id>
       <document-id document-id-type="original"><doc-number>102018123456</doc-number></document-id>
       <priority-active-indicator>YES</priority-active-indicator>
      </priority-claim>
     </priority-claims>
     <parties>
      <applicants>
       <applicant sequence="1" data-format="epodoc"><applicant-name><name>SOLARTEC GMBH [DE]</name></applicant-name></applicant>
       <applicant sequence="2" data-format="epodoc"><applicant-name><name>FRAUNHOFER GES FORSCHUNG [DE]</name></applicant-name></applicant>
       <applicant sequence="1" data-format="original"><applicant-name><name>Solartec GmbH</name></applicant-name></applicant>
       <applicant sequence="2" data-format="original"><applicant-name><name>Fraunhofer-Gesellschaft zur Förderung der angewandten Forschung e.V.</name></applicant-name></applicant>
      </applicants>
      <inventors>
       <inventor sequence="1" data-format="epodoc"><inventor-name><name>MÜLLER HANS [DE]</name></inventor-name></inventor>
       <inventor sequence="2" data-format="epodoc"><inventor-name><name>SCHMIDT ANNA [DE]</name></inventor-name></inventor>
       <inventor sequence="3" data-format="epodoc"><inventor-name><name>WEBER KLAUS [DE]</name></inventor-name></inventor>
       <inventor sequence="1" data-format="original"><inventor-name><name>MÜLLER, Hans,</name></inventor-name></inventor>
       <inventor sequence="2" data-format="original"><inventor-name><name>SCHMIDT, Anna,</name></inventor-name></inventor>
       <inventor sequence="3" data-format="original"><inventor-name><name>WEBER, Klaus</name></inventor-name></inventor>
      </inventors>
     </parties>
     <invention-title lang="de">Montagesystem für Solarmodule auf Flachdächern</invention-title>
     <invention-title lang="en">Mounting system for solar modules on flat roofs</invention-title>
     <invention-title lang="fr">Système de montage pour modules solaires sur toits plats</invention-title>
     <dates-of-public-availability><unexamined-printed-without-grant><document-id><date>20210304</date></document-id>
     </unexamined-printed-without-grant></dates-of-public-availability>
    </bibliographic-data>
    <abstract lang="de"><p>Die Erfindung betrifft ein Montagesystem für Solarmodule auf Flachdächern, mit einer
     Grundschiene, mindestens einem Stützelement und einer Klemmvorrichtung, die das Solarmodul in einem
     einstellbaren Neigungswinkel hält, ohne die Dachhaut zu durchdringen.</p></abstract>
    <abstract lang="en"><p>The invention relates to a mounting system (1) for solar modules (2) on flat roofs,
     comprising a base rail (3), at least one support element (4) and a clamping device (5) which holds the
     solar module (2) at an adjustable angle of inclination without penetrating the roof membrane.</p>
     <p>The base rail (3) is weighted by ballast blocks (6) that rest in a trough of the rail, so that wind loads
     are carried without anchoring.</p></abstract>
    <abstract lang="fr"><p>L'invention concerne un système de montage pour modules solaires sur toits plats,
     comprenant un rail de base, au moins un élément de support et un dispositif de serrage.</p></abstract>
   </exchange-document>)";
}

// Wraps the documents in a single root, whose default namespace covers the unprefixed elements of
// each fragment. The result is one complete, well-formed answer, so the reader and both expat
// forms can parse the same string.
std::string hundred_document_answer()
{
    // The XML declaration has to be the very first bytes of the input, so the literal opens on the
    // same line; a line break before it would make expat reject the answer.
    std::string answer = R"(<?xml version="1.0" encoding="UTF-8"?>
<?xml-stylesheet type="text/xsl" href="/3.2/style/exchange.xsl"?>
<ops:world-patent-data xmlns="http://www.epo.org/exchange" xmlns:ops="http://ops.epo.org" xmlns:xlink="http://www.w3.org/1999/xlink">
 <ops:biblio-search total-result-count="2841">
  <ops:query syntax="CQL">ta all "solar module mounting"</ops:query>
  <ops:range begin="1" end="100"/>
  <ops:search-result>
   <exchange-documents>)";
    // The count of 100 is tied to the check in read_epo_once and to the range written in the
    // header above; change them together.
    for (int index = 0; index < 100; ++index)
        answer += epo_bench_document(index);
    return answer + R"(
   </exchange-documents>
  </ops:search-result>
 </ops:biblio-search>
</ops:world-patent-data>
)";
}

// One parse by the reader. The hits are destroyed before the function returns, so freeing them is
// part of the measured time, as freeing the parser is for expat. The check compares the number of
// hits, not their fields.
bool read_epo_once(std::string const& answer)
{
    auto hits = discovery::parse_epo_biblio(answer);
    benchmark::DoNotOptimize(hits);
    return hits.size() == 100;
}

// The lower anchor: expat tokenises and checks well-formedness but reports nothing. The parser is
// created and freed on each call because one that has finished a document cannot take another
// without a reset.
bool epo_expat_bare_once(std::string const& answer)
{
    XML_Parser parser = XML_ParserCreate("UTF-8");
    // XML_TRUE marks this as the last buffer, so an element left open is an error rather than a
    // wait for more input. Expat takes the length as an int; a hundred documents of a few
    // kilobytes each stay far below its limit.
    auto const status = XML_Parse(parser, answer.data(), static_cast<int>(answer.size()), XML_TRUE);
    XML_ParserFree(parser);
    return status == XML_STATUS_OK;
}

// The user data must point to a std::uint64_t, as epo_expat_counting_once sets it. One increment
// per start tag is the only work these handlers do.
void on_epo_bench_start(void* count, XML_Char const*, XML_Char const**) { ++*static_cast<std::uint64_t*>(count); }
void on_epo_bench_end(void*, XML_Char const*) { }
// Expat may split one run of text over several calls, at line breaks for instance, so this can run
// more often than there are text nodes.
void on_epo_bench_text(void*, XML_Char const*, int) { }

// Differs from epo_expat_bare_once only by the handlers and the counter, so the gap between the
// two is what reporting events costs.
bool epo_expat_counting_once(std::string const& answer)
{
    std::uint64_t elements = 0;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    // Needed before parsing: without it the start handler would receive a null pointer and
    // increment through it. The counter outlives the parser, which is freed before this function
    // returns.
    XML_SetUserData(parser, &elements);
    XML_SetElementHandler(parser, on_epo_bench_start, on_epo_bench_end);
    XML_SetCharacterDataHandler(parser, on_epo_bench_text);
    auto const status = XML_Parse(parser, answer.data(), static_cast<int>(answer.size()), XML_TRUE);
    XML_ParserFree(parser);
    benchmark::DoNotOptimize(elements);
    return status == XML_STATUS_OK;
}

// The answer is built once, ahead of the loop, so generating it is not timed.
void BM_ParseEpoBiblio(benchmark::State& state)
{
    auto const answer = hundred_document_answer();
    for (auto _ : state) {
        if (!read_epo_once(answer))
            state.SkipWithError("the reader lost documents");
    }
    // Set after the loop, when the iteration count is final. All three benchmarks parse the same
    // bytes, so their byte rates compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
// Registration happens during static initialisation, before main asks for the benchmarks to run.
BENCHMARK(BM_ParseEpoBiblio)->Unit(benchmark::kMicrosecond);

void BM_EpoExpatBareParse(benchmark::State& state)
{
    auto const answer = hundred_document_answer();
    for (auto _ : state) {
        if (!epo_expat_bare_once(answer))
            state.SkipWithError("expat refused the answer");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_EpoExpatBareParse)->Unit(benchmark::kMicrosecond);

void BM_EpoExpatCountingHandlers(benchmark::State& state)
{
    auto const answer = hundred_document_answer();
    for (auto _ : state) {
        if (!epo_expat_counting_once(answer))
            state.SkipWithError("expat refused the answer");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_EpoExpatCountingHandlers)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // Initialize removes the flags it knows from argc and argv, so whatever remains for the next
    // check is a mistake on the command line.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::print_load_average("discovery_epo_bench");
    // A filter flag narrows this part only; the paired runs below follow regardless.
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto const answer = hundred_document_answer();
    bool ok = true;
    // The parse stands left of the && so that it still runs after a failure. The other way round,
    // a false ok would skip the parse and the batches would time nothing. The same batch is paired
    // with both expat forms.
    auto const reader = bench::batch_of(20, [&] { ok = read_epo_once(answer) && ok; });
    auto const bare = bench::run_pairs(3, 31, reader, bench::batch_of(20, [&] { ok = epo_expat_bare_once(answer) && ok; }));
    auto const counting
        = bench::run_pairs(3, 31, reader, bench::batch_of(20, [&] { ok = epo_expat_counting_once(answer) && ok; }));
    // Tested once both pairings are done and before anything is printed, so a failed parse in any
    // batch yields an error exit and no ratios.
    if (!ok) {
        std::fprintf(stderr, "a parse failed\n");
        return 1;
    }
    // The 20 in these labels is plain text and has to follow the batch size given to batch_of.
    bench::print_pairs("parse_epo_biblio / expat bare, 20 parses", "reader", "expat", bare);
    bench::print_pairs("parse_epo_biblio / expat with counting handlers, 20 parses", "reader", "expat", counting);
    return 0;
}
