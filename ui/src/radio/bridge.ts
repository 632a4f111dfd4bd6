// The UI's side of the host interface. Every wrapper works outside the host as well (the UI in an
// ordinary browser) and none of them ever throws: outside the host, and on any failure inside it,
// each returns a fixed fallback, so the rest of the UI never asks where it runs.
import { useEffect } from "preact/hooks";
import type { UpdateHost } from "./view";

export type { UpdateHost } from "./view";

/** A push-to-talk input: a Windows virtual-key code 1..255, or mouse 1 (side button 4) / 2 (button 5). */
export interface Binding {
  kind: "key" | "mouse";
  code: number;
}

/** The radio's controls a global key may be bound to besides push-to-talk. */
export type ControlAction = "channel-up" | "channel-down" | "emergency";

/** One bindable input offered to the user. */
export interface CatalogEntry {
  binding: Binding;
  label: string;
}

/** Releases an event listener; calling it more than once is harmless. */
export type Release = () => void;

/** The object the host injects into the page before any page script runs. */
export interface ShellInternals {
  /** The host's own commands, by name; rejects with the command's error text. */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Host events ("ptt://press", …); resolves once the listener is registered. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  /** The shell's generic URL opener (system browser). */
  openUrl(url: string): Promise<void>;
  appVersion(): Promise<string>;
  checkUpdate(): Promise<{ id: string; version: string } | null>;
  /** Resolves after download, signature check and install. */
  downloadAndInstall(id: string): Promise<void>;
  relaunch(): Promise<void>;
  /** Moves the window with the pointer that is down now. */
  startDragging(): void;
  /** Device-token storage backed by the OS credential store; getItem answers at once. */
  tokenStorage: {
    getItem(key: string): string | null;
    setItem(key: string, value: string): void;
    removeItem(key: string): void;
  };
}

declare global {
  var __ORVANE_SHELL__: ShellInternals | undefined;
}

export const DEFAULT_PTT_CATALOG: readonly CatalogEntry[] = Object.freeze([
  { binding: { kind: "key", code: 84 }, label: "T" },
  { binding: { kind: "mouse", code: 1 }, label: "MOUSE4" },
  { binding: { kind: "mouse", code: 2 }, label: "MOUSE5" },
  { binding: { kind: "key", code: 192 }, label: "` (TILDE)" },
  { binding: { kind: "key", code: 20 }, label: "CAPS" },
  { binding: { kind: "key", code: 45 }, label: "INSERT" },
  { binding: { kind: "key", code: 220 }, label: "\\" },
] satisfies CatalogEntry[]);

/** The host's internals object, or undefined when the page runs in an ordinary browser. */
export function getShell(): ShellInternals | undefined {
  try {
    const shell = globalThis.__ORVANE_SHELL__;
    return typeof shell === "object" && shell !== null ? shell : undefined;
  } catch {
    return undefined;
  }
}

/** True when the page runs inside the host (its internals object is present). */
export function isHost(): boolean {
  return getShell() !== undefined;
}

// Runs one host command; `undefined` shell or any failure (a missing invoke, a rejection) gives
// `failed`, so callers only ever see a value.
async function invoke<T>(
  command: string,
  args: Record<string, unknown> | undefined,
  onResult: (value: unknown) => T,
  failed: T,
): Promise<T> {
  const shell = getShell();
  if (!shell) return failed;
  try {
    const value = await shell.invoke(command, args);
    return onResult(value);
  } catch {
    return failed;
  }
}

function isBinding(value: unknown): value is Binding {
  if (typeof value !== "object" || value === null) return false;
  const { kind, code } = value as Record<string, unknown>;
  return (kind === "key" || kind === "mouse") && typeof code === "number" && Number.isInteger(code);
}

function isCatalogEntry(value: unknown): value is CatalogEntry {
  if (typeof value !== "object" || value === null) return false;
  const entry = value as Record<string, unknown>;
  return isBinding(entry.binding) && typeof entry.label === "string";
}

/** Reports the radio's interactive rectangle (CSS pixels from the window's top-left). */
export async function setHitRect(
  x: number,
  y: number,
  width: number,
  height: number,
): Promise<void> {
  await invoke("set_hit_rect", { x, y, width, height }, () => undefined, undefined);
}

export async function quitApp(): Promise<boolean> {
  return invoke("quit_app", undefined, () => true, false);
}

/** The host's catalog; the default one outside the host, on failure, or when the host has none. */
export async function getPttCatalog(): Promise<readonly CatalogEntry[]> {
  return invoke(
    "get_ptt_catalog",
    undefined,
    (value) => {
      // Entries of a foreign shape are dropped rather than shown as garbage.
      const list = Array.isArray(value) ? value.filter(isCatalogEntry) : [];
      return list.length > 0 ? list : DEFAULT_PTT_CATALOG;
    },
    DEFAULT_PTT_CATALOG,
  );
}

/** The host's current binding, or null when it has none (and outside the host). */
export async function getPttBinding(): Promise<Binding | null> {
  return invoke(
    "get_ptt_binding",
    undefined,
    (value) => (isBinding(value) ? { kind: value.kind, code: value.code } : null),
    null,
  );
}

export async function setPttBinding(binding: Binding): Promise<boolean> {
  return invoke("set_ptt_binding", { binding }, () => true, false);
}

/** Binds a control's global key (or radio B's push-to-talk, "ptt-b"), or unbinds it (null). */
export async function setControlBinding(
  action: ControlAction | "ptt-b",
  binding: Binding | null,
): Promise<boolean> {
  return invoke("set_control_binding", { action, binding }, () => true, false);
}

// Logged once a page: a host that cannot scale keeps refusing, and the radio stays at 100 %.
let scaleRefusalLogged = false;

/**
 * Scales the window, the web view's zoom and the hit area to `scale` (0.75 to 1.5); the page's
 * CSS viewport and its hit rectangle stay as at 100 %. True once the host has done it; a refusal
 * is written to the host's log, the first time only.
 */
export async function setWindowScale(scale: number): Promise<boolean> {
  const shell = getShell();
  if (!shell) return false;
  try {
    await shell.invoke("set_window_scale", { scale });
    return true;
  } catch (e) {
    if (!scaleRefusalLogged) {
      scaleRefusalLogged = true;
      const why = e instanceof Error ? e.message : String(e);
      console.info(`[radio] size ${Math.round(scale * 100)}% not applied: ${why}`);
    }
    return false;
  }
}

export async function setPttEnabled(enabled: boolean): Promise<void> {
  await invoke("set_ptt_enabled", { enabled }, () => undefined, undefined);
}

export async function setPttCaptureMode(enabled: boolean): Promise<void> {
  await invoke("set_ptt_capture_mode", { enabled }, () => undefined, undefined);
}

/**
 * Opens a URL in the system browser: the host command, then the shell's generic opener, then a
 * new browser window. Note that browsers answer `window.open` with null whenever "noopener" is
 * asked for, so the last step may report false although a window did open.
 */
export async function openExternal(url: string): Promise<boolean> {
  const shell = getShell();
  if (shell) {
    if (await invoke("open_external", { url }, () => true, false)) return true;
    try {
      await shell.openUrl(url);
      return true;
    } catch {
      // fall through to a browser window
    }
  }
  try {
    const open = (globalThis as { open?: Window["open"] }).open;
    if (typeof open !== "function") return false;
    return open.call(globalThis, url, "_blank", "noopener,noreferrer") != null;
  } catch {
    return false;
  }
}

const noop: Release = () => {};

async function listenAll(
  handlers: ReadonlyArray<[string, (payload: unknown) => void]>,
): Promise<Release> {
  const shell = getShell();
  if (!shell) return noop;
  const releases: Array<() => void> = [];
  const releaseAll: Release = () => {
    for (const release of releases.splice(0)) {
      try {
        release();
      } catch {
        // a listener the host already dropped
      }
    }
  };
  try {
    for (const [event, handler] of handlers) {
      const release = await shell.listen(event, (payload) => handler(payload));
      if (typeof release === "function") releases.push(release);
    }
  } catch {
    // Do not leave half of a pair registered when the second registration fails.
    releaseAll();
    return noop;
  }
  return releaseAll;
}

/**
 * The radio a push-to-talk event is for: none named (radio A's binding) or "a" is A, "b" is B;
 * null for a radio this page does not have, whose key keys nothing.
 */
export function pttRadioOf(payload: unknown): "a" | "b" | null {
  const radio = (payload as { radio?: unknown } | null)?.radio;
  if (radio === undefined || radio === "a") return "a";
  return radio === "b" ? "b" : null;
}

/**
 * Listens to "ptt://press" and "ptt://release"; yields one function that removes both. The
 * handlers get the radio the key is bound to (radio A's events name none).
 */
export function listenPtt(
  onPress: (radio: "a" | "b") => void,
  onRelease: (radio: "a" | "b") => void,
): Promise<Release> {
  return listenAll([
    [
      "ptt://press",
      (payload) => {
        const radio = pttRadioOf(payload);
        if (radio) onPress(radio);
      },
    ],
    [
      "ptt://release",
      (payload) => {
        const radio = pttRadioOf(payload);
        if (radio) onRelease(radio);
      },
    ],
  ]);
}

/**
 * Listens to "control://press" and "control://release" (a control's key down and up); the
 * handlers get the control's action.
 */
export function listenControls(
  onPress: (action: ControlAction) => void,
  onRelease: (action: ControlAction) => void,
): Promise<Release> {
  const actionOf = (payload: unknown): ControlAction | null => {
    const a = (payload as { action?: unknown } | null)?.action;
    return a === "channel-up" || a === "channel-down" || a === "emergency" ? a : null;
  };
  const routed =
    (handler: (action: ControlAction) => void) =>
    (payload: unknown): void => {
      const action = actionOf(payload);
      if (action) handler(action);
    };
  return listenAll([
    ["control://press", routed(onPress)],
    ["control://release", routed(onRelease)],
  ]);
}

/** Listens to "overlay://toggle" (Right Shift). */
export function listenOverlayToggle(onToggle: () => void): Promise<Release> {
  return listenAll([["overlay://toggle", onToggle]]);
}

/**
 * Starts an asynchronous subscription and returns its undo. A release function that arrives
 * after the undo already ran is called at once, so no listener outlives its owner.
 */
export function holdSubscription(subscribe: () => Promise<Release>): Release {
  let ended = false;
  let release: Release | undefined;
  subscribe().then(
    (r) => {
      if (ended) r();
      else release = r;
    },
    () => undefined,
  );
  return () => {
    if (ended) return;
    ended = true;
    release?.();
    release = undefined;
  };
}

/** Ties an asynchronous subscription to a component's life, renewed when a trigger changes. */
export function subscribeWhileMounted(
  subscribe: () => Promise<Release>,
  triggers: readonly unknown[],
): void {
  // The triggers are the caller's dependency list, as for any effect.
  useEffect(() => holdSubscription(subscribe), triggers);
}

export function bindingsEqual(
  a: Binding | null | undefined,
  b: Binding | null | undefined,
): boolean {
  if (a == null && b == null) return true;
  if (a == null || b == null) return false;
  return a.kind === b.kind && a.code === b.code;
}

/** The display name of a binding: its catalog label, else a generated one. */
export function bindingLabel(
  binding: Binding | null | undefined,
  catalog: readonly CatalogEntry[] = DEFAULT_PTT_CATALOG,
): string {
  if (binding == null) return "NOT SET";
  const entry = catalog.find((e) => bindingsEqual(e.binding, binding));
  if (entry) return entry.label;
  if (typeof binding.code !== "number") return "NOT SET";
  if (binding.kind === "mouse") return `MOUSE${binding.code + 3}`;
  return `KEY 0x${binding.code.toString(16).toUpperCase()}`;
}

/** Moves the window with the pointer that is down now; nothing outside the host. */
export function startDragging(): void {
  const shell = getShell();
  if (!shell) return;
  try {
    shell.startDragging();
  } catch {
    // a shell without dragging: the radio just stays put
  }
}

function requireShell(): ShellInternals {
  const shell = getShell();
  if (!shell) throw new Error("not inside the host");
  return shell;
}

/** The shell's updater, read when called (the internals object may arrive late). */
export const updateHost: UpdateHost = Object.freeze({
  isHost,
  appVersion: async () => requireShell().appVersion(),
  checkUpdate: async () => requireShell().checkUpdate(),
  downloadAndInstall: async (id: string) => requireShell().downloadAndInstall(id),
  relaunch: async () => requireShell().relaunch(),
});

/** All wrappers as one object, for owners that take the bridge as a collaborator. */
export interface HostBridge {
  isHost: typeof isHost;
  setHitRect: typeof setHitRect;
  startDragging: typeof startDragging;
  openExternal: typeof openExternal;
  quitApp: typeof quitApp;
  getPttCatalog: typeof getPttCatalog;
  getPttBinding: typeof getPttBinding;
  setPttBinding: typeof setPttBinding;
  setPttEnabled: typeof setPttEnabled;
  setPttCaptureMode: typeof setPttCaptureMode;
  setControlBinding: typeof setControlBinding;
  setWindowScale: typeof setWindowScale;
  listenPtt: typeof listenPtt;
  listenControls: typeof listenControls;
  listenOverlayToggle: typeof listenOverlayToggle;
}

export const hostBridge: HostBridge = Object.freeze({
  isHost,
  setHitRect,
  startDragging,
  openExternal,
  quitApp,
  getPttCatalog,
  getPttBinding,
  setPttBinding,
  setPttEnabled,
  setPttCaptureMode,
  setControlBinding,
  setWindowScale,
  listenPtt,
  listenControls,
  listenOverlayToggle,
});
