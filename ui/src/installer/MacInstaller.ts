import { productConfig } from "../config";
import { downloadFile, errorMessage, fsMkdir, installMac, macOpenApp, type DownloadProgress } from "../api";
import { join } from "../ipc/path";
import { BaseInstaller } from "./BaseInstaller";
import { InstallError } from "./errors";
import type { InstallerOptions, UpdateManifest } from "./types";

/**
 * The archive's file name for a manifest version. The version comes from the
 * network, so path separators and control characters never reach the path.
 */
export function archiveFileName(version: unknown): string {
  if (version === undefined || version === null) return "installer.zip";
  const text = String(version).replace(/[/\\\u0000-\u001f\u007f]/g, "_");
  return `installer-${text}.zip`;
}

export class MacInstaller extends BaseInstaller {
  protected _installerFilePath = "";
  protected _installerPath = "/Applications";
  protected _language = "en";

  get defaultInstallerPath(): string {
    return this._installerPath;
  }

  /** Downloads the archive into the cache folder. */
  async download(
    progressHandler?: (progress: DownloadProgress) => void,
  ): Promise<{ output: string; sha512: unknown }> {
    const cacheDir = await this.cacheDir();
    await fsMkdir(cacheDir, true);
    const info: UpdateManifest | null = this._info ?? (await this.fetchInfo());
    const manifest = (info !== null && typeof info === "object" ? info : {}) as UpdateManifest;
    const output = await join(cacheDir, archiveFileName(manifest.version));
    console.log("download output", output);
    const path = manifest.path;
    if (typeof path !== "string") {
      throw new Error(`latest-mac.yml has no usable path: ${JSON.stringify(path ?? null)}`);
    }
    const headers = new Map([["User-Agent", navigator.userAgent]]);
    if (path.startsWith("http")) {
      await downloadFile(path, output, { progressHandler, headers });
    } else {
      await this.queueServerUrls("download_zip", (server) =>
        downloadFile(path.startsWith("/") ? server + path : `${server}/${path}`, output, {
          progressHandler,
          headers,
        }),
      );
    }
    // Handed on as the manifest holds it; the back end judges its form.
    return { output, sha512: manifest.sha512 };
  }

  /** Unpacks the archive into the Applications folder. */
  async install(zipPath: string): Promise<void> {
    const installed = await installMac(zipPath);
    console.log("install path", installed);
    this._installerFilePath = installed;
  }

  /** One whole installation; ends at "installed" or fails with an InstallError. */
  async installer(options: InstallerOptions = {}): Promise<void> {
    if (typeof options.installerLang === "string" && options.installerLang !== "") {
      this._language = options.installerLang;
    }
    try {
      await this.onInstallerStep("info");
      if (this._info == null) await this.fetchInfo();
      await this.onInstallerStep("download");
      const { output, sha512 } = await this.download(options.downloadProgress);
      await this.onInstallerStep("verify_file");
      await this.verifyFile(output, sha512);
      await this.onInstallerStep("install");
      await this.install(output);
      await this.onInstallerStep("clean");
      await this.clean();
      await this.onInstallerStep("installed");
    } catch (e) {
      const error = new InstallError(errorMessage(e), this._step);
      await this.onInstallerStep("none");
      throw error;
    }
  }

  /** Starts the installed application in the run's language. */
  async open(): Promise<void> {
    const path =
      this._installerFilePath || (await join(this.defaultInstallerPath, `${productConfig.app_name}.app`));
    await macOpenApp(path, this._language);
  }
}
