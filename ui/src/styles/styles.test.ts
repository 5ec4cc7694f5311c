// The page's own style rules, read as the cascade reads them. jsdom knows no
// cascade layers, so the layer of each rule is worked out from the sheet.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const css = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "index.css"), "utf8").replace(/\/\*[\s\S]*?\*\//g, "");

/** Every declaration with its selector and the layer it lies in ("" outside every layer). */
function declarations(): { layer: string; selector: string; text: string }[] {
  const out: { layer: string; selector: string; text: string }[] = [];
  const stack: string[] = [];
  let prelude = "";
  for (const ch of css) {
    if (ch === "{") {
      stack.push(prelude.split(";").pop()!.trim());
      prelude = "";
    } else if (ch === "}") {
      const selector = stack.pop() ?? "";
      const layer = [...stack].reverse().find((p) => p.startsWith("@layer")) ?? "";
      for (const d of prelude.split(";").map((x) => x.trim()).filter(Boolean)) {
        out.push({ layer: layer.replace("@layer", "").trim(), selector, text: d.replace(/\s+/g, " ") });
      }
      prelude = "";
    } else {
      prelude += ch;
    }
  }
  return out;
}

/** The declared layer order; an unlayered rule is "". */
const order = css.match(/@layer ([\w\s,]+);/)![1].split(",").map((l) => l.trim());

describe("page style rules", () => {
  it("switches selection off everywhere without outranking the test mode's selectable text", () => {
    const none = declarations().filter((d) => d.selector === "*" && /^(-webkit-)?user-select: none !important$/.test(d.text));
    expect(none.map((d) => d.text).sort()).toEqual(["-webkit-user-select: none !important", "user-select: none !important"]);
    // Between layers an important declaration of an earlier layer wins, and
    // every layered important one wins over an unlayered one: the rule must
    // not lie in a layer before the utilities, where `!select-text` lives.
    for (const d of none) {
      if (d.layer === "") continue;
      expect(order.indexOf(d.layer), `layer ${d.layer}`).toBeGreaterThanOrEqual(order.indexOf("utilities"));
    }
  });
});

describe("dialog motion", () => {
  it("keeps no closing animation on the dialogs' overlay, which would hold it over the window after the dialog has gone", () => {
    // An important declaration of an earlier layer outranks the Radix
    // Themes layer's animations.
    const still = declarations().filter((d) => d.text === "animation: none !important");
    const selectors = still.flatMap((d) => d.selector.split(",").map((s) => s.trim()));
    for (const s of [".rt-BaseDialogContent", ".rt-BaseDialogOverlay", ".rt-BaseDialogOverlay::before"]) {
      expect(selectors, s).toContain(s);
    }
    for (const d of still) expect(order.indexOf(d.layer), d.selector).toBeLessThan(order.indexOf("radix"));
  });
});
