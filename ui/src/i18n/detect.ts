import { languageCodes } from "./languages";

/**
 * Picks a language code from the web view's preferred language: any Chinese
 * gives "hk"; otherwise the first code, in the order of `languageNames`, that
 * occurs anywhere in the text (so "gl-ES" gives "es" and "de-IT" gives "de");
 * otherwise "en".
 */
export function detectLanguage(): string {
  const preferred = (typeof navigator === "undefined" ? "" : navigator.language ?? "").toLowerCase();
  if (preferred.includes("zh")) return "hk";
  return languageCodes.find((code) => preferred.includes(code)) ?? "en";
}
