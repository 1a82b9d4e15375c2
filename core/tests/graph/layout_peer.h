// Generated layout requests and d3-force as a peer of the layout solver, for
// the comparison tests and the layout benchmark. The peer runs under node from
// the pinned packages scripts/install-test-node-deps puts in the build folder.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "graph/layout/layout_solver.h"

namespace quorval::test {

struct LayoutRequest {
    std::vector<graph::layout::InputNode> nodes;
    std::vector<graph::layout::InputEdge> edges;
    graph::layout::Params params;
};

/// Settings a graph view would send: about 300 ticks, springs of 30, a charge
/// of -30 reaching 600, discs of radius 4 to 8.
inline graph::layout::Params typical_layout_params()
{
    graph::layout::Params p;
    p.max_iters = 300;
    p.alpha_decay = 0.0228;
    p.alpha_min = 0.001;
    p.velocity_decay = 0.6;
    p.link_strength = 0.3;
    p.charge_distance_max = 600;
    p.collide_iterations = 1;
    p.collide_strength = 0.7;
    p.center_strength = 0.05;
    return p;
}

/// `count` nodes scattered over a disc that gives each about 100 square
/// units, with average degree `degree` (a random tree plus random chords), no
/// two nodes at one place. The same seed gives the same graph everywhere.
inline LayoutRequest random_layout_request(std::size_t count, double degree, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    auto const uniform = [&rng] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
    LayoutRequest request;
    request.params = typical_layout_params();
    double const radius = std::sqrt(static_cast<double>(count) * 100 / 3.14159);
    for (std::size_t i = 0; i < count; ++i) {
        graph::layout::InputNode node;
        node.id = "n" + std::to_string(i);
        double const r = radius * std::sqrt(uniform());
        double const angle = 6.283185307179586 * uniform();
        node.x = r * std::cos(angle);
        node.y = r * std::sin(angle);
        node.charge = -30;
        node.collide_r = 4 + 4 * uniform();
        request.nodes.push_back(node);
    }
    auto const pick = [&](std::size_t below) { return static_cast<std::size_t>(uniform() * static_cast<double>(below)); };
    std::size_t const edge_count = static_cast<std::size_t>(degree * static_cast<double>(count) / 2);
    for (std::size_t i = 1; i < count && request.edges.size() < edge_count; ++i)
        request.edges.push_back({ request.nodes[i].id, request.nodes[pick(i)].id, 30 });
    while (count > 1 && request.edges.size() < edge_count) {
        std::size_t const a = pick(count);
        std::size_t const b = pick(count);
        if (a != b)
            request.edges.push_back({ request.nodes[a].id, request.nodes[b].id, 30 });
    }
    return request;
}

inline nlohmann::json layout_request_json(LayoutRequest const& request)
{
    nlohmann::json nodes = nlohmann::json::array();
    for (auto const& n : request.nodes) {
        nlohmann::json node = { { "id", n.id }, { "x", n.x }, { "y", n.y }, { "charge", n.charge },
            { "collideR", n.collide_r }, { "targetStrength", n.target_strength } };
        if (n.fx)
            node["fx"] = *n.fx;
        if (n.fy)
            node["fy"] = *n.fy;
        if (n.target_x)
            node["targetX"] = *n.target_x;
        if (n.target_y)
            node["targetY"] = *n.target_y;
        nodes.push_back(std::move(node));
    }
    nlohmann::json edges = nlohmann::json::array();
    for (auto const& e : request.edges)
        edges.push_back({ { "source", e.source }, { "target", e.target }, { "distance", e.distance } });
    auto const& p = request.params;
    nlohmann::json params = { { "maxIters", p.max_iters }, { "alphaDecay", p.alpha_decay },
        { "alphaMin", p.alpha_min }, { "velocityDecay", p.velocity_decay }, { "linkStrength", p.link_strength },
        { "chargeDistanceMax", p.charge_distance_max }, { "collideIterations", p.collide_iterations },
        { "collideStrength", p.collide_strength }, { "centerStrength", p.center_strength } };
    return { { "nodes", std::move(nodes) }, { "edges", std::move(edges) }, { "params", std::move(params) } };
}

struct PeerLayout {
    std::uint32_t ticks = 0;
    double millis = 0;
    std::vector<graph::layout::LayoutPosition> positions;
};

/// Why the peer cannot run here, or nothing when it can.
inline std::optional<std::string> layout_peer_missing(std::filesystem::path const& modules)
{
    if (std::system("node --version >/dev/null 2>&1") != 0)
        return "node is not installed";
    if (!std::filesystem::exists(modules / "d3-force" / "package.json"))
        return "d3-force is not installed in " + modules.string() + " (run scripts/install-test-node-deps)";
    return std::nullopt;
}

/// Runs the request through d3-force; nothing when node fails.
inline std::optional<PeerLayout> run_layout_peer(LayoutRequest const& request, std::filesystem::path const& script,
    std::filesystem::path const& modules, std::filesystem::path const& work)
{
    auto const input = work / "layout-request.json";
    auto const output = work / "layout-answer.json";
    std::ofstream(input) << layout_request_json(request).dump();
    std::string const command = "node '" + script.string() + "' '" + modules.string() + "' '" + input.string()
        + "' > '" + output.string() + "'";
    if (std::system(command.c_str()) != 0)
        return std::nullopt;
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    auto const answer = nlohmann::json::parse(text.str(), nullptr, false);
    if (answer.is_discarded())
        return std::nullopt;
    PeerLayout peer;
    peer.ticks = answer.at("ticks").get<std::uint32_t>();
    peer.millis = answer.at("millis").get<double>();
    for (auto const& p : answer.at("positions"))
        peer.positions.push_back({ p.at("id").get<std::string>(), p.at("x").get<double>(), p.at("y").get<double>() });
    return peer;
}

} // namespace quorval::test
