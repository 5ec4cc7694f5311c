// Waiting on conditions, never on the clock alone: generous deadlines, so
// that a loaded two-core machine passes as well.
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Thrown inside a probe, ends the wait at once (the awaited thing can no
// longer happen, for example because its process has ended).
export class Hopeless extends Error {}

// Polls `probe` until it returns a value other than undefined/false/null.
export async function waitFor(what, probe, { timeout = 30000, interval = 100 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== false && value !== null) return value;
    } catch (error) {
      if (error instanceof Hopeless) throw error;
      last = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${last ? `: ${last.message ?? last}` : ''}`);
    }
    await sleep(interval);
  }
}
