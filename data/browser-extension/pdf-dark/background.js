// Dark PDF reading in the service worker (after common.js): the keyboard
// command that switches it for the active tab's site, and the page script
// put into PDF pages of sites where it is on.

async function injectPdfDark(tabId) {
  try {
    await chrome.scripting.executeScript({
      target: { tabId },
      files: ["pdf-dark/common.js", "pdf-dark/content.js"],
    });
  } catch (error) {
    // No access to this page (a browser page, or a site without permission).
  }
}

// Switches dark reading for the site of `tab`; answers the new state.
async function togglePdfDarkForTab(tab) {
  const site = tab ? pdfDarkSiteOf(tab.url || "") : "";
  if (!site) return false;
  const on = !(await isPdfDarkOn(site));
  await setPdfDark(site, on);
  await injectPdfDark(tab.id);
  return on;
}

chrome.commands.onCommand.addListener(async (command) => {
  if (command !== "pdf-dark-toggle-site") return;
  const [tab] = await chrome.tabs.query({ active: true, currentWindow: true });
  await togglePdfDarkForTab(tab);
});

chrome.tabs.onUpdated.addListener(async (tabId, change, tab) => {
  if (change.status !== "complete" || !tab.url || !looksLikePdf(tab.url)) return;
  if (await isPdfDarkOn(pdfDarkSiteOf(tab.url))) await injectPdfDark(tabId);
});

chrome.runtime.onMessage.addListener((message, sender, sendResponse) => {
  if (!message || message.type !== "pdf-dark-toggle") return false;
  chrome.tabs.query({ active: true, currentWindow: true })
    .then(([tab]) => togglePdfDarkForTab(tab))
    .then(sendResponse);
  return true;
});
