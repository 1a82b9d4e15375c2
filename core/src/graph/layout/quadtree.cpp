#include "graph/layout/quadtree.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorval::graph::layout {

namespace {

// Leaves below this depth hold lists instead of splitting, so two points a
// hair apart (or NaN coordinates, which never compare equal) cannot drive
// the insertion down without end.
constexpr int kMaxSplitDepth = 31;
// Width over distance below 0.9: the square is small enough, seen from the
// point, to act as one body.
constexpr double kThetaSquared = 0.81;

int quadrant_of(QuadNode const& node, double x, double y)
{
    double const mid_x = (node.x0 + node.x1) / 2;
    double const mid_y = (node.y0 + node.y1) / 2;
    return (x >= mid_x ? 1 : 0) | (y >= mid_y ? 2 : 0);
}

// A small offset in [-0.5e-6, 0.5e-6) for the pair (point, leaf) and one
// axis, as d3-force's jiggle, but drawn by hashing instead of from a running
// random source: queries run on several threads in no fixed order, and the
// layout must not depend on it.
double jiggle(std::size_t point, std::int32_t leaf_head, std::uint64_t axis)
{
    std::uint64_t z = (static_cast<std::uint64_t>(point) << 1 | axis) * 0x9E3779B97F4A7C15ULL
        ^ static_cast<std::uint64_t>(static_cast<std::uint32_t>(leaf_head)) * 0xD1B54A32D192ED03ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return (static_cast<double>(z >> 11) * 0x1.0p-53 - 0.5) * 1e-6;
}

// Forces stop growing once the distance falls below 1.
double softened(double squared_length)
{
    return squared_length < 1 ? std::sqrt(squared_length) : squared_length;
}

} // namespace

std::int32_t Quadtree::add_node(double x0, double y0, double x1, double y1)
{
    QuadNode node;
    node.x0 = x0;
    node.y0 = y0;
    node.x1 = x1;
    node.y1 = y1;
    m_nodes.push_back(node);
    return static_cast<std::int32_t>(m_nodes.size() - 1);
}

void Quadtree::rebuild(std::span<double const> xs, std::span<double const> ys, std::span<double const> charges)
{
    m_nodes.clear();
    m_x.assign(xs.begin(), xs.end());
    m_y.assign(ys.begin(), ys.end());
    m_charge.assign(charges.begin(), charges.end());
    m_next.assign(m_x.size(), -1);
    std::size_t const count = m_x.size();
    if (count == 0)
        return;

    // Comparisons that meet NaN leave the running bound as it was.
    double min_x = std::numeric_limits<double>::infinity();
    double min_y = min_x;
    double max_x = -min_x;
    double max_y = -min_x;
    for (std::size_t i = 0; i < count; ++i) {
        // Infinite coordinates are left out too: one would make the root
        // square infinite and its middle NaN, sending every point down one path.
        if (!std::isfinite(m_x[i]) || !std::isfinite(m_y[i]))
            continue;
        if (m_x[i] < min_x)
            min_x = m_x[i];
        if (m_x[i] > max_x)
            max_x = m_x[i];
        if (m_y[i] < min_y)
            min_y = m_y[i];
        if (m_y[i] > max_y)
            max_y = m_y[i];
    }
    if (!std::isfinite(min_x)) {
        min_x = -1;
        max_x = 1;
        min_y = -1;
        max_y = 1;
    }
    double const centre_x = (min_x + max_x) / 2;
    double const centre_y = (min_y + max_y) / 2;
    double const extent_x = max_x - min_x;
    double const extent_y = max_y - min_y;
    double const size = extent_y > extent_x ? extent_y : extent_x;
    double const half = (size < 1 ? 1.0 : size) / 2 + 1;
    add_node(centre_x - half, centre_y - half, centre_x + half, centre_y + half);

    for (std::size_t k = 0; k < count; ++k)
        insert(static_cast<std::int32_t>(k));
}

void Quadtree::insert(std::int32_t point)
{
    auto const child_square = [this](std::int32_t parent, int quadrant) {
        QuadNode const& node = m_nodes[parent];
        double const mid_x = (node.x0 + node.x1) / 2;
        double const mid_y = (node.y0 + node.y1) / 2;
        bool const high_x = (quadrant & 1) != 0;
        bool const high_y = (quadrant & 2) != 0;
        return add_node(high_x ? mid_x : node.x0, high_y ? mid_y : node.y0, high_x ? node.x1 : mid_x,
            high_y ? node.y1 : mid_y);
    };

    std::int32_t at = 0;
    int depth = 0;
    for (;;) {
        if (m_nodes[at].is_leaf()) {
            std::int32_t const held = m_nodes[at].first;
            if (held < 0) {
                m_nodes[at].first = point;
                return;
            }
            bool const same_place = m_x[held] == m_x[point] && m_y[held] == m_y[point];
            if (depth > kMaxSplitDepth || same_place) {
                if (!same_place)
                    m_nodes[at].one_place = false;
                m_next[point] = held;
                m_nodes[at].first = point;
                return;
            }
            m_nodes[at].first = -1;
            int const held_quadrant = quadrant_of(m_nodes[at], m_x[held], m_y[held]);
            std::int32_t const child = child_square(at, held_quadrant);
            m_nodes[child].first = held;
            m_nodes[at].children[held_quadrant] = child;
        }
        int const quadrant = quadrant_of(m_nodes[at], m_x[point], m_y[point]);
        std::int32_t const existing = m_nodes[at].children[quadrant];
        if (existing < 0) {
            std::int32_t const child = child_square(at, quadrant);
            m_nodes[child].first = point;
            m_nodes[at].children[quadrant] = child;
            return;
        }
        at = existing;
        ++depth;
    }
}

void Quadtree::accumulate(std::int32_t node)
{
    if (node < 0 || static_cast<std::size_t>(node) >= m_nodes.size())
        return;
    double value = 0;
    double weight = 0;
    double sum_x = 0;
    double sum_y = 0;
    if (m_nodes[node].is_leaf()) {
        for (std::int32_t p = m_nodes[node].first; p >= 0; p = m_next[p]) {
            double const charge = m_charge[p];
            // A point without charge adds nothing; skipping it keeps a point
            // the solver parked at NaN out of the centre.
            if (charge == 0)
                continue;
            double const magnitude = std::abs(charge);
            value += charge;
            weight += magnitude;
            sum_x += magnitude * m_x[p];
            sum_y += magnitude * m_y[p];
        }
    } else {
        for (int k = 0; k < 4; ++k) {
            std::int32_t const child = m_nodes[node].children[k];
            if (child < 0)
                continue;
            accumulate(child);
            QuadNode const& below = m_nodes[child];
            double const magnitude = std::abs(below.value);
            value += below.value;
            weight += magnitude;
            sum_x += magnitude * below.centre.x;
            sum_y += magnitude * below.centre.y;
        }
    }
    QuadNode& here = m_nodes[node];
    here.value = value;
    if (weight > 0)
        here.centre = { sum_x / weight, sum_y / weight };
    else
        here.centre = { (here.x0 + here.x1) / 2, (here.y0 + here.y1) / 2 };
}

Vec2 Quadtree::charge_force(std::int32_t start, std::size_t point, double x, double y, double alpha,
    double reach2) const
{
    Vec2 force;
    if (start >= 0 && static_cast<std::size_t>(start) < m_nodes.size())
        add_force(start, point, x, y, alpha, reach2, force);
    return force;
}

void Quadtree::add_force(std::int32_t index, std::size_t point, double x, double y, double alpha, double reach2,
    Vec2& force) const
{
    QuadNode const& node = m_nodes[index];
    if (node.value == 0)
        return;
    double const dx = node.centre.x - x;
    double const dy = node.centre.y - y;
    double const squared = dx * dx + dy * dy;
    double const width = node.x1 - node.x0;
    if (!node.is_leaf()) {
        if (kThetaSquared * squared > width * width) {
            if (squared < reach2) {
                double const scale = softened(squared);
                force.x += dx * alpha * node.value / scale;
                force.y += dy * alpha * node.value / scale;
            }
            return;
        }
        for (std::int32_t child : node.children) {
            if (child >= 0)
                add_force(child, point, x, y, alpha, reach2, force);
        }
        return;
    }
    if (squared >= reach2)
        return;
    if (node.one_place && node.first >= 0 && m_next[node.first] >= 0) {
        add_pile_force(node, point, x, y, alpha, reach2, force);
        return;
    }
    for (std::int32_t p = node.first; p >= 0; p = m_next[p]) {
        if (static_cast<std::size_t>(p) == point)
            continue;
        double const ex = m_x[p] - x;
        double const ey = m_y[p] - y;
        double const length2 = ex * ex + ey * ey;
        if (0 < length2 && length2 < reach2) {
            double const scale = softened(length2);
            force.x += ex * alpha * m_charge[p] / scale;
            force.y += ey * alpha * m_charge[p] / scale;
        }
    }
}

// A pile of points at one place acts as one body of its summed charge, so a
// query costs the same however many points share the place. A point in the
// pile itself is pushed by the others along a jiggled direction, with the
// full strength the softening allows, as d3-force does; without it nothing
// could ever part the pile.
void Quadtree::add_pile_force(QuadNode const& leaf, std::size_t point, double x, double y, double alpha,
    double reach2, Vec2& force) const
{
    std::int32_t const head = leaf.first;
    double ex = m_x[head] - x;
    double ey = m_y[head] - y;
    double others = leaf.value;
    if (ex == 0 && ey == 0) {
        if (point < m_x.size() && m_x[point] == m_x[head] && m_y[point] == m_y[head] && m_charge[point] != 0)
            others -= m_charge[point];
        ex = jiggle(point, head, 0);
        ey = jiggle(point, head, 1);
    }
    double const length2 = ex * ex + ey * ey;
    if (0 < length2 && length2 < reach2) {
        double const scale = softened(length2);
        force.x += ex * alpha * others / scale;
        force.y += ey * alpha * others / scale;
    }
}

} // namespace quorval::graph::layout
