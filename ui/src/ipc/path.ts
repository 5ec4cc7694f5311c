import { invoke } from "./core";

/** Base folders that the shell resolves. */
export type BaseDirectory = "AppCache" | "Home" | "Temp" | "Cache" | "Data" | "AppData";

export function resolveDirectory(directory: BaseDirectory, path?: string): Promise<string> {
  return invoke<string>("plugin:path|resolve_directory", { directory, path });
}

/** The application's cache folder: the user's cache folder joined with the identifier. */
export function appCacheDir(): Promise<string> {
  return resolveDirectory("AppCache");
}

export function join(...paths: string[]): Promise<string> {
  return invoke<string>("plugin:path|join", { paths });
}
