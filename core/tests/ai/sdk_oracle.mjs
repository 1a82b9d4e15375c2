// Reads a loopback fake's answer with a model server's official client
// library, to show the fake speaks the server's real wire format:
// `node sdk_oracle.mjs <node_modules folder> <case.json>`.
// The case is {sdk, action, baseURL, apiKey, request}: sdk is "openai",
// "anthropic" or "ollama"; action is "chat" (the default), or "list" and
// "show" for Ollama. The answer on standard output is what the library gave,
// as JSON; a failure the library raised is {"error": {...}} in it, so the
// test can compare refusals too.
//
// Every request goes through a fetch that only reaches 127.0.0.1: a library
// that tried another host (telemetry, a default address) fails the case
// instead of leaving this machine.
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

const errorRecord = e => ({
  name: e?.constructor?.name ?? 'Error',
  status: e?.status ?? e?.status_code ?? null,
  message: String(e?.message ?? e),
});

// Tool-call fragments joined by index, as a chat client rebuilds them.
function openaiJoin(calls, fragments) {
  for (const fragment of fragments ?? []) {
    let call = calls.get(fragment.index);
    if (!call) calls.set(fragment.index, (call = { id: '', name: '', arguments: '' }));
    if (fragment.id) call.id = fragment.id;
    if (fragment.function?.name) call.name = fragment.function.name;
    if (fragment.function?.arguments) call.arguments += fragment.function.arguments;
  }
}

async function openaiChat() {
  const { default: OpenAI } = await load('openai');
  const client = new OpenAI({
    apiKey: spec.apiKey, baseURL: spec.baseURL, fetch: loopbackFetch, maxRetries: 0, timeout: 20000,
  });
  const params = { ...spec.request, stream: true, stream_options: { include_usage: true } };
  const out = { model: null, provider: null, text: [], reasoning: [], toolCalls: [], finishReason: null, usage: null };
  const calls = new Map();
  for await (const chunk of await client.chat.completions.create(params)) {
    out.model = chunk.model;
    if (chunk.provider) out.provider = chunk.provider;
    if (chunk.usage) out.usage = chunk.usage;
    for (const choice of chunk.choices) {
      const delta = choice.delta ?? {};
      if (delta.content) out.text.push(delta.content);
      const reasoning = delta.reasoning ?? delta.reasoning_content;
      if (reasoning) out.reasoning.push(reasoning);
      openaiJoin(calls, delta.tool_calls);
      if (choice.finish_reason) out.finishReason = choice.finish_reason;
    }
  }
  out.toolCalls = [...calls.entries()].sort((a, b) => a[0] - b[0])
    .map(([index, call]) => ({ index, id: call.id, name: call.name, arguments: JSON.parse(call.arguments) }));
  // The library's own accumulator checks more: a finish reason for every
  // choice, an id and a name for every tool call.
  const final = await client.chat.completions.stream(params).finalChatCompletion();
  const message = final.choices[0].message;
  out.final = {
    content: message.content,
    toolCalls: (message.tool_calls ?? []).map(call => ({
      id: call.id, type: call.type, name: call.function.name, arguments: JSON.parse(call.function.arguments),
    })),
    finishReason: final.choices[0].finish_reason,
  };
  return out;
}

async function anthropicChat() {
  const { default: Anthropic } = await load('@anthropic-ai/sdk');
  const client = new Anthropic({
    apiKey: spec.apiKey, baseURL: spec.baseURL, fetch: loopbackFetch, maxRetries: 0, timeout: 20000,
    openTelemetry: false,
  });
  const out = { events: [], text: [], thinking: [], signatures: [], inputJson: [] };
  const stream = client.messages.stream(spec.request);
  stream.on('streamEvent', event => out.events.push(event.type));
  stream.on('text', delta => out.text.push(delta));
  stream.on('thinking', delta => out.thinking.push(delta));
  stream.on('signature', signature => out.signatures.push(signature));
  stream.on('inputJson', partial => out.inputJson.push(partial));
  const message = await stream.finalMessage();
  out.message = {
    id: message.id, model: message.model, role: message.role, stopReason: message.stop_reason,
    content: message.content, usage: { input_tokens: message.usage.input_tokens, output_tokens: message.usage.output_tokens },
  };
  return out;
}

async function ollamaClient() {
  const { Ollama } = await load('ollama');
  return new Ollama({ host: spec.baseURL, fetch: loopbackFetch });
}

async function ollamaChat() {
  const client = await ollamaClient();
  const out = { model: null, content: [], thinking: [], toolCalls: [], done: null };
  for await (const part of await client.chat({ ...spec.request, stream: true })) {
    out.model = part.model;
    if (part.message?.content) out.content.push(part.message.content);
    if (part.message?.thinking) out.thinking.push(part.message.thinking);
    for (const call of part.message?.tool_calls ?? [])
      out.toolCalls.push({ name: call.function.name, arguments: call.function.arguments });
    if (part.done)
      out.done = { reason: part.done_reason, prompt_eval_count: part.prompt_eval_count, eval_count: part.eval_count };
  }
  return out;
}

async function ollamaList() {
  const { models } = await (await ollamaClient()).list();
  return {
    models: models.map(m => ({
      name: m.name, model: m.model, size: m.size, digest: m.digest, family: m.details.family,
      parameter_size: m.details.parameter_size, quantization_level: m.details.quantization_level,
      modified: m.modified_at instanceof Date ? m.modified_at.toISOString() : String(m.modified_at),
    })),
  };
}

async function ollamaShow() {
  const shown = await (await ollamaClient()).show(spec.request);
  return {
    model_info: shown.model_info ?? null, capabilities: shown.capabilities ?? null,
    family: shown.details?.family ?? null, parameter_size: shown.details?.parameter_size ?? null,
    template: shown.template ?? null,
  };
}

const readers = {
  'openai/chat': openaiChat, 'anthropic/chat': anthropicChat, 'ollama/chat': ollamaChat,
  'ollama/list': ollamaList, 'ollama/show': ollamaShow,
};
const reader = readers[`${spec.sdk}/${spec.action ?? 'chat'}`];
if (!reader) {
  console.error(`no reader for ${spec.sdk}/${spec.action}`);
  process.exit(2);
}
let answer;
try {
  answer = await reader();
} catch (e) {
  answer = { error: errorRecord(e) };
}
if (elsewhere.length) answer.elsewhere = elsewhere;
process.stdout.write(JSON.stringify(answer) + '\n');
