/*
 * Signs in to the EPO patent service, searches its bibliographic data and turns the XML answers
 * into search hits. A search first makes a CQL query of the user's text, then takes a bearer token
 * from a cache that signs in when its entry no longer fits, then posts the query, renewing a
 * refused token at most once. Answers and faults are read by two streaming XML handlers that
 * compare names without their namespace prefix. Failures come back as readable sentences, while a
 * search that finds nothing gives an empty list.
 */
#include "discovery/epo.h"

#include "base/base64.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "base/xml_reader.h"
#include "net/url_checks.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace quorval::discovery {

namespace {

// Names that mark a text as already written in CQL. They are in lower case because the token is
// lowered before the lookup, and the array's size has to change with the list.
constexpr std::array<std::string_view, 35> kEpoCqlFields = { "ti", "title", "ab", "abstract", "ta",
    "titleandabstract", "in", "inventor", "pa", "applicant", "ia", "inventorandapplicant", "pn",
    "publicationnumber", "spn", "ap", "applicantnumber", "sap", "pr", "prioritynumber", "spr", "num", "pd",
    "publicationdate", "ct", "citation", "famn", "cpc", "cpci", "cpca", "cpcc", "ipc", "ic", "cl", "txt" };
// Applies to queries built from plain words; a text passed through as CQL is not cut.
constexpr std::size_t kEpoMaxQueryWords = 10;
// A token longer-lived than a day is held to a day, so the expiry instant
// never overflows the clock.
constexpr std::uint64_t kEpoMaxLifetimeSeconds = 24 * 60 * 60;
// Taken off a token's lifetime, so that one about to run out is replaced before a request is sent
// with it.
constexpr std::uint64_t kEpoExpiryMarginSeconds = 60;

bool epo_ascii_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The pieces are views into `text`, which must outlive them. Runs of blanks count as one separator
// and blanks at the edges give no empty piece.
std::vector<std::string_view> epo_split_space(std::string_view text)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && epo_ascii_space(text[i]))
            ++i;
        auto const start = i;
        while (i < text.size() && !epo_ascii_space(text[i]))
            ++i;
        if (i > start)
            out.push_back(text.substr(start, i - start));
    }
    return out;
}

// Letters of any script count, through Unicode's Alphabetic property. The number classes take in
// characters such as a superscript two beside the decimal digits.
bool epo_word_char(char32_t c)
{
    auto const code = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC))
        return true;
    auto const type = u_charType(code);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The first ten runs of letters and digits, joined by single spaces.
std::string epo_query_words(std::string_view text)
{
    // Punctuation is dropped, and with it any quote that would end the CQL string the words are
    // put into: `solid-state (Li-ion)` gives `solid state Li ion`.
    std::string out;
    std::size_t words = 0;
    std::size_t i = 0;
    bool in_word = false;
    while (i < text.size()) {
        auto const start = i;
        // Moves i past the character, so the bytes from start to i are that character and can be
        // copied unchanged.
        auto const c = next_code_point(text, i);
        if (!epo_word_char(c)) {
            in_word = false;
            continue;
        }
        if (!in_word) {
            // Tested where a word begins, so the tenth word is kept whole and the start of an
            // eleventh ends the scan.
            if (words == kEpoMaxQueryWords)
                break;
            if (!out.empty())
                out += ' ';
            ++words;
            in_word = true;
        }
        out.append(text.substr(start, i - start));
    }
    return out;
}

bool epo_is_cql_field(std::string_view token)
{
    return std::find(kEpoCqlFields.begin(), kEpoCqlFields.end(), token) != kEpoCqlFields.end();
}

// "ops:code" and "code" both give "code", so matching does not depend on the prefix a document
// picks.
std::string_view epo_local_name(std::string_view name)
{
    auto const colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Gives the first attribute whose name matches without its prefix, so "xml:lang" answers to
// "lang". The result is a view into the attributes; callers copy what they keep beyond the current
// tag.
std::optional<std::string_view> epo_attribute(xml::XmlAttributes const& attributes, std::string_view local)
{
    for (auto const& [name, value] : attributes)
        if (epo_local_name(name) == local)
            return value;
    return std::nullopt;
}

// Captures the text of the first element with the wanted local name. Text of elements nested in it
// is included, since no tag clears the buffer. The wanted name is held as a view and must outlive
// the handler.
class EpoElementText final : public xml::XmlHandler {
public:
    explicit EpoElementText(std::string_view wanted)
        : m_wanted(wanted)
    {
    }
    void start(std::string_view name, xml::XmlAttributes const&, bool empty) override
    {
        if (!empty && !m_inside && epo_local_name(name) == m_wanted)
            m_inside = true;
    }
    void end(std::string_view name, bool empty) override
    {
        // Once the result is set, later text and end tags are ignored, so a second element of the
        // same name changes nothing. Until the end tag comes there is no result, even if text was
        // gathered.
        if (!empty && m_inside && !m_result && epo_local_name(name) == m_wanted)
            m_result = collapse_unicode_white_space(m_buffer);
    }
    void text(std::string_view text) override
    {
        if (m_inside && !m_result)
            m_buffer.append(text);
    }
    std::optional<std::string> m_result;

private:
    std::string_view m_wanted;
    bool m_inside = false;
    std::string m_buffer;
};

// What has been gathered of one exchange-document while it is open. Titles and abstracts are
// tagged with their language, names with their data format. The paragraphs are those of the
// abstract now open and move into `abstracts` when it closes.
struct EpoDocument {
    std::string country;
    std::string number;
    std::string kind;
    std::optional<std::string> family_id;
    bool invalid = false;
    std::optional<std::string> date;
    std::vector<EpoTagged> titles;
    std::vector<EpoTagged> abstracts;
    std::vector<std::string> paragraphs;
    std::vector<EpoTagged> applicants;
    std::vector<EpoTagged> inventors;
};

// The first English entry, else the first of any language, else null. The pointer leads into
// `entries` and holds only while that vector is alive and unchanged.
std::string const* epo_choose(std::vector<EpoTagged> const& entries)
{
    if (entries.empty())
        return nullptr;
    for (auto const& [lang, text] : entries)
        if (text::equal_ignoring_ascii_case(lang, "en"))
            return &text;
    return &entries.front().second;
}

// Only the digits count: "20210315" and "2021-03-15" both give "2021-03-15". Four digits stay a
// bare year, and any other number of digits gives no date.
std::optional<std::string> epo_format_date(std::optional<std::string> const& date)
{
    if (!date)
        return std::nullopt;
    std::string digits;
    for (char c : *date)
        if (c >= '0' && c <= '9')
            digits += c;
    if (digits.size() == 8)
        return digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2);
    if (digits.size() == 4)
        return digits;
    return std::nullopt;
}

// Builds hits as the tags stream by. A start tag notes the attributes that later end tags need and
// pushes its name; an end tag pops the name, then files the buffered text according to the
// elements still open. Closing an exchange-document turns the gathered record into a hit or drops
// it.
class EpoBiblioReader final : public xml::XmlHandler {
public:
    void start(std::string_view raw, xml::XmlAttributes const& attributes, bool empty) override
    {
        // Empty elements are passed over here and in end() alike, which keeps pushes and pops
        // paired.
        if (empty)
            return;
        auto const name = epo_local_name(raw);
        auto const attr = [&](std::string_view local) {
            return std::string(epo_attribute(attributes, local).value_or(std::string_view {}));
        };
        if (name == "exchange-document") {
            m_doc = EpoDocument {};
            m_doc->country = attr("country");
            m_doc->number = attr("doc-number");
            m_doc->kind = attr("kind");
            if (auto const family = epo_attribute(attributes, "family-id"))
                m_doc->family_id = std::string(*family);
            if (auto const status = epo_attribute(attributes, "status"))
                m_doc->invalid = text::ascii_lower(*status).find("invalid") != std::string::npos;
        } else if (name == "document-id") {
            // Remembered because an end tag carries no attributes: the date inside this element is
            // judged by this type when it closes. The language and the data format below are kept
            // for the same reason.
            m_id_type = attr("document-id-type");
        } else if (name == "invention-title" || name == "abstract") {
            m_lang = attr("lang");
        } else if (name == "applicant" || name == "inventor") {
            m_format = attr("data-format");
        }
        m_buffer.clear();
        // The open names' strings are kept for reuse: a 100-document answer
        // opens some thousands of elements at a handful of depths.
        if (m_depth == m_stack.size())
            m_stack.emplace_back();
        // The reference is taken after the vector may have grown, since growth would leave an
        // earlier one dangling.
        auto& open = m_stack[m_depth++];
        open.name.assign(name);
        open.text_read = name == "invention-title" || name == "p" || name == "name" || name == "date";
        note_text_wanted();
    }

    void end(std::string_view raw, bool empty) override
    {
        if (empty)
            return;
        auto const name = epo_local_name(raw);
        // Popped before take() runs, so the innermost open entry is then the parent of the element
        // that is closing.
        if (m_depth > 0)
            --m_depth;
        if (name == "exchange-document") {
            finish();
        } else if (m_doc) {
            take(name);
        }
        m_buffer.clear();
        note_text_wanted();
    }

    void text(std::string_view text) override
    {
        if (m_text_wanted)
            m_buffer.append(text);
    }

    std::vector<SearchHit> m_hits;

private:
    bool ancestors_are(std::string_view outer, std::string_view inner) const
    {
        auto const n = m_depth;
        return n >= 2 && m_stack[n - 1].name == inner && m_stack[n - 2].name == outer;
    }

    // Only the text of the elements `take` reads is kept: the buffer holds
    // what came since the last tag, so what matters is the innermost open one.
    void note_text_wanted() { m_text_wanted = m_doc && m_depth > 0 && m_stack[m_depth - 1].text_read; }

    // The buffer is collapsed only for the elements kept: most end tags of
    // an answer (classifications, references, claims) are passed over.
    void take(std::string_view name)
    {
        auto& doc = *m_doc;
        if (name == "invention-title") {
            if (auto text = collapse_unicode_white_space(m_buffer); !text.empty())
                doc.titles.emplace_back(m_lang, std::move(text));
        } else if (name == "p") {
            // A paragraph whose parent is not an abstract is passed over, and a blank one is left
            // out so that it adds no gap to the joined text.
            if (m_depth > 0 && std::string_view(m_stack[m_depth - 1].name) == "abstract")
                if (auto text = collapse_unicode_white_space(m_buffer); !text.empty())
                    doc.paragraphs.push_back(std::move(text));
        } else if (name == "abstract") {
            // Taken out and replaced by an empty list, so a second abstract of the same document,
            // say in another language, starts afresh.
            auto paragraphs = std::exchange(doc.paragraphs, {});
            if (!paragraphs.empty()) {
                std::string joined;
                for (auto const& paragraph : paragraphs) {
                    if (!joined.empty())
                        joined += "\n\n";
                    joined += paragraph;
                }
                doc.abstracts.emplace_back(m_lang, std::move(joined));
            }
        } else if (name == "name") {
            // Names are stored raw with their format. Choosing between formats needs the complete
            // list, so it waits until the document closes.
            if (ancestors_are("applicant", "applicant-name"))
                doc.applicants.emplace_back(m_format, collapse_unicode_white_space(m_buffer));
            else if (ancestors_are("inventor", "inventor-name"))
                doc.inventors.emplace_back(m_format, collapse_unicode_white_space(m_buffer));
        } else if (name == "date") {
            // The first docdb date wins. The check on both ancestors keeps out dates whose
            // document-id sits in another block than the publication reference.
            if (ancestors_are("publication-reference", "document-id") && m_id_type == "docdb" && !doc.date)
                doc.date = collapse_unicode_white_space(m_buffer);
        }
    }

    void finish()
    {
        // Empties m_doc first, so content between documents is ignored until the next one opens. A
        // document marked invalid or without a number gives no hit.
        auto doc = std::exchange(m_doc, std::nullopt);
        if (!doc || doc->invalid || doc->number.empty())
            return;
        // A hit needs a title: an untitled document, or one whose chosen title is the notice
        // below, is dropped.
        auto const* title = epo_choose(doc->titles);
        if (!title || title->starts_with("This record is not available"))
            return;
        // "EP", "1234567" and "A1" give "EP1234567A1", which serves as the identifier, the value
        // and the search term of the link.
        auto const number = doc->country + doc->number + doc->kind;
        auto applicants = epo_clean_names(doc->applicants);
        auto inventors = epo_clean_names(doc->inventors);
        auto const date = epo_format_date(doc->date);

        SearchHit hit;
        hit.canonical_id = "patent:" + number;
        hit.kind = "patent";
        hit.value = number;
        hit.title = *title;
        // Copied, not moved, because both lists still go into the patent record below. A patent
        // that names no inventor shows its applicants as authors.
        hit.authors = inventors.empty() ? applicants : inventors;
        if (auto const* abstract = epo_choose(doc->abstracts))
            hit.abstract = *abstract;
        if (date) {
            int year = 0;
            // epo_format_date gives ten characters or four, so the first four exist and are
            // digits.
            std::from_chars(date->data(), date->data() + 4, year);
            hit.year = year;
        }
        hit.source = "epo";
        hit.url = std::string(kEspacenetSearchPrefix) + form_urlencode(number);
        hit.patent = PatentInfo {
            .publication_number = number,
            .family_id = std::move(doc->family_id),
            .applicants = std::move(applicants),
            .inventors = std::move(inventors),
            .publication_date = date,
        };
        m_hits.push_back(std::move(hit));
    }

    std::optional<EpoDocument> m_doc;
    struct OpenElement {
        std::string name;
        bool text_read = false;
    };
    std::vector<OpenElement> m_stack;
    // The number of open elements, and the only measure of nesting: entries of m_stack from this
    // index on are left over from closed elements.
    std::size_t m_depth = 0;
    bool m_text_wanted = false;
    std::string m_buffer;
    std::string m_lang;
    std::string m_format;
    std::string m_id_type;
};

// A lifetime from `expires_in`: a non-negative integer, or a text of
// decimal digits with at most one leading "+".
std::uint64_t epo_lifetime(Json const* value)
{
    // A missing member, a negative number, a fraction or a text that is no plain number falls
    // through to the default lifetime.
    if (value && value->is_number_unsigned())
        return value->get<std::uint64_t>();
    if (value && value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    if (value && value->is_string()) {
        auto text = text::trim_ascii_space(value->get_ref<std::string const&>());
        if (text.starts_with('+'))
            text.remove_prefix(1);
        std::uint64_t seconds = 0;
        auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // The whole text has to be used up: "+1199" gives 1199, while "1199s", an empty text or a
        // number beyond 64 bits does not count.
        if (!text.empty() && error == std::errc {} && end == text.data() + text.size())
            return seconds;
    }
    return kEpoDefaultLifetimeSeconds;
}

// Fills in for an empty message, so the sentences built from it do not end in a bare colon.
std::string epo_transport_text(net::HttpError const& error)
{
    return error.message.empty() ? std::string("the connection failed") : error.message;
}

// Tab and printable ASCII pass. A byte above 126 fails whether char is signed or unsigned on the
// platform.
bool epo_visible_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

} // namespace

// Text that already looks like CQL is passed on as typed, a fully quoted text becomes a phrase
// search and anything else a search for all its words: `"fuel cell"` gives `ta="fuel cell"`, and
// `fuel-cell stack` gives `ta all "fuel cell stack"`. No value means there is nothing to search
// for.
std::optional<std::string> epo_build_query(std::string_view raw)
{
    auto const text = text::trim_ascii_space(raw);
    if (text.empty())
        return std::nullopt;
    // One comparison sign anywhere is enough to treat the text as CQL.
    if (text.find_first_of("=<>") != std::string_view::npos)
        return std::string(text);
    auto const tokens = epo_split_space(text);
    // Looks for a field, a word relation and an opening quote in a row, as in `ti all "fuel
    // cell"`. The quote is required so that plain words such as `title any language` are still
    // searched as words. Writing the bound as i + 2 avoids an unsigned wrap when there are fewer
    // than three tokens.
    for (std::size_t i = 0; i + 2 < tokens.size(); ++i) {
        auto const relation = text::ascii_lower(tokens[i + 1]);
        if (epo_is_cql_field(text::unicode_lower(tokens[i]))
            && (relation == "all" || relation == "any" || relation == "within") && tokens[i + 2].starts_with('"'))
            return std::string(text);
    }
    // The size test keeps a lone quote from counting as both ends, which would make the length
    // below wrap.
    if (text.size() > 1 && text.front() == '"' && text.back() == '"') {
        auto const words = epo_query_words(text.substr(1, text.size() - 2));
        if (words.empty())
            return std::nullopt;
        return "ta=\"" + words + "\"";
    }
    auto const words = epo_query_words(text);
    if (words.empty())
        return std::nullopt;
    return "ta all \"" + words + "\"";
}

std::optional<std::string> xml_element_text(std::string_view xml, std::string_view local_name)
{
    // The parser's verdict is dropped on purpose: a body that breaks off after the element still
    // yields its text.
    EpoElementText handler(local_name);
    (void)xml::read_xml(xml, handler);
    return handler.m_result;
}

// Turns a failed search into a sentence, or into no value when the status only means that nothing
// was found. The specific cases come first; whatever they do not claim reaches the general
// sentences at the end, with the service's own message if there is one.
std::optional<std::string> epo_fault_message(int status, std::optional<std::string_view> rejection,
    std::string_view body)
{
    // An element that is absent reads as empty text, which the tests below take as not stated.
    auto const code = xml_element_text(body, "code").value_or("");
    auto const message = xml_element_text(body, "message").value_or("");
    auto const rejected = [&](std::string_view reason) {
        return rejection && rejection->find(reason) != std::string_view::npos;
    };
    if (status == 400 && (code == "CLIENT.CQL" || code == "CLIENT.InvalidQuery")) {
        if (message.empty())
            return "EPO couldn't read this query.";
        return "EPO couldn't read this query: " + message;
    }
    if (status == 403) {
        // The rejection reason is tried before the body because it tells the weekly allowance from
        // the hourly one, and the advice differs.
        if (rejected("RegisteredQuotaPerWeek"))
            return "This week's free EPO allowance is used up. It resets on Monday at 00:00 UTC.";
        if (rejected("IndividualQuotaPerHour"))
            return "EPO's hourly limit is reached. Try again later in the hour.";
        if (code == "CLIENT.RobotDetected")
            return "EPO is throttling searches right now. Try again in a minute.";
        if (!message.empty())
            return "EPO refused the search: " + message;
        return "EPO refused the search (HTTP 403).";
    }
    // A 404 naming some other code is not an empty result; it goes on to the general sentences.
    if (status == 404 && (code == "SERVER.EntityNotFound" || code.empty()))
        return std::nullopt;
    if (status == 408)
        return "EPO timed out on this query. Try fewer or more specific terms.";
    if (status == 413)
        return "This query matches too much for EPO to return. Add more specific terms.";
    if (!message.empty())
        return "EPO patent search HTTP " + std::to_string(status) + ": " + message;
    return "EPO patent search HTTP " + std::to_string(status);
}

std::string epo_sign_in_error(int status, std::string_view body)
{
    auto const message = xml_element_text(body, "message").value_or("");
    // The key message must be returned exactly as it is: epo_search_biblio compares against it to
    // decide whether to add its hint.
    if (status == 401 || message == "invalid_client")
        return std::string(kEpoRejectedKeyMessage);
    if (status == 403) {
        auto text = xml_element_text(body, "description").value_or("");
        if (text.empty())
            text = message;
        if (text.empty())
            return "EPO refused the sign-in.";
        return "EPO refused the sign-in: " + text;
    }
    if (message.empty())
        return "EPO sign-in failed (HTTP " + std::to_string(status) + ").";
    return "EPO sign-in failed (HTTP " + std::to_string(status) + "): " + message;
}

Result<EpoToken> parse_epo_token_response(std::string_view body)
{
    constexpr std::string_view not_a_token = "EPO's sign-in answered with something other than a token.";
    auto const parsed = json::parse(body);
    if (!parsed)
        return std::unexpected(std::string(not_a_token));
    // Both pointers lead into `parsed` and stay null for a shape not accepted. Besides an object
    // with the two members, an array of exactly token and lifetime, in that order, is taken.
    Json const* token = nullptr;
    Json const* expires = nullptr;
    if (parsed->is_object()) {
        token = json::find_member(*parsed, "access_token");
        expires = json::find_member(*parsed, "expires_in");
    } else if (parsed->is_array() && parsed->size() == 2) {
        token = &(*parsed)[0];
        expires = &(*parsed)[1];
    }
    if (!token || !token->is_string())
        return std::unexpected(std::string(not_a_token));
    auto const trimmed = text::trim_ascii_space(token->get_ref<std::string const&>());
    if (trimmed.empty())
        return std::unexpected(std::string("EPO's sign-in answered without a token."));
    return EpoToken { std::string(trimmed), epo_lifetime(expires) };
}

std::vector<std::string> epo_clean_names(std::span<EpoTagged const> entries)
{
    // One name in the "original" format is enough to leave out those in other formats, which would
    // otherwise list the same people twice in different spellings.
    bool const any_original
        = std::any_of(entries.begin(), entries.end(), [](auto const& entry) { return entry.first == "original"; });
    std::vector<std::string> out;
    for (auto const& [format, raw] : entries) {
        if (any_original && format != "original")
            continue;
        auto name = collapse_unicode_white_space(raw);
        // Cuts a bracketed mark off the end: "EXAMPLE CORP [US]" becomes "EXAMPLE CORP". Searching
        // from the back leaves earlier brackets in the name alone.
        if (name.ends_with(']')) {
            auto const cut = name.rfind(" [");
            if (cut != std::string::npos)
                name.resize(cut);
        }
        while (!name.empty() && (name.back() == ' ' || name.back() == ',' || name.back() == ';'))
            name.pop_back();
        // Compared after the trimming, so entries that differed only in the mark or in trailing
        // punctuation merge. The order of first appearance is kept.
        if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end())
            out.push_back(std::move(name));
    }
    return out;
}

std::vector<SearchHit> parse_epo_biblio(std::string_view body)
{
    // The parse result is ignored here too: documents closed before a break in the XML still come
    // back as hits.
    EpoBiblioReader reader;
    (void)xml::read_xml(body, reader);
    return std::move(reader.m_hits);
}

Result<net::HttpClient> epo_http_client()
{
    net::HttpClientOptions options;
    options.user_agent = std::string(net::kDefaultUserAgent);
    options.timeout = kEpoTimeout;
    return net::HttpClient::create(std::move(options));
}

// Makes one sign-in request and keeps nothing; reuse of the token is the cache's part.
Result<EpoToken> epo_access_token(EpoEndpoint const& endpoint, std::string_view key, std::string_view secret)
{
    auto const url = endpoint.base + "/auth/accesstoken";
    // The Basic credentials go only where a secret may travel.
    if (!net::may_carry_secret(url, net::LocalNetwork::No))
        return std::unexpected(std::string("Couldn't reach EPO to sign in: the address is not a secure one"));
    auto const pair = std::string(key) + ":" + std::string(secret);
    net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {
        { "Authorization",
            "Basic " + encode_base64(std::span(reinterpret_cast<std::uint8_t const*>(pair.data()), pair.size())) },
        { "Content-Type", "application/x-www-form-urlencoded" },
    };
    request.body = "grant_type=client_credentials";
    // A followed redirect could take the credentials to an address that the check above has not
    // seen.
    request.redirects = net::FollowRedirects::No;
    request.max_body_bytes = kEpoMaxAnswerBytes;
    auto const response = endpoint.client.send(request);
    if (!response)
        return std::unexpected("Couldn't reach EPO to sign in: " + epo_transport_text(response.error()));
    if (!response->is_success())
        return std::unexpected(epo_sign_in_error(response->status, response->body));
    return parse_epo_token_response(response->body);
}

Result<std::string> EpoTokenCache::token(EpoEndpoint const& endpoint, std::string_view key, std::string_view secret,
    bool force)
{
    // Held across the sign-in request as well, so searches starting together wait for one sign-in
    // and then share its token instead of each making their own.
    std::lock_guard lock(m_mutex);
    auto const now = endpoint.clock->now();
    // Key and secret are part of the match, so changed credentials never get a token issued for
    // the earlier ones. `force` passes over an entry that still looks valid but that the service
    // has refused.
    if (!force && m_entry && m_entry->key == key && m_entry->secret == secret && now < m_entry->expires_at)
        return m_entry->token;
    // On failure the cached entry is left as it was.
    auto fresh = epo_access_token(endpoint, key, secret);
    if (!fresh)
        return std::unexpected(std::move(fresh.error()));
    auto const lifetime = std::min(fresh->lifetime_seconds, kEpoMaxLifetimeSeconds);
    // A lifetime of 1200 s is used for 1140 s. One of 45 s gives 0, which an unsigned subtraction
    // would turn into a huge number; the entry then expires at once and the next call signs in
    // again.
    auto const usable = lifetime < kEpoExpiryMarginSeconds ? 0 : lifetime - kEpoExpiryMarginSeconds;
    m_entry = Entry {
        .key = std::string(key),
        .secret = std::string(secret),
        .token = fresh->token,
        .expires_at = now + std::chrono::seconds(usable),
    };
    return std::move(fresh->token);
}

// Missing credentials are reported before the query is looked at, and a text with no searchable
// word gives an empty list without any request.
Result<std::vector<SearchHit>> epo_search_biblio(EpoEndpoint const& endpoint, EpoTokenCache& cache,
    std::string_view raw_key, std::string_view raw_secret, std::string_view query_text, std::uint32_t limit)
{
    auto const key = text::trim_ascii_space(raw_key);
    auto const secret = text::trim_ascii_space(raw_secret);
    if (key.empty() || secret.empty())
        return std::unexpected(std::string(kEpoMissingKeyMessage));
    auto const query = epo_build_query(query_text);
    if (!query)
        return std::vector<SearchHit> {};
    // The service's range starts at 1, so a limit of 0 asks for one result and not for the
    // impossible "1-0".
    auto const count = limit == 0 ? 1u : std::min(limit, kEpoMaxResults);
    auto const url = endpoint.base + "/rest-services/published-data/search/biblio";
    if (!net::may_carry_secret(url, net::LocalNetwork::No))
        return std::unexpected(std::string("EPO patent search failed: the address is not a secure one"));

    // The hint is added here and not in the cache, and only to a rejected key; other sign-in
    // failures pass unchanged.
    auto const token_for = [&](bool force) -> Result<std::string> {
        auto token = cache.token(endpoint, key, secret, force);
        if (!token && token.error() == kEpoRejectedKeyMessage)
            return std::unexpected(std::string(kEpoRejectedKeyMessage) + std::string(kEpoRejectedKeyHint));
        return token;
    };
    auto token = QV_TRY(token_for(false));
    // Runs at most twice. Each pass builds the request anew because the authorization header holds
    // the current token.
    for (bool renewed = false;; renewed = true) {
        net::HttpRequest request;
        request.method = "POST";
        request.url = url;
        request.headers = {
            { "Authorization", "Bearer " + token },
            { "Accept", "application/xml" },
            { "Content-Type", "application/x-www-form-urlencoded" },
            { "X-OPS-Range", "1-" + std::to_string(count) },
        };
        request.body = "q=" + form_urlencode(*query);
        request.redirects = net::FollowRedirects::No;
        request.max_body_bytes = kEpoMaxAnswerBytes;
        auto const response = endpoint.client.send(request);
        if (!response)
            return std::unexpected("EPO patent search failed: " + epo_transport_text(response.error()));
        if (response->is_success())
            return parse_epo_biblio(response->body);
        // The service may refuse a token before its expected expiry, by status or by a code in the
        // body. A second refusal is not retried but reported like any other failure.
        if (!renewed
            && (response->status == 401 || response->body.find("invalid_access_token") != std::string::npos)) {
            token = QV_TRY(token_for(true));
            continue;
        }
        // A header value with unprintable bytes is treated as absent, and the status and body
        // decide alone.
        std::optional<std::string_view> rejection = response->header("X-Rejection-Reason");
        if (rejection && !epo_visible_ascii(*rejection))
            rejection.reset();
        // No message means the service found nothing, which is a successful empty answer.
        if (auto message = epo_fault_message(response->status, rejection, response->body))
            return std::unexpected(std::move(*message));
        return std::vector<SearchHit> {};
    }
}

} // namespace quorval::discovery
