// The layout solver and its quadtree: the tick rules, pins, targets and the
// edge cases of the forces on small fixtures; the grid and threaded paths
// held bit for bit to the plain ones; non-finite numbers kept from spreading;
// and d3-force run on the same graphs as a peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "graph/layout/layout_solver.h"
#include "graph/layout/quadtree.h"
#include "graph/layout_peer.h"
#include "support/temp_folder.h"

using namespace quorval;
using namespace quorval::graph::layout;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

InputNode node(std::string id, double x, double y, double charge = 0, double collide_r = 0)
{
    InputNode n;
    n.id = std::move(id);
    n.x = x;
    n.y = y;
    n.charge = charge;
    n.collide_r = collide_r;
    return n;
}

// No force but what a case turns on, and no alpha stop.
Params still_params(std::uint32_t ticks)
{
    Params p;
    p.max_iters = ticks;
    p.velocity_decay = 0.6;
    p.charge_distance_max = kInf;
    p.collide_iterations = 1;
    return p;
}

LayoutResult solve(std::vector<InputNode> nodes, std::vector<InputEdge> edges, Params const& params,
    SolverOptions options = {}, CancelFlag cancel = nullptr)
{
    auto state = layout_graph_prepare(std::move(nodes), std::move(edges), params, std::move(cancel), options);
    return layout_graph_solve(state, {});
}

TEST(LayoutSolver, TickCountFollowsMaxItersAlphaMinCapAndCancel)
{
    struct Case {
        char const* name;
        std::uint32_t max_iters;
        double alpha_decay;
        double alpha_min;
        bool cancel_first;
        std::uint32_t want_ticks;
        bool want_cancelled;
    };
    Case const cases[] = {
        { "maxIters 0 counts as 1", 0, 0.0, 0.0, false, 1, false },
        { "272 ticks before 0.975^273 drops below 0.001", 300, 0.025, 0.001, false, 272, false },
        { "maxIters stops first", 100, 0.025, 0.001, false, 100, false },
        { "alphaMin above the first alpha: no tick", 300, 0.5, 0.6, false, 0, false },
        { "alphaMin equal to the first alpha: one tick", 300, 0.5, 0.5, false, 1, false },
        { "maxIters beyond the cap", 4000000000U, 0.0, 0.0, false, kMaxLayoutTicks, false },
        { "cancelled before the first tick", 300, 0.0, 0.0, true, 0, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Params p = still_params(c.max_iters);
        p.alpha_decay = c.alpha_decay;
        p.alpha_min = c.alpha_min;
        auto cancel = std::make_shared<std::atomic<bool>>(c.cancel_first);
        auto const result = solve({ node("a", 1, 2, -30), node("b", 5, 2, -30) }, {}, p, {}, cancel);
        EXPECT_EQ(result.ticks, c.want_ticks);
        EXPECT_EQ(result.cancelled, c.want_cancelled);
        ASSERT_EQ(result.positions.size(), 2U);
        if (c.want_ticks == 0) {
            EXPECT_EQ(result.positions[0].x, 1);
            EXPECT_EQ(result.positions[1].x, 5);
        }
    }
}

TEST(LayoutSolver, ProgressComesAtLeastFourPercentApartAndCancelStopsBeforeTheNextTick)
{
    std::vector<double> reports;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto state = layout_graph_prepare({ node("a", 0, 0, -30), node("b", 3, 0, -30) }, {}, still_params(100), cancel);
    auto const result = layout_graph_solve(state, [&](double share) {
        reports.push_back(share);
        if (reports.size() == 3)
            cancel->store(true);
    });
    // Ticks 1, 5 and 10 report: 0.09 - 0.05 falls a rounding short of 0.04.
    // The flag set in the third report stops the run before tick 11.
    EXPECT_EQ(reports, (std::vector<double> { 0.01, 0.05, 0.1 }));
    EXPECT_EQ(result.ticks, 10U);
    EXPECT_TRUE(result.cancelled);

    reports.clear();
    auto none = layout_graph_prepare({}, {}, still_params(5), nullptr);
    auto const empty = layout_graph_solve(none, [&](double share) { reports.push_back(share); });
    EXPECT_TRUE(empty.positions.empty());
    EXPECT_EQ(empty.ticks, 5U);
    EXPECT_EQ(reports, (std::vector<double> { 0.2, 0.4, 0.6, 0.8, 1.0 }));
}

// Each case runs a few ticks and checks where named nodes end.
TEST(LayoutSolver, ForcesOnSmallGraphs)
{
    struct Expect {
        std::size_t node;
        std::optional<double> x; // Exact; nullopt: only "moved" / "kept" below.
        std::optional<double> y;
        bool moved;
    };
    struct Case {
        char const* name;
        std::vector<InputNode> nodes;
        std::vector<InputEdge> edges;
        Params params;
        std::vector<Expect> expect;
    };
    auto pinned = node("p", 7, 7, -30);
    pinned.fx = 1;
    pinned.fy = -2;
    auto targeted = node("t", 0, 0);
    targeted.target_x = 10;
    targeted.target_strength = 0.5;
    auto target_without_strength = node("t", 0, 0);
    target_without_strength.target_x = 10;
    auto spring = still_params(10);
    spring.link_strength = 1;
    auto charged = still_params(10);
    auto colliding = still_params(10);
    colliding.collide_strength = 1;
    auto centred = still_params(1);
    centred.center_strength = 0.5;

    Case const cases[] = {
        { "a pinned node ends at its pin and still repels", { pinned, node("f", 4, -2) }, {}, charged,
            { { 0, 1.0, -2.0, true }, { 1, std::nullopt, std::nullopt, true } } },
        { "a zero charge feels others but pushes nobody", { node("q", 0, 0, 0), node("r", 3, 0, -30) }, {}, charged,
            { { 0, std::nullopt, 0.0, true }, { 1, 3.0, 0.0, false } } },
        { "target pull moves x only", { targeted }, {}, still_params(10),
            { { 0, std::nullopt, 0.0, true } } },
        { "targetX without strength pulls nothing", { target_without_strength }, {}, still_params(10),
            { { 0, 0.0, 0.0, false } } },
        { "two nodes alone at one place are set apart",
            { node("a", 2, 2, -30, 5), node("b", 2, 2, -30, 5) }, { { "a", "b", 30 } }, spring,
            { { 0, std::nullopt, std::nullopt, true }, { 1, std::nullopt, std::nullopt, true } } },
        { "unknown ends and self-links do nothing", { node("a", 0, 0), node("b", 50, 0) },
            { { "a", "a", 1 }, { "a", "zz", 1 }, { "zz", "b", 1 }, { "a", "b", kNaN } }, spring,
            { { 0, 0.0, 0.0, false }, { 1, 50.0, 0.0, false } } },
        { "a repeated id: edges go to the later node", { node("a", 0, 0), node("a", 100, 0), node("b", 110, 0) },
            { { "a", "b", 30 } }, spring,
            { { 0, 0.0, 0.0, false }, { 1, std::nullopt, 0.0, true }, { 2, std::nullopt, 0.0, true } } },
        { "overlapping discs push apart", { node("a", 0, 0, 0, 5), node("b", 4, 0, 0, 5) }, {}, colliding,
            { { 0, std::nullopt, 0.0, true }, { 1, std::nullopt, 0.0, true } } },
        { "centering removes half the mean", { node("a", 2, 4), node("b", 4, 8) }, {}, centred,
            { { 0, 0.5, 1.0, true }, { 1, 2.5, 5.0, true } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const result = solve(c.nodes, c.edges, c.params);
        ASSERT_EQ(result.positions.size(), c.nodes.size());
        for (std::size_t i = 0; i < c.nodes.size(); ++i)
            EXPECT_EQ(result.positions[i].id, c.nodes[i].id);
        for (auto const& e : c.expect) {
            SCOPED_TRACE(e.node);
            auto const& got = result.positions[e.node];
            if (e.x) {
                EXPECT_EQ(got.x, *e.x);
            }
            if (e.y) {
                EXPECT_EQ(got.y, *e.y);
            }
            bool const moved = got.x != c.nodes[e.node].x || got.y != c.nodes[e.node].y;
            EXPECT_EQ(moved, e.moved);
        }
    }
    // The pulled node approaches its target from below without passing far beyond it.
    auto const pulled = solve({ targeted }, {}, still_params(10));
    EXPECT_GT(pulled.positions[0].x, 1.0);
    EXPECT_LT(pulled.positions[0].x, 12.0);
}

// A non-finite number in one node or parameter must not hang the run or
// reach the other nodes.
TEST(LayoutSolver, NonFiniteNumbersStayWithTheirNode)
{
    struct Case {
        char const* name;
        InputNode odd;
        Params params;
        bool odd_is_null; // Whether the odd node's x ends non-finite.
    };
    Case cases[] = {
        { "NaN start", node("odd", kNaN, 3, -30, 5), test::typical_layout_params(), true },
        { "infinite start", node("odd", kInf, 3, -30, 5), test::typical_layout_params(), true },
        { "NaN charge counts as none", node("odd", 3, 3, kNaN, 5), test::typical_layout_params(), false },
        { "infinite radius counts as none", node("odd", 3, 3, -30, kInf), test::typical_layout_params(), false },
        { "huge charge", node("odd", 3, 3, -1e308, 5), test::typical_layout_params(), false },
        { "NaN pin counts as free", node("odd", 3, 3, -30, 5), test::typical_layout_params(), false },
    };
    cases[5].odd.fx = kNaN;
    cases[5].odd.target_y = kInf;
    cases[5].odd.target_strength = kNaN;
    Params wild = test::typical_layout_params();
    wild.alpha_decay = kNaN;
    wild.link_strength = kInf;
    wild.collide_strength = -kInf;
    wild.charge_distance_max = kNaN;
    for (auto const& c : cases) {
        for (Params const& params : { c.params, wild }) {
            SCOPED_TRACE(c.name);
            auto request = test::random_layout_request(60, 4, 7);
            request.nodes.push_back(c.odd);
            request.edges.push_back({ "odd", "n0", 30 });
            request.edges.push_back({ "odd", "n1", 30 });
            auto const result = solve(request.nodes, request.edges, params);
            ASSERT_EQ(result.positions.size(), 61U);
            for (std::size_t i = 0; i < 60; ++i) {
                EXPECT_TRUE(std::isfinite(result.positions[i].x) && std::isfinite(result.positions[i].y))
                    << result.positions[i].id;
            }
            EXPECT_EQ(!std::isfinite(result.positions[60].x), c.odd_is_null);
        }
    }
}

// Charge queries on helper threads and the grid's collision sums add every
// contribution in the plain order, so the positions are the same bits.
TEST(LayoutSolver, GridAndThreadsGiveTheSameBitsAsThePlainPasses)
{
    struct Case {
        char const* name;
        double radius_scale;
        std::uint32_t collide_iterations;
    };
    Case const cases[] = {
        { "typical discs", 1, 1 },
        { "large discs, three passes", 6, 3 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = test::random_layout_request(1500, 5, 11);
        for (auto& n : request.nodes)
            n.collide_r *= c.radius_scale;
        request.params.max_iters = 30;
        request.params.collide_iterations = c.collide_iterations;
        auto const plain = solve(request.nodes, request.edges, request.params, { 1, CollisionSearch::AllPairs });
        auto const fast = solve(request.nodes, request.edges, request.params, { 4, CollisionSearch::Grid });
        ASSERT_EQ(plain.positions.size(), fast.positions.size());
        std::size_t differing = 0;
        for (std::size_t i = 0; i < plain.positions.size(); ++i) {
            if (std::memcmp(&plain.positions[i].x, &fast.positions[i].x, sizeof(double)) != 0
                || std::memcmp(&plain.positions[i].y, &fast.positions[i].y, sizeof(double)) != 0)
                ++differing;
        }
        EXPECT_EQ(differing, 0U);
    }
}

TEST(Quadtree, EdgeCasesOfTheTreeAndTheChargeForce)
{
    struct Case {
        char const* name;
        std::vector<double> xs;
        std::vector<double> ys;
        std::vector<double> charges;
        std::size_t query;
        Vec2 want; // NaN component: only "non-zero" is checked.
        std::optional<double> root_side;
    };
    Case const cases[] = {
        { "a pile far away acts as its summed charge", { 0, 4, 4, 4 }, { 0, 3, 3, 3 }, { 0, -1, -1, -1 }, 0,
            { 4 * -3.0 / 25, 3 * -3.0 / 25 }, {} },
        { "spread along x only: still a square", { 0, 10 }, { 5, 5 }, { -1, -1 }, 0, { -0.1, 0 }, 12.0 },
        { "+5 and -5 in one leaf weigh nothing", { 0, 20, 20 }, { 0, 20, 20 }, { -1, 5, -5 }, 0, { 0, 0 }, {} },
        { "charges cancelling over the tree", { 0, 10 }, { 0, 0 }, { 1, -1 }, 0, { 0, 0 }, {} },
        { "own entry never acts", { 0 }, { 0 }, { 100 }, 0, { 0, 0 }, 3.0 },
        { "closer than 1: softened", { 0, 0.5 }, { 0, 0 }, { 0, 2 }, 0, { 0.5 * 2 / std::sqrt(0.25), 0 }, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Quadtree tree;
        tree.rebuild(c.xs, c.ys, c.charges);
        tree.accumulate(0);
        if (c.root_side) {
            auto const& root = tree.nodes()[0];
            EXPECT_EQ(root.x1 - root.x0, *c.root_side);
            EXPECT_EQ(root.y1 - root.y0, *c.root_side);
        }
        auto const force = tree.charge_force(0, c.query, c.xs[c.query], c.ys[c.query], 1.0, kInf);
        EXPECT_DOUBLE_EQ(force.x, c.want.x);
        EXPECT_DOUBLE_EQ(force.y, c.want.y);
    }
    // Two points closer than the root side over 2^32 share a leaf at depth 32.
    Quadtree deep;
    std::vector<double> const xs { 0, 1e-12, 100 };
    std::vector<double> const ys { 0, 0, 100 };
    deep.rebuild(xs, ys, std::vector<double> { 1, 1, 1 });
    std::size_t shared = 0;
    for (auto const& n : deep.nodes())
        shared += n.is_leaf() && n.first >= 0 && deep.next_points()[n.first] >= 0;
    EXPECT_EQ(shared, 1U);
    EXPECT_LE(deep.nodes().size(), 2U + 4 * 33);
}

std::filesystem::path peer_modules()
{
    return QV_TEST_NODE_MODULES;
}

// d3-force under node on the same graph and settings gives the same tick
// count, and:
// - without charge and collision (springs, pins, targets, centring and the
//   integration), the same positions to within 1e-9 of the layout's width;
// - with every force, after one tick, a median gap of at most 5% of the median
//   distance moved and no gap above 5% of the width: the two quadtrees have
//   different squares (d3 grows its root from whole numbers by doubling), so
//   each approximates the charge differently, by about 1% either way, and
//   d3's collision pass moves discs as it goes where ours pushes from one
//   snapshot;
// - with every force, after the full run, layouts of the same size (root mean
//   square distance from the centre within 10%); node by node the two runs
//   part ways, as any two runs of a layout on slightly different forces do.
TEST(LayoutSolverPeer, AgreesWithD3Force)
{
    if (auto const missing = test::layout_peer_missing(peer_modules()))
        GTEST_SKIP() << *missing;
    enum class Check { SamePositions, FirstTick, SameSize };
    struct Case {
        char const* name;
        bool charge_and_collide;
        std::uint32_t max_iters;
        Check check;
    };
    Case const cases[] = {
        { "springs, pins, targets and centring", false, 400, Check::SamePositions },
        { "all forces, one tick", true, 1, Check::FirstTick },
        { "all forces, whole run", true, 300, Check::SameSize },
    };
    test::TempFolder work("layout-peer");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = test::random_layout_request(300, 4, 3);
        request.params.max_iters = c.max_iters;
        for (std::size_t i = 0; i < request.nodes.size(); ++i) {
            auto& n = request.nodes[i];
            if (!c.charge_and_collide) {
                n.charge = 0;
                n.collide_r = 0;
            }
            if (i % 17 == 0)
                n.fx = n.x + 1, n.fy = n.y - 1;
            if (i % 11 == 0)
                n.target_x = 50.0, n.target_strength = 0.1;
            if (i % 13 == 0)
                n.target_y = -50.0, n.target_strength = 0.1;
        }
        auto const peer = test::run_layout_peer(request, QV_D3_LAYOUT_SCRIPT, peer_modules(), work.path());
        ASSERT_TRUE(peer.has_value()) << "node failed";
        auto const ours = solve(request.nodes, request.edges, request.params);
        EXPECT_EQ(ours.ticks, peer->ticks);
        ASSERT_EQ(ours.positions.size(), peer->positions.size());

        std::size_t const count = ours.positions.size();
        double low = kInf;
        double high = -kInf;
        std::vector<double> gaps;
        std::vector<double> moves;
        double ours_spread = 0;
        double peer_spread = 0;
        for (std::size_t i = 0; i < count; ++i) {
            auto const& o = ours.positions[i];
            auto const& p = peer->positions[i];
            EXPECT_EQ(o.id, p.id);
            low = std::min(low, p.x);
            high = std::max(high, p.x);
            gaps.push_back(std::hypot(o.x - p.x, o.y - p.y));
            moves.push_back(std::hypot(p.x - request.nodes[i].x, p.y - request.nodes[i].y));
            ours_spread += o.x * o.x + o.y * o.y;
            peer_spread += p.x * p.x + p.y * p.y;
        }
        double const width = high - low;
        std::sort(gaps.begin(), gaps.end());
        std::sort(moves.begin(), moves.end());
        double const worst = gaps.back();
        switch (c.check) {
        case Check::SamePositions:
            EXPECT_LE(worst, 1e-9 * width) << "worst gap " << worst << " over width " << width;
            break;
        case Check::FirstTick:
            EXPECT_LE(gaps[count / 2], 0.05 * moves[count / 2]);
            EXPECT_LE(worst, 0.05 * width) << "worst gap " << worst << " over width " << width;
            break;
        case Check::SameSize:
            EXPECT_NEAR(std::sqrt(ours_spread / peer_spread), 1.0, 0.1);
            break;
        }
    }
}

// Nodes that start at one place must be parted before the first tick: in one
// quadtree leaf no force has a direction, and every query walks the pile.
// Under the sanitizers on two cores a run takes about 0.7 s; before the nodes
// were parted, it took minutes. A watchdog cancels a run that overstays.
TEST(LayoutSolver, ManyNodesAtOnePlaceAreLaidOutQuicklyAndTheSameEachTime)
{
    constexpr std::size_t kCount = 20000;
    auto request = test::random_layout_request(kCount, 2, 5);
    for (auto& n : request.nodes)
        n.x = n.y = 0;
    request.params.max_iters = 10;
    auto const bounded_run = [&] {
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            if (!finished.wait_for(lock, std::chrono::seconds(10), [&] { return done; }))
                cancel->store(true);
        });
        auto result = solve(request.nodes, request.edges, request.params, {}, cancel);
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        finished.notify_one();
        watchdog.join();
        return result;
    };
    auto const first = bounded_run();
    ASSERT_FALSE(first.cancelled) << "the run took longer than its bound";
    auto const second = bounded_run();
    ASSERT_FALSE(second.cancelled) << "the run took longer than its bound";
    ASSERT_EQ(first.positions.size(), kCount);
    ASSERT_EQ(second.positions.size(), kCount);
    std::vector<std::pair<double, double>> spots;
    for (std::size_t i = 0; i < kCount; ++i) {
        auto const& a = first.positions[i];
        auto const& b = second.positions[i];
        ASSERT_TRUE(std::isfinite(a.x) && std::isfinite(a.y)) << a.id;
        ASSERT_EQ(std::memcmp(&a.x, &b.x, sizeof(double)), 0) << a.id;
        ASSERT_EQ(std::memcmp(&a.y, &b.y, sizeof(double)), 0) << a.id;
        spots.emplace_back(a.x, a.y);
    }
    std::sort(spots.begin(), spots.end());
    EXPECT_EQ(std::adjacent_find(spots.begin(), spots.end()), spots.end()) << "two nodes end at one spot";
}

// Where nodes start after the solver has parted those sharing a place: no
// ticks run, so the positions are the starts themselves.
TEST(LayoutSolver, StartsAtOnePlaceArePartedAndOthersKept)
{
    Params const none = [] {
        Params p = still_params(1);
        p.alpha_min = 2; // Stops before the first tick.
        return p;
    }();
    auto pinned = [](std::string id, double x, double y) {
        auto n = node(std::move(id), 9, 9);
        n.fx = x;
        n.fy = y;
        return n;
    };
    auto pinned_x = node("px", 3, 0);
    pinned_x.fx = 3;
    double const spiral = std::sqrt(0.5) * 10; // The first spiral step's radius.
    struct Case {
        char const* name;
        std::vector<InputNode> nodes;
        std::vector<std::size_t> kept; // Nodes that must start where they were given.
    };
    Case const cases[] = {
        { "distinct places are kept", { node("a", 0, 1), node("b", 1, 0), node("c", 1e300, -1e300) },
            { 0, 1, 2 } },
        { "the first at a place stays, the rest move", { node("a", 5, 5), node("b", 5, 5), node("c", 5, 5) }, { 0 } },
        { "-0 and +0 are one place", { node("a", 0.0, -0.0), node("b", -0.0, 0.0) }, { 0 } },
        { "a pinned node keeps its place, the free one moves", { node("f", 7, 7), pinned("p", 7, 7) }, { 1 } },
        { "two nodes pinned at one place both stay", { pinned("p", 1, 1), pinned("q", 1, 1) }, { 0, 1 } },
        { "a node pinned in x moves in y only", { node("a", 3, 0), pinned_x }, { 0 } },
        { "a spot on the spiral already held is skipped",
            { node("a", 0, 0), node("s", spiral, 0), node("b", 0, 0) }, { 0, 1 } },
        { "non-finite starts are kept and part nobody",
            { node("n", kNaN, 0), node("m", kNaN, 0), node("i", kInf, kInf), node("j", kInf, kInf) },
            { 0, 1, 2, 3 } },
        { "far from the origin the step outgrows rounding", { node("a", 1e17, 1e17), node("b", 1e17, 1e17) }, { 0 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const result = solve(c.nodes, {}, none);
        ASSERT_EQ(result.ticks, 0U);
        ASSERT_EQ(result.positions.size(), c.nodes.size());
        std::vector<std::pair<double, double>> finite_spots;
        for (std::size_t i = 0; i < c.nodes.size(); ++i) {
            SCOPED_TRACE(c.nodes[i].id);
            auto const& got = result.positions[i];
            double const want_x = c.nodes[i].fx.value_or(c.nodes[i].x);
            double const want_y = c.nodes[i].fy.value_or(c.nodes[i].y);
            bool const same = (got.x == want_x || (std::isnan(got.x) && std::isnan(want_x)))
                && (got.y == want_y || (std::isnan(got.y) && std::isnan(want_y)));
            bool const kept = std::find(c.kept.begin(), c.kept.end(), i) != c.kept.end();
            EXPECT_EQ(same, kept) << got.x << ", " << got.y;
            if (c.nodes[i].fx) {
                EXPECT_EQ(got.x, *c.nodes[i].fx);
            }
            if (!kept && !c.nodes[i].fx) {
                // Moved onto the spiral around the shared place, not further.
                double const reach = std::hypot(got.x - want_x, got.y - want_y);
                EXPECT_GE(reach, spiral * 0.999);
                EXPECT_LE(reach, 1e5 + std::abs(want_x) * 1e-12);
            }
            if (std::isfinite(got.x) && std::isfinite(got.y) && !(c.nodes[i].fx && c.nodes[i].fy))
                finite_spots.emplace_back(got.x, got.y);
        }
        std::sort(finite_spots.begin(), finite_spots.end());
        EXPECT_EQ(std::adjacent_find(finite_spots.begin(), finite_spots.end()), finite_spots.end());
    }
}

// A point inside a pile at one place is pushed by the others with their whole
// charge along a direction of its own, the same on every call; a point that
// is alone feels nothing from itself.
TEST(Quadtree, APileAtOnePlacePushesEachOfItsPointsItsOwnWay)
{
    std::vector<double> const xs { 4, 4, 4, 20 };
    std::vector<double> const ys { 4, 4, 4, 20 };
    std::vector<double> const charges { -1, -2, -4, 0 };
    Quadtree tree;
    tree.rebuild(xs, ys, charges);
    tree.accumulate(0);
    std::vector<Vec2> pushes;
    for (std::size_t p = 0; p < 3; ++p) {
        SCOPED_TRACE(p);
        auto const force = tree.charge_force(0, p, xs[p], ys[p], 0.5, kInf);
        auto const again = tree.charge_force(0, p, xs[p], ys[p], 0.5, kInf);
        EXPECT_EQ(std::memcmp(&force, &again, sizeof force), 0);
        double const others = -7.0 - charges[p];
        EXPECT_NEAR(std::hypot(force.x, force.y), 0.5 * std::abs(others), 1e-9);
        pushes.push_back(force);
    }
    EXPECT_FALSE(pushes[0].x == pushes[1].x && pushes[0].y == pushes[1].y);
    EXPECT_FALSE(pushes[1].x == pushes[2].x && pushes[1].y == pushes[2].y);
    // Out of reach, the pile does nothing even to its own points.
    auto const beyond = tree.charge_force(0, 0, 4, 4, 0.5, 0);
    EXPECT_EQ(beyond.x, 0);
    EXPECT_EQ(beyond.y, 0);
}

} // namespace
