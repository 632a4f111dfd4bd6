// Device pairing: ask the service for a short code, let the signed-in user approve it in the
// browser, and poll until the service hands out this device's token. Request failures are
// reported through onError and never end the session; only cancellation (and, when asked for,
// an expired code) does.
import { buildApprovalUrl, serviceOrigin, serviceUrl } from "./endpoints";
import { writeDeviceToken, type KeyValueStorage } from "./tokenStorage";

export const DEFAULT_CODE_TTL_SECONDS = 300;
export const DEFAULT_POLL_INTERVAL_MS = 2000;
/** Longest wait for any pairing request; one that never answers must not stall pairing. */
export const DEFAULT_REQUEST_TIMEOUT_MS = 10_000;

/** The part of a fetch response pairing reads. */
export interface FetchResponse {
  status: number;
  json(): Promise<unknown>;
}
export type FetchFn = (url: string, init: RequestInit) => Promise<FetchResponse>;
export type TimerHandle = unknown;

export interface PairingOptions {
  origin: string;
  fetchFn: FetchFn;
  pollIntervalMs: number;
  now: () => number;
  setTimeoutFn: (fn: () => void, ms: number) => TimerHandle;
  clearTimeoutFn: (handle: TimerHandle) => void;
  /** Where the token is written on success; null: not stored; undefined: the default storage. */
  storage: KeyValueStorage | null | undefined;
  renewOnExpiry: boolean;
  /** A request still unanswered after this long fails (and is retried like any failure). */
  requestTimeoutMs: number;
  onCode?: (code: string, approvalUrl: string) => void;
  onError?: (error: unknown) => void;
}

export class PairingCancelledError extends Error {
  override readonly name = "PairingCancelledError";
  constructor() {
    super("pairing cancelled");
  }
}

export class PairingExpiredError extends Error {
  override readonly name = "PairingExpiredError";
  constructor() {
    super("pairing code expired");
  }
}

type PollResult =
  { kind: "pending" | "unavailable" | "expired" } | { kind: "token"; token: string };

const isOk = (status: number) => status >= 200 && status < 300;

// No cookies or other credentials: the code alone identifies the request.
const pairingInit = (method: "GET" | "POST"): RequestInit => ({
  method,
  credentials: "omit",
  cache: "no-store",
  headers: { Accept: "application/json" },
});

function defaultFetch(url: string, init: RequestInit): Promise<FetchResponse> {
  return globalThis.fetch(url, init);
}

export class PairingSession {
  readonly origin: string;
  private readonly opts: PairingOptions;
  private cancelled = false;
  private running = false;
  private wake: (() => void) | null = null;
  private sleepHandle: TimerHandle | null = null;
  private currentCode: string | null = null;
  /** Ends the request under way at once (cancel). */
  private endRequest: (() => void) | null = null;

  constructor(options: Partial<PairingOptions> = {}) {
    this.origin = options.origin ?? serviceOrigin();
    this.opts = {
      origin: this.origin,
      fetchFn: options.fetchFn ?? defaultFetch,
      pollIntervalMs: options.pollIntervalMs ?? DEFAULT_POLL_INTERVAL_MS,
      now: options.now ?? (() => Date.now()),
      setTimeoutFn: options.setTimeoutFn ?? ((fn, ms) => setTimeout(fn, ms)),
      clearTimeoutFn:
        options.clearTimeoutFn ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>)),
      storage: options.storage,
      renewOnExpiry: options.renewOnExpiry ?? true,
      requestTimeoutMs: options.requestTimeoutMs ?? DEFAULT_REQUEST_TIMEOUT_MS,
      onCode: options.onCode,
      onError: options.onError,
    };
  }

  /** The code being shown to the user, or null. */
  get code(): string | null {
    return this.currentCode;
  }

  get approvalUrl(): string | null {
    return this.currentCode === null ? null : buildApprovalUrl(this.origin, this.currentCode);
  }

  get isCancelled(): boolean {
    return this.cancelled;
  }

  /** Runs pairing to its end and yields the device token (already stored). */
  async start(): Promise<string> {
    if (this.running) throw new Error("pairing already started");
    this.running = true;
    try {
      return await this.run();
    } finally {
      this.running = false;
    }
  }

  /** Ends the session: a sleep or a request in progress ends at once, and nothing is left. */
  cancel(): void {
    this.cancelled = true;
    this.endRequest?.();
    this.wakeNow();
  }

  /**
   * The user asks for another try while no code could be had: a sleep before the next code
   * request ends at once. A code being polled keeps its own pace.
   */
  retryNow(): void {
    if (this.currentCode === null) this.wakeNow();
  }

  private wakeNow(): void {
    if (this.sleepHandle !== null) {
      this.opts.clearTimeoutFn(this.sleepHandle);
      this.sleepHandle = null;
    }
    const wake = this.wake;
    this.wake = null;
    wake?.();
  }

  private async run(): Promise<string> {
    for (;;) {
      this.checkCancelled();
      const issued = await this.requestCode();
      if (!issued) {
        await this.sleep(this.opts.pollIntervalMs);
        continue;
      }
      this.currentCode = issued.code;
      this.report(() =>
        this.opts.onCode?.(issued.code, buildApprovalUrl(this.origin, issued.code)),
      );
      const deadline = this.opts.now() + issued.expiresIn * 1000;
      while (this.opts.now() < deadline) {
        await this.sleep(this.opts.pollIntervalMs);
        this.checkCancelled();
        const result = await this.poll(issued.code);
        if (result.kind === "expired") break;
        if (result.kind === "token") {
          writeDeviceToken(result.token, this.opts.storage);
          this.currentCode = null;
          return result.token;
        }
      }
      this.currentCode = null;
      this.checkCancelled();
      if (!this.opts.renewOnExpiry) throw new PairingExpiredError();
    }
  }

  private checkCancelled(): void {
    if (this.cancelled) throw new PairingCancelledError();
  }

  private sleep(ms: number): Promise<void> {
    if (this.cancelled) return Promise.resolve();
    return new Promise((resolve) => {
      const done = () => {
        this.wake = null;
        this.sleepHandle = null;
        resolve();
      };
      this.wake = done;
      this.sleepHandle = this.opts.setTimeoutFn(done, ms);
    });
  }

  // Caller-supplied callbacks must not break the loop.
  private report(call: () => void): void {
    try {
      call();
    } catch {
      // ignored
    }
  }

  private fail(error: unknown): void {
    if (this.cancelled) return;
    this.report(() => this.opts.onError?.(error));
  }

  /** The request, failed with "{what} timed out after {ms} ms" when it takes too long. */
  private request(what: string, url: string, init: RequestInit): Promise<FetchResponse> {
    const ms = this.opts.requestTimeoutMs;
    const abort = typeof AbortController === "function" ? new AbortController() : null;
    return new Promise<FetchResponse>((resolve, reject) => {
      let settled = false;
      const settle = (error: unknown, response?: FetchResponse) => {
        if (settled) return;
        settled = true;
        this.opts.clearTimeoutFn(timer);
        this.endRequest = null;
        if (error === null) resolve(response as FetchResponse);
        else {
          abort?.abort();
          reject(error);
        }
      };
      const timer = this.opts.setTimeoutFn(
        () => settle(new Error(`${what} timed out after ${ms} ms`)),
        ms,
      );
      this.endRequest = () => settle(new PairingCancelledError());
      this.opts.fetchFn(url, abort ? { ...init, signal: abort.signal } : init).then(
        (response) => settle(null, response),
        (error: unknown) => settle(error ?? new Error(`${what} failed`)),
      );
    });
  }

  private async requestCode(): Promise<{ code: string; expiresIn: number } | null> {
    try {
      const response = await this.request(
        "pair/start",
        serviceUrl("/api/radio/pair/start", this.origin),
        pairingInit("POST"),
      );
      if (!isOk(response.status)) throw new Error(`pair/start returned ${response.status}`);
      const body = await response.json();
      const raw =
        typeof body === "object" && body !== null ? (body as Record<string, unknown>) : null;
      const code = typeof raw?.code === "string" ? raw.code.trim() : "";
      if (code === "") throw new Error("pair/start returned no code");
      const expiresIn =
        typeof raw?.expires_in === "number" && raw.expires_in > 0
          ? raw.expires_in
          : DEFAULT_CODE_TTL_SECONDS;
      return { code, expiresIn };
    } catch (error) {
      this.fail(error);
      return null;
    }
  }

  private async poll(code: string): Promise<PollResult> {
    try {
      const response = await this.request(
        "pair/poll",
        serviceUrl(`/api/radio/pair/poll?code=${encodeURIComponent(code)}`, this.origin),
        pairingInit("GET"),
      );
      if (response.status === 404) return { kind: "expired" };
      if (!isOk(response.status)) throw new Error(`pair/poll returned ${response.status}`);
      const body = await response.json();
      if (body === null) throw new Error("pair/poll returned null");
      if (typeof body === "object") {
        const { status, token } = body as Record<string, unknown>;
        if (status === "claimed" && typeof token === "string" && token !== "") {
          return { kind: "token", token };
        }
      }
      return { kind: "pending" };
    } catch (error) {
      this.fail(error);
      return { kind: "unavailable" };
    }
  }
}

/** The user as the service knows them: the signed-in user, or the account of the device token. */
export interface Identity {
  callsign?: string;
  username?: string;
}

/** What the identity request found out: who this is, that the service refused the token, or nothing. */
export type IdentityResult =
  { kind: "identity"; identity: Identity } | { kind: "refused" } | { kind: "unavailable" };

// The service's own words for a device token it will not take; any other failure (a service
// that is down, or one that does not know device tokens here) proves nothing about the token.
const REFUSED_TOKEN_ERRORS = new Set(["unknown_device", "revoked_device"]);

/**
 * Asks the service who this radio speaks for. The request carries the browser's credentials and,
 * once paired, the device token, so it answers in a browser and in the host alike. Failures go to
 * onError; only the service's explicit refusal of the token yields "refused".
 */
export async function fetchIdentity(
  options: {
    origin?: string;
    /** The identity endpoint; by default `/api/me` of the origin. */
    url?: string;
    token?: string | null;
    fetchFn?: FetchFn;
    onError?: (error: unknown) => void;
  } = {},
): Promise<IdentityResult> {
  const url = options.url ?? serviceUrl("/api/me", options.origin ?? serviceOrigin());
  const fetchFn = options.fetchFn ?? defaultFetch;
  const headers: Record<string, string> = { Accept: "application/json" };
  if (options.token) headers.Authorization = `Bearer ${options.token}`;
  try {
    const response = await fetchFn(url, {
      method: "GET",
      credentials: "include",
      cache: "no-store",
      headers,
    });
    if (!isOk(response.status)) {
      if (options.token && (response.status === 401 || response.status === 403)) {
        const body = await response.json().catch(() => null);
        const error =
          typeof body === "object" && body !== null
            ? (body as Record<string, unknown>).error
            : null;
        if (typeof error === "string" && REFUSED_TOKEN_ERRORS.has(error))
          return { kind: "refused" };
      }
      throw new Error(`me returned ${response.status}`);
    }
    const body = await response.json();
    const identity: Identity = {};
    if (typeof body === "object" && body !== null) {
      const { callsign, username } = body as Record<string, unknown>;
      if (typeof callsign === "string") identity.callsign = callsign;
      if (typeof username === "string") identity.username = username;
    }
    return { kind: "identity", identity };
  } catch (error) {
    try {
      options.onError?.(error);
    } catch {
      // ignored
    }
    return { kind: "unavailable" };
  }
}
