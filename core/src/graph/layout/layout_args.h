// The JSON forms of the layout's records: the `nodes`, `edges` and `params`
// arguments of `layout_graph`, read by the shared record reader (each also
// as an array of its values in declared order), and the positions it answers.
#pragma once

#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record_fields.h"
#include "graph/layout/layout_solver.h"

namespace quorval::json {

template <>
struct Record<graph::layout::InputNode> {
    using N = graph::layout::InputNode;
    // The last five may be left off the array form, from the end.
    static constexpr auto description = describe<N>("InputNode", ArrayForm::Allowed, field("id", &N::id),
        field("x", &N::x), field("y", &N::y), field("charge", &N::charge), field("collideR", &N::collide_r),
        field("fx", &N::fx, WhenAbsent::KeepDefault), field("fy", &N::fy, WhenAbsent::KeepDefault),
        field("targetX", &N::target_x, WhenAbsent::KeepDefault),
        field("targetY", &N::target_y, WhenAbsent::KeepDefault),
        field("targetStrength", &N::target_strength, WhenAbsent::KeepDefault));
};

template <>
struct Record<graph::layout::InputEdge> {
    using E = graph::layout::InputEdge;
    static constexpr auto description = describe<E>("InputEdge", ArrayForm::Allowed, field("source", &E::source),
        field("target", &E::target), field("distance", &E::distance));
};

template <>
struct Record<graph::layout::Params> {
    using P = graph::layout::Params;
    static constexpr auto description = describe<P>("Params", ArrayForm::Allowed, field("maxIters", &P::max_iters),
        field("alphaDecay", &P::alpha_decay), field("alphaMin", &P::alpha_min),
        field("velocityDecay", &P::velocity_decay), field("linkStrength", &P::link_strength),
        field("chargeDistanceMax", &P::charge_distance_max),
        field("collideIterations", &P::collide_iterations), field("collideStrength", &P::collide_strength),
        field("centerStrength", &P::center_strength));
};

} // namespace quorval::json

namespace quorval::graph::layout {

/// The reader's own messages ("missing field `x`", "invalid length 4,
/// expected struct InputNode with 5 elements") on failure.
[[nodiscard]] Result<std::vector<InputNode>> decode_layout_nodes(Json const& value);
[[nodiscard]] Result<std::vector<InputEdge>> decode_layout_edges(Json const& value);
[[nodiscard]] Result<Params> decode_layout_params(Json const& value);

/// A JSON array of {"id", "x", "y"} objects in list order; a coordinate that
/// is not a finite number is written as null.
[[nodiscard]] Json encode_layout_positions(std::vector<LayoutPosition> const& positions);

} // namespace quorval::graph::layout
