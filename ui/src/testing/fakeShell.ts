// A test double for the shell's side of the page's IPC: it answers calls
// posted to window.webkit.messageHandlers.corlumo with the JSON envelopes of
// the protocol, delivers channel messages through window.__corlumoIpc, and
// carries out HTTP requests for real, to loopback addresses only.
import http from "node:http";

export type ChannelRef = { $channel: number };
export type Args = Record<string, any>;

export interface CallContext {
  /** Sends a message on a channel; it reaches the page before the call's answer. */
  send(channel: ChannelRef, message: unknown): void;
}

export type Handler = (args: Args, ctx: CallContext) => unknown;

export interface Call {
  cmd: string;
  args: Args;
}

interface HttpRequestState {
  config: Args;
  response?: { status: number; statusText: string; url: string; headers: [string, string][]; body: Buffer };
}

const CLOSE_REQUESTED = "corlumo://close-requested";
const LOOPBACK = new Set(["127.0.0.1", "localhost", "[::1]"]);

function sendError(url: string): string {
  return `error sending request for url (${url})`;
}

function hostMatches(host: string, noProxy: string | undefined): boolean {
  if (!noProxy) return false;
  return noProxy
    .split(",")
    .map((s) => s.trim())
    .filter(Boolean)
    .some((entry) => entry === host || entry === host.replace(/:\d+$/, ""));
}

export class FakeShell {
  readonly calls: Call[] = [];
  private handlers = new Map<string, Handler>();
  private listeners = new Map<number, { event: string; channel: number; target: unknown }>();
  private nextListenerId = 1;
  private requests = new Map<number, HttpRequestState>();
  private nextRid = 1;
  /** When set, requests that name no proxy fail as if the system proxy were unreachable. */
  systemProxyBroken = false;
  /** HTTP requests to these origins go to the given loopback origins instead. */
  readonly routes = new Map<string, string>();
  /** The window "main": hidden by plugin:window|hide, gone after plugin:window|destroy. */
  readonly window = { hidden: false, destroyed: false };
  /** Addresses opened in the system browser, in order. */
  readonly opened: string[] = [];
  /** When set, opening an address in the browser fails. */
  browserBroken = false;

  constructor() {
    this.on("plugin:app|version", () => "0.1.3");
    this.on("plugin:app|name", () => "Corlumo Installer");
    this.on("plugin:path|resolve_directory", (a) =>
      a.directory === "AppCache" ? "/tmp/fake-cache/com.corlumo-example.installer" : `/tmp/fake-${a.directory}`,
    );
    this.on("plugin:path|join", (a) => (a.paths as string[]).join("/").replace(/\/+/g, "/"));
    for (const c of ["start_dragging", "internal_toggle_maximize"]) {
      this.on(`plugin:window|${c}`, () => null);
    }
    this.on("plugin:window|close", () => {
      this.requestClose();
      return null;
    });
    this.on("plugin:window|destroy", () => {
      this.window.destroyed = true;
      return null;
    });
    this.on("plugin:window|hide", () => {
      this.window.hidden = true;
      return null;
    });
    this.on("plugin:shell|open", (a) => {
      if (this.browserBroken) throw "Failed to open the address";
      this.opened.push(a.path);
      return null;
    });
    this.on("plugin:event|listen", (a) => {
      const id = this.nextListenerId++;
      this.listeners.set(id, { event: a.event, channel: a.handler.$channel, target: a.target });
      return id;
    });
    this.on("plugin:event|unlisten", (a) => {
      this.listeners.delete(a.eventId);
      return null;
    });
    this.on("plugin:http|fetch", (a) => {
      const rid = this.nextRid++;
      this.requests.set(rid, { config: a.clientConfig });
      return rid;
    });
    this.on("plugin:http|fetch_send", (a) => this.httpSend(a.rid));
    this.on("plugin:http|fetch_read_body", (a) => {
      const state = this.requests.get(a.rid);
      if (!state?.response) throw "resource not found";
      this.requests.delete(a.rid);
      return { base64: state.response.body.toString("base64") };
    });
  }

  /** Puts this shell behind the page's message handler. */
  install(): this {
    const w = window as any;
    w.webkit = { messageHandlers: { corlumo: { postMessage: (text: string) => this.post(text) } } };
    return this;
  }

  uninstall(): void {
    delete (window as any).webkit;
  }

  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /**
   * Holds every later call of `cmd` until the answer's release: the call's
   * handler runs only after `release()`. Answers the release.
   */
  hold(cmd: string): () => void {
    const handler = this.handlers.get(cmd);
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    this.on(cmd, async (args, ctx) => {
      await gate;
      if (!handler) throw `Command ${cmd} not found`;
      return handler(args, ctx);
    });
    return release;
  }

  callsOf(cmd: string): Args[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  /** The HTTP requests the page asked for, as their client configurations. */
  httpRequests(): Args[] {
    return this.callsOf("plugin:http|fetch").map((a) => a.clientConfig);
  }

  /** Delivers a channel message at once, while its call is still running. */
  deliver(channel: ChannelRef, message: unknown): void {
    window.__corlumoIpc?.deliver([{ channel: channel.$channel, message }]);
  }

  /** Emits an event to the page's listeners of that name; answers how many there were. */
  emit(event: string, payload: unknown = null): number {
    const batch = [...this.listeners.entries()]
      .filter(([, l]) => l.event === event)
      .map(([id, l]) => ({ channel: l.channel, message: { event, id, payload } }));
    if (batch.length > 0) window.__corlumoIpc?.deliver(batch);
    return batch.length;
  }

  /**
   * A close request of the window "main", as the shell makes it for
   * plugin:window|close or for the application's exit request: the page's
   * listeners decide; without one the window is destroyed at once.
   */
  requestClose(): void {
    if (this.window.destroyed) return;
    if (this.emit(CLOSE_REQUESTED) === 0) this.window.destroyed = true;
  }

  listenerCount(event: string): number {
    return [...this.listeners.values()].filter((l) => l.event === event).length;
  }

  private async post(text: string): Promise<string> {
    const { cmd, args = {} } = JSON.parse(text) as { cmd: string; args?: Args };
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    await Promise.resolve();
    if (!handler) return JSON.stringify({ ok: false, error: `Command ${cmd} not found` });
    const queued: { channel: number; message: unknown }[] = [];
    const ctx: CallContext = {
      send: (channel, message) => queued.push({ channel: channel.$channel, message }),
    };
    let envelope: unknown;
    try {
      envelope = { ok: true, value: (await handler(args, ctx)) ?? null };
    } catch (e) {
      envelope = { ok: false, error: e instanceof Error ? e.message : e };
    }
    if (queued.length > 0) window.__corlumoIpc?.deliver(queued);
    return JSON.stringify(envelope);
  }

  private async httpSend(rid: number): Promise<unknown> {
    const state = this.requests.get(rid);
    if (!state) throw "resource not found";
    const config = state.config;
    const url = new URL(config.url);
    const routed = this.routes.get(url.origin);
    if (routed !== undefined) {
      const to = new URL(routed);
      url.protocol = to.protocol;
      url.host = to.host;
    }
    const proxy = config.proxy?.all as { url: string; noProxy?: string } | undefined;
    if (!proxy && this.systemProxyBroken) throw sendError(config.url);
    const direct = !proxy || hostMatches(url.host, proxy.noProxy);
    const target = direct ? url : new URL(proxy!.url);
    if (!LOOPBACK.has(target.hostname) || target.protocol !== "http:") throw sendError(config.url);
    const response = await new Promise<HttpRequestState["response"]>((resolve, reject) => {
      const req = http.request(
        {
          host: target.hostname,
          port: target.port || 80,
          method: config.method,
          path: direct ? url.pathname + url.search : config.url,
          headers: Object.fromEntries(config.headers as [string, string][]),
          timeout: 5000,
        },
        (res) => {
          const chunks: Buffer[] = [];
          res.on("data", (c: Buffer) => chunks.push(c));
          res.on("end", () =>
            resolve({
              status: res.statusCode ?? 0,
              statusText: res.statusMessage ?? "",
              url: config.url,
              headers: Object.entries(res.headers).map(([k, v]) => [k, String(v)] as [string, string]),
              body: Buffer.concat(chunks),
            }),
          );
        },
      );
      req.on("timeout", () => req.destroy(new Error("timeout")));
      req.on("error", () => reject(sendError(config.url)));
      if (config.data != null) req.write(config.data);
      req.end();
    });
    state.response = response;
    const { status, statusText, url: finalUrl, headers } = response!;
    return { status, statusText, url: finalUrl, headers, rid };
  }
}
