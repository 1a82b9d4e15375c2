// The fifteen built-in styles rendered by render_citations and by citeproc-js
// (the reference CSL processor, run under node from the pinned test packages)
// on the same works and clusters, compared citation by citation and
// bibliography entry by entry, as HTML and as text.
//
// The works: the hand-made items and clusters of compare/ (books, chapters,
// conference papers, preprints with arXiv ids, theses, many authors, no date,
// corporate authors, ...), the Crossref works of the shared fixtures turned
// into items by build_csl_item as a paper folder would be (with the
// paper's DOI as its only metadata, and the OpenAlex work where one exists),
// and the CSL-JSON samples of the shared fixtures' doi_cn folder. The shared
// fixtures are read in place and left out where absent; each of their works
// is cited by a cluster of its own. A second comparison runs the generated
// document of citations/generated_document.h (300 works of every item type
// and their clusters) with the same shared works, its differences listed in
// testdata/csl/generated-differences.txt.
//
// Both sides' HTML is brought into one canonical form before comparing:
// - the HTML is read as a stream of characters, each with its formatting
//   (italic, bold, small capitals, superscript or subscript, and the link it
//   sits in): <i>/<em>, <b>/<strong>, <sup>, <sub>, <a href>, and spans whose
//   style sets font-style, font-weight, font-variant or vertical-align
//   (citeproc-js's <span style="font-style:normal;"> inside italics is a
//   stretch without italics, as our runs say it); other styling (underline)
//   and every <div> (citeproc-js's csl-entry, csl-left-margin and
//   csl-right-inline wrappers) count as nothing but a space;
// - character references and entities are decoded (citeproc-js writes
//   &#38; where we write &amp;);
// - runs of spaces and line breaks become one space, with no formatting
//   unless the characters on both sides share one (so whether a space sits
//   inside or outside an italic run does not show), and the ends are trimmed;
// - the stream is written back as our citation_html writes it: <i>, <b>,
//   <span style="font-variant:small-caps">, <sup>/<sub> in that nesting,
//   adjacent runs of one formatting merged, & < > " ' escaped as our
//   escape_html does.
// The peer's text is its HTML in that canonical form without tags and
// entities; ours is our text with the same space rule. Nothing else is
// smoothed over: punctuation, case, dashes, quotation marks, ordering and
// the doubled periods our finishing removes all count.
//
// Differences that remain are listed in testdata/csl/compare-differences.txt
// as "STYLE PART ID KIND CAUSE": PART is citation (ID a cluster id), entry (ID
// a work id) or bibliography (ID "-"); KIND is html, text, missing (only the
// peer has the entry), extra (only we have it) or order (the bibliography's
// order differs). The test fails on a difference the list does not have and
// prints the listed ones that no longer differ. With the environment variable
// QV_COMPARE_WRITE set to a file name it also writes the current differences
// there, keeping the causes of those already listed, for updating the list.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "citations/generated_document.h"
#include "citations/item.h"
#include "citations/render.h"
#include "citations/styles.h"
#include "records/metadata_yaml.h"
#include "support/shared_fixtures.h"
#include "support/temp_folder.h"

namespace {

using namespace quorval::citations;
using nlohmann::json;
namespace fs = std::filesystem;

std::optional<std::string> compare_read_text(fs::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<json> compare_read_json(fs::path const& file)
{
    auto const text = compare_read_text(file);
    if (!text)
        return std::nullopt;
    auto value = json::parse(*text, nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

// ---- the canonical form ----------------------------------------------------

struct CompareFormat {
    bool italic = false;
    bool bold = false;
    bool small_caps = false;
    int align = 0; // 1 superscript, -1 subscript
    std::string href;
    friend bool operator==(CompareFormat const&, CompareFormat const&) = default;
};

struct CompareChar {
    std::string text; // one code point, UTF-8
    CompareFormat format;
};

std::string compare_attribute(std::string_view tag, std::string_view name)
{
    auto const at = tag.find(std::string(name) + "=\"");
    if (at == std::string_view::npos)
        return {};
    auto const begin = at + name.size() + 2;
    auto const end = tag.find('"', begin);
    return std::string(tag.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
}

std::string compare_decode_entities(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '&') {
            out.push_back(text[i++]);
            continue;
        }
        auto const semi = text.find(';', i);
        if (semi == std::string_view::npos || semi - i > 10) {
            out.push_back(text[i++]);
            continue;
        }
        auto const name = text.substr(i + 1, semi - i - 1);
        std::optional<char32_t> code;
        if (name.starts_with("#x") || name.starts_with("#X"))
            code = static_cast<char32_t>(std::strtoul(std::string(name.substr(2)).c_str(), nullptr, 16));
        else if (name.starts_with("#"))
            code = static_cast<char32_t>(std::strtoul(std::string(name.substr(1)).c_str(), nullptr, 10));
        else if (name == "amp")
            code = U'&';
        else if (name == "lt")
            code = U'<';
        else if (name == "gt")
            code = U'>';
        else if (name == "quot")
            code = U'"';
        else if (name == "apos")
            code = U'\'';
        else if (name == "nbsp")
            code = U'\u00A0';
        if (!code) {
            out.push_back(text[i++]);
            continue;
        }
        quorval::append_utf8(out, *code);
        i = semi + 1;
    }
    return out;
}

// The HTML as characters with their formatting, spaces collapsed and the ends
// trimmed.
std::vector<CompareChar> compare_read_html(std::string_view html)
{
    struct Open {
        std::string name;
        CompareFormat before;
    };
    std::vector<Open> open;
    CompareFormat format;
    std::vector<CompareChar> chars;
    auto const space = [&] {
        if (!chars.empty() && chars.back().text != " ")
            chars.push_back({ " ", {} });
    };
    for (std::size_t i = 0; i < html.size();) {
        if (html[i] == '<') {
            auto const close = html.find('>', i);
            auto const tag = html.substr(i + 1, (close == std::string_view::npos ? html.size() : close) - i - 1);
            i = close == std::string_view::npos ? html.size() : close + 1;
            bool const closing = tag.starts_with("/");
            auto const name_end = tag.find_first_of(" />", closing ? 1 : 0);
            std::string const name(tag.substr(closing ? 1 : 0, name_end == std::string_view::npos
                                                                    ? std::string_view::npos
                                                                    : name_end - (closing ? 1 : 0)));
            if (name == "div" || name == "br" || name == "p")
                space();
            if (closing) {
                for (auto it = open.rbegin(); it != open.rend(); ++it) {
                    if (it->name != name)
                        continue;
                    format = it->before;
                    open.erase(std::next(it).base(), open.end());
                    break;
                }
                continue;
            }
            if (name == "br" || tag.ends_with("/"))
                continue;
            open.push_back({ name, format });
            if (name == "i" || name == "em")
                format.italic = true;
            else if (name == "b" || name == "strong")
                format.bold = true;
            else if (name == "sup")
                format.align = 1;
            else if (name == "sub")
                format.align = -1;
            else if (name == "a")
                format.href = compare_decode_entities(compare_attribute(tag, "href"));
            else if (name == "span") {
                auto const style = compare_attribute(tag, "style");
                if (style.find("font-style:italic") != std::string::npos)
                    format.italic = true;
                if (style.find("font-style:normal") != std::string::npos)
                    format.italic = false;
                if (style.find("font-weight:bold") != std::string::npos)
                    format.bold = true;
                if (style.find("font-weight:normal") != std::string::npos)
                    format.bold = false;
                if (style.find("font-variant:small-caps") != std::string::npos)
                    format.small_caps = true;
                if (style.find("font-variant:normal") != std::string::npos)
                    format.small_caps = false;
                if (style.find("vertical-align:sup") != std::string::npos)
                    format.align = 1;
                if (style.find("vertical-align:sub") != std::string::npos)
                    format.align = -1;
                if (style.find("baseline") != std::string::npos)
                    format.align = 0;
            }
            continue;
        }
        auto const next = std::min(html.find('<', i), html.size());
        auto const text = compare_decode_entities(html.substr(i, next - i));
        i = next;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t const start = at;
            auto const c = quorval::next_code_point(text, at);
            if (c == U' ' || c == U'\n' || c == U'\r' || c == U'\t') {
                space();
                continue;
            }
            chars.push_back({ text.substr(start, at - start), format });
        }
    }
    while (!chars.empty() && chars.back().text == " ")
        chars.pop_back();
    // A space between two stretches of one formatting takes it: the two
    // sides put a space inside or outside a tag differently.
    for (std::size_t i = 1; i + 1 < chars.size(); ++i)
        if (chars[i].text == " " && chars[i - 1].format == chars[i + 1].format)
            chars[i].format = chars[i - 1].format;
    return chars;
}

std::string compare_escape(std::string_view text) { return escape_html(text); }

std::string compare_write_html(std::vector<CompareChar> const& chars)
{
    std::string out;
    for (std::size_t i = 0; i < chars.size();) {
        auto const& f = chars[i].format;
        std::string text;
        std::size_t j = i;
        for (; j < chars.size() && chars[j].format == f; ++j)
            text += chars[j].text;
        i = j;
        if (!f.href.empty())
            out += "<a href=\"" + compare_escape(f.href) + "\">";
        if (f.italic)
            out += "<i>";
        if (f.bold)
            out += "<b>";
        if (f.small_caps)
            out += "<span style=\"font-variant:small-caps\">";
        if (f.align != 0)
            out += f.align > 0 ? "<sup>" : "<sub>";
        out += compare_escape(text);
        if (f.align != 0)
            out += f.align > 0 ? "</sup>" : "</sub>";
        if (f.small_caps)
            out += "</span>";
        if (f.bold)
            out += "</b>";
        if (f.italic)
            out += "</i>";
        if (!f.href.empty())
            out += "</a>";
    }
    return out;
}

std::string compare_canonical_html(std::string_view html) { return compare_write_html(compare_read_html(html)); }

std::string compare_text_of_html(std::string_view html)
{
    std::string out;
    for (auto const& c : compare_read_html(html))
        out += c.text;
    return out;
}

// Our plain text with the canonical space rule. Read as HTML-free text: the
// tags' characters are plain characters here.
std::string compare_canonical_text(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        bool const blank = c == ' ' || c == '\n' || c == '\r' || c == '\t';
        if (blank) {
            if (!out.empty() && out.back() != ' ')
                out.push_back(' ');
            continue;
        }
        out.push_back(c);
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

TEST(CompareCanonicalForm, MapsBothHtmlDialectsOntoOne)
{
    struct Case {
        char const* name;
        std::string_view html;
        std::string_view want;
    };
    Case const cases[] = {
        { "citeproc-js entities", "Smith &#38; Jones &#60;x&#62;", "Smith &amp; Jones &lt;x&gt;" },
        { "normal style inside italics", "<i>A <span style=\"font-style:normal;\">B</span> C</i>",
          "<i>A</i> B <i>C</i>" },
        { "small capitals with and without the semicolon",
          "<span style=\"font-variant:small-caps;\">ab</span><span style=\"font-variant:small-caps\">c</span>",
          "<span style=\"font-variant:small-caps\">abc</span>" },
        { "entry divisions are spaces", "<div class=\"csl-entry\"><div class=\"csl-left-margin\">1.</div>"
                                        "<div class=\"csl-right-inline\">Text</div></div>",
          "1. Text" },
        { "space formatting does not show", "<i>A </i>B <i>C</i><i> D</i>", "<i>A</i> B <i>C D</i>" },
        { "line breaks and runs of spaces", "\n A \n  B ", "A B" },
        { "links keep their address", "<a href=\"https://doi.org/10.1/x?a=1&amp;b=2\">x</a>",
          "<a href=\"https://doi.org/10.1/x?a=1&amp;b=2\">x</a>" },
        { "underline is nothing", "<span style=\"text-decoration:underline;\">u</span>", "u" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compare_canonical_html(c.html), c.want);
    }
    EXPECT_EQ(compare_text_of_html("<i>A &#38; B</i>"), "A & B");
}

// ---- the works ---------------------------------------------------------------

struct CompareWorks {
    std::vector<json> items;       // ours: every work
    std::vector<Cluster> clusters; // ours: every cluster
    json peer_items;               // the peer's items file (without the doi_cn samples)
    json peer_clusters;
};

Cluster compare_cluster_from_json(json const& value)
{
    Cluster cluster { .id = value.at("id").get<std::string>() };
    for (auto const& cite : value.at("items")) {
        CiteItem item { .id = cite.at("id").get<std::string>() };
        auto const text = [&](char const* key) -> std::optional<std::string> {
            if (auto const it = cite.find(key); it != cite.end() && it->is_string())
                return it->get<std::string>();
            return std::nullopt;
        };
        item.locator = text("locator");
        item.label = text("label");
        item.prefix = text("prefix");
        item.suffix = text("suffix");
        item.suppress_author = cite.value("suppressAuthor", false);
        cluster.items.push_back(std::move(item));
    }
    if (auto const it = value.find("noteNumber"); it != value.end() && it->is_number_integer())
        cluster.note_number = it->get<long long>();
    return cluster;
}

// The Crossref works of the shared fixtures, each as build_csl_item makes it
// for a paper folder that knows only the DOI.
std::vector<json> compare_crossref_items(fs::path const& shared)
{
    struct Source {
        char const* file;
        char const* openalex; // the OpenAlex work of the same paper, or null
    };
    Source const sources[] = {
        { "crossref/works_10.7554_elife.01567.json", "openalex/works_doi_10.7554_elife.01567.json" },
        { "crossref/works_10.1109_iccv.2007.4408927.json", nullptr },
        { "crossref/works_sample5.json", nullptr },
        { "crossref/works_query_ecology_rows2.json", nullptr },
    };
    std::vector<json> out;
    for (auto const& source : sources) {
        auto const answer = compare_read_json(shared / source.file);
        if (!answer || !answer->contains("message"))
            continue;
        auto const& message = (*answer)["message"];
        std::vector<json> works;
        if (message.contains("items"))
            works.assign(message["items"].begin(), message["items"].end());
        else
            works.push_back(message);
        std::optional<json> openalex;
        if (source.openalex)
            openalex = compare_read_json(shared / source.openalex);
        std::string const stem = fs::path(source.file).stem().string();
        for (std::size_t i = 0; i < works.size(); ++i) {
            quorval::records::PaperMetadata metadata;
            if (auto doi = json_text_at(works[i], { "DOI" }))
                metadata.doi = std::move(doi);
            auto const id = works.size() == 1 ? stem : stem + "-" + std::to_string(i + 1);
            out.push_back(build_csl_item(id, metadata, &works[i], openalex ? &*openalex : nullptr));
        }
    }
    return out;
}

// The given items and clusters, then the shared fixtures' works.
CompareWorks compare_with_shared_works(json const& items_in, json const& clusters_in, fs::path const& shared);

std::optional<CompareWorks> compare_load_works(fs::path const& here, fs::path const& shared)
{
    auto items = compare_read_json(here / "items.json");
    auto clusters = compare_read_json(here / "clusters.json");
    if (!items || !clusters)
        return std::nullopt;
    return compare_with_shared_works(*items, *clusters, shared);
}

CompareWorks compare_with_shared_works(json const& items_in, json const& clusters_in, fs::path const& shared)
{
    json const* items = &items_in;
    json const* clusters = &clusters_in;
    CompareWorks works;
    for (auto const& item : *items)
        works.items.push_back(item);
    for (auto const& cluster : *clusters)
        works.clusters.push_back(compare_cluster_from_json(cluster));
    works.peer_items = *items;
    works.peer_clusters = *clusters;
    for (auto& item : compare_crossref_items(shared)) {
        auto const id = item.at("id").get<std::string>();
        json cluster = { { "id", id }, { "items", json::array({ { { "id", id } } }) } };
        works.clusters.push_back(compare_cluster_from_json(cluster));
        works.peer_clusters.push_back(cluster);
        works.peer_items.push_back(item);
        works.items.push_back(std::move(item));
    }
    // The doi_cn samples reach the peer through its own reading of the folder
    // (ids named after the files, as here), after everything above.
    std::error_code error;
    std::vector<fs::path> samples;
    for (auto const& entry : fs::directory_iterator(shared / "doi_cn", error))
        if (entry.path().string().ends_with(".csl.json"))
            samples.push_back(entry.path());
    std::sort(samples.begin(), samples.end(), [](fs::path const& a, fs::path const& b) {
        return a.filename().string() < b.filename().string();
    });
    for (auto const& file : samples) {
        auto item = compare_read_json(file);
        if (!item || !item->is_object())
            continue;
        auto const id = "shared-" + file.filename().string();
        (*item)["id"] = id;
        works.items.push_back(std::move(*item));
        works.clusters.push_back(Cluster { .id = id, .items = { CiteItem { .id = id } } });
    }
    return works;
}

// ---- the list of known differences ------------------------------------------

struct CompareKey {
    std::string style, part, id, kind;
    auto operator<=>(CompareKey const&) const = default;
};

std::string compare_key_text(CompareKey const& key)
{
    return key.style + " " + key.part + " " + key.id + " " + key.kind;
}

std::map<CompareKey, std::string> compare_read_list(fs::path const& file)
{
    std::map<CompareKey, std::string> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.starts_with("#"))
            continue;
        std::istringstream fields(line);
        CompareKey key;
        fields >> key.style >> key.part >> key.id >> key.kind;
        std::string cause;
        std::getline(fields, cause);
        auto const start = cause.find_first_not_of(' ');
        out[key] = start == std::string::npos ? std::string() : cause.substr(start);
    }
    return out;
}

struct CompareDifference {
    CompareKey key;
    std::string ours, peer;
};

// ---- the peer ----------------------------------------------------------------

std::optional<std::string> compare_peer_missing(fs::path const& modules)
{
    if (std::system("node --version >/dev/null 2>&1") != 0)
        return "node is not installed";
    if (!fs::exists(modules / "citeproc" / "package.json"))
        return "citeproc is not installed in " + modules.string() + " (run scripts/install-test-node-deps)";
    return std::nullopt;
}

std::string compare_quoted(fs::path const& path) { return "'" + path.string() + "'"; }

// citeproc-js's answers for `style_files`, in their order: each one's JSON,
// or the reason there is none.
std::vector<std::variant<json, std::string>> compare_run_peer(std::vector<fs::path> const& style_files,
                                                              fs::path const& items_file,
                                                              fs::path const& clusters_file, fs::path const& shared,
                                                              fs::path const& answer_file)
{
    // One thread: the three processes already fill the cores, and V8's
    // background compiler and collector threads then cost an eighth more CPU.
    std::string command = "node --single-threaded " + compare_quoted(QV_CITEPROC_RENDER_SCRIPT) + " " +
                          compare_quoted(QV_TEST_NODE_MODULES) + " " + compare_quoted(QV_CSL_LOCALES_DIR) + " " +
                          compare_quoted(items_file) + " " + compare_quoted(clusters_file);
    for (auto const& style_file : style_files)
        command += " " + compare_quoted(style_file);
    if (fs::exists(shared / "doi_cn"))
        command += " --shared-fixtures " + compare_quoted(shared);
    command += " > " + compare_quoted(answer_file) + " 2> " + compare_quoted(answer_file.string() + ".err");
    std::vector<std::variant<json, std::string>> out(style_files.size(), std::string("node gave no answer"));
    if (std::system(command.c_str()) != 0) {
        auto const reason = "node failed: " + compare_read_text(answer_file.string() + ".err").value_or("");
        std::fill(out.begin(), out.end(), reason);
        return out;
    }
    std::ifstream answers(answer_file);
    std::string line;
    for (std::size_t s = 0; s < out.size() && std::getline(answers, line); ++s) {
        auto answer = json::parse(line, nullptr, false);
        if (answer.is_discarded() || !answer.is_object())
            out[s] = std::string("node answered no JSON");
        else if (auto const error = answer.find("error"); error != answer.end())
            out[s] = "citeproc-js failed: " + error->dump();
        else
            out[s] = std::move(answer);
    }
    return out;
}

// ---- the comparison ----------------------------------------------------------

void compare_one(std::vector<CompareDifference>& out, CompareKey key, std::string const& ours_html,
                 std::string const& ours_text, std::string const& peer_html)
{
    auto const ours = compare_canonical_html(ours_html);
    auto const peer = compare_canonical_html(peer_html);
    if (ours != peer) {
        key.kind = "html";
        out.push_back({ key, ours, peer });
    }
    auto const ours_plain = compare_canonical_text(ours_text);
    auto const peer_plain = compare_text_of_html(peer_html);
    if (ours_plain != peer_plain) {
        key.kind = "text";
        out.push_back({ key, ours_plain, peer_plain });
    }
}

std::vector<CompareDifference> compare_style(std::string const& style, RenderOutput const& ours, json const& peer)
{
    std::vector<CompareDifference> out;
    auto const& peer_citations = peer.at("citations");
    for (std::size_t i = 0; i < ours.citations.size(); ++i) {
        auto const& mine = ours.citations[i];
        std::string const theirs = i < peer_citations.size() ? peer_citations[i].value("html", "") : "";
        compare_one(out, { style, "citation", mine.id, "" }, mine.html, mine.text, theirs);
    }

    auto const& peer_bibliography = peer.at("bibliography");
    std::vector<std::string> peer_order;
    std::map<std::string, std::string> peer_entries;
    if (peer_bibliography.is_object()) {
        for (auto const& entry : peer_bibliography.at("entries")) {
            auto const id = entry.at("id").get<std::string>();
            peer_order.push_back(id);
            peer_entries[id] = entry.value("html", "");
        }
    }
    std::vector<std::string> our_order;
    if (ours.bibliography) {
        for (auto const& entry : ours.bibliography->entries) {
            our_order.push_back(entry.id);
            auto const found = peer_entries.find(entry.id);
            if (found == peer_entries.end()) {
                out.push_back({ { style, "entry", entry.id, "extra" }, entry.html, "" });
                continue;
            }
            compare_one(out, { style, "entry", entry.id, "" }, entry.html, entry.text, found->second);
        }
    }
    for (auto const& id : peer_order)
        if (std::find(our_order.begin(), our_order.end(), id) == our_order.end())
            out.push_back({ { style, "entry", id, "missing" }, "", peer_entries[id] });
    // The order of the entries both sides have.
    std::vector<std::string> common_ours, common_peer;
    for (auto const& id : our_order)
        if (peer_entries.contains(id))
            common_ours.push_back(id);
    for (auto const& id : peer_order)
        if (std::find(our_order.begin(), our_order.end(), id) != our_order.end())
            common_peer.push_back(id);
    if (common_ours != common_peer) {
        auto const join = [](std::vector<std::string> const& ids) {
            std::string text;
            for (auto const& id : ids)
                text += (text.empty() ? "" : " ") + id;
            return text;
        };
        out.push_back({ { style, "bibliography", "-", "order" }, join(common_ours), join(common_peer) });
    }
    if (ours.bibliography && peer_bibliography.is_object()) {
        auto const& b = *ours.bibliography;
        json const mine = { b.hanging_indent, b.line_spacing, b.entry_spacing, b.second_field_align };
        json const theirs = { peer_bibliography.value("hangingIndent", false), peer_bibliography.value("lineSpacing", 1),
                              peer_bibliography.value("entrySpacing", 1),
                              peer_bibliography.value("secondFieldAlign", false) };
        if (mine != theirs)
            out.push_back({ { style, "bibliography", "-", "layout" }, mine.dump(), theirs.dump() });
    } else if (ours.bibliography.has_value() != peer_bibliography.is_object()) {
        out.push_back({ { style, "bibliography", "-", ours.bibliography ? "extra" : "missing" }, "", "" });
    }
    return out;
}

// Every built-in style over `works`, ours against the peer's, with the
// differences checked against `list_file`; prints for each style how many
// citations and entries came out identical in both forms.
void compare_all_styles(CompareWorks const& works, fs::path const& shared, fs::path const& list_file)
{
    quorval::test::TempFolder work("citation-compare");
    auto const items_file = work / "items.json";
    auto const clusters_file = work / "clusters.json";
    std::ofstream(items_file) << works.peer_items.dump();
    std::ofstream(clusters_file) << works.peer_clusters.dump();

    // The peer runs in three node processes at once, each rendering a third
    // of the styles in turn.
    auto const styles = bundled_styles();
    std::size_t const processes = 3;
    std::size_t const per_process = (styles.size() + processes - 1) / processes;
    std::vector<std::variant<json, std::string>> peers;
    std::vector<std::future<std::vector<std::variant<json, std::string>>>> running;
    for (std::size_t first = 0; first < styles.size(); first += per_process) {
        std::vector<fs::path> style_files;
        for (std::size_t s = first; s < std::min(first + per_process, styles.size()); ++s) {
            style_files.push_back(work / (std::string(styles[s].id) + ".csl"));
            std::ofstream(style_files.back(), std::ios::binary) << styles[s].xml;
        }
        running.push_back(std::async(std::launch::async, compare_run_peer, std::move(style_files), items_file,
                                     clusters_file, shared, work / ("answers-" + std::to_string(first) + ".json")));
    }
    for (auto& process : running)
        for (auto& answer : process.get())
            peers.push_back(std::move(answer));

    std::vector<CompareDifference> differences;
    for (std::size_t s = 0; s < styles.size(); ++s) {
        std::string const id(styles[s].id);
        SCOPED_TRACE(id);
        if (auto const* failure = std::get_if<std::string>(&peers[s])) {
            ADD_FAILURE() << *failure;
            continue;
        }
        auto const ours = render_citations(StyleSource { .id = id }, std::nullopt, works.clusters, works.items);
        ASSERT_TRUE(ours.has_value()) << ours.error();
        auto found = compare_style(id, *ours, std::get<json>(peers[s]));
        std::set<std::string> differing_citations, differing_entries;
        for (auto const& d : found)
            (d.key.part == "citation" ? differing_citations : differing_entries).insert(d.key.id);
        std::size_t const entries = ours->bibliography ? ours->bibliography->entries.size() : 0;
        std::size_t const citations = ours->citations.size();
        std::cout << "identical: " << id << " citations " << citations - differing_citations.size() << "/"
                  << citations << " entries " << entries - std::min(entries, differing_entries.size()) << "/"
                  << entries << "\n";
        differences.insert(differences.end(), std::make_move_iterator(found.begin()),
                           std::make_move_iterator(found.end()));
    }

    auto const listed = compare_read_list(list_file);
    std::set<CompareKey> seen;
    std::map<std::string, std::size_t> per_style;
    for (auto const& d : differences) {
        seen.insert(d.key);
        ++per_style[d.key.style];
        if (!listed.contains(d.key))
            ADD_FAILURE() << "not listed: " << compare_key_text(d.key) << "\n  ours: " << d.ours
                          << "\n  peer: " << d.peer;
    }
    for (auto const& [key, cause] : listed)
        if (!seen.contains(key))
            std::cout << "listed but no longer different: " << compare_key_text(key) << "\n";
    for (auto const& [style, count] : per_style)
        std::cout << "differences: " << style << " " << count << "\n";

    if (char const* write = std::getenv("QV_COMPARE_WRITE")) {
        // The list's head comment (the legend of the causes) is kept.
        std::string head;
        {
            std::ifstream in(list_file);
            for (std::string line; std::getline(in, line) && line.starts_with('#');)
                head += line + "\n";
        }
        std::ofstream out(write);
        out << head;
        for (auto const& d : differences) {
            auto const cause = listed.find(d.key);
            out << compare_key_text(d.key) << " "
                << (cause != listed.end() ? cause->second : "?") << "\n";
        }
        // The inputs too, to run the peer again by hand.
        fs::copy_file(items_file, std::string(write) + ".items.json", fs::copy_options::overwrite_existing);
        fs::copy_file(clusters_file, std::string(write) + ".clusters.json", fs::copy_options::overwrite_existing);
        std::ofstream detail(std::string(write) + ".detail");
        for (auto const& d : differences)
            detail << compare_key_text(d.key) << "\n  ours: " << d.ours << "\n  peer: " << d.peer << "\n";
    }
}

TEST(CompareWithCiteprocJs, FifteenStylesMatchButForTheListedDifferences)
{
    fs::path const modules = QV_TEST_NODE_MODULES;
    if (auto const missing = compare_peer_missing(modules))
        GTEST_SKIP() << *missing;
    fs::path const here = QV_CITATION_COMPARE_DIR;
    fs::path const shared = quorval::test::shared_fixture("fixtures");
    auto const works = compare_load_works(here, shared);
    ASSERT_TRUE(works.has_value()) << "the comparison items in " << here << " do not read";
    ASSERT_GE(works->items.size(), 30U);
    compare_all_styles(*works, shared, fs::path(QV_TESTDATA_DIR) / "csl" / "compare-differences.txt");
}

// The generated document (every item type, realistic field combinations,
// look-alike works, repeated cites and locators of each label) with the
// shared fixtures' genuine works, in every style.
TEST(CompareWithCiteprocJs, AGeneratedDocumentMatchesButForTheListedDifferences)
{
    fs::path const modules = QV_TEST_NODE_MODULES;
    if (auto const missing = compare_peer_missing(modules))
        GTEST_SKIP() << *missing;
    fs::path const shared = quorval::test::shared_fixture("fixtures");
    auto const doc = quorval::test::generated_citation_document(300, 20261229);
    json items = json::array();
    for (auto const& item : doc.items)
        items.push_back(item);
    auto const works = compare_with_shared_works(items, doc.clusters, shared);
    ASSERT_GE(works.items.size(), 300U);
    compare_all_styles(works, shared, fs::path(QV_TESTDATA_DIR) / "csl" / "generated-differences.txt");
}

} // namespace
