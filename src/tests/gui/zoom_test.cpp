// The page zoom of a real web view: the factor the back end sets is the one
// WebKit reports and the page lays itself out by.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <string>

#include "shell/shell.h"
#include "tests/gui/gui_harness.h"

using namespace quorval;
using namespace std::chrono_literals;
using quorval::test::gui;

namespace {

TEST(GuiZoom, SetZoomScalesThePageAndReadsBack)
{
    auto window = gui().open_window("zoom-1", "index.html");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->zoom(), Result<double>(1.0));
    auto const width_at_one = gui().script("zoom-1", "return window.innerWidth;").get<double>();
    ASSERT_GT(width_at_one, 100);

    ASSERT_TRUE(window->set_zoom(2.0).has_value());
    auto const factor = window->zoom();
    ASSERT_TRUE(factor.has_value()) << factor.error();
    EXPECT_NEAR(*factor, 2.0, 1e-9);
    // The page lays out at half as many CSS pixels once the zoom is in.
    double width_at_two = 0;
    EXPECT_TRUE(test::spin_until([&] {
        width_at_two = gui().script("zoom-1", "return window.innerWidth;").get<double>();
        return std::abs(width_at_two - width_at_one / 2) <= 2;
    }, 5s)) << "innerWidth " << width_at_two << " at factor 2, " << width_at_one << " at 1";

    // The reading the zoom's diagnostics ask the page for.
    std::optional<Result<std::string>> reading;
    ASSERT_TRUE(window->evaluate("[window.devicePixelRatio, window.innerWidth]", [&](Result<std::string> r) { reading = r; })
                    .has_value());
    ASSERT_TRUE(test::spin_until([&] { return reading.has_value(); }, 5s));
    ASSERT_TRUE(reading->has_value()) << reading->error();
    auto const values = nlohmann::json::parse(**reading);
    ASSERT_TRUE(values.is_array() && values.size() == 2) << **reading;
    EXPECT_NEAR(values[1].get<double>(), width_at_two, 2);

    ASSERT_TRUE(window->set_zoom(1.0).has_value());
    EXPECT_EQ(window->zoom(), Result<double>(1.0));
    gui().close_window("zoom-1");
}

} // namespace
