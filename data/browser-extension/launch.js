// Opens the program's import link for the page given as ?url=, for when the
// program is not running: the system starts it and hands the link over.

const pageUrl = new URLSearchParams(location.search).get("url") || "";
const link = document.getElementById("link");

if (pageUrl) {
  const deepLink = "orvantis://import?url=" + encodeURIComponent(pageUrl);
  link.href = deepLink;
  location.href = deepLink;
} else {
  document.getElementById("message").textContent = "There is no page to send.";
  link.remove();
}
