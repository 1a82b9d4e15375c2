// Talks to the running MCP server with the MCP SDK's own streamable-HTTP
// client, to show the server speaks the protocol as the agents' libraries
// read it: `node mcp_sdk_oracle.mjs <node_modules folder> <case.json>`.
// The case is {url, token, tool, arguments}. The client connects
// (initialize and its notification), lists the tools, calls `tool` with
// `arguments` and pings; standard output gets what the client saw, as JSON.
// A failure the client raised is {"error": {...}} in it, with the step it
// came from, so the test can show which step broke.
//
// Every request goes through a fetch that only reaches 127.0.0.1: a client
// that tried another host fails the case instead of leaving this machine.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const [modules, casePath] = process.argv.slice(2);
const require = createRequire(modules.replace(/\/?$/, '/'));
const load = async name => import(pathToFileURL(require.resolve(name)).href);
const spec = JSON.parse(readFileSync(casePath, 'utf8'));

const elsewhere = [];
const loopbackFetch = (input, init) => {
  const url = new URL(typeof input === 'string' || input instanceof URL ? input : input.url);
  if (url.hostname !== '127.0.0.1') {
    elsewhere.push(url.origin);
    return Promise.reject(new Error(`refused to leave loopback for ${url.origin}`));
  }
  return fetch(input, init);
};

const out = { steps: [] };
let step = 'load';
try {
  const { Client } = await load('@modelcontextprotocol/sdk/client/index.js');
  const { StreamableHTTPClientTransport } = await load('@modelcontextprotocol/sdk/client/streamableHttp.js');
  const transport = new StreamableHTTPClientTransport(new URL(spec.url), {
    fetch: loopbackFetch,
    requestInit: { headers: { Authorization: `Bearer ${spec.token}` } },
    reconnectionOptions: { maxRetries: 0, initialReconnectionDelay: 1000, maxReconnectionDelay: 1000, reconnectionDelayGrowFactor: 1 },
  });
  const client = new Client({ name: 'quorval-oracle', version: '1.0.0' });
  step = 'connect';
  await client.connect(transport);
  out.steps.push(step);
  out.serverVersion = client.getServerVersion();
  out.capabilities = client.getServerCapabilities();
  out.instructions = client.getInstructions();
  out.protocolVersion = transport.protocolVersion ?? null;
  out.sessionId = transport.sessionId ?? null;
  step = 'listTools';
  out.tools = (await client.listTools()).tools;
  out.steps.push(step);
  step = 'callTool';
  out.call = await client.callTool({ name: spec.tool, arguments: spec.arguments ?? {} });
  out.steps.push(step);
  step = 'ping';
  out.ping = await client.ping();
  out.steps.push(step);
  step = 'close';
  await client.close();
  out.steps.push(step);
} catch (e) {
  out.error = { step, name: e?.constructor?.name ?? 'Error', code: e?.code ?? null, message: String(e?.message ?? e) };
}
if (elsewhere.length) out.elsewhere = elsewhere;
process.stdout.write(JSON.stringify(out));
