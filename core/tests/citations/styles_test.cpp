// The built-in citation styles: the table, the XML lookup, the parse-once
// cache, styles supplied as XML (dependent ones too), the cs:name repair and
// the descriptors the front end lists.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "citations/styles.h"
#include "csl/locale.h"
#include "csl/style.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorval;

// Builds a minimal dependent style: an info block whose independent-parent link names the parent,
// with no citation or layout of its own. Both arguments go into the XML unescaped, so they must
// not contain quotes, ampersands or angle brackets.
std::string styles_dependent(std::string_view parent_href, std::string_view default_locale = {})
{
    std::string xml = "<style xmlns=\"http://purl.org/net/xbiblio/csl\" version=\"1.0\"";
    // An empty locale leaves the attribute out altogether, which the cases below expect to see as
    // an absent override.
    if (!default_locale.empty())
        xml += " default-locale=\"" + std::string(default_locale) + "\"";
    return xml + "><info><id>child</id><title>Child</title><link href=\"" + std::string(parent_href)
        + "\" rel=\"independent-parent\"/></info></style>";
}

TEST(BuiltInStyles, TableXmlAndParsedStylesAgree)
{
    // The table's size and order are fixed expectations. Adding a style means updating the count
    // here, in the descriptor test and in the warm-up test, and moving a row shifts the indexes
    // the descriptor test uses.
    auto const rows = citations::bundled_styles();
    ASSERT_EQ(rows.size(), 15u);
    EXPECT_EQ(rows.front().id, "apa");
    EXPECT_EQ(rows.back().id, "elsevier-harvard");
    for (auto const& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_FALSE(row.xml.empty());
        auto const style = citations::find_bundled_style(row.id);
        ASSERT_NE(style, nullptr);
        // The <id> is the style repository's identifier for the same id.
        EXPECT_TRUE(style->info.id.ends_with("/" + std::string(row.id))) << style->info.id;
        // Comparing shared pointers compares addresses, so a second parse with identical content
        // would still fail here.
        EXPECT_EQ(citations::find_bundled_style(row.id), style) << "the cache hands out one parse";
    }
    // Ids match case-sensitively, and a miss is a null pointer rather than an error.
    EXPECT_EQ(citations::find_bundled_style("APA"), nullptr);
    EXPECT_EQ(citations::find_bundled_style("vancouver"), nullptr);
}

TEST(BuiltInStyles, XmlByExactId)
{
    // The XML lookup is as strict about case as the style lookup, but reports a miss as an empty
    // optional.
    EXPECT_FALSE(citations::bundled_style_xml("APA").has_value());
    EXPECT_FALSE(citations::bundled_style_xml("").has_value());
    auto const xml = citations::bundled_style_xml("apa");
    ASSERT_TRUE(xml.has_value());
    EXPECT_NE(xml->find("<id>http://www.zotero.org/styles/apa</id>"), std::string_view::npos);
    EXPECT_NE(xml->find("<updated>2026-02-07"), std::string_view::npos);
}

TEST(BuiltInStyles, ConcurrentFirstCallersShareOneCache)
{
    // Sized before the threads start, so each thread writes its own element and no lock is needed.
    // Growing the vector while they run would move the elements under them.
    std::vector<std::shared_ptr<csl::Style const>> seen(6);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it while earlier threads
    // run.
    for (std::size_t index = 0; index < seen.size(); ++index)
        threads.emplace_back([&seen, index] { seen[index] = citations::find_bundled_style("ieee"); });
    // Joining first makes the threads' writes visible here; reading the results earlier would be a
    // data race.
    for (auto& thread : threads)
        thread.join();
    for (auto const& style : seen)
        EXPECT_EQ(style, seen[0]);
    // Six null pointers would also be equal to one another, so the comparison above needs this
    // check beside it.
    EXPECT_NE(seen[0], nullptr);
}

TEST(BuiltInStyles, DescriptorsListInTableOrder)
{
    // The ordered parser keeps keys as they stand in the text. The default one sorts them by name,
    // and then neither the first-key check nor the exact dump below would say anything about the
    // real output.
    auto const list = nlohmann::ordered_json::parse(citations::citation_styles_list_json());
    ASSERT_EQ(list.size(), 15u);
    std::vector<std::string> note, numeric;
    for (auto const& entry : list) {
        ASSERT_EQ(entry.size(), 5u);
        EXPECT_EQ(entry.begin().key(), "id");
        // The two flags are collected separately because a style may have neither: MLA, at index
        // 4, has both false.
        if (entry["note"].get<bool>())
            note.push_back(entry["id"]);
        if (entry["numeric"].get<bool>())
            numeric.push_back(entry["id"]);
    }
    // Comparing vectors checks the order as well as the membership, so these ids must stand in
    // table order.
    EXPECT_EQ(note, (std::vector<std::string> { "chicago-notes-bibliography" }));
    EXPECT_EQ(numeric, (std::vector<std::string> { "ieee", "nlm-citation-sequence", "american-medical-association", "nature",
                                                   "science", "plos", "acm-sig-proceedings",
                                                   "springer-lecture-notes-in-computer-science" }));
    EXPECT_EQ(list[4].dump(), R"({"id":"modern-language-association","title":"MLA 9th edition","shortTitle":"MLA","note":false,"numeric":false})");

    auto const info = citations::style_info(citations::bundled_styles()[3]);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->short_title, "Chicago notes");
    EXPECT_TRUE(info->note);
    // A row whose id is not in the table yields no value instead of a descriptor.
    citations::BundledStyle const unknown { "no-such-style", "No", "No", "" };
    EXPECT_FALSE(citations::style_info(unknown).has_value());
}

TEST(BuiltInStyles, SuppliedStyles)
{
    // An empty error selects the success branch, where parent_id and locale are checked; otherwise
    // just the error is compared.
    struct Case {
        std::string name;
        std::string xml;
        std::string error;                  // empty: resolves
        std::string parent_id;              // the built-in style it resolves to
        std::optional<std::string> locale;  // the locale override
    };
    // Trailing slashes are dropped before the parent is looked up, so ".../apa/" finds "apa", and
    // the message for ".../vancouver//" shows the address without them. A bare id works like a
    // full address, and case still counts.
    Case const cases[] = {
        { "parent with trailing slash", styles_dependent("http://www.zotero.org/styles/apa/", "de-DE"), "", "apa", "de-DE" },
        { "parent without locale", styles_dependent("http://www.zotero.org/styles/ieee"), "", "ieee", std::nullopt },
        { "bare parent id", styles_dependent("nature"), "", "nature", std::nullopt },
        { "parent not built in", styles_dependent("http://www.zotero.org/styles/vancouver//"),
          "This style depends on http://www.zotero.org/styles/vancouver, which isn't bundled. Use the parent style's file instead.",
          "", std::nullopt },
        { "parent differs in case", styles_dependent("http://www.zotero.org/styles/APA"),
          "This style depends on http://www.zotero.org/styles/APA, which isn't bundled. Use the parent style's file instead.",
          "", std::nullopt },
        { "XML but no style", "<html><body/></html>", "Not a CSL style: the root element is not a CSL style", "", std::nullopt },
        { "not XML", "{\"style\": 1}", "Not a CSL style: ", "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const resolved = citations::style_from_xml(c.xml);
        // The error is matched as a prefix, so the text after "Not a CSL style: " may vary with
        // what the parser reports.
        if (!c.error.empty()) {
            ASSERT_FALSE(resolved.has_value());
            EXPECT_TRUE(resolved.error().starts_with(c.error)) << resolved.error();
            continue;
        }
        ASSERT_TRUE(resolved.has_value()) << resolved.error();
        auto const parent = citations::find_bundled_style(c.parent_id);
        ASSERT_NE(parent, nullptr);
        // A copy of the parent, not the cached parse itself.
        EXPECT_NE(resolved->style, parent);
        // The result carries the parent's id, not the "child" written in the supplied XML.
        EXPECT_EQ(resolved->style->info.id, parent->info.id);
        EXPECT_EQ(resolved->style->macros.size(), parent->macros.size());
        EXPECT_EQ(resolved->locale_override, c.locale);
    }

    // An independent style keeps its default locale inside itself, so the override stays empty
    // even though fr-FR is given. The override is for a dependent style, whose own locale would
    // otherwise be lost with the parent's content.
    auto const independent = citations::style_from_xml(
        R"(<style xmlns="http://purl.org/net/xbiblio/csl" default-locale="fr-FR"><citation><layout><names variable="author"><label/></names></layout></citation></style>)");
    ASSERT_TRUE(independent.has_value()) << independent.error();
    EXPECT_FALSE(independent->locale_override.has_value());
    // The XML has a label but no cs:name, so a name found here shows that style_from_xml has
    // already made the repair. A tree of another shape makes at() or std::get throw, which fails
    // the test.
    auto const& names = std::get<csl::Names>(independent->style->citation.layout.children.at(0).node);
    EXPECT_TRUE(names.name.has_value());
}

TEST(BuiltInStyles, NamesWithoutANameGetOneFirst)
{
    // One style puts cs:names in a macro, a substitute, a group, both kinds of choose branch, the
    // citation and the bibliography, so a repair that skips one of these containers is caught.
    auto style = csl::parse_style(R"(<style xmlns="http://purl.org/net/xbiblio/csl">
      <macro name="m">
        <names variable="author">
          <substitute>
            <names variable="editor"><label form="short"/></names>
            <group><choose><if variable="title"><names variable="translator"><et-al/></names></if></choose></group>
          </substitute>
        </names>
        <names variable="director"/>
        <names variable="composer"><name form="short"/><label/></names>
      </macro>
      <citation><layout><group><names variable="author"><label/></names></group></layout></citation>
      <bibliography><layout><choose><if type="book"/><else><names variable="author"><et-al/></names></else></choose></layout></bibliography>
    </style>)");
    ASSERT_TRUE(style.has_value()) << style.error();
    // Changes the parsed style in place; the checks below read the same object.
    citations::ensure_names_have_name(*style);

    auto const& macro = style->macros.at("m").children;
    auto const& outer = std::get<csl::Names>(macro.at(0).node);
    ASSERT_TRUE(outer.name.has_value());
    // The added name is blank, without a form or family part, so it brings no settings of its own.
    EXPECT_FALSE(outer.name->options.form.has_value());
    EXPECT_FALSE(outer.name->family.has_value());
    // The outer cs:names has a substitute as its sole child, and that is enough for it to get a
    // name.
    auto const& substitute = *outer.substitute;
    auto const& editor = std::get<csl::Names>(substitute.at(0).node);
    ASSERT_TRUE(editor.name.has_value());
    EXPECT_FALSE(editor.label_before_name) << "the new cs:name comes before the label";
    auto const& group = std::get<csl::Group>(substitute.at(1).node);
    auto const& choose = std::get<csl::Choose>(group.children.at(0).node);
    EXPECT_TRUE(std::get<csl::Names>(choose.branches.at(0).children.at(0).node).name.has_value());
    // Index 1 is the "director" element, which is empty.
    EXPECT_FALSE(std::get<csl::Names>(macro.at(1).node).name.has_value()) << "a cs:names without children stays so";
    auto const& composer = std::get<csl::Names>(macro.at(2).node);
    // Replacing the existing name with a blank one would lose the short form.
    EXPECT_EQ(composer.name->options.form, csl::NameForm::short_form) << "an existing cs:name is kept";

    auto const& cited = std::get<csl::Names>(std::get<csl::Group>(style->citation.layout.children.at(0).node).children.at(0).node);
    EXPECT_TRUE(cited.name.has_value());
    // Branch 0 is the empty cs:if, so the names element sits in branch 1, the cs:else.
    auto const& listed = std::get<csl::Choose>(style->bibliography->layout.children.at(0).node);
    EXPECT_TRUE(std::get<csl::Names>(listed.branches.at(1).children.at(0).node).name.has_value());
}

// Start-up parses the styles on a worker; the first style list then reads
// the cache instead of parsing on the event loop. Each test runs in its own
// process under ctest; run together, an earlier test may have parsed them.
TEST(BuiltInStyles, WarmedOnTheBlockingPoolBeforeTheFirstList)
{
    // Asked before anything else, since looking up a style here would fill the cache and leave
    // nothing to warm.
    if (citations::bundled_styles_parsed())
        GTEST_SKIP() << "an earlier test of this process parsed the styles";
    rt::Runtime runtime(rt::Runtime::Options { .workers = 1 });
    citations::warm_bundled_styles(runtime);
    // Warming runs in the background, so the test polls every 2 ms. The 60-second limit turns a
    // parse that never finishes into a failed assertion instead of a hang.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!citations::bundled_styles_parsed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Parsed before the list asked: the list cannot parse again.
    ASSERT_TRUE(citations::bundled_styles_parsed());
    auto const list = nlohmann::json::parse(citations::citation_styles_list_json());
    EXPECT_EQ(list.size(), 15u);
}

TEST(BuiltInLocales, CodesNameLocalesTheProcessorCanLoad)
{
    auto const codes = citations::citation_locale_codes();
    ASSERT_FALSE(codes.empty());
    for (auto const* expected : { "en-US", "de-DE", "fr-FR" })
        EXPECT_NE(std::find(codes.begin(), codes.end(), expected), codes.end()) << expected;
    // A set drops repeats, so equal sizes mean that no code occurs twice.
    EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), codes.size()) << "no code twice";
    for (auto const& code : codes) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(code.empty());
        // A listed code without a locale behind it would be a choice the processor could not
        // honour.
        EXPECT_NE(csl::builtin_locales().find(code), nullptr);
    }
}

} // namespace
