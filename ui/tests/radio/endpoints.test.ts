import { afterEach, describe, expect, it, onTestFinished, vi } from "vitest";
import {
  buildApprovalUrl,
  configuredOrigin,
  defaultServiceOrigin,
  radioSocketUrl,
  serviceOrigin,
  serviceUrl,
} from "../../src/radio/endpoints";
import {
  TOKEN_STORAGE_KEY,
  readDeviceToken,
  removeDeviceToken,
  writeDeviceToken,
  type KeyValueStorage,
} from "../../src/radio/tokenStorage";
import type { ShellInternals } from "../../src/radio/bridge";

const page = (origin: string) => {
  const url = new URL(origin);
  return { protocol: url.protocol, hostname: url.hostname, origin };
};

afterEach(() => {
  vi.unstubAllGlobals();
  delete globalThis.__ORVANE_SHELL__;
});

describe("service origin", () => {
  it("uses our deployment's https origin when the build sets none", () => {
    expect(defaultServiceOrigin).toMatch(/^https:\/\/[^/]+$/);
    expect(configuredOrigin("")).toBe(defaultServiceOrigin);
    expect(configuredOrigin("   ")).toBe(defaultServiceOrigin);
    expect(configuredOrigin(undefined)).toBe(defaultServiceOrigin);
  });

  it.each([
    ["http://127.0.0.1:47180", "http://127.0.0.1:47180"],
    ["  https://cad.example.org  ", "https://cad.example.org"],
    ["https://cad.example.org/", "https://cad.example.org"],
    ["https://cad.example.org///", "https://cad.example.org"],
  ])("takes the build's origin %j as %s", (configured, origin) => {
    expect(configuredOrigin(configured)).toBe(origin);
  });

  it.each([
    ["http://localhost:5173", "http://localhost:5173"],
    ["https://localhost", "https://localhost"],
    ["http://127.0.0.1:8080", "http://127.0.0.1:8080"],
    ["http://0.0.0.0:3000", "http://0.0.0.0:3000"],
    ["http://[::1]:5173", "http://[::1]:5173"],
  ])("uses a local development page's own origin %s", (origin, expected) => {
    expect(serviceOrigin(page(origin))).toBe(expected);
  });

  it.each([
    ["a page on 127.0.0.2", page("http://127.0.0.2:5173")],
    [
      "the host's own scheme",
      { protocol: "orvane:", hostname: "localhost", origin: "orvane://localhost" },
    ],
    ["the host's page", page("https://app.orvane.local")],
    ["no location", undefined],
    ["an empty origin", { protocol: "http:", hostname: "localhost", origin: "" }],
    ["a location with a non-text field", { protocol: "http:", hostname: 7, origin: "http://x" }],
  ])("uses the configured origin for %s", (_name, location) => {
    expect(serviceOrigin(location)).toBe(configuredOrigin());
  });

  it("strips trailing slashes from a local page's origin", () => {
    expect(
      serviceOrigin({ protocol: "http:", hostname: "localhost", origin: "http://localhost:1//" }),
    ).toBe("http://localhost:1");
  });

  it("reads the page's current location by default", () => {
    vi.stubGlobal("location", page("http://localhost:4173"));
    expect(serviceOrigin()).toBe("http://localhost:4173");
    expect(serviceUrl("api/me")).toBe("http://localhost:4173/api/me");
    expect(radioSocketUrl("t")).toBe("ws://localhost:4173/radio/ws?token=t");
  });
});

describe("derived URLs", () => {
  it.each([
    ["/api/me", "https://cad.example/api/me"],
    ["api/me", "https://cad.example/api/me"],
  ])("serviceUrl(%j)", (path, url) => {
    expect(serviceUrl(path, "https://cad.example")).toBe(url);
  });

  it.each([
    ["https://cad.example", "abc", "wss://cad.example/radio/ws?token=abc"],
    ["http://127.0.0.1:47180", "abc", "ws://127.0.0.1:47180/radio/ws?token=abc"],
    ["https://cad.example", "a+b/c=d", "wss://cad.example/radio/ws?token=a%2Bb%2Fc%3Dd"],
    ["https://cad.example", "", "wss://cad.example/radio/ws"],
    ["https://cad.example", null, "wss://cad.example/radio/ws"],
    ["orvane://app", "x", "orvane://app/radio/ws?token=x"],
  ])("radioSocketUrl on %s with %j", (origin, token, url) => {
    expect(radioSocketUrl(token, origin)).toBe(url);
  });

  it("percent-encodes the code of the approval page", () => {
    expect(buildApprovalUrl("https://cad.example", "AB12 CD/3é")).toBe(
      "https://cad.example/radio/pair?code=AB12%20CD%2F3%C3%A9",
    );
    expect(buildApprovalUrl("https://cad.example", "A-_.!~*'()")).toBe(
      "https://cad.example/radio/pair?code=A-_.!~*'()",
    );
  });
});

function memoryStorage(initial: Record<string, string> = {}): KeyValueStorage & {
  data: Map<string, string>;
} {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  };
}

const throwing: KeyValueStorage = {
  getItem: () => {
    throw new Error("SecurityError");
  },
  setItem: () => {
    throw new Error("QuotaExceededError");
  },
  removeItem: () => {
    throw new Error("SecurityError");
  },
};

describe("device token storage", () => {
  it("writes, reads and removes the token under its key", () => {
    const storage = memoryStorage();
    writeDeviceToken("tok+/=", storage);
    expect(storage.data.get(TOKEN_STORAGE_KEY)).toBe("tok+/=");
    expect(readDeviceToken(storage)).toBe("tok+/=");
    removeDeviceToken(storage);
    expect(readDeviceToken(storage)).toBeNull();
  });

  it("reads a stored empty token as none", () => {
    expect(readDeviceToken(memoryStorage({ [TOKEN_STORAGE_KEY]: "" }))).toBeNull();
  });

  it("swallows every failure of a storage that throws", () => {
    expect(readDeviceToken(throwing)).toBeNull();
    expect(() => writeDeviceToken("t", throwing)).not.toThrow();
    expect(() => removeDeviceToken(throwing)).not.toThrow();
  });

  it("treats no storage, and a storage that cannot even be reached, as no token", () => {
    expect(readDeviceToken(null)).toBeNull();
    expect(() => writeDeviceToken("t", null)).not.toThrow();
    // Browsers throw from the localStorage getter itself where storage is disabled.
    Object.defineProperty(globalThis, "localStorage", {
      configurable: true,
      get() {
        throw new Error("SecurityError: access denied");
      },
    });
    onTestFinished(() => {
      delete (globalThis as { localStorage?: unknown }).localStorage;
    });
    expect(readDeviceToken()).toBeNull();
    expect(() => writeDeviceToken("t")).not.toThrow();
  });

  it("uses the page's local storage outside the host and the host's storage inside it", () => {
    const local = memoryStorage();
    vi.stubGlobal("localStorage", local);
    writeDeviceToken("browser");
    expect(local.data.get(TOKEN_STORAGE_KEY)).toBe("browser");

    const hostStore = memoryStorage();
    globalThis.__ORVANE_SHELL__ = { tokenStorage: hostStore } as unknown as ShellInternals;
    writeDeviceToken("host");
    expect(hostStore.data.get(TOKEN_STORAGE_KEY)).toBe("host");
    expect(readDeviceToken()).toBe("host");
    expect(local.data.get(TOKEN_STORAGE_KEY)).toBe("browser");
  });
});
