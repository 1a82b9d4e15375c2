// Locale files, the embedded set and a render's locale chain: term forms
// and their fallbacks, genders, ordinals and which locale wins.
#include <gtest/gtest.h>

#include "csl/embedded.h"
#include "csl/locale.h"
#include "csl/style.h"

#include <map>
#include <thread>

namespace {

using namespace quorval::csl;

// A set of locales given as XML, for chains whose every step a test controls.
class ModelLocaleTestSet final : public LocaleSet {
public:
    // Uses EXPECT and not ASSERT because a constructor cannot use the return that ASSERT makes. A
    // locale that fails to parse is reported and left out. The key is the tag given here, not the
    // xml:lang of the text, so the two should be kept equal.
    explicit ModelLocaleTestSet(std::map<std::string, std::string> const& files)
    {
        for (auto const& [tag, xml] : files) {
            auto locale = parse_locale(xml);
            EXPECT_TRUE(locale.has_value()) << locale.error();
            if (locale)
                m_locales[tag] = std::make_shared<Locale const>(std::move(*locale));
        }
    }
    // An exact match on the tag, with nullptr for one the set does not hold. Falling back from one
    // tag to another is thereby left to ResolvedLocale.
    std::shared_ptr<Locale const> find(std::string_view tag) const override
    {
        auto const found = m_locales.find(std::string(tag));
        return found == m_locales.end() ? nullptr : found->second;
    }
    // The map keeps its keys ordered, so the tags come out sorted.
    std::vector<std::string> tags() const override
    {
        std::vector<std::string> tags;
        for (auto const& [tag, locale] : m_locales)
            tags.push_back(tag);
        return tags;
    }

private:
    std::map<std::string, std::shared_ptr<Locale const>> m_locales;
};

// `terms` goes inside the terms element and `rest` after it, where date formats and style options
// belong.
std::string model_locale_xml(std::string_view lang, std::string_view terms, std::string_view rest = {})
{
    return "<locale xmlns=\"http://purl.org/net/xbiblio/csl\" xml:lang=\"" + std::string(lang) + "\"><terms>"
        + std::string(terms) + "</terms>" + std::string(rest) + "</locale>";
}

// Wraps locale blocks in the smallest style these tests need. A style that does not parse is
// reported, and an empty Style is returned so that the calling test can go on.
Style model_locale_style(std::string_view locales, std::string_view default_locale = {})
{
    auto style = parse_style("<style xmlns=\"http://purl.org/net/xbiblio/csl\" default-locale=\"" + std::string(default_locale)
                             + "\">" + std::string(locales) + "<citation><layout/></citation></style>");
    EXPECT_TRUE(style.has_value()) << style.error();
    return style ? std::move(*style) : Style {};
}

TEST(ModelLocale, EveryEmbeddedLocaleFileParses)
{
    auto const& set = builtin_locales();
    auto const tags = set.tags();
    // An exact count: adding or removing an embedded locale means changing it here too.
    EXPECT_EQ(tags.size(), 62u);
    EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end()));
    for (auto const& tag : tags) {
        SCOPED_TRACE(tag);
        auto const locale = set.find(tag);
        // The lines below dereference the pointer, so a missing locale has to end the test.
        ASSERT_NE(locale, nullptr);
        // The tag a locale is found under must agree with the language its own file declares.
        EXPECT_EQ(locale->lang, tag);
        EXPECT_FALSE(locale->terms.empty());
        EXPECT_TRUE(locale->date_text.has_value());
        EXPECT_TRUE(locale->date_numeric.has_value());
    }
    // An unknown tag gives nullptr, and so does a known one in another case: lookup by tag is
    // case-sensitive.
    EXPECT_EQ(set.find("xx-XX"), nullptr);
    EXPECT_EQ(set.find("de-de"), nullptr);
}

TEST(ModelLocale, FirstUsesFromManyThreadsShareOneParse)
{
    // Sized before the threads start and not resized after, so each thread writes to an element of
    // its own and no lock is needed.
    std::vector<std::shared_ptr<Locale const>> seen(8);
    std::vector<std::thread> threads;
    // The index is captured by value; by reference the threads would read the loop variable while
    // it changes.
    for (std::size_t index = 0; index < seen.size(); ++index)
        threads.emplace_back([&seen, index] { seen[index] = builtin_locales().find("pt-BR"); });
    // Joining comes before the results are read, which makes the threads' writes visible here.
    for (auto& thread : threads)
        thread.join();
    for (auto const& locale : seen) {
        ASSERT_NE(locale, nullptr);
        // Compares addresses, not contents: two equal but separately parsed locales would fail.
        EXPECT_EQ(locale.get(), seen[0].get());
    }
}

TEST(ModelLocale, ReadsTermsDatesAndOptions)
{
    auto const locale = parse_locale(model_locale_xml("xx-YY", R"(
        <term name="and">and</term>
        <term name="page" form="short"><single>p.</single><multiple>pp.</multiple></term>
        <term name="edition" gender="feminine"><single>édition</single><multiple>éditions</multiple></term>
        <term name="ordinal-01" gender-form="feminine" match="whole-number">re</term>
        <term name="ordinal-02">e</term>
        <term name="ordinal-12">e</term>
        <term name="open-quote">“</term>)",
        R"(<date form="text"><date-part name="day" suffix=" "/><date-part name="month"/></date>
           <date form="numeric" delimiter="/"><date-part name="year"/></date>
           <style-options punctuation-in-quote="true" limit-day-ordinals-to-day-1="true"/>)"));
    ASSERT_TRUE(locale.has_value()) << locale.error();
    EXPECT_EQ(locale->lang, "xx-YY");
    // Finds the first term of that name, whatever its form. It returns a reference, so an unknown
    // name is recorded as a failure and the first term stands in, letting the remaining checks
    // run.
    auto const find = [&](std::string_view name) -> Term const& {
        for (auto const& term : locale->terms) {
            if (term.name == name)
                return term;
        }
        ADD_FAILURE() << name;
        return locale->terms.front();
    };
    EXPECT_EQ(find("and").single, "and");
    // A term written as plain text, without single and multiple, serves for both numbers.
    EXPECT_EQ(find("and").multiple, "and");
    EXPECT_EQ(find("page").form, TermForm::short_form);
    EXPECT_EQ(find("page").multiple, "pp.");
    EXPECT_EQ(find("edition").gender, Gender::feminine);
    EXPECT_EQ(find("ordinal-01").gender_form, Gender::feminine);
    // ordinal-01 states its match; the next two do not and get a default from their number: 02 is
    // matched on the last digit, 12 on the last two.
    EXPECT_EQ(find("ordinal-01").match, OrdinalMatch::whole_number);
    EXPECT_EQ(find("ordinal-02").match, OrdinalMatch::last_digit);
    EXPECT_EQ(find("ordinal-12").match, OrdinalMatch::last_two_digits);
    EXPECT_EQ(find("open-quote").single, "“");
    // Ends the test if either date format is missing, before the two are dereferenced.
    ASSERT_TRUE(locale->date_text && locale->date_numeric);
    EXPECT_EQ(locale->date_text->parts.size(), 2u);
    EXPECT_EQ(locale->date_numeric->delimiter, "/");
    EXPECT_EQ(locale->options.punctuation_in_quote, true);
    EXPECT_EQ(locale->options.limit_day_ordinals_to_day_1, true);

    // Well-formed XML is not enough: the root must be a locale, and a term must have a name.
    EXPECT_FALSE(parse_locale("<style xmlns=\"http://purl.org/net/xbiblio/csl\"/>").has_value());
    EXPECT_FALSE(parse_locale(model_locale_xml("xx", "<term>nameless</term>")).has_value());
}

TEST(ModelLocale, ChainOrderAndFormFallbacks)
{
    // Each text names the place it comes from, so a wrong value shows which step of the chain
    // supplied it. "a" is in all three files, "b" is missing from de-AT, and "c" is in en-US
    // alone.
    ModelLocaleTestSet const set({
        { "de-AT", model_locale_xml("de-AT", R"(<term name="a">file de-AT</term>)") },
        { "de-DE", model_locale_xml("de-DE", R"(<term name="a">file de-DE</term><term name="b">file de-DE</term>)") },
        { "en-US", model_locale_xml("en-US", R"(<term name="a">file en-US</term><term name="b">file en-US</term>
            <term name="c">file en-US</term><term name="editor" form="short">ed.</term><term name="editor">editor</term>
            <term name="editor" form="verb">edited by</term>)") },
    });
    // The same layering for the style's own blocks: "s" is in all three, "t" is missing from
    // de-AT, and "u" is in the block without a language.
    auto const style = model_locale_style(R"(
        <locale><terms><term name="s">style, no language</term><term name="t">style, no language</term>
            <term name="u">style, no language</term></terms></locale>
        <locale xml:lang="de"><terms><term name="s">style de</term><term name="t">style de</term></terms></locale>
        <locale xml:lang="de-AT"><terms><term name="s">style de-AT</term><term name="empty"></term></terms></locale>)",
                                          "de-AT");
    // With no language asked for, the style's default-locale decides, here de-AT.
    ResolvedLocale const locale(style, set, "");
    EXPECT_EQ(locale.lang(), "de-AT");
    struct Case {
        char const* name;
        TermForm form;
        // nullopt means that no locale of the chain has the term. That differs from an empty
        // string, which is a term defined as empty, as the cases "empty" and "missing" show.
        std::optional<std::string> want;
    };
    Case const cases[] = {
        { "s", TermForm::long_form, "style de-AT" },
        { "t", TermForm::long_form, "style de" },
        { "u", TermForm::long_form, "style, no language" },
        { "a", TermForm::long_form, "file de-AT" },
        { "b", TermForm::long_form, "file de-DE" },
        { "c", TermForm::long_form, "file en-US" },
        { "empty", TermForm::long_form, "" },
        { "missing", TermForm::long_form, std::nullopt },
        // A form a locale lacks falls back along CSL's order, over the whole chain.
        { "editor", TermForm::symbol, "ed." },
        { "editor", TermForm::verb_short, "edited by" },
        { "a", TermForm::short_form, "file de-AT" },
    };
    // For de-AT the style's blocks come before the files, and in each group the exact dialect
    // comes before the wider language. Form fallback works on top of that: symbol finds the short
    // "ed.", verb_short finds the verb "edited by", and short finds the long "a".
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(locale.term(c.name, c.form), c.want);
    }
    // Asked for a language alone, the chain goes through its primary dialect.
    ResolvedLocale const german(style, set, "de");
    // The de-AT block of the style takes no part when plain "de" is asked for, so the "de" block
    // wins.
    EXPECT_EQ(german.term("s"), "style de");
    EXPECT_EQ(german.term("a"), "file de-DE");
    // The set has no en-GB file and the style no English block, so "s" comes from the block
    // without a language and "a" from the en-US file.
    ResolvedLocale const english(style, set, "en-GB");
    EXPECT_EQ(english.term("s"), "style, no language");
    EXPECT_EQ(english.term("a"), "file en-US");
}

TEST(ModelLocale, BuiltInChainTermsGendersDatesAndOptions)
{
    // An empty style gives neither terms nor a default locale, so what is checked below comes from
    // the embedded files, with en-US as the last resort.
    Style const style;
    ResolvedLocale const english(style, builtin_locales(), "");
    EXPECT_EQ(english.lang(), "en-US");
    // The last argument chooses between the plural and the singular text of the term.
    EXPECT_EQ(english.term("page", TermForm::short_form, true), "pp.");
    EXPECT_EQ(english.term("page", TermForm::short_form, false), "p.");
    EXPECT_TRUE(english.punctuation_in_quote());
    ASSERT_NE(english.date_format(DateForm::text), nullptr);

    ResolvedLocale const french(style, builtin_locales(), "fr");
    EXPECT_EQ(french.term("and"), "et");
    EXPECT_EQ(french.term_gender("edition"), Gender::feminine);
    EXPECT_FALSE(french.punctuation_in_quote());
    EXPECT_TRUE(french.limit_day_ordinals_to_day_1());
}

TEST(ModelLocale, Ordinals)
{
    Style const style;
    ResolvedLocale const english(style, builtin_locales(), "en-US");
    ResolvedLocale const french(style, builtin_locales(), "fr-FR");
    struct Case {
        ResolvedLocale const* locale;
        long long number;
        bool long_form;
        // Left empty when no gender is asked for; French then gives the same form as for
        // masculine.
        std::optional<Gender> gender;
        char const* want;
    };
    // The teens check that a match on the last two digits beats one on the last digit: 11 and 111
    // take "th", while 21 and 101 take "st". Long forms run out after ten, so 11 in long form
    // falls back to "11th".
    Case const cases[] = {
        { &english, 1, false, {}, "1st" },
        { &english, 2, false, {}, "2nd" },
        { &english, 3, false, {}, "3rd" },
        { &english, 4, false, {}, "4th" },
        { &english, 11, false, {}, "11th" },
        { &english, 12, false, {}, "12th" },
        { &english, 13, false, {}, "13th" },
        { &english, 21, false, {}, "21st" },
        { &english, 22, false, {}, "22nd" },
        { &english, 101, false, {}, "101st" },
        { &english, 111, false, {}, "111th" },
        { &english, 0, false, {}, "0th" },
        { &english, 1, true, {}, "first" },
        { &english, 10, true, {}, "tenth" },
        { &english, 11, true, {}, "11th" },
        { &french, 1, false, Gender::feminine, "1ʳᵉ" },
        { &french, 1, false, Gender::masculine, "1ᵉʳ" },
        { &french, 1, false, {}, "1ᵉʳ" },
        { &french, 21, false, Gender::masculine, "21ᵉ" }, // whole-number: only 1 itself
        { &french, 2, false, {}, "2ᵉ" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(c.locale->ordinal(c.number, c.long_form, c.gender), c.want);
    }
}

TEST(ModelLocale, AStyleOrdinalHidesTheFileOrdinals)
{
    // The style defines the plain "ordinal" term and no numbered one, which is enough to set aside
    // the numbered suffixes of the file.
    auto const style = model_locale_style(R"(<locale xml:lang="en"><terms><term name="ordinal">°</term></terms></locale>)");
    ResolvedLocale const locale(style, builtin_locales(), "en-US");
    // en-US's ordinal-01 ("st") is not used once the style gives any ordinal term.
    EXPECT_EQ(locale.ordinal(1, false, std::nullopt), "1°");
    EXPECT_EQ(locale.ordinal(12, false, std::nullopt), "12°");
    // The long forms are separate terms and are not hidden, so 2 still gives the file's "second".
    EXPECT_EQ(locale.ordinal(2, true, std::nullopt), "second");
}

} // namespace
