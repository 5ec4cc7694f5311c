/** A text table: key to text. */
export type LocaleTable = Readonly<Record<string, string>>;

/** One language's resource: the single namespace `translation`. */
export type LanguageResource = { translation: Record<string, string> };

/**
 * Turns a map from a table file's path to the table into a map from language
 * code to table. The code is the path's last segment without its extension;
 * paths whose last segment (or code) is empty are skipped.
 */
export function loadLocaleModules(modules: Readonly<Record<string, LocaleTable>>): Record<string, LocaleTable> {
  const tables: Record<string, LocaleTable> = {};
  for (const [path, table] of Object.entries(modules)) {
    const segment = path.split("/").pop() ?? "";
    const dot = segment.lastIndexOf(".");
    const code = dot >= 0 ? segment.slice(0, dot) : segment;
    if (code === "") continue;
    tables[code] = table;
  }
  return tables;
}

/**
 * Merges the product tables into the common ones. Every code of the common
 * set gets a resource, in the common set's order; a product value replaces a
 * common value of the same key; a product table without a common table of
 * its code is not used.
 */
export function buildResources(
  common: Readonly<Record<string, LocaleTable>>,
  product: Readonly<Record<string, LocaleTable>>,
): Record<string, LanguageResource> {
  const resources: Record<string, LanguageResource> = {};
  for (const [code, table] of Object.entries(common)) {
    const own = Object.prototype.hasOwnProperty.call(product, code) ? product[code] : undefined;
    resources[code] = { translation: { ...table, ...own } };
  }
  return resources;
}

// The tables are part of the page's main script: nothing is fetched later.
// Vite lists glob matches in path order, so both sets come sorted by code.
export const commonLocales = loadLocaleModules(
  import.meta.glob<LocaleTable>("../../locales/*.json", { eager: true, import: "default" }),
);

export const productLocales = loadLocaleModules(
  import.meta.glob<LocaleTable>("../../../products/cl-vsq/locales/*.json", { eager: true, import: "default" }),
);

export const i18nResources = buildResources(commonLocales, productLocales);

/** The languages that the page supports: the codes of the resource set. */
export const supportedLanguages = Object.freeze(Object.keys(i18nResources)) as readonly string[];
