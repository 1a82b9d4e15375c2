/*
 * Sends items to a user's Zotero library in batches and books the answers. zotero_push_web pairs
 * items with paper ids, leaves out papers already linked, and per batch splits off the notes,
 * posts the rest and hands a 2xx body to push_read_answer. That step writes links, adds up counts
 * and posts the notes as child records, which has to wait because a note needs the key its parent
 * was given. Answers name items by their index, so the batch, the JSON body and the note lists
 * must keep the same order.
 */
#include "zotero/web_push.h"

#include "base/json_record.h"
#include "base/json_strict.h"
#include "base/json_write.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "zotero/link.h"
#include "zotero/paper_links.h"
#include "zotero/web.h"
#include "zotero/web_records.h"
#include "zotero/web_send.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <utility>

namespace quorval::zotero {

namespace {

// An answer larger than this is no write answer; the limit keeps a broken
// or hostile server from filling memory.
constexpr std::uint64_t kPushMaxAnswerBytes = 32ull << 20;

// What a user sees of an answer never holds the key, even when a server
// echoes it back.
std::string push_without_key(std::string text, std::string_view api_key)
{
    // An empty key would match at every position, and the loop below would insert text without
    // end.
    if (api_key.empty())
        return text;
    for (auto at = text.find(api_key); at != std::string::npos; at = text.find(api_key, at))
        text.replace(at, api_key.size(), "[API key]");
    return text;
}

// The members of `object` sorted by key, bytewise (std::string compares as
// unsigned bytes).
std::vector<std::pair<std::string, Json const*>> push_sorted_members(Json const& object)
{
    // The pointers lead into `object`, which must stay alive and unchanged while the list is in
    // use.
    std::vector<std::pair<std::string, Json const*>> members;
    for (auto const& [key, value] : object.items())
        members.emplace_back(key, &value);
    // Bytewise order is not numeric order: "10" comes before "2". Positions are therefore parsed
    // from the key and never taken from the place in this list.
    std::sort(members.begin(), members.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    return members;
}

// Gives 0 for whatever is not a whole number in range: 412 stays 412, while "412" as a string,
// 412.0 or a missing code becomes 0.
std::int64_t push_failure_code(Json const& entry)
{
    if (!entry.is_object())
        return 0;
    auto const* code = json::find_member(entry, "code");
    if (code == nullptr)
        return 0;
    // In nlohmann::json is_number_integer() is also true for unsigned values, so these are
    // excluded here and get the range check below.
    if (code->is_number_integer() && !code->is_number_unsigned())
        return code->get<std::int64_t>();
    if (code->is_number_unsigned()) {
        auto const value = code->get<std::uint64_t>();
        // A value above the signed maximum becomes 0; a plain cast would turn it negative.
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? static_cast<std::int64_t>(value)
            : 0;
    }
    return 0;
}

std::string push_failure_message(Json const& entry)
{
    if (!entry.is_object())
        return {};
    auto const* message = json::find_member(entry, "message");
    return message != nullptr && message->is_string() ? message->get<std::string>() : std::string();
}

// One pair of the push list.
struct PushPair {
    std::string paper_id; // Empty when the run knows no papers.
    // Borrowed from ZoteroPushArgs::items, so the arguments must outlive the pairs.
    Json const* item = nullptr;
};

// body[i] and notes[i] belong to the same pair, and push_read_answer relies on that. An item
// without notes still takes an empty slot.
struct PreparedBatch {
    Json body = Json::array();
    std::vector<std::vector<std::string>> notes; // Per batch position.
};

PreparedBatch push_prepare_batch(std::span<PushPair const> batch)
{
    PreparedBatch prepared;
    for (auto const& pair : batch) {
        // The caller's item is const and keeps its notes; they are removed from this copy alone.
        Json copy = *pair.item;
        std::vector<std::string> notes;
        if (copy.is_object()) {
            if (auto it = copy.find("notes"); it != copy.end()) {
                if (it->is_array())
                    notes = collect_push_note_texts(*it);
                // The member goes even when it is no array, in which case its content is not sent
                // at all.
                copy.erase(it);
            }
        }
        prepared.body.push_back(std::move(copy));
        prepared.notes.push_back(std::move(notes));
    }
    return prepared;
}

// Holds references, so the client, token, URL and key must outlive it. In zotero_push_web they
// live until the last batch is done.
struct PushTransport {
    net::HttpClient const& http;
    std::optional<rt::CancellationToken> const& cancel;
    std::string const& url;
    std::string const& api_key;

    net::HttpResult post(Json const& body) const
    {
        net::HttpRequest request;
        request.method = "POST";
        request.url = url;
        // The key goes in its own header and nowhere else.
        request.headers = { { "Zotero-API-Key", api_key }, { "Zotero-API-Version", "3" },
            { "Content-Type", "application/json" } };
        request.body = json::to_compact(body);
        // A redirect would carry the key header to wherever it points.
        request.redirects = net::FollowRedirects::No;
        request.max_body_bytes = kPushMaxAnswerBytes;
        request.cancel = cancel;
        return http.send(request);
    }
};

// The key is replaced before the text is cut. The other way round, a cut through the middle of a
// key would leave a piece that no longer matches.
std::string push_answer_text(net::HttpResponse const& response, std::string_view api_key, std::size_t limit)
{
    return truncate_with_ellipsis(push_without_key(net::response_body_text(response, response.body), api_key), limit);
}

// Failures are added to errors but not to the failed count, and the remaining chunks are still
// sent. The body of a 2xx answer is not read.
void push_send_notes(PushTransport const& transport, std::vector<Json> const& notes, ZoteroPushResult& result)
{
    for (std::size_t start = 0; start < notes.size(); start += kZoteroPushBatchSize) {
        auto const end = std::min(notes.size(), start + kZoteroPushBatchSize);
        Json chunk = Json::array();
        for (auto i = start; i < end; ++i)
            chunk.push_back(notes[i]);
        auto const answer = transport.post(chunk);
        if (!answer) {
            result.errors.push_back("notes: " + push_without_key(answer.error().message, transport.api_key));
            continue;
        }
        if (!answer->is_success()) {
            result.errors.push_back("notes HTTP " + std::to_string(answer->status) + ": "
                + push_answer_text(*answer, transport.api_key, 200));
        }
    }
}

// The position a key names inside a batch of `size`, if any.
std::optional<std::size_t> push_position(std::string_view key, std::size_t size)
{
    // In a batch of 3 the keys "0" to "2" are valid; "3" or "x" gives nullopt, which keeps callers
    // from indexing past the batch.
    auto const position = zotero_write_position(key);
    if (!position || *position >= size)
        return std::nullopt;
    return static_cast<std::size_t>(*position);
}

// Steps after a 2xx answer: links, counts, refusals and child notes.
void push_read_answer(PushTransport const& transport, std::string_view user_id, std::filesystem::path const& root,
    std::span<PushPair const> batch, PreparedBatch const& prepared, std::string_view text, ZoteroPushResult& result)
{
    // A 2xx answer with an unreadable body counts the whole batch as pushed, but nothing can be
    // linked and no child notes are sent.
    auto const answer = read_zotero_write_answer(text, user_id);
    if (!answer) {
        result.pushed += batch.size();
        return;
    }
    // An absent list and an empty one differ: without "successful" the whole batch counts as
    // pushed, while an empty object adds 0.
    if (answer->successful) {
        for (auto const& entry : *answer->successful) {
            auto const position = push_position(entry.key, batch.size());
            if (!position || batch[*position].paper_id.empty())
                continue;
            auto const& paper_id = batch[*position].paper_id;
            // The item was written although its record could not be read, so this adds an error
            // and the entry still counts as pushed below.
            if (!entry.item) {
                result.errors.push_back("link " + paper_id + ": unrecognised Zotero write response");
                continue;
            }
            auto const folder = zotero_paper_folder(root, paper_id);
            if (!folder) {
                result.errors.push_back("link " + paper_id + ": " + folder.error());
                continue;
            }
            auto const linked = link_imported_zotero_item(*folder, *entry.item, std::span<std::string const>());
            if (!linked)
                result.errors.push_back("link " + paper_id + ": " + linked.error());
        }
        result.pushed += answer->successful->size();
    } else {
        result.pushed += batch.size();
    }
    if (answer->failed) {
        result.failed += answer->failed->size();
        for (auto const& entry : *answer->failed)
            result.errors.push_back(
                "code " + std::to_string(entry.code) + ": " + push_without_key(entry.message, transport.api_key));
    }
    // Child notes take their parent's key from "success", not from "successful", so without that
    // member none are sent.
    if (!answer->success)
        return;
    std::vector<Json> notes;
    for (auto const& entry : *answer->success) {
        auto const position = push_position(entry.key, batch.size());
        // An entry without a usable item key or position has no parent to offer, and its notes are
        // skipped without an error.
        if (!entry.item_key || !position)
            continue;
        for (auto const& note : prepared.notes[*position]) {
            Json object = Json::object();
            object["itemType"] = "note";
            object["parentItem"] = *entry.item_key;
            object["note"] = note;
            notes.push_back(std::move(object));
        }
    }
    push_send_notes(transport, notes, result);
}

} // namespace

Json zotero_push_result_json(ZoteroPushResult const& result)
{
    Json json = Json::object();
    json["ok"] = result.ok;
    json["pushed"] = result.pushed;
    json["failed"] = result.failed;
    json["errors"] = result.errors;
    json["alreadyLinked"] = result.already_linked;
    return json;
}

// The limit counts code points, not bytes, so a multi-byte character is not split. The ellipsis
// comes on top of it: "abcdef" with limit 3 gives "abc" plus the ellipsis, and with limit 6 stays
// as it is.
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit)
{
    std::size_t at = 0;
    for (std::size_t count = 0; count < limit && at < text.size(); ++count)
        (void)next_code_point(text, at);
    if (at >= text.size())
        return std::string(text);
    return std::string(text.substr(0, at)) + "\u2026";
}

// Links marked deleted_remote are left out, so a push offers these papers again. Without a
// library, links of all libraries count.
std::set<std::string> linked_paper_id_set(std::span<LinkedPaper const> papers, std::optional<std::string_view> library)
{
    std::set<std::string> ids;
    for (auto const& paper : papers) {
        if (paper.link.deleted_remote)
            continue;
        if (library && paper.link.library != *library)
            continue;
        ids.insert(paper.paper_id);
    }
    return ids;
}

// Accepts plain strings and objects with a string "note", trims them and drops what is then empty:
// ["a", {"note": " b "}, 7, "  "] gives "a" and "b".
std::vector<std::string> collect_push_note_texts(Json const& notes)
{
    std::vector<std::string> texts;
    if (!notes.is_array())
        return texts;
    for (auto const& element : notes) {
        std::string const* text = nullptr;
        if (element.is_string()) {
            text = &element.get_ref<std::string const&>();
        } else if (element.is_object()) {
            if (auto const* note = json::find_member(element, "note"); note != nullptr && note->is_string())
                text = &note->get_ref<std::string const&>();
        }
        if (text == nullptr)
            continue;
        auto const trimmed = trim_unicode_white_space(*text);
        if (!trimmed.empty())
            texts.emplace_back(trimmed);
    }
    return texts;
}

std::optional<ZoteroItem> read_written_zotero_item(Json const& entry, std::string_view user_id)
{
    auto raw = read_zotero_value<RawItem>(entry);
    if (!raw)
        return std::nullopt;
    if (entry.is_object()) {
        // Keeps a copy of the whole "data" object beside the typed fields, so it does not depend
        // on the parsed answer staying alive.
        if (auto const* data = json::find_member(entry, "data"))
            raw->data_json = std::make_shared<Json const>(*data);
    }
    return raw_item_to_zotero_item(std::move(*raw), "users/" + std::string(trim_unicode_white_space(user_id)));
}

// Reads decimal digits after an optional plus sign: "+3" gives 3 and "007" gives 7, while "", "+",
// "-1" and "3a" give nullopt.
std::optional<std::uint64_t> zotero_write_position(std::string_view key)
{
    if (key.starts_with('+'))
        key.remove_prefix(1);
    if (key.empty())
        return std::nullopt;
    std::uint64_t position = 0;
    for (char c : key) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto const digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. 1844674407370955161 may be followed by 5, which
        // gives the 64-bit maximum, but not by 6.
        if (position > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        position = position * 10 + digit;
    }
    return position;
}

// Fails only for a body that is not a JSON object. A member that is missing or of the wrong type
// leaves its list at nullopt, a difference push_read_answer depends on.
std::optional<ZoteroWriteAnswer> read_zotero_write_answer(std::string_view body, std::string_view user_id)
{
    auto const tree = json::parse_strict(body, json::DuplicateKeys::LastWins);
    if (!tree || !tree->is_object())
        return std::nullopt;
    ZoteroWriteAnswer answer;
    if (auto const* successful = json::find_member(*tree, "successful"); successful && successful->is_object()) {
        auto& entries = answer.successful.emplace();
        for (auto const& [key, value] : push_sorted_members(*successful))
            entries.push_back({ key, read_written_zotero_item(*value, user_id) });
    }
    if (auto const* success = json::find_member(*tree, "success"); success && success->is_object()) {
        auto& entries = answer.success.emplace();
        for (auto const& [key, value] : push_sorted_members(*success)) {
            // A value that is not a string keeps its entry but has no item key.
            entries.push_back({ key,
                value->is_string() ? std::optional<std::string>(value->get<std::string>()) : std::nullopt });
        }
    }
    if (auto const* failed = json::find_member(*tree, "failed"); failed && failed->is_object()) {
        auto& entries = answer.failed.emplace();
        for (auto const& [key, value] : push_sorted_members(*failed))
            entries.push_back({ key, push_failure_code(*value), push_failure_message(*value) });
    }
    return answer;
}

Result<ZoteroPushResult> zotero_push_web(ZoteroWeb const& web, ZoteroPushArgs const& args)
{
    auto const user_id = std::string(trim_unicode_white_space(args.user_id));
    auto const api_key = std::string(trim_unicode_white_space(args.api_key));
    if (user_id.empty())
        return std::unexpected(std::string("user id is empty"));
    if (api_key.empty())
        return std::unexpected(std::string("API key is empty"));
    auto const url = zotero_user_url(web, user_id, "/items");
    auto const library = "users/" + user_id;
    ZoteroPushResult result;

    std::filesystem::path const root(args.root_path);
    std::vector<PushPair> pairs;
    // Without a root folder, or when ids and items differ in number, no item can be matched to a
    // paper. All items are then sent, with no check for earlier links and no links written
    // afterwards.
    if (args.root_path.empty() || args.paper_ids.size() != args.items.size()) {
        for (auto const& item : args.items)
            pairs.push_back({ std::string(), &item });
    } else {
        // Limited to this user's library: a paper linked solely in another library is still
        // pushed.
        auto const linked = linked_paper_id_set(scan_zotero_links(root), library);
        for (std::size_t i = 0; i < args.items.size(); ++i) {
            if (linked.contains(args.paper_ids[i])) {
                ++result.already_linked;
                continue;
            }
            pairs.push_back({ args.paper_ids[i], &args.items[i] });
        }
    }

    PushTransport const transport { web.http, web.cancel, url, api_key };
    for (std::size_t start = 0; start < pairs.size(); start += kZoteroPushBatchSize) {
        auto const batch = std::span<PushPair const>(pairs).subspan(start, std::min(kZoteroPushBatchSize, pairs.size() - start));
        auto const prepared = push_prepare_batch(batch);
        // Has to come before the post, whose headers carry the API key.
        if (!zotero_web_url_allowed(url))
            return std::unexpected(std::string("network: the Zotero Web API is reached over https only"));
        auto const answer = transport.post(prepared.body);
        // A request without an answer ends the push with an error and no result, though what
        // earlier batches wrote remains. An HTTP error status, by contrast, costs just its own
        // batch.
        if (!answer)
            return std::unexpected(push_without_key(answer.error().message, api_key));
        if (!answer->is_success()) {
            result.failed += batch.size();
            result.errors.push_back("HTTP " + std::to_string(answer->status) + ": " + push_answer_text(*answer, api_key, 300));
            continue;
        }
        push_read_answer(transport, user_id, root, batch, prepared, net::response_body_text(*answer, answer->body),
            result);
    }
    // Any error text clears ok, so a failed link or note does so even when no item was refused.
    result.ok = result.failed == 0 && result.errors.empty();
    return result;
}

} // namespace quorval::zotero
