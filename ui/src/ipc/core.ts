// The page's side of the IPC with the shell: calls go out as JSON text through
// the web view's script message handler "corlumo" and come back as an
// envelope; channel messages come back through window.__corlumoIpc.deliver.

export type InvokeArgs = Record<string, unknown>;

type Envelope = { ok: true; value: unknown } | { ok: false; error: unknown };

const channels = new Map<number, Channel<any>>();
let lastChannelId = 0;

function nextChannelId(): number {
  // Unsigned 32-bit and unique within the page.
  do {
    lastChannelId = (lastChannelId + 1) >>> 0;
  } while (lastChannelId === 0 || channels.has(lastChannelId));
  return lastChannelId;
}

/**
 * A stream of messages from the shell for one call. It travels in a call's
 * arguments as {"$channel": id}.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage?: (message: T) => void) {
    installReceiver();
    this.id = nextChannelId();
    this.onmessage = onmessage ?? (() => {});
    channels.set(this.id, this);
  }

  /** Stops deliveries; later messages for this id are dropped. */
  close(): void {
    if (channels.get(this.id) === this) channels.delete(this.id);
  }

  toJSON(): { $channel: number } {
    return { $channel: this.id };
  }
}

function deliver(batch: unknown): void {
  if (!Array.isArray(batch)) return;
  for (const item of batch) {
    if (item === null || typeof item !== "object") continue;
    const { channel, message } = item as { channel?: unknown; message?: unknown };
    if (typeof channel !== "number") continue;
    const target = channels.get(channel);
    if (!target) continue;
    try {
      target.onmessage(message);
    } catch (e) {
      // One failing handler must not hold back the rest of the batch.
      console.error("ipc channel handler", e);
    }
  }
}

/** Defines the receiver through which the shell delivers channel messages. */
export function installReceiver(): void {
  if (typeof window === "undefined") return;
  const current = window.__corlumoIpc;
  if (current && current.deliver === deliver) return;
  window.__corlumoIpc = { deliver };
}

/** Whether the page runs inside the application's web view. */
export function isInShell(): boolean {
  return typeof window !== "undefined" && !!window.webkit?.messageHandlers?.corlumo;
}

/**
 * Calls a command by name. Resolves with the command's JSON value; rejects
 * with the command's error value itself (an error text).
 */
export async function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  installReceiver();
  const handler = typeof window !== "undefined" ? window.webkit?.messageHandlers?.corlumo : undefined;
  if (!handler) throw `IPC is not available for command ${cmd}`;
  // The launch key that the shell gives the page's top frame alone.
  const key = (window as { __corlumoIpcKey?: string }).__corlumoIpcKey;
  const reply = await handler.postMessage(JSON.stringify({ cmd, args, key }));
  let envelope: Envelope;
  try {
    envelope = (typeof reply === "string" ? JSON.parse(reply) : reply) as Envelope;
  } catch {
    throw `invalid IPC answer for command ${cmd}`;
  }
  if (envelope === null || typeof envelope !== "object" || typeof envelope.ok !== "boolean") {
    throw `invalid IPC answer for command ${cmd}`;
  }
  if (envelope.ok) return envelope.value as T;
  throw envelope.error;
}

// The shell may deliver as soon as the page has asked for anything.
installReceiver();
