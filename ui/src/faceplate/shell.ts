// The shell facilities the faceplate uses besides the host commands: window
// dragging and the updater. Outside the host each does nothing.

import { getShell, isHost } from "../radio/bridge";

/** The host's update facilities as the update flow needs them. */
export interface UpdateHost {
  isHost(): boolean;
  appVersion(): Promise<string>;
  checkUpdate(): Promise<{ id: string; version: string } | null>;
  downloadAndInstall(id: string): Promise<void>;
  relaunch(): Promise<void>;
}

/** Moves the window with the pointer that is down now; nothing outside the host. */
export function startWindowDrag(): void {
  const shell = getShell();
  if (!shell) return;
  try {
    shell.startDragging();
  } catch {
    // a shell without dragging: the radio just stays put
  }
}

function requireShell() {
  const shell = getShell();
  if (!shell) throw new Error("not inside the host");
  return shell;
}

/** The updater facilities of the shell, read when called (the object may arrive late). */
export const shellUpdateHost: UpdateHost = {
  isHost,
  appVersion: async () => requireShell().appVersion(),
  checkUpdate: async () => requireShell().checkUpdate(),
  downloadAndInstall: async (id) => requireShell().downloadAndInstall(id),
  relaunch: async () => requireShell().relaunch(),
};
