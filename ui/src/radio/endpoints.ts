// Where the dispatch service and the update service are, and the URLs derived from them.
// Release builds talk to our own deployment (the repository's deployment.json, which the host's
// build reads too); `CAD_ORIGIN` (given when the UI is built) points development and test builds
// at another service, and a page served from a local development server talks to itself.

/** The dispatch service of our deployment, as the build read it from deployment.json. */
export const defaultServiceOrigin: string =
  typeof __DEFAULT_SERVICE_ORIGIN__ === "string" ? __DEFAULT_SERVICE_ORIGIN__ : "";

/** The build-time service origin; empty when the build did not set one. */
export const CAD_ORIGIN: string = typeof __CAD_ORIGIN__ === "string" ? __CAD_ORIGIN__ : "";

/**
 * The update service the build names (ORVANE_UPDATE_ORIGIN, else the deployment's), the same
 * setting the host's updater is built with.
 */
export const BUILT_UPDATE_ORIGIN: string =
  typeof __UPDATE_ORIGIN__ === "string" ? __UPDATE_ORIGIN__ : "";

/** Host names that mark a page served for local development. */
export const LOCAL_HOSTNAMES: readonly string[] = [
  "localhost",
  "127.0.0.1",
  "0.0.0.0",
  "::1",
  "[::1]",
];

export interface PageLocation {
  protocol: string;
  hostname: string;
  origin: string;
}

/** The page's location, or undefined where there is none (tests, workers without one). */
export function currentLocation(): unknown {
  try {
    return (globalThis as { location?: unknown }).location;
  } catch {
    return undefined;
  }
}

function knownLocation(value: unknown): PageLocation | undefined {
  if (typeof value !== "object" || value === null) return undefined;
  const { protocol, hostname, origin } = value as Record<string, unknown>;
  if (typeof protocol !== "string" || typeof hostname !== "string") return undefined;
  if (typeof origin !== "string" || origin === "") return undefined;
  return { protocol, hostname, origin };
}

/** Removes every "/" at the end of the text. */
export function stripTrailingSlashes(text: string): string {
  return text.replace(/\/+$/, "");
}

/** `CAD_ORIGIN` when the build set it to a non-blank text, else our deployment's origin. */
export function configuredOrigin(cadOrigin: unknown = CAD_ORIGIN): string {
  const configured = typeof cadOrigin === "string" ? cadOrigin.trim() : "";
  return stripTrailingSlashes(configured !== "" ? configured : defaultServiceOrigin);
}

/** The service origin: a locally served page's own origin, else the configured one. */
export function serviceOrigin(location: unknown = currentLocation()): string {
  const page = knownLocation(location);
  if (
    page &&
    (page.protocol === "http:" || page.protocol === "https:") &&
    LOCAL_HOSTNAMES.includes(page.hostname)
  ) {
    return stripTrailingSlashes(page.origin);
  }
  return configuredOrigin();
}

/** A URL of the service for a path ("/" put in front when missing). */
export function serviceUrl(path: string, origin: string = serviceOrigin()): string {
  return origin + (path.startsWith("/") ? path : `/${path}`);
}

/** The radio socket URL, carrying the device token. */
export function radioSocketUrl(
  token: string | null | undefined,
  origin: string = serviceOrigin(),
): string {
  let base = origin;
  if (base.startsWith("https:")) base = `wss:${base.slice("https:".length)}`;
  else if (base.startsWith("http:")) base = `ws:${base.slice("http:".length)}`;
  const url = `${base}/radio/ws`;
  return token ? `${url}?token=${encodeURIComponent(token)}` : url;
}

/** The update service's origin, without trailing slashes. */
export function updateServiceOrigin(origin: string = BUILT_UPDATE_ORIGIN): string {
  return stripTrailingSlashes(origin.trim());
}

/** The update service's version manifest. */
export function updateManifestUrl(origin: string = updateServiceOrigin()): string {
  return `${stripTrailingSlashes(origin)}/version/latest`;
}

/** The service page where the signed-in user approves a pairing code. */
export function buildApprovalUrl(origin: string, code: string): string {
  return `${origin}/radio/pair?code=${encodeURIComponent(code)}`;
}
