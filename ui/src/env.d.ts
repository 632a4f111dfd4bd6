/** Service origin given at build time (empty when unset). */
declare const __CAD_ORIGIN__: string;
