export const storageUnitSuffixes = ["B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"];

/** A byte count as text, e.g. "1.5 KB"; `fixed` is the number of decimals (1 by default). */
export function formatSize(value: number, options: { fixed?: number } = {}): string {
  let fixed = options.fixed ?? 1;
  if (!Number.isInteger(fixed) || fixed < 0 || fixed > 100) fixed = 1;
  if (!(value > 0) || !Number.isFinite(value)) return "0 B";
  let e = Math.floor(Math.log(value) / Math.log(1024));
  e = Math.min(Math.max(e, 0), storageUnitSuffixes.length - 1);
  return `${(value / Math.pow(1024, e)).toFixed(fixed)} ${storageUnitSuffixes[e]}`;
}
