#include <gtest/gtest.h>

#include "records/identifiers.h"

using namespace quorval::records;

namespace {

struct IdCase {
    std::string_view text;
    std::optional<std::string_view> want;
};

IdCase const kArxivCases[] = {
    { "2101.00010", "2101.00010" },
    { "arXiv:2101.00010v3", "2101.00010" },
    { "see arXiv:1706.0376 for details", "1706.0376" }, // Four digits after the dot.
    { "https://arxiv.org/abs/2101.00010v2", "2101.00010" },
    { "https://arxiv.org/pdf/2101.00010v2.pdf", "2101.00010" },
    { "https://export.arxiv.org/pdf/2101.00010", "2101.00010" },
    { "https://arxiv.org/html/2101.00010v1#S2", "2101.00010" },
    { "https://arxiv.org/abs/hep-th/9901001v1", "hep-th/9901001" },
    { "math.GT/0309136v2", "math.GT/0309136" },
    { "hep-th/9901001", "hep-th/9901001" },
    // The address holds no id: the whole text is searched.
    { "https://arxiv.org/abs/list?x 1234.56789", "1234.56789" },
    // An id in the address wins over an earlier bare one.
    { "1111.11111 https://arxiv.org/abs/2202.22222", "2202.22222" },
    // New style is tried before old style over the whole text.
    { "hep-th/9901001 and 2101.00010", "2101.00010" },
    { "x2101.00010", std::nullopt }, // No word boundary before the id.
    { "2101.000101", std::nullopt }, // Six digits after the dot.
    { "é2101.00010", std::nullopt }, // An accented letter is a word character too.
    { "HEP-TH/9901001", std::nullopt }, // The archive is lower case.
    { "https://arxiv.org/abs/", std::nullopt },
    { "", std::nullopt },
};

TEST(ExtractArxivId, FindsNewAndOldStyleIdsWithoutVersion)
{
    for (auto const& c : kArxivCases) {
        SCOPED_TRACE(c.text);
        auto const got = extract_arxiv_id(c.text);
        EXPECT_EQ(got, c.want ? std::optional<std::string>(*c.want) : std::nullopt);
    }
}

IdCase const kDoiCases[] = {
    { "10.1000/xyz123", "10.1000/xyz123" },
    { "See doi:10.1145/3368089.3409741.", "10.1145/3368089.3409741" },
    { "(https://doi.org/10.1000/ABC-def)", "10.1000/ABC-def" },
    { "10.1002/(SICI)1097-4571(199806)49:8<693::AID-ASI4>3.0.CO;2-0", "10.1002/(SICI)1097-4571(199806)49:8" },
    { "DOI 10.123/abc", std::nullopt }, // A prefix of three digits.
    { "first 10.1000/a then 10.2000/b", "10.1000/a" },
    { "no doi here", std::nullopt },
};

TEST(ExtractDoi, ReturnsTheFirstDoiAsWrittenWithoutTrailingPunctuation)
{
    for (auto const& c : kDoiCases) {
        SCOPED_TRACE(c.text);
        auto const got = extract_doi(c.text);
        EXPECT_EQ(got, c.want ? std::optional<std::string>(*c.want) : std::nullopt);
    }
}

} // namespace
