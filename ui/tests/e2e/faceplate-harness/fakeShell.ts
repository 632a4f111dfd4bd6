// A stand-in for the host's internals object, installed before any page script
// runs. It records every command and window drag in `window.__shellCalls`.
export const FAKE_SHELL_SCRIPT = `
(() => {
  const calls = [];
  window.__shellCalls = calls;
  window.__ORVANE_SHELL__ = {
    invoke: async (command, args) => { calls.push({ command, args, t: performance.now() }); return null; },
    listen: async () => () => {},
    openUrl: async () => {},
    appVersion: async () => "0.2.0",
    checkUpdate: async () => null,
    downloadAndInstall: async () => {},
    relaunch: async () => {},
    startDragging: () => { calls.push({ command: "startDragging", t: performance.now() }); },
    tokenStorage: { getItem: () => null, setItem: () => {}, removeItem: () => {} },
  };
})();
`;

export interface ShellCall {
  command: string;
  args?: Record<string, number>;
  t: number;
}
