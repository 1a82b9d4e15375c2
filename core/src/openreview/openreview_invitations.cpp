/*
 * Turns an answer listing invitations into reply forms, and a filled form into the edit to be
 * posted. read_reply_invitations passes each invitation to read_reply_invitation, which reads the
 * content fields, picks a body and gathers readers, signatures and targets; an invitation that
 * fails a step yields no form and the others go on. The resulting ReplyOption is then the common
 * input of check_openreview_reply and build_openreview_reply_edit, and the build relies on the
 * check having passed for the same form and reply. No state is kept between calls, and the current
 * time comes in as an argument.
 */
#include "openreview/openreview_invitations.h"

#include "base/json_write.h"
#include "base/utf8.h"
#include "openreview/openreview.h"
#include "openreview/openreview_forum_records.h"
#include "openreview/openreview_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval::openreview {

namespace {

// Held as a 64-bit value so that std::min in unsigned32_member compares two operands of one type.
constexpr std::int64_t kUnsigned32Max = 4294967295;

// Looks anywhere in the text, not just at its start, so "Paper${n}/Authors" counts as a reference
// too.
bool has_template_reference(std::string_view text)
{
    return text.find("${") != std::string_view::npos;
}

// The member `name` of `object` when `object` is an object that has it.
Json const* member(Json const& object, std::string_view name)
{
    if (!object.is_object())
        return nullptr;
    auto const it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A member of another type counts as absent. The type test has to come before get, which throws on
// a value that is not a string.
std::optional<std::string> string_member(Json const& object, std::string_view name)
{
    auto const* value = member(object, name);
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

// Gives false alike for a missing member, a non-boolean one and a plain false. Where an explicit
// false must be told from a missing flag, read_readers and read_signatures look at the member
// themselves.
bool bool_member(Json const& object, std::string_view name)
{
    auto const* value = member(object, name);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<std::int64_t> integer_member(Json const& object, std::string_view name)
{
    auto const* value = member(object, name);
    return value == nullptr ? std::nullopt : openreview_json_integer(*value);
}

// A negative value counts as absent, while one too large is capped: -1 gives nothing and
// 5000000000 gives 4294967295. Without the cap the cast would wrap, turning 5000000000 into
// 705032704.
std::optional<std::uint32_t> unsigned32_member(Json const& object, std::string_view name)
{
    auto const value = integer_member(object, name);
    if (!value || *value < 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(std::min(*value, kUnsigned32Max));
}

std::string trimmed(std::string_view text)
{
    return std::string(trim_unicode_white_space(text));
}

bool blank(std::string_view text)
{
    return trim_unicode_white_space(text).empty();
}

// A choice is either a bare string or an object, whose "value" goes before its "description". An
// object with a numeric "value" falls back to its description, and an item with neither text is
// dropped by the caller.
std::optional<std::string> enum_choice_text(Json const& item)
{
    if (item.is_string())
        return item.get<std::string>();
    if (auto value = string_member(item, "value"))
        return value;
    return string_member(item, "description");
}

// An absent value becomes null rather than a missing key, so the written object has the same keys
// for every form.
Json optional_json(std::optional<std::string> const& value)
{
    return value ? Json(*value) : Json(nullptr);
}

template <class T>
Json optional_number_json(std::optional<T> const& value)
{
    return value ? Json(*value) : Json(nullptr);
}

template <class T, class F>
Json array_json(std::vector<T> const& items, F each)
{
    auto out = Json::array();
    for (auto const& item : items)
        out.push_back(each(item));
    return out;
}

// The pointer refers into `fields`, so the vector must outlive it and must not be changed while it
// is in use.
ReplyField const* field_with_key(std::vector<ReplyField> const& fields, std::string_view key)
{
    auto const it = std::ranges::find_if(fields, [&](ReplyField const& field) { return field.spec.key == key; });
    return it == fields.end() ? nullptr : &*it;
}

// The main text's field: the usual names first, else the longest Markdown
// text field. The title is never the body, even when it is the only
// Markdown field: the edit would write the body over the title.
ReplyField const* body_field_of(std::vector<ReplyField> const& fields)
{
    // The order of this list is the precedence: a form with both "comment" and "reply" takes
    // "comment". A match here wins whatever its type, Markdown flag or length.
    for (auto const* key : { "comment", "rebuttal", "response", "reply" }) {
        if (auto const* field = field_with_key(fields, key))
            return field;
    }
    ReplyField const* best = nullptr;
    std::uint32_t best_length = 0;
    for (auto const& field : fields) {
        if (!field.spec.markdown || field.spec.value_type != "string" || field.spec.key == "title")
            continue;
        // A field without a limit counts as length 0, and on equal lengths the later field wins:
        // limits of none, 5000 and 5000 pick the third field.
        auto const length = field.spec.max_length.value_or(0);
        if (best == nullptr || length >= best_length) {
            best = &field;
            best_length = length;
        }
    }
    return best;
}

std::vector<ReplyField> form_fields(Json const& note)
{
    std::vector<ReplyField> fields;
    auto const* content = member(note, "content");
    if (content == nullptr || !content->is_object())
        return fields;
    for (auto const& [key, value] : content->items()) {
        if (auto field = read_reply_field(key, value))
            fields.push_back(std::move(*field));
    }
    // Keys within one JSON object are unique, so the tie-break on the key makes the order total
    // and an unstable sort is enough. body_field_of depends on this order when two lengths are
    // equal.
    std::ranges::sort(fields, [](ReplyField const& a, ReplyField const& b) {
        if (a.order != b.order)
            return a.order < b.order;
        return a.spec.key < b.spec.key;
    });
    return fields;
}

void read_readers(Json const& note, ReplyOption& option)
{
    auto const* readers = member(note, "readers");
    if (readers == nullptr)
        return;
    // A plain array is a fixed audience. It is kept as labels for display, and the edit later
    // sends no readers for such a form.
    if (readers->is_array()) {
        for (auto const& reader : *readers) {
            if (reader.is_string() && !has_template_reference(reader.get_ref<std::string const&>()))
                option.fixed_readers.push_back(group_label(reader.get<std::string>()));
        }
        return;
    }
    // Otherwise the readers are a parameter whose items the user picks from; any other shape
    // leaves both reader lists empty.
    auto const* param = member(*readers, "param");
    auto const* items = param ? member(*param, "items") : nullptr;
    if (items == nullptr || !items->is_array())
        return;
    for (auto const& item : *items) {
        auto value = string_member(item, "value");
        if (!value || has_template_reference(*value))
            continue;
        auto const* optional = member(item, "optional");
        // Only an explicit "optional": false makes a reader mandatory; a missing or non-boolean
        // flag leaves the choice to the user.
        bool const mandatory = optional != nullptr && optional->is_boolean() && !optional->get<bool>();
        // The label has to be made before the next line moves the value away.
        auto label = group_label(*value);
        option.reader_choices.push_back({ std::move(*value), std::move(label), mandatory });
    }
}

void read_signatures(Json const& edit, ReplyOption& option)
{
    auto const* signatures = member(edit, "signatures");
    if (signatures == nullptr)
        return;
    // Ids listed outright are whole ids, hence not prefixes, and are marked as not optional.
    if (signatures->is_array()) {
        for (auto const& signature : *signatures) {
            if (signature.is_string() && !has_template_reference(signature.get_ref<std::string const&>()))
                option.signature_candidates.push_back({ signature.get<std::string>(), false, false });
        }
        return;
    }
    auto const* param = member(*signatures, "param");
    auto const* items = param ? member(*param, "items") : nullptr;
    if (items == nullptr || !items->is_array())
        return;
    for (auto const& item : *items) {
        if (!item.is_object())
            continue;
        auto const* flag = member(item, "optional");
        // A missing or non-boolean flag means optional, the same default as for readers.
        bool const optional = flag != nullptr && flag->is_boolean() ? flag->get<bool>() : true;
        // "value" goes before "prefix" when an item has both; an item with neither adds no
        // candidate.
        if (auto value = string_member(item, "value"))
            option.signature_candidates.push_back({ std::move(*value), false, optional });
        else if (auto prefix = string_member(item, "prefix"))
            option.signature_candidates.push_back({ std::move(*prefix), true, optional });
    }
}

// Finds the notes a reply may be placed under. check_openreview_reply accepts no other `replyto`,
// so an empty result makes a form that refuses every reply.
std::vector<std::string> read_targets(Json const& note, std::string_view forum_id, std::vector<Json> const& notes)
{
    auto const* replyto = member(note, "replyto");
    // A literal id is the single target. A string with a reference is not an object, so the
    // "param" lookup below finds nothing in it and the forum itself becomes the target.
    if (replyto != nullptr && replyto->is_string() && !has_template_reference(replyto->get_ref<std::string const&>()))
        return { replyto->get<std::string>() };
    auto const* param = replyto != nullptr ? member(*replyto, "param") : nullptr;
    if (param == nullptr)
        return { std::string(forum_id) };

    std::vector<std::string> targets;
    auto const with_invitation = string_member(*param, "withInvitation");
    bool const with_forum = member(*param, "withForum") != nullptr;
    // A parameter that names neither an invitation nor a forum gives no targets, rather than
    // falling back to the forum.
    if (!with_invitation && !with_forum)
        return targets;
    for (auto const& forum_note : notes) {
        auto id = string_member(forum_note, "id");
        if (!id)
            continue;
        // With an invitation named, a note stays only if that invitation is among its own; with
        // "withForum" alone, every note that has an id is taken.
        if (with_invitation) {
            auto const invitations = note_invitations(forum_note);
            if (std::ranges::find(invitations, *with_invitation) == invitations.end())
                continue;
        }
        targets.push_back(std::move(*id));
    }
    return targets;
}

std::vector<std::string> live_replied_note_ids(Json const& invitation)
{
    std::vector<std::string> ids;
    auto const* details = member(invitation, "details");
    auto const* replied = details ? member(*details, "repliedNotes") : nullptr;
    if (replied == nullptr || !replied->is_array())
        return ids;
    for (auto const& note : *replied) {
        auto id = string_member(note, "id");
        auto const* ddate = member(note, "ddate");
        // A "ddate" of null counts the same as none. Notes with a date set are skipped, so a
        // deleted reply does not use up the limit in `max_replies`.
        if (id && (ddate == nullptr || ddate->is_null()))
            ids.push_back(std::move(*id));
    }
    return ids;
}

// Gives nothing as soon as the invitation proves unusable: no id, another kind, no note form,
// outside its time window or no body field. The time tests come before the fields are read, so
// closed invitations cost little.
std::optional<ReplyOption> read_reply_invitation(Json const& invitation, std::string_view forum_id,
    std::vector<Json> const& notes, VenueInfo const& venue, std::int64_t now_ms)
{
    if (!invitation.is_object())
        return std::nullopt;
    auto id = string_member(invitation, "id");
    if (!id)
        return std::nullopt;
    auto const kind = reply_kind(*id, venue);
    if (kind != ReplyKind::Rebuttal && kind != ReplyKind::Comment)
        return std::nullopt;
    auto const* edit = member(invitation, "edit");
    auto const* note = edit ? member(*edit, "note") : nullptr;
    if (note == nullptr || !note->is_object())
        return std::nullopt;

    ReplyOption option;
    auto const* details = member(invitation, "details");
    option.writable = details != nullptr && bool_member(*details, "writable");
    // A start still ahead hides the form even when the server marks it writable; the writable mark
    // overrides the expiry date alone. An invitation without a start counts as started.
    if (auto const cdate = integer_member(invitation, "cdate"); cdate && *cdate > now_ms)
        return std::nullopt;
    option.expdate_ms = integer_member(invitation, "expdate");
    // The expiry instant itself is already closed, which matches the `>=` test in
    // check_openreview_reply.
    if (option.expdate_ms && *option.expdate_ms <= now_ms && !option.writable)
        return std::nullopt;

    auto const fields = form_fields(*note);
    auto const* body = body_field_of(fields);
    // Without a body field the edit would have no key to store the reply's text under.
    if (body == nullptr)
        return std::nullopt;
    option.body_field = body->spec.key;
    option.body_max_length = body->spec.max_length;
    option.body_markdown = body->spec.markdown;
    if (auto const* title = field_with_key(fields, "title"))
        option.title_field = title->spec;
    // The body and the title have members of their own in the form. Leaving them in here as well
    // would make the check ask for them twice.
    for (auto const& field : fields) {
        if (field.spec.key != option.body_field && field.spec.key != "title")
            option.extra_fields.push_back(field.spec);
    }

    read_readers(*note, option);
    read_signatures(*edit, option);
    option.max_replies = unsigned32_member(invitation, "maxReplies");
    option.replied_note_ids = live_replied_note_ids(invitation);
    // With a limit of 1 and one live reply, 1 < 1 is false and only editing remains; a limit of 0
    // never allows a new reply. No limit always does.
    option.can_post_new = !option.max_replies || option.replied_note_ids.size() < *option.max_replies;
    auto const* forum = member(*note, "forum");
    // The edit names the forum only where the invitation leaves it open as a parameter; a literal
    // forum, or none, is not sent.
    option.send_forum = forum != nullptr && member(*forum, "param") != nullptr;
    option.targets = read_targets(*note, forum_id, notes);
    option.label = humanize_name(invitation_short_name(*id));
    option.duedate_ms = integer_member(invitation, "duedate");
    option.kind = kind;
    // Moved last, because the kind and the label above are read from the id.
    option.invitation = std::move(*id);
    return option;
}

// Code points from 0x10000 up take a surrogate pair, so "a" followed by an emoji such as U+1F600
// has length 3. next_code_point moves `i` on, which is why the loop has no step of its own.
std::size_t utf16_length(std::string_view text)
{
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();)
        units += next_code_point(text, i) >= 0x10000 ? 2 : 1;
    return units;
}

// An optional sign and decimal digits, fitting 64 bits.
std::optional<std::int64_t> decimal_int64(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A sign with no digits after it is not a number.
    if (text.empty())
        return std::nullopt;
    // Gathered as a negative number, whose range reaches one further.
    std::int64_t value = 0;
    for (char const c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        int const digit = c - '0';
        // Tests for overflow before the multiplication, since signed overflow is undefined. At
        // -922337203685477580 a further digit 8 still fits and gives the minimum, while for 9 the
        // bound is -922337203685477579 and the text is refused.
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart: "-9223372036854775808" is accepted, but the
        // same digits without the minus are refused.
        if (value == std::numeric_limits<std::int64_t>::min())
            return std::nullopt;
        value = -value;
    }
    return value;
}

// Gives the text the JSON type the field declares. For "integer", "12" becomes the number 12 while
// "12a" stays text; for a type ending in "[]" the whole text becomes one element, so "a, b" gives
// ["a, b"] and is not split at the comma.
Json extra_field_value(ReplyFieldSpec const& field, std::string const& text)
{
    if (field.value_type == "integer") {
        if (auto const number = decimal_int64(text))
            return Json(*number);
        return Json(text);
    }
    if (field.value_type.ends_with("[]"))
        return Json::array({ text });
    return Json(text);
}

} // namespace

Json reply_field_spec_json(ReplyFieldSpec const& field)
{
    Json out = Json::object();
    out["key"] = field.key;
    out["label"] = field.label;
    out["description"] = optional_json(field.description);
    out["optional"] = field.optional;
    out["markdown"] = field.markdown;
    out["maxLength"] = optional_number_json(field.max_length);
    out["minLength"] = optional_number_json(field.min_length);
    out["choices"] = field.choices;
    out["valueType"] = field.value_type;
    return out;
}

Json reader_choice_json(ReaderChoice const& choice)
{
    Json out = Json::object();
    out["value"] = choice.value;
    out["label"] = choice.label;
    out["mandatory"] = choice.mandatory;
    return out;
}

Json signature_candidate_json(SignatureCandidate const& candidate)
{
    Json out = Json::object();
    out["value"] = candidate.value;
    out["isPrefix"] = candidate.is_prefix;
    out["optional"] = candidate.optional;
    return out;
}

Json reply_option_json(ReplyOption const& option)
{
    Json out = Json::object();
    out["invitation"] = option.invitation;
    out["label"] = option.label;
    out["kind"] = reply_kind_json(option.kind);
    out["targets"] = option.targets;
    out["bodyField"] = option.body_field;
    out["bodyMaxLength"] = optional_number_json(option.body_max_length);
    out["bodyMarkdown"] = option.body_markdown;
    out["titleField"] = option.title_field ? reply_field_spec_json(*option.title_field) : Json(nullptr);
    out["extraFields"] = array_json(option.extra_fields, reply_field_spec_json);
    out["readerChoices"] = array_json(option.reader_choices, reader_choice_json);
    out["fixedReaders"] = option.fixed_readers;
    out["signatureCandidates"] = array_json(option.signature_candidates, signature_candidate_json);
    out["duedateMs"] = optional_number_json(option.duedate_ms);
    out["expdateMs"] = optional_number_json(option.expdate_ms);
    out["maxReplies"] = optional_number_json(option.max_replies);
    out["repliedNoteIds"] = option.replied_note_ids;
    out["canPostNew"] = option.can_post_new;
    out["sendForum"] = option.send_forum;
    return out;
}

std::optional<ReplyField> read_reply_field(std::string_view key, Json const& value)
{
    if (!value.is_object())
        return std::nullopt;
    auto const* inner = member(value, "value");
    auto const* param = inner ? member(*inner, "param") : nullptr;
    // A "const" value is set by the invitation, so there is nothing for the user to fill in.
    if (param == nullptr || !param->is_object() || param->contains("const"))
        return std::nullopt;

    ReplyField field;
    field.order = integer_member(value, "order").value_or(100);
    auto& spec = field.spec;
    spec.key = std::string(key);
    spec.label = field_label(key);
    if (auto const* choices = member(*param, "enum"); choices != nullptr && choices->is_array()) {
        for (auto const& item : *choices) {
            if (auto text = enum_choice_text(item))
                spec.choices.push_back(std::move(*text));
        }
    }
    // Invitations write a field's description beside its "value"; a
    // description inside "param" is taken first where one is given.
    for (auto const* holder : { param, &value }) {
        // A blank description inside "param" does not count, so the one beside "value" still gets
        // its turn.
        if (auto description = string_member(*holder, "description"); description && !blank(*description)) {
            spec.description = trimmed(*description);
            break;
        }
    }
    spec.optional = bool_member(*param, "optional");
    spec.markdown = bool_member(*param, "markdown");
    spec.max_length = unsigned32_member(*param, "maxLength");
    spec.min_length = unsigned32_member(*param, "minLength");
    spec.value_type = string_member(*param, "type").value_or("string");
    return field;
}

std::vector<ReplyOption> read_reply_invitations(Json const& answer, std::string_view forum_id,
    std::vector<Json> const& notes, VenueInfo const& venue, std::int64_t now_ms)
{
    std::vector<ReplyOption> options;
    auto const* invitations = member(answer, "invitations");
    if (invitations == nullptr || !invitations->is_array())
        return options;
    for (auto const& invitation : *invitations) {
        if (auto option = read_reply_invitation(invitation, forum_id, notes, venue, now_ms))
            options.push_back(std::move(*option));
    }
    // The comparison tells rebuttals from the rest and nothing more, so the sort must be stable to
    // keep the answer's order within each group.
    std::ranges::stable_sort(options, [](ReplyOption const& a, ReplyOption const& b) {
        return a.kind == ReplyKind::Rebuttal && b.kind != ReplyKind::Rebuttal;
    });
    return options;
}

// The tests run in a fixed order and the first failure is returned, so a reply with several
// problems shows them one at a time as they are mended.
std::optional<std::string> check_openreview_reply(ReplyOption const& option, PostReplyArgs const& reply,
    std::int64_t now_ms)
{
    if (blank(reply.body))
        return "The reply is empty.";
    if (option.body_max_length) {
        // Measured on the body exactly as typed, surrounding white space included, because the
        // edit sends it untrimmed.
        auto const length = utf16_length(reply.body);
        if (length > *option.body_max_length)
            return "The reply is " + std::to_string(length) + " characters; this venue allows "
                + std::to_string(*option.body_max_length) + ".";
    }
    if (std::ranges::find(option.targets, reply.replyto) == option.targets.end())
        return "This kind of reply can't go under that note.";
    // Editing an earlier reply adds none, so it passes even when the limit is used up.
    if (!reply.note_id && !option.can_post_new)
        return "A reply of this kind has already been posted here. Edit it instead.";
    if (option.expdate_ms && now_ms >= *option.expdate_ms && !option.writable)
        return "This reply window has closed.";
    for (auto const& field : option.extra_fields) {
        if (field.optional)
            continue;
        // A required field fails both when its key is missing and when it holds nothing but white
        // space.
        auto const it = reply.extra.find(field.key);
        if (it == reply.extra.end() || blank(it->second))
            return "Fill in \u201c" + field.label + "\u201d.";
    }
    if (option.title_field && !option.title_field->optional && (!reply.title || blank(*reply.title)))
        return "Add a title.";
    // The edit sends the readers only where the form lets the user choose
    // them; there, a reader that is not on offer would be posted as given.
    if (!option.reader_choices.empty()) {
        // Readers are compared by id, and the label serves only the message. Mandatory readers may
        // be missing from the reply, as the edit adds them itself.
        for (auto const& reader : reply.readers) {
            bool const offered = std::ranges::any_of(option.reader_choices,
                [&](ReaderChoice const& choice) { return choice.value == reader; });
            if (!offered)
                return "\u201c" + group_label(reader) + "\u201d can't be chosen as a reader of this reply.";
        }
    }
    return std::nullopt;
}

Json build_openreview_reply_edit(ReplyOption const& option, PostReplyArgs const& reply)
{
    Json content = Json::object();
    // A blank title is left out instead of being sent as an empty string.
    if (option.title_field && reply.title && !blank(*reply.title))
        content["title"] = { { "value", trimmed(*reply.title) } };
    content[option.body_field] = { { "value", reply.body } };
    for (auto const& field : option.extra_fields) {
        auto const it = reply.extra.find(field.key);
        // Skipped fields are optional ones once the check has passed, since it refuses a blank
        // required field.
        if (it == reply.extra.end() || blank(it->second))
            continue;
        content[field.key] = { { "value", extra_field_value(field, trimmed(it->second)) } };
    }

    Json note = Json::object();
    note["content"] = std::move(content);
    note["replyto"] = reply.replyto;
    // The id makes the edit change that existing note; without it a new note is posted.
    if (reply.note_id)
        note["id"] = *reply.note_id;
    if (option.send_forum)
        note["forum"] = reply.forum_id;
    if (!option.reader_choices.empty()) {
        auto readers = reply.readers;
        // Mandatory readers are added whether or not the user ticked them, which can produce
        // duplicates.
        for (auto const& choice : option.reader_choices) {
            if (choice.mandatory)
                readers.push_back(choice.value);
        }
        // unique drops only neighbouring repeats, so the sort must come first: readers B and A
        // plus a mandatory A become A, A, B and then A, B.
        std::ranges::sort(readers);
        auto const repeated = std::ranges::unique(readers);
        readers.erase(repeated.begin(), repeated.end());
        note["readers"] = readers;
    }

    Json edit = Json::object();
    edit["invitation"] = option.invitation;
    edit["signatures"] = Json::array({ reply.signature });
    edit["note"] = std::move(note);
    return json::with_sorted_keys(edit);
}

} // namespace quorval::openreview
