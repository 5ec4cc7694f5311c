import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { ComponentType, SVGProps } from "react";
import { BrandGlyph, LightningIcon, WarningIcon } from "./index";

type Icon = ComponentType<SVGProps<SVGSVGElement>>;

function svgOf(Icon: Icon, props: SVGProps<SVGSVGElement> = {}): SVGSVGElement {
  const host = document.createElement("div");
  host.innerHTML = renderToStaticMarkup(<Icon {...props} />);
  return host.querySelector("svg")!;
}

describe.each([
  { name: "BrandGlyph", Icon: BrandGlyph, grid: "0 0 19 19", colour: "#293140" },
  { name: "LightningIcon", Icon: LightningIcon, grid: "0 0 8 10", colour: "#FCBB45" },
  { name: "WarningIcon", Icon: WarningIcon, grid: "0 0 39 39", colour: "#FF4A32" },
])("$name", ({ Icon, grid, colour }) => {
  it("is 1 em square on its grid, in its colour, hidden from assistive technology", () => {
    const svg = svgOf(Icon);
    expect(svg.getAttribute("viewBox")).toBe(grid);
    expect(svg.getAttribute("width")).toBe("1em");
    expect(svg.getAttribute("height")).toBe("1em");
    expect(svg.getAttribute("aria-hidden")).toBe("true");
    expect(svg.innerHTML).toContain(`fill="${colour}"`);
  });

  it("takes the size, class, style and other properties it is given", () => {
    const svg = svgOf(Icon, { width: 48, height: 40, className: "mx-auto", style: { marginTop: 20 }, "aria-hidden": false, role: "img" });
    expect(svg.getAttribute("width")).toBe("48");
    expect(svg.getAttribute("height")).toBe("40");
    expect(svg.getAttribute("class")).toBe("mx-auto");
    expect(svg.getAttribute("style")).toBe("margin-top:20px");
    expect(svg.getAttribute("aria-hidden")).toBe("false");
    expect(svg.getAttribute("role")).toBe("img");
    expect(svg.getAttribute("viewBox")).toBe(grid);
  });
});
