/*
 * Checks how a fresh rendering is merged into a note the user may have edited, and the smaller
 * functions that read, split and assign such notes. Two renderings of one paper, an earlier and a
 * current one, drive the merge tests: the existing note usually holds the earlier block, and the
 * merge gets the current rendering. The block matters beyond its text, because it records what the
 * last export wrote, which is how the merge tells the user's tags and aliases from its own. A
 * merge that succeeds is repeated on its own output and must then change nothing.
 */
#include "obsidian_export/note_merge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorval::obsidian {
namespace {

// The paper as the previous export saw it, and as it is now: the citation
// key gained a letter, the "vision" tag went away.
RenderedNote earlier_rendering()
{
    ObsidianNoteInput input;
    input.id = "p1";
    input.citekey = "ferro2020";
    input.metadata.title = "Some Title";
    input.tags = { "ml", "vision" };
    return render_obsidian_note(input);
}

RenderedNote current_rendering()
{
    ObsidianNoteInput input;
    input.id = "p1";
    input.citekey = "ferro2020a";
    input.metadata.title = "Some Title";
    input.tags = { "ml" };
    return render_obsidian_note(input);
}

// The entries of current_rendering, in the order a new front matter has them: title, aliases,
// tags, ids. Keys missing from an existing note are appended in that order too.
constexpr std::string_view kTitle = "title: \"Some Title\"\n";
constexpr std::string_view kAliases = "aliases:\n  - \"ferro2020a\"\n";
constexpr std::string_view kTags = "tags:\n  - \"ml\"\n";
constexpr std::string_view kIds = "citekey: \"ferro2020a\"\nquorval-id: \"p1\"\n"
                                  "quorval-link: \"orvantis://widget?route=paper&id=p1\"\n";

// Which block the note holds before the merge. Earlier and Current remember the tags and citation
// key they were exported with; WithoutMemory has the markers but no such record, so the merge
// cannot tell a dropped tag from one the user added.
enum class OldBlock { Earlier, Current, WithoutMemory };

struct EntryCase {
    std::string_view name;
    OldBlock old_block;
    std::string front_matter;
    std::string want;
};

TEST(ObsidianNoteMerge, RefreshesManagedEntriesAndKeepsTheUsers)
{
    std::string const ids(kIds);
    // With Earlier the remembered tags are ml and vision. Of ml, vision and to-read only the last
    // is therefore the user's; it is kept first and the paper's present ml follows. Entries that
    // already mean the right thing keep their spelling, as `tags: [ml]` does, and a list with a
    // value that cannot be a tag, such as true, is not touched.
    EntryCase const cases[] = {
        { "reordered keys, user entries and an unquoted title survive; missing keys are appended", OldBlock::Current,
            "quorval-link: \"orvantis://widget?route=paper&id=p1\"\nstatus: reading\ntitle: Some Title # mine\n"
            "# a comment of the user\nquorval-id: 'p1'\ntags: [ml]\n",
            "quorval-link: \"orvantis://widget?route=paper&id=p1\"\nstatus: reading\ntitle: Some Title # mine\n"
            "# a comment of the user\nquorval-id: 'p1'\ntags: [ml]\n"
            "aliases:\n  - \"ferro2020a\"\ncitekey: \"ferro2020a\"\n" },
        { "the user's tag stays first, the tag the paper lost goes", OldBlock::Earlier,
            std::string(kTitle) + "tags:\n  - ml\n  - vision\n  - to-read\n" + std::string(kAliases) + ids,
            std::string(kTitle) + "tags:\n  - \"to-read\"\n  - \"ml\"\n" + std::string(kAliases) + ids },
        { "tags written as one string", OldBlock::Earlier, std::string(kTitle) + "tags: '#ml, vision'\n" + ids,
            std::string(kTitle) + std::string(kTags) + ids + std::string(kAliases) },
        { "a number in the tag list is a tag", OldBlock::Earlier, std::string(kTitle) + "tags: [ml, 2020]\n" + ids,
            std::string(kTitle) + "tags:\n  - \"2020\"\n  - \"ml\"\n" + ids + std::string(kAliases) },
        { "a tag list holding a boolean is left alone", OldBlock::Earlier, std::string(kTitle) + "tags: [ml, true]\n" + ids,
            std::string(kTitle) + "tags: [ml, true]\n" + ids + std::string(kAliases) },
        { "without a memory line no tag is taken out", OldBlock::WithoutMemory,
            std::string(kTitle) + "tags:\n  - vision\n  - ml\n" + ids, std::string(kTitle) + "tags:\n  - vision\n  - ml\n" + ids + std::string(kAliases) },
        { "the old alias goes, the user's alias stays", OldBlock::Earlier,
            std::string(kTitle) + "aliases: [ferro2020, My Alias]\n" + std::string(kTags) + ids,
            std::string(kTitle) + "aliases:\n  - \"My Alias\"\n  - \"ferro2020a\"\n" + std::string(kTags) + ids },
        { "a second title goes, a stale doi goes, comments after them stay", OldBlock::Current,
            "title: Old Title\n\n# kept\ndoi: \"10.1/gone\"\n# kept too\ntitle: \"Some Title\"\n" + std::string(kAliases)
                + std::string(kTags) + ids,
            std::string(kTitle) + "\n# kept\n# kept too\n" + std::string(kAliases) + std::string(kTags) + ids },
        { "a deleted tags entry comes back at the end", OldBlock::Current, std::string(kTitle) + std::string(kAliases) + ids,
            std::string(kTitle) + std::string(kAliases) + ids + std::string(kTags) },
    };
    auto const now = current_rendering();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string old_block;
        switch (c.old_block) {
        case OldBlock::Earlier:
            old_block = earlier_rendering().block;
            break;
        case OldBlock::Current:
            old_block = now.block;
            break;
        case OldBlock::WithoutMemory:
            old_block = "%% quorval:start %%\nold text\n%% quorval:end %%";
            break;
        }
        // User text stands on both sides of the block, so the comparison below also shows that the
        // merge leaves it in place.
        auto const existing = "---\n" + c.front_matter + "---\n\nMy text above.\n" + old_block + "\nBelow.\n";
        auto const merged = merge_obsidian_note(existing, now);
        ASSERT_TRUE(merged.has_value());
        EXPECT_EQ(*merged, "---\n" + c.want + "---\n\nMy text above.\n" + now.block + "\nBelow.\n");
        EXPECT_EQ(merge_obsidian_note(*merged, now), merged) << "a second merge changes nothing";
    }
}

// An empty `want` means that the merge refuses the file because it finds no block below the front
// matter.
struct FileCase {
    std::string_view name;
    std::string existing;
    std::optional<std::string> want;
};

TEST(ObsidianNoteMerge, KeepsTheFileAroundTheBlock)
{
    auto const now = current_rendering();
    auto const earlier = earlier_rendering();
    auto const fresh_front = "---\n" + std::string(kTitle) + std::string(kAliases) + std::string(kTags) + std::string(kIds) + "---\n";
    auto const crlf = [](std::string_view text) { return apply_line_endings(text, LineEndings::CrLf); };
    // The markers count only below a closed front matter and in the right order. Where front
    // matter is absent or never closed, a new one goes on top and the old lines stay as body text.
    // Only the first block is refreshed, so a copied second one keeps its old content. In the CR
    // LF case the lone "\n" lines outside the rewritten parts must come through as they are.
    FileCase const cases[] = {
        { "start marker deleted", "---\n---\nold text\n%% quorval:end %%\n", std::nullopt },
        { "end marker before the start marker", "%% quorval:end %%\n%% quorval:start %%\n", std::nullopt },
        { "markers only inside the front matter", "---\nx: \"%% quorval:start %% %% quorval:end %%\"\n---\n", std::nullopt },
        { "no front matter: a new one on top", "Intro\n" + earlier.block + "\nAfter",
            fresh_front + "Intro\n" + now.block + "\nAfter" },
        { "unclosed front matter counts as none", "---\ntitle: x\n" + earlier.block,
            fresh_front + "---\ntitle: x\n" + now.block },
        { "byte-order mark stays in front", "\xEF\xBB\xBF---\n" + std::string(kTitle) + "---\n" + earlier.block,
            "\xEF\xBB\xBF---\n" + std::string(kTitle) + std::string(kAliases) + std::string(kTags) + std::string(kIds)
                + "---\n" + now.block },
        { "only the first marker pair is the block", "---\n---\n" + earlier.block + "\n" + earlier.block + "\n",
            fresh_front + now.block + "\n" + earlier.block + "\n" },
        { "CR LF in rewritten entries and the block, the rest byte for byte",
            crlf("---\n" + std::string(kTitle) + "tags: [vision]  \n---\n") + "Above\r\nlone\n" + crlf(earlier.block)
                + "\r\nBelow\nx",
            crlf("---\n" + std::string(kTitle) + std::string(kTags) + std::string(kAliases) + std::string(kIds) + "---\n")
                + "Above\r\nlone\n" + crlf(now.block) + "\r\nBelow\nx" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const merged = merge_obsidian_note(c.existing, now);
        EXPECT_EQ(merged, c.want);
        if (merged) {
            EXPECT_EQ(merge_obsidian_note(*merged, now), merged) << "a second merge changes nothing";
        }
    }
}

// The values are picked to upset the format: "%%" as in the markers, quotes, a colon and a tab in
// the title, a line break in the abstract, letters outside ASCII. The bare input covers the other
// end, with nothing but an id.
TEST(ObsidianNoteMerge, NewNoteMergedWithItsOwnRenderingIsUnchanged)
{
    ObsidianNoteInput full;
    full.id = "2101.00001v2";
    full.citekey = "Key %% 2021";
    full.metadata.title = "A \"quoted\" title: with\ttab";
    full.metadata.authors = { "Ada Lovelace", "Alan Turing" };
    full.metadata.published = "2021-01-01";
    full.metadata.venue = "Venue";
    full.metadata.doi = "10.1000/x(y)";
    full.metadata.arxiv_id = "2101.00001";
    full.metadata.abstract = "Line one.\n%% line two";
    full.tags = { "a", "b/c", "Ünï" };
    full.highlights.push_back({ .text = "quote", .comment = "c", .color = "#fff", .page = 2 });
    full.notes_link = "notes.md";
    ObsidianNoteInput bare;
    bare.id = "bare";
    for (auto const& input : { full, bare }) {
        SCOPED_TRACE(input.id);
        auto const note = render_obsidian_note(input);
        // The rendering itself is not converted, so with CrLf the merge has to match the note's
        // line endings to give back equal text.
        for (auto const mode : { LineEndings::Lf, LineEndings::CrLf }) {
            auto const text = apply_line_endings(new_obsidian_note_text(note), mode);
            EXPECT_EQ(merge_obsidian_note(text, note), text);
        }
    }
}

TEST(ObsidianNoteMerge, ReadsOneFrontMatterValueAsText)
{
    struct Case {
        std::string_view note;
        std::string_view key;
        std::optional<std::string> want;
    };
    // Quotes and outer blanks are removed, and a value left empty counts as none. A value that is
    // not valid YAML comes back as written. Keys are compared with case, and the opening line must
    // be the very start of the note, apart from a byte-order mark.
    Case const cases[] = {
        { "---\narxiv: 2101.00010\n---\n", "arxiv", "2101.00010" }, // A number keeps its written text.
        { "---\nquorval-id: \" p1 \"\n---\n", "quorval-id", "p1" },
        { "\xEF\xBB\xBF---\r\ndoi: '10.1/x'\r\n---   \r\nbody", "doi", "10.1/x" },
        { "---\ndoi: \"\"\n---\n", "doi", std::nullopt },
        { "---\ndoi: [unclosed\n---\n", "doi", "[unclosed" },
        { "---\ntitle: a\ntitle: b\n---\n", "title", "a" }, // Only the first entry's line is parsed.
        { "---\nDOI: x\n---\n", "doi", std::nullopt },
        { "---\ndoi: x\n", "doi", std::nullopt },            // Never closed.
        { "text\n---\ndoi: x\n---\n", "doi", std::nullopt }, // Not at the top.
        { " ---\ndoi: x\n---\n", "doi", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.note);
        EXPECT_EQ(read_front_matter_value(c.note, c.key), c.want);
    }
}

TEST(ObsidianNoteMerge, SplitsEntriesAtTopLevelKeys)
{
    struct Case {
        std::string_view line;
        std::optional<std::string> want;
    };
    Case const cases[] = {
        { "title: x\n", "title" },          { "title:\n", "title" },        { "url: http://a.b/c\n", "url" },
        { "http://a.b: x\n", "http://a.b" }, { "key :x\n", std::nullopt },  { "\"a: b\" : x\n", "a: b" },
        { "'k'x: y\n", std::nullopt },      { "  nested: x\n", std::nullopt }, { "- item\n", std::nullopt },
        { "# c: x\n", std::nullopt },       { "\n", std::nullopt },         { "key  : x", "key" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(front_matter_entry_key(c.line), c.want);
    }
    // An indented line belongs to the entry above it, while the blank line and comment after it
    // form an entry without a key. Dropping "a" would thus leave "# tail" in place. The four texts
    // joined give the input again, including the missing last line break.
    std::string_view const content = "# head\na: 1\n  more\n\n# tail\nb: 2";
    auto const entries = split_front_matter_entries(content);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].text, "# head\n");
    EXPECT_EQ(entries[1].key, "a");
    EXPECT_EQ(entries[1].text, "a: 1\n  more\n");
    EXPECT_EQ(entries[2].text, "\n# tail\n");
    EXPECT_EQ(entries[3].text, "b: 2");
}

TEST(ObsidianNoteMerge, OwnershipFollowsTheDeepLinkInTheBlock)
{
    ObsidianNoteInput input;
    // "a" is the beginning of "a b", so a link to the longer id must not pass as a link to the
    // shorter one.
    input.id = "a b";
    auto const text = new_obsidian_note_text(render_obsidian_note(input));
    EXPECT_TRUE(note_is_managed_for(text, "a b"));
    EXPECT_FALSE(note_is_managed_for(text, "a"));
    // The link in the front matter alone does not count.
    EXPECT_FALSE(note_is_managed_for(text.substr(0, text.find(kManagedBlockStart)) + "%% quorval:start %%\n%% quorval:end %%", "a b"));
    // Nor do markers quoted in the front matter: the block is the one below it.
    auto const quoted_markers = "---\nx: \"%% quorval:start %% %% quorval:end %%\"\n---\n";
    EXPECT_FALSE(note_is_managed_for(quoted_markers, "a b"));
    EXPECT_TRUE(note_is_managed_for(std::string(quoted_markers) + render_obsidian_note(input).block, "a b"));
}

} // namespace
} // namespace quorval::obsidian
