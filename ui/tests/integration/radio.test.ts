// The link client and pairing against the real reference service on loopback.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import WebSocket from "ws";
import { PairingSession } from "../../src/radio/pairing";
import { radioSocketUrl } from "../../src/radio/endpoints";
import { RadioLink, type RadioLinkEvents, type RadioSocket } from "../../src/radio/link";
import { TOKEN_STORAGE_KEY, type KeyValueStorage } from "../../src/radio/tokenStorage";
import { startDispatch, type DispatchService } from "../support/dispatch";

let service: DispatchService;
const links: RadioLink[] = [];

beforeAll(async () => {
  service = await startDispatch();
  await service.addAccount("alice", "alice-password-1", "UNIT-1");
  await service.addAccount("bob", "bob-password-2", "UNIT-2");
  await service.addAccount("carol", "carol-password-3", "UNIT-3");
}, 60_000);

afterAll(async () => {
  await service?.dispose();
});

afterEach(() => {
  for (const link of links.splice(0)) link.close();
});

function memoryStorage() {
  const data = new Map<string, string>();
  const storage: KeyValueStorage = {
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  };
  return { storage, data };
}

/**
 * Pairs a device for the account, approving the code through the operator CLI. Gives up after
 * `timeoutMs` with everything that was seen, so a failure says why instead of timing out blind.
 */
async function pair(username: string, storage = memoryStorage().storage, timeoutMs = 20_000) {
  const codes: string[] = [];
  const approvals: Array<Promise<unknown>> = [];
  const errors: unknown[] = [];
  const session = new PairingSession({
    origin: service.origin,
    storage,
    // The service refuses polls faster than one a second per code; stay well clear of that.
    pollIntervalMs: 1500,
    onCode: (code) => {
      codes.push(code);
      const approval = service.approve(code, username);
      approval.catch((error: unknown) => errors.push(error));
      approvals.push(approval);
    },
    onError: (error) => errors.push(error),
  });
  const timer = setTimeout(() => session.cancel(), timeoutMs);
  try {
    const token = await session.start();
    await Promise.all(approvals);
    return { token, codes, errors, session };
  } catch (error) {
    throw new Error(
      `pairing ${username} failed: ${String(error)}; codes ${JSON.stringify(codes)}; ` +
        `errors ${errors.map(String).join(" | ")}\nservice log:\n${service.log().slice(-2000)}`,
    );
  } finally {
    clearTimeout(timer);
  }
}

type Recorded = [string, ...unknown[]];

/** A link over the `ws` package (Node has no WebSocket), recording every event. */
function openLink(token: string) {
  const events: Recorded[] = [];
  const sockets: WebSocket[] = [];
  const scanOffers: number[] = [];
  const on =
    (name: string) =>
    (...args: unknown[]) =>
      events.push([name, ...args]);
  const handlers: Required<RadioLinkEvents> = {
    onConnectionChange: on("state"),
    onTuned: on("tuned"),
    onTuneRejected: on("tuneRejected"),
    onTxGranted: on("txGranted"),
    onTxDenied: on("txDenied"),
    onTxBegin: on("txBegin"),
    onTxEnd: on("txEnd"),
    onEmergencyAck: on("emergencyAck"),
    // The payload is a view into the received buffer: copy it to keep it.
    onAudio: (seq, opus) => events.push(["audio", seq, [...opus]]),
    onAuthFailure: on("authFailure"),
    onHandshakeFailures: on("handshakeFailures"),
    onReplaced: on("replaced"),
    // The service's offer of scanning is kept apart: these cases read the base protocol.
    onScanOffered: () => scanOffers.push(Date.now()),
    onScanSet: on("scanSet"),
    onScanAudio: (freqKhz, seq, opus) => events.push(["scanAudio", freqKhz, seq, [...opus]]),
  };
  const link = new RadioLink(radioSocketUrl(token, service.origin), handlers, {
    socketFactory: (url) => {
      const socket = new WebSocket(url);
      sockets.push(socket);
      return socket as unknown as RadioSocket;
    },
  });
  links.push(link);
  const named = (name: string) => events.filter((e) => e[0] === name);
  const states = () => named("state").map((e) => e[1]);
  return { link, events, sockets, named, states, scanOffers };
}

const waitFor = <T>(check: () => T, timeout = 5000) => vi.waitFor(check, { timeout, interval: 20 });

describe("pairing with the reference service", () => {
  it("gets a code, is approved, and yields and stores the device token", async () => {
    const { storage, data } = memoryStorage();
    const { token, codes, errors, session } = await pair("alice", storage);
    expect(codes).toHaveLength(1);
    expect(codes[0]).toMatch(/^[A-Z0-9]{4}-[A-Z0-9]{4}$/);
    expect(token).not.toBe("");
    expect(data.get(TOKEN_STORAGE_KEY)).toBe(token);
    expect(session.code).toBeNull();
    expect(errors).toEqual([]);
  }, 20_000);
});

describe("the radio link with the reference service", () => {
  let alice: string;
  let bob: string;

  beforeAll(async () => {
    [alice, bob] = (await Promise.all([pair("alice"), pair("bob")])).map((p) => p.token) as [
      string,
      string,
    ];
  }, 30_000);

  async function tunedLink(token: string) {
    const probe = openLink(token);
    probe.link.connect();
    probe.link.tune("460500");
    await waitFor(() => expect(probe.named("tuned")).toHaveLength(1));
    return probe;
  }

  it("tunes, takes the floor and relays the talker's frames to another unit", async () => {
    const a = await tunedLink(alice);
    expect(a.states()).toEqual(["connecting", "open"]);
    const channel = a.named("tuned")[0]![1] as Record<string, unknown>;
    expect(channel).toMatchObject({ freq_khz: 460500, label: "PH1 COMM", secure: false });
    expect(typeof channel.freq).toBe("string");
    expect(a.link.tunedTo).toBe(channel.freq);

    const b = await tunedLink(bob);
    a.link.txStart();
    await waitFor(() => expect(a.named("txGranted")).toHaveLength(1));
    await waitFor(() =>
      expect(b.named("txBegin")).toEqual([["txBegin", { callsign: "UNIT-1", emergency: false }]]),
    );

    const packets = [
      [0xf8, 0xff, 0xfe],
      [0xf8, 0x01, 0x02, 0x03],
      [0x78, 0x00],
    ];
    packets.forEach((p, seq) => expect(a.link.sendAudio(seq, new Uint8Array(p))).toBe(true));
    await waitFor(() => expect(b.named("audio")).toHaveLength(3));
    expect(b.named("audio")).toEqual(packets.map((p, seq) => ["audio", seq, p]));

    a.link.txStop();
    await waitFor(() => expect(b.named("txEnd")).toHaveLength(1));
    await waitFor(() => expect(a.named("txEnd")).toHaveLength(1));
    // Never back to the sender.
    expect(a.named("audio")).toEqual([]);

    // The floor is free again for the other unit.
    b.link.txStart();
    await waitFor(() => expect(b.named("txGranted")).toHaveLength(1));
    b.link.txStop();
  }, 20_000);

  it("denies the floor to a second talker while the first one holds it", async () => {
    const a = await tunedLink(alice);
    const b = await tunedLink(bob);
    a.link.txStart();
    await waitFor(() => expect(a.named("txGranted")).toHaveLength(1));
    b.link.txStart();
    await waitFor(() => expect(b.named("txDenied")).toEqual([["txDenied", "busy"]]));
    a.link.txStop();
  }, 20_000);

  it("monitors a listed channel once the service offers scanning, the channel named on each event", async () => {
    const a = await tunedLink(alice);
    const b = openLink(bob);
    // Asked for before the link is up: it goes out only after the service's hello.
    b.link.setScan(["460500", "463500"]);
    b.link.connect();
    b.link.tune("461125");
    await waitFor(() => expect(b.named("scanSet")).toHaveLength(1));
    expect(b.scanOffers).toHaveLength(1);
    expect(b.named("scanSet")[0]).toEqual([
      "scanSet",
      [{ freq: "460.500", freq_khz: 460500, label: "PH1 COMM", secure: false }],
      [{ freq: "463500", reason: "NO ACCESS" }],
    ]);

    a.link.txStart();
    await waitFor(() =>
      expect(b.named("txBegin")).toEqual([
        ["txBegin", { callsign: "UNIT-1", emergency: false, freqKhz: 460500 }],
      ]),
    );
    expect(a.link.sendAudio(0, new Uint8Array([0xf8, 1, 2]))).toBe(true);
    await waitFor(() =>
      expect(b.named("scanAudio")).toEqual([["scanAudio", 460500, 0, [0xf8, 1, 2]]]),
    );
    a.link.txStop();
    await waitFor(() => expect(b.named("txEnd")).toEqual([["txEnd", "stop", 460500]]));
    expect(b.named("audio")).toEqual([]);
  }, 20_000);

  it("gets every other answer of the service in the shapes the link passes on", async () => {
    const a = await tunedLink(alice);
    const b = await tunedLink(bob);
    a.link.tune("999999");
    await waitFor(() => expect(a.named("tuneRejected")).toHaveLength(1));
    expect(typeof a.named("tuneRejected")[0]![1]).toBe("string");
    // A rejected tune leaves the link wanting that channel; go back to the real one.
    a.link.tune("460500");
    await waitFor(() => expect(a.named("tuned")).toHaveLength(2));

    a.link.setEmergency(true);
    await waitFor(() => expect(a.named("emergencyAck")).toHaveLength(1));
    expect(a.named("emergencyAck")[0]![1]).toBe(true);
    a.link.txStart();
    await waitFor(() =>
      expect(b.named("txBegin")).toEqual([["txBegin", { callsign: "UNIT-1", emergency: true }]]),
    );
    a.link.txStop();
    a.link.setEmergency(false);
    await waitFor(() => expect(b.named("txEnd")).toHaveLength(1));
    expect(a.named("authFailure")).toEqual([]);
  }, 20_000);

  it("reconnects with back-off when the service restarts and re-tunes by itself", async () => {
    const a = await tunedLink(alice);
    const lastFreq = a.link.tunedTo;
    await service.restart();
    await waitFor(() => expect(a.named("tuned")).toHaveLength(2), 15_000);
    // Dropped, retried, open again; the link re-sent the tuned text itself.
    expect(a.states().slice(0, 3)).toEqual(["connecting", "open", "closed"]);
    expect(a.states().at(-1)).toBe("open");
    expect(a.named("tuned")[1]![1]).toMatchObject({ freq_khz: 460500 });
    expect(a.link.tunedTo).toBe(lastFreq);
    expect(a.named("authFailure")).toEqual([]);
    expect(a.sockets.length).toBeGreaterThanOrEqual(2);
  }, 30_000);

  it("ends in one auth failure when the account's tokens are revoked", async () => {
    const { token } = await pair("carol");
    const c = await tunedLink(token);
    await service.revoke("carol");
    await waitFor(() => expect(c.named("authFailure")).toHaveLength(1), 5000);
    const socketsAfter = c.sockets.length;
    await new Promise((r) => setTimeout(r, 1500));
    expect(c.named("authFailure")).toHaveLength(1);
    expect(c.sockets.length).toBe(socketsAfter);
    expect(c.link.connectionState).toBe("closed");
  }, 20_000);

  it("gives up at once on a token the service does not know", async () => {
    const x = openLink("not-a-real-token");
    x.link.connect();
    await waitFor(() => expect(x.named("authFailure")).toHaveLength(1));
    expect(x.sockets).toHaveLength(1);
  }, 10_000);
});
