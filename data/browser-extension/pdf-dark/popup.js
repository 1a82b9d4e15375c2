// The popup's switch for dark PDF reading on the active tab's site (after
// common.js).

(async function () {
  const box = document.getElementById("pdf-dark");
  const [tab] = await chrome.tabs.query({ active: true, currentWindow: true });
  const site = tab ? pdfDarkSiteOf(tab.url || "") : "";
  if (!site) {
    box.disabled = true;
    return;
  }
  box.checked = await isPdfDarkOn(site);
  box.addEventListener("change", async () => {
    box.checked = await chrome.runtime.sendMessage({ type: "pdf-dark-toggle" });
  });
})();
