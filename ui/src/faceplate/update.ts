// Once per start: look for a newer version. Where the host's updater works it
// installs and relaunches at once; on a Mac the version manifest is read and
// the user is told to reinstall. Outside the host nothing happens.

import { shellUpdateHost, type UpdateHost } from "./shell";
import { isMacUserAgent, isNewerVersion } from "./version";
import type { UpdateOffer } from "../radio/view";

export { isMacUserAgent, isNewerVersion, parseVersion } from "./version";
export type { UpdateHost } from "./shell";
export type { UpdateOffer } from "../radio/view";

export interface UpdateFlowOptions {
  host: UpdateHost;
  /** Origin (scheme and host) of the update service. */
  origin: string;
  fetchFn?: typeof fetch;
  userAgent?: () => string;
}

export interface UpdateFlow {
  checkForUpdate(): Promise<UpdateOffer | null>;
  installUpdate(): Promise<boolean>;
}

export function createUpdateFlow(options: UpdateFlowOptions): UpdateFlow {
  const { host } = options;
  const fetchFn = options.fetchFn ?? ((input, init) => fetch(input, init));
  const userAgent =
    options.userAgent ?? (() => (typeof navigator === "undefined" ? "" : navigator.userAgent));
  // The updater's handle of the update found by the last automatic check.
  let pendingUpdate: { id: string; version: string } | null = null;

  async function manualCheck(): Promise<UpdateOffer | null> {
    const current = await host.appVersion();
    if (typeof current !== "string" || current === "") return null;
    const base = options.origin.replace(/\/+$/, "");
    const res = await fetchFn(`${base}/version/latest`, { cache: "no-store" });
    if (!res.ok) return null;
    const manifest: unknown = await res.json();
    const version = macosVersion(manifest);
    if (version === null || !isNewerVersion(version, current)) return null;
    return { version, auto: false };
  }

  async function automaticCheck(): Promise<UpdateOffer | null> {
    const found = await host.checkUpdate();
    if (!found || typeof found.version !== "string") return null;
    pendingUpdate = found;
    return { version: found.version, auto: true };
  }

  return {
    async checkForUpdate() {
      try {
        if (!host.isHost()) return null;
        return await (isMacUserAgent(userAgent()) ? manualCheck() : automaticCheck());
      } catch {
        return null;
      }
    },
    async installUpdate() {
      const pending = pendingUpdate;
      if (!host.isHost() || !pending) return false;
      try {
        await host.downloadAndInstall(pending.id);
      } catch {
        return false;
      }
      // Asked for, not awaited: a relaunch need not come back. A refused one
      // leaves the installed update for the next start.
      try {
        host.relaunch().catch(() => undefined);
      } catch {
        // as above
      }
      return true;
    },
  };
}

function macosVersion(manifest: unknown): string | null {
  if (typeof manifest !== "object" || manifest === null) return null;
  const macos = (manifest as Record<string, unknown>).macos;
  if (typeof macos !== "object" || macos === null) return null;
  const version = (macos as Record<string, unknown>).version;
  return typeof version === "string" ? version : null;
}

/** Used when the build names no service origin. */
export const DEFAULT_UPDATE_SERVICE_ORIGIN = "https://updates.orvane.net";

/**
 * Origin of the update service. The reference dispatch service also serves the
 * update manifest, so a build that names a service origin uses it for both.
 */
export const updateServiceOrigin: string = (
  (typeof __CAD_ORIGIN__ === "string" ? __CAD_ORIGIN__.trim() : "") || DEFAULT_UPDATE_SERVICE_ORIGIN
).replace(/\/+$/, "");

const defaultFlow = createUpdateFlow({ host: shellUpdateHost, origin: updateServiceOrigin });

/** Looks once for a newer version; never fails (nothing on any failure). */
export function checkForUpdate(): Promise<UpdateOffer | null> {
  return defaultFlow.checkForUpdate();
}

/** Installs the update found by the last automatic check and asks for a relaunch. */
export function installUpdate(): Promise<boolean> {
  return defaultFlow.installUpdate();
}
