// Drag regions: a press of the primary button directly on an element marked
// with `data-drag-region` (not on one of its children) moves the window.
import { getCurrentWindow } from "../ipc/window";
import { isInShell } from "../ipc/core";

export const DRAG_REGION = { "data-drag-region": "" } as const;

function onMouseDown(event: MouseEvent): void {
  if (event.button !== 0) return;
  const target = event.target;
  if (!(target instanceof Element) || !target.hasAttribute("data-drag-region")) return;
  if (!isInShell()) return;
  void getCurrentWindow()
    .startDragging()
    .catch(() => {});
}

// One listener per document, also when the page's script is evaluated again.
const LISTENER = Symbol.for("corlumo.dragRegions");

export function installDragRegions(): void {
  const doc = document as Document & { [LISTENER]?: (event: MouseEvent) => void };
  const previous = doc[LISTENER];
  if (previous) document.removeEventListener("mousedown", previous);
  doc[LISTENER] = onMouseDown;
  document.addEventListener("mousedown", onMouseDown);
}
