import { describe, expect, it } from "vitest";
import { formatSize } from "./format";

describe("formatSize", () => {
  it.each([
    [0, undefined, "0 B"],
    [-1, undefined, "0 B"],
    [-1, 3, "0 B"],
    [1, undefined, "1.0 B"],
    [1023, undefined, "1023.0 B"],
    [1024, undefined, "1.0 KB"],
    [1536, undefined, "1.5 KB"],
    [1280, undefined, "1.3 KB"],
    [1048575, undefined, "1024.0 KB"],
    [1048576, undefined, "1.0 MB"],
    [524288000, 0, "500 MB"],
    [3 * 1024 ** 3, 2, "3.00 GB"],
  ])("%d with fixed %s gives %s", (value, fixed, text) => {
    expect(formatSize(value, fixed === undefined ? {} : { fixed })).toBe(text);
  });

  it.each([
    [Number.NaN, "0 B"],
    [Number.POSITIVE_INFINITY, "0 B"],
    [0.5, "0.5 B"],
    [1024 ** 10, "1048576.0 YB"],
  ])("stays readable for %s", (value, text) => {
    expect(formatSize(value)).toBe(text);
  });
});
