#include "base/xml_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace quorval::xml {
namespace {

// Every event as one line, so a case states the whole stream it expects.
class XmlEventLog final : public XmlHandler {
public:
    void start(std::string_view name, XmlAttributes const& attributes, bool empty) override
    {
        log += "<" + std::string(name);
        for (auto const& [key, value] : attributes)
            log += " " + std::string(key) + "=[" + std::string(value) + "]";
        log += empty ? "/>" : ">";
    }
    void end(std::string_view name, bool empty) override { log += (empty ? "</-" : "</") + std::string(name) + ">"; }
    void text(std::string_view text) override { log += "{" + std::string(text) + "}"; }
    void cdata(std::string_view text) override { log += "[cdata:" + std::string(text) + "]"; }

    std::string log;
};

struct XmlEventCase {
    std::string_view xml;
    std::string_view events;
    bool ok;
};

constexpr XmlEventCase kXmlEventCases[] = {
    // Self-closing tags carry `empty` on both events.
    { "<a><b/><c x='1'/></a>", "<a><b/></-b><c x=[1]/></-c></a>", true },
    // Names as written, prefixes included; attribute values resolved.
    { R"(<w:p w:id="a &amp; &#x42; &lt;"><w:t>x</w:t></w:p>)", "<w:p w:id=[a & B <]><w:t>{x}</w:t></w:p>", true },
    // A piece is everything between two pieces of markup, delivered once.
    { "<a>one &amp; two&#33;\nthree<!-- c -->four<?pi x?>five<![CDATA[<raw> &nbsp;]]>six</a>",
        "<a>{one & two!\nthree}{four}{five}[cdata:<raw> &nbsp;]{six}</a>", true },
    // A piece with an undeclared entity is dropped whole; its neighbours stay,
    // and a numeric reference to the same character resolves.
    { "<p>kept<b>a&nbsp;b</b>also &#160;kept</p>", "<p>{kept}<b></b>{also \u00A0kept}</p>", true },
    { "<p>x &copy; y &unknown; z</p>", "<p></p>", true },
    // The same in a page with a DOCTYPE naming an outside DTD, which is never read.
    { R"(<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.1//EN" "http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd"><html>a&nbsp;b<i>c</i></html>)",
        "<html><i>{c}</i></html>", true },
    // Expat would make the reference fatal in a standalone document; it is
    // dropped there too (byte offsets unchanged: the self-closing tag is seen).
    { "<?xml version='1.0' encoding='UTF-8' standalone='yes'?>\n<a>x&nbsp;<b/>y</a>", "<a><b/></-b>{y}</a>", true },
    { "\xEF\xBB\xBF<?xml version=\"1.0\" standalone = \"no\" ?><a>x&nbsp;<b/>y</a>", "<a><b/></-b>{y}</a>", true },
    { "<?xml version='1.0' standalone='maybe'?><a/>", "", false },
    // An attribute whose value held such a reference is left out.
    { R"(<r a="x&nbsp;y" b="ok"/>)", "<r b=[ok]/></-r>", true },
    // Any entity declaration ends the reading as an error.
    { R"(<!DOCTYPE a [<!ENTITY e "text">]><a>&e;</a>)", "", false },
    { R"(<!DOCTYPE a [<!ENTITY % p "x">]><a>t</a>)", "", false },
    { R"(<!DOCTYPE a [<!ENTITY e SYSTEM "file:///etc/passwd">]><a>&e;</a>)", "", false },
    { R"(<!DOCTYPE a [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;">]><a>&lol2;</a>)", "", false },
    // An external subset is named but never fetched.
    { R"(<!DOCTYPE a SYSTEM "file:///etc/passwd"><a>t</a>)", "<a>{t}</a>", true },
    // An error ends the stream; what came before it stays delivered, a piece
    // it cut off does not arrive.
    { "<a><b>one</b><c>two & three</c></a>", "<a><b>{one}</b><c>", false },
    { "<a><b>open", "<a><b>", false },
    { "", "", false },
    // The text is UTF-8 whatever the declaration claims.
    { "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a>\u00E9t\u00E9</a>", "<a>{\u00E9t\u00E9}</a>", true },
};

TEST(ReadXml, DeliversEventsAsSpecified)
{
    for (auto const& c : kXmlEventCases) {
        SCOPED_TRACE(c.xml);
        XmlEventLog log;
        EXPECT_EQ(read_xml(c.xml, log), c.ok);
        EXPECT_EQ(log.log, c.events);
    }
}

TEST(ReadXml, BillionLaughsStopsAtTheFirstDeclaration)
{
    std::string xml = "<!DOCTYPE lolz [<!ENTITY lol0 \"lol\">";
    for (int i = 1; i < 10; ++i) {
        xml += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j)
            xml += "&lol" + std::to_string(i - 1) + ";";
        xml += "\">";
    }
    xml += "]><lolz>&lol9;</lolz>";
    XmlEventLog log;
    std::string error;
    EXPECT_FALSE(read_xml(xml, log, &error));
    EXPECT_EQ(log.log, "");
    EXPECT_EQ(error, "entity declarations are not read");
}

TEST(ReadXml, NamesTheErrorAndWhereItIs)
{
    XmlEventLog log;
    std::string error;
    EXPECT_FALSE(read_xml("<feed>\n<entry></feed>", log, &error));
    EXPECT_EQ(error, "mismatched tag at line 2, column 10");
    error.clear();
    EXPECT_TRUE(read_xml("<a/>", log, &error));
    EXPECT_EQ(error, "");
}

TEST(ReadXml, LongTextArrivesAsOnePiece)
{
    std::string const body(1 << 20, 'x');
    XmlEventLog log;
    EXPECT_TRUE(read_xml("<a>" + body + "&amp;" + body + "</a>", log));
    EXPECT_EQ(log.log, "<a>{" + body + "&" + body + "}</a>");
}

} // namespace
} // namespace quorval::xml
