// The page's operations on the back end: thin command wrappers and the
// network, system and formatting helpers built on them.
import { invoke } from "../ipc/core";

export { errorMessage } from "./errors";
export { formatSize, storageUnitSuffixes } from "./format";
export {
  downloadFile,
  fetchWithProxyFallback,
  getSystemProxy,
  probeProxy,
  LOOPBACK_PLACEHOLDER_PROXY,
  type DownloadOptions,
  type DownloadProgress,
} from "./network";
export {
  assertDiskSize,
  getMachineId,
  getSystemInfo,
  FALLBACK_MACHINE_ID,
  MIN_DISK_SPACE,
  type DiskInfo,
  type SystemReport,
} from "./system";

/** Creates a folder; an existing folder is success. */
export async function fsMkdir(path: string, recursive?: boolean): Promise<void> {
  await invoke("fs_mkdir", { path, recursive });
}

/** Removes a folder tree; a missing folder is success. */
export async function fsRemove(dir: string): Promise<void> {
  await invoke("fs_remove", { dir });
}

/** Whether the file's SHA-512 matches the base64 digest. */
export function verifyFileDigest(filepath: string, sha512: unknown): Promise<boolean> {
  return invoke<boolean>("verify_file", { filepath, sha512 });
}

/** Unpacks the archive into the Applications folder; answers the bundle's path. */
export function installMac(zipPath: string): Promise<string> {
  return invoke<string>("install_mac", { zipPath });
}

/** Starts the installed application in the given language. */
export async function macOpenApp(path: string, lang: string): Promise<void> {
  await invoke("mac_open_app", { path, lang });
}
