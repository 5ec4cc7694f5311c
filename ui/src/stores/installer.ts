import { create } from "zustand";
import { platformInstaller, type InstallStep } from "../installer";

export interface InstallerState {
  step: InstallStep;
  /** The folder whose disk must have room; "/Applications" on macOS. */
  installerPath: string;
}

/** The installer's step, mirrored for rendering, and the install folder. */
export const useInstallerStore = create<InstallerState>()((set) => {
  platformInstaller.setOnInstallerStep((step) => set({ step }));
  platformInstaller.setOnInited(() => set({ installerPath: platformInstaller.defaultInstallerPath }));
  return { step: "none", installerPath: platformInstaller.defaultInstallerPath };
});
