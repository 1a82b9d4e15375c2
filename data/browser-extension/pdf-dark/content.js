// Runs in a page (after common.js): darkens it while dark PDF reading is on
// for its site, and follows the switch while the page stays open.

(function () {
  const site = location.protocol === "file:" ? "file" : location.hostname;

  function apply(on) {
    let style = document.getElementById(PDF_DARK_STYLE_ID);
    if (on && !style) {
      style = document.createElement("style");
      style.id = PDF_DARK_STYLE_ID;
      style.textContent = PDF_DARK_CSS;
      (document.head || document.documentElement).appendChild(style);
    } else if (!on && style) {
      style.remove();
    }
  }

  isPdfDarkOn(site).then(apply);

  // Injected again on every switch; one listener per page is enough.
  if (!window.__quorvalPdfDarkListening) {
    window.__quorvalPdfDarkListening = true;
    chrome.storage.onChanged.addListener((changes, area) => {
      if (area === "local" && changes[PDF_DARK_STORAGE_KEY]) {
        const sites = changes[PDF_DARK_STORAGE_KEY].newValue || {};
        apply(Boolean(sites[site]));
      }
    });
  }
})();
