// Once per start: look for a newer version. Where the host's updater works it
// installs it and, when asked (the controller asks once the radio is idle),
// relaunches; on a Mac the version manifest is read and the user is told to
// reinstall. Outside the host nothing happens. The host's facilities come from
// the controller's collaborators: the faceplate never calls the host itself.

import { isMacUserAgent, isNewerVersion } from "./version";
import { updateManifestUrl, updateServiceOrigin } from "../radio/endpoints";
import type { UpdateHost, UpdateOffer } from "../radio/view";

export { isMacUserAgent, isNewerVersion, parseVersion } from "./version";
export type { UpdateHost, UpdateOffer } from "../radio/view";

export interface UpdateFlowOptions {
  host: UpdateHost;
  /** Origin (scheme and host) of the update service; the build's by default. */
  origin?: string;
  fetchFn?: typeof fetch;
  userAgent?: () => string;
}

export interface UpdateFlow {
  checkForUpdate(): Promise<UpdateOffer | null>;
  /** Downloads, verifies and installs what the automatic check found; true once installed. */
  installUpdate(): Promise<boolean>;
  /** Restarts into the installed update; true once asked for (a relaunch need not come back). */
  relaunch(): Promise<boolean>;
}

export function createUpdateFlow(options: UpdateFlowOptions): UpdateFlow {
  const { host } = options;
  const fetchFn = options.fetchFn ?? ((input, init) => fetch(input, init));
  const userAgent =
    options.userAgent ?? (() => (typeof navigator === "undefined" ? "" : navigator.userAgent));
  const manifestUrl = updateManifestUrl(updateServiceOrigin(options.origin));
  let installed = false;
  // The updater's handle of the update found by the last automatic check.
  let pendingUpdate: { id: string; version: string } | null = null;

  async function manualCheck(): Promise<UpdateOffer | null> {
    const current = await host.appVersion();
    if (typeof current !== "string" || current === "") return null;
    const res = await fetchFn(manifestUrl, { cache: "no-store" });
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
      installed = true;
      return true;
    },
    async relaunch() {
      if (!host.isHost() || !installed) return false;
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
