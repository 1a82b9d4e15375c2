// The force-directed layout of the research graph: springs along the edges,
// many-body charge through the Barnes-Hut quadtree, collision between node
// discs, a pull to the centre, optional pulls to target points and pinned
// coordinates, integrated with velocity Verlet for a bounded number of ticks.
// The front end sends every node with its starting position and settings;
// the solver moves a node only when it starts exactly where another does.
//
// Results depend only on the inputs: the solver's sources are compiled
// without fused multiply-add contraction, and the parallel and indexed paths
// add every contribution in the same order as the plain one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph/layout/quadtree.h"

namespace quorval::graph::layout {

/// The most ticks one run does, whatever `maxIters` asks: well above the
/// 300-odd ticks a layout needs to cool down, and it keeps a run of the
/// largest graphs to seconds, so a request cannot pin a worker for hours.
inline constexpr std::uint32_t kMaxLayoutTicks = 1000;
/// The most collision passes per tick, whatever `collideIterations` asks.
inline constexpr std::uint32_t kMaxCollidePasses = 16;

struct InputNode {
    std::string id;
    double x = 0.0;
    double y = 0.0;
    double charge = 0.0;
    double collide_r = 0.0;
    std::optional<double> fx;
    std::optional<double> fy;
    std::optional<double> target_x;
    std::optional<double> target_y;
    double target_strength = 0.0;
};

struct InputEdge {
    std::string source;
    std::string target;
    double distance = 0.0;
};

struct Params {
    std::uint32_t max_iters = 0;
    double alpha_decay = 0.0;
    double alpha_min = 0.0;
    /// The share of the velocity KEPT at each tick.
    double velocity_decay = 0.0;
    double link_strength = 0.0;
    double charge_distance_max = 0.0;
    std::uint32_t collide_iterations = 0;
    double collide_strength = 0.0;
    double center_strength = 0.0;
};

struct NodeState {
    std::optional<double> fx;
    std::optional<double> fy;
    std::optional<double> target_x;
    std::optional<double> target_y;
    double x = 0.0;
    double y = 0.0;
    double vx = 0.0;
    double vy = 0.0;
    double collide_r = 0.0;
    double target_strength = 0.0;
};

struct SolverLink {
    std::size_t source = 0;
    std::size_t target = 0;
    double distance = 0.0;
    double bias = 0.0;
};

/// How the collision pass finds the pairs that touch. Both give the same bits.
enum class CollisionSearch : bool {
    Grid,     ///< A uniform grid of cells as wide as the largest touching distance.
    AllPairs, ///< Every pair in index order; the reference the grid is held to.
};

struct SolverOptions {
    /// Threads for the per-node charge queries and collision sums, the
    /// calling one included; 0 picks up to 4 by the machine. Small graphs use one.
    unsigned threads = 0;
    CollisionSearch collision = CollisionSearch::Grid;
};

/// A shared flag another thread may set to stop a run before its next tick.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct SolverState {
    std::vector<std::string> ids;
    std::vector<NodeState> nodes;
    std::vector<double> charges;
    std::vector<SolverLink> links;
    // Scratch arrays refilled by every tick, allocated once per run.
    std::vector<double> tree_x;
    std::vector<double> tree_y;
    std::vector<double> tree_charge;
    std::vector<double> predicted_x;
    std::vector<double> predicted_y;
    std::vector<double> radius;
    Quadtree tree;
    Params params;
    CancelFlag cancel;
    SolverOptions options;
};

struct LayoutPosition {
    std::string id;
    double x = 0.0;
    double y = 0.0;
};

struct LayoutResult {
    std::vector<LayoutPosition> positions;
    bool cancelled = false;
    /// Ticks completed.
    std::uint32_t ticks = 0;
};

/// Resolves edges to node indices (a later node of a repeated id wins;
/// edges with an unknown end, two equal ends or a non-finite distance are
/// dropped) and builds the run's state. Numbers that are not finite never
/// reach the arithmetic as forces: a non-finite pin, target or target
/// strength counts as absent, a non-finite charge or collision radius as 0,
/// and a non-finite parameter as 0 (except an infinite `chargeDistanceMax`,
/// which means no limit). `maxIters` and `collideIterations` are capped at
/// kMaxLayoutTicks and kMaxCollidePasses. A null `cancel` gets a fresh flag.
/// A node starting exactly where an earlier node, or a node pinned in both
/// coordinates, starts is moved in its free coordinates onto a spiral around
/// that place (step k at radius 10 * sqrt(0.5 + k), angle k * pi * (3 - sqrt 5),
/// the first free spot); every other start is kept as given.
[[nodiscard]] SolverState layout_graph_prepare(std::vector<InputNode> nodes, std::vector<InputEdge> edges,
    Params const& params, CancelFlag cancel, SolverOptions options = {});

/// Runs the ticks until the cancel flag is seen, alpha falls below
/// `alphaMin` or `maxIters` ticks are done, and returns the positions reached
/// in input order. A node whose coordinates are (or become) non-finite pushes
/// and pulls no other node and is left out of the centre of mass.
/// `progress` (may be empty) gets the share of ticks done, at least 0.04
/// apart, on the solver's thread.
[[nodiscard]] LayoutResult layout_graph_solve(SolverState& state, std::function<void(double)> const& progress);

} // namespace quorval::graph::layout
