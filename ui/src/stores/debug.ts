// The hidden test mode: five quick Shift-clicks on the product icon switch it
// on; while on, the installer takes everything from the stored test server.
import { create } from "zustand";
import { subscribeWithSelector } from "zustand/middleware";
import { page } from "../app/reload";
import { readStorage, removeStorage, writeStorage } from "../app/storage";

export const DEBUG_TEST_KEY = "debug_test";
export const DEBUG_SERVER_URL_KEY = "debug_server_url";
const RESET_AFTER_MS = 200;
const CLICKS_TO_SWITCH_ON = 5;

export interface DebugState {
  debugTest: boolean;
  debugServerUrl: string | null;
  setDebugTest(on: boolean): void;
  setDebugServerUrl(url: string | null): void;
  removeDebugTest(): void;
  triggerOnClick(click: { shiftKey: boolean }): void;
}

let clicks = 0;
let resetTimer: ReturnType<typeof setTimeout> | undefined;

export const useDebugStore = create<DebugState>()(
  subscribeWithSelector((set, get) => ({
    debugTest: readStorage(DEBUG_TEST_KEY) === "true",
    debugServerUrl: readStorage(DEBUG_SERVER_URL_KEY),
    setDebugTest: (on) => {
      if (on) writeStorage(DEBUG_TEST_KEY, "true");
      else removeStorage(DEBUG_TEST_KEY);
      set({ debugTest: on });
    },
    setDebugServerUrl: (url) => {
      if (typeof url === "string" && url !== "") writeStorage(DEBUG_SERVER_URL_KEY, url);
      else removeStorage(DEBUG_SERVER_URL_KEY);
      // The reloaded page reads the key afresh.
      page.reload();
    },
    removeDebugTest: () => {
      get().setDebugTest(false);
      get().setDebugServerUrl(null);
    },
    triggerOnClick: (click) => {
      if (resetTimer !== undefined) {
        clearTimeout(resetTimer);
        resetTimer = undefined;
      }
      if (!click.shiftKey) {
        clicks = 0;
        return;
      }
      clicks += 1;
      if (clicks === CLICKS_TO_SWITCH_ON) {
        get().setDebugTest(true);
        return;
      }
      resetTimer = setTimeout(() => {
        resetTimer = undefined;
        clicks = 0;
      }, RESET_AFTER_MS);
    },
  })),
);
