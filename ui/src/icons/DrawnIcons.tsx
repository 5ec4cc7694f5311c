import type { SVGProps } from "react";

// Drawn icons. Each is 1 em square unless its width and height are given, and
// passes every other SVG property (className, style, aria-*) to its <svg>.

type IconProps = SVGProps<SVGSVGElement>;

function base(viewBox: string, props: IconProps): IconProps {
  return {
    xmlns: "http://www.w3.org/2000/svg",
    viewBox,
    width: "1em",
    height: "1em",
    fill: "none",
    "aria-hidden": true,
    focusable: false,
    ...props,
  };
}

/** The brand mark, on a 19 x 19 grid: four flat shapes in #293140. */
export function BrandGlyph(props: IconProps) {
  return (
    <svg {...base("0 0 19 19", props)}>
      <g fill="#293140">
        {/* small square, top right */}
        <rect x="14" y="0" width="5" height="5" />
        {/* tall stem with a curved foot */}
        <path d="M8 0H12V13.5A1.5 1.5 0 0 0 13.5 15H19V19H13.5A5.5 5.5 0 0 1 8 13.5Z" />
        {/* upper and lower quarters of a disc, left */}
        <path d="M6.5 9V3A6 6 0 0 0 0.5 9Z" />
        <path d="M6.5 10V16A6 6 0 0 1 0.5 10Z" />
      </g>
    </svg>
  );
}

/** A lightning bolt filled #FCBB45, on an 8 x 10 grid. */
export function LightningIcon(props: IconProps) {
  return (
    <svg {...base("0 0 8 10", props)}>
      <path d="M5.2 0L0.4 5.8H3.6L2.8 10L7.6 4H4.4L5.2 0Z" fill="#FCBB45" />
    </svg>
  );
}

/** A disc of #FF4A32 with an exclamation mark cut out of it, on a 39 x 39 grid. */
export function WarningIcon(props: IconProps) {
  return (
    <svg {...base("0 0 39 39", props)}>
      <path
        fill="#FF4A32"
        fillRule="evenodd"
        clipRule="evenodd"
        d="M19.5 0A19.5 19.5 0 1 1 19.5 39A19.5 19.5 0 1 1 19.5 0ZM17.25 10.5A2.25 2.25 0 0 1 21.75 10.5V23A2.25 2.25 0 0 1 17.25 23ZM19.5 26.5A2.6 2.6 0 1 1 19.5 31.7A2.6 2.6 0 1 1 19.5 26.5Z"
      />
    </svg>
  );
}
