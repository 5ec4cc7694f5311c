import { invoke } from "./core";
import { listen, type UnlistenFn } from "./event";

export const CLOSE_REQUESTED_EVENT = "corlumo://close-requested";

/** The event object handed to a close-request handler. */
export class CloseRequestedEvent {
  private refused = false;

  /** Refuses the request: the window stays open. */
  preventDefault(): void {
    this.refused = true;
  }

  isPreventDefault(): boolean {
    return this.refused;
  }
}

/** The page's window of the shell. */
export class ShellWindow {
  constructor(readonly label: string) {}

  close(): Promise<void> {
    return invoke("plugin:window|close", { label: this.label });
  }

  destroy(): Promise<void> {
    return invoke("plugin:window|destroy", { label: this.label });
  }

  hide(): Promise<void> {
    return invoke("plugin:window|hide", { label: this.label });
  }

  startDragging(): Promise<void> {
    return invoke("plugin:window|start_dragging", { label: this.label });
  }

  toggleMaximize(): Promise<void> {
    return invoke("plugin:window|internal_toggle_maximize", { label: this.label });
  }

  /**
   * Listens to the window's close requests. While a listener is registered
   * the shell does not close the window by itself: when the handler has
   * finished without refusing, this listener destroys the window.
   */
  onCloseRequested(handler: (event: CloseRequestedEvent) => void | Promise<void>): Promise<UnlistenFn> {
    return listen<null>(
      CLOSE_REQUESTED_EVENT,
      async () => {
        const request = new CloseRequestedEvent();
        try {
          await handler(request);
        } catch {
          // A handler that failed stops here and leaves the window to the
          // other listeners.
          return;
        }
        if (!request.isPreventDefault()) {
          await this.destroy().catch(() => {});
        }
      },
      { target: { kind: "Window", label: this.label } },
    );
  }
}

let current: ShellWindow | undefined;

/** The window "main", the only window of the page. */
export function getCurrentWindow(): ShellWindow {
  current ??= new ShellWindow("main");
  return current;
}
