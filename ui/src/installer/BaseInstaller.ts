import YAML from "yaml";
import { productConfig } from "../config";
import { errorMessage, fetchWithProxyFallback, fsRemove, verifyFileDigest } from "../api";
import { appCacheDir, join } from "../ipc/path";
import type { InstallStep, UpdateManifest } from "./types";

export type StepCallback = (step: InstallStep) => void;
export type InitedCallback = () => void;

export const MANIFEST_FILE = "latest-mac.yml";
export const VERIFY_FAILED = "File validation failed, data inconsistent";

function sendEvent(event: string, extra: Record<string, unknown>): void {
  // Usage events are never waited for and never fail the caller.
  try {
    void window.sendParse?.(event, extra)?.catch?.(() => {});
  } catch {
    // ignored
  }
}

function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

/**
 * Parses one YAML 1.2 document under the core schema, also when the file
 * declares another YAML version; warnings go to the console, errors fail.
 */
export function parseManifest(text: string): unknown {
  const doc = YAML.parseDocument(text, { logLevel: "error", version: "1.2", schema: "core" });
  for (const warning of doc.warnings) console.warn(warning.message);
  if (doc.errors.length > 0) throw doc.errors[0];
  return doc.toJS();
}

/** The installer's step, its observer, the server queue, the manifest, verification and clean-up. */
export abstract class BaseInstaller {
  protected _info: UpdateManifest | null = null;
  protected _step: InstallStep = "none";
  protected _installerStep: StepCallback = () => {};
  protected _inited: InitedCallback = () => {};
  inited = false;

  get info(): UpdateManifest | null {
    return this._info;
  }

  get step(): InstallStep {
    return this._step;
  }

  get isUninstaller(): boolean {
    return false;
  }

  abstract get defaultInstallerPath(): string;

  /** The download servers, in the order tried; the hidden test mode puts its own server in their place. */
  get serverUrls(): string[] {
    if (readStorage("debug_test") === "true") return [readStorage("debug_server_url") ?? ""];
    return [...productConfig.update_servers];
  }

  /** The download cache folder: under the application cache folder, named after the brand. */
  protected async cacheDir(): Promise<string> {
    const name = `${productConfig.app_name.replace(/\s+/g, "-")}-installer`.toLowerCase();
    return join(await appCacheDir(), name);
  }

  async init(): Promise<void> {
    await this._inited();
    this.inited = true;
  }

  setOnInited(callback: InitedCallback): void {
    this._inited = callback;
    if (this.inited) callback();
  }

  setOnInstallerStep(callback: StepCallback): void {
    this._installerStep = callback;
  }

  async onInstallerStep(step: InstallStep): Promise<void> {
    this._step = step;
    await this._installerStep(step);
  }

  /** Runs `attempt` over the servers until one succeeds; fails with the last error. */
  async queueServerUrls<T>(tag: string, attempt: (server: string) => Promise<T>): Promise<T> {
    let failed = false;
    let lastError: unknown;
    for (const server of this.serverUrls) {
      try {
        const result = await attempt(server);
        if (failed) sendEvent("UseSpareServerRequestSuccess", { eventInfo: server, eventInfo1: tag });
        return result;
      } catch (e) {
        failed = true;
        lastError = e;
        sendEvent("ServerRequestFailed", { eventInfo: server, eventInfo1: tag, eventInfo2: errorMessage(e) });
      }
    }
    throw lastError;
  }

  /** Fetches and parses the update manifest. */
  async fetchInfo(): Promise<UpdateManifest> {
    return this.queueServerUrls("fetch_info", async (server) => {
      const response = await fetchWithProxyFallback(`${server}/${MANIFEST_FILE}`, {
        method: "GET",
        headers: { "User-Agent": navigator.userAgent },
      });
      if (!response.ok) {
        throw new Error(
          `fetch info fail code ${response.status} url ${response.url} message ${response.statusText}`,
        );
      }
      const info = parseManifest(await response.text()) as UpdateManifest;
      this._info = info;
      console.log("install info", info);
      return info;
    });
  }

  async verifyFile(path: string, sha512: unknown): Promise<void> {
    const same = await verifyFileDigest(path, sha512);
    if (same !== true) throw new Error(VERIFY_FAILED);
  }

  /** Removes the download cache folder; never fails. */
  async clean(): Promise<void> {
    try {
      await fsRemove(await this.cacheDir());
    } catch (e) {
      console.warn("clean cache", e);
    }
  }
}
