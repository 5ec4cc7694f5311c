import { Channel, invoke } from "./core";

export type EventTarget = { kind: "Window"; label: string } | { kind: "Any" };

export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

/**
 * Listens to an event of the shell. Answers a function that removes the
 * listener again.
 */
export async function listen<T>(
  event: string,
  handler: (event: ShellEvent<T>) => void,
  options: { target?: EventTarget } = {},
): Promise<UnlistenFn> {
  const channel = new Channel<ShellEvent<T>>(handler);
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", {
      event,
      target: options.target ?? { kind: "Any" },
      handler: channel,
    });
  } catch (e) {
    channel.close();
    throw e;
  }
  let removed = false;
  return async () => {
    if (removed) return;
    removed = true;
    channel.close();
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload });
}

export async function emitTo(target: EventTarget, event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit_to", { target, event, payload });
}
