import { MacInstaller } from "./MacInstaller";

export { BaseInstaller, parseManifest, MANIFEST_FILE, VERIFY_FAILED } from "./BaseInstaller";
export { MacInstaller, archiveFileName } from "./MacInstaller";
export { BaseInstallError, InstallError } from "./errors";
export { installSteps, type InstallStep, type InstallerOptions, type UpdateManifest } from "./types";

/** Makes the installer for the platform that the shell's start-up script names. */
export function createPlatformInstaller(_os: string | undefined = typeof window !== "undefined" ? window.os : undefined): MacInstaller {
  // macOS is the only platform of this installer.
  return new MacInstaller();
}

/** The page's one installer. */
export const platformInstaller = createPlatformInstaller();
