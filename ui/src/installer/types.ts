/** The steps of one installation, in the order a run passes them. */
export const installSteps = ["none", "info", "download", "verify_file", "install", "clean", "installed"] as const;

export type InstallStep = (typeof installSteps)[number];

/** The update manifest "latest-mac.yml"; the page reads three of its keys. */
export interface UpdateManifest {
  version?: unknown;
  path?: unknown;
  sha512?: unknown;
  [key: string]: unknown;
}

export interface InstallerOptions {
  /** Called with each progress message of the download. */
  downloadProgress?: (progress: import("../api/network").DownloadProgress) => void;
  /** The page's current language code, for the launch. */
  installerLang?: string;
  [key: string]: unknown;
}
