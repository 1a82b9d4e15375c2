#include <gtest/gtest.h>

#include <set>

#include "base/uuid.h"

using namespace quorval;

TEST(Uuid, NameBasedIdsFollowTheStandard)
{
    // The same value as any other implementation of version 5 gives.
    EXPECT_EQ(uuid_v5(kUuidUrlNamespace, "https://arxiv.org/abs/2101.00010"), "9af28e12-6176-512c-ab63-857dbadc3108");
    EXPECT_EQ(uuid_v5(kUuidUrlNamespace, "a"), uuid_v5(kUuidUrlNamespace, "a"));
    EXPECT_NE(uuid_v5(kUuidUrlNamespace, "a"), uuid_v5(kUuidUrlNamespace, "b"));
}

TEST(Uuid, RandomIdsCarryVersionAndVariant)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto id = random_uuid_v4();
        ASSERT_TRUE(id.has_value());
        ASSERT_EQ(id->size(), 36u);
        EXPECT_EQ((*id)[14], '4');
        EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 100u);
}
