// Quorval Quick Import, the service worker: sends the page open in the
// active tab to the running Quorval program, and opens the program's own
// link instead when the program does not answer.
importScripts("updates.js", "pdf-dark/common.js", "pdf-dark/background.js");

const IMPORT_TIMEOUT_MS = 5000;

async function activeTab() {
  const [tab] = await chrome.tabs.query({ active: true, currentWindow: true });
  return tab || null;
}

async function openLaunchPage(url) {
  const page = chrome.runtime.getURL("launch.html") + "?url=" + encodeURIComponent(url);
  await chrome.tabs.create({ url: page });
}

// Answers { ok, kind, launched, error } for the popup.
async function sendToQuorval(url) {
  if (!url) return { ok: false, error: "This tab has no address to send." };
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), IMPORT_TIMEOUT_MS);
  let response;
  try {
    response = await fetch(QUORVAL_SERVER + "/import", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ url }),
      signal: controller.signal,
    });
  } catch (error) {
    // Nothing listens: the program is closed. Its link starts it, and the
    // import waits there for the window.
    await openLaunchPage(url);
    return { ok: true, launched: true };
  } finally {
    clearTimeout(timer);
  }
  const reply = await response.json().catch(() => ({}));
  if (reply.ok) return { ok: true, kind: reply.kind };
  return { ok: false, error: reply.error || `Quorval answered with status ${response.status}.` };
}

chrome.runtime.onMessage.addListener((message, sender, sendResponse) => {
  if (!message || typeof message.type !== "string") return false;
  if (message.type === "send") {
    activeTab()
      .then((tab) => sendToQuorval(tab ? tab.url : ""))
      .then(sendResponse);
    return true;
  }
  if (message.type === "status") {
    fetchQuorvalStatus().then(sendResponse);
    return true;
  }
  if (message.type === "set-up") {
    setUpManagedFolder().then(sendResponse);
    return true;
  }
  return false;
});
