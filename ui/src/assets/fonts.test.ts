// The window draws its texts with the system's fonts, found through
// fontconfig. These tests ask fontconfig what the families named by
// fonts.css cover on this machine, and check that every character the page
// can show has a glyph in its font stack: the ten offered languages, the
// language names of the selector and the test mode's fixed texts.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { productConfig } from "../config";
import { languageNames } from "../i18n/languages";

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

function hasFontconfig(): boolean {
  try {
    execFileSync("fc-list", ["--version"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

/** The font-family stack that fonts.css gives the elements of a selector. */
function stackOf(css: string, selector: string): string[] {
  const blocks = [...css.replace(/\/\*[\s\S]*?\*\//g, "").matchAll(/([^{}]+)\{([^}]*)\}/g)];
  const declaration = (sel: string, property: string) => {
    const block = blocks.find((b) => b[1].split(",").some((s) => s.trim() === sel));
    const m = block?.[2].match(new RegExp(`${property}\\s*:\\s*([^;]+);`));
    if (!m) throw new Error(`fonts.css gives ${sel} no ${property}`);
    return m[1];
  };
  const latin = declaration(":root", "--corlumo-font-latin");
  return declaration(selector, "--corlumo-font-family")
    .replace("var(--corlumo-font-latin)", latin)
    .split(",")
    .map((f) => f.trim().replace(/^"(.*)"$/, "$1"));
}

/** The code points that the installed fonts of a family cover. */
function coverage(family: string): Array<[number, number]> {
  // ":family=" with the name escaped: in a fontconfig pattern a bare "-"
  // starts the point size.
  const pattern = `:family=${family.replace(/[\\:,=-]/g, (c) => `\\${c}`)}`;
  const out = execFileSync("fc-list", ["-f", "%{charset}\\n", pattern], { encoding: "utf8" });
  return out
    .split(/\s+/)
    .filter(Boolean)
    .map((range) => {
      const [lo, hi = lo] = range.split("-");
      return [parseInt(lo, 16), parseInt(hi, 16)] as [number, number];
    });
}

function uncovered(stack: string[], texts: string[]): string[] {
  const ranges = stack.flatMap(coverage);
  const chars = new Set([...texts.join("")].filter((c) => !/\s/.test(c)));
  return [...chars].filter((c) => {
    const cp = c.codePointAt(0)!;
    return !ranges.some(([lo, hi]) => cp >= lo && cp <= hi);
  });
}

function textsOf(code: string): string[] {
  const common = JSON.parse(readFileSync(here(`../../locales/${code}.json`), "utf8"));
  const product = JSON.parse(readFileSync(here(`../../../products/cl-vsq/locales/${code}.json`), "utf8"));
  return [...Object.values<string>(common), ...Object.values<string>(product)];
}

const testModeTexts = ["测试", "UserID: 0000-0000-0000-0000", "测试服务器URL", "退出测试", "确定", "Debug"];
const css = readFileSync(here("./fonts.css"), "utf8");

describe.skipIf(!hasFontconfig())("the page's fonts on this machine", () => {
  it.each([
    {
      what: "every offered language, the language names and the test mode",
      selector: ":root",
      texts: [...productConfig.languages.flatMap(textsOf), ...Object.values(languageNames), ...testModeTexts],
    },
    { what: "Japanese", selector: ':root [lang|="ja"]', texts: textsOf("ja") },
    { what: "Traditional Chinese", selector: ':root [lang|="zh"]', texts: textsOf("hk") },
    { what: "Simplified Chinese", selector: ':root [lang|="zh-Hans"]', texts: testModeTexts },
  ])("has a glyph for every character of $what", ({ selector, texts }) => {
    const stack = stackOf(css, selector);
    const installed = stack.filter((family) => coverage(family).length > 0);
    expect(installed.length, `none of ${stack.join(", ")} is installed`).toBeGreaterThan(0);
    expect(uncovered(installed, texts)).toEqual([]);
  });
});
