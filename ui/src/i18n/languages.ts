/**
 * The page's language codes with the names shown in the language selector.
 * The order is also the order in which `detectLanguage` tries the codes.
 * "hk" stands for Traditional Chinese.
 */
export const languageNames = Object.freeze({
  en: "English",
  ja: "日本語",
  hk: "繁体中文",
  de: "Deutsch",
  fr: "Français",
  ru: "Русский",
  es: "español",
  pl: "Polski",
  ko: "한국인",
  it: "Italiano",
  pt: "Português",
  nl: "Nederlands",
  tr: "Turkish",
  sv: "Svenska",
} as const);

export type LanguageCode = keyof typeof languageNames;

/** The codes in detection order. */
export const languageCodes = Object.freeze(Object.keys(languageNames)) as readonly LanguageCode[];

export function isLanguageCode(value: unknown): value is LanguageCode {
  return typeof value === "string" && Object.prototype.hasOwnProperty.call(languageNames, value);
}
