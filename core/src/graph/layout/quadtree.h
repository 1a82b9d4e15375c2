// The Barnes-Hut quadtree of the graph layout: a region quadtree over the
// nodes' positions, rebuilt at every tick, whose tree nodes carry the total
// charge below them and its charge-weighted centre, so that a far group of
// nodes acts on a node as one body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorval::graph::layout {

struct Vec2 {
    double x = 0.0;
    double y = 0.0;
};

/// One square of the tree. Child k covers quadrant k: bit 0 set for the high
/// half in x, bit 1 for the high half in y. A node without children is a leaf;
/// points live only in leaves.
struct QuadNode {
    std::array<std::int32_t, 4> children { -1, -1, -1, -1 };
    double x0 = 0.0;
    double y0 = 0.0;
    double x1 = 0.0;
    double y1 = 0.0;
    Vec2 centre;
    double value = 0.0;
    /// Head of a leaf's point list, threaded through the next-point array; -1 when empty.
    std::int32_t first = -1;
    /// Whether every point of the leaf's list sits at exactly one place, so
    /// that they act on any other point as one body.
    bool one_place = true;

    [[nodiscard]] bool is_leaf() const { return children[0] < 0 && children[1] < 0 && children[2] < 0 && children[3] < 0; }
};

class Quadtree {
public:
    /// Empties the tree (capacity kept) and inserts the points in index
    /// order. Points at exactly one place, or below depth 31, share a leaf's
    /// list. No points: no tree nodes, and every query answers (0, 0).
    void rebuild(std::span<double const> xs, std::span<double const> ys, std::span<double const> charges);
    /// Fills value and centre of `node` and of every node below it.
    void accumulate(std::int32_t node);
    /// The many-body force on point `point` at (x, y), starting at `start`
    /// (the root, 0). The point's own entry never acts on it; nothing beyond
    /// the squared reach acts at all. Points at exactly (x, y) push along a
    /// direction of length about 1e-6 drawn from `point` and their leaf, the
    /// same on every call. Safe to call from several threads at once.
    [[nodiscard]] Vec2 charge_force(std::int32_t start, std::size_t point, double x, double y, double alpha,
        double reach2) const;

    [[nodiscard]] std::span<QuadNode const> nodes() const { return m_nodes; }
    [[nodiscard]] std::span<std::int32_t const> next_points() const { return m_next; }

private:
    std::int32_t add_node(double x0, double y0, double x1, double y1);
    void insert(std::int32_t point);
    void add_force(std::int32_t node, std::size_t point, double x, double y, double alpha, double reach2,
        Vec2& force) const;
    void add_pile_force(QuadNode const& leaf, std::size_t point, double x, double y, double alpha, double reach2,
        Vec2& force) const;

    std::vector<QuadNode> m_nodes;
    std::vector<double> m_x;
    std::vector<double> m_y;
    std::vector<double> m_charge;
    std::vector<std::int32_t> m_next;
};

} // namespace quorval::graph::layout
