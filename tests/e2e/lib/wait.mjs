// Waiting on conditions, never on the clock alone: generous deadlines, so
// that a loaded two-core machine passes as well.
import { isDeepStrictEqual } from 'node:util';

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

// Polls `read` until it answers `expected` (deep equality) and answers it.
// Input sent with xdotool reaches the page some time after xdotool has
// returned, so whatever typing or a key press changes is read this way;
// after the deadline the error names the last answer read.
export async function waitForValue(what, read, expected, { timeout = 30000, interval = 100 } = {}) {
  let last;
  try {
    return await waitFor(what, async () => {
      last = await read();
      return isDeepStrictEqual(last, expected) ? { value: last } : undefined;
    }, { timeout, interval }).then((r) => r.value);
  } catch (error) {
    if (error instanceof Hopeless) throw error;
    throw new Error(`${error.message}; expected ${JSON.stringify(expected)}, last read ${JSON.stringify(last)}`);
  }
}
