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
  // Without a copy loaded from the folder Quorval keeps, offer to write that
  // folder: a copy loaded from there follows the program's updates.
  if (status.extension && !status.extension.managedCopySeen) document.getElementById("managed").hidden = false;
});

document.getElementById("set-up").addEventListener("click", async () => {
  resultLine.textContent = "Writing the extension's folder…";
  const reply = await chrome.runtime.sendMessage({ type: "set-up" });
  resultLine.textContent = reply && reply.ok
    ? `Load the folder ${reply.folder} with "Load unpacked" on the extensions page, then remove this copy.`
    : (reply && reply.error) || "Quorval could not write the folder.";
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
