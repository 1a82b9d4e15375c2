/*
 * Turns the text of an arXiv Atom answer into entries with filled search hits. The XML reader
 * drives one handler through start, text and end events: text gathers in a shared buffer, each end
 * tag stores that buffer in the field it names, and the end of an entry turns the gathered fields
 * into a hit or drops them. Flags for being inside an entry or an author decide which elements
 * count, so the feed's own title and id are ignored. A separate step files finished entries under
 * their lower-cased identifier.
 */
#include "discovery/arxiv_atom.h"

#include "base/text.h"
#include "base/utf8.h"
#include "base/xml_reader.h"

#include <algorithm>
#include <utility>

namespace quorval::discovery {

namespace {

// Atom and arXiv's extension elements are matched by their local name,
// whatever prefix the document binds their namespaces to.
std::string_view local_name(std::string_view name)
{
    auto const colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The identifier an entry's id names: what follows "/abs/", so that an
// old-style identifier keeps its archive ("nucl-ex/0408020") and matches the
// library's canonical keys; otherwise what follows the last "/".
std::string_view arxiv_id_of_entry(std::string_view entry_id)
{
    // An id ending in "/abs/nucl-ex/0408020v1" gives "nucl-ex/0408020v1" here, where the
    // last-slash rule below would give just "0408020v1". The version is still on it; finish_entry
    // takes it off.
    constexpr std::string_view kAbs = "/abs/";
    if (auto const abs = entry_id.find(kAbs); abs != std::string_view::npos)
        return entry_id.substr(abs + kAbs.size());
    auto const slash = entry_id.rfind('/');
    return slash == std::string_view::npos ? entry_id : entry_id.substr(slash + 1);
}

class AtomEntryReader final : public xml::XmlHandler {
public:
    std::vector<ArxivAtomEntry> entries;

    void start(std::string_view name, xml::XmlAttributes const& attributes, bool empty) override
    {
        auto const local = local_name(name);
        if (empty) {
            // A self-closing tag carries its value in an attribute and
            // leaves the text read so far alone.
            if (m_in_entry)
                read_category(local, attributes);
            return;
        }
        if (local == "entry") {
            // Starting from empty fields keeps values of the previous entry, such as its DOI, out
            // of one that lacks them.
            m_entry = EntryFields {};
            m_in_entry = true;
        } else if (local == "author" && m_in_entry) {
            m_in_author = true;
        } else {
            // Each element's text begins at its own opening tag, so white space and text of
            // earlier siblings don't run into it. An entry or author tag needs no clearing, as its
            // own text is never stored.
            m_text.clear();
        }
    }

    void end(std::string_view name, bool empty) override
    {
        // Without the test for empty, a self-closing element would store the text left over from
        // the element before it as its own value.
        if (empty || !m_in_entry)
            return;
        auto const local = local_name(name);
        auto const text = std::string(trim_unicode_white_space(m_text));
        if (local == "id") {
            // The first non-empty id wins, while for the title, summary, dates and DOI a repeated
            // element replaces the earlier value.
            if (m_entry.id.empty())
                m_entry.id = text;
        } else if (local == "title") {
            m_entry.title = text;
        } else if (local == "summary") {
            m_entry.summary = text;
        } else if (local == "published") {
            m_entry.published = text;
        } else if (local == "updated") {
            m_entry.updated = text;
        } else if (local == "doi") {
            m_entry.doi = text;
        } else if (local == "name") {
            // A name counts only between an author's tags; a blank one adds no author.
            if (m_in_author && !text.empty())
                m_entry.authors.push_back(text);
        } else if (local == "author") {
            m_in_author = false;
        } else if (local == "entry") {
            m_in_entry = false;
            finish_entry();
        }
    }

    void text(std::string_view text) override { m_text.append(text); }

private:
    struct EntryFields {
        std::string id;
        std::string title;
        std::string summary;
        // Optional, so that a missing element can be told from one that is present; finish_entry
        // chooses between the two dates by this.
        std::optional<std::string> published;
        std::optional<std::string> updated;
        std::optional<std::string> doi;
        std::vector<std::string> authors;
        std::vector<std::string> categories;
    };

    void read_category(std::string_view local, xml::XmlAttributes const& attributes)
    {
        bool const primary = local == "primary_category";
        if (!primary && local != "category")
            return;
        auto const term = std::find_if(attributes.begin(), attributes.end(),
            [](auto const& attribute) { return attribute.first == "term"; });
        if (term == attributes.end())
            return;
        auto const value = std::string(trim_unicode_white_space(term->second));
        if (value.empty())
            return;
        auto& categories = m_entry.categories;
        if (primary) {
            // The primary may already be listed as an ordinary category. With "cs.LG", "stat.ML"
            // read and "stat.ML" then named primary, the erase and insert give "stat.ML", "cs.LG".
            // In the other order, the search below finds the primary and adds nothing.
            std::erase(categories, value);
            categories.insert(categories.begin(), value);
        } else if (std::find(categories.begin(), categories.end(), value) == categories.end()) {
            categories.push_back(value);
        }
    }

    void finish_entry()
    {
        auto& fields = m_entry;
        // arXiv reports a query it cannot run as an entry of its own.
        if (fields.title.empty() || fields.id.find("/api/errors") != std::string::npos)
            return;
        // This view points into fields.id, which is therefore not moved from: the view is used
        // again for the URL below.
        auto const id = without_arxiv_version(arxiv_id_of_entry(fields.id));
        if (id.empty())
            return;
        SearchHit hit;
        set_arxiv_identity(hit, std::string(id));
        hit.title = std::move(fields.title);
        hit.authors = std::move(fields.authors);
        // An empty summary leaves the abstract unset, so that fusing hits of the same work can
        // still fill it from another source.
        if (!fields.summary.empty())
            hit.abstract = std::move(fields.summary);
        // A reference to one of the two fields, not a copy: the year has to be read before
        // published is moved into the entry below.
        auto const& dated = fields.published ? fields.published : fields.updated;
        if (dated)
            hit.year = year_of_date(*dated);
        hit.doi = std::move(fields.doi);
        hit.source = "arxiv";
        hit.url = arxiv_abs_url(id);
        entries.push_back(ArxivAtomEntry {
            .hit = std::move(hit),
            .categories = std::move(fields.categories),
            .published = std::move(fields.published),
        });
    }

    bool m_in_entry = false;
    bool m_in_author = false;
    std::string m_text;
    EntryFields m_entry;
};

} // namespace

std::vector<ArxivAtomEntry> parse_arxiv_atom(std::string_view body)
{
    AtomEntryReader reader;
    // A reader error ends the document; what came before it stands.
    (void)xml::read_xml(body, reader);
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return; without it the whole list would be copied.
    return std::move(reader.entries);
}

void index_hits_by_key(std::vector<ArxivAtomEntry> entries, ArxivEntryIndex& index)
{
    for (auto& entry : entries) {
        if (!entry.hit.arxiv_id)
            continue;
        // The key is a string of its own, made before the entry it is read from is moved into the
        // index.
        auto key = text::unicode_lower(*entry.hit.arxiv_id);
        index.insert_or_assign(std::move(key), std::move(entry));
    }
}

} // namespace quorval::discovery
