// Dark reading of PDFs, shared by the service worker, the page script and the
// popup: which sites have it switched on (kept in the extension's storage,
// by host name) and the style that darkens a page. Declared with var and
// function so that injecting the file again into the same page is harmless.

var PDF_DARK_STORAGE_KEY = "pdfDarkSites";
var PDF_DARK_STYLE_ID = "quorval-pdf-dark";
// Inverting and turning the hues back keeps figures in their own colours
// while the white page becomes dark.
var PDF_DARK_CSS = "html { filter: invert(0.9) hue-rotate(180deg); background: #111; }";

function pdfDarkSiteOf(url) {
  try {
    const parsed = new URL(url);
    return parsed.protocol === "http:" || parsed.protocol === "https:" || parsed.protocol === "file:"
      ? parsed.hostname || "file"
      : "";
  } catch (error) {
    return "";
  }
}

async function pdfDarkSites() {
  const stored = await chrome.storage.local.get(PDF_DARK_STORAGE_KEY);
  return stored[PDF_DARK_STORAGE_KEY] || {};
}

async function isPdfDarkOn(site) {
  return Boolean(site) && Boolean((await pdfDarkSites())[site]);
}

async function setPdfDark(site, on) {
  const sites = await pdfDarkSites();
  if (on) sites[site] = true;
  else delete sites[site];
  await chrome.storage.local.set({ [PDF_DARK_STORAGE_KEY]: sites });
}

function looksLikePdf(url) {
  try {
    return new URL(url).pathname.toLowerCase().includes("/pdf") || url.toLowerCase().endsWith(".pdf");
  } catch (error) {
    return false;
  }
}
