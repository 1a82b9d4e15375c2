/*
 * Checks the start-up configuration that make_app_context builds. Both tests build a context of
 * their own and compare it with literal values, so a deliberate change of the configuration has to
 * be made here too. One looks windows up by label and pins the main record; the other pins the
 * deep-link settings, the update source and the package version.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_context.h"

using namespace quorval;

namespace {

TEST(ShellConfig, HoldsOnlyTheMainWindowRecord)
{
    auto const context = make_app_context();
    EXPECT_EQ(context.product_name, "Quorval");
    EXPECT_EQ(context.version, "1.1.117");
    EXPECT_EQ(context.identifier, "com.orvantis");
    // The lookup is exact: a different case or an empty label gives null, not the main record.
    for (auto label : { "main-2", "quick-entry", "Main", "" })
        EXPECT_EQ(context.window(label), nullptr) << label;

    auto const* main = context.window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_FALSE(main->create);
    EXPECT_EQ(main->url, "index.html");
    EXPECT_EQ(main->width, 1400);
    EXPECT_EQ(main->height, 900);
    EXPECT_EQ(main->min_width, 900);
    EXPECT_EQ(main->min_height, 600);
    EXPECT_FALSE(main->max_width.has_value());
    EXPECT_FALSE(main->drag_drop_enabled) << "drops must reach the page";
    EXPECT_FALSE(main->zoom_hotkeys_enabled);
    EXPECT_EQ(main->background_color.r, 36);
    EXPECT_EQ(main->background_color.g, 36);
    EXPECT_EQ(main->background_color.b, 36);
    EXPECT_EQ(main->background_color.a, 255);
    EXPECT_FALSE(context.content_security_policy.has_value());
}

TEST(ShellConfig, ConfiguresDeepLinksAndTheUpdater)
{
    auto const context = make_app_context();
    ASSERT_EQ(context.facility_settings.size(), 2u);
    EXPECT_EQ(context.facility_settings.at("deep-link").dump(), R"({"desktop":{"schemes":["orvantis"]}})");
    EXPECT_TRUE(context.update_endpoint().starts_with("https://"));
    // The placeholders in braces are expected as they stand, not yet filled in.
    EXPECT_TRUE(context.update_endpoint().ends_with("/updates/app/{{target}}-{{arch}}/latest.json"));
    // A minisign public key file, base64: a comment line and the key line.
    EXPECT_EQ(context.update_pubkey().size(), 152u);
    EXPECT_TRUE(context.update_pubkey().starts_with("dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6"));
    // The same version as the text "1.1.117" in the test above, so a version bump changes both
    // tests.
    EXPECT_EQ(context.package.version.major, 1u);
    EXPECT_EQ(context.package.version.minor, 1u);
    EXPECT_EQ(context.package.version.patch, 117u);
    EXPECT_EQ(context.package.package_name, "orvantis");
}

} // namespace
