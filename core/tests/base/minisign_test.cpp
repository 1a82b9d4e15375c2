/*
 * Holds the reading of minisign keys and signatures and the two ways of checking a file, whole or
 * piece by piece, against the verdict of the minisign tool. Each fixture test gets a temporary
 * folder with two key pairs and two files that differ in one byte. Refusals are provoked by
 * changing a single line of a good key or signature, so that the expected message can come from
 * that change alone.
 */
#include "base/minisign.h"

#include "support/minisign_cli.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace quorval {
namespace {

using test::MinisignForm;
using test::MinisignKeys;

// Lines count from 0, and the newline is not part of the result. A last line without a newline
// works too, because substr() stops at the end of the text. The line must exist: a failed find()
// gives npos, and adding 1 wraps that to 0.
std::string minisign_test_line(std::string const& text, std::size_t index)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i)
        start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

// Replaces only what lies before the newline, so the number of lines stays the same however long
// the new one is. The same rule for `index` holds as above.
std::string minisign_test_replace_line(std::string text, std::size_t index, std::string const& line)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i)
        start = text.find('\n', start) + 1;
    return text.replace(start, text.find('\n', start) - start, line);
}

// The base64 line `index` of `text` with its first two decoded bytes replaced.
std::string minisign_test_with_algorithm(std::string const& text, std::size_t index, std::string_view algorithm)
{
    auto bytes = decode_base64_strict(minisign_test_line(text, index)).value();
    // Two bytes for two bytes: the decoded length does not change, so the reader gets past its
    // length check and has to judge the algorithm itself.
    bytes.replace(0, 2, algorithm);
    return minisign_test_replace_line(text, index,
        encode_base64(std::span(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size())));
}

class MinisignTest : public ::testing::Test {
protected:
    // The files have the same length and differ only in their last byte, 'r' against 's', so a
    // check that stopped short of the end would pass both.
    void SetUp() override
    {
        std::ofstream(file, std::ios::binary) << std::string(100000, 'q') << "installer";
        std::ofstream(other_file, std::ios::binary) << std::string(100000, 'q') << "installes";
    }
    // Declared first because the members below are built from it in order; it is also destroyed
    // last.
    test::TempFolder folder { "minisign" };
    std::filesystem::path file = folder / "installer.bin";
    std::filesystem::path other_file = folder / "tampered.bin";
    MinisignKeys keys = MinisignKeys::make(folder.path(), "release");
    MinisignKeys other_keys = MinisignKeys::make(folder.path(), "other");
};

TEST_F(MinisignTest, ChecksAgreeWithTheTool)
{
    auto const prehashed = keys.sign(file, MinisignForm::Prehashed);
    auto const legacy = keys.sign(file, MinisignForm::Legacy);
    auto const foreign = other_keys.sign(file);
    // Only the trusted comment changes. The signature over the file still fits, so the refusal
    // must come from the second signature, the one that covers the comment.
    auto const edited = minisign_test_replace_line(prehashed, 2, "trusted comment: release 2");
    struct Case {
        std::string name;
        std::string signature;
        std::filesystem::path file;
        bool valid;
        // The start of the expected message. The message about another key goes on after this
        // text, so the whole of it is not compared.
        std::string error;
    };
    std::vector<Case> const cases {
        { "prehashed", prehashed, file, true, "" },
        { "legacy", legacy, file, true, "" },
        { "tampered file", prehashed, other_file, false, "the signature does not match the file" },
        { "tampered file, legacy", legacy, other_file, false, "the signature does not match the file" },
        { "another key", foreign, file, false, "the signature was made with key " },
        { "edited trusted comment", edited, file, false, "the trusted comment's signature does not match" },
        // A legacy signature read as prehashed signs other bytes.
        { "algorithm switched", minisign_test_with_algorithm(legacy, 1, "ED"), file, false,
            "the signature does not match the file" },
    };
    auto const key = minisign::read_public_key(keys.pub_file());
    ASSERT_TRUE(key.has_value()) << key.error();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The tool is held to the same table, so a wrong expectation shows up here instead of
        // being taken for a fault in verify().
        EXPECT_EQ(keys.tool_verifies(c.file, c.signature), c.valid);
        auto const signature = minisign::read_signature(c.signature);
        // The altered signatures must still be readable: what is wrong with them is for verify()
        // to find.
        ASSERT_TRUE(signature.has_value()) << signature.error();
        auto const verified = minisign::verify(*key, *signature, test::minisign_read_text(c.file));
        EXPECT_EQ(verified.has_value(), c.valid);
        // error() may be called only on a failure. If verify() wrongly succeeds, the line above
        // has already recorded it.
        if (!c.valid && !verified)
            EXPECT_TRUE(verified.error().starts_with(c.error)) << verified.error();
    }
}

// The download's check takes the installer in the pieces the network gives;
// whatever their sizes, it must say what the whole-file check and the tool
// say, a single changed byte in the middle of a piece included.
TEST_F(MinisignTest, PieceByPieceChecksAgreeWithTheWholeFileCheckAndTheTool)
{
    auto const bytes = test::minisign_read_text(file);
    auto tampered = bytes;
    // Flips one bit of byte 50004 of 100009, which turns a 'q' into a 'Q'; the length stays the
    // same.
    tampered[bytes.size() / 2] ^= 0x20;
    auto const tampered_file = folder / "middle.bin";
    std::ofstream(tampered_file, std::ios::binary) << tampered;
    auto const key = minisign::read_public_key(keys.pub_file()).value();
    struct Case {
        std::string name;
        MinisignForm form;
        std::filesystem::path file;
        // Points at `bytes` or `tampered` above, which outlive the table.
        std::string const* contents;
    };
    std::vector<Case> const cases {
        { "prehashed", MinisignForm::Prehashed, file, &bytes },
        { "prehashed, byte changed mid-file", MinisignForm::Prehashed, tampered_file, &tampered },
        { "legacy", MinisignForm::Legacy, file, &bytes },
        { "legacy, byte changed mid-file", MinisignForm::Legacy, tampered_file, &tampered },
    };
    for (auto const& c : cases) {
        // The signature is made over the good file in each case; only the file being checked
        // varies.
        auto const text = keys.sign(file, c.form);
        auto const signature = minisign::read_signature(text).value();
        bool const tool = keys.tool_verifies(c.file, text);
        auto const whole = minisign::verify(key, signature, *c.contents);
        EXPECT_EQ(whole.has_value(), tool) << c.name;
        // From single bytes to the whole file at once. 4093 divides neither the file nor a power
        // of two: it gives 24 full pieces and a last one of 1777 bytes.
        for (std::size_t const piece : { std::size_t(1), std::size_t(4093), std::size_t(65536), c.contents->size() }) {
            SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
            auto check = minisign::FileCheck::start(key, signature);
            ASSERT_TRUE(check.has_value()) << check.error();
            // A legacy signature covers the file's bytes themselves, a prehashed one only their
            // hash. The hash can be built up piece by piece, but for the legacy form finish()
            // needs the complete contents.
            EXPECT_EQ(check->needs_whole_file(), c.form == MinisignForm::Legacy);
            // The last piece may be shorter, since substr() cuts it at the end of the contents.
            for (std::size_t at = 0; at < c.contents->size(); at += piece)
                check->update(std::string_view(*c.contents).substr(at, piece));
            auto const verdict = check->finish(*c.contents);
            EXPECT_EQ(verdict.has_value(), tool);
            // Both ways must also give the same reason for a refusal, not just the same verdict.
            if (!whole && !verdict)
                EXPECT_EQ(verdict.error(), whole.error());
        }
    }
    // Another key's signature is refused before the first byte.
    auto const foreign = minisign::read_signature(other_keys.sign(file)).value();
    auto const refused = minisign::FileCheck::start(key, foreign);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("the signature was made with key ")) << refused.error();
}

TEST_F(MinisignTest, KeyIdsAreNamedAsTheToolPrintsThem)
{
    auto const key = minisign::read_public_key(keys.pub_file()).value();
    auto const comment = minisign_test_line(keys.pub_file(), 0);
    // The tool wrote its own form of the id into the comment line of the public key, so this
    // compares key_id_text() with the tool's print.
    EXPECT_EQ(comment, "untrusted comment: minisign public key " + minisign::key_id_text(key.key_id));
    // The key line alone, as the tool's -P takes it, is the same key.
    auto const bare = minisign::read_public_key(minisign_test_line(keys.pub_file(), 1)).value();
    EXPECT_EQ(bare.key, key.key);
}

// The tool prints the number without padding: one key in sixteen has an id
// whose first digit would be a zero.
TEST(MinisignKeyIdText, IsTheLittleEndianNumberWithoutLeadingZeros)
{
    struct Case {
        minisign::KeyId id;
        std::string_view want;
    };
    // The bytes are read from last to first. In the first case the top byte 01 gives just "1",
    // while the zero of 0A further in stays: 01 5C 0A becomes "15C0A". An id of nothing but zeros
    // still prints one digit.
    constexpr Case kCases[] = {
        { { 0x85, 0xC0, 0x4F, 0x18, 0xFD, 0x0A, 0x5C, 0x01 }, "15C0AFD184FC085" },
        { { 0x85, 0xC0, 0x4F, 0x18, 0xFD, 0x0A, 0x5C, 0xA1 }, "A15C0AFD184FC085" },
        { { 0x01, 0, 0, 0, 0, 0, 0, 0 }, "1" },
        { {}, "0" },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(minisign::key_id_text(c.id), c.want);
    }
}

TEST_F(MinisignTest, RefusesMalformedKeys)
{
    auto const pub = keys.pub_file();
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    // The short key is good base64 of 16 characters, which is 12 bytes, so it fails on length and
    // not on decoding. A comment line is optional, as the bare key line above shows, but a second
    // key line is refused.
    std::vector<Case> const cases {
        { "bad base64", minisign_test_replace_line(pub, 1, "RWS*not-base64"), "the public key is not base64" },
        { "short key", minisign_test_replace_line(pub, 1, "RWSZG55cuVLGmEJQ"), "the public key has 12 bytes, not 42" },
        { "wrong algorithm", minisign_test_with_algorithm(pub, 1, "EX"), "the public key is not an Ed25519 key" },
        { "empty", "", "a public key is one comment line and one key line" },
        { "two key lines", pub + minisign_test_line(pub, 1) + "\n", "a public key is one comment line and one key line" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const key = minisign::read_public_key(c.text);
        ASSERT_FALSE(key.has_value());
        EXPECT_TRUE(key.error().starts_with(c.error)) << key.error();
    }
}

TEST_F(MinisignTest, RefusesMalformedSignatures)
{
    auto const signature = keys.sign(file);
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    // Each case spoils one of the four lines or takes one away. "AAAA" decodes to 3 bytes, so it
    // fails on length. In the last case the search starts before the final newline, finds the one
    // that ends line three and cuts after it: "a\nb\nc\nd\n" becomes "a\nb\nc\n".
    std::vector<Case> const cases {
        { "bad base64", minisign_test_replace_line(signature, 1, "RUS%%%%"), "the signature is not base64" },
        { "wrong algorithm", minisign_test_with_algorithm(signature, 1, "Ex"),
            "the signature's algorithm is neither Ed nor ED" },
        { "short signature", minisign_test_replace_line(signature, 1, "RUSZG55cuVLGmA=="),
            "the signature has 10 bytes, not 74" },
        { "bad comment signature", minisign_test_replace_line(signature, 3, "AAAA"),
            "the trusted comment's signature has 3 bytes, not 64" },
        { "no trusted comment", minisign_test_replace_line(signature, 2, "comment: release"),
            "the third line is not a trusted comment" },
        { "no untrusted comment", minisign_test_replace_line(signature, 0, "signature"),
            "the first line is not an untrusted comment" },
        { "three lines", signature.substr(0, signature.rfind('\n', signature.size() - 2) + 1),
            "a signature file has 4 lines, this one 3" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const read = minisign::read_signature(c.text);
        ASSERT_FALSE(read.has_value());
        EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
    }
}

} // namespace
} // namespace quorval
