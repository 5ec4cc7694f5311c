// What the page saw before its own code ran.
window.seenAtStart = { os: window.os, byOs: typeof window.byOs };

// The receiver of channel messages, as the page's bindings define it.
window.received = {};     // channel id -> [messages]
window.batches = 0;
window.handlers = {};     // channel id -> function(message)
window.__corlumoIpc = {
  deliver(batch) {
    window.batches += 1;
    for (const { channel, message } of batch) {
      (window.received[channel] = window.received[channel] || []).push(message);
      if (window.handlers[channel]) window.handlers[channel](message);
    }
  },
};

// Posts one call; resolves with the answer envelope { ok, value | error }.
window.call = async function call(cmd, args) {
  const text = await window.webkit.messageHandlers.corlumo.postMessage(JSON.stringify({ cmd, args, key: window.__corlumoIpcKey }));
  return JSON.parse(text);
};

// A call written as text, given the launch key.
window.keyed = (text) => '{"key":' + JSON.stringify(window.__corlumoIpcKey) + "," + text.slice(1);
