// The text tables and i18next's resources: data only.
export { i18nResources } from "../i18n/resources";
