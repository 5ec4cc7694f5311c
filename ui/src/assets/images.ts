// The page's pictures. Each is emitted as its own file under assets/ (named by
// its stem and a content hash), never inlined as a data URL, so that every
// picture is an asset of its own in the executable.
//
// The PNGs are rendered from the SVG sources beside them (the product logo
// from products/cl-vsq/icon.svg) by tools/render-artwork.sh.
import iconUrl from "../../../products/cl-vsq/icon.png?no-inline";
import installCarousel1Url from "./images/install_carousel_1.png?no-inline";
import installCarousel2Url from "./images/install_carousel_2.png?no-inline";
import installCarousel3Url from "./images/install_carousel_3.png?no-inline";
import finishedUrl from "./images/finished.png?no-inline";
import bgUrl from "./images/bg.svg?no-inline";

/** Product logo, 513 x 512. */
export const icon: string = iconUrl;
/** First carousel slide, 436 x 236. */
export const installCarousel1: string = installCarousel1Url;
/** Second carousel slide, 368 x 213. */
export const installCarousel2: string = installCarousel2Url;
/** Third carousel slide, 381 x 271. */
export const installCarousel3: string = installCarousel3Url;
/** Finish screen picture, 177 x 120. */
export const finished: string = finishedUrl;
/** Page background, 601 x 400 (a white 600 x 400 area). */
export const bg: string = bgUrl;
