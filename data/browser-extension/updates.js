// The link between this extension and the Quorval program running on the same
// computer: the header that tells the program which copy of the extension is
// asking, the status request, the set-up of the folder the program keeps for
// the extension, and the periodic check that reloads a copy loaded from that
// folder once the program has written a newer version into it.

const QUORVAL_SERVER = "http://127.0.0.1:53117";
const STATUS_TIMEOUT_MS = 3000;
const SETUP_TIMEOUT_MS = 10000;
const UPDATE_ALARM = "quorval-update-check";
const UPDATE_PERIOD_MINUTES = 30;

// The program writes its marker file only into the folder it manages, so
// finding the marker in our own package means we were loaded from there.
let managedCopyPromise = null;
function isManagedCopy() {
  if (managedCopyPromise === null) {
    managedCopyPromise = fetch(chrome.runtime.getURL("quorval-managed.json"))
      .then((response) => response.ok)
      .catch(() => false);
  }
  return managedCopyPromise;
}

async function installType() {
  try {
    const self = await chrome.management.getSelf();
    return self.installType || "unknown";
  } catch (error) {
    return "unknown";
  }
}

async function extensionHeaderValue() {
  const version = chrome.runtime.getManifest().version;
  const managed = (await isManagedCopy()) ? 1 : 0;
  return `chrome/${version}; install=${await installType()}; managed=${managed}`;
}

// Rejects when the program does not answer within `timeoutMs`.
async function quorvalRequest(method, path, timeoutMs) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    return await fetch(QUORVAL_SERVER + path, {
      method,
      headers: { "x-quorval-extension": await extensionHeaderValue() },
      signal: controller.signal,
    });
  } finally {
    clearTimeout(timer);
  }
}

// The program's status, or null when it is not running.
async function fetchQuorvalStatus() {
  try {
    const response = await quorvalRequest("GET", "/status", STATUS_TIMEOUT_MS);
    return response.ok ? await response.json() : null;
  } catch (error) {
    return null;
  }
}

// Asks the program to write (or bring up to date) the folder it keeps for
// this extension; answers { ok, folder, version, error }.
async function setUpManagedFolder() {
  try {
    const response = await quorvalRequest("POST", "/extension/setup", SETUP_TIMEOUT_MS);
    return await response.json();
  } catch (error) {
    return { ok: false, folder: null, version: null, error: "Quorval is not running." };
  }
}

// Dotted versions compared part by part; a missing or unreadable part is 0.
function compareVersions(a, b) {
  const left = String(a).split(".");
  const right = String(b).split(".");
  for (let i = 0; i < Math.max(left.length, right.length); i++) {
    const x = parseInt(left[i] || "0", 10) || 0;
    const y = parseInt(right[i] || "0", 10) || 0;
    if (x !== y) return x < y ? -1 : 1;
  }
  return 0;
}

async function checkForUpdate() {
  const status = await fetchQuorvalStatus();
  const folderVersion = status && status.extension ? status.extension.folderVersion : null;
  if (!folderVersion || !(await isManagedCopy())) return;
  // A copy installed from a store updates through the store; only the copy
  // loaded from the program's folder follows the folder.
  if (compareVersions(folderVersion, chrome.runtime.getManifest().version) > 0) chrome.runtime.reload();
}

chrome.alarms.get(UPDATE_ALARM).then((alarm) => {
  if (!alarm) chrome.alarms.create(UPDATE_ALARM, { delayInMinutes: 1, periodInMinutes: UPDATE_PERIOD_MINUTES });
});
chrome.alarms.onAlarm.addListener((alarm) => {
  if (alarm.name === UPDATE_ALARM) checkForUpdate();
});
chrome.runtime.onStartup.addListener(() => checkForUpdate());
