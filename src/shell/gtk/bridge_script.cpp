/*
 * Supplies the JavaScript that connects a page to the back end, and builds the snippets that push
 * events and channel messages into that page. bridge_script() fills the IPC address into the fixed
 * script, which must have run before the snippets have any effect. Page calls travel out as POST
 * requests, while event_script() and channel_script() call the bridge's `__event` and `__channel`
 * members, so those names must match on both sides. No state is kept in C++: listeners and
 * channels live in the page's own maps and vanish with it.
 */
#include "shell/gtk/bridge_script.h"

#include <nlohmann/json.hpp>

namespace quorval::shell {

// Kept as one raw string so the page gets exactly this text; "@IPC_BASE@" is
// replaced with the address of the IPC scheme.
static constexpr std::string_view kBridge = R"js(
// The bridge between a page and the back end, injected into every frame
// before the page's own scripts run.
//
//   __QUORVAL__.invoke(cmd, args = {}, options = {}) -> Promise
//       Calls a command. `args` is a JSON object, or raw bytes (ArrayBuffer or
//       typed array) sent as they are with `options.headers`. Resolves with
//       the command's answer; rejects with its failure value.
//   __QUORVAL__.channel() -> { id, onmessage }
//       A channel for one call: pass it among the arguments. The back end's
//       messages reach onmessage in the order they were sent; messages that
//       arrive before onmessage is set wait for it.
//   __QUORVAL__.listen(event, cb) -> Promise<unlisten>
//       cb({ event, id, payload }) runs for every `event` sent to this window;
//       calling unlisten() stops it.
//   __QUORVAL__.emit(event, payload), emitTo(label, event, payload) -> Promise
//       Sends an event to every window, or to the windows of one label.
//
// Events and channel messages are delivered to the top frame only.
(() => {
  if (window.__QUORVAL__) return;
  const base = '@IPC_BASE@';
  const channels = new Map();
  const listeners = new Map();
  let nextId = 1;

  async function invoke(cmd, args = {}, options = {}) {
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    // JSON goes as text/plain so that an ordinary call needs no CORS preflight.
    const headers = { ...(options.headers || {}), 'Content-Type': raw ? 'application/octet-stream' : 'text/plain' };
    const response = await fetch(base + encodeURIComponent(cmd), {
      method: 'POST', headers, body: raw ? args : JSON.stringify(args ?? {}),
    });
    if (response.ok && (response.headers.get('Content-Type') || '').startsWith('application/octet-stream')) {
      return response.arrayBuffer();
    }
    const text = await response.text();
    const value = text === '' ? null : JSON.parse(text);
    if (!response.ok) throw value;
    return value;
  }

  function channel() {
    // Random, so a frame's channel can never be mistaken for one of the top
    // frame, where the messages are delivered.
    const id = crypto.getRandomValues(new Uint32Array(1))[0];
    const waiting = [];
    let handler = null;
    channels.set(id, message => (handler ? handler(message) : waiting.push(message)));
    return {
      id,
      get onmessage() { return handler; },
      set onmessage(fn) {
        handler = fn;
        while (handler && waiting.length) handler(waiting.shift());
      },
      toJSON() { return '__CHANNEL__:' + id; },
    };
  }

  async function listen(event, cb) {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, cb);
    try {
      await invoke('plugin:event|listen', { event, handler: id });
    } catch (error) {
      listeners.get(event).delete(id);
      throw error;
    }
    return () => {
      listeners.get(event)?.delete(id);
      return invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  }

  function deliverEvent(event, payload) {
    for (const [id, cb] of listeners.get(event) || []) {
      try { cb({ event, id, payload }); } catch (error) { console.error(error); }
    }
  }

  Object.defineProperty(window, '__QUORVAL__', {
    value: Object.freeze({
      invoke,
      channel,
      listen,
      emit: (event, payload) => invoke('plugin:event|emit', { event, payload }),
      emitTo: (target, event, payload) => invoke('plugin:event|emit_to', { target, event, payload }),
      __event: deliverEvent,
      __channel: (id, message) => channels.get(id)?.(message),
    }),
  });
})();
)js";

// `ipc_base` lands unescaped inside a single-quoted JavaScript string, so it must hold no quote,
// backslash or line break. The page appends the encoded command straight to it:
// "plugin:event|emit" is posted to the base followed by "plugin%3Aevent%7Cemit".
std::string bridge_script(std::string_view ipc_base)
{
    std::string script(kBridge);
    static constexpr std::string_view kPlaceholder = "@IPC_BASE@";
    // Replaces the first occurrence, and the script has just one. If the placeholder were removed
    // from the script, find() would return npos and replace() would throw std::out_of_range.
    script.replace(script.find(kPlaceholder), kPlaceholder.size(), ipc_base);
    return script;
}

// JSON text is a JavaScript expression; invalid UTF-8 is replaced rather than
// thrown on, since a payload must never break the loop that delivers it.
static std::string js_value(Json const& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string event_script(std::string const& event, Json const& payload)
{
    // The name goes through Json too, so quotes and backslashes in it are escaped and cannot end
    // the string early. Event "saved" with payload {"n":1} gives
    // `window.__QUORVAL__?.__event("saved",{"n":1});`. The `?.` makes the snippet do nothing in a
    // page that has no bridge.
    return "window.__QUORVAL__?.__event(" + js_value(Json(event)) + "," + js_value(payload) + ");";
}

std::string channel_script(std::uint32_t id, Json const& message)
{
    // The id is written as a bare number because the page's Map is keyed by numbers and does not
    // convert: "7" would not find channel 7. An id the page does not know is ignored there.
    return "window.__QUORVAL__?.__channel(" + std::to_string(id) + "," + js_value(message) + ");";
}

} // namespace quorval::shell
