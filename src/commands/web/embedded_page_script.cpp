/*
 * Turns a list of chat host names into the JavaScript text an embedded page runs, by wrapping one
 * fixed body in a function call whose only argument is that list. The body sets a flag on `window`
 * first, so a second run in the same document returns at once and adds no second set of listeners.
 * It then hooks mouse, link, history and key events, and reports the starting address once. Mouse
 * reports are spaced by at least 500 ms: presses at 0, 300 and 600 ms send the first and the
 * third.
 */
#include "commands/web/embedded_page_script.h"

#include <nlohmann/json.hpp>

namespace quorval {

namespace {

// Kept as one text so a reader sees the whole script as the page runs it.
// Every window-opening call is wrapped: a page that blocks pop-ups or
// replaces window.open with something that throws is never disturbed.
constexpr std::string_view kEmbeddedScriptBody = R"JS(
  if (window.__ovInitDone) return;
  window.__ovInitDone = true;

  var lastActivation = 0;
  document.addEventListener('mousedown', function () {
    var now = Date.now();
    if (now - lastActivation < 500) return;
    lastActivation = now;
    try { window.open('ov://activate', '_blank'); } catch (e) {}
  }, true);

  // Captured before any page script runs, so a page that replaces
  // window.open later cannot silence the reports.
  var openWindow = window.open;

  document.addEventListener('click', function (event) {
    var target = event.target;
    if (!target || typeof target.closest !== 'function') return;
    var link = target.closest('a[href]');
    if (!link) return;
    var address = link.href;
    if (!address) return;
    var modified = event.metaKey || event.ctrlKey || event.button === 1;
    if (link.target !== '_blank' && !modified) return;
    event.preventDefault();
    event.stopPropagation();
    try {
      if (modified) openWindow.call(window, 'ov://open?d=tab&u=' + encodeURIComponent(address), '_blank');
      else window.open(address, '_blank');
    } catch (e) {}
  }, true);

  var isTop = false;
  try { isTop = window.top === window.self; } catch (e) { isTop = false; }
  var lastReported = '';
  function report() {
    if (!isTop) return;
    var address = location.href;
    if (!address || address === lastReported || address.indexOf('about:') === 0) return;
    lastReported = address;
    try { openWindow.call(window, 'ov://nav?u=' + encodeURIComponent(address), '_blank'); } catch (e) {}
  }
  ['pushState', 'replaceState'].forEach(function (name) {
    var original = history[name];
    history[name] = function () {
      var result = original.apply(this, arguments);
      report();
      return result;
    };
  });
  window.addEventListener('popstate', report);
  window.addEventListener('hashchange', report);
  report();

  var prefix = '__ov_kbd_v1:';
  var realTitle = document.title;
  var sequence = 0;
  var pendingRestores = 0;
  window.addEventListener('keydown', function (event) {
    if (!event.ctrlKey && !event.metaKey) return;
    var find = !event.shiftKey && !event.altKey && (event.code === 'KeyF' || event.key === 'f' || event.key === 'F');
    var nextTab = event.ctrlKey && !event.metaKey && !event.altKey && event.key === 'Tab';
    if (!event.shiftKey && !find && !nextTab) return;
    if (event.key === 'Control' || event.key === 'Meta' || event.key === 'Shift' || event.key === 'Alt') return;
    event.preventDefault();
    event.stopPropagation();
    if (document.title.indexOf(prefix) !== 0) realTitle = document.title;
    sequence += 1;
    pendingRestores += 1;
    document.title = prefix + JSON.stringify({ key: event.key, code: event.code, ctrl: event.ctrlKey,
      meta: event.metaKey, shift: event.shiftKey, alt: event.altKey, n: sequence });
    // A timer, not a frame callback, so the title comes back also when the
    // view is not painting; only the last of quick presses writes it back.
    setTimeout(function () {
      pendingRestores -= 1;
      if (pendingRestores <= 0) {
        pendingRestores = 0;
        document.title = realTitle;
      }
    }, 0);
  }, true);

  var host = (location.hostname || '').toLowerCase();
  var onChatHost = chatHosts.some(function (chat) {
    return host === chat || host.slice(-(chat.length + 1)) === '.' + chat;
  });
  if (onChatHost) {
    var css = [
      'button[data-testid="share-chat-button"]',
      'button[data-testid="share-button"]',
      '[data-test-id="share-and-export-menu-button"]',
      'button[aria-label="Share" i]',
      'button[aria-label="Share chat" i]',
      'button[aria-label="Share conversation" i]',
      'button[aria-label="Share & export" i]',
      'button[aria-label="Share and export" i]'
    ].join(',') + '{display:none !important;}';
    var inject = function () {
      if (!document.head) return false;
      if (document.getElementById('__ov_hide_share')) return true;
      var style = document.createElement('style');
      style.id = '__ov_hide_share';
      style.textContent = css;
      document.head.appendChild(style);
      return true;
    };
    if (!inject()) document.addEventListener('DOMContentLoaded', inject, { once: true });
  }
)JS";

} // namespace

std::string embedded_page_script(std::span<std::string const> chat_hosts)
{
    // Starts as an array and not as a default value, which would be null: with no hosts the script
    // must get `[]`, since the body calls `chatHosts.some` on it and null would throw there.
    nlohmann::json hosts = nlohmann::json::array();
    for (auto const& host : chat_hosts)
        hosts.push_back(host);
    // The function around the body makes its early `return` legal and keeps its variables out of
    // the page's globals. The list goes in as JSON, which quotes and escapes each host, so
    // {"claude.ai"} ends the text with `})(["claude.ai"]);`. `dump` throws on a host that is not
    // valid UTF-8.
    return "(function (chatHosts) {" + std::string(kEmbeddedScriptBody) + "})(" + hosts.dump() + ");";
}

} // namespace quorval
