// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { render } from "@testing-library/preact";
import {
  DEFAULT_PTT_CATALOG,
  bindingLabel,
  bindingsEqual,
  getPttBinding,
  getPttCatalog,
  isHost,
  listenOverlayToggle,
  listenPtt,
  openExternal,
  quitApp,
  setHitRect,
  setPttBinding,
  setPttCaptureMode,
  setPttEnabled,
  setWindowScale,
  subscribeWhileMounted,
  type Binding,
  type Release,
  type ShellInternals,
} from "../../src/radio/bridge";

// A host stand-in: commands answer from a table (a function may throw to simulate the dispatcher's
// error), listeners are kept per event so tests can emit and see what is still registered.
function installShell(answers: Record<string, (args?: Record<string, unknown>) => unknown> = {}) {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const shell = {
    invoke: vi.fn(async (command: string, args?: Record<string, unknown>) => {
      const answer = answers[command];
      if (!answer) throw new Error(`command ${command} not found`);
      return answer(args);
    }),
    listen: vi.fn(async (event: string, handler: (payload: unknown) => void) => {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(handler);
      return () => set.delete(handler);
    }),
    openUrl: vi.fn(async () => undefined),
  };
  globalThis.__ORVANE_SHELL__ = shell as unknown as ShellInternals;
  const emit = (event: string, payload: unknown = { ignored: true }) =>
    listeners.get(event)?.forEach((h) => h(payload));
  const count = (event: string) => listeners.get(event)?.size ?? 0;
  return { shell, emit, count };
}

afterEach(() => {
  delete globalThis.__ORVANE_SHELL__;
  vi.unstubAllGlobals();
});

describe("outside the host", () => {
  it("answers every wrapper with its fallback and sends nothing", async () => {
    const open = vi.fn(() => null);
    vi.stubGlobal("open", open);
    expect(isHost()).toBe(false);
    expect(await getPttCatalog()).toEqual(DEFAULT_PTT_CATALOG);
    expect(await getPttBinding()).toBeNull();
    expect(await setPttBinding({ kind: "key", code: 84 })).toBe(false);
    expect(await quitApp()).toBe(false);
    await expect(setHitRect(0, 0, 10, 10)).resolves.toBeUndefined();
    await expect(setPttEnabled(true)).resolves.toBeUndefined();
    await expect(setPttCaptureMode(true)).resolves.toBeUndefined();
    const release = await listenPtt(vi.fn(), vi.fn());
    expect(() => release()).not.toThrow();
    expect(open).not.toHaveBeenCalled();
  });

  it("offers the seven default inputs in order", () => {
    expect(DEFAULT_PTT_CATALOG.map((e) => [e.binding.kind, e.binding.code, e.label])).toEqual([
      ["key", 84, "T"],
      ["mouse", 1, "MOUSE4"],
      ["mouse", 2, "MOUSE5"],
      ["key", 192, "` (TILDE)"],
      ["key", 20, "CAPS"],
      ["key", 45, "INSERT"],
      ["key", 220, "\\"],
    ]);
  });
});

describe("inside the host", () => {
  it("sends each command with its argument keys and passes results on", async () => {
    const binding: Binding = { kind: "mouse", code: 2 };
    const catalog = [{ binding: { kind: "key", code: 65 }, label: "A" }];
    const { shell } = installShell({
      set_hit_rect: () => null,
      quit_app: () => null,
      get_ptt_catalog: () => catalog,
      get_ptt_binding: () => binding,
      set_ptt_binding: () => null,
      set_ptt_enabled: () => null,
      set_ptt_capture_mode: () => null,
    });
    expect(isHost()).toBe(true);
    await setHitRect(1, 2, 220, 540);
    expect(await quitApp()).toBe(true);
    expect(await getPttCatalog()).toEqual(catalog);
    expect(await getPttBinding()).toEqual(binding);
    expect(await setPttBinding(binding)).toBe(true);
    await setPttEnabled(false);
    await setPttCaptureMode(true);
    expect(shell.invoke.mock.calls).toEqual([
      ["set_hit_rect", { x: 1, y: 2, width: 220, height: 540 }],
      ["quit_app", undefined],
      ["get_ptt_catalog", undefined],
      ["get_ptt_binding", undefined],
      ["set_ptt_binding", { binding }],
      ["set_ptt_enabled", { enabled: false }],
      ["set_ptt_capture_mode", { enabled: true }],
    ]);
  });

  it.each([
    ["an empty catalog", [] as unknown],
    ["a catalog that is not a list", { entries: [] }],
    ["a catalog of malformed entries", [{ binding: { kind: "pad", code: 1 }, label: "X" }]],
  ])("falls back to the default catalog for %s", async (_name, answer) => {
    installShell({ get_ptt_catalog: () => answer });
    expect(await getPttCatalog()).toBe(DEFAULT_PTT_CATALOG);
  });

  it("turns every failing command into its fallback", async () => {
    installShell({}); // every command fails with "not found"
    expect(await getPttCatalog()).toBe(DEFAULT_PTT_CATALOG);
    expect(await getPttBinding()).toBeNull();
    expect(await setPttBinding({ kind: "key", code: 84 })).toBe(false);
    expect(await quitApp()).toBe(false);
    await expect(setHitRect(0, 0, 1, 1)).resolves.toBeUndefined();
    await expect(setPttEnabled(true)).resolves.toBeUndefined();
  });

  it("reads a binding of a foreign shape as none", async () => {
    installShell({ get_ptt_binding: () => ({ kind: "key", code: "84" }) });
    expect(await getPttBinding()).toBeNull();
  });
});

describe("setWindowScale", () => {
  it("sends the scale and answers true once the host has sized the window", async () => {
    const { shell } = installShell({ set_window_scale: () => null });
    expect(await setWindowScale(1.25)).toBe(true);
    expect(shell.invoke.mock.calls).toEqual([["set_window_scale", { scale: 1.25 }]]);
  });

  it("answers false outside the host, sending nothing and logging nothing", async () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    expect(await setWindowScale(1.5)).toBe(false);
    expect(info).not.toHaveBeenCalled();
    info.mockRestore();
  });

  it("answers false to a refusal, written once to the host's log however often it comes", async () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    installShell({
      set_window_scale: () => {
        throw "the window cannot be scaled here";
      },
    });
    expect(await setWindowScale(0.75)).toBe(false);
    installShell({}); // a host without the command
    expect(await setWindowScale(1.5)).toBe(false);
    expect(info.mock.calls).toEqual([
      ["[radio] size 75% not applied: the window cannot be scaled here"],
    ]);
    info.mockRestore();
  });
});

describe("openExternal", () => {
  const url = "https://cad.example/radio/pair?code=AB12-CD34";

  it("uses the host command when it works", async () => {
    const { shell } = installShell({ open_external: () => null });
    expect(await openExternal(url)).toBe(true);
    expect(shell.invoke).toHaveBeenCalledWith("open_external", { url });
    expect(shell.openUrl).not.toHaveBeenCalled();
  });

  it("falls back to the shell's generic opener when the command fails", async () => {
    const { shell } = installShell({
      open_external: () => {
        throw new Error("could not open");
      },
    });
    const open = vi.fn();
    vi.stubGlobal("open", open);
    expect(await openExternal(url)).toBe(true);
    expect(shell.openUrl).toHaveBeenCalledWith(url);
    expect(open).not.toHaveBeenCalled();
  });

  it("falls back to a browser window when both host routes fail", async () => {
    const { shell } = installShell({});
    shell.openUrl.mockRejectedValue(new Error("no opener"));
    const open = vi.fn(() => ({}) as Window);
    vi.stubGlobal("open", open);
    expect(await openExternal(url)).toBe(true);
    expect(open).toHaveBeenCalledWith(url, "_blank", "noopener,noreferrer");
  });

  it.each([
    ["returns no window", () => null],
    [
      "throws",
      () => {
        throw new Error("blocked");
      },
    ],
  ])("reports false outside the host when the window call %s", async (_name, impl) => {
    vi.stubGlobal("open", vi.fn(impl));
    expect(await openExternal(url)).toBe(false);
  });

  it("reports false when the view has no window call", async () => {
    vi.stubGlobal("open", undefined);
    expect(await openExternal(url)).toBe(false);
  });
});

describe("event subscriptions", () => {
  it("calls the handlers with radio A for A's binding and releases both listeners at once", async () => {
    const { emit, count } = installShell();
    const onPress = vi.fn();
    const onRelease = vi.fn();
    const release = await listenPtt(onPress, onRelease);
    emit("ptt://press");
    emit("ptt://release");
    emit("ptt://capture");
    expect(onPress).toHaveBeenCalledExactlyOnceWith("a");
    expect(onRelease).toHaveBeenCalledExactlyOnceWith("a");
    release();
    expect(count("ptt://press") + count("ptt://release")).toBe(0);
  });

  it.each([
    ["A's bare binding", { kind: "key", code: 84 }, "a"],
    ["radio a named", { kind: "key", code: 84, radio: "a" }, "a"],
    ["radio b", { kind: "key", code: 66, radio: "b" }, "b"],
    ["no payload", null, "a"],
    ["a radio the page does not have", { kind: "key", code: 67, radio: "c" }, null],
    ["a radio that is not text", { kind: "key", code: 67, radio: 2 }, null],
  ])("routes push-to-talk by the radio named: %s", async (_, payload, radio) => {
    const { emit } = installShell();
    const onPress = vi.fn();
    const onRelease = vi.fn();
    await listenPtt(onPress, onRelease);
    emit("ptt://press", payload);
    emit("ptt://release", payload);
    for (const handler of [onPress, onRelease]) {
      if (radio === null) expect(handler).not.toHaveBeenCalled();
      else expect(handler).toHaveBeenCalledExactlyOnceWith(radio);
    }
  });

  it("leaves nothing registered when the second registration fails", async () => {
    const { shell, count } = installShell();
    const listen = shell.listen.getMockImplementation()!;
    shell.listen.mockImplementation(async (event, handler) => {
      if (event === "ptt://release") throw new Error("channel down");
      return listen(event, handler);
    });
    const release = await listenPtt(vi.fn(), vi.fn());
    expect(count("ptt://press")).toBe(0);
    expect(() => release()).not.toThrow();
  });

  it("listens to the overlay toggle", async () => {
    const { emit, count } = installShell();
    const onToggle = vi.fn();
    const release = await listenOverlayToggle(onToggle);
    emit("overlay://toggle");
    expect(onToggle).toHaveBeenCalledOnce();
    release();
    expect(count("overlay://toggle")).toBe(0);
  });
});

describe("subscribeWhileMounted", () => {
  function Probe(props: { subscribe: () => Promise<Release>; trigger: number }) {
    subscribeWhileMounted(props.subscribe, [props.trigger]);
    return null;
  }

  // A subscription whose release function arrives only when the test says so.
  function deferredSubscribe() {
    const pending: Array<(release: Release) => void> = [];
    const subscribe = vi.fn(() => new Promise<Release>((resolve) => pending.push(resolve)));
    return { subscribe, pending };
  }

  it("releases on unmount and renews when a trigger changes", async () => {
    const releases = [vi.fn(), vi.fn()];
    let n = 0;
    const subscribe = vi.fn(async () => releases[n++]!);
    const view = render(<Probe subscribe={subscribe} trigger={1} />);
    await vi.waitFor(() => expect(subscribe).toHaveBeenCalledTimes(1));
    await Promise.resolve();
    view.rerender(<Probe subscribe={subscribe} trigger={2} />);
    await vi.waitFor(() => expect(subscribe).toHaveBeenCalledTimes(2));
    expect(releases[0]).toHaveBeenCalledOnce();
    await Promise.resolve();
    view.unmount();
    expect(releases[1]).toHaveBeenCalledOnce();
  });

  it("calls a release function that arrives after unmount at once", async () => {
    const { subscribe, pending } = deferredSubscribe();
    const view = render(<Probe subscribe={subscribe} trigger={1} />);
    await vi.waitFor(() => expect(pending).toHaveLength(1));
    view.unmount();
    const late = vi.fn();
    pending[0]!(late);
    await vi.waitFor(() => expect(late).toHaveBeenCalledOnce());
  });

  it("releases a late subscription of a superseded trigger", async () => {
    const { subscribe, pending } = deferredSubscribe();
    const view = render(<Probe subscribe={subscribe} trigger={1} />);
    await vi.waitFor(() => expect(pending).toHaveLength(1));
    view.rerender(<Probe subscribe={subscribe} trigger={2} />);
    await vi.waitFor(() => expect(pending).toHaveLength(2));
    const stale = vi.fn();
    const current = vi.fn();
    pending[0]!(stale);
    pending[1]!(current);
    await vi.waitFor(() => expect(stale).toHaveBeenCalledOnce());
    expect(current).not.toHaveBeenCalled();
    view.unmount();
    expect(current).toHaveBeenCalledOnce();
  });
});

describe("bindings", () => {
  it.each<[string, Binding | null, string]>([
    ["a catalog key", { kind: "key", code: 192 }, "` (TILDE)"],
    ["a catalog mouse button", { kind: "mouse", code: 2 }, "MOUSE5"],
    ["an unknown mouse button", { kind: "mouse", code: 3 }, "MOUSE6"],
    ["an unknown key", { kind: "key", code: 112 }, "KEY 0x70"],
    ["a single-digit key code", { kind: "key", code: 9 }, "KEY 0x9"],
    ["no binding", null, "NOT SET"],
    [
      "a binding without a numeric code",
      { kind: "key", code: "x" as unknown as number },
      "NOT SET",
    ],
  ])("labels %s", (_name, binding, label) => {
    expect(bindingLabel(binding)).toBe(label);
  });

  it("labels from the given catalog before the generated names", () => {
    const catalog = [{ binding: { kind: "key" as const, code: 112 }, label: "F1" }];
    expect(bindingLabel({ kind: "key", code: 112 }, catalog)).toBe("F1");
    expect(bindingLabel({ kind: "key", code: 84 }, catalog)).toBe("KEY 0x54");
  });

  it.each<[Binding | null, Binding | null, boolean]>([
    [null, null, true],
    [null, { kind: "key", code: 84 }, false],
    [{ kind: "key", code: 84 }, null, false],
    [{ kind: "key", code: 84 }, { kind: "mouse", code: 84 }, false],
    [{ kind: "key", code: 84 }, { kind: "key", code: 85 }, false],
    [{ kind: "mouse", code: 1 }, { kind: "mouse", code: 1 }, true],
  ])("bindingsEqual(%o, %o) is %s", (a, b, equal) => {
    expect(bindingsEqual(a, b)).toBe(equal);
  });
});
