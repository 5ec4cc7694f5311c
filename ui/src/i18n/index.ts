import i18next from "i18next";
import { initReactI18next } from "react-i18next";
import { detectLanguage } from "./detect";
import { i18nResources, supportedLanguages } from "./resources";

export { languageNames, languageCodes, isLanguageCode, type LanguageCode } from "./languages";
export {
  loadLocaleModules,
  buildResources,
  commonLocales,
  productLocales,
  i18nResources,
  supportedLanguages,
  type LocaleTable,
  type LanguageResource,
} from "./resources";
export { detectLanguage } from "./detect";

/** Web-storage key of the language that the user picked last. */
export const LANGUAGE_STORAGE_KEY = "lang";

function storedLanguage(): string | null {
  try {
    return window.localStorage.getItem(LANGUAGE_STORAGE_KEY);
  } catch {
    return null;
  }
}

function storeLanguage(code: string): void {
  try {
    window.localStorage.setItem(LANGUAGE_STORAGE_KEY, code);
  } catch {
    // Storage may be unavailable; the choice then lasts for this page only.
  }
}

let bindingRegistered = false;
let persistListener: ((code: string) => void) | undefined;

/**
 * Sets up the page's texts on i18next's default instance. The start-up
 * language is the stored choice, else the detected one; i18next resolves a
 * value that is none of the supported codes to its best match, else "en".
 * The resources are inline, so the language is set before this returns.
 * Only afterwards is the listener attached that stores every later change,
 * so a detected language is never written to storage.
 */
export function initI18n(): void {
  const stored = storedLanguage();
  const lng = stored !== null && stored !== "" ? stored : detectLanguage();

  if (persistListener) i18next.off("languageChanged", persistListener);
  persistListener = undefined;

  if (!bindingRegistered) {
    i18next.use(initReactI18next);
    bindingRegistered = true;
  }
  void i18next.init({
    resources: i18nResources,
    lng,
    fallbackLng: "en",
    supportedLngs: [...supportedLanguages],
    interpolation: { escapeValue: false },
  });

  persistListener = (code: string) => storeLanguage(code);
  i18next.on("languageChanged", persistListener);
}
