// The reply form reader on hostile bytes: the input is an
// "/invitations?replyForum=" answer, and its "notes" member (when it is a
// list) stands for the forum's notes. Properties: every form is a rebuttal or
// a comment, rebuttals first; its body is a field of its own, neither the
// title nor among the further fields; no parameter reference ("${") is ever
// offered as a reader; "canPostNew" agrees with "maxReplies"; each form
// writes as JSON; and a reply filled in as the form asks passes the check
// and becomes an edit that carries the body under the body field.
#include "fuzz_target.h"

#include "base/json_strict.h"
#include "base/json_write.h"
#include "openreview/openreview_forum_records.h"
#include "openreview/openreview_invitations.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

using namespace quorval;

constexpr std::int64_t kFuzzNow = 1'700'000'000'000;

void check_reply_form(openreview::ReplyOption const& option)
{
    fuzz::check(option.kind == openreview::ReplyKind::Rebuttal || option.kind == openreview::ReplyKind::Comment,
        "only rebuttals and comments are offered");
    fuzz::check(option.body_field != "title", "the title is never the body");
    for (auto const& field : option.extra_fields)
        fuzz::check(field.key != option.body_field && field.key != "title", "further fields are neither body nor title");
    if (option.title_field)
        fuzz::check(option.title_field->key == "title", "the title field is \"title\"");
    for (auto const& choice : option.reader_choices)
        fuzz::check(choice.value.find("${") == std::string::npos, "no parameter reference is offered as a reader");
    fuzz::check(option.can_post_new == (!option.max_replies || option.replied_note_ids.size() < *option.max_replies),
        "canPostNew follows maxReplies");
    (void)json::to_compact(openreview::reply_option_json(option));

    openreview::PostReplyArgs reply;
    reply.forum_id = "forum7";
    reply.invitation = option.invitation;
    reply.signature = "~Fuzz_Person1";
    reply.body = "x";
    reply.title = "t";
    if (!option.targets.empty())
        reply.replyto = option.targets.front();
    for (auto const& field : option.extra_fields)
        reply.extra[field.key] = "1";
    if (!option.can_post_new && !option.replied_note_ids.empty())
        reply.note_id = option.replied_note_ids.front();
    bool const open = !option.expdate_ms || kFuzzNow < *option.expdate_ms || option.writable;
    bool const fillable = !option.targets.empty() && (option.can_post_new || reply.note_id)
        && (!option.body_max_length || *option.body_max_length >= 1);
    if (open && fillable)
        fuzz::check(!openreview::check_openreview_reply(option, reply, kFuzzNow).has_value(),
            "a reply filled in as the form asks passes the check");

    auto const edit = openreview::build_openreview_reply_edit(option, reply);
    fuzz::check(edit.at("note").at("content").at(option.body_field).at("value") == "x", "the edit carries the body");
    (void)json::to_compact(edit);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const answer = json::parse_strict(input, json::DuplicateKeys::LastWins);
    if (!answer)
        return 0;
    std::vector<Json> notes;
    if (answer->is_object()) {
        if (auto const it = answer->find("notes"); it != answer->end() && it->is_array())
            notes.assign(it->begin(), it->end());
    }
    auto const options = openreview::read_reply_invitations(*answer, "forum7", notes, openreview::VenueInfo {}, kFuzzNow);
    bool comments_started = false;
    for (auto const& option : options) {
        if (option.kind == openreview::ReplyKind::Comment)
            comments_started = true;
        fuzz::check(!(comments_started && option.kind == openreview::ReplyKind::Rebuttal), "rebuttals come first");
        check_reply_form(option);
    }
    return 0;
}
