/*
 * Runs the decoders of several small records over tables of JSON texts and compares either the
 * record read or the whole refusal message. Each table goes through check_cases, which parses a
 * row's text, hands the value to the decoder and then checks the one outcome the row names.
 * Messages are compared word for word, so a change in the shared decoding code shows up here. Two
 * tests go further: one stops at the first bad element of a list, the other decodes a second
 * record on the same thread after the seeds.
 */
#include "records/neighbour_args.h"

#include "base/json_record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace quorval::records {
namespace {

// One row: the JSON text, and the message it is refused with ("" when it is
// read) or, when read, a check of the record.
template <class R>
struct Case {
    char const* text;
    char const* error;
    // Rows that expect a refusal leave this out; it is then value-initialised and never compared.
    R want {};
};

// R must be named at each call: it cannot be deduced from a plain array, a lambda or a function
// name, which convert to the span and the std::function once R is known.
template <class R>
void check_cases(std::span<Case<R> const> cases, std::function<Result<R>(Json const&)> const& decode)
{
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const value = json::parse(c.text);
        // A failed ASSERT returns from this helper only: the table's remaining rows are skipped,
        // but the calling test carries on with its next statement.
        ASSERT_TRUE(value.has_value()) << value.error();
        auto const read = decode(*value);
        if (*c.error != '\0') {
            // Asserted rather than expected, so that error() is not asked of a result that holds a
            // record.
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), c.error);
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, c.want);
    }
}

TEST(PaperIdArgs, ReadsByKeyOrPositionUnderTheCommandsRecordName)
{
    using C = Case<PaperIdArgs>;
    // Two orders are at work. Absent fields are reported in the record's order, so {} names
    // rootPath, while faulty values are met in key order, so paperId comes first. Arrays that are
    // too short name the struct and its size; arrays that are too long have a wording of their own
    // without the name.
    C const get[] = {
        { R"({"rootPath":"/r","paperId":"p","other":1})", "", { "/r", "p" } },
        { R"(["/r","p"])", "", { "/r", "p" } },
        { R"({"rootPath":"/r"})", "missing field `paperId`" },
        { R"({})", "missing field `rootPath`" },
        { R"(["/r"])", "invalid length 1, expected struct GetArgs with 2 elements" },
        { R"([])", "invalid length 0, expected struct GetArgs with 2 elements" },
        { R"(["/r","p","x"])", "invalid length 3, expected fewer elements in array" },
        { R"(null)", "invalid type: null, expected struct GetArgs" },
        { R"({"rootPath":"/r","paperId":null})", "invalid type: null, expected a string" },
        { R"({"rootPath":"/r","paperId":"p","paperId":"q"})", "duplicate field `paperId`" },
        // Members are visited in key order: paperId's fault is met first.
        { R"({"rootPath":1,"paperId":2})", "invalid type: integer `2`, expected a string" },
    };
    check_cases<PaperIdArgs>(get, [](Json const& v) { return decode_paper_id_args(v, "GetArgs"); });
    // The caller's name replaces GetArgs in the messages; nothing else differs from the table
    // above.
    C const ocr[] = {
        { R"(["/r"])", "invalid length 1, expected struct OcrDocumentArgs with 2 elements" },
        { R"("x")", "invalid type: string \"x\", expected struct OcrDocumentArgs" },
    };
    check_cases<PaperIdArgs>(ocr, [](Json const& v) { return decode_paper_id_args(v, "OcrDocumentArgs"); });
}

TEST(ZoteroSyncFoldersArgs, NeedsARootAndAMapOfTexts)
{
    using C = Case<ZoteroSyncFoldersArgs>;
    // An empty map is a valid value for folders, but null is not taken as one. The order of the
    // pairs in the text does not matter: b before a gives the same record as a before b.
    C const cases[] = {
        { R"({"rootPath":"/r","folders":{}})", "", { "/r", {} } },
        { R"(["/r",{"b":"B","a":"A"}])", "", { "/r", { { "a", "A" }, { "b", "B" } } } },
        { R"({"rootPath":"/r"})", "missing field `folders`" },
        { R"({})", "missing field `rootPath`" },
        { R"(["/r"])", "invalid length 1, expected struct ZoteroSyncFoldersArgs with 2 elements" },
        { R"({"rootPath":"/r","folders":{"a":1}})", "invalid type: integer `1`, expected a string" },
        { R"({"rootPath":"/r","folders":null})", "invalid type: null, expected a map" },
        { R"(7)", "invalid type: integer `7`, expected struct ZoteroSyncFoldersArgs" },
    };
    check_cases<ZoteroSyncFoldersArgs>(cases, decode_zotero_sync_folders_args);
}

TEST(AlphaxivRecords, FolderChangeAndPaperArgs)
{
    using C = Case<AlphaxivFolderChange>;
    // The ids keep their order and their repeats, as b, a, b shows. A missing folderId and a null
    // one both read as nullopt, but in the array form its place must be filled: [["a"],null] is
    // read and [["a"]] is refused.
    C const changes[] = {
        { R"({"paperIds":[]})", "", { {}, std::nullopt } },
        { R"({"paperIds":["b","a","b"],"folderId":"f"})", "", { { "b", "a", "b" }, "f" } },
        { R"({"paperIds":["a"],"folderId":null})", "", { { "a" }, std::nullopt } },
        { R"([["a"],null])", "", { { "a" }, std::nullopt } },
        { R"([["a"]])", "invalid length 1, expected struct AlphaxivFolderChange with 2 elements" },
        { R"({"paperIds":null,"folderId":"f"})", "invalid type: null, expected a sequence" },
        { R"({"paperIds":[7]})", "invalid type: integer `7`, expected a string" },
        { R"({"folderId":"f"})", "missing field `paperIds`" },
    };
    check_cases<AlphaxivFolderChange>(changes, decode_alphaxiv_folder_change);

    using P = Case<AlphaxivPaperArgs>;
    P const papers[] = {
        { R"({"paperId":"2401.00001"})", "", { "2401.00001" } },
        { R"(["x"])", "", { "x" } },
        { R"([])", "invalid length 0, expected struct AlphaxivPaperArgs with 1 element" },
        { R"(["a","b"])", "invalid length 2, expected fewer elements in array" },
        { R"({})", "missing field `paperId`" },
    };
    check_cases<AlphaxivPaperArgs>(papers, decode_alphaxiv_paper_args);
}

TEST(ObsidianExportPaper, NeedsAnIdAndACitekey)
{
    using C = Case<ObsidianExportPaper>;
    // By key the order is free, by position the id comes first. With both absent, id is the one
    // reported.
    C const cases[] = {
        { R"({"citekey":"k","id":"p"})", "", { "p", "k" } },
        { R"(["p","k"])", "", { "p", "k" } },
        { R"({"id":"p"})", "missing field `citekey`" },
        { R"({})", "missing field `id`" },
        { R"("p")", "invalid type: string \"p\", expected struct ObsidianExportPaper" },
        { R"(["p"])", "invalid length 1, expected struct ObsidianExportPaper with 2 elements" },
    };
    check_cases<ObsidianExportPaper>(cases, decode_obsidian_export_paper);
    // As the elements of a list inside a larger record, the first bad one fails it all.
    auto const list = json::parse(R"([["a","k"],{"id":"b"}])");
    ASSERT_TRUE(list.has_value());
    std::vector<ObsidianExportPaper> papers;
    std::optional<std::string> failure;
    for (auto const& element : *list) {
        auto read = decode_obsidian_export_paper(element);
        if (!read) {
            failure = read.error();
            break;
        }
        papers.push_back(*read);
    }
    // A failure that was never set would not equal this text, so the check also proves that the
    // loop stopped at the second element.
    EXPECT_EQ(failure, "missing field `citekey`");
}

TEST(LatexRefSeed, EveryFieldMayBeMissingAndLongArraysAreSequences)
{
    using C = Case<LatexRefSeed>;
    // Unlike the records above, a short array is read and its missing tail stays absent, so []
    // equals {}. The year must be written as an integer: 1e3 is refused although it is a whole
    // number. Its range is that of 32 bits, so -2147483648 is read and 2147483648, one past the
    // largest value, is not.
    C const cases[] = {
        { R"({})", "", {} },
        { R"([])", "", {} },
        { R"({"paperId":"p","canon":"arxiv:1","label":"L","year":2020,"x":1})", "", { "p", "arxiv:1", "L", 2020 } },
        { R"({"paperId":null,"year":null})", "", {} },
        { R"(["p",null,"L"])", "", { "p", std::nullopt, "L", std::nullopt } },
        { R"(["p","c","L",-2147483648])", "", { "p", "c", "L", -2147483648 } },
        { R"(["p","c","L",1,5])", "invalid length 5, expected 4 elements in sequence" },
        { R"({"year":2020.5})", "invalid type: floating point `2020.5`, expected i32" },
        { R"({"year":1e3})", "invalid type: floating point `1000.0`, expected i32" },
        { R"({"year":2147483648})", "invalid value: integer `2147483648`, expected i32" },
        { R"("p")", "invalid type: string \"p\", expected struct LatexRefSeed" },
    };
    check_cases<LatexRefSeed>(cases, decode_latex_ref_seed);
    // The buffered reading ends with the seed: a record read afterwards on
    // this thread reports long arrays the usual way again.
    auto const after = json::parse(R"(["/r","p","x"])");
    ASSERT_TRUE(after.has_value());
    // An array that is too long tells the two readings apart: the seed's wording is "expected 4
    // elements in sequence".
    EXPECT_EQ(decode_paper_id_args(*after, "GetArgs").error(), "invalid length 3, expected fewer elements in array");
}

} // namespace
} // namespace quorval::records
