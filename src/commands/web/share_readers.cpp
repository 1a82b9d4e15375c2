/*
 * Reads the share, e-mail and print requests from JSON, writes the share reply back to JSON, and
 * builds mailto links and compares paths purely as text. The Record tables tie each JSON key to a
 * struct field, and the read functions and share_result_json only run json::decode or json::encode
 * over them. The link builder encodes recipients one by one and leaves subject and body to
 * form_query. Nothing here keeps state, so the functions may be called in any order.
 */
#include "commands/web/share_readers.h"

#include "base/json_record.h"
#include "base/url.h"

namespace quorval {

namespace json {

template <>
struct Record<ShareAnchor> {
    // The array form is read by position, so the order of these fields is part of the format: [1,
    // 2, 30, 40] means x 1, y 2, width 30, height 40.
    static constexpr auto description = describe<ShareAnchor>("ShareAnchor", ArrayForm::Allowed,
        field("x", &ShareAnchor::x), field("y", &ShareAnchor::y), field("width", &ShareAnchor::width),
        field("height", &ShareAnchor::height));
};

// Null reads as no files, so the field stays a plain list that the path
// checks of the argument reader see entry by entry.
struct ShareFilesDecoder {
    [[nodiscard]] Result<std::vector<std::string>> operator()(Json const& value) const
    {
        if (value.is_null())
            return std::vector<std::string> {};
        // Anything but null goes through the ordinary list decoder, so a wrong type still fails
        // instead of passing as an empty list.
        return decode<std::vector<std::string>>(value);
    }
};

template <>
struct Record<ShareRequest> {
    // An absent "files" key keeps the struct's empty list, while a null one reaches
    // ShareFilesDecoder; both end as no files.
    static constexpr auto description = describe<ShareRequest>("ShareRequest", ArrayForm::Allowed,
        field("files", &ShareRequest::files, WhenAbsent::KeepDefault, ShareFilesDecoder {}),
        field("text", &ShareRequest::text), field("url", &ShareRequest::url), field("title", &ShareRequest::title),
        field("anchor", &ShareRequest::anchor));
};

template <>
struct Record<EmailRequest> {
    static constexpr auto description = describe<EmailRequest>("EmailRequest", ArrayForm::Allowed,
        field("to", &EmailRequest::to), field("subject", &EmailRequest::subject), field("body", &EmailRequest::body),
        field("attachments", &EmailRequest::attachments));
};

template <>
struct Record<PrintRequest> {
    static constexpr auto description = describe<PrintRequest>("PrintRequest", ArrayForm::Allowed,
        field("path", &PrintRequest::path), field("title", &PrintRequest::title),
        field("anchor", &PrintRequest::anchor));
};

template <>
struct Record<ShareResult> {
    static constexpr auto description = describe<ShareResult>("ShareResult", ArrayForm::Refused,
        field("ok", &ShareResult::ok), field("backend", &ShareResult::backend),
        field("fileCount", &ShareResult::fileCount));
};

} // namespace json

Result<ShareRequest> read_share_request(Json const& value) { return json::decode<ShareRequest>(value); }
Result<EmailRequest> read_email_request(Json const& value) { return json::decode<EmailRequest>(value); }
Result<PrintRequest> read_print_request(Json const& value) { return json::decode<PrintRequest>(value); }
Json share_result_json(ShareResult const& result) { return json::encode(result); }

std::string mailto_recipient(std::string_view address)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(address.size());
    for (char const ch : address) {
        // The cast keeps bytes from 0x80 up positive where char is signed; otherwise c >> 4 could
        // index before the start of kHex.
        auto const c = static_cast<unsigned char>(ch);
        bool const kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@'
            || c == '.' || c == '-' || c == '_' || c == '~';
        if (kept) {
            out.push_back(ch);
        } else {
            // High half first, then low half: "+" is 0x2B, so 2 and 11 pick "2" and "B" and give
            // "%2B". A two-byte UTF-8 letter becomes two such groups.
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string build_mailto_url(std::vector<std::string> const& to, std::string_view subject, std::string_view body)
{
    std::string url = "mailto:";
    for (std::size_t i = 0; i < to.size(); ++i) {
        // This comma is the only bare one in the list, since a comma inside a recipient has become
        // "%2C".
        if (i > 0)
            url.push_back(',');
        url += mailto_recipient(to[i]);
    }
    url.push_back('?');
    url += form_query({ { "subject", subject }, { "body", body } });
    return url;
}

namespace {

struct SharePathComponents {
    bool absolute = false;
    std::vector<std::string_view> names;
    friend bool operator==(SharePathComponents const&, SharePathComponents const&) = default;
};

// Splits at "/" and drops empty and "." components: "/a//./b/" gives absolute with {a, b}, while
// "./a" keeps {., a} and so differs from "a". Empty text gives a relative path without names. The
// names are views into `text`, which must outlive the result.
SharePathComponents share_path_components(std::string_view text)
{
    SharePathComponents out;
    out.absolute = text.starts_with('/');
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto const name = text.substr(start, end - start);
        // A leading "." of a relative path is its first component and counts.
        bool const first = !out.absolute && out.names.empty();
        if (!name.empty() && (name != "." || first))
            out.names.push_back(name);
        // Stepping past the slash also ends the loop: for the last component end is text.size(),
        // so start becomes one more than that.
        start = end + 1;
    }
    return out;
}

} // namespace

bool same_path_text(std::string_view a, std::string_view b)
{
    // False does not prove two different files: links are not followed and "a/../b" does not equal
    // "b".
    return share_path_components(a) == share_path_components(b);
}

} // namespace quorval
