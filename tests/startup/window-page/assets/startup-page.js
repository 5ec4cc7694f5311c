// A page that listens to its window's close request the way the installer's
// page does: it counts the requests and refuses them, unless told to let the
// next one through, in which case it destroys the window.
window.closeRequests = [];
window.letCloseThrough = false;
const handlers = {};
window.__corlumoIpc = {
  deliver(batch) {
    for (const { channel, message } of batch) if (handlers[channel]) handlers[channel](message);
  },
};
async function call(cmd, args) {
  const text = await window.webkit.messageHandlers.corlumo.postMessage(JSON.stringify({ cmd, args, key: window.__corlumoIpcKey }));
  return JSON.parse(text);
}
handlers[1] = (message) => {
  window.closeRequests.push(message.event);
  if (window.letCloseThrough) call("plugin:window|destroy", {});
};
window.listening = call("plugin:event|listen", {
  event: "corlumo://close-requested",
  target: { kind: "Window", label: "main" },
  handler: { $channel: 1 },
}).then((answer) => answer.ok);
