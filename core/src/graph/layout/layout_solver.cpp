#include "graph/layout/layout_solver.h"
#include "base/cores.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <numbers>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quorval::graph::layout {

namespace {

// Below this many nodes a tick is too short for helper threads to pay off.
constexpr std::size_t kParallelFromNodes = 1024;
constexpr unsigned kMaxThreads = 4;
// Nodes per claim when threads share a per-node loop.
constexpr std::size_t kChunkNodes = 256;
// A spring shorter than this takes this length, so that its direction
// vector, not a division by zero, decides what it does.
constexpr double kMinSpringLength = 1e-6;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

double finite_or(double value, double fallback)
{
    return std::isfinite(value) ? value : fallback;
}

std::optional<double> finite_or_absent(std::optional<double> value)
{
    if (value && !std::isfinite(*value))
        return std::nullopt;
    return value;
}

bool finite_point(double x, double y)
{
    return std::isfinite(x) && std::isfinite(y);
}

// The first step of the spiral that sets apart nodes starting at one place,
// as d3-force's initial placement: far enough that the many-body force, which
// stops growing inside a distance of 1, and typical discs can part them.
constexpr double kSpreadRadius = 10;
// Spiral steps are at least this many units in the last place of the shared
// position, so that far from the origin they are not lost to rounding.
constexpr double kSpreadUlps = 64;

struct PositionBits {
    std::uint64_t x;
    std::uint64_t y;

    bool operator==(PositionBits const&) const = default;
};

struct PositionBitsHash {
    std::size_t operator()(PositionBits const& p) const { return std::hash<std::uint64_t> {}(p.x * 0x9E3779B97F4A7C15ULL ^ p.y); }
};

// -0 and +0 are one place to the quadtree, so they are one key here too.
PositionBits position_bits(double x, double y)
{
    return { std::bit_cast<std::uint64_t>(x == 0 ? 0.0 : x), std::bit_cast<std::uint64_t>(y == 0 ? 0.0 : y) };
}

// Nodes starting exactly where an earlier node (or any node pinned in both
// coordinates) starts would share a quadtree leaf for good: no force can tell
// them a direction, and every query walks the whole pile. Each such node is
// moved, in its free coordinates, to the first step of the phyllotaxis spiral
// around the shared place whose spot no node holds yet. Nodes at distinct
// places are left exactly where they are, and so is a node pinned in both
// coordinates or starting at a non-finite place.
void spread_coincident_starts(std::vector<NodeState>& nodes)
{
    std::unordered_set<PositionBits, PositionBitsHash> taken;
    taken.reserve(nodes.size());
    auto const fixed = [](NodeState const& node) { return node.fx.has_value() && node.fy.has_value(); };
    for (NodeState const& node : nodes) {
        if (fixed(node) && finite_point(node.x, node.y))
            taken.insert(position_bits(node.x, node.y));
    }
    // How many spiral steps each shared place has used, so a pile of n nodes
    // costs n steps rather than n squared.
    std::unordered_map<PositionBits, std::uint64_t, PositionBitsHash> steps_used;
    double const golden_angle = std::numbers::pi * (3 - std::sqrt(5.0));
    for (NodeState& node : nodes) {
        if (fixed(node) || !finite_point(node.x, node.y))
            continue;
        PositionBits const here = position_bits(node.x, node.y);
        if (taken.insert(here).second)
            continue;
        double const ulp = std::max(std::abs(std::nextafter(node.x, kInfinity) - node.x),
            std::abs(std::nextafter(node.y, kInfinity) - node.y));
        double const radius = std::max(kSpreadRadius, kSpreadUlps * ulp);
        std::uint64_t& step = steps_used[here];
        double const origin_x = node.x;
        double const origin_y = node.y;
        for (;;) {
            double const index = static_cast<double>(step++);
            double const r = radius * std::sqrt(0.5 + index);
            double const angle = index * golden_angle;
            double const x = node.fx ? origin_x : origin_x + r * std::cos(angle);
            double const y = node.fy ? origin_y : origin_y + r * std::sin(angle);
            // A spot beyond the largest double is given up on: the node then
            // starts at its shared place, where the quadtree's jiggle parts it.
            if (!finite_point(x, y))
                break;
            if (taken.insert(position_bits(x, y)).second) {
                node.x = x;
                node.y = y;
                break;
            }
        }
    }
}

// Helper threads of one run. run() hands a per-index body to every thread,
// the caller's included, in chunks, and returns when all indices are done.
// Each index is handled by exactly one thread, so a body that writes only
// the state of its own index gives the same bits as a plain loop.
class WorkerTeam {
public:
    explicit WorkerTeam(unsigned helpers)
    {
        for (unsigned i = 0; i < helpers; ++i)
            m_threads.emplace_back([this] { serve(); });
    }
    WorkerTeam(WorkerTeam const&) = delete;
    WorkerTeam& operator=(WorkerTeam const&) = delete;
    ~WorkerTeam()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        for (auto& thread : m_threads)
            thread.join();
    }

    template <class Body>
    void run(std::size_t count, Body const& body)
    {
        if (m_threads.empty() || count < 2 * kChunkNodes) {
            for (std::size_t i = 0; i < count; ++i)
                body(i);
            return;
        }
        std::function<void(std::size_t)> const job = [&body](std::size_t i) { body(i); };
        {
            std::lock_guard lock(m_mutex);
            m_job = &job;
            m_count = count;
            m_next.store(0, std::memory_order_relaxed);
            m_busy = m_threads.size();
            ++m_generation;
        }
        m_wake.notify_all();
        work(job, count);
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [this] { return m_busy == 0; });
        m_job = nullptr;
    }

private:
    void work(std::function<void(std::size_t)> const& job, std::size_t count)
    {
        for (;;) {
            std::size_t const begin = m_next.fetch_add(kChunkNodes, std::memory_order_relaxed);
            if (begin >= count)
                return;
            std::size_t const end = std::min(count, begin + kChunkNodes);
            for (std::size_t i = begin; i < end; ++i)
                job(i);
        }
    }

    void serve()
    {
        std::uint64_t seen = 0;
        for (;;) {
            std::function<void(std::size_t)> const* job = nullptr;
            std::size_t count = 0;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_stopping || m_generation != seen; });
                if (m_stopping)
                    return;
                seen = m_generation;
                job = m_job;
                count = m_count;
            }
            work(*job, count);
            {
                std::lock_guard lock(m_mutex);
                --m_busy;
            }
            m_done.notify_one();
        }
    }

    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::function<void(std::size_t)> const* m_job = nullptr;
    std::size_t m_count = 0;
    std::atomic<std::size_t> m_next { 0 };
    std::size_t m_busy = 0;
    std::uint64_t m_generation = 0;
    bool m_stopping = false;
};

unsigned helper_threads(SolverOptions const& options, std::size_t node_count)
{
    if (node_count < kParallelFromNodes)
        return 0;
    unsigned threads = options.threads;
    if (threads == 0)
        threads = std::clamp(usable_cores(), 1U, kMaxThreads);
    return threads - 1;
}

// What the pair (i, j), i < j, adds to the velocity of i (`to_first`) and
// takes from the velocity of j (`from_second`); false when the discs do not
// overlap, sit at one place, or the push is not a finite number. Both the
// all-pairs pass and the grid pass go through here, so they agree bit for bit.
struct PairPush {
    double first_x;
    double first_y;
    double second_x;
    double second_y;
};

bool collide_pair(SolverState const& state, std::size_t i, std::size_t j, double strength, PairPush& push)
{
    double const dx = state.predicted_x[i] - state.predicted_x[j];
    double const dy = state.predicted_y[i] - state.predicted_y[j];
    double const squared = dx * dx + dy * dy;
    double const reach = state.radius[i] + state.radius[j];
    // Written so that a NaN distance skips the pair as well.
    if (!(squared < reach * reach) || squared == 0)
        return false;
    double const length = std::sqrt(squared);
    double const k = (reach - length) / length * strength;
    double const ri2 = state.radius[i] * state.radius[i];
    double const rj2 = state.radius[j] * state.radius[j];
    double const w = rj2 / (ri2 + rj2);
    double const first = w * k;
    double const second = (1 - w) * k;
    push = { first * dx, first * dy, second * dx, second * dy };
    return std::isfinite(push.first_x) && std::isfinite(push.first_y) && std::isfinite(push.second_x)
        && std::isfinite(push.second_y);
}

void collide_all_pairs(SolverState& state, double strength)
{
    std::size_t const count = state.nodes.size();
    PairPush push {};
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = i + 1; j < count; ++j) {
            if (!collide_pair(state, i, j, strength, push))
                continue;
            state.nodes[i].vx += push.first_x;
            state.nodes[i].vy += push.first_y;
            state.nodes[j].vx -= push.second_x;
            state.nodes[j].vy -= push.second_y;
        }
    }
}

struct GridEntry {
    std::int64_t cell_y;
    std::int64_t cell_x;
    std::uint32_t node;

    auto operator<=>(GridEntry const&) const = default;
};

// Cells far beyond any layout are clamped together; that only costs time
// for such points, since every candidate pair is still tested exactly.
std::int64_t grid_cell(double coordinate, double cell)
{
    constexpr double kLimit = 4503599627370496.0; // 2^52
    double const index = std::floor(coordinate / cell);
    return static_cast<std::int64_t>(std::clamp(index, -kLimit, kLimit));
}

// Each node sums the pushes of the nodes in its own and the eight
// neighbouring cells, in increasing node order: the pairs where it is the
// second node first, then those where it is the first, which is exactly the
// order the all-pairs pass adds them to it. The sums of different nodes are
// independent, so threads may share the nodes.
void collide_grid(SolverState& state, double strength, WorkerTeam& team, std::vector<GridEntry>& grid)
{
    std::size_t const count = state.nodes.size();
    double widest = 0;
    for (double r : state.radius)
        widest = std::max(widest, std::abs(r));
    if (widest == 0)
        return;
    // A little wider than the largest touching distance, so rounding in the
    // cell index can never put two touching discs two cells apart.
    double const cell = 2 * widest * (1 + 1e-6);
    grid.clear();
    for (std::size_t i = 0; i < count; ++i) {
        if (!finite_point(state.predicted_x[i], state.predicted_y[i]))
            continue;
        grid.push_back({ grid_cell(state.predicted_y[i], cell), grid_cell(state.predicted_x[i], cell),
            static_cast<std::uint32_t>(i) });
    }
    std::sort(grid.begin(), grid.end());

    team.run(count, [&](std::size_t m) {
        if (!finite_point(state.predicted_x[m], state.predicted_y[m]))
            return;
        thread_local std::vector<std::uint32_t> near;
        near.clear();
        std::int64_t const cx = grid_cell(state.predicted_x[m], cell);
        std::int64_t const cy = grid_cell(state.predicted_y[m], cell);
        for (std::int64_t row = cy - 1; row <= cy + 1; ++row) {
            auto it = std::lower_bound(grid.begin(), grid.end(), GridEntry { row, cx - 1, 0 });
            for (; it != grid.end() && it->cell_y == row && it->cell_x <= cx + 1; ++it) {
                if (it->node != m)
                    near.push_back(it->node);
            }
        }
        std::sort(near.begin(), near.end());
        NodeState& node = state.nodes[m];
        PairPush push {};
        for (std::uint32_t other : near) {
            if (other < m) {
                if (collide_pair(state, other, m, strength, push)) {
                    node.vx -= push.second_x;
                    node.vy -= push.second_y;
                }
            } else if (collide_pair(state, m, other, strength, push)) {
                node.vx += push.first_x;
                node.vy += push.first_y;
            }
        }
    });
}

void apply_springs(SolverState& state, double alpha)
{
    double const strength = state.params.link_strength;
    for (SolverLink const& link : state.links) {
        NodeState& source = state.nodes[link.source];
        NodeState& target = state.nodes[link.target];
        double const dx = (target.x + target.vx) - (source.x + source.vx);
        double const dy = (target.y + target.vy) - (source.y + source.vy);
        double length = std::sqrt(dx * dx + dy * dy);
        if (length < kMinSpringLength)
            length = kMinSpringLength;
        double const k = (length - link.distance) / length * alpha * strength;
        double const to_target = link.bias * k;
        double const to_source = (1 - link.bias) * k;
        double const tx = to_target * dx;
        double const ty = to_target * dy;
        double const sx = to_source * dx;
        double const sy = to_source * dy;
        // A spring to a node lost to overflow or NaN would carry the NaN on
        // through the whole graph; it does nothing instead.
        if (!std::isfinite(tx) || !std::isfinite(ty) || !std::isfinite(sx) || !std::isfinite(sy))
            continue;
        target.vx -= tx;
        target.vy -= ty;
        source.vx += sx;
        source.vy += sy;
    }
}

void apply_charges(SolverState& state, double alpha, WorkerTeam& team)
{
    std::size_t const count = state.nodes.size();
    for (std::size_t i = 0; i < count; ++i) {
        NodeState const& node = state.nodes[i];
        bool const placed = finite_point(node.x, node.y);
        state.tree_x[i] = placed ? node.x : std::numeric_limits<double>::quiet_NaN();
        state.tree_y[i] = placed ? node.y : std::numeric_limits<double>::quiet_NaN();
        // A node lost to NaN or overflow enters the tree without charge, so
        // it neither acts on others nor spoils the centres above it.
        state.tree_charge[i] = placed ? state.charges[i] : 0.0;
    }
    state.tree.rebuild(state.tree_x, state.tree_y, state.tree_charge);
    state.tree.accumulate(0);
    double const reach = state.params.charge_distance_max;
    double const reach2 = reach * reach;
    // Every query reads the same tree and writes only its own node.
    team.run(count, [&](std::size_t i) {
        NodeState& node = state.nodes[i];
        // A node off the finite plane would get a NaN force, which is never
        // applied, and its query would visit every square on the way.
        if (!finite_point(node.x, node.y))
            return;
        Vec2 const force = state.tree.charge_force(0, i, node.x, node.y, alpha, reach2);
        if (std::isfinite(force.x) && std::isfinite(force.y)) {
            node.vx += force.x;
            node.vy += force.y;
        }
    });
}

void apply_collisions(SolverState& state, WorkerTeam& team, std::vector<GridEntry>& grid)
{
    std::uint32_t const passes = std::max<std::uint32_t>(state.params.collide_iterations, 1);
    double const strength = state.params.collide_strength;
    std::size_t const count = state.nodes.size();
    for (std::uint32_t pass = 0; pass < passes; ++pass) {
        for (std::size_t i = 0; i < count; ++i) {
            NodeState const& node = state.nodes[i];
            state.predicted_x[i] = node.x + node.vx;
            state.predicted_y[i] = node.y + node.vy;
            state.radius[i] = node.collide_r;
        }
        if (state.options.collision == CollisionSearch::AllPairs)
            collide_all_pairs(state, strength);
        else
            collide_grid(state, strength, team, grid);
    }
}

void apply_centering(SolverState& state)
{
    double sum_x = 0;
    double sum_y = 0;
    std::size_t placed = 0;
    for (NodeState const& node : state.nodes) {
        if (!finite_point(node.x, node.y))
            continue;
        sum_x += node.x;
        sum_y += node.y;
        ++placed;
    }
    if (placed == 0)
        return;
    double const mean_x = sum_x / static_cast<double>(placed);
    double const mean_y = sum_y / static_cast<double>(placed);
    if (!finite_point(mean_x, mean_y))
        return;
    double const strength = state.params.center_strength;
    for (NodeState& node : state.nodes) {
        node.x -= strength * mean_x;
        node.y -= strength * mean_y;
    }
}

void apply_targets(SolverState& state, double alpha)
{
    for (NodeState& node : state.nodes) {
        if (node.target_strength == 0)
            continue;
        if (node.target_x)
            node.vx += (*node.target_x - node.x) * node.target_strength * alpha;
        if (node.target_y)
            node.vy += (*node.target_y - node.y) * node.target_strength * alpha;
    }
}

void integrate(SolverState& state)
{
    double const decay = state.params.velocity_decay;
    for (NodeState& node : state.nodes) {
        if (node.fx) {
            node.x = *node.fx;
            node.vx = 0;
        } else {
            node.vx *= decay;
            node.x += node.vx;
        }
        if (node.fy) {
            node.y = *node.fy;
            node.vy = 0;
        } else {
            node.vy *= decay;
            node.y += node.vy;
        }
    }
}

} // namespace

SolverState layout_graph_prepare(std::vector<InputNode> nodes, std::vector<InputEdge> edges, Params const& params,
    CancelFlag cancel, SolverOptions options)
{
    SolverState state;
    std::size_t const count = nodes.size();
    state.options = options;
    state.cancel = cancel ? std::move(cancel) : std::make_shared<std::atomic<bool>>(false);

    Params& p = state.params;
    p = params;
    p.max_iters = std::min(p.max_iters, kMaxLayoutTicks);
    p.collide_iterations = std::min(p.collide_iterations, kMaxCollidePasses);
    p.alpha_decay = finite_or(p.alpha_decay, 0);
    p.alpha_min = finite_or(p.alpha_min, 0);
    p.velocity_decay = finite_or(p.velocity_decay, 0);
    p.link_strength = finite_or(p.link_strength, 0);
    if (!(p.charge_distance_max == std::numeric_limits<double>::infinity()))
        p.charge_distance_max = finite_or(p.charge_distance_max, 0);
    p.collide_strength = finite_or(p.collide_strength, 0);
    p.center_strength = finite_or(p.center_strength, 0);

    std::unordered_map<std::string_view, std::size_t> index_of;
    index_of.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        index_of.insert_or_assign(std::string_view(nodes[i].id), i);

    std::vector<std::uint32_t> degree(count, 0);
    state.links.reserve(edges.size());
    for (InputEdge const& edge : edges) {
        auto const source = index_of.find(edge.source);
        auto const target = index_of.find(edge.target);
        if (source == index_of.end() || target == index_of.end() || source->second == target->second
            || !std::isfinite(edge.distance))
            continue;
        ++degree[source->second];
        ++degree[target->second];
        state.links.push_back({ source->second, target->second, edge.distance, 0.0 });
    }
    for (SolverLink& link : state.links) {
        double const from = degree[link.source];
        double const to = degree[link.target];
        link.bias = from + to == 0 ? 0.5 : from / (from + to);
    }
    index_of.clear();

    state.nodes.reserve(count);
    state.charges.reserve(count);
    state.ids.reserve(count);
    for (InputNode& input : nodes) {
        NodeState node;
        node.fx = finite_or_absent(input.fx);
        node.fy = finite_or_absent(input.fy);
        node.target_x = finite_or_absent(input.target_x);
        node.target_y = finite_or_absent(input.target_y);
        node.x = node.fx ? *node.fx : input.x;
        node.y = node.fy ? *node.fy : input.y;
        node.collide_r = finite_or(input.collide_r, 0);
        node.target_strength = finite_or(input.target_strength, 0);
        state.nodes.push_back(node);
        state.charges.push_back(finite_or(input.charge, 0));
        state.ids.push_back(std::move(input.id));
    }
    spread_coincident_starts(state.nodes);
    state.tree_x.resize(count);
    state.tree_y.resize(count);
    state.tree_charge.resize(count);
    state.predicted_x.resize(count);
    state.predicted_y.resize(count);
    state.radius.resize(count);
    return state;
}

LayoutResult layout_graph_solve(SolverState& state, std::function<void(double)> const& progress)
{
    LayoutResult result;
    std::uint32_t const total = std::max<std::uint32_t>(state.params.max_iters, 1);
    double alpha = 1.0;
    double reported = -1.0;
    std::uint32_t tick = 0;
    WorkerTeam team(helper_threads(state.options, state.nodes.size()));
    std::vector<GridEntry> grid;
    grid.reserve(state.nodes.size());
    for (;;) {
        if (state.cancel->load(std::memory_order_relaxed)) {
            result.cancelled = true;
            break;
        }
        alpha -= state.params.alpha_decay * alpha;
        if (state.params.alpha_min > alpha)
            break;
        if (!state.nodes.empty()) {
            apply_springs(state, alpha);
            apply_charges(state, alpha, team);
            apply_collisions(state, team, grid);
            apply_centering(state);
            apply_targets(state, alpha);
            integrate(state);
        }
        ++tick;
        double const share = static_cast<double>(tick) / static_cast<double>(total);
        if (share - reported >= 0.04) {
            if (progress)
                progress(share);
            reported = share;
        }
        if (tick == total)
            break;
    }
    result.ticks = tick;
    result.positions.reserve(state.nodes.size());
    for (std::size_t i = 0; i < state.nodes.size(); ++i)
        result.positions.push_back({ state.ids[i], state.nodes[i].x, state.nodes[i].y });
    return result;
}

} // namespace quorval::graph::layout
