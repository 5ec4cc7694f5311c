export { BrandGlyph, LightningIcon, WarningIcon } from "./DrawnIcons";
