import i18next from "i18next";

type LanguageSource = () => string | undefined;

let source: LanguageSource = () => i18next.language;

/** Where usage events read the page's current language; i18next's by default. */
export function setLanguageSource(next: LanguageSource): void {
  source = next;
}

export function currentLanguage(): string {
  try {
    return source() ?? "";
  } catch {
    return "";
  }
}
