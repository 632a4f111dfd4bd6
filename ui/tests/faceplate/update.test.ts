import { describe, expect, it, vi } from "vitest";
import {
  createUpdateFlow,
  isMacUserAgent,
  isNewerVersion,
  parseVersion,
  type UpdateHost,
} from "../../src/faceplate/update";

const MAC_UA =
  "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15 (KHTML, like Gecko) QtWebEngine/6.4.2";
const WIN_UA =
  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) QtWebEngine/6.4.2";

describe("versions", () => {
  it.each([
    ["1.2.3", [1, 2, 3]],
    ["  v1.10.0 ", [1, 10, 0]],
    ["1.2", [1, 2, 0]],
    ["2", [2, 0, 0]],
    ["1.2.3-beta.1", [1, 2, 3]],
    ["1.2.4+build.7", [1, 2, 4]],
    ["01.002.3", [1, 2, 3]],
    ["V1.2.3", null],
    ["1.2.x", null],
    ["1.2.3.4", null],
    ["1..3", null],
    ["", null],
    ["vv1.0.0", null],
    ["-1.0.0", null],
  ])("parses %j as %j", (text, want) => {
    expect(parseVersion(text)).toEqual(want);
  });

  it.each([
    ["v1.10.0", "1.9.9", true],
    ["1.2", "1.2.0", false],
    ["2", "1.9.9", true],
    ["1.2.3-beta.1", "1.2.3", false],
    ["1.2.4+build.7", "1.2.3", true],
    ["1.3.0", "1.2.9", true],
    ["1.2.3", "1.2.4", false],
    ["V1.2.3", "1.0.0", false],
    ["1.2.x", "1.0.0", false],
    ["1.2.3.4", "1.0.0", false],
    ["1..3", "1.0.0", false],
    ["", "1.0.0", false],
    ["2.0.0", "", false],
    [null, "1.0.0", false],
    ["2.0.0", undefined, false],
  ])("%j is newer than %j: %s", (candidate, current, want) => {
    expect(isNewerVersion(candidate, current)).toBe(want);
  });

  it.each([
    [MAC_UA, true],
    ["something MAC OS X something", true],
    ["macintosh", true],
    [WIN_UA, false],
    ["Mozilla/5.0 (X11; Linux x86_64)", false],
  ])("tells a Mac by its user agent: %s", (ua, want) => {
    expect(isMacUserAgent(ua)).toBe(want);
  });
});

function fakeHost(over: Partial<UpdateHost> = {}) {
  return {
    isHost: vi.fn(() => true),
    appVersion: vi.fn(async () => "1.4.2"),
    checkUpdate: vi.fn(async (): Promise<{ id: string; version: string } | null> => null),
    downloadAndInstall: vi.fn(async (_id: string) => undefined),
    relaunch: vi.fn(async () => undefined),
    ...over,
  } satisfies UpdateHost;
}

function manifest(body: unknown, status = 200) {
  return vi.fn(
    async (_url: RequestInfo | URL, _init?: RequestInit) =>
      new Response(typeof body === "string" ? body : JSON.stringify(body), { status }),
  );
}

describe("update check on a Mac", () => {
  it("offers a newer manifest version for reinstalling, without asking the updater", async () => {
    const host = fakeHost();
    const fetchFn = manifest({ macos: { version: "1.5.0" }, windows: { version: "9" } });
    const flow = createUpdateFlow({
      host,
      origin: "https://updates.test/",
      fetchFn,
      userAgent: () => MAC_UA,
    });
    expect(await flow.checkForUpdate()).toEqual({ version: "1.5.0", auto: false });
    expect(fetchFn).toHaveBeenCalledWith("https://updates.test/version/latest", {
      cache: "no-store",
    });
    expect(host.checkUpdate).not.toHaveBeenCalled();
    // Nothing was found by the updater, so there is nothing to install.
    expect(await flow.installUpdate()).toBe(false);
  });

  it.each([
    ["no macos entry", manifest({ windows: { version: "9.0.0" } })],
    ["a version that is not newer", manifest({ macos: { version: "1.4.2" } })],
    ["a version that is not a version", manifest({ macos: { version: "1.x" } })],
    ["an error status", manifest({ macos: { version: "2.0.0" } }, 503)],
    ["malformed JSON", manifest("{not json")],
    [
      "a network failure",
      vi.fn(async () => {
        throw new TypeError("Failed to fetch");
      }),
    ],
  ])("offers nothing for %s", async (_name, fetchFn) => {
    const flow = createUpdateFlow({
      host: fakeHost(),
      origin: "https://u.test",
      fetchFn,
      userAgent: () => MAC_UA,
    });
    expect(await flow.checkForUpdate()).toBeNull();
  });

  it.each([
    ["fails", vi.fn(async () => Promise.reject(new Error("no version")))],
    ["is empty", vi.fn(async () => "")],
  ])("does not fetch when the program's version %s", async (_name, appVersion) => {
    const fetchFn = manifest({ macos: { version: "9.0.0" } });
    const flow = createUpdateFlow({
      host: fakeHost({ appVersion }),
      origin: "https://u.test",
      fetchFn,
      userAgent: () => MAC_UA,
    });
    expect(await flow.checkForUpdate()).toBeNull();
    expect(fetchFn).not.toHaveBeenCalled();
  });
});

describe("update check elsewhere", () => {
  // The relaunch ends whatever the radio is doing; its owner asks for it once the radio is idle.
  it("offers the updater's find and installs it without relaunching, never fetching", async () => {
    const host = fakeHost({ checkUpdate: vi.fn(async () => ({ id: "u1", version: "1.5.0" })) });
    const fetchFn = manifest({ macos: { version: "9.0.0" } });
    const flow = createUpdateFlow({
      host,
      origin: "https://u.test",
      fetchFn,
      userAgent: () => WIN_UA,
    });
    expect(await flow.checkForUpdate()).toEqual({ version: "1.5.0", auto: true });
    expect(fetchFn).not.toHaveBeenCalled();
    expect(host.appVersion).not.toHaveBeenCalled();
    expect(await flow.installUpdate()).toBe(true);
    expect(host.downloadAndInstall).toHaveBeenCalledWith("u1");
    expect(host.relaunch).not.toHaveBeenCalled();
    expect(await flow.relaunch()).toBe(true);
    expect(host.relaunch).toHaveBeenCalledTimes(1);
  });

  it("offers nothing when the updater finds nothing or fails", async () => {
    for (const checkUpdate of [
      vi.fn(async () => null),
      vi.fn(async () => Promise.reject(new Error("offline"))),
    ]) {
      const flow = createUpdateFlow({
        host: fakeHost({ checkUpdate }),
        origin: "https://u.test",
        userAgent: () => WIN_UA,
      });
      expect(await flow.checkForUpdate()).toBeNull();
      expect(await flow.installUpdate()).toBe(false);
    }
  });

  it("reports a failed install as false and does not relaunch", async () => {
    const host = fakeHost({
      checkUpdate: vi.fn(async () => ({ id: "u1", version: "1.5.0" })),
      downloadAndInstall: vi.fn(async () => Promise.reject(new Error("bad signature"))),
    });
    const flow = createUpdateFlow({ host, origin: "https://u.test", userAgent: () => WIN_UA });
    await flow.checkForUpdate();
    expect(await flow.installUpdate()).toBe(false);
    expect(host.relaunch).not.toHaveBeenCalled();
  });

  it("is true once the relaunch is asked for, even when it fails or never returns", async () => {
    for (const relaunch of [
      vi.fn(async () => Promise.reject(new Error("denied"))),
      vi.fn(() => new Promise<void>(() => undefined)),
    ]) {
      const host = fakeHost({
        checkUpdate: vi.fn(async () => ({ id: "u1", version: "1.5.0" })),
        relaunch,
      });
      const flow = createUpdateFlow({ host, origin: "https://u.test", userAgent: () => WIN_UA });
      await flow.checkForUpdate();
      expect(await flow.installUpdate()).toBe(true);
      expect(await flow.relaunch()).toBe(true);
      expect(relaunch).toHaveBeenCalledTimes(1);
    }
  });
});

describe("update check outside the host", () => {
  it.each([MAC_UA, WIN_UA])("asks neither the manifest nor the updater (%s)", async (ua) => {
    const host = fakeHost({
      isHost: vi.fn(() => false),
      checkUpdate: vi.fn(async () => ({ id: "u1", version: "9.0.0" })),
    });
    const fetchFn = manifest({ macos: { version: "9.0.0" } });
    const flow = createUpdateFlow({ host, origin: "https://u.test", fetchFn, userAgent: () => ua });
    expect(await flow.checkForUpdate()).toBeNull();
    expect(await flow.installUpdate()).toBe(false);
    expect(await flow.relaunch()).toBe(false);
    expect(fetchFn).not.toHaveBeenCalled();
    expect(host.checkUpdate).not.toHaveBeenCalled();
    expect(host.downloadAndInstall).not.toHaveBeenCalled();
  });
});
