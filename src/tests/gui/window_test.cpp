// Windows: what a new window shows before its page paints, closing, and the
// packed front-end files served to it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "shell/gtk/app_assets.h"
#include "shell/gtk/embedded_assets.h"
#include "shell/shell.h"
#include "tests/gui/gui_harness.h"

using namespace quorval;
using namespace std::chrono_literals;
using quorval::test::gui;

namespace {

struct Pixel {
    int r = -1, g = -1, b = -1;
    bool operator==(Pixel const&) const = default;
    friend void PrintTo(Pixel const& p, std::ostream* out) { *out << "rgb(" << p.r << "," << p.g << "," << p.b << ")"; }
};

// The colour at the middle of the window `label`
// as GTK draws it, or nothing while the window is not mapped yet.
std::optional<Pixel> middle_pixel(std::string const& label)
{
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* window = nullptr;
    for (GList* it = toplevels; it != nullptr; it = it->next) {
        if (label == gtk_widget_get_name(GTK_WIDGET(it->data)))
            window = GTK_WIDGET(it->data);
    }
    g_list_free(toplevels);
    if (window == nullptr || !gtk_widget_get_mapped(window))
        return std::nullopt;
    int const width = gtk_widget_get_allocated_width(window);
    int const height = gtk_widget_get_allocated_height(window);
    if (width < 10 || height < 10)
        return std::nullopt;
    auto* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    auto* cr = cairo_create(surface);
    gtk_widget_draw(window, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    auto const* data = cairo_image_surface_get_data(surface);
    auto const stride = cairo_image_surface_get_stride(surface);
    auto const* at = data + (height / 2) * stride + (width / 2) * 4;
    std::uint32_t const value = *reinterpret_cast<std::uint32_t const*>(at);
    Pixel pixel { static_cast<int>((value >> 16) & 0xFF), static_cast<int>((value >> 8) & 0xFF), static_cast<int>(value & 0xFF) };
    cairo_surface_destroy(surface);
    return pixel;
}

TEST(GuiWindows, NewWindowShowsItsBackgroundBeforeThePagePaints)
{
    // The page never arrives while the test looks: the server holds it back.
    gui().open_window("main-5", gui().server().origin() + "/slow", /*wait=*/false);
    std::optional<Pixel> pixel;
    ASSERT_TRUE(test::spin_until([&] { return (pixel = middle_pixel("main-5")).has_value(); }, 5s))
        << "the window was never mapped";
    EXPECT_EQ(*pixel, (Pixel { 36, 36, 36 }));
    gui().server().release_slow();
    gui().close_window("main-5");
}

TEST(GuiWindows, CloseCanBePreventedAndOtherwiseDestroysTheWindow)
{
    auto window = gui().open_window("main-6", "index.html");
    ASSERT_TRUE(window);
    gui().prevent_close("main-6", true);
    ASSERT_TRUE(window->close().has_value());
    auto close_requested = [] {
        auto const events = gui().window_events("main-6");
        return std::ranges::find(events, shell::WindowEventKind::CloseRequested) != events.end();
    };
    ASSERT_TRUE(test::spin_until(close_requested, 5s));
    test::spin_until([] { return false; }, 100ms);
    EXPECT_TRUE(gui().shell().window("main-6"));
    EXPECT_EQ(window->is_visible(), Result<bool>(true));

    gui().close_window("main-6");
    auto const events = gui().window_events("main-6");
    EXPECT_EQ(events.back(), shell::WindowEventKind::Destroyed);
    EXPECT_EQ(window->is_visible(), Result<bool>(std::unexpected(std::string("The window is closed."))));
}

TEST(GuiWindows, TheNavigationHandlerDecidesTheWindowsOwnDocumentOnly)
{
    auto asked = std::make_shared<std::vector<std::string>>();
    gui().open_window("main-8", "index.html", /*wait=*/true, [asked](std::string const& url) {
        asked->push_back(url);
        return url.starts_with("quorval://") ? shell::Navigation::Allow : shell::Navigation::Deny;
    });
    auto const outside = gui().server().origin();
    // A frame of another origin loads and runs (and is refused by the back end).
    auto const frame = gui().script("main-8", "const frame = document.createElement('iframe');"
                                              "const answer = new Promise(resolve => addEventListener('message', e => resolve(e.data), { once: true }));"
                                              "frame.src = '"
            + outside + "/frame.html'; document.body.appendChild(frame); return await answer;");
    EXPECT_EQ(frame["app"], "refused");
    // The window itself does not leave the application's pages.
    gui().script("main-8", "location.href = '" + outside + "/page.html'; return true;");
    ASSERT_TRUE(test::spin_until([&] { return asked->size() >= 2; }, 5s));
    test::spin_until([] { return false; }, 200ms);
    EXPECT_EQ(gui().script("main-8", "return location.href;"), "quorval://localhost/index.html");
    EXPECT_EQ(*asked, (std::vector<std::string> { "quorval://localhost/index.html", outside + "/page.html" }));
    gui().close_window("main-8");
}

TEST(GuiWindows, QueriesAnswerFromTheWindowSystem)
{
    auto window = gui().open_window("main-7", "index.html");
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->hide().has_value());
    EXPECT_EQ(window->is_visible(), Result<bool>(false));
    ASSERT_TRUE(window->show().has_value());
    EXPECT_EQ(window->is_visible(), Result<bool>(true));
    EXPECT_EQ(window->is_fullscreen(), Result<bool>(false));
    auto again = gui().shell().build_window([] {
        auto config = *gui().shell().context().window("main");
        config.label = "main-7";
        return config;
    }(), {});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "a window with the label `main-7` already exists");
    gui().close_window("main-7");
}

TEST(GuiAssets, ServesPackedFilesWithTheirTypeAndAnswersMissingOnes)
{
    if (!gui().shell().window("main"))
        gui().open_window("main", "index.html");
    auto const result = gui().script("main", R"js(
        const root = await fetch('/');
        const missing = await fetch('/no/such/file.js');
        return { status: root.status, type: root.headers.get('content-type'),
                 title: (await root.text()).includes('<title>Quorval</title>'), missing: missing.status };
    )js");
    EXPECT_EQ(result, nlohmann::json::parse(R"({"status": 200, "type": "text/html; charset=utf-8", "title": true, "missing": 404})"));
}

struct KeyCase {
    std::string_view path;
    std::string_view key;
};
constexpr KeyCase kKeyCases[] = {
    { "/", "/index.html" },
    { "", "/index.html" },
    { "/assets/app.js?v=3#top", "/assets/app.js" },
    { "/fonts/Inter%20Bold.woff2", "/fonts/Inter Bold.woff2" },
    { "/100%", "/100%" },
};

TEST(GuiAssets, AddressPathsNameTheirAsset)
{
    for (auto const& c : kKeyCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(shell::asset_key_for_path(c.path), c.key);
    }
}

TEST(GuiAssets, TypesFollowTheExtension)
{
    EXPECT_EQ(shell::mime_type_for("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(shell::mime_type_for("/a/b.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(shell::mime_type_for("/x.woff2"), "font/woff2");
    EXPECT_EQ(shell::mime_type_for("/x.svg"), "image/svg+xml");
    EXPECT_EQ(shell::mime_type_for("/dir.v2/README"), "application/octet-stream");
}

TEST(GuiAssets, PackedFilesUnpackToTheirText)
{
    AssetProvider assets;
    shell::add_embedded_assets(assets);
    auto const* index = assets.find("/index.html");
    ASSERT_NE(index, nullptr);
    EXPECT_TRUE(index->brotli);
    auto const text = shell::unpack_asset(*index);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_NE(text->find("<title>Quorval</title>"), std::string::npos);

    AssetProvider::Asset damaged { index->bytes.substr(0, index->bytes.size() / 2), true };
    EXPECT_FALSE(shell::unpack_asset(damaged).has_value());
}

} // namespace
