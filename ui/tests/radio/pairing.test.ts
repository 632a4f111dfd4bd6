import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  PairingCancelledError,
  PairingExpiredError,
  PairingSession,
  fetchIdentity,
  type FetchResponse,
  type PairingOptions,
} from "../../src/radio/pairing";
import { TOKEN_STORAGE_KEY, type KeyValueStorage } from "../../src/radio/tokenStorage";

const ORIGIN = "https://cad.example";

// A response: a status and a body (a value to serve as JSON, or an Error that json() throws).
type Reply = [number, unknown];
const json = (status: number, body: unknown): FetchResponse => ({
  status,
  json: async () => {
    if (body instanceof Error) throw body;
    return body;
  },
});

// The service stand-in: start and poll answers are taken from queues in order; the last one repeats.
function fakeService(start: Reply[], poll: Reply[]) {
  const calls: Array<{ url: string; init: RequestInit }> = [];
  const take = (queue: Reply[]) => (queue.length > 1 ? queue.shift()! : queue[0]!);
  const fetchFn = vi.fn(async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    const [status, body] = url.includes("/pair/start") ? take(start) : take(poll);
    if (status === 0) throw body; // transport failure
    if (status === -1) return new Promise<FetchResponse>(() => {}); // never answers
    return json(status, body);
  });
  const urls = () => calls.map((c) => c.url.replace(ORIGIN, ""));
  return { fetchFn, calls, urls };
}

function memoryStorage(): KeyValueStorage & { data: Map<string, string> } {
  const data = new Map<string, string>();
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  };
}

function session(service: ReturnType<typeof fakeService>, options: Partial<PairingOptions> = {}) {
  const onCode = vi.fn();
  const onError = vi.fn();
  const storage = memoryStorage();
  const pairing = new PairingSession({
    origin: ORIGIN,
    fetchFn: service.fetchFn,
    storage,
    onCode,
    onError,
    ...options,
  });
  return { pairing, onCode, onError, storage };
}

const pending: Reply = [200, { status: "pending" }];
const claimed = (token: string): Reply => [200, { status: "claimed", token }];
const errorMessages = (onError: ReturnType<typeof vi.fn>) =>
  onError.mock.calls.map(([e]) => (e as Error).message);

beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("PairingSession", () => {
  it("shows the trimmed code, polls every interval and stores the token it yields", async () => {
    const service = fakeService(
      [[200, { code: "  AB12-CD34 \n", expires_in: 60 }]],
      [pending, claimed("tok+/=")],
    );
    const { pairing, onCode, storage } = session(service);
    const result = pairing.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(onCode).toHaveBeenCalledExactlyOnceWith(
      "AB12-CD34",
      `${ORIGIN}/radio/pair?code=AB12-CD34`,
    );
    expect(pairing.code).toBe("AB12-CD34");
    expect(pairing.approvalUrl).toBe(`${ORIGIN}/radio/pair?code=AB12-CD34`);
    await vi.advanceTimersByTimeAsync(1999);
    expect(service.urls()).toEqual(["/api/radio/pair/start"]);
    await vi.advanceTimersByTimeAsync(1);
    await vi.advanceTimersByTimeAsync(2000);
    await expect(result).resolves.toBe("tok+/=");
    expect(service.urls()).toEqual([
      "/api/radio/pair/start",
      "/api/radio/pair/poll?code=AB12-CD34",
      "/api/radio/pair/poll?code=AB12-CD34",
    ]);
    expect(storage.data.get(TOKEN_STORAGE_KEY)).toBe("tok+/=");
    expect(pairing.code).toBeNull();
    expect(pairing.approvalUrl).toBeNull();
  });

  it("sends no credentials and asks for JSON", async () => {
    const service = fakeService([[200, { code: "A B", expires_in: 60 }]], [claimed("t")]);
    const { pairing } = session(service);
    const result = pairing.start();
    await vi.advanceTimersByTimeAsync(2000);
    await result;
    expect(service.calls.map((c) => c.init.method)).toEqual(["POST", "GET"]);
    for (const { init } of service.calls) {
      expect(init.credentials).toBe("omit");
      expect(init.headers).toEqual({ Accept: "application/json" });
    }
    expect(service.urls()[1]).toBe("/api/radio/pair/poll?code=A%20B");
  });

  it("does not store the token when told there is no storage", async () => {
    const service = fakeService([[200, { code: "C", expires_in: 60 }]], [claimed("t")]);
    const local = memoryStorage();
    vi.stubGlobal("localStorage", local);
    const { pairing } = session(service, { storage: null });
    const result = pairing.start();
    await vi.advanceTimersByTimeAsync(2000);
    await expect(result).resolves.toBe("t");
    expect(local.data.size).toBe(0);
    vi.unstubAllGlobals();
  });

  it.each([
    ["a refused request", [500, {}] as Reply, "pair/start returned 500"],
    [
      "a blank code",
      [200, { code: "   ", expires_in: 60 }] as Reply,
      "pair/start returned no code",
    ],
    ["a code that is not text", [200, { code: 1234 }] as Reply, "pair/start returned no code"],
    ["a JSON null body", [200, null] as Reply, "pair/start returned no code"],
    [
      "a body that is not JSON",
      [200, new SyntaxError("Unexpected token <")] as Reply,
      "Unexpected token <",
    ],
    ["a transport failure", [0, new TypeError("fetch failed")] as Reply, "fetch failed"],
  ])("reports %s and asks again after the interval", async (_name, failure, message) => {
    const service = fakeService([failure, [200, { code: "OK", expires_in: 60 }]], [pending]);
    const { pairing, onCode, onError } = session(service);
    void pairing.start().catch(() => undefined);
    await vi.advanceTimersByTimeAsync(0);
    expect(errorMessages(onError)).toEqual([message]);
    expect(onCode).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1999);
    expect(service.urls()).toEqual(["/api/radio/pair/start"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(onCode).toHaveBeenCalledWith("OK", expect.any(String));
    pairing.cancel();
  });

  it("reports a refused poll and keeps polling the same code", async () => {
    const service = fakeService(
      [[200, { code: "K", expires_in: 60 }]],
      [[500, {}], [0, new TypeError("network down")], [200, null], claimed("t")],
    );
    const { pairing, onCode, onError } = session(service);
    const result = pairing.start();
    await vi.advanceTimersByTimeAsync(8000);
    await expect(result).resolves.toBe("t");
    expect(errorMessages(onError)).toEqual([
      "pair/poll returned 500",
      "network down",
      "pair/poll returned null",
    ]);
    expect(onCode).toHaveBeenCalledTimes(1);
  });

  // A request that never answers (a half-open connection, a stalled proxy) must not stall the
  // pairing for good.
  it.each([
    [
      "a code request",
      [
        [-1, null],
        [200, { code: "LATE", expires_in: 60 }],
      ],
      [claimed("t")],
      1,
    ],
    ["a poll", [[200, { code: "K", expires_in: 60 }]], [[-1, null], claimed("t")], 2],
  ] as const)(
    "gives up %s that hangs after its timeout and goes on",
    async (_name, start, poll, requests) => {
      const service = fakeService([...start] as Reply[], [...poll] as Reply[]);
      const { pairing, onError } = session(service, { requestTimeoutMs: 5000 });
      const result = pairing.start();
      await vi.advanceTimersByTimeAsync(2000 * (requests - 1) + 4999);
      expect(onError).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(1);
      expect(errorMessages(onError)).toEqual([
        `${requests === 1 ? "pair/start" : "pair/poll"} timed out after 5000 ms`,
      ]);
      await vi.advanceTimersByTimeAsync(4000);
      await expect(result).resolves.toBe("t");
    },
  );

  it("takes a new code at once when a poll answers 404, without reporting an error", async () => {
    const service = fakeService(
      [
        [200, { code: "OLD", expires_in: 60 }],
        [200, { code: "NEW", expires_in: 60 }],
      ],
      [[404, {}], pending],
    );
    const { pairing, onCode, onError } = session(service);
    void pairing.start().catch(() => undefined);
    await vi.advanceTimersByTimeAsync(2000);
    expect(service.urls()).toEqual([
      "/api/radio/pair/start",
      "/api/radio/pair/poll?code=OLD",
      "/api/radio/pair/start",
    ]);
    expect(onCode.mock.calls.map((c) => c[0])).toEqual(["OLD", "NEW"]);
    expect(onError).not.toHaveBeenCalled();
    pairing.cancel();
  });

  it.each([
    ["expires_in 0", { code: "X", expires_in: 0 }],
    ["no expires_in", { code: "X" }],
    ["a text expires_in", { code: "X", expires_in: "60" }],
    ["a negative expires_in", { code: "X", expires_in: -5 }],
  ])("gives a code with %s a 300 s life", async (_name, body) => {
    const service = fakeService([[200, body]], [pending]);
    const { pairing, onCode } = session(service, { renewOnExpiry: false });
    const result = pairing.start();
    const settled = vi.fn();
    result.catch(settled);
    await vi.advanceTimersByTimeAsync(298_000);
    expect(settled).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(2000);
    expect(settled).toHaveBeenCalledOnce();
    expect(settled.mock.calls[0]![0]).toBeInstanceOf(PairingExpiredError);
    expect(onCode).toHaveBeenCalledTimes(1);
  });

  it("renews an expired code without a pause by default", async () => {
    const service = fakeService(
      [
        [200, { code: "ONE", expires_in: 4 }],
        [200, { code: "TWO", expires_in: 4 }],
      ],
      [pending],
    );
    const { pairing, onCode } = session(service);
    void pairing.start().catch(() => undefined);
    await vi.advanceTimersByTimeAsync(4000);
    expect(onCode.mock.calls.map((c) => c[0])).toEqual(["ONE", "TWO"]);
    expect(service.urls().filter((u) => u.includes("poll"))).toHaveLength(2);
    pairing.cancel();
  });

  it("ends with an expiry error naming itself when renewal is off", async () => {
    const service = fakeService([[200, { code: "E", expires_in: 2 }]], [pending]);
    const { pairing } = session(service, { renewOnExpiry: false });
    const result = pairing.start();
    const outcome = expect(result).rejects.toMatchObject({
      name: "PairingExpiredError",
      message: "pairing code expired",
    });
    await vi.advanceTimersByTimeAsync(2000);
    await outcome;
    expect(pairing.code).toBeNull();
  });

  it("ends at once when cancelled during a sleep, without waiting for the timer", async () => {
    const service = fakeService([[200, { code: "C", expires_in: 60 }]], [pending]);
    const { pairing } = session(service);
    const result = pairing.start();
    await vi.advanceTimersByTimeAsync(500);
    pairing.cancel();
    pairing.cancel();
    await expect(result).rejects.toBeInstanceOf(PairingCancelledError);
    await expect(result).rejects.toMatchObject({
      name: "PairingCancelledError",
      message: "pairing cancelled",
    });
    expect(vi.getTimerCount()).toBe(0);
    expect(service.urls()).toEqual(["/api/radio/pair/start"]);
    expect(pairing.isCancelled).toBe(true);
  });

  it("ends while waiting after a failed code request when cancelled", async () => {
    const service = fakeService([[503, {}]], [pending]);
    const { pairing } = session(service);
    const result = pairing.start();
    await vi.advanceTimersByTimeAsync(100);
    pairing.cancel();
    await expect(result).rejects.toBeInstanceOf(PairingCancelledError);
  });

  it("notices a cancel that came while a request was in flight", async () => {
    let answer: (r: FetchResponse) => void = () => {};
    const fetchFn = vi.fn(() => new Promise<FetchResponse>((resolve) => (answer = resolve)));
    const pairing = new PairingSession({ origin: ORIGIN, fetchFn, storage: null });
    const result = pairing.start();
    pairing.cancel();
    answer(json(200, { code: "LATE", expires_in: 60 }));
    await expect(result).rejects.toBeInstanceOf(PairingCancelledError);
    expect(fetchFn).toHaveBeenCalledTimes(1);
  });

  it("refuses a second start while one is running and leaves it undisturbed", async () => {
    const service = fakeService([[200, { code: "C", expires_in: 60 }]], [pending, claimed("t")]);
    const { pairing } = session(service);
    const first = pairing.start();
    await expect(pairing.start()).rejects.toThrow("pairing already started");
    await vi.advanceTimersByTimeAsync(4000);
    await expect(first).resolves.toBe("t");
  });

  it("yields the token even when storing it fails", async () => {
    const service = fakeService([[200, { code: "C", expires_in: 60 }]], [claimed("t")]);
    const broken: KeyValueStorage = {
      getItem: () => null,
      setItem: () => {
        throw new Error("QuotaExceededError");
      },
      removeItem: () => undefined,
    };
    const { pairing } = session(service, { storage: broken });
    const result = pairing.start();
    await vi.advanceTimersByTimeAsync(2000);
    await expect(result).resolves.toBe("t");
  });

  it("keeps going when the owner's callbacks throw", async () => {
    const service = fakeService(
      [
        [500, {}],
        [200, { code: "C", expires_in: 60 }],
      ],
      [claimed("t")],
    );
    const pairing = new PairingSession({
      origin: ORIGIN,
      fetchFn: service.fetchFn,
      storage: null,
      onCode: () => {
        throw new Error("render failed");
      },
      onError: () => {
        throw new Error("log failed");
      },
    });
    const result = pairing.start();
    await vi.advanceTimersByTimeAsync(4000);
    await expect(result).resolves.toBe("t");
  });

  it("treats a claimed answer without a token as still waiting", async () => {
    const service = fakeService(
      [[200, { code: "C", expires_in: 60 }]],
      [
        [200, { status: "claimed", token: "" }],
        [200, { status: "approved", token: "x" }],
        [200, "claimed"],
        claimed("real"),
      ],
    );
    const { pairing, onError } = session(service);
    const result = pairing.start();
    await vi.advanceTimersByTimeAsync(8000);
    await expect(result).resolves.toBe("real");
    expect(onError).not.toHaveBeenCalled();
  });
});

describe("fetchIdentity", () => {
  it("asks with the browser's credentials and reads the call sign", async () => {
    const fetchFn = vi.fn(async (_url: string, _init: RequestInit) =>
      json(200, { callsign: "UNIT-7", username: "demo", x: 1 }),
    );
    await expect(fetchIdentity({ origin: ORIGIN, fetchFn })).resolves.toEqual({
      kind: "identity",
      identity: { callsign: "UNIT-7", username: "demo" },
    });
    expect(fetchFn).toHaveBeenCalledWith(
      `${ORIGIN}/api/me`,
      expect.objectContaining({ credentials: "include" }),
    );
    const init = fetchFn.mock.calls[0]![1] as RequestInit;
    expect(init.headers).not.toHaveProperty("Authorization");
  });

  it("sends the device token as a bearer once paired", async () => {
    const fetchFn = vi.fn(async (_url: string, _init: RequestInit) =>
      json(200, { username: "adam" }),
    );
    await expect(fetchIdentity({ origin: ORIGIN, token: "t0k", fetchFn })).resolves.toEqual({
      kind: "identity",
      identity: { username: "adam" },
    });
    const init = fetchFn.mock.calls[0]![1] as RequestInit;
    expect(init.headers).toMatchObject({ Authorization: "Bearer t0k" });
  });

  // Only the service's explicit word about the token may unpair the radio; a service that is
  // down, overloaded or answers without knowing device tokens proves nothing.
  it.each([
    ["unknown device", "t0k", 401, { error: "unknown_device" }, "refused"],
    ["revoked device", "t0k", 403, { error: "revoked_device" }, "refused"],
    ["401 without the service's reason", "t0k", 401, {}, "unavailable"],
    ["401 with no token sent", null, 401, { error: "unknown_device" }, "unavailable"],
    ["server error", "t0k", 503, { error: "unknown_device" }, "unavailable"],
  ])("%s → %s", async (_case, token, status, body, kind) => {
    const onError = vi.fn();
    const fetchFn = vi.fn(async () => json(status as number, body));
    const result = await fetchIdentity({ origin: ORIGIN, token, fetchFn, onError });
    expect(result.kind).toBe(kind);
    expect(onError).toHaveBeenCalledTimes(kind === "refused" ? 0 : 1);
  });

  it("is unavailable when the network fails", async () => {
    const onError = vi.fn();
    const fetchFn = vi.fn(async () => {
      throw new TypeError("Failed to fetch");
    });
    await expect(fetchIdentity({ origin: ORIGIN, token: "t", fetchFn, onError })).resolves.toEqual({
      kind: "unavailable",
    });
    expect(errorMessages(onError)).toEqual(["Failed to fetch"]);
  });
});
