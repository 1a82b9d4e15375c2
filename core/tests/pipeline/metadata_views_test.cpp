/*
 * Checks how YAML text becomes a PaperMeta and how author names are taken out of an OpenAlex
 * authorships value. A table sends one YAML text after another through parse_paper_meta and
 * compares the whole result, or expects a failure. Two further tests pin the error text for a
 * repeated field and the filtering of a mixed JSON array. The inputs are literals in the code, so
 * the order of the tests does not matter.
 */
#include <gtest/gtest.h>

#include "pipeline/metadata_views.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

using namespace quorval;
using namespace quorval::pipeline;

namespace {

struct MetaCase {
    char const* name;
    char const* yaml;
    // Kept apart from an empty PaperMeta, which is a success with nothing in it, as for the empty
    // document.
    std::optional<PaperMeta> want; // nullopt: the read must fail.
};

TEST(ParsePaperMeta, ReadsFiveFieldsAndRefusesWrongShapes)
{
    // The members of PaperMeta follow in the order title, doi, authors, published, updated. A list
    // document is read in that same order, so six items are one too many and fail.
    MetaCase const cases[] = {
        { "other keys are skipped",
            "title: Deep Nets\nauthors:\n  - Ada Lovelace\n  - Alan Turing\nabstract: |\n  Long.\n"
            "categories: [cs.LG, {odd: value}]\n",
            PaperMeta { "Deep Nets", std::nullopt, { "Ada Lovelace", "Alan Turing" }, std::nullopt, std::nullopt } },
        { "null title is absent", "title:\ndoi: ~\npublished: null\n", PaperMeta {} },
        { "scalars keep their text",
            "title: 'null'\ndoi: 10.1000/ABC\npublished: 2023-05-01\nupdated: 2024\nauthors: [12, true]\n",
            PaperMeta { "null", "10.1000/ABC", { "12", "true" }, "2023-05-01", "2024" } },
        { "authors with nothing after the key", "title: T\nauthors:\n",
            PaperMeta { "T", std::nullopt, {}, std::nullopt, std::nullopt } },
        { "aliases are followed", "base: &name Grace Hopper\ntitle: *name\nauthors: [*name]\n",
            PaperMeta { "Grace Hopper", std::nullopt, { "Grace Hopper" }, std::nullopt, std::nullopt } },
        { "duplicates inside skipped values do not count", "extra: {a: 1, a: 2}\ntitle: T\n",
            PaperMeta { "T", std::nullopt, {}, std::nullopt, std::nullopt } },
        { "a list document reads by position", "- T\n- 10.1/x\n- [A]\n",
            PaperMeta { "T", "10.1/x", { "A" }, std::nullopt, std::nullopt } },
        { "an empty document", "", PaperMeta {} },
        { "authors as mappings", "title: T\nauthors:\n  - name: Ada\n", std::nullopt },
        { "authors as one name", "authors: Ada Lovelace\n", std::nullopt },
        { "authors as null", "authors: null\n", std::nullopt },
        { "title as a list", "title: [a, b]\n", std::nullopt },
        { "doi as a mapping", "doi: {value: x}\n", std::nullopt },
        { "a field given twice", "title: A\ntitle: B\n", std::nullopt },
        { "too many list items", "[a, b, [c], d, e, f]\n", std::nullopt },
        { "a scalar document", "just text\n", std::nullopt },
        { "not YAML", "title: [unclosed\n", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const meta = parse_paper_meta(c.yaml);
        // A row that expects failure stops here, because there is no wanted value to dereference
        // below.
        if (!c.want.has_value()) {
            EXPECT_FALSE(meta.has_value());
            continue;
        }
        ASSERT_TRUE(meta.has_value()) << meta.error();
        EXPECT_EQ(*meta, *c.want);
    }
}

TEST(ParsePaperMeta, ADuplicateFieldIsNamed)
{
    auto const meta = parse_paper_meta("doi: a\ntitle: T\ndoi: b\n");
    ASSERT_FALSE(meta.has_value());
    // The position is that of the second `doi` key, with lines and columns counted from one.
    EXPECT_EQ(meta.error(), "duplicate field `doi` at line 3 column 1");
}

TEST(OpenalexWorkAuthorNames, TakesTrimmedDisplayNamesAndSkipsTheRest)
{
    auto const authorships = Json::parse(R"json([
        { "author": { "display_name": "  Ada Lovelace " } },
        { "author": { "display_name": null } },
        { "author": { "display_name": 42 } },
        { "author": { "display_name": " \u3000 " } },
        { "raw_author_name": "No Author Object" },
        { "author": "Not An Object" },
        "not an authorship",
        { "author": { "display_name": "Alan\tTuring\u00a0", "id": "A1" } }
    ])json");
    // Trimming removes the no-break space at the end but keeps the tab inside the name. The
    // raw_author_name is no substitute for a missing author object.
    EXPECT_EQ(openalex_work_author_names(authorships), (std::vector<std::string> { "Ada Lovelace", "Alan\tTuring" }));
    EXPECT_TRUE(openalex_work_author_names(Json::object()).empty());
}

} // namespace
