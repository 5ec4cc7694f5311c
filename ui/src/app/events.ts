/** Sends a usage event through the page's sender; never waited for, never fails. */
export function track(event: string, extra: Record<string, unknown> = {}): void {
  try {
    void window.sendParse?.(event, extra)?.catch?.(() => {});
  } catch {
    // A failed send changes nothing on the screen.
  }
}
