// The device token is the only thing the UI keeps between runs. Inside the host it goes to the
// host's storage (the OS credential store); in an ordinary browser to the page's local storage.
// Nothing here ever throws: storage that cannot be read counts as no token.
import { getShell } from "./bridge";

export const TOKEN_STORAGE_KEY = "ynzcyq.ifotx.rbfjsy_ddrvp";

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

/** The storage the token lives in by default, or null when there is none (or it refuses). */
export function defaultTokenStorage(): KeyValueStorage | null {
  try {
    // Where the page runs is the bridge's to tell.
    const shell = getShell();
    if (shell) return shell.tokenStorage ?? null;
    // Reading localStorage itself throws where storage is disabled.
    return (globalThis as { localStorage?: KeyValueStorage }).localStorage ?? null;
  } catch {
    return null;
  }
}

// `undefined` means "the default storage"; `null` means "no storage".
function resolve(storage: KeyValueStorage | null | undefined): KeyValueStorage | null {
  return storage === undefined ? defaultTokenStorage() : storage;
}

/** The stored token, or null when there is none, it is empty, or storage fails. */
export function readDeviceToken(storage?: KeyValueStorage | null): string | null {
  try {
    const value = resolve(storage)?.getItem(TOKEN_STORAGE_KEY);
    return typeof value === "string" && value !== "" ? value : null;
  } catch {
    return null;
  }
}

export function writeDeviceToken(token: string, storage?: KeyValueStorage | null): void {
  try {
    resolve(storage)?.setItem(TOKEN_STORAGE_KEY, token);
  } catch {
    // The token still reaches the controller for this run; the next run pairs again.
  }
}

export function removeDeviceToken(storage?: KeyValueStorage | null): void {
  try {
    resolve(storage)?.removeItem(TOKEN_STORAGE_KEY);
  } catch {
    // Ignored: a token left behind is refused by the service and removed again then.
  }
}
