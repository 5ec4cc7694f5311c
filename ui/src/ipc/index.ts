export { Channel, invoke, isInShell, installReceiver } from "./core";
export { listen, emit, emitTo, type ShellEvent, type UnlistenFn, type EventTarget } from "./event";
export { getCurrentWindow, ShellWindow, CloseRequestedEvent, CLOSE_REQUESTED_EVENT } from "./window";
export { getVersion, getName, getIdentifier } from "./app";
export { appCacheDir, join, resolveDirectory, type BaseDirectory } from "./path";
export { open } from "./shell";
export { fetch, HttpResponse, type FetchOptions, type ProxyConfig } from "./http";
