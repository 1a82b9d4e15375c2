/*
 * Checks the path from an OpenReview invitations answer to a posted reply: reading reply forms out
 * of JSON, refusing a reply that does not fit its form, and building the edit to send. The reading
 * tests wrap hand-written invitations in an answer and compare the resulting options, mostly as
 * compact JSON text. The checking and building tests start from one form and one reply that fit
 * each other and change a few members at a time. Time is passed in as a fixed number, so opening
 * and closing limits can be tested to the millisecond.
 */
#include "openreview/openreview_invitations.h"

#include "base/json_write.h"
#include "openreview/openreview_forum_records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace quorval;
using namespace quorval::openreview;

namespace {

// The tests below repeat this number inside JSON text, for example as a cdate of 1700000000000 or
// one more, so a change here has to be made there too. It is in milliseconds, like cdate and
// expdate.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Parsing throws on malformed text, so a slip in one of the literals ends the test instead of
// passing as an empty value.
Json invitations_test_json(std::string_view text)
{
    return Json::parse(text);
}

// An invitation of the venue ABC.cc/2024/Conference for submission 7, its
// note template given as `note` and the rest of it merged from `extra`.
Json invitation(std::string const& name, std::string_view note, std::string_view extra = "{}")
{
    // Gives the invitation a fixed signature to begin with, so a test that is not about signatures
    // need not mention them. An `edit.signatures` in `extra` replaces it.
    auto out = invitations_test_json(R"({"edit":{"signatures":["~Ada_Lovelace1"]}})");
    out["id"] = "ABC.cc/2024/Conference/Submission7/-/" + name;
    out["edit"]["note"] = invitations_test_json(note);
    // Kept in a named variable because `items()` refers to the object it is called on and would
    // outlive a temporary in the loop below.
    auto const merged = invitations_test_json(extra);
    for (auto const& [key, value] : merged.items()) {
        // Members other than `edit` replace what is there. `edit` is merged one level down
        // instead, since assigning it whole would throw away the note template set above.
        if (key != "edit") {
            out[key] = value;
            continue;
        }
        for (auto const& [edit_key, edit_value] : value.items())
            out["edit"][edit_key] = edit_value;
    }
    return out;
}

// The smallest note that yields an offered comment form: it has a body field called `comment`, and
// its `replyto` is plain text. Tests about other parts of an invitation start from it.
constexpr std::string_view kCommentNote = R"({"content":{"comment":{"order":2,"value":{"param":{"type":"string",
    "maxLength":5000,"markdown":true}}}},"replyto":"forum7"})";

// Wraps the invitations in the answer object the reader expects, always for forum7 and with a
// default VenueInfo. The invitations come by value so that they can be moved into the answer.
std::vector<ReplyOption> read_answer(std::vector<Json> invitations, std::vector<Json> const& notes = {},
    std::int64_t now = kNow)
{
    Json answer = Json::object();
    // Set to an array explicitly, so that an empty list of invitations is still written as `[]`
    // and not left out.
    answer["invitations"] = Json::array();
    for (auto& one : invitations)
        answer["invitations"].push_back(std::move(one));
    return read_reply_invitations(answer, "forum7", notes, VenueInfo {}, now);
}

// Sets only the three members the tests vary. The rest keep their defaults, which the edit tests
// rely on: a field with no value type set is written as a string.
ReplyFieldSpec field_spec(std::string key, std::string label, bool optional = false)
{
    ReplyFieldSpec spec;
    spec.key = std::move(key);
    spec.label = std::move(label);
    spec.optional = optional;
    return spec;
}

// A comment form on forum7 with a required "confidence" field and an
// optional "title", readers to choose from and a 10 unit body limit.
ReplyOption comment_option()
{
    ReplyOption option;
    option.invitation = "ABC.cc/2024/Conference/Submission7/-/Official_Comment";
    option.label = "Official Comment";
    option.targets = { "forum7", "review1" };
    option.body_field = "comment";
    // Small enough that the limit can be tested with bodies written out by hand. The default reply
    // "Thanks!" takes 7 of the 10 units.
    option.body_max_length = 10;
    option.title_field = field_spec("title", "Title", true);
    option.extra_fields = { field_spec("confidence", "Confidence"), field_spec("note_to_chairs", "Note to chairs", true) };
    // The third member marks a mandatory reader: program chairs are, reviewers are not.
    option.reader_choices = { { "ABC/Program_Chairs", "Program chairs", true }, { "ABC/Submission7/Reviewers", "Reviewers", false } };
    return option;
}

// A reply that passes the check against comment_option() unchanged: its target is on the list, its
// body is short enough and the one required field is filled. It sets no note_id, so it counts as a
// new reply and not as an edit.
PostReplyArgs comment_reply()
{
    PostReplyArgs reply;
    reply.forum_id = "forum7";
    reply.invitation = "ABC.cc/2024/Conference/Submission7/-/Official_Comment";
    reply.replyto = "review1";
    reply.signature = "ABC/Submission7/Authors";
    reply.body = "Thanks!";
    reply.extra = { { "confidence", "4" } };
    return reply;
}

} // namespace

// Each row gives one field specification and the text expected from it. The order is put in front
// because it sits beside the spec in the result and is not part of the spec's own JSON.
TEST(ReadReplyField, ReadsFillableFieldsAndPassesOverTheRest)
{
    struct Case {
        std::string_view name;
        std::string_view spec;
        std::optional<std::string_view> want; // The field's JSON with its order first; none: no field.
    };
    // Values of the wrong kind fall back to defaults instead of dropping the field: order 2.5
    // becomes 100, maxLength -1 and minLength 3.0 become null, type 5 becomes "string". A
    // maxLength of 9999999999 is capped at 4294967295. From the enum, strings and string values
    // are kept and a description stands in for its value, so the number 3 gives "3: fine", while
    // {"value":4} and the bare 7 are dropped.
    Case const cases[] = {
        { "plain", R"({"value":{"param":{}}})",
            R"(100 {"key":"k_x","label":"K x","description":null,"optional":false,"markdown":false,"maxLength":null,)"
            R"("minLength":null,"choices":[],"valueType":"string"})" },
        { "everything", R"({"order":-3,"description":"  Field help ","value":{"param":{"type":"integer","optional":true,)"
                        R"("markdown":true,"maxLength":9999999999,"minLength":2,"enum":["a",{"value":"b"},)"
                        R"({"value":3,"description":"3: fine"},{"value":4},7]}}})",
            R"(-3 {"key":"k_x","label":"K x","description":"Field help","optional":true,"markdown":true,)"
            R"("maxLength":4294967295,"minLength":2,"choices":["a","b","3: fine"],"valueType":"integer"})" },
        { "description in param first", R"({"description":"outer","value":{"param":{"description":" inner "}}})",
            R"(100 {"key":"k_x","label":"K x","description":"inner","optional":false,"markdown":false,)"
            R"("maxLength":null,"minLength":null,"choices":[],"valueType":"string"})" },
        { "odd numbers and blank description", R"({"order":2.5,"description":" ","value":{"param":{"maxLength":-1,)"
                                               R"("minLength":3.0,"optional":"yes","type":5}}})",
            R"(100 {"key":"k_x","label":"K x","description":null,"optional":false,"markdown":false,)"
            R"("maxLength":null,"minLength":null,"choices":[],"valueType":"string"})" },
        { "fixed by the invitation", R"({"value":{"param":{"const":"x"}}})", std::nullopt },
        { "a value, not a param", R"({"value":"fixed"})", std::nullopt },
        { "param not an object", R"({"value":{"param":[]}})", std::nullopt },
        { "not an object", R"("text")", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const field = read_reply_field("k_x", invitations_test_json(c.spec));
        if (!c.want) {
            EXPECT_FALSE(field.has_value());
            continue;
        }
        // ASSERT and not EXPECT, because the next line dereferences the field. A failure here ends
        // the test, so later rows are not run.
        ASSERT_TRUE(field.has_value());
        EXPECT_EQ(std::to_string(field->order) + " " + json::to_compact(reply_field_spec_json(field->spec)), *c.want);
    }
}

// Follows one form through every member of the written option. `venue` is missing from the result
// because its value is constant, `title` and `comment` get places of their own, and `confidential`
// is the only field left for extraFields. Reader and signature items with only an `inGroup` are
// dropped, as is the reader written as a `${...}` parameter.
TEST(ReadReplyInvitations, ReadsACommentFormWholeAndWritesItInOrder)
{
    auto const form = invitation("Official_Comment", R"({
        "content":{
            "confidential":{"order":3,"value":{"param":{"type":"string","optional":true,"enum":["yes","no"]}}},
            "comment":{"order":2,"description":"Your comment.","value":{"param":{"type":"string","maxLength":5000,"markdown":true}}},
            "title":{"order":1,"value":{"param":{"type":"string","maxLength":500}}},
            "venue":{"value":{"param":{"const":"ABC 2024"}}}},
        "forum":{"param":{"const":"forum7"}},
        "replyto":{"param":{"withForum":"forum7"}},
        "readers":{"param":{"items":[{"value":"ABC.cc/2024/Conference/Program_Chairs","optional":false},
            {"value":"ABC.cc/2024/Conference/Submission7/Reviewers/Submitted","optional":true},
            {"value":"${3/signatures}"},{"inGroup":"ABC.cc/2024/Conference"}]}}})",
        R"({"duedate":1700000500000,"expdate":1700000900000,"maxReplies":1,
            "details":{"repliedNotes":[{"id":"mine1"},{"id":"gone1","ddate":5},{"ddate":null}]},
            "edit":{"signatures":{"param":{"items":[{"prefix":"ABC.cc/2024/Conference/Submission7/Reviewer_.*"},
                {"value":"ABC.cc/2024/Conference/Submission7/Authors","optional":false},{"inGroup":"x"}]}}}})");
    // `withForum` makes each note with an id a target, so the middle one, which has only a number,
    // adds nothing. Of the three replied notes in the form, only mine1 has an id and no deletion
    // date. That one live reply uses up a maxReplies of 1, hence canPostNew is false.
    std::vector<Json> const notes = { invitations_test_json(R"({"id":"forum7"})"),
        invitations_test_json(R"({"number":3})"), invitations_test_json(R"({"id":"review1"})") };

    auto const options = read_answer({ form }, notes);
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(json::to_compact(reply_option_json(options[0])),
        R"({"invitation":"ABC.cc/2024/Conference/Submission7/-/Official_Comment","label":"Official Comment",)"
        R"("kind":"comment","targets":["forum7","review1"],"bodyField":"comment","bodyMaxLength":5000,)"
        R"("bodyMarkdown":true,"titleField":{"key":"title","label":"Title","description":null,"optional":false,)"
        R"("markdown":false,"maxLength":500,"minLength":null,"choices":[],"valueType":"string"},)"
        R"("extraFields":[{"key":"confidential","label":"Confidential","description":null,"optional":true,)"
        R"("markdown":false,"maxLength":null,"minLength":null,"choices":["yes","no"],"valueType":"string"}],)"
        R"("readerChoices":[{"value":"ABC.cc/2024/Conference/Program_Chairs","label":"Program chairs",)"
        R"("mandatory":true},{"value":"ABC.cc/2024/Conference/Submission7/Reviewers/Submitted",)"
        R"("label":"Reviewers who submitted","mandatory":false}],"fixedReaders":[],)"
        R"("signatureCandidates":[{"value":"ABC.cc/2024/Conference/Submission7/Reviewer_.*","isPrefix":true,)"
        R"("optional":true},{"value":"ABC.cc/2024/Conference/Submission7/Authors","isPrefix":false,)"
        R"("optional":false}],"duedateMs":1700000500000,"expdateMs":1700000900000,"maxReplies":1,)"
        R"("repliedNoteIds":["mine1"],"canPostNew":false,"sendForum":true})");
}

// Both time limits count the exact instant: a cdate equal to now is already open, an expdate equal
// to now is already closed. `writable` keeps a form past its expdate. Odd_Comment shows that dates
// that are not whole numbers are ignored: 1.7e13 would lie in the future if it were read. Reviews
// and the three malformed entries at the end are skipped without stopping the others.
TEST(ReadReplyInvitations, KeepsRebuttalsAndCommentsThatAreOpenRebuttalsFirst)
{
    auto const options = read_answer({
        invitation("Official_Comment", kCommentNote),
        invitation("Official_Review", kCommentNote),
        invitation("Meta_Review", kCommentNote),
        invitation("Public_Comment", kCommentNote),
        invitation("Rebuttal", kCommentNote),
        invitation("Not_Yet_Comment", kCommentNote, R"({"cdate":1700000000001})"),
        invitation("Opened_Comment", kCommentNote, R"({"cdate":1700000000000})"),
        invitation("Closed_Comment", kCommentNote, R"({"expdate":1700000000000})"),
        invitation("Late_Comment", kCommentNote, R"({"expdate":1700000000000,"details":{"writable":true}})"),
        invitation("Odd_Comment", kCommentNote, R"({"expdate":"soon","cdate":1.7e13})"),
        invitations_test_json(R"({"id":"ABC/-/Comment_Without_Edit"})"),
        invitations_test_json(R"({"id":"ABC/-/Comment_Note_Not_Object","edit":{"note":"x"}})"),
        invitations_test_json(R"([1])"),
    });
    std::vector<std::string> names;
    // Takes the part after the last slash, so an id ending in "/-/Rebuttal" gives "Rebuttal
    // rebuttal" with its kind. The rebuttal is fifth in the input but first here, while the
    // comments keep the order they came in.
    for (auto const& option : options)
        names.push_back(option.invitation.substr(option.invitation.rfind('/') + 1) + " " + std::string(reply_kind_text(option.kind)));
    EXPECT_EQ(names, (std::vector<std::string> { "Rebuttal rebuttal", "Official_Comment comment",
                         "Public_Comment comment", "Opened_Comment comment", "Late_Comment comment",
                         "Odd_Comment comment" }));
    // In the order checked above, index 4 is Late_Comment, which is kept although its expdate
    // equals now.
    EXPECT_EQ(options[4].expdate_ms, kNow);
    EXPECT_TRUE(options[4].writable);

    // An `invitations` member that is not an array, or an answer that is not an object, gives an
    // empty list and no error.
    EXPECT_TRUE(read_reply_invitations(invitations_test_json(R"({"invitations":{}})"), "forum7", {}, VenueInfo {}, kNow).empty());
    EXPECT_TRUE(read_reply_invitations(invitations_test_json(R"([])"), "forum7", {}, VenueInfo {}, kNow).empty());
}

// A form without a usable body field is not offered at all, so the choice of body also decides
// whether the invitation appears.
TEST(ReadReplyInvitations, ChoosesTheBodyFieldByNameThenByTheLongestMarkdownText)
{
    struct Case {
        std::string_view name;
        std::string_view content;
        std::string_view body; // Empty: the invitation is not offered.
    };
    // The names comment, rebuttal, response and reply are tried in that order and win over any
    // markdown field. After them comes the markdown text with the largest maxLength. In the long
    // row a and b tie at 5000 and b wins with order 3 over 1; d is out because its type is a list,
    // e because it is not markdown. A constant `comment` does not count as a field, so its form
    // has no body.
    Case const cases[] = {
        { "comment before rebuttal", R"({"rebuttal":{"value":{"param":{}}},"comment":{"value":{"param":{}}}})", "comment" },
        { "rebuttal before response", R"({"response":{"value":{"param":{}}},"rebuttal":{"value":{"param":{}}}})", "rebuttal" },
        { "response before reply", R"({"reply":{"value":{"param":{}}},"response":{"value":{"param":{}}}})", "response" },
        { "reply", R"({"reply":{"value":{"param":{}}},"text":{"value":{"param":{"markdown":true}}}})", "reply" },
        { "longest markdown text, the later of equals",
            R"({"a":{"order":1,"value":{"param":{"markdown":true,"maxLength":5000}}},)"
            R"("b":{"order":3,"value":{"param":{"markdown":true,"maxLength":5000}}},)"
            R"("c":{"order":2,"value":{"param":{"markdown":true,"maxLength":200}}},)"
            R"("d":{"order":4,"value":{"param":{"markdown":true,"maxLength":9000,"type":"string[]"}}},)"
            R"("e":{"order":5,"value":{"param":{"maxLength":9000}}}})",
            "b" },
        { "markdown without a length", R"({"x":{"value":{"param":{"markdown":true}}}})", "x" },
        { "a markdown title is never the body", R"({"title":{"value":{"param":{"markdown":true}}}})", "" },
        { "no markdown text", R"({"x":{"value":{"param":{"maxLength":100}}}})", "" },
        { "comment fixed by the invitation", R"({"comment":{"value":{"param":{"const":"x"}}}})", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const options
            = read_answer({ invitation("Official_Comment", R"({"content":)" + std::string(c.content) + "}") });
        if (c.body.empty()) {
            EXPECT_TRUE(options.empty());
            continue;
        }
        ASSERT_EQ(options.size(), 1u);
        EXPECT_EQ(options[0].body_field, c.body);
    }
}

// A field without an order counts as 100, so alpha ties with zeta and comes first by key, between
// early at 99 and late at 101. `comment` is missing from the keys because it is taken as the body.
TEST(ReadReplyInvitations, OrdersFieldsByOrderThenKey)
{
    auto const options = read_answer({ invitation("Official_Comment", R"({"content":{
        "comment":{"order":0,"value":{"param":{}}},
        "zeta":{"order":100,"value":{"param":{}}},
        "alpha":{"value":{"param":{}}},
        "late":{"order":101,"value":{"param":{}}},
        "early":{"order":99,"value":{"param":{}}},
        "neg":{"order":-1,"value":{"param":{}}}}})") });
    ASSERT_EQ(options.size(), 1u);
    std::vector<std::string> keys;
    for (auto const& field : options[0].extra_fields)
        keys.push_back(field.key);
    EXPECT_EQ(keys, (std::vector<std::string> { "neg", "early", "alpha", "zeta", "late" }));
}

TEST(ReadReplyInvitations, ReadsTargetsReadersSignaturesAndLimits)
{
    // The notes name their invitation in two ways, as a list and as a single string, and both have
    // to match. The last one matches as well but has no id, so it can't become a target.
    std::vector<Json> const notes = {
        invitations_test_json(R"({"id":"forum7","invitations":["ABC/-/Submission"]})"),
        invitations_test_json(R"({"id":"review1","invitations":["ABC/Submission7/-/Official_Review"]})"),
        invitations_test_json(R"({"id":"review2","invitation":"ABC/Submission7/-/Official_Review"})"),
        invitations_test_json(R"({"invitations":["ABC/Submission7/-/Official_Review"]})"),
    };
    struct Case {
        std::string_view name;
        std::string_view note_extra;  // Members added to the comment template.
        std::string_view extra;       // Members added to the invitation.
        std::string_view want;        // The option's JSON members, compact.
    };
    // A `replyto` without a `param` falls back to the forum, but a `param` that names neither a
    // forum nor an invitation leaves no targets. A `${...}` entry is dropped from a fixed
    // signature list yet kept as a signature item. An item that does not say whether it is
    // optional counts as optional. A negative maxReplies is read as no limit, so a new reply stays
    // possible although one is already there.
    Case const cases[] = {
        { "replyto by invitation", R"({"replyto":{"param":{"withInvitation":"ABC/Submission7/-/Official_Review"}}})", "{}",
            R"({"targets":["review1","review2"]})" },
        { "replyto a parameter", R"({"replyto":"${2/note/id}"})", "{}", R"({"targets":["forum7"]})" },
        { "replyto absent", R"({"replyto":null})", "{}", R"({"targets":["forum7"]})" },
        { "replyto param naming nothing", R"({"replyto":{"param":{"regex":".*"}}})", "{}", R"({"targets":[]})" },
        { "replyto an object without param", R"({"replyto":{"x":1}})", "{}", R"({"targets":["forum7"]})" },
        { "fixed readers", R"({"readers":["${3/signatures}","Venue/2025/Conference/Program_Chairs","everyone",5]})", "{}",
            R"({"readerChoices":[],"fixedReaders":["Program chairs","Everyone"]})" },
        { "fixed signatures", "{}", R"({"edit":{"signatures":["${3/x}","ABC/Program_Chairs",3]}})",
            R"({"signatureCandidates":[{"value":"ABC/Program_Chairs","isPrefix":false,"optional":false}]})" },
        { "signature items", "{}",
            R"({"edit":{"signatures":{"param":{"items":[{"prefix":"~.*"},{"value":"${x}","optional":false},)"
            R"({"prefix":3,"optional":"no"}]}}}})",
            R"({"signatureCandidates":[{"value":"~.*","isPrefix":true,"optional":true},)"
            R"({"value":"${x}","isPrefix":false,"optional":false}]})" },
        { "max replies reached by a live note only", "{}",
            R"({"maxReplies":1,"details":{"repliedNotes":[{"id":"old","ddate":1700}]}})",
            R"({"maxReplies":1,"repliedNoteIds":[],"canPostNew":true})" },
        { "max replies capped", "{}", R"({"maxReplies":99999999999})",
            R"({"maxReplies":4294967295,"canPostNew":true})" },
        { "negative max replies", "{}", R"({"maxReplies":-1,"details":{"repliedNotes":[{"id":"a"}]}})",
            R"({"maxReplies":null,"repliedNoteIds":["a"],"canPostNew":true})" },
        { "forum without param", R"({"forum":"forum7"})", "{}", R"({"sendForum":false})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsed anew for each row, so members added by one row do not carry over to the next. The
        // loop can replace a member but not remove it, which is why the "replyto absent" row sets
        // it to null.
        auto note = invitations_test_json(kCommentNote);
        auto const note_extra = invitations_test_json(c.note_extra);
        for (auto const& [key, value] : note_extra.items())
            note[key] = value;
        auto const options = read_answer({ invitation("Official_Comment", note.dump(), c.extra) }, notes);
        ASSERT_EQ(options.size(), 1u);
        auto const written = reply_option_json(options[0]);
        Json got = Json::object();
        auto const want = invitations_test_json(c.want);
        // Copies only the members the row names, so a row need not spell out the whole option.
        // `at` throws if the written option lacks one of them.
        for (auto const& [key, value] : want.items())
            got[key] = written.at(key);
        EXPECT_EQ(json::to_compact(got), c.want);
    }
}

// Some rows break several rules at once to pin which refusal comes first: an empty body before a
// long one's wrong target or a used-up form, and a missing extra field before a missing title.
TEST(CheckOpenReviewReply, RefusesInOrderWithTheExactSentences)
{
    struct Case {
        std::string_view name;
        // A plain function pointer is enough because the lambdas capture nothing. Each changes the
        // form and reply made for its own row.
        void (*change)(ReplyOption&, PostReplyArgs&);
        std::optional<std::string_view> want;
    };
    // Length is counted in UTF-16 units, not bytes or characters. Nine digits and an emoji make 9
    // + 2 = 11 and are refused, eight and an emoji make 10 and pass. Ten "é" also pass, though
    // they take 20 bytes in UTF-8.
    Case const cases[] = {
        { "passes", [](ReplyOption&, PostReplyArgs&) {}, std::nullopt },
        { "blank body first of all", [](ReplyOption& o, PostReplyArgs& r) {
              // The ideographic space U+3000 counts as blank along with the ASCII ones, so a body
              // made up of nothing else is empty.
              r.body = " \n\t\u3000";
              r.replyto = "elsewhere";
              o.can_post_new = false;
          }, "The reply is empty." },
        { "too long before a wrong target", [](ReplyOption&, PostReplyArgs& r) {
              r.body = "0123456789X";
              r.replyto = "elsewhere";
          }, "The reply is 11 characters; this venue allows 10." },
        { "a character outside the BMP counts two", [](ReplyOption&, PostReplyArgs& r) { r.body = "123456789\U0001F600"; },
            "The reply is 11 characters; this venue allows 10." },
        { "ten units pass", [](ReplyOption&, PostReplyArgs& r) { r.body = "12345678\U0001F600"; }, std::nullopt },
        { "BMP letters count one each", [](ReplyOption&, PostReplyArgs& r) { r.body = "éééééééééé"; }, std::nullopt },
        { "wrong target", [](ReplyOption&, PostReplyArgs& r) { r.replyto = "forum7 "; },
            "This kind of reply can't go under that note." },
        { "no new reply left", [](ReplyOption& o, PostReplyArgs&) { o.can_post_new = false; },
            "A reply of this kind has already been posted here. Edit it instead." },
        { "an edit of the reply there", [](ReplyOption& o, PostReplyArgs& r) {
              o.can_post_new = false;
              // A note_id makes this an edit of an existing reply, and the limit on new replies
              // does not apply to it.
              r.note_id = "mine1";
          }, std::nullopt },
        { "closed at its expiry", [](ReplyOption& o, PostReplyArgs&) { o.expdate_ms = kNow; },
            "This reply window has closed." },
        { "open a millisecond before", [](ReplyOption& o, PostReplyArgs&) { o.expdate_ms = kNow + 1; }, std::nullopt },
        { "past its expiry but writable", [](ReplyOption& o, PostReplyArgs&) {
              o.expdate_ms = kNow - 1;
              o.writable = true;
          }, std::nullopt },
        { "required field blank", [](ReplyOption& o, PostReplyArgs& r) {
              r.extra["confidence"] = " ";
              // The title is now required and empty too, but the refusal names the extra field,
              // which shows that extra fields are checked before the title.
              o.title_field->optional = false;
          }, "Fill in \u201cConfidence\u201d." },
        { "required field missing", [](ReplyOption&, PostReplyArgs& r) { r.extra.clear(); },
            "Fill in \u201cConfidence\u201d." },
        { "required title", [](ReplyOption& o, PostReplyArgs& r) {
              o.title_field->optional = false;
              r.title = "\u00a0";
          }, "Add a title." },
        { "reader not on offer", [](ReplyOption&, PostReplyArgs& r) {
              // The first reader is on offer and the second is not. The refusal names only the
              // second, by a label made from the last part of its group id.
              r.readers = { "ABC/Submission7/Reviewers", "ABC/Submission7/Area_Chairs" };
          }, "\u201cArea chairs\u201d can't be chosen as a reader of this reply." },
        { "readers of a form that fixes them are not sent", [](ReplyOption& o, PostReplyArgs& r) {
              // With no choices to pick from, the picked readers are ignored instead of refused.
              // The edit leaves them out as well.
              o.reader_choices.clear();
              r.readers = { "anyone" };
          }, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto option = comment_option();
        auto reply = comment_reply();
        c.change(option, reply);
        auto const refusal = check_openreview_reply(option, reply, kNow);
        if (!c.want) {
            EXPECT_EQ(refusal, std::nullopt);
            continue;
        }
        // Compares optional with optional, so a reply that is wrongly let through shows up as a
        // failed comparison and nothing empty is dereferenced.
        EXPECT_EQ(refusal, std::optional<std::string>(*c.want));
    }
}

TEST(CheckOpenReviewReply, CountsAFiveThousandLimitAsTheVenueDoes)
{
    auto option = comment_option();
    option.body_max_length = 5000;
    auto reply = comment_reply();
    reply.body = std::string(5000, 'a');
    EXPECT_EQ(check_openreview_reply(option, reply, kNow), std::nullopt);
    reply.body = std::string(5001, 'a');
    EXPECT_EQ(check_openreview_reply(option, reply, kNow), "The reply is 5001 characters; this venue allows 5000.");
    // 4999 letters and one emoji are 5000 characters but 5001 UTF-16 units, so this body is
    // refused while 5000 plain letters pass.
    reply.body = std::string(4999, 'a') + "\U0001F4A1";
    EXPECT_EQ(check_openreview_reply(option, reply, kNow), "The reply is 5001 characters; this venue allows 5000.");
}

// The body goes out exactly as typed, spaces and line break included, while the title and extra
// values are trimmed. The content keys come out in alphabetical order, not in the order of the
// form: grade stands before rating although it was added after it.
TEST(BuildOpenReviewReplyEdit, WritesTheExactEdit)
{
    auto option = comment_option();
    option.send_forum = true;
    option.extra_fields.push_back(field_spec("rating", "Rating"));
    // `back()` is the field pushed just before, so each push has to be followed directly by its
    // value type.
    option.extra_fields.back().value_type = "integer";
    option.extra_fields.push_back(field_spec("grade", "Grade"));
    option.extra_fields.back().value_type = "integer";
    option.extra_fields.push_back(field_spec("tags", "Tags"));
    option.extra_fields.back().value_type = "string[]";
    option.extra_fields.push_back(field_spec("empty", "Empty", true));
    auto reply = comment_reply();
    reply.body = "  Thanks, *all*.\n";
    reply.title = "  Re: scope ";
    reply.note_id = "mine1";
    // The duplicate is dropped, and the program chairs come first in the edit although they were
    // picked second.
    reply.readers = { "ABC/Submission7/Reviewers", "ABC/Program_Chairs", "ABC/Submission7/Reviewers" };
    // Each value shows one rule of conversion. " -12 " is a whole number and becomes one, while
    // "4: good" is not and stays text even in an integer field. A "string[]" field wraps its text
    // in a list of one without splitting at the comma. A blank value and a key the form does not
    // have are left out.
    reply.extra = { { "confidence", " 4 " }, { "rating", " -12 " }, { "grade", "4: good" }, { "tags", " a, b " },
        { "empty", "  " }, { "unknown", "x" } };

    EXPECT_EQ(json::to_compact(build_openreview_reply_edit(option, reply)),
        R"({"invitation":"ABC.cc/2024/Conference/Submission7/-/Official_Comment","note":{"content":{)"
        R"("comment":{"value":"  Thanks, *all*.\n"},"confidence":{"value":"4"},"grade":{"value":"4: good"},)"
        R"("rating":{"value":-12},"tags":{"value":["a, b"]},"title":{"value":"Re: scope"}},"forum":"forum7",)"
        R"("id":"mine1","readers":["ABC/Program_Chairs","ABC/Submission7/Reviewers"],"replyto":"review1"},)"
        R"("signatures":["ABC/Submission7/Authors"]})");
}

// With no reader choices and no title field, the readers and title in the reply are dropped.
// `forum` and `id` are missing as well, since the form does not ask for the forum and the reply
// has no note_id.
TEST(BuildOpenReviewReplyEdit, LeavesOutWhatTheFormDoesNotAskFor)
{
    auto option = comment_option();
    option.reader_choices.clear();
    option.title_field.reset();
    // The last extra field of comment_option() is note_to_chairs, the optional one filled in
    // below.
    option.extra_fields.back().value_type = "integer";
    auto reply = comment_reply();
    reply.title = "Not asked for";
    reply.readers = { "ABC/Program_Chairs" };
    // Twenty digits do not fit a 64-bit integer, so the value is sent as the text it was typed as
    // and no digits are lost.
    reply.extra["note_to_chairs"] = "99999999999999999999";
    EXPECT_EQ(json::to_compact(build_openreview_reply_edit(option, reply)),
        R"({"invitation":"ABC.cc/2024/Conference/Submission7/-/Official_Comment","note":{"content":{)"
        R"("comment":{"value":"Thanks!"},"confidence":{"value":"4"},"note_to_chairs":{"value":"99999999999999999999"}},)"
        R"("replyto":"review1"},"signatures":["ABC/Submission7/Authors"]})");

    // Mandatory readers join those picked, each once.
    option = comment_option();
    // Only reviewers are picked, yet the program chairs appear in the edit because their choice is
    // marked mandatory. The rest of the reply is carried over from above and does not matter here,
    // since only the readers are compared.
    reply.readers = { "ABC/Submission7/Reviewers" };
    auto const readers = build_openreview_reply_edit(option, reply)["note"]["readers"];
    EXPECT_EQ(readers.dump(), R"(["ABC/Program_Chairs","ABC/Submission7/Reviewers"])");
}
