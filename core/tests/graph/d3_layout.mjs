// Runs a layout request through d3-force, as the comparison tests and the
// layout benchmark's peer: `node d3_layout.mjs <node_modules folder> <request.json>`.
// The request is {nodes, edges, params} as the layout_graph command reads it
// (object forms); the answer on standard output is {ticks, millis, positions}.
// The tick loop and its stopping rule are the solver's: alpha is checked
// before each tick, and d3's own timer never runs.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const [modules, requestPath] = process.argv.slice(2);
const require = createRequire(modules.replace(/\/?$/, '/'));
const d3 = await import(pathToFileURL(require.resolve('d3-force')).href);
const { nodes, edges, params } = JSON.parse(readFileSync(requestPath, 'utf8'));

const started = process.hrtime.bigint();
const simNodes = nodes.map(n => ({ ...n, vx: 0, vy: 0 }));
const simulation = d3.forceSimulation().stop()
  .alpha(1).alphaTarget(0).alphaMin(params.alphaMin).alphaDecay(params.alphaDecay)
  // d3 takes the share of velocity lost; the request gives the share kept.
  .velocityDecay(1 - params.velocityDecay)
  .nodes(simNodes);
simulation
  .force('link', d3.forceLink(edges.map(e => ({ ...e })))
    .id(d => d.id).distance(l => l.distance).strength(params.linkStrength))
  .force('charge', d3.forceManyBody().strength(d => d.charge).distanceMax(params.chargeDistanceMax))
  .force('collide', d3.forceCollide(d => d.collideR)
    .strength(params.collideStrength).iterations(Math.max(params.collideIterations, 1)))
  .force('center', d3.forceCenter(0, 0).strength(params.centerStrength))
  .force('targetX', d3.forceX(d => d.targetX ?? 0).strength(d => (d.targetX == null ? 0 : d.targetStrength ?? 0)))
  .force('targetY', d3.forceY(d => d.targetY ?? 0).strength(d => (d.targetY == null ? 0 : d.targetStrength ?? 0)));

const total = Math.max(params.maxIters, 1);
let ticks = 0;
for (;;) {
  const alpha = simulation.alpha();
  if (params.alphaMin > alpha - params.alphaDecay * alpha) break;
  simulation.tick();
  ticks += 1;
  if (ticks === total) break;
}
const millis = Number(process.hrtime.bigint() - started) / 1e6;
process.stdout.write(JSON.stringify({
  ticks, millis, positions: simNodes.map(n => ({ id: n.id, x: n.x, y: n.y })),
}));
