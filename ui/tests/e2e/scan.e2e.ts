// Scanning in Chromium against the real reference service. The listening radio is the real UI;
// the talkers, and a radio of the base protocol that never scans, are plain sockets from here,
// so each transmission starts and ends exactly when a case needs it.
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import WebSocket from "ws";
import { launchChromium } from "./support/browser";
import { pairedRadio, tapOf, waitForLcd, type Lcd } from "./support/radioPage";
import { serveStatic, type StaticSite } from "./support/serve";
import { startDispatch, type DispatchService } from "../support/dispatch";

// A valid Opus packet (20 ms of silence), so the listener's player decodes what it is sent.
const OPUS_SILENCE = [0xf8, 0xff, 0xfe];
const SCAN_KEY = "orvane.scan";

interface Service {
  service: DispatchService;
  site: StaticSite;
  pageOrigin: string;
}

let browser: Browser;
const contexts: BrowserContext[] = [];
const sockets: WebSocket[] = [];
const services: Service[] = [];

async function serviceWith(args: string[] = []): Promise<Service> {
  const service = await startDispatch(args);
  const site = await serveStatic({ serviceOrigin: service.origin });
  const s = { service, site, pageOrigin: `http://radio.test:${site.port}` };
  services.push(s);
  return s;
}

let scanning: Service;
let plain: Service;

beforeAll(async () => {
  scanning = await serviceWith();
  plain = await serviceWith(["--no-scan"]);
  const origins = services.map((s) => s.pageOrigin).join(",");
  browser = await launchChromium({
    args: [
      "--host-resolver-rules=MAP radio.test 127.0.0.1",
      `--unsafely-treat-insecure-origin-as-secure=${origins}`,
    ],
  });
});

afterAll(async () => {
  for (const w of sockets) w.terminate();
  for (const c of contexts) await c.close().catch(() => {});
  await browser?.close();
  for (const s of services) {
    await s.site.close();
    await s.service.dispose();
  }
});

/** A new account's unit on a plain socket. */
async function unit(svc: DispatchService, username: string, callsign: string, freq: string) {
  await svc.addAccount(username, "correct horse", callsign);
  return unitAs(svc, username, freq);
}

/** A unit on a plain socket: paired by the operator, tuned, and recording what it receives. */
async function unitAs(svc: DispatchService, username: string, freq: string) {
  const start = (await (
    await fetch(`${svc.origin}/api/radio/pair/start`, { method: "POST" })
  ).json()) as { code: string };
  await svc.approve(start.code, username);
  const poll = (await (
    await fetch(`${svc.origin}/api/radio/pair/poll?code=${start.code}`)
  ).json()) as { token: string };
  const ws = new WebSocket(`${svc.origin.replace(/^http/, "ws")}/radio/ws?token=${poll.token}`);
  sockets.push(ws);
  const texts: Record<string, unknown>[] = [];
  const frames: number[][] = [];
  ws.on("message", (data, binary) => {
    if (binary) frames.push([...(data as Buffer)]);
    else texts.push(JSON.parse(String(data)) as Record<string, unknown>);
  });
  await new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  const send = (m: unknown) => ws.send(JSON.stringify(m));
  const of = (type: string) => texts.filter((t) => t.type === type);
  send({ type: "tune", data: { freq } });
  await expect.poll(() => of("tuned").length).toBe(1);
  return {
    texts,
    frames,
    of,
    /** Takes the floor and speaks `frames` frames of 20 ms. */
    async talk(count = 25) {
      send({ type: "tx_start", data: { emergency: false } });
      await expect.poll(() => of("tx_granted").length).toBeGreaterThan(0);
      for (let seq = 0; seq < count; seq++) {
        const frame = Buffer.from([1, 0, 0, 0, seq, ...OPUS_SILENCE]);
        ws.send(frame);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    stop: () => send({ type: "tx_stop" }),
  };
}

const scanSettings = (priority: string | null, list = ["461125", "462125", "463500"]) =>
  JSON.stringify({
    enabled: true,
    list: list.map((freq) => ({ freq, label: freq })),
    priority,
    talkback: false,
    placements: {},
  });

async function listener(s: Service, username: string, settings: string | null): Promise<Page> {
  await s.service.addAccount(username, "battery staple", username.toUpperCase());
  return pairedRadio(
    browser,
    `${s.pageOrigin}/index.html`,
    s.service,
    username,
    contexts,
    settings ? { [SCAN_KEY]: settings } : {},
  );
}

const until = (page: Page, s: Service, what: string, want: (l: Lcd) => boolean) =>
  waitForLcd(page, what, want, { ms: 10_000, service: s.service });

describe("a scanning radio against the reference service", () => {
  let s: Service;
  beforeAll(() => {
    s = scanning;
  });

  it("hears two talkers on two listed channels one after the other, the LCD following", async () => {
    const page = await listener(s, "lena", scanSettings(null));
    const bravo = await unit(s.service, "bravo", "BRAVO-2", "461125");
    const charlie = await unit(s.service, "charlie", "CHARLIE-3", "462125");
    await expect.poll(async () => (await tapOf(page)).sentTypes).toContain("scan");

    const talking = bravo.talk();
    const first = await until(page, s, "BRAVO-2 heard", (l) => l.sub === "BRAVO-2");
    expect([first.tag, first.main, first.foot]).toEqual(["PH3 OSHP", "RX", "SCAN 461.125"]);
    await talking;
    bravo.stop();
    await until(page, s, "back to idle", (l) => l.main === "460.500");

    const next = charlie.talk();
    const second = await until(page, s, "CHARLIE-3 heard", (l) => l.sub === "CHARLIE-3");
    expect([second.tag, second.foot]).toEqual(["PH4 FCSO", "SCAN 462.125"]);
    await next;
    charlie.stop();
    await until(page, s, "idle again", (l) => l.main === "460.500");

    const tap = await tapOf(page);
    expect(tap.scanBegins.map((b) => [b.callsign, b.freqKhz])).toEqual([
      ["BRAVO-2", 461125],
      ["CHARLIE-3", 462125],
    ]);
    expect(tap.scanRx.filter((k) => k === 461125).length).toBeGreaterThan(20);
    // What was heard was played: the player scheduled the decoded frames.
    expect(tap.scheduled.length).toBeGreaterThan(20);
  });

  it("lets the priority channel pre-empt a listed one", async () => {
    const page = await listener(s, "pia", scanSettings("462125"));
    const delta = await unit(s.service, "delta", "DELTA-4", "461125");
    const echo = await unit(s.service, "echo", "ECHO-5", "462125");
    await expect.poll(async () => (await tapOf(page)).sentTypes).toContain("scan");
    const long = delta.talk(150);
    await until(page, s, "DELTA-4 heard", (l) => l.sub === "DELTA-4");
    const priority = echo.talk(25);
    const taken = await until(page, s, "priority took over", (l) => l.sub === "ECHO-5");
    expect(taken.tag).toBe("PH4 FCSO");
    await priority;
    echo.stop();
    // The listed channel still talking is heard again once the priority one ends.
    await until(page, s, "DELTA-4 again", (l) => l.sub === "DELTA-4");
    await long;
    delta.stop();
  });

  it("never monitors a secure channel without access", async () => {
    const page = await listener(s, "sam", scanSettings(null, ["463500"]));
    // The built-in plan admits only the account `demo` on SWAT SEC.
    const swat = await unit(s.service, "demo", "UNIT-7", "463500");
    await expect.poll(async () => (await tapOf(page)).sentTypes).toContain("scan");
    await swat.talk(25);
    swat.stop();
    const tap = await tapOf(page);
    expect(tap.scanBegins).toEqual([]);
    expect(tap.scanRx).toEqual([]);
    expect((await waitForLcd(page, "idle", () => true)).main).toBe("460.500");
  });

  it("leaves a radio of the base protocol on a monitored channel hearing exactly what it heard before", async () => {
    const page = await listener(s, "max", scanSettings(null, ["461125"]));
    await expect.poll(async () => (await tapOf(page)).sentTypes).toContain("scan");
    const talker = await unit(s.service, "fox", "FOX-6", "461125");
    const old = await unit(s.service, "golf", "GOLF-7", "461125");
    await talker.talk(10);
    talker.stop();
    await expect.poll(() => old.of("tx_end").length).toBe(1);
    await until(page, s, "heard", () => true);
    expect(old.of("tx_begin").map((m) => m.data)).toEqual([
      { callsign: "FOX-6", emergency: false },
    ]);
    expect(old.of("tx_end").map((m) => m.data)).toEqual([{ reason: "stop" }]);
    expect(old.frames).toEqual(
      Array.from({ length: 10 }, (_, seq) => [1, 0, 0, 0, seq, ...OPUS_SILENCE]),
    );
    expect((await tapOf(page)).scanRx.length).toBe(10);
  });
});

describe("scan against a service that does not offer it", () => {
  it("sends no scan list and hears its own channel as before", async () => {
    const s = plain;
    const page = await listener(s, "nora", scanSettings("462125"));
    const home = await unit(s.service, "hotel", "HOTEL-8", "460500");
    const listed = await unit(s.service, "india", "INDIA-9", "462125");
    await listed.talk(10);
    listed.stop();
    const talking = home.talk(25);
    const rx = await until(page, s, "home RX", (l) => l.main === "RX");
    expect([rx.tag, rx.sub, rx.foot]).toEqual(["PH1 COMM", "HOTEL-8", "460.500"]);
    await talking;
    home.stop();
    await until(page, s, "idle", (l) => l.main === "460.500");
    const tap = await tapOf(page);
    expect(tap.sentTypes).not.toContain("scan");
    expect(tap.scanBegins).toEqual([]);
    expect(tap.begins.map((b) => b.callsign)).toEqual(["HOTEL-8"]);
  });
});
