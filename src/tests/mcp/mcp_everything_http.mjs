// The reference MCP server "everything" behind the SDK's streamable-HTTP
// server transport, listening on 127.0.0.1 only (its own HTTP launcher
// listens on every interface). Prints "port <n>" once it listens.
//
//     node mcp_everything_http.mjs <node_modules> [--json]
//
// --json: the transport answers with plain JSON bodies (enableJsonResponse)
// instead of event streams.
import http from "node:http";
import path from "node:path";
import { randomUUID } from "node:crypto";
import { pathToFileURL } from "node:url";

const modules = process.argv[2];
const jsonReplies = process.argv.includes("--json");
const load = (file) => import(pathToFileURL(path.join(modules, file)).href);
const { StreamableHTTPServerTransport } = await load(
    "@modelcontextprotocol/sdk/dist/esm/server/streamableHttp.js");
const { createServer } = await load("@modelcontextprotocol/server-everything/dist/server/index.js");

const sessions = new Map();

async function handle(request, response, body) {
    const sessionId = request.headers["mcp-session-id"];
    let transport = sessionId ? sessions.get(sessionId) : undefined;
    if (!transport) {
        if (sessionId) {
            response.writeHead(404).end();
            return;
        }
        const { server } = createServer();
        transport = new StreamableHTTPServerTransport({
            sessionIdGenerator: () => randomUUID(),
            enableJsonResponse: jsonReplies,
            onsessioninitialized: (id) => sessions.set(id, transport),
        });
        await server.connect(transport);
    }
    await transport.handleRequest(request, response, body);
}

const listener = http.createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
        let body;
        try {
            body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString("utf8")) : undefined;
        } catch {
            response.writeHead(400).end();
            return;
        }
        handle(request, response, body).catch((error) => {
            if (!response.headersSent)
                response.writeHead(500);
            response.end(String(error));
        });
    });
});
listener.listen(0, "127.0.0.1", () => {
    process.stdout.write(`port ${listener.address().port}\n`);
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
