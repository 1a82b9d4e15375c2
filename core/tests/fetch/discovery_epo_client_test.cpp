/*
 * Checks the EPO patent search from the typed text to the finished hits. The first tests call the
 * pure steps directly: text to CQL, fault and sign-in bodies to sentences, token answers, name
 * cleaning and the XML reader, whose hits are also compared with those of a short Python program.
 * The client tests then run sign-in and search against a local HTTP server that hands out numbered
 * tokens, so the number of a token tells how many sign-ins have happened. A manual clock decides
 * when a token goes stale, so only the sign-in delay and the HTTP calls take real time. Each
 * client test makes its own fake and token cache, because both carry state from one call to the
 * next.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "discovery/epo.h"
#include "support/fake_http_server.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorval {
namespace {

using discovery::EpoTagged;

// Text that already holds a field relation passes through untouched; anything else is cut into
// words and wrapped in a ta clause. Text without a single word gives no query at all, which the
// search later turns into an empty answer instead of a request.
TEST(EpoQuery, SearchTextBecomesCql)
{
    struct Case {
        char const* text;
        std::optional<std::string> query;
    };
    // A phrase quoted as a whole becomes ta="...", while loose words become ta all "...".
    // Punctuation and signs split words and vanish, so "Li-ion/NiMH" gives three words and the
    // sign before the 5 is dropped while the umlaut stays. At most ten words are kept: of the
    // eleven from a to k, the k is lost. Quotes and dashes alone leave no word and so no query.
    Case const cases[] = {
        { "   ", std::nullopt },
        { "\"  -- \"", std::nullopt },
        { "solar panel", R"(ta all "solar panel")" },
        { "  \"solar panel\" ", R"(ta="solar panel")" },
        { "pa=siemens", "pa=siemens" },
        { "pd<2020", "pd<2020" },
        { R"(TI all "battery cell")", R"(TI all "battery cell")" },
        { R"(battery pa any "acme")", R"(battery pa any "acme")" },
        // A relation without a quoted phrase after it is plain words.
        { "ti all battery", R"(ta all "ti all battery")" },
        { "Li-ion/NiMH", R"(ta all "Li ion NiMH")" },
        { "Wärme-Pumpe №5", R"(ta all "Wärme Pumpe 5")" },
        { "a b c d e f g h i j k", R"(ta all "a b c d e f g h i j")" },
        { "\"", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(discovery::epo_build_query(c.text), c.query) << c.text;
}

// The sentence depends on three inputs together: the HTTP status, the rejection reason passed
// beside the body, and the code and message inside the body. No sentence at all means that the
// status is not a failure but an empty result.
TEST(EpoFaults, StatusCodeAndRejectionGiveTheSentence)
{
    // Builds a fault body in which a null code or message leaves its element out entirely, which
    // is a different case from an element that is present but empty.
    auto const fault = [](char const* code, char const* message) {
        std::string body = R"(<?xml version="1.0" encoding="UTF-8"?><fault xmlns="http://ops.epo.org">)";
        if (code)
            body += std::string("<code>") + code + "</code>";
        if (message)
            body += std::string("<message>") + message + "</message>";
        return body + "</fault>";
    };
    struct Case {
        int status;
        std::optional<std::string_view> rejection;
        std::string body;
        std::optional<std::string> answer;
    };
    // The rejection reason outranks the body: with RegisteredQuotaPerWeek the weekly sentence is
    // given although the code says CLIENT.RobotDetected. A 404 counts as "nothing found" only with
    // an empty body or the code SERVER.EntityNotFound; with SERVER.Other it is an error. White
    // space in a message is collapsed and entities are decoded, so "Unknown  field\n xx" reads
    // "Unknown field xx". In the last row the message has no end tag, so it is left out and only
    // the status remains.
    Case const cases[] = {
        { 400, std::nullopt, fault("CLIENT.CQL", "Unknown  field\n xx"), "EPO couldn't read this query: Unknown field xx" },
        { 400, std::nullopt, fault("CLIENT.InvalidQuery", nullptr), "EPO couldn't read this query." },
        { 400, std::nullopt, fault("CLIENT.Other", "bad"), "EPO patent search HTTP 400: bad" },
        { 403, "RegisteredQuotaPerWeek", fault("CLIENT.RobotDetected", "x"),
            "This week's free EPO allowance is used up. It resets on Monday at 00:00 UTC." },
        { 403, "IndividualQuotaPerHour", fault(nullptr, "x"), "EPO's hourly limit is reached. Try again later in the hour." },
        { 403, std::nullopt, fault("CLIENT.RobotDetected", "x"),
            "EPO is throttling searches right now. Try again in a minute." },
        { 403, std::nullopt, fault(nullptr, "Forbidden &amp; more"), "EPO refused the search: Forbidden & more" },
        { 403, std::nullopt, "not xml", "EPO refused the search (HTTP 403)." },
        { 404, std::nullopt, fault("SERVER.EntityNotFound", "No results found"), std::nullopt },
        { 404, std::nullopt, "", std::nullopt },
        { 404, std::nullopt, fault("SERVER.Other", nullptr), "EPO patent search HTTP 404" },
        { 408, std::nullopt, "", "EPO timed out on this query. Try fewer or more specific terms." },
        { 413, std::nullopt, "", "This query matches too much for EPO to return. Add more specific terms." },
        { 401, std::nullopt, fault("CLIENT.InvalidAccessToken", "invalid_access_token"),
            "EPO patent search HTTP 401: invalid_access_token" },
        { 500, std::nullopt, "<fault><message>down", "EPO patent search HTTP 500" },
    };
    // The body is printed on failure because many rows share the status 403 and could not be told
    // apart by it.
    for (auto const& c : cases)
        EXPECT_EQ(discovery::epo_fault_message(c.status, c.rejection, c.body), c.answer) << c.status << " " << c.body;
}

// Covers both halves of a sign-in without a server: the sentence for a refused request, and the
// reading of the body when the request was accepted.
TEST(EpoSignIn, FailedAndOddTokenAnswersGiveTheSentence)
{
    struct SignIn {
        int status;
        char const* body;
        char const* sentence;
    };
    // A 400 whose body says invalid_client gets the same sentence as a 401, since both mean a
    // wrong key or secret. For a 403 the description is preferred to the message, and an empty
    // <description/> falls back to the message "m". A body that is not XML, such as "{}", leaves
    // the bare sentence.
    SignIn const failures[] = {
        { 401, "", "EPO didn't accept this consumer key and secret." },
        { 400, "<error><message>invalid_client</message></error>", "EPO didn't accept this consumer key and secret." },
        { 403, "<fault><message>m</message><description>Blocked app</description></fault>",
            "EPO refused the sign-in: Blocked app" },
        { 403, "<fault><message>m</message><description/></fault>", "EPO refused the sign-in: m" },
        { 403, "{}", "EPO refused the sign-in." },
        { 500, "<fault><message>Server down</message></fault>", "EPO sign-in failed (HTTP 500): Server down" },
        { 503, "", "EPO sign-in failed (HTTP 503)." },
    };
    for (auto const& c : failures)
        EXPECT_EQ(discovery::epo_sign_in_error(c.status, c.body), c.sentence) << c.status << " " << c.body;

    struct Answer {
        char const* body;
        std::optional<std::uint64_t> lifetime; // None: the sentence below.
        char const* sentence;
    };
    // One shared sentence for a body that is not JSON, one without the access_token field and one
    // whose token is not a string. A token of blanks has its own sentence.
    constexpr char const* other = "EPO's sign-in answered with something other than a token.";
    // The lifetime may come as a number or as a string of digits, with a leading plus allowed.
    // Whatever is not a whole number of zero or more, or is missing, falls back to 1199 seconds
    // instead of failing the sign-in: -5, 12.5, "soon", a lone "+" and null all do. A JSON array
    // is read by position, token first and lifetime second. Blanks around the token are trimmed,
    // so " tok " gives "tok".
    Answer const answers[] = {
        { R"({"access_token":" tok ","expires_in":"3600","token_type":"BearerToken"})", 3600, "" },
        { R"({"access_token":"tok","expires_in":3600})", 3600, "" },
        { R"({"access_token":"tok","expires_in":"+20"})", 20, "" },
        { R"({"access_token":"tok"})", 1199, "" },
        { R"({"access_token":"tok","expires_in":-5})", 1199, "" },
        { R"({"access_token":"tok","expires_in":12.5})", 1199, "" },
        { R"({"access_token":"tok","expires_in":"soon"})", 1199, "" },
        { R"({"access_token":"tok","expires_in":"+"})", 1199, "" },
        { R"({"access_token":"tok","expires_in":null})", 1199, "" },
        { R"(["tok","30"])", 30, "" },
        { R"({"access_token":"   "})", std::nullopt, "EPO's sign-in answered without a token." },
        { R"({"access_token":5})", std::nullopt, other },
        { R"({"token":"tok"})", std::nullopt, other },
        { "<html/>", std::nullopt, other },
    };
    for (auto const& c : answers) {
        auto const token = discovery::parse_epo_token_response(c.body);
        if (c.lifetime) {
            // An assertion, not an expectation, because the next two lines dereference the token.
            // The error text is streamed only when the assertion fails, so it is not touched while
            // a token is present.
            ASSERT_TRUE(token.has_value()) << c.body << ": " << token.error();
            EXPECT_EQ(token->token, "tok") << c.body;
            EXPECT_EQ(token->lifetime_seconds, *c.lifetime) << c.body;
        } else {
            // Compares the whole result with the error, so a token that was accepted by mistake
            // fails here too.
            EXPECT_EQ(token, std::unexpected(std::string(c.sentence))) << c.body;
        }
    }
}

// Entries marked "original" push out all others when there is at least one. Otherwise every entry
// is used, in the order given and without repeats.
TEST(EpoNames, OriginalEntriesAreCleanedOnce)
{
    struct Case {
        std::vector<EpoTagged> entries;
        std::vector<std::string> names;
    };
    // Cleaning runs in a fixed order: collapse white space, drop a final country in brackets,
    // strip trailing commas, semicolons and spaces, then skip empty names and repeats. "DOE,
    // JOHN," becomes "DOE, JOHN" and so swallows the third entry. "[DE]" stays because no name
    // stands before the bracket, and " , ; " vanishes because nothing is left of it.
    Case const cases[] = {
        { { { "original", "ACME  CORP [DE]" }, { "docdba", "Acme Corp" } }, { "ACME CORP" } },
        // The country goes only when it ends the name; trailing marks go after.
        { { { "epodoc", "DOE, JOHN," }, { "epodoc", "ROE JANE [US];" }, { "epodoc", "DOE, JOHN" } },
            { "DOE, JOHN", "ROE JANE [US]" } },
        { { { "docdb", " , ; " }, { "docdb", "[DE]" }, { "docdb", "X [a] b" } }, { "[DE]", "X [a] b" } },
        { {}, {} },
    };
    for (auto const& c : cases)
        EXPECT_EQ(discovery::epo_clean_names(c.entries), c.names) << ::testing::PrintToString(c.entries);
}

// An answer in the shape OPS gives, with the documents the reader must skip
// between the ones it keeps.
constexpr char const* kBiblioAnswer = R"(<?xml version="1.0" encoding="UTF-8"?>
<ops:world-patent-data xmlns="http://www.epo.org/exchange" xmlns:ops="http://ops.epo.org">
 <ops:biblio-search total-result-count="7">
  <ops:query syntax="CQL">ta all "solar panel"</ops:query>
  <ops:range begin="1" end="7"/>
  <ops:search-result><exchange-documents>
   <exchange-document system="ops.epo.org" family-id="54321" country="EP" doc-number="1234567" kind="A1">
    <bibliographic-data>
     <publication-reference>
      <document-id document-id-type="epodoc"><doc-number>EP1234567</doc-number><date>19990101</date></document-id>
      <document-id document-id-type="docdb"><country>EP</country><doc-number>1234567</doc-number>
       <kind>A1</kind><date>20210304</date></document-id>
     </publication-reference>
     <application-reference><document-id document-id-type="docdb"><date>20180101</date></document-id></application-reference>
     <parties>
      <applicants>
       <applicant sequence="1" data-format="docdba"><applicant-name><name>Acme Corp</name></applicant-name></applicant>
       <applicant sequence="1" data-format="original"><applicant-name><name>ACME CORP [DE]</name></applicant-name></applicant>
      </applicants>
      <inventors>
       <inventor sequence="1" data-format="epodoc"><inventor-name><name>DOE JOHN [DE]</name></inventor-name></inventor>
       <inventor sequence="1" data-format="original"><inventor-name><name>DOE, JOHN,</name></inventor-name></inventor>
      </inventors>
     </parties>
     <invention-title lang="de">Solarmodul</invention-title>
     <invention-title lang="EN">Solar  panel &amp; mount</invention-title>
    </bibliographic-data>
    <abstract lang="de"><p>Ein Modul.</p></abstract>
    <abstract lang="en"><p>First
      paragraph.</p><p></p><p>Second.</p></abstract>
   </exchange-document>
   <exchange-document country="EP" doc-number="2" kind="B1" status="INVALID result">
    <bibliographic-data><invention-title lang="en">Gone</invention-title></bibliographic-data>
   </exchange-document>
   <exchange-document country="EP" kind="A1">
    <bibliographic-data><invention-title lang="en">No number</invention-title></bibliographic-data>
   </exchange-document>
   <exchange-document country="EP" doc-number="3" kind="A1">
    <bibliographic-data><invention-title lang="en"> </invention-title></bibliographic-data>
   </exchange-document>
   <exchange-document country="EP" doc-number="4" kind="A1">
    <bibliographic-data><invention-title lang="en">This record is not available in English</invention-title>
    <invention-title lang="de">Da</invention-title></bibliographic-data>
   </exchange-document>
   <exchange-document country="US" doc-number="2021000123" kind="A1">
    <bibliographic-data>
     <publication-reference><document-id document-id-type="docdb"><date>2021</date></document-id></publication-reference>
     <parties><applicants>
      <applicant data-format="epodoc"><applicant-name><name>BETA INC [US]</name></applicant-name></applicant>
     </applicants></parties>
     <invention-title lang="de">Erster</invention-title><invention-title lang="fr">Premier</invention-title>
    </bibliographic-data>
   </exchange-document>
   <exchange-document country="JP" doc-number="7" kind="A">
    <bibliographic-data>
     <publication-reference><document-id document-id-type="docdb"><date>2021-3-4</date></document-id></publication-reference>
     <invention-title>Untagged</invention-title>
    </bibliographic-data>
   </exchange-document>
   <exchange-document country="EP" doc-number="9" kind="A1">
    <bibliographic-data><invention-title lang="en">Left open</invention-title>
)";

// Of the eight documents in the answer three become hits. Dropped are the one with an invalid
// status, the one without a number, the one with a blank title, the one whose English title says
// that the record is not available, and the last one, which is cut off before its end tag. A cut
// answer still yields the documents completed before the cut.
TEST(EpoBiblio, AnswerGivesThePatentHitsItHolds)
{
    auto const hits = discovery::parse_epo_biblio(kBiblioAnswer);
    // Stops the test here if the count is wrong, since everything below indexes the hits.
    ASSERT_EQ(hits.size(), 3u);

    // Built as a full hit and compared as a whole, so a field that is filled unexpectedly also
    // fails. The expected values show the choices made: the title with lang "EN" over the earlier
    // German one, the docdb publication date 20210304 over both the epodoc date and the
    // application date, and the two paragraphs joined by a blank line with the empty one between
    // them left out.
    discovery::SearchHit first;
    first.canonical_id = "patent:EP1234567A1";
    first.kind = "patent";
    first.value = "EP1234567A1";
    first.title = "Solar panel & mount";
    first.authors = { "DOE, JOHN" };
    first.abstract = "First paragraph.\n\nSecond.";
    first.year = 2021;
    first.source = "epo";
    first.url = std::string(discovery::kEspacenetSearchPrefix) + "EP1234567A1";
    first.patent = discovery::PatentInfo { "EP1234567A1", "54321", { "ACME CORP" }, { "DOE, JOHN" }, "2021-03-04" };
    EXPECT_EQ(hits[0], first);

    // No inventors: the applicants stand as authors; no lang is "en": the first title.
    EXPECT_EQ(hits[1].value, "US2021000123A1");
    EXPECT_EQ(hits[1].title, "Erster");
    EXPECT_EQ(hits[1].authors, std::vector<std::string> { "BETA INC" });
    // Four digits are accepted as a bare year: "2021" becomes both the date and the year, with no
    // month or day made up.
    EXPECT_EQ(hits[1].year, 2021);
    EXPECT_EQ(hits[1].patent->publication_date, "2021");
    EXPECT_EQ(hits[1].patent->family_id, std::nullopt);
    EXPECT_EQ(hits[1].abstract, std::nullopt);

    EXPECT_EQ(hits[2].value, "JP7A");
    // The date "2021-3-4" holds six digits, 202134, which is neither a full date of eight nor a
    // year of four, so both the date and the year stay empty. The hit itself is kept, and its
    // untagged title is used.
    EXPECT_EQ(hits[2].year, std::nullopt);
    EXPECT_EQ(hits[2].patent->publication_date, std::nullopt);
    EXPECT_TRUE(hits[2].authors.empty());
}

// A second answer for the comparison with ElementTree: the exchange namespace
// under a prefix (on elements and attributes, and xml:lang), titles and
// abstracts in several languages with none or an odd-cased "en", parties
// without an "original" entry, names outside their -name element, markup
// inside a paragraph, references to entities and to spaces other than
// ASCII, and dates the reader must pass over.
constexpr char const* kEpoPrefixedAnswer = R"(<?xml version="1.0" encoding="UTF-8"?>
<ops:world-patent-data xmlns:ex="http://www.epo.org/exchange" xmlns:ops="http://ops.epo.org">
 <ops:biblio-search total-result-count="5"><ops:search-result><ex:exchange-documents>
  <ex:exchange-document ex:country="DE" ex:doc-number="102020000001" ex:kind="A1" family-id="777">
   <ex:bibliographic-data>
    <ex:publication-reference>
     <ex:document-id document-id-type="docdb"><ex:date>20200102</ex:date></ex:document-id>
     <ex:document-id document-id-type="docdb"><ex:date>20221231</ex:date></ex:document-id>
    </ex:publication-reference>
    <ex:parties>
     <ex:applicants>
      <ex:applicant data-format="docdba"><ex:applicant-name><ex:name>W&#xE4;rme&#xA0;Werke AG</ex:name></ex:applicant-name></ex:applicant>
      <ex:applicant data-format="epodoc"><ex:applicant-name><ex:name>WAERME WERKE AG [DE]</ex:name></ex:applicant-name></ex:applicant>
      <ex:applicant data-format="epodoc"><ex:name>LOOSE NAME</ex:name></ex:applicant>
     </ex:applicants>
     <ex:inventors>
      <ex:inventor><ex:inventor-name><ex:name>Schulz,&#x3000;Eva</ex:name></ex:inventor-name></ex:inventor>
      <ex:inventor data-format="epodoc"><ex:inventor-name><ex:name>SCHULZ EVA [DE];</ex:name></ex:inventor-name></ex:inventor>
     </ex:inventors>
    </ex:parties>
    <ex:invention-title xml:lang="en">   </ex:invention-title>
    <ex:invention-title xml:lang="de">W&#xE4;rme&#xA0;pumpe mit &lt;Speicher&gt; &amp; Ventil</ex:invention-title>
   </ex:bibliographic-data>
   <ex:abstract xml:lang="fr"><ex:p>Pompe &#xE0; chaleur.</ex:p></ex:abstract>
   <ex:abstract xml:lang="En"><ex:p>A pump for H<ex:sub>2</ex:sub>O.</ex:p><ex:div><ex:p>Not directly inside.</ex:p></ex:div>
    <ex:p>Second&#x2009;paragraph.</ex:p></ex:abstract>
  </ex:exchange-document>
  <ex:exchange-document country="GB" doc-number="2500001">
   <ex:bibliographic-data>
    <ex:publication-reference>
     <ex:document-id document-id-type="epodoc"><ex:date>20130505</ex:date></ex:document-id>
     <ex:document-id><ex:date>20130606</ex:date></ex:document-id>
    </ex:publication-reference>
    <ex:parties><ex:inventors>
     <ex:inventor data-format="docdb"><ex:inventor-name><ex:name>SMITH JOHN</ex:name></ex:inventor-name></ex:inventor>
     <ex:inventor data-format="original"><ex:inventor-name><ex:name>Smith, John [GB]</ex:name></ex:inventor-name></ex:inventor>
     <ex:inventor data-format="original"><ex:inventor-name><ex:name> Smith,
       John </ex:name></ex:inventor-name></ex:inventor>
    </ex:inventors></ex:parties>
    <ex:invention-title lang="en-GB">British  title</ex:invention-title>
    <ex:invention-title lang="fr">Titre</ex:invention-title>
   </ex:bibliographic-data>
   <ex:abstract><ex:p>  </ex:p></ex:abstract>
  </ex:exchange-document>
  <ex:exchange-document country="WO" doc-number="2021/123456" kind="A1" status="Valid" family-id="">
   <ex:bibliographic-data>
    <ex:publication-reference><ex:document-id document-id-type="docdb"><ex:date>2021</ex:date></ex:document-id>
    </ex:publication-reference>
    <ex:parties><ex:applicants>
     <ex:applicant data-format="docdba"><ex:applicant-name><ex:name>Gamma Ltd</ex:name></ex:applicant-name></ex:applicant>
     <ex:applicant data-format="original"><ex:applicant-name><ex:name>GAMMA LTD [GB],</ex:name></ex:applicant-name></ex:applicant>
    </ex:applicants></ex:parties>
    <ex:invention-title lang="en">Valve &#x2014; seat</ex:invention-title>
   </ex:bibliographic-data>
   <ex:abstract lang="en"><ex:p>One &amp; only.</ex:p></ex:abstract>
  </ex:exchange-document>
  <ex:exchange-document country="EP" doc-number="5" kind="A1" status="invalid">
   <ex:bibliographic-data><ex:invention-title lang="en">Withdrawn</ex:invention-title></ex:bibliographic-data>
  </ex:exchange-document>
  <ex:exchange-document country="EP" doc-number="" kind="A1">
   <ex:bibliographic-data><ex:invention-title lang="en">Empty number</ex:invention-title></ex:bibliographic-data>
  </ex:exchange-document>
 </ex:exchange-documents></ops:search-result></ops:biblio-search>
</ops:world-patent-data>
)";

// What Python's ElementTree makes of an answer by the reading rules, one JSON
// line per hit. ElementTree cannot tell a self-closing tag from an empty
// pair, so the answers compared keep none inside the elements read.
std::vector<nlohmann::json> elementtree_hits(std::filesystem::path const& document)
{
    // The script is placed between single quotes in a shell command, so it must not contain a
    // single quote, and the raw string ends at the first closing bracket followed by a double
    // quote. Its own_text takes only the text after the last child element: "A pump for
    // H<sub>2</sub>O." yields "O.", which the C++ reader has to match. Parse errors are caught
    // because one of the answers is cut off; the elements finished before the cut are still
    // reported.
    auto const script = std::string(R"(import json, sys, urllib.parse, xml.etree.ElementTree as ET
def local(n): return n.rsplit("}", 1)[-1]
def attr(e, name): return next((v for k, v in e.attrib.items() if local(k) == name), None)
def clean(t): return " ".join(t.split())
def own_text(e): return (e[-1].tail if len(e) else e.text) or ""
def choose(pairs): return next((t for l, t in pairs if l.encode().lower() == b"en"), pairs[0][1] if pairs else None)
def names(pairs):
    if any(f == "original" for f, _ in pairs): pairs = [p for p in pairs if p[0] == "original"]
    out = []
    for _, n in pairs:
        n = clean(n)
        if n.endswith("]") and " [" in n: n = n[:n.rindex(" [")]
        n = n.rstrip(" ,;")
        if n and n not in out: out.append(n)
    return out
def finish(d):
    title = choose(d["titles"])
    if d["invalid"] or not d["number"] or title is None or title.startswith("This record is not available"): return
    num = d["country"] + d["number"] + d["kind"]
    digits = "".join(c for c in d["date"] or "" if c in "0123456789")
    date = digits[:4] + "-" + digits[4:6] + "-" + digits[6:] if len(digits) == 8 else digits if len(digits) == 4 else None
    apps, invs = names(d["apps"]), names(d["invs"])
    print(json.dumps({"id": "patent:" + num, "value": num, "title": title, "abstract": choose(d["abstracts"]),
        "authors": invs or apps, "applicants": apps, "inventors": invs, "family": d["family"], "date": date,
        "year": int(date[:4]) if date else None,
        "url": sys.argv[2] + urllib.parse.quote_plus(num, safe="*").replace("~", "%7E")}))
p = ET.XMLPullParser(("start", "end"))
p.feed(open(sys.argv[1], "rb").read())
try: p.close()
except ET.ParseError: pass
doc, stack, lang, fmt, idtype = None, [], "", "", ""
try:
    for event, e in p.read_events():
        n = local(e.tag)
        if event == "start":
            if n == "exchange-document":
                doc = {"country": attr(e, "country") or "", "number": attr(e, "doc-number") or "",
                    "kind": attr(e, "kind") or "", "family": attr(e, "family-id"), "date": None,
                    "invalid": "invalid" in (attr(e, "status") or "").lower(),
                    "titles": [], "abstracts": [], "paras": [], "apps": [], "invs": []}
            elif n == "document-id": idtype = attr(e, "document-id-type") or ""
            elif n in ("invention-title", "abstract"): lang = attr(e, "lang") or ""
            elif n in ("applicant", "inventor"): fmt = attr(e, "data-format") or ""
            stack.append(n)
            continue
        stack.pop()
        text = clean(own_text(e))
        if n == "exchange-document":
            finish(doc)
            doc = None
        elif doc is None: pass
        elif n == "invention-title" and text: doc["titles"].append((lang, text))
        elif n == "p" and stack[-1:] == ["abstract"] and text: doc["paras"].append(text)
        elif n == "abstract":
            if doc["paras"]: doc["abstracts"].append((lang, "\n\n".join(doc["paras"])))
            doc["paras"] = []
        elif n == "name" and stack[-2:] == ["applicant", "applicant-name"]: doc["apps"].append((fmt, text))
        elif n == "name" and stack[-2:] == ["inventor", "inventor-name"]: doc["invs"].append((fmt, text))
        elif n == "date" and stack[-2:] == ["publication-reference", "document-id"] and idtype == "docdb" and doc["date"] is None:
            doc["date"] = text
except ET.ParseError: pass
)");
    // With -c the first argument after the script is sys.argv[1], the document, and the second is
    // the URL prefix. Both are wrapped in single quotes, so neither may contain one.
    auto const command = "/usr/bin/python3 -c '" + script + "' '" + document.string() + "' '"
        + std::string(discovery::kEspacenetSearchPrefix) + "'";
    std::vector<nlohmann::json> hits;
    FILE* pipe = ::popen(command.c_str(), "r");
    // An empty list is enough to report the failure, because the caller asserts that both sides
    // have the same number of hits and expects six compared in total.
    if (pipe == nullptr)
        return hits;
    std::string out;
    char buffer[4096];
    // Reads until the pipe is exhausted before closing it, so the script can finish writing and
    // its exit status is meaningful.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    // An expectation, because a fatal gtest assertion returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_EQ(::pclose(pipe), 0) << "python3 ElementTree failed on " << document;
    std::size_t start = 0;
    // Splitting at line breaks is sound because json.dumps writes a break inside an abstract as an
    // escape, so one hit always stays on one line. print ends every line with a break, so no hit
    // is left over after the last one.
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        hits.push_back(nlohmann::json::parse(out.substr(start, end - start)));
    return hits;
}

// Turns JSON null into an absent value, so that None from Python and an empty optional compare as
// equal. Any value other than null must be a string, or get throws.
std::optional<std::string> epo_peer_text(nlohmann::json const& value)
{
    if (value.is_null())
        return std::nullopt;
    return value.get<std::string>();
}

// Runs both answers through the C++ reader and the Python script and compares hit by hit. The
// script applies the same selection and cleaning rules to a tree built by another XML parser, so a
// difference points at how the text, prefixes or entities are read.
TEST(EpoBiblio, AgreesWithElementTree)
{
    test::TempFolder folder("epo-oracle");
    std::size_t compared = 0;
    // The braces deduce both pairs as two char pointers, whatever the length of the file names,
    // which the list needs because its elements must share one type.
    for (auto const& [name, answer] : { std::pair { "shaped.xml", kBiblioAnswer }, { "prefixed.xml", kEpoPrefixedAnswer } }) {
        auto const path = folder / name;
        test::write_text(path, answer);
        auto const ours = discovery::parse_epo_biblio(answer);
        auto const theirs = elementtree_hits(path);
        // Guards the shared index below, and catches a document that one side skips and the other
        // keeps.
        ASSERT_EQ(ours.size(), theirs.size()) << name;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            auto const& hit = ours[i];
            auto const& peer = theirs[i];
            auto const where = std::string(name) + " #" + std::to_string(i);
            // The patent part is optional and is dereferenced in the lines that follow.
            ASSERT_TRUE(hit.patent) << where;
            EXPECT_EQ(hit.canonical_id, peer["id"].get<std::string>()) << where;
            EXPECT_EQ(hit.kind, "patent") << where;
            EXPECT_EQ(hit.value, peer["value"].get<std::string>()) << where;
            EXPECT_EQ(hit.patent->publication_number, peer["value"].get<std::string>()) << where;
            EXPECT_EQ(hit.title, peer["title"].get<std::string>()) << where;
            EXPECT_EQ(hit.abstract, epo_peer_text(peer["abstract"])) << where;
            EXPECT_EQ(hit.authors, peer["authors"].get<std::vector<std::string>>()) << where;
            EXPECT_EQ(hit.patent->applicants, peer["applicants"].get<std::vector<std::string>>()) << where;
            EXPECT_EQ(hit.patent->inventors, peer["inventors"].get<std::vector<std::string>>()) << where;
            EXPECT_EQ(hit.patent->family_id, epo_peer_text(peer["family"])) << where;
            EXPECT_EQ(hit.patent->publication_date, epo_peer_text(peer["date"])) << where;
            EXPECT_EQ(hit.year, peer["year"].is_null() ? std::nullopt : std::optional(peer["year"].get<std::int32_t>()))
                << where;
            EXPECT_EQ(hit.url, peer["url"].get<std::string>()) << where;
            EXPECT_EQ(hit.source, "epo") << where;
            // The script reports neither a DOI nor an arXiv id, so these two are checked against
            // the rule that a patent hit has none.
            EXPECT_FALSE(hit.doi) << where;
            EXPECT_FALSE(hit.arxiv_id) << where;
            ++compared;
        }
    }
    // Three hits from each answer. Without this count the test would pass if both sides found
    // nothing.
    EXPECT_EQ(compared, 6u);
}

// The namespace prefix is ignored and the first match wins, so "ops:code" is found as "code" and
// the later Z is not looked at. An empty pair gives an empty string, while a self-closing tag or a
// missing end tag gives no value; callers can tell the two apart.
TEST(EpoBiblio, ElementTextStopsAtTheFirstEndTag)
{
    EXPECT_EQ(discovery::xml_element_text("<a><ops:code> X \n Y </ops:code><code>Z</code></a>", "code"), "X Y");
    EXPECT_EQ(discovery::xml_element_text("<a><code/></a>", "code"), std::nullopt);
    EXPECT_EQ(discovery::xml_element_text("<a><code></code></a>", "code"), "");
    EXPECT_EQ(discovery::xml_element_text("<a><code>cut", "code"), std::nullopt);
}

// An OPS stand-in that issues numbered tokens and checks what a search sends.
class EpoFake {
public:
    EpoFake()
    {
        // The handlers capture this and run on the server's side, not on the test's thread, so the
        // fields they share with each other are used under the mutex. A test changes the settings
        // only between its calls, when no request is under way.
        server.route("POST", "/3.2/auth/accesstoken", [this](httplib::Request const& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            // The key, the form body and the content type are all checked here, so a mistake in
            // any of them shows up in the tests as a refused key.
            if (request.get_header_value("Authorization") != expected_basic
                || request.body != "grant_type=client_credentials"
                || request.get_header_value("Content-Type") != "application/x-www-form-urlencoded") {
                response.status = 401;
                response.set_content("<error><message>invalid_client</message></error>", "application/xml");
                return;
            }
            // Comes after the credentials check, so a wrong key is still answered with 401 while
            // another status is set for the right one.
            if (sign_in_status != 200) {
                response.status = sign_in_status;
                response.set_content("<fault><message>Busy</message></fault>", "application/xml");
                return;
            }
            if (sign_in_delay.count() > 0)
                std::this_thread::sleep_for(sign_in_delay);
            // Only the newest token is remembered, so each sign-in makes the token before it
            // useless for a search.
            current = "tok-" + std::to_string(++issued);
            // The lifetime is sent as a JSON string, not as a number, so the client tests go
            // through the string form of the field.
            response.set_content(R"({"access_token":")" + current + R"(","token_type":"BearerToken","expires_in":")"
                    + expires_in + R"("})",
                "application/json");
        });
        server.route("POST", "/3.2/rest-services/published-data/search/biblio",
            [this](httplib::Request const& request, httplib::Response& response) {
                std::lock_guard lock(mutex);
                response.set_header("X-Throttling-Control", "idle (images=green:100, search=green:30)");
                response.set_header("X-IndividualQuotaPerHour-Used", "1234");
                // Recorded before the token is checked, so a refused search counts as well. A
                // search that is refused once and then resent therefore adds two entries to ranges
                // and bodies.
                ranges.push_back(request.get_header_value("X-OPS-Range"));
                bodies.push_back(request.body);
                if (always_401 || request.get_header_value("Authorization") != "Bearer " + current
                    || request.get_header_value("Accept") != "application/xml") {
                    // The status can be changed while the body keeps the words
                    // invalid_access_token, which lets a test show that the client goes by either
                    // of them.
                    response.status = refusal_status;
                    response.set_content("<fault><code>CLIENT.InvalidAccessToken</code><message>invalid_access_token"
                                         "</message></fault>",
                        "application/xml");
                    return;
                }
                // Every accepted search gets the same body, so the hit count is three whatever the
                // query or range; what was asked for has to be checked in ranges and bodies.
                response.set_content(kBiblioAnswer, "application/xml");
            });
    }

    // The endpoint points at the fake's clock and carries its address, so it must not be used
    // after the fake is gone.
    discovery::EpoEndpoint endpoint()
    {
        return { .client = discovery::epo_http_client().value(), .base = server.url("/3.2"), .clock = &clock };
    }

    testing::FakeHttpServer server;
    rt::ManualClock clock;
    std::mutex mutex;
    // "key one:s3cr=t" in Base64, as coreutils writes it.
    std::string expected_basic = "Basic a2V5IG9uZTpzM2NyPXQ=";
    std::string expires_in = "1199";
    int sign_in_status = 200;
    bool always_401 = false;
    int refusal_status = 401;
    std::chrono::milliseconds sign_in_delay { 0 };
    int issued = 0;
    // The one token a search may carry. A test overwrites it to make the cached token stale on the
    // service's side without moving the clock.
    std::string current;
    std::vector<std::string> ranges;
    std::vector<std::string> bodies;
};

// Each row uses a fresh fake and cache, and the clock moves only where the test advances it, so
// the second at which a token expires can be pinned exactly.
TEST(EpoClient, TokenIsReusedUntilAMinuteBeforeItsLifetime)
{
    struct Case {
        char const* expires_in;
        std::chrono::seconds reused_until; // The last instant the first token still serves.
    };
    // A token is used while its age is below the lifetime less 60 seconds. For 1199 that limit is
    // 1139, so it still serves at 1138 and is replaced one second later. A lifetime of 30 is
    // already below the margin, so the next search signs in again. The huge value is capped at 24
    // hours: 86400 less 61 is 86339, the last second of use.
    Case const cases[] = {
        { "1199", std::chrono::seconds(1138) },
        { "30", std::chrono::seconds(-1) }, // Stale at its next use.
        { "99999999999999", std::chrono::seconds(24 * 3600 - 61) },
    };
    for (auto const& c : cases) {
        EpoFake fake;
        fake.expires_in = c.expires_in;
        discovery::EpoTokenCache cache;
        auto const endpoint = fake.endpoint();
        auto const search = [&] {
            // The key and secret carry stray blanks on purpose: the fake compares the exact
            // Authorization header, so the search succeeds only if both are trimmed before they
            // are encoded.
            return discovery::epo_search_biblio(endpoint, cache, " key one ", "s3cr=t\t", "solar panel", 25);
        };
        ASSERT_TRUE(search().has_value()) << c.expires_in;
        EXPECT_EQ(fake.issued, 1);
        // The row marked -1 skips this block and goes straight to the second sign-in with the
        // clock still at its start.
        if (c.reused_until.count() >= 0) {
            fake.clock.advance(c.reused_until);
            ASSERT_TRUE(search().has_value());
            EXPECT_EQ(fake.issued, 1) << c.expires_in;
            fake.clock.advance(std::chrono::seconds(1));
        }
        ASSERT_TRUE(search().has_value());
        EXPECT_EQ(fake.issued, 2) << c.expires_in;
        // The CQL travels as a form field, so spaces become plus signs and the quotes %22.
        EXPECT_EQ(fake.bodies.back(), "q=ta+all+%22solar+panel%22");
    }
}

// The 150 ms delay keeps the first sign-in open long enough for the other threads to ask for a
// token meanwhile. They must wait and take its result; if each signed in by itself, issued would
// reach 4 and the tokens would differ.
TEST(EpoClient, ConcurrentSearchesWaitForOneSignIn)
{
    EpoFake fake;
    fake.sign_in_delay = std::chrono::milliseconds(150);
    discovery::EpoTokenCache cache;
    auto const endpoint = fake.endpoint();
    // Sized before the threads start, so each one writes to its own element and the vector does
    // not move under them. The results are read only after all joins.
    std::vector<Result<std::string>> tokens(4);
    {
        std::vector<std::thread> searches;
        for (auto& token : tokens)
            searches.emplace_back([&] { token = cache.token(endpoint, "key one", "s3cr=t", false); });
        for (auto& search : searches)
            search.join();
    }
    EXPECT_EQ(fake.issued, 1);
    for (auto const& token : tokens)
        EXPECT_EQ(token, "tok-1");
}

// The cache holds one token together with the key and secret it belongs to. Only a successful
// sign-in replaces it.
TEST(EpoClient, OtherKeysReplaceTheSlotAndFailedSignInsKeepIt)
{
    EpoFake fake;
    discovery::EpoTokenCache cache;
    auto const endpoint = fake.endpoint();
    ASSERT_EQ(cache.token(endpoint, "key one", "s3cr=t", false), "tok-1");

    // A refused key leaves the slot as it was.
    EXPECT_EQ(cache.token(endpoint, "key one", "other", false),
        std::unexpected(std::string("EPO didn't accept this consumer key and secret.")));
    fake.sign_in_status = 503;
    // The last argument demands a new sign-in although the cached token is still fresh, which is
    // why the 503 comes through here. The next call passes false and gets tok-1 while the fake
    // would still answer 503, so the token must come from the cache.
    EXPECT_EQ(cache.token(endpoint, "key one", "s3cr=t", true),
        std::unexpected(std::string("EPO sign-in failed (HTTP 503): Busy")));
    EXPECT_EQ(cache.token(endpoint, "key one", "s3cr=t", false), "tok-1");

    // Another key signs in afresh, and the first key then needs a token again.
    fake.sign_in_status = 200;
    // The fake accepts one pair of credentials at a time, so the expected header is switched along
    // with the key, and switched back afterwards.
    fake.expected_basic = "Basic " + std::string("b3RoZXI6czNjcj10"); // other:s3cr=t
    EXPECT_EQ(cache.token(endpoint, "other", "s3cr=t", false), "tok-2");
    fake.expected_basic = "Basic a2V5IG9uZTpzM2NyPXQ=";
    // tok-3 and not tok-1: the other key has taken the only slot, and the first token was not kept
    // beside it.
    EXPECT_EQ(cache.token(endpoint, "key one", "s3cr=t", false), "tok-3");
}

// The steps build on one another: one cache and one fake run through the whole test, so the counts
// of sign-ins and searches are running totals and a step added in the middle shifts the later
// ones.
TEST(EpoClient, SearchRangesRefreshAndRefusals)
{
    EpoFake fake;
    discovery::EpoTokenCache cache;
    auto const endpoint = fake.endpoint();
    auto const search = [&](std::string_view key, std::string_view query, std::uint32_t limit) {
        return discovery::epo_search_biblio(endpoint, cache, key, "s3cr=t", query, limit);
    };

    // Blank keys fail first, blank queries answer nothing; neither is sent.
    EXPECT_EQ(search("  ", "", 5), std::unexpected(std::string(discovery::kEpoMissingKeyMessage)));
    EXPECT_EQ(search("key one", " \" \" ", 5), std::vector<discovery::SearchHit> {});
    EXPECT_TRUE(fake.server.requests().empty());

    // The limit is brought into the range 1 to 100 before it is sent: 0 asks for "1-1" and 500 for
    // "1-100". Both searches share the first token.
    ASSERT_EQ(search("key one", "pa=siemens", 0)->size(), 3u);
    ASSERT_EQ(search("key one", "pa=siemens", 500)->size(), 3u);
    EXPECT_EQ(fake.ranges, (std::vector<std::string> { "1-1", "1-100" }));
    // The text is already CQL and goes out unchanged apart from the form encoding, which turns its
    // equals sign into %3D.
    EXPECT_EQ(fake.bodies.back(), "q=pa%3Dsiemens");

    // A token the service no longer takes is renewed once and the search resent.
    fake.current = "revoked";
    ASSERT_EQ(search("key one", "pa=siemens", 10)->size(), 3u);
    EXPECT_EQ(fake.issued, 2);
    EXPECT_EQ(fake.ranges.size(), 4u);

    // The body's word renews the token too, whatever the status.
    fake.refusal_status = 400;
    fake.current = "revoked";
    ASSERT_EQ(search("key one", "pa=siemens", 10)->size(), 3u);
    EXPECT_EQ(fake.issued, 3);
    EXPECT_EQ(fake.ranges.size(), 6u);

    // A second refusal is the answer.
    fake.refusal_status = 401;
    // Now the renewed token is refused too. One more sign-in and two more searches, 4 and 8 in
    // total, show that the client stops after a single retry and hands on the service's own
    // message.
    fake.always_401 = true;
    EXPECT_EQ(search("key one", "pa=siemens", 10),
        std::unexpected(std::string("EPO patent search HTTP 401: invalid_access_token")));
    EXPECT_EQ(fake.issued, 4);
    EXPECT_EQ(fake.ranges.size(), 8u);

    // A refused key gains its hint on the search.
    EXPECT_EQ(search("wrong", "pa=siemens", 10),
        std::unexpected(std::string(discovery::kEpoRejectedKeyMessage) + std::string(discovery::kEpoRejectedKeyHint)));
}

// A failure to reach the service must come back as a readable sentence, both from the sign-in
// alone and from a whole search.
TEST(EpoClient, UnreachableAndUnsafeAddressesAreSentences)
{
    // A port nobody listens at: take one from a server that has stopped.
    std::string closed;
    {
        testing::FakeHttpServer gone;
        closed = gone.url("/3.2");
    }
    struct Case {
        std::string base;
        char const* sign_in_prefix;
        char const* search_prefix;
    };
    // The closed port passes the address rule and fails on connecting, so both calls report the
    // sign-in. The plain http address of another host is turned down by the rule, and there the
    // search answers with its own sentence instead of the one for the sign-in.
    Case const cases[] = {
        { closed, "Couldn't reach EPO to sign in: ", "Couldn't reach EPO to sign in: " },
        // The key and the token travel only over https or to this computer.
        { "http://ops.example.org/3.2", "Couldn't reach EPO to sign in: ", "EPO patent search failed: " },
    };
    rt::ManualClock clock;
    for (auto const& c : cases) {
        discovery::EpoEndpoint const endpoint { discovery::epo_http_client().value(), c.base, &clock };
        auto const token = discovery::epo_access_token(endpoint, "k", "s");
        ASSERT_FALSE(token.has_value()) << c.base;
        EXPECT_TRUE(token.error().starts_with(c.sign_in_prefix)) << token.error();
        // Only the beginning of the sentence is fixed; what follows is the reason for the failure,
        // so the test asks merely that some reason is there.
        EXPECT_GT(token.error().size(), std::string_view(c.sign_in_prefix).size()) << token.error();
        // A new cache for each address, so the search cannot get by on a token obtained earlier.
        discovery::EpoTokenCache cache;
        auto const hits = discovery::epo_search_biblio(endpoint, cache, "k", "s", "solar", 5);
        ASSERT_FALSE(hits.has_value()) << c.base;
        EXPECT_TRUE(hits.error().starts_with(c.search_prefix)) << hits.error();
    }
}

} // namespace
} // namespace quorval
