import { invoke } from "./core";

/** Opens an address in the system browser. */
export async function open(url: string): Promise<void> {
  await invoke("plugin:shell|open", { path: url, with: null });
}
