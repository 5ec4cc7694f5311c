// Starts the whole page against the fake shell, as the window "main" loads
// it: a fresh module registry, so every start has new stores and a new
// installer, like a page load.
import { vi } from "vitest";
import type { Root } from "react-dom/client";
import { FakeShell } from "./fakeShell";
import { startServer, type TestServer } from "./servers";
import { productConfig } from "../config";

export const SHA = "A".repeat(86) + "==";
export const FREE_ENOUGH = 524288000;

export interface Recorded {
  /** Usage events in the order sent. */
  events: [string, Record<string, unknown>][];
  /** Start-up milestones and IPC calls, in order. */
  order: string[];
  failLogs: number;
}

export function newRecorded(): Recorded {
  return { events: [], order: [], failLogs: 0 };
}

export interface Page {
  shell: FakeShell;
  root: Root | undefined;
  /** The manifest server standing in for the first download server. */
  server: TestServer;
  manifest: { status: number; body: string };
  /** Free bytes on the disk of "/" reported by get_system_info. */
  disk: { available: number };
  stop(): Promise<void>;
}

/** A shell that answers every command an installation needs. */
export function installerShell(disk: { available: number }, recorded?: Recorded): FakeShell {
  const shell = new FakeShell();
  shell
    .on("get_system_info", () => ({
      os_version: "13.1",
      disks: [{ mount_point: "/", available_space: disk.available }],
    }))
    .on("machine_uid", () => "4c4c4544-0042-3510-8052-b4c04f4e3332")
    .on("get_system_proxy", () => null)
    .on("fs_mkdir", () => null)
    .on("download", (a, ctx) => {
      ctx.send(a.onProgress, { progress: 50, progressTotal: 50, total: 100, transferSpeed: 2048 });
      return null;
    })
    .on("verify_file", () => true)
    .on("install_mac", () => "/Applications/Corlumo.app")
    .on("fs_remove", () => null)
    .on("mac_open_app", () => null);
  if (recorded) {
    const post = (shell as any).post.bind(shell);
    (shell as any).post = (text: string) => {
      recorded.order.push(`ipc ${JSON.parse(text).cmd}`);
      return post(text);
    };
  }
  return shell;
}

export interface StartOptions {
  recorded: Recorded;
  storage?: Record<string, string>;
  /** false: the page runs outside the application's web view (no shell at all). */
  inShell?: boolean;
  /** Replaces or adds command handlers before the page starts. */
  setup?(shell: FakeShell): void;
}

export async function startPage(options: StartOptions): Promise<Page> {
  const disk = { available: FREE_ENOUGH };
  const manifest = { status: 200, body: `version: 2.8.5\npath: /Corlumo-2.8.5-mac.zip\nsha512: ${SHA}\n` };
  const server = await startServer((_req, res) => {
    res.statusCode = manifest.status;
    res.end(manifest.body);
  });
  const shell = installerShell(disk, options.recorded);
  shell.routes.set(new URL(productConfig.update_servers[0]!).origin, server.origin);
  options.setup?.(shell);
  if (options.inShell !== false) shell.install();
  window.localStorage.clear();
  for (const [k, v] of Object.entries(options.storage ?? {})) window.localStorage.setItem(k, v);
  document.body.innerHTML = '<div id="root"></div>';
  vi.resetModules();
  const main = await import("../main");
  const root = main.root;
  return {
    shell,
    root,
    server,
    manifest,
    disk,
    async stop() {
      root?.unmount();
      shell.uninstall();
      document.body.innerHTML = "";
      window.localStorage.clear();
      await server.close();
    },
  };
}

/** Names of the recorded events, in order. */
export function eventNames(recorded: Recorded): string[] {
  return recorded.events.map(([name]) => name);
}
