// Building a forum view from a forum's notes, the submission status and venue
// rules it shares with the submission list, and the change finder.
#include "openreview/openreview_cache.h"

#include "base/json_write.h"
#include "base/text.h"
#include "base/utf8.h"
#include "openreview/openreview.h"
#include "openreview/openreview_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace quorval::openreview {

namespace {

// The decimal exponent of the first non-zero digit of a number text that
// passed the grammar above: 0 for "1.5", 2 for "123", -3 for "0.00123",
// 7 for "1e7".
std::int64_t view_decimal_magnitude(std::string_view text)
{
    auto const e = text.find_first_of("eE");
    auto const mantissa = text.substr(0, e);
    auto const point = mantissa.find('.');
    // Without a point, all characters of the mantissa count as whole digits.
    auto const whole_digits = static_cast<std::int64_t>(point == std::string_view::npos ? mantissa.size() : point);
    std::int64_t magnitude = 0;
    std::int64_t position = 0; // Among the digits, the point not counted.
    for (char const c : mantissa) {
        if (c == '.')
            continue;
        if (c != '0') {
            // For "0.00123" there is 1 whole digit and the first non-zero digit is at position 3,
            // so 1 - 3 - 1 = -3. For "123" it is 3 - 0 - 1 = 2. A mantissa of zeros never gets
            // here and stays at 0.
            magnitude = whole_digits - position - 1;
            break;
        }
        ++position;
    }
    if (e == std::string_view::npos)
        return magnitude;
    auto exponent_text = text.substr(e + 1);
    bool const negative = exponent_text.starts_with('-');
    if (exponent_text.starts_with('-') || exponent_text.starts_with('+'))
        exponent_text.remove_prefix(1);
    std::int64_t exponent = 0;
    // The cap keeps the sum from overflowing however many digits the exponent has: the largest
    // intermediate value is about ten thousand million, well inside 64 bits.
    for (char const c : exponent_text)
        exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    return magnitude + (negative ? -exponent : exponent);
}

// A decimal number as people write one in a form ("8", "-2.5", "+1e3",
// ".5"), finite; none for anything else ("inf", "0x10", "8 points").
std::optional<double> view_decimal_number(std::string_view text)
{
    // The grammar is checked by hand because std::from_chars alone would accept "inf" and "nan",
    // and would stop quietly at the first character it can't use.
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i, ++digits;
    }
    // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
    // "-" are refused.
    if (digits == 0)
        return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        std::size_t exponent_digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i, ++exponent_digits;
        // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused.
        if (exponent_digits == 0)
            return std::nullopt;
    }
    if (i != text.size())
        return std::nullopt;
    // std::from_chars does not take a leading plus sign, so it is cut off. The text can't be empty
    // here, since at least one digit was found.
    auto const unsigned_text = text.front() == '+' ? text.substr(1) : text;
    double value = 0;
    auto const [end, ec] = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value);
    // A number too small to hold reads as zero; one too large is refused, so
    // no score is ever infinite.
    if (ec == std::errc::result_out_of_range) {
        // std::from_chars reports too large and too small with the same code, so the magnitude
        // tells them apart: "1e400" gives 400 and is refused, "1e-400" gives -400 and reads as
        // zero.
        if (view_decimal_magnitude(unsigned_text) >= 0)
            return std::nullopt;
        value = text.front() == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc() || end != unsigned_text.data() + unsigned_text.size()) {
        return std::nullopt;
    }
    if (!std::isfinite(value))
        return std::nullopt;
    return value;
}

// Goes through value_text, as the numbers in a list do, so a score and a list element are written
// alike.
std::string view_number_text(double value)
{
    return value_text(Json(value)).value_or(std::string());
}

// The trimmed text before the first ":" and the trimmed rest; the whole text
// and nothing when there is no ":".
std::pair<std::string_view, std::optional<std::string_view>> view_split_colon(std::string_view text)
{
    auto const colon = text.find(':');
    if (colon == std::string_view::npos)
        return { trim_unicode_white_space(text), std::nullopt };
    return { trim_unicode_white_space(text.substr(0, colon)), trim_unicode_white_space(text.substr(colon + 1)) };
}

// Accepts null and returns null for a missing member or a non-object, so lookups can be nested and
// one check at the end covers the whole path. The pointer refers into the given JSON and must not
// outlive it.
Json const* view_member(Json const* object, std::string_view name)
{
    if (object == nullptr || !object->is_object())
        return nullptr;
    auto const it = object->find(name);
    return it == object->end() ? nullptr : &*it;
}

// The form of one content member in the note's invitation details.
struct MemberForm {
    // Numeric value and description of each choice; note_score takes the maximum and the label
    // from them.
    std::vector<std::pair<double, std::string>> options;
    // Position given by the form; without one, view_fixed_rank places the member.
    std::optional<std::int64_t> order;
};

// Reads the position from "order" and the choices from "value", "param", "enum". Parts that are
// missing stay empty, and choices that enum_choice can't read are dropped, so a note without form
// details still works: its scores then have no maximum.
MemberForm view_member_form(Json const* content_forms, std::string const& name)
{
    MemberForm form;
    // Looked up member by member, so a name holding "/" or "~" finds its own
    // entry and nothing else.
    auto const* entry = view_member(content_forms, name);
    if (entry == nullptr)
        return form;
    if (auto const* order = view_member(entry, "order"))
        form.order = openreview_json_integer(*order);
    auto const* choices = view_member(view_member(view_member(entry, "value"), "param"), "enum");
    if (choices != nullptr && choices->is_array()) {
        for (auto const& element : *choices) {
            if (auto choice = enum_choice(element))
                form.options.push_back(std::move(*choice));
        }
    }
    return form;
}

// The index in the list is the rank, so the order of the names is the order of display: "summary"
// gets 0, "weaknesses" 10, "confidence" 17. Other names share 500 and fall behind these, sorted by
// name in build_forum_note.
std::int64_t view_fixed_rank(std::string_view name)
{
    constexpr std::string_view kRanked[] = { "summary", "summary_of_the_paper", "metareview", "decision",
        "recommendation", "soundness", "presentation", "contribution", "strengths", "strengths_and_weaknesses",
        "weaknesses", "main_review", "questions", "limitations", "comment", "rebuttal", "rating", "confidence" };
    for (std::size_t i = 0; i < std::size(kRanked); ++i) {
        if (kRanked[i] == name)
            return static_cast<std::int64_t>(i);
    }
    return 500;
}

// The parts match anywhere in the lowercased name, and shortened ones cover several spellings:
// "acknowledg" finds both "acknowledgement" and "acknowledgment". The result also decides in
// view_note_field whether a short text is shown plain.
bool view_is_secondary_name(std::string_view name)
{
    auto const lower = text::ascii_lower(name);
    constexpr std::string_view kParts[] = { "code_of_conduct", "code_of_ethics", "flag_for_ethics",
        "ethics_review_flag", "acknowledg", "responsible_reviewing", "llm" };
    return std::ranges::any_of(kParts, [&](std::string_view part) { return lower.find(part) != std::string::npos; })
        || lower.starts_with("first_time") || lower == "details_of_ethics_concerns";
}

// Members that never become a field of a reply. The title is not lost: build_forum_note reads it
// separately. The match is exact and case-sensitive.
bool view_skipped_member(std::string_view name)
{
    constexpr std::string_view kSkipped[] = { "pdf", "title", "venue", "number", "authors", "venueid", "authorids",
        "paperhash" };
    return name.starts_with('_') || std::ranges::find(kSkipped, name) != std::end(kSkipped);
}

// One "everyone" among the readers is enough. A missing or malformed list counts as not public.
bool view_reads_everyone(Json const& note)
{
    auto const* readers = view_member(&note, "readers");
    return readers != nullptr && readers->is_array()
        && std::ranges::any_of(*readers, [](Json const& reader) { return reader == "everyone"; });
}

// A content member that is neither rating, confidence nor recommendation.
std::optional<NoteField> view_note_field(std::string const& name, Json const& value,
    std::span<std::pair<double, std::string> const> options)
{
    NoteField field;
    field.key = name;
    field.label = field_label(name);
    field.secondary = view_is_secondary_name(name);

    // A string is a score candidate only with a number before a colon: "8: Accept" is one, while
    // "8" alone and "Strengths: clear" remain text.
    bool scored = value.is_number();
    if (value.is_string()) {
        auto const [head, rest] = view_split_colon(value.get_ref<std::string const&>());
        scored = rest.has_value() && view_decimal_number(head).has_value();
    }
    if (scored) {
        if (auto score = note_score(value, options)) {
            field.kind = NoteFieldKind::Score;
            field.text = view_number_text(score->value);
            if (!score->label.empty())
                field.text += ": " + score->label;
            // Moved last, since the text above is built from its value and label.
            field.score = std::move(score);
            return field;
        }
        if (!value.is_string())
            return std::nullopt;
        // A number part too large to hold is no score: the text is shown as written.
    }
    if (value.is_boolean()) {
        field.kind = NoteFieldKind::Text;
        field.text = value.get<bool>() ? "Yes" : "No";
        // Yes and no answers are secondary whatever the member's name.
        field.secondary = true;
        return field;
    }
    if (value.is_array()) {
        std::string joined;
        bool any = false;
        for (auto const& element : value) {
            // Objects, booleans, nulls and nested arrays inside a list are passed over. The
            // separator is added only before a second kept element, so dropped ones leave no gap,
            // and a list with nothing kept gives no field.
            if (!element.is_string() && !element.is_number())
                continue;
            auto text = value_text(element);
            if (!text)
                continue;
            if (any)
                joined += ", ";
            joined += *text;
            any = true;
        }
        if (!any)
            return std::nullopt;
        field.kind = NoteFieldKind::Text;
        field.text = std::move(joined);
        return field;
    }
    if (value.is_string()) {
        auto const trimmed = trim_unicode_white_space(value.get_ref<std::string const&>());
        if (trimmed.empty())
            return std::nullopt;
        bool const short_line = trimmed.size() <= 120 && trimmed.find_first_of("\r\n") == std::string_view::npos;
        field.kind = field.secondary && short_line ? NoteFieldKind::Text : NoteFieldKind::Markdown;
        field.text = std::string(trimmed);
        return field;
    }
    return std::nullopt;
}

// The "tcdate" member wins over "cdate". A note with neither gets 0 and so sorts before notes with
// a positive date.
std::int64_t view_created_ms(Json const& note)
{
    if (auto const tcdate = openreview_integer_member(note, "tcdate"))
        return *tcdate;
    return openreview_integer_member(note, "cdate").value_or(0);
}

// In the V2 API a member's content sits one level deeper, under "value". Anything but an array
// gives an empty list; blank and non-string elements are dropped.
std::vector<std::string> view_text_list(Json const& note, std::string_view name, OpenReviewApiVersion api)
{
    std::vector<std::string> out;
    auto const* member = view_member(view_member(&note, "content"), name);
    if (member != nullptr && api == OpenReviewApiVersion::V2)
        member = view_member(member, "value");
    if (member == nullptr || !member->is_array())
        return out;
    for (auto const& element : *member) {
        if (!element.is_string())
            continue;
        auto const trimmed = trim_unicode_white_space(element.get_ref<std::string const&>());
        if (!trimmed.empty())
            out.emplace_back(trimmed);
    }
    return out;
}

// Drops a trailing ".0", so a whole rating such as "8.0" becomes "8". The text is part of a
// notification key kept in the forum file, so writing it differently would stop new keys from
// matching stored ones.
std::string view_rating_key_number(double value)
{
    auto text = json::float_text(value);
    if (text.ends_with(".0"))
        text.resize(text.size() - 2);
    return text;
}

// These names go into stored notification keys, so they must stay the same even if the labels
// shown to the user change. A new status needs its own case, because reaching the end of the
// function is undefined behaviour.
std::string_view view_status_key_name(SubmissionStatusKind kind)
{
    switch (kind) {
    case SubmissionStatusKind::UnderReview:
        return "UnderReview";
    case SubmissionStatusKind::Accepted:
        return "Accepted";
    case SubmissionStatusKind::Rejected:
        return "Rejected";
    case SubmissionStatusKind::Withdrawn:
        return "Withdrawn";
    case SubmissionStatusKind::DeskRejected:
        return "DeskRejected";
    case SubmissionStatusKind::Unknown:
        return "Unknown";
    }
    std::unreachable();
}

// Withdrawals and replies of no recognised kind are reported as comments. As above, a new reply
// kind needs a case here.
ForumChangeKind view_new_reply_change(ReplyKind kind)
{
    switch (kind) {
    case ReplyKind::Review:
        return ForumChangeKind::NewReview;
    case ReplyKind::MetaReview:
        return ForumChangeKind::MetaReview;
    case ReplyKind::Decision:
        return ForumChangeKind::Decision;
    case ReplyKind::Rebuttal:
        return ForumChangeKind::NewRebuttal;
    case ReplyKind::Comment:
    case ReplyKind::Withdrawal:
    case ReplyKind::Other:
        return ForumChangeKind::NewComment;
    }
    std::unreachable();
}

ForumNote const* view_find_reply(ForumView const& view, std::string const& id)
{
    for (auto const& reply : view.replies) {
        if (reply.id == id)
            return &reply;
    }
    return nullptr;
}

} // namespace

// A string carries its own label after the colon; a plain number gets its label from the matching
// choice. In both cases the maximum is the largest finite choice, or none without choices. With
// choices 1, 5 and 10, "8: Accept" gives value 8, label "Accept", maximum 10. The value need not
// be one of the choices.
std::optional<Score> note_score(Json const& value, std::span<std::pair<double, std::string> const> options)
{
    std::optional<double> max;
    for (auto const& [option, description] : options) {
        if (std::isfinite(option) && (!max || option > *max))
            max = option;
    }
    if (value.is_string()) {
        auto const [head, rest] = view_split_colon(value.get_ref<std::string const&>());
        auto const number = view_decimal_number(head);
        if (!number)
            return std::nullopt;
        return Score { *number, std::string(rest.value_or(std::string_view())), max };
    }
    if (!value.is_number())
        return std::nullopt;
    auto const number = value.get<double>();
    if (!std::isfinite(number))
        return std::nullopt;
    std::string label;
    for (auto const& [option, description] : options) {
        // Compared within a tiny tolerance; the first matching choice supplies the label.
        if (std::fabs(option - number) < 2.220446049250313e-16) {
            auto const [head, rest] = view_split_colon(description);
            // A description that repeats the number loses it: "8: Accept" becomes "Accept". One
            // such as "Accept: strong" stays whole, because the part before the colon is not a
            // number.
            label = std::string(rest && view_decimal_number(head) ? *rest : trim_unicode_white_space(description));
            break;
        }
    }
    return Score { number, std::move(label), max };
}

// Only a missing id makes this fail; other missing members leave defaults or empty optionals. The
// venue supplies the names of the rating, confidence and decision members, and helps to decide the
// reply's kind and its author's role.
std::optional<ForumNote> build_forum_note(Json const& note, OpenReviewApiVersion api, VenueInfo const& venue)
{
    auto id = note_string_field(note, "id");
    if (!id)
        return std::nullopt;
    ForumNote reply;
    reply.id = std::move(*id);

    auto const invitations = note_invitations(note);
    // Edit and revision invitations say how a note was changed, not what it is, so the first other
    // invitation is chosen. If there is no other, the first in the list has to do.
    auto const chosen = std::ranges::find_if(invitations, [](std::string const& invitation) {
        auto const name = invitation_short_name(invitation);
        return name != "Edit" && name != "PC_Revision";
    });
    if (chosen != invitations.end())
        reply.invitation = *chosen;
    else if (!invitations.empty())
        reply.invitation = invitations.front();
    // Set before the content is read, because the kind decides below whether "recommendation" is a
    // rating and whether a decision text is picked up.
    reply.kind = reply_kind(reply.invitation, venue);
    reply.invitation_label = humanize_name(invitation_short_name(reply.invitation));

    std::string signature;
    // Only the first signature names the author. Without a usable one, the author is worked out
    // from an empty signature.
    if (auto const* signatures = view_member(&note, "signatures");
        signatures != nullptr && signatures->is_array() && !signatures->empty() && signatures->front().is_string())
        signature = signatures->front().get<std::string>();
    reply.author = note_author_from_signature(signature, venue);

    reply.is_public = view_reads_everyone(note);
    if (auto const* readers = view_member(&note, "readers"); readers != nullptr && readers->is_array()) {
        for (auto const& reader : *readers) {
            if (reader.is_string())
                reply.readers.push_back(group_label(reader.get_ref<std::string const&>()));
        }
    }
    reply.title = content_text(note, "title", api);

    auto const* content_forms = view_member(
        view_member(view_member(view_member(view_member(&note, "details"), "invitation"), "edit"), "note"), "content");

    // Keeps the sort position beside the field until sorting is done; only the field goes into the
    // reply.
    struct OrderedField {
        std::int64_t order;
        NoteField field;
    };
    std::vector<OrderedField> fields;
    if (auto const* content = view_member(&note, "content"); content != nullptr && content->is_object()) {
        std::vector<std::pair<std::string const*, Json const*>> members;
        members.reserve(content->size());
        for (auto const& [name, member] : content->items())
            members.emplace_back(&name, &member);
        // Sorting by name makes the result independent of the member order in the JSON, for
        // example when two members qualify as the rating and the later one replaces the earlier.
        // The entries are pointers into the note, so nothing is copied.
        std::ranges::stable_sort(members, {}, [](auto const& entry) -> std::string_view { return *entry.first; });

        for (auto const& [name_ptr, member] : members) {
            auto const& name = *name_ptr;
            if (view_skipped_member(name))
                continue;
            Json const* value = member;
            if (api == OpenReviewApiVersion::V2) {
                value = view_member(member, "value");
                // A V2 member without "value" has nothing to show.
                if (value == nullptr)
                    continue;
            }
            if (value->is_null())
                continue;

            auto const form = view_member_form(content_forms, name);
            // A member called "recommendation" is a rating only in a review. If the value can't be
            // read as a score, as with "N/A", control falls through and the member becomes an
            // ordinary field, so its text is still shown. Confidence works the same way.
            if (name == venue.rating_field || (reply.kind == ReplyKind::Review && name == "recommendation")) {
                if (auto score = note_score(*value, form.options)) {
                    reply.rating = std::move(score);
                    continue;
                }
            }
            if (name == venue.confidence_field) {
                if (auto score = note_score(*value, form.options)) {
                    reply.confidence = std::move(score);
                    continue;
                }
            }
            if ((reply.kind == ReplyKind::MetaReview || reply.kind == ReplyKind::Decision) && value->is_string()
                && (name == venue.meta_recommendation_field || name == venue.decision_field)) {
                // This can be an empty string when the member is blank; submission_status ignores
                // such a decision.
                reply.recommendation = std::string(trim_unicode_white_space(value->get_ref<std::string const&>()));
                continue;
            }
            if (auto field = view_note_field(name, *value, form.options))
                fields.push_back({ form.order.value_or(view_fixed_rank(name)), std::move(*field) });
        }
    }
    // Fields with equal positions, such as all the unranked ones at 500, are put in order by name.
    std::ranges::stable_sort(fields, [](OrderedField const& a, OrderedField const& b) {
        return a.order != b.order ? a.order < b.order : a.field.key < b.field.key;
    });
    for (auto& entry : fields)
        reply.fields.push_back(std::move(entry.field));

    reply.cdate_ms = view_created_ms(note);
    // A note without a modification date takes its creation date and so never counts as edited.
    reply.tmdate_ms = openreview_integer_member(note, "tmdate").value_or(reply.cdate_ms);
    // Changes within the first minute don't count: a difference of exactly 60000 ms is not an
    // edit, 60001 is. The subtraction is unsigned because extreme dates could overflow a signed
    // one; the first test ensures that the difference is positive.
    reply.edited = reply.tmdate_ms > reply.cdate_ms
        && static_cast<std::uint64_t>(reply.tmdate_ms) - static_cast<std::uint64_t>(reply.cdate_ms) > 60'000;
    reply.by_authors = reply.author.role == SignerRole::Authors;
    reply.replyto = note_string_field(note, "replyto");
    // Runs last because it needs both the author and the rating. A rated note of unknown kind by a
    // reviewer is treated as a review.
    if (reply.kind == ReplyKind::Other && reply.author.role == SignerRole::Reviewer && reply.rating)
        reply.kind = ReplyKind::Review;
    return reply;
}

// The note whose id equals the forum id is the submission and fills the view's own members; the
// others become replies. Without that note there is no view. The status comes last, since it
// depends on the decision found among the sorted replies.
std::optional<ForumView> build_forum_view(Json const& answer, std::string_view forum_id, OpenReviewApiVersion api,
    VenueInfo const& venue, std::string_view site)
{
    auto const* notes = view_member(&answer, "notes");
    if (notes == nullptr || !notes->is_array())
        return std::nullopt;
    Json const* root = nullptr;
    for (auto const& note : *notes) {
        auto const* id = view_member(&note, "id");
        if (id != nullptr && id->is_string() && id->get_ref<std::string const&>() == forum_id) {
            root = &note;
            break;
        }
    }
    if (root == nullptr)
        return std::nullopt;

    ForumView view;
    view.forum_id = std::string(forum_id);
    view.api = api;
    view.venue = venue;
    for (auto const& note : *notes) {
        if (&note == root)
            continue;
        auto const* deleted = view_member(&note, "ddate");
        // Deleted notes are left out, so one that was in the stored view is reported as deleted by
        // diff_forum_views.
        if (deleted != nullptr && !deleted->is_null())
            continue;
        if (auto reply = build_forum_note(note, api, venue))
            view.replies.push_back(std::move(*reply));
    }
    // Oldest first, with the id settling equal dates, so the order is the same on each refresh.
    // The search for the decision below relies on it.
    std::ranges::stable_sort(view.replies, [](ForumNote const& a, ForumNote const& b) {
        return a.cdate_ms != b.cdate_ms ? a.cdate_ms < b.cdate_ms : a.id < b.id;
    });

    view.title = content_text(*root, "title", api).value_or(std::string());
    view.abstract_text = content_text(*root, "abstract", api).value_or(std::string());
    view.tldr = content_text(*root, "TLDR", api);
    // The summary goes by two member names; the second is tried only when the first gives nothing.
    if (!view.tldr)
        view.tldr = content_text(*root, "TL;DR", api);
    view.venue_label = content_text(*root, "venue", api);
    view.authors = view_text_list(*root, "authors", api);
    view.keywords = view_text_list(*root, "keywords", api);
    view.number = openreview_integer_member(*root, "number");
    view.is_public = view_reads_everyone(*root);
    view.forum_url = std::string(site) + "/forum?id=" + std::string(forum_id);
    view.cdate_ms = view_created_ms(*root);

    std::optional<std::string> decision;
    for (auto const& reply : view.replies) {
        if (reply.kind == ReplyKind::Decision)
            decision = reply.recommendation;
    }
    auto const venueid = content_text(*root, "venueid", api);
    view.status = submission_status(venueid, view.venue_label, decision, venue);
    return view;
}

// The first matching rule wins, so the order matters: withdrawal and desk rejection outrank a
// decision note, a decision outranks the venue id, and the venue label is read last. The returned
// label is a string of its own, so the views passed in need not outlive the call.
SubmissionStatus submission_status(std::optional<std::string_view> venueid, std::optional<std::string_view> venue,
    std::optional<std::string_view> decision, VenueInfo const& venue_info)
{
    auto const shown = trim_unicode_white_space(venue.value_or(std::string_view()));
    auto const lower = text::ascii_lower(shown);
    auto const id = venueid.value_or(std::string_view());
    // A venue id left blank in a hand-edited cache would otherwise match
    // every submission without one.
    auto const is = [&](std::optional<std::string> const& venue_id) {
        return venue_id && !venue_id->empty() && id == *venue_id;
    };

    // The endings and the label serve when the venue information holds no id for this state. The
    // same pattern is used for the other states below.
    if (is(venue_info.withdrawn_venue_id) || id.ends_with("/Withdrawn_Submission") || lower.starts_with("withdrawn"))
        return { SubmissionStatusKind::Withdrawn, "Withdrawn" };
    if (is(venue_info.desk_rejected_venue_id) || id.ends_with("/Desk_Rejected_Submission")
        || lower.find("desk rejected") != std::string::npos)
        return { SubmissionStatusKind::DeskRejected, "Desk rejected" };
    // The decision's own wording becomes the label: "Accept (poster)" gives Accepted with that
    // text. A decision that is blank or mentions neither outcome is passed over, and the rules
    // below decide.
    if (decision) {
        auto const said = trim_unicode_white_space(*decision);
        auto const said_lower = text::ascii_lower(said);
        if (!said.empty() && said_lower.find("accept") != std::string::npos)
            return { SubmissionStatusKind::Accepted, std::string(said) };
        if (!said.empty() && said_lower.find("reject") != std::string::npos)
            return { SubmissionStatusKind::Rejected, std::string(said) };
    }
    if (is(venue_info.rejected_venue_id) || id.ends_with("/Rejected_Submission"))
        return { SubmissionStatusKind::Rejected, "Rejected" };
    // A submission that carries the venue's own id has been accepted there. The test for empty
    // keeps a submission without an id from matching a venue without one.
    if (!id.empty() && id == venue_info.id)
        return { SubmissionStatusKind::Accepted, shown.empty() ? std::string("Accepted") : std::string(shown) };
    if (is(venue_info.submission_venue_id) || id.ends_with("/Submission"))
        return { SubmissionStatusKind::UnderReview, "Under review" };
    if (lower.ends_with("submission"))
        return { SubmissionStatusKind::UnderReview, "Under review" };
    if (shown.empty())
        return { SubmissionStatusKind::Unknown, "Unknown" };
    // This label says where the paper was sent but not how it fared, so the text is kept while the
    // state stays unknown.
    if (lower.starts_with("submitted to"))
        return { SubmissionStatusKind::Unknown, std::string(shown) };
    // Any other label is taken as the name of the venue that accepted the paper, as in "Conference
    // 2023 poster".
    return { SubmissionStatusKind::Accepted, std::string(shown) };
}

// The "domain" member is used when present. Otherwise the venue is the part of the first
// invitation before "/-/", without a last segment naming one paper: "Conf/2020/Paper12/-/Review"
// gives "Conf/2020". An invitation without that marker gives none.
std::optional<std::string> note_venue_domain(Json const& note)
{
    if (auto domain = note_string_field(note, "domain"))
        return domain;
    auto const invitations = note_invitations(note);
    if (invitations.empty())
        return std::nullopt;
    std::string_view invitation = invitations.front();
    auto const marker = invitation.find("/-/");
    if (marker == std::string_view::npos)
        return std::nullopt;
    auto part = invitation.substr(0, marker);
    if (auto const slash = part.rfind('/'); slash != std::string_view::npos) {
        auto const last = part.substr(slash + 1);
        // Only the last segment is examined, so at most one is removed.
        if ((last.size() >= 5 && last.starts_with("Paper")) || (last.size() >= 10 && last.starts_with("Submission")))
            part = part.substr(0, slash);
    }
    return std::string(part);
}

// The text is returned as stored, not trimmed. A missing member, a member of another type and a
// value that is not an object all give none.
std::optional<std::string> note_string_field(Json const& value, std::string_view name)
{
    auto const* member = view_member(&value, name);
    if (member == nullptr || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

// Lists new and changed replies in the order of the fresh view, then deletions, then a status
// change. Each change has a key built from what happened, not from when it was noticed, so
// save_forum_refresh can recognise one it has already recorded.
std::vector<ForumChange> diff_forum_views(ForumView const& stored, ForumView const& fresh)
{
    std::vector<ForumChange> changes;
    bool decided = false;
    for (auto const& reply : fresh.replies) {
        auto const* before = view_find_reply(stored, reply.id);
        if (before == nullptr) {
            ForumChange change;
            change.kind = view_new_reply_change(reply.kind);
            change.note_id = reply.id;
            change.who = reply.author.label;
            // Filled only for a rated reply; save_forum_refresh needs it to add a new review to
            // the history.
            if (reply.rating)
                change.to = reply.rating->value;
            change.label = reply.recommendation;
            change.by_authors = reply.by_authors;
            // A reply that vanishes and comes back gets the same key, so it is not notified again
            // while that key is kept.
            change.key = "new:" + reply.id;
            // Remembered so that a new decision and the status change it brings are not reported
            // as two events.
            decided = decided || change.kind == ForumChangeKind::Decision;
            changes.push_back(std::move(change));
            continue;
        }
        // Only a review in both views is compared: a reply that becomes a
        // review only now (a rated note of a reviewer) is not a re-rating.
        if (reply.kind != ReplyKind::Review || before->kind != ReplyKind::Review)
            continue;
        // A first rating counts as a change without an earlier value. The modification date in the
        // key separates repeats: going from 5 to 6, back to 5 and to 6 again gives different keys
        // as long as the date moves. A re-rated review is not also reported as edited.
        if (reply.rating && (!before->rating || before->rating->value != reply.rating->value)) {
            ForumChange change;
            change.kind = ForumChangeKind::RatingChanged;
            change.note_id = reply.id;
            change.who = reply.author.label;
            if (before->rating)
                change.from = before->rating->value;
            change.to = reply.rating->value;
            change.key = "rating:" + reply.id + ":" + std::to_string(reply.tmdate_ms) + ":"
                + view_rating_key_number(reply.rating->value);
            changes.push_back(std::move(change));
            continue;
        }
        // A rating that has disappeared is not reported, not even as an edit.
        if (!reply.rating && before->rating)
            continue;
        // Both conditions are needed: a newer date with the same fields is no edit worth
        // reporting, and neither are different fields without a newer date.
        if (before->tmdate_ms < reply.tmdate_ms && before->fields != reply.fields) {
            ForumChange change;
            change.kind = ForumChangeKind::ReviewEdited;
            change.note_id = reply.id;
            change.who = reply.author.label;
            change.key = "edit:" + reply.id + ":" + std::to_string(reply.tmdate_ms);
            changes.push_back(std::move(change));
        }
    }
    // The second pass goes the other way, since replies that are gone can only be found from the
    // stored view.
    for (auto const& reply : stored.replies) {
        if (view_find_reply(fresh, reply.id) != nullptr)
            continue;
        ForumChange change;
        change.kind = ForumChangeKind::Deleted;
        change.note_id = reply.id;
        change.who = reply.author.label;
        change.by_authors = reply.by_authors;
        change.key = "deleted:" + reply.id;
        changes.push_back(std::move(change));
    }
    // A change to Unknown is not reported, so a venue label that goes missing raises no notice.
    // The key names only the new status, so returning to an earlier one is not notified again
    // while its key is kept.
    if (fresh.status.kind != stored.status.kind && fresh.status.kind != SubmissionStatusKind::Unknown && !decided) {
        ForumChange change;
        change.kind = ForumChangeKind::StatusChanged;
        change.label = fresh.status.label;
        change.key = "status:" + std::string(view_status_key_name(fresh.status.kind));
        changes.push_back(std::move(change));
    }
    return changes;
}

} // namespace quorval::openreview
