import { create } from "zustand";
import { platformInstaller } from "../installer";
import { isInShell } from "../ipc/core";
import { getCurrentWindow, type CloseRequestedEvent } from "../ipc/window";
import { track } from "../app/events";

export interface QuitState {
  openQuitDialog: boolean;
  setOpenQuitDialog(open: boolean): void;
  /** Confirms quitting and asks the shell to close the window "main". */
  quit(): void;
}

/** Set once by `quit()`, never cleared. */
let quitConfirmed = false;

/**
 * The quit guard: every close request of the window "main" is decided here
 * by the installer's own step. During an installation it is refused; when
 * idle it opens the quit dialog until quitting is confirmed; once installed
 * it passes.
 */
export function quitGuard(event: CloseRequestedEvent): void {
  const step = platformInstaller.step;
  if (step !== "none" && step !== "installed") {
    event.preventDefault();
    track("InstallingClickQuit");
    return;
  }
  if (!quitConfirmed && step !== "installed") {
    event.preventDefault();
    useQuitStore.getState().setOpenQuitDialog(true);
  }
}

export const useQuitStore = create<QuitState>()((set) => ({
  openQuitDialog: false,
  setOpenQuitDialog: (open) => set({ openQuitDialog: open }),
  quit: () => {
    quitConfirmed = true;
    void getCurrentWindow()
      .close()
      .catch(() => {});
  },
}));

if (!platformInstaller.isUninstaller && isInShell()) {
  void getCurrentWindow()
    .onCloseRequested(quitGuard)
    .catch((e) => console.warn("close guard", e));
}
