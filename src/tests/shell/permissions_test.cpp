/*
 * Pins down which commands the permission table lets a page call, first on PermissionAuthority
 * directly and then through MemoryShell's invoke. The direct tests start from the built-in grants,
 * may add a Capability, and ask allows() with a command, a window label, a webview label, whether
 * the page is the application's own, and an address for outside pages. The fixture tests send the
 * same kinds of command through a shell and tell from the error text whether the table or a later
 * stage refused. Expected counts and texts are exact, so a change to the built-in grants or to a
 * message has to be made here too.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "shell/facilities.h"
#include "shell/memory_shell.h"
#include "shell/permissions.h"

using namespace quorval;
using namespace quorval::shell;
using namespace std::chrono_literals;

namespace {

// Gives the window labelled exactly "quick-entry" the default event permissions, for own pages
// only since no remote address is set. Several tests add it twice or alter a copy, so its
// identifier and window list matter to them.
Capability quick_entry_capability()
{
    Capability capability;
    capability.identifier = "quick-entry";
    capability.local = true;
    capability.windows = { "quick-entry" };
    capability.permissions = { "core:event:default" };
    return capability;
}

// Asks as an own page whose window and webview share one label. Tests in which the two labels
// differ, or in which the page comes from outside, call allows() directly.
bool allows_own(PermissionAuthority const& authority, std::string_view command, std::string_view label)
{
    return authority.allows(command, label, label, true);
}

TEST(PermissionTable, GrantsTheFixedKeysOfEachFacility)
{
    auto const authority = PermissionAuthority::built_in();
    auto const keys = authority.granted_commands();
    // The total must equal the sum of the per-facility counts below, so a new built-in grant
    // changes both this number and one entry of the map.
    EXPECT_EQ(keys.size(), 141u);
    EXPECT_EQ(authority.granted_command_count(), 141u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

    std::map<std::string, int> per_facility;
    for (auto const& key : keys) {
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        // The name between the prefix and the bar is the facility. For "plugin:window|minimize"
        // the bar is at 13, so substr(7, 6) gives "window". The assertions come first because a
        // missing bar would make the length meaningless.
        auto const bar = key.find('|');
        ASSERT_NE(bar, std::string::npos) << key;
        ++per_facility[key.substr(7, bar - 7)];
    }
    // Comparing whole maps also catches a facility that appears or vanishes, which the total alone
    // could miss if another count moved the other way.
    std::map<std::string, int> const want = {
        { "app", 8 }, { "dialog", 3 }, { "event", 4 }, { "image", 5 }, { "menu", 22 },
        { "notification", 16 }, { "path", 8 }, { "resources", 1 }, { "shell", 1 }, { "store", 14 },
        { "tray", 12 }, { "updater", 4 }, { "webview", 6 }, { "window-state", 3 }, { "window", 34 },
    };
    EXPECT_EQ(per_facility, want);
}

struct KeyCase {
    std::string_view command;
    bool allowed;
};
// Granted and refused commands of the same facility stand together, so a grant that became too
// wide for a facility shows up. The last two entries are an unknown command and a key with no bar,
// and both must be refused instead of matching by prefix.
constexpr KeyCase kMainWindowKeys[] = {
    { "plugin:window|minimize", true },
    { "plugin:window|set_title", true },
    { "plugin:window|start_dragging", true },
    { "plugin:window|internal_toggle_maximize", true },
    { "plugin:window|set_size", false },
    { "plugin:window|set_position", false },
    { "plugin:window|maximize", false },
    { "plugin:window|show", false },
    { "plugin:window|create", false },
    { "plugin:webview|print", true },
    { "plugin:webview|set_webview_focus", true },
    { "plugin:webview|create_webview", false },
    { "plugin:webview|set_webview_zoom", false },
    { "plugin:app|version", true },
    { "plugin:app|exit", false },
    { "plugin:app|set_app_theme", false },
    { "plugin:shell|open", true },
    { "plugin:shell|execute", false },
    { "plugin:shell|spawn", false },
    { "plugin:shell|kill", false },
    { "plugin:shell|stdin_write", false },
    { "plugin:opener|open_url", false },
    { "plugin:opener|reveal_item_in_dir", false },
    { "plugin:deep-link|get_current", false },
    { "plugin:autostart|enable", false },
    { "plugin:window-state|restore_state", true },
    { "plugin:store|set", true },
    { "plugin:window|no_such_command", false },
    { "plugin:window", false },
};

TEST(PermissionTable, MainWindowsGetOnlyTheListedFacilityCommands)
{
    auto const authority = PermissionAuthority::built_in();
    for (auto const& c : kMainWindowKeys) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(allows_own(authority, c.command, "main"), c.allowed);
        // A numbered window must get the same answers as the first one, since both fall under the
        // built-in window patterns.
        EXPECT_EQ(allows_own(authority, c.command, "main-3"), c.allowed);
    }
}

struct LabelCase {
    std::string_view label;
    bool granted;
};
// The guard of the dispatcher wants digits after "main-"; the grants do not.
constexpr LabelCase kLabelCases[] = {
    { "main", true },
    { "main-2", true },
    { "main-", true },
    { "main-abc", true },
    { "quick-entry", false },
    { "Main", false },
    { "main2", false },
    { "main_1", false },
    { "MAIN-2", false },
    { "", false },
};

TEST(PermissionTable, WindowPatternsMatchWholeLabelsCaseSensitively)
{
    auto const authority = PermissionAuthority::built_in();
    auto const keys = authority.granted_commands();
    for (auto const& c : kLabelCases) {
        SCOPED_TRACE(c.label);
        // Counts over every granted key, so a label gets either all 141 commands or none. A result
        // in between would mean that some grants use a different window pattern.
        auto const granted = std::count_if(keys.begin(), keys.end(),
            [&](std::string const& key) { return allows_own(authority, key, c.label); });
        EXPECT_EQ(granted, c.granted ? 141 : 0);
    }
}

TEST(PermissionTable, AWebviewLabelAloneGrantsNothing)
{
    auto const authority = PermissionAuthority::built_in();
    // The grants name windows only: the page's own label does not count.
    EXPECT_FALSE(authority.allows("plugin:window|minimize", "other", "main", true));
    // The reverse pairing passes: a webview with an unlisted label is granted the command because
    // the window holding it is "main".
    EXPECT_TRUE(authority.allows("plugin:window|minimize", "main", "embedded-1", true));
}

TEST(PermissionTable, QuickEntryGetsTheEventCommandsOnceItsCapabilityIsAdded)
{
    auto authority = PermissionAuthority::built_in();
    constexpr std::string_view kEvents[] = { "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
        "plugin:event|emit_to" };
    // Checked before the capability is added, so that the later success can only come from it.
    for (auto command : kEvents)
        EXPECT_FALSE(allows_own(authority, command, "quick-entry")) << command;

    ASSERT_TRUE(authority.add_capability(quick_entry_capability()).has_value());

    for (auto command : kEvents) {
        EXPECT_TRUE(allows_own(authority, command, "quick-entry")) << command;
        EXPECT_TRUE(allows_own(authority, command, "main")) << command;
    }
    // The capability covers event commands alone; other facilities stay closed to this window
    // although main windows have them.
    EXPECT_FALSE(allows_own(authority, "plugin:window|minimize", "quick-entry"));
    EXPECT_FALSE(allows_own(authority, "plugin:menu|popup", "quick-entry"));
    EXPECT_FALSE(allows_own(authority, "plugin:store|get", "quick-entry"));
    // The pattern has no star, so it must equal the whole label and a numbered sibling gets
    // nothing.
    EXPECT_FALSE(allows_own(authority, "plugin:event|listen", "quick-entry-2"));
    // The count is of distinct commands. The four event commands were already granted to main
    // windows, so a second grant for another window leaves it at 141.
    EXPECT_EQ(authority.granted_command_count(), 141u);
}

TEST(PermissionTable, OutsidePagesGetNeitherKindOfCommand)
{
    auto authority = PermissionAuthority::built_in();
    // With the capability in place, every label below holds the event grant for own pages, so the
    // refusals of "plugin:event|listen" come from the page being outside and not from a missing
    // grant.
    ASSERT_TRUE(authority.add_capability(quick_entry_capability()).has_value());
    for (auto label : { "main", "main-2", "quick-entry" }) {
        SCOPED_TRACE(label);
        EXPECT_FALSE(authority.allows("plugin:event|listen", label, label, false, "https://example.org/"));
        EXPECT_FALSE(authority.allows("plugin:window|minimize", label, label, false, "https://example.org/"));
        EXPECT_FALSE(authority.allows("papers_list", label, label, false, "https://example.org/"));
        // From an own page the same application command passes to the dispatcher.
        EXPECT_TRUE(authority.allows("papers_list", label, label, true));
    }
    // Any label, since the dispatcher's guard is the one that looks at labels.
    EXPECT_TRUE(authority.allows("papers_list", "embedded-1", "embedded-1", true));
}

TEST(PermissionTable, ChannelDataReachesEveryWindow)
{
    auto const authority = PermissionAuthority::built_in();
    EXPECT_TRUE(authority.allows(kChannelFetchCommand, "quick-entry", "quick-entry", true));
    // Passes with a label that no grant names and from an outside page, so this command is decided
    // apart from the grants.
    EXPECT_TRUE(authority.allows(kChannelFetchCommand, "embedded-1", "embedded-1", false, "https://example.org/"));
}

struct CapabilityErrorCase {
    std::string_view permission;
    std::string_view error;
};
// The error names what failed to resolve. If the part before the last colon is no known facility,
// the facility is reported, as with "event" lacking its "core:" prefix; if the facility exists, or
// there is no colon at all, the permission is reported. Names use hyphens, so "allow_listen" is
// not found while "allow-listen" is.
constexpr CapabilityErrorCase kCapabilityErrors[] = {
    { "core:event:allow-nothing", "permission `core:event:allow-nothing` not found" },
    { "core:event:everything", "permission `core:event:everything` not found" },
    { "core:event:allow_listen", "permission `core:event:allow_listen` not found" },
    { "event:default", "facility `event` of permission `event:default` not found" },
    { "core:nothing:default", "facility `core:nothing` of permission `core:nothing:default` not found" },
    { "default", "permission `default` not found" },
};

TEST(PermissionTable, RefusesCapabilitiesTheCatalogueCannotResolveAndAddsNothing)
{
    for (auto const& c : kCapabilityErrors) {
        SCOPED_TRACE(c.permission);
        auto authority = PermissionAuthority::built_in();
        auto capability = quick_entry_capability();
        // The bad permission goes after the valid "core:event:default", so an implementation that
        // applied permissions one by one would leave the event grant behind and fail the check
        // below.
        capability.permissions.emplace_back(c.permission);
        auto const added = authority.add_capability(capability);
        ASSERT_FALSE(added.has_value());
        EXPECT_EQ(added.error(), c.error);
        EXPECT_FALSE(allows_own(authority, "plugin:event|listen", "quick-entry"));
        // The identifier was not taken by the failed attempt.
        EXPECT_TRUE(authority.add_capability(quick_entry_capability()).has_value());
    }
}

TEST(PermissionTable, RefusesASecondCapabilityWithTheSameIdentifier)
{
    auto authority = PermissionAuthority::built_in();
    ASSERT_TRUE(authority.add_capability(quick_entry_capability()).has_value());
    auto again = quick_entry_capability();
    // A different window list makes it visible whether the refused capability was merged into the
    // first: "other" would then gain the event commands.
    again.windows = { "other" };
    auto const added = authority.add_capability(again);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), "capability with identifier `quick-entry` already exists");
    EXPECT_FALSE(allows_own(authority, "plugin:event|listen", "other"));
}

TEST(PermissionTable, ADenialOverridesEveryGrantForItsKindOfPage)
{
    auto authority = PermissionAuthority::built_in();
    Capability deny;
    deny.identifier = "no-minimize";
    // No window in this test has this label, yet "main" loses the command: a denial applies
    // whatever windows its capability names. Only the denied command is affected, as the check of
    // "close" shows.
    deny.windows = { "somewhere-else" };
    deny.permissions = { "core:window:deny-minimize" };
    ASSERT_TRUE(authority.add_capability(deny).has_value());
    EXPECT_FALSE(allows_own(authority, "plugin:window|minimize", "main"));
    EXPECT_TRUE(allows_own(authority, "plugin:window|close", "main"));
}

TEST(PermissionTable, OutsideGrantsFollowTheirAddressPatterns)
{
    auto authority = PermissionAuthority::built_in();
    Capability remote;
    remote.identifier = "docs";
    // Without local, the capability speaks only for outside pages whose address matches one of
    // remote_urls.
    remote.local = false;
    remote.remote_urls = { "https://*.example.org/*" };
    remote.windows = { "main" };
    remote.permissions = { "core:event:allow-listen" };
    ASSERT_TRUE(authority.add_capability(remote).has_value());
    EXPECT_TRUE(authority.allows("plugin:event|listen", "main", "main", false, "https://docs.example.org/a"));
    EXPECT_FALSE(authority.allows("plugin:event|listen", "main", "main", false, "https://example.com/a"));
    EXPECT_FALSE(authority.allows("plugin:event|emit", "main", "main", false, "https://docs.example.org/a"));
    // A matching address opens only the plugin commands granted to it; application commands stay
    // refused to outside pages.
    EXPECT_FALSE(authority.allows("papers_list", "main", "main", false, "https://docs.example.org/a"));
}

struct GlobCase {
    std::string_view pattern;
    std::string_view text;
    bool matches;
};
// A star matches any run of characters including none, so "main-*" accepts "main-" but not "main".
// A question mark takes exactly one character, counted in UTF-8 and not in bytes. The literal for
// that case is split because "\xa9c" would read the c as another hex digit.
constexpr GlobCase kGlobCases[] = {
    { "main", "main", true },
    { "main", "main-2", false },
    { "main", "mai", false },
    { "main-*", "main-", true },
    { "main-*", "main-17", true },
    { "main-*", "main", false },
    { "*", "", true },
    { "", "", true },
    { "", "a", false },
    { "a*b*c", "aXbYbZc", true },
    { "a*b*c", "aXbYbZ", false },
    { "*-entry", "quick-entry", true },
    { "a?c", "abc", true },
    { "a?c", "a\xc3\xa9" "c", true }, // One character of two bytes.
    { "a?c", "ac", false },
};

TEST(PermissionTable, GlobPatterns)
{
    for (auto const& c : kGlobCases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.text));
        EXPECT_EQ(glob_matches(c.pattern, c.text), c.matches);
    }
}

// Every test gets its own shell, so a capability added in one is not there in the next.
class MemoryShellAcl : public ::testing::Test {
protected:
    MemoryShellAcl() { app.adopt_loop_thread(); }

    // Returns success together with the answer or error value, so one comparison checks both. The
    // default origin makes the caller an own page; passing another origin makes it an outside
    // page.
    std::pair<bool, Json> call(std::string const& label, std::string const& command,
        std::string origin = std::string(kAppOrigin))
    {
        auto result = app.invoke(label, command, Json::object(), {}, std::move(origin));
        // A zero wait succeeds only if the answer is already there when invoke returns.
        EXPECT_TRUE(result.wait_for(0ms)) << command << " was not answered at once";
        return { result.ok(), result.value() };
    }

    MemoryShell app;
};

TEST_F(MemoryShellAcl, RefusesWithTheAclTextAndPassesGrantedCommandsOn)
{
    EXPECT_EQ(acl_refusal("plugin:window|minimize"), "Command plugin:window|minimize not allowed by ACL");
    EXPECT_EQ(call("quick-entry", "plugin:window|minimize"),
        std::make_pair(false, Json("Command plugin:window|minimize not allowed by ACL")));
    // The label passes the table here, and the different text shows that the command went on to a
    // shell that does not implement it.
    EXPECT_EQ(call("main-3", "plugin:window|minimize"),
        std::make_pair(false, Json("Command plugin:window|minimize is not supported by this shell")));
    EXPECT_EQ(call("main", "plugin:event|listen", "https://example.org"),
        std::make_pair(false, Json("Command plugin:event|listen not allowed by ACL")));
    EXPECT_EQ(call("main", "mcp_stop", "https://example.org"),
        std::make_pair(false, Json("Command mcp_stop not allowed by ACL")));
    // No invoke handler is installed, so an application command that passes is not found.
    EXPECT_EQ(call("quick-entry", "mcp_stop"), std::make_pair(false, Json("Command mcp_stop not found")));
}

TEST_F(MemoryShellAcl, CapabilitiesAddedThroughTheFacilityTakeEffect)
{
    EXPECT_EQ(call("quick-entry", "plugin:event|listen"),
        std::make_pair(false, Json("Command plugin:event|listen not allowed by ACL")));
    ASSERT_TRUE(app.capabilities().add_capability(quick_entry_capability()).has_value());
    // The call still fails, but the text has changed from the refusal above, which proves that the
    // added grant is used by invoke.
    EXPECT_EQ(call("quick-entry", "plugin:event|listen"),
        std::make_pair(false, Json("Command plugin:event|listen is not supported by this shell")));

    auto const refused = app.capabilities().add_capability(quick_entry_capability());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "capability with identifier `quick-entry` already exists");
    // The refused duplicate is not recorded, so the list holds only the first capability.
    EXPECT_EQ(app.facilities().capabilities_added().size(), 1u);
}

} // namespace
