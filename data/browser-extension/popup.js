// The toolbar popup: whether Quorval is running, and a button that sends the
// page in the active tab to it.

const statusLine = document.getElementById("status");
const sendButton = document.getElementById("send");
const resultLine = document.getElementById("result");

chrome.runtime.sendMessage({ type: "status" }).then((status) => {
  if (!status) {
    statusLine.textContent = "Quorval is not running. Sending opens it.";
    return;
  }
  const library = status.lastRoot ? ` — library ${status.lastRoot}` : " — no library open";
  statusLine.textContent = `Quorval ${status.version}${library}`;
});

sendButton.addEventListener("click", async () => {
  sendButton.disabled = true;
  resultLine.textContent = "Sending…";
  const reply = await chrome.runtime.sendMessage({ type: "send" });
  if (reply && reply.ok) {
    resultLine.textContent = reply.launched ? "Opening Quorval…" : "Sent. Confirm the import in Quorval.";
  } else {
    resultLine.textContent = (reply && reply.error) || "Sending failed.";
    sendButton.disabled = false;
  }
});
