// A small dispatch service for the model-based test: the radio's side of the protocol as the
// reference service speaks it (pairing and identity over HTTP; floor control, tune accept and
// reject, tx_begin and tx_end to the right units, emergencies, close codes and the scan
// extension over the socket), with one other unit (BOT-1) and a network that delivers each
// direction in order, one message at a time, when the test says so.
import type { FetchResponse } from "../../../src/radio/pairing";
import type { RadioSocket } from "../../../src/radio/link";
import { formatKhz } from "../../../src/radio/protocol";

export interface Channel {
  label: string;
  secure: boolean;
  /** The radio's account may use it. */
  admits: boolean;
}

export const PLAN: ReadonlyMap<number, Channel> = new Map([
  [460500, { label: "PH1 COMM", secure: false, admits: true }],
  [460125, { label: "ODNR TAC", secure: false, admits: true }],
  [461125, { label: "PH3 OSHP", secure: false, admits: true }],
  [462125, { label: "PH4 FCSO", secure: false, admits: true }],
  [463500, { label: "SWAT SEC", secure: true, admits: false }],
]);

export const AUTH_REFUSED = 4403;
export const REPLACED = 4409;

type Down =
  | { socket: SimSocket; kind: "open" }
  | { socket: SimSocket; kind: "message"; data: string | ArrayBuffer }
  | { socket: SimSocket; kind: "close"; code: number };

/** The service's side of one radio socket. */
interface Unit {
  socket: SimSocket;
  token: string;
  freq: number;
  emergency: boolean;
  scan: number[];
}

export class SimSocket implements RadioSocket {
  binaryType = "blob";
  readyState = 0;
  onopen: RadioSocket["onopen"] = null;
  onclose: RadioSocket["onclose"] = null;
  onerror: RadioSocket["onerror"] = null;
  onmessage: RadioSocket["onmessage"] = null;
  unit: Unit | null = null;
  /** When it opened and closed, on the test's clock. */
  openedAt: number | null = null;
  /** The radio got a channel on it (a "tuned" arrived): the service served this link. */
  served = false;
  closedAt: number | null = null;

  constructor(
    readonly sim: Sim,
    readonly token: string,
    readonly createdAt: number,
  ) {}

  send(data: string | ArrayBuffer | ArrayBufferView): void {
    if (this.readyState !== 1) throw new Error("send on a socket that is not open");
    const copy =
      typeof data === "string"
        ? data
        : new Uint8Array(
            ArrayBuffer.isView(data)
              ? data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength)
              : data,
          );
    this.sim.up.push({ socket: this, data: copy });
  }

  close(): void {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.closedAt = this.sim.now();
    this.sim.clientClosed(this);
  }
}

export interface BotState {
  channel: number;
  txId: number;
  seq: number;
}

export class Sim {
  mode: "up" | "down" | "busy" = "up";
  /** HTTP requests never answer (a stalled proxy). */
  httpHangs = false;
  scanOffered: boolean;
  readonly sockets: SimSocket[] = [];
  readonly up: Array<{ socket: SimSocket; data: string | Uint8Array }> = [];
  readonly down: Down[] = [];
  unit: Unit | null = null;
  /** Who talks on each channel. */
  readonly air = new Map<number, "radio" | "bot">();
  bot: BotState | null = null;
  private txCounter = 0;
  readonly validTokens = new Set<string>();
  /** Tokens the service refused by name: a refusal close code, or /api/me's error. */
  readonly refusedTokens = new Set<string>();
  private readonly codes: Array<{
    code: string;
    expiresAt: number;
    approved: boolean;
    claimed: boolean;
  }> = [];
  private tokenCounter = 0;
  /** Frames of this radio's transmissions the service relayed, and those it got off the floor. */
  framesRelayed = 0;

  constructor(
    readonly now: () => number,
    opts: { scanOffered: boolean },
  ) {
    this.scanOffered = opts.scanOffered;
  }

  // ---- the network ----

  readonly socketFactory = (url: string): RadioSocket => {
    const token = decodeURIComponent(new URL(url).searchParams.get("token") ?? "");
    const socket = new SimSocket(this, token, this.now());
    this.sockets.push(socket);
    if (this.mode === "down") {
      this.down.push({ socket, kind: "close", code: 1006 });
      return socket;
    }
    this.down.push({ socket, kind: "open" });
    if (!this.validTokens.has(token)) {
      this.refusedTokens.add(token);
      this.down.push({ socket, kind: "close", code: AUTH_REFUSED });
      return socket;
    }
    if (this.mode === "busy") {
      this.down.push({ socket, kind: "close", code: 1013 });
      return socket;
    }
    // The same device linking again takes the link over from an older socket.
    if (this.unit) this.closeUnit(this.unit, REPLACED);
    this.unit = { socket, token, freq: 0, emergency: false, scan: [] };
    socket.unit = this.unit;
    if (this.scanOffered)
      this.send(this.unit, { type: "hello", data: { extensions: ["scan"], scan_max: 8 } });
    return socket;
  };

  /** The next event on its way to the radio, delivered; false when there is none. */
  deliverDown(): Down | null {
    const event = this.down.shift();
    if (!event) return null;
    const { socket } = event;
    if (event.kind === "open") {
      if (socket.readyState !== 0) return event;
      socket.readyState = 1;
      socket.openedAt = this.now();
      socket.onopen?.({});
    } else if (event.kind === "message") {
      if (socket.readyState !== 1) return event;
      if (typeof event.data === "string" && event.data.startsWith('{"type":"tuned"'))
        socket.served = true;
      socket.onmessage?.({ data: event.data });
    } else {
      if (socket.readyState !== 3) socket.closedAt = this.now();
      socket.readyState = 3;
      socket.onclose?.({ code: event.code });
    }
    return event;
  }

  /** The next message on its way to the service, handled; false when there is none. */
  deliverUp(): boolean {
    const message = this.up.shift();
    if (!message) return false;
    const u = message.socket.unit;
    if (!u || u !== this.unit) return true;
    if (typeof message.data !== "string") {
      if (message.data[0] === 1 && this.air.get(u.freq) === "radio") this.framesRelayed++;
      return true;
    }
    this.handle(u, JSON.parse(message.data) as { type: string; data?: Record<string, unknown> });
    return true;
  }

  /** Messages to the radio still on their way on a socket. */
  pendingTo(socket: SimSocket, match: (m: Record<string, unknown>) => boolean): boolean {
    return this.down.some(
      (d) =>
        d.socket === socket &&
        d.kind === "message" &&
        typeof d.data === "string" &&
        match(JSON.parse(d.data) as Record<string, unknown>),
    );
  }

  get quiet(): boolean {
    return this.up.length === 0 && this.down.length === 0;
  }

  /** The service drops the radio's socket (a network failure, a restart, a replacement). */
  dropRadio(code: number): void {
    if (this.unit) this.closeUnit(this.unit, code);
  }

  /** The account's devices are revoked: the token is refused from now on. */
  revoke(): void {
    for (const t of this.validTokens) this.validTokens.delete(t);
    if (this.unit) {
      this.refusedTokens.add(this.unit.token);
      this.closeUnit(this.unit, AUTH_REFUSED);
    }
  }

  clientClosed(socket: SimSocket): void {
    // What it sent and had not arrived is lost with it.
    for (let i = this.up.length - 1; i >= 0; i--)
      if (this.up[i]!.socket === socket) this.up.splice(i, 1);
    if (socket.unit && socket.unit === this.unit) this.leave(socket.unit);
    socket.unit = null;
  }

  private closeUnit(u: Unit, code: number): void {
    this.leave(u);
    u.socket.unit = null;
    for (let i = this.up.length - 1; i >= 0; i--)
      if (this.up[i]!.socket === u.socket) this.up.splice(i, 1);
    this.down.push({ socket: u.socket, kind: "close", code });
  }

  private leave(u: Unit): void {
    if (this.air.get(u.freq) === "radio") this.air.delete(u.freq);
    if (this.unit === u) this.unit = null;
  }

  // ---- the radio protocol ----

  private send(u: Unit, message: unknown): void {
    this.down.push({ socket: u.socket, kind: "message", data: JSON.stringify(message) });
  }

  private monitors(u: Unit, khz: number): boolean {
    return khz !== u.freq && u.scan.includes(khz) && (PLAN.get(khz)?.admits ?? false);
  }

  private handle(u: Unit, m: { type: string; data?: Record<string, unknown> }): void {
    switch (m.type) {
      case "tune":
        this.tune(u, String(m.data?.freq ?? ""));
        return;
      case "tx_start":
        this.txStart(u);
        return;
      case "tx_stop":
        if (u.freq && this.air.get(u.freq) === "radio") this.endTx(u.freq, "stop");
        return;
      case "emergency": {
        u.emergency = m.data?.active === true;
        if (u.emergency)
          this.send(u, {
            type: "emergency_ack",
            data: { cad: true, scope: u.freq ? "channel" : "unit" },
          });
        return;
      }
      case "scan":
        this.scan(u, Array.isArray(m.data?.channels) ? (m.data.channels as unknown[]) : []);
        return;
    }
  }

  private tuned(u: Unit, khz: number): void {
    const ch = PLAN.get(khz)!;
    this.send(u, {
      type: "tuned",
      data: {
        freq: formatKhz(khz),
        freq_khz: khz,
        label: ch.label,
        secure: ch.secure,
        authorized: ch.admits,
      },
    });
  }

  private tune(u: Unit, text: string): void {
    const khz = parseFreq(text);
    if (khz === null) return this.send(u, { type: "tune_rejected", data: { reason: "BAD FREQ" } });
    if (!PLAN.has(khz))
      return this.send(u, { type: "tune_rejected", data: { reason: "NO CHANNEL" } });
    const old = u.freq;
    if (old !== khz) {
      if (this.monitors(u, khz) && this.air.get(khz) === "bot")
        this.send(u, { type: "tx_end", data: { reason: "retune", ...on(khz) } });
      if (old) {
        if (this.air.get(old) === "radio") this.endTx(old, "retune");
        else if (this.air.get(old) === "bot" && PLAN.get(old)!.admits)
          this.send(u, { type: "tx_end", data: { reason: "retune" } });
      }
      u.freq = khz;
    }
    this.tuned(u, khz);
    if (this.air.get(khz) === "bot" && PLAN.get(khz)!.admits) this.begin(u, null);
    if (old && old !== khz && this.monitors(u, old) && this.air.get(old) === "bot")
      this.begin(u, old);
  }

  private txStart(u: Unit): void {
    if (!u.freq) return this.send(u, { type: "tx_denied", data: { reason: "not_tuned" } });
    if (!PLAN.get(u.freq)!.admits)
      return this.send(u, { type: "tx_denied", data: { reason: "no_access" } });
    const talker = this.air.get(u.freq);
    if (talker === "bot") return this.send(u, { type: "tx_denied", data: { reason: "busy" } });
    this.air.set(u.freq, "radio");
    this.send(u, { type: "tx_granted" });
  }

  private scan(u: Unit, list: unknown[]): void {
    if (list.length > 8) return;
    const accepted: number[] = [];
    const refused: Array<{ freq: string; reason: string }> = [];
    for (const item of list) {
      const text = String(item);
      const khz = parseFreq(text);
      if (khz === null) refused.push({ freq: text, reason: "BAD FREQ" });
      else if (!PLAN.has(khz)) refused.push({ freq: text, reason: "NO CHANNEL" });
      else if (!PLAN.get(khz)!.admits) refused.push({ freq: text, reason: "NO ACCESS" });
      else if (!accepted.includes(khz)) accepted.push(khz);
    }
    const before = u.scan.filter((k) => this.monitors(u, k));
    for (const k of before)
      if (!accepted.includes(k) && this.air.get(k) === "bot")
        this.send(u, { type: "tx_end", data: { reason: "retune", ...on(k) } });
    u.scan = accepted;
    this.send(u, {
      type: "scan_set",
      data: {
        channels: accepted.map((k) => ({
          freq: formatKhz(k),
          freq_khz: k,
          label: PLAN.get(k)!.label,
          secure: PLAN.get(k)!.secure,
        })),
        refused,
      },
    });
    for (const k of accepted)
      if (!before.includes(k) && this.monitors(u, k) && this.air.get(k) === "bot") this.begin(u, k);
  }

  private begin(u: Unit, monitored: number | null): void {
    const data = { callsign: "BOT-1", emergency: false, ...(monitored ? on(monitored) : {}) };
    this.send(u, { type: "tx_begin", data });
  }

  /** Ends the transmission on a channel; everyone who heard it, the talker too, gets tx_end. */
  private endTx(khz: number, reason: string): void {
    const talker = this.air.get(khz);
    this.air.delete(khz);
    if (talker === "bot") this.bot = null;
    const u = this.unit;
    if (!u) return;
    if (u.freq === khz && (talker === "radio" || PLAN.get(khz)!.admits))
      this.send(u, { type: "tx_end", data: { reason } });
    else if (talker === "bot" && this.monitors(u, khz))
      this.send(u, { type: "tx_end", data: { reason, ...on(khz) } });
  }

  // ---- the other unit ----

  botKeys(khz: number): void {
    if (this.bot || this.air.has(khz)) return;
    this.air.set(khz, "bot");
    this.bot = { channel: khz, txId: ++this.txCounter, seq: 0 };
    const u = this.unit;
    if (!u) return;
    if (u.freq === khz && PLAN.get(khz)!.admits) this.begin(u, null);
    else if (this.monitors(u, khz)) this.begin(u, khz);
  }

  botTalks(frames: number): void {
    const bot = this.bot;
    if (!bot) return;
    for (let i = 0; i < frames; i++) {
      const seq = bot.seq++;
      const u = this.unit;
      if (!u) continue;
      const payload = [bot.txId >> 8, bot.txId & 255, seq >> 8, seq & 255];
      if (u.freq === bot.channel && PLAN.get(bot.channel)!.admits)
        this.frame(u, [1, ...u32(seq), ...payload]);
      else if (this.monitors(u, bot.channel))
        this.frame(u, [2, ...u32(bot.channel), ...u32(seq), ...payload]);
    }
  }

  botUnkeys(): void {
    if (this.bot) this.endTx(this.bot.channel, "stop");
  }

  /** The service's transmit time-out ends the radio's transmission. */
  timesOut(): void {
    const u = this.unit;
    if (u && u.freq && this.air.get(u.freq) === "radio") this.endTx(u.freq, "timeout");
  }

  private frame(u: Unit, bytes: number[]): void {
    this.down.push({ socket: u.socket, kind: "message", data: new Uint8Array(bytes).buffer });
  }

  // ---- HTTP: pairing and identity ----

  /** Approves the n-th code given out that is still pending, as a user in the browser would. */
  approve(n: number): void {
    const open = this.codes.filter((c) => !c.claimed && c.expiresAt > this.now());
    const code = open[n % Math.max(1, open.length)];
    if (code) code.approved = true;
  }

  /** A code the user approved that no radio has claimed while it was valid. */
  get approvedUnclaimed(): boolean {
    return this.codes.some((c) => c.approved && !c.claimed && c.expiresAt > this.now());
  }

  readonly fetch = (url: string, init?: RequestInit): Promise<FetchResponse> => {
    if (this.httpHangs) return new Promise(() => {});
    if (this.mode === "down") return Promise.reject(new TypeError("Failed to fetch"));
    const reply = (status: number, body: unknown): Promise<FetchResponse> =>
      Promise.resolve({ status, json: async () => body } as FetchResponse);
    const { pathname, searchParams } = new URL(url);
    if (pathname === "/api/me") {
      const auth = (init?.headers as Record<string, string> | undefined)?.Authorization ?? "";
      const token = auth.replace(/^Bearer /, "");
      if (!token) return reply(401, {});
      if (this.validTokens.has(token)) return reply(200, { callsign: "UNIT-7", username: "demo" });
      this.refusedTokens.add(token);
      return reply(401, { error: "revoked_device" });
    }
    if (pathname === "/api/radio/pair/start") {
      const code = `CODE-${String(this.codes.length).padStart(4, "0")}`;
      this.codes.push({ code, expiresAt: this.now() + 300_000, approved: false, claimed: false });
      return reply(200, { code, expires_in: 300 });
    }
    if (pathname === "/api/radio/pair/poll") {
      const code = this.codes.find((c) => c.code === searchParams.get("code"));
      if (!code || code.claimed || code.expiresAt <= this.now()) return reply(404, {});
      if (!code.approved) return reply(200, { status: "pending" });
      code.claimed = true;
      const token = `tok-${++this.tokenCounter}`;
      this.validTokens.add(token);
      return reply(200, { status: "claimed", token });
    }
    return reply(404, {});
  };
}

function on(khz: number) {
  return { freq: formatKhz(khz), freq_khz: khz };
}

function u32(n: number): number[] {
  return [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
}

/** Six kilohertz digits ("460500") or the service's own text ("460.500"). */
export function parseFreq(text: string): number | null {
  if (/^[1-9][0-9]{5}$/.test(text)) return Number(text);
  if (/^[1-9][0-9]{2}\.[0-9]{3}$/.test(text)) return Number(text.replace(".", ""));
  return null;
}
