// The back end's system queries, cached for the page's lifetime where a
// fresh answer is costly or never changes.
import { invoke } from "../ipc/core";

export interface DiskInfo {
  mount_point: string;
  available_space: number;
  [key: string]: unknown;
}

/** The back end's system report; the page reads the disks and the OS version. */
export interface SystemReport {
  os_version?: string | null;
  disks?: DiskInfo[];
  [key: string]: unknown;
}

export const FALLBACK_MACHINE_ID = "0000-0000-0000-0000";
export const MIN_DISK_SPACE = 524288000;

let uuid = "";
let systemInfo: SystemReport | undefined;

/** The machine identifier; "0000-0000-0000-0000" when it cannot be read. Never fails. */
export async function getMachineId(): Promise<string> {
  if (uuid !== "") return uuid;
  try {
    const answer = await invoke<unknown>("machine_uid");
    if (typeof answer === "string" && answer !== "") uuid = answer;
  } catch (e) {
    console.warn("machine_uid", e);
  }
  return uuid !== "" ? uuid : FALLBACK_MACHINE_ID;
}

/** The system report; `fresh` true asks the back end again. */
export async function getSystemInfo(fresh = false): Promise<SystemReport> {
  if (fresh !== true && systemInfo !== undefined) return systemInfo;
  const report = await invoke<SystemReport>("get_system_info");
  systemInfo = report;
  return report;
}

/**
 * Whether the disk holding `path` has at least `minimum` bytes free. The
 * first disk whose mount point begins `path` (letter case aside) decides.
 * Never fails.
 */
export async function assertDiskSize(path: string, minimum: number = MIN_DISK_SPACE): Promise<boolean> {
  try {
    const report = await getSystemInfo(true);
    const p = path.toLowerCase();
    const disk = (report.disks ?? []).find((d) => p.startsWith(d.mount_point.toLowerCase()));
    return disk !== undefined && disk.available_space >= minimum;
  } catch (e) {
    console.warn("assertDiskSize", e);
    return false;
  }
}

/** Forgets the page-lifetime caches. For tests only. */
export function resetSystemCaches(): void {
  uuid = "";
  systemInfo = undefined;
}
