// The first start-up steps, evaluated before the stores: the platform's
// installer, the analytics client, then the text tables.
import { platformInstaller } from "../installer";
import { initAnalytics } from "../analytics";

initAnalytics();

export { platformInstaller };
