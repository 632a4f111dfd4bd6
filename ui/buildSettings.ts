// What the UI is built with, for every build of it (the product, the tests' bundles): our
// deployment's origins from deployment.json at the repository's root, which the host's build
// reads too, and what the build's environment names instead: CAD_ORIGIN for the dispatch
// service and ORVANE_UPDATE_ORIGIN for the update service (scripts/build hands the host's build
// the same two).
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

export interface Deployment {
  serviceOrigin: string;
  updateOrigin: string;
}

export function deployment(): Deployment {
  const file = fileURLToPath(new URL("../deployment.json", import.meta.url));
  const value = JSON.parse(readFileSync(file, "utf8")) as Partial<Deployment>;
  if (typeof value.serviceOrigin !== "string" || typeof value.updateOrigin !== "string")
    throw new Error(`${file}: serviceOrigin and updateOrigin must be texts`);
  return { serviceOrigin: value.serviceOrigin, updateOrigin: value.updateOrigin };
}

export interface BuildOrigins {
  /** CAD_ORIGIN as given: empty when the build names none. */
  cadOrigin: string;
  defaultServiceOrigin: string;
  updateOrigin: string;
}

export function buildOrigins(env: Record<string, string | undefined> = process.env): BuildOrigins {
  const d = deployment();
  return {
    cadOrigin: env.CAD_ORIGIN ?? "",
    defaultServiceOrigin: d.serviceOrigin,
    updateOrigin: env.ORVANE_UPDATE_ORIGIN?.trim() || d.updateOrigin,
  };
}

/** The build-time globals of src/env.d.ts. */
export function buildDefines(origins: BuildOrigins = buildOrigins()): Record<string, string> {
  return {
    __CAD_ORIGIN__: JSON.stringify(origins.cadOrigin),
    __DEFAULT_SERVICE_ORIGIN__: JSON.stringify(origins.defaultServiceOrigin),
    __UPDATE_ORIGIN__: JSON.stringify(origins.updateOrigin),
  };
}
