/** Service origin given at build time (empty when unset). */
declare const __CAD_ORIGIN__: string;
/** Our deployment's service origin (deployment.json at the repository's root). */
declare const __DEFAULT_SERVICE_ORIGIN__: string;
/** The update service's origin: ORVANE_UPDATE_ORIGIN at build time, else the deployment's. */
declare const __UPDATE_ORIGIN__: string;
