// The radio through ordinary faults, in Chromium against the reference service on loopback: the
// service gone for a minute, killed and restarted again and again while units talk and listen, a
// talker whose connection breaks mid-transmission (the service left holding a dead socket), and
// a listener that retunes mid-transmission.
import { mkdtempSync, rmSync } from "node:fs";
import { createServer, Socket, type Server } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium } from "./support/browser";
import { serveStatic, type StaticSite } from "./support/serve";
import { writeSpeechWav } from "./support/speech";
import { isPairingCode, pairedRadio, tapOf, waitForLcd, type Lcd } from "./support/radioPage";
import { startDispatch, type DispatchService } from "../support/dispatch";
import { TOKEN_STORAGE_KEY } from "../../src/radio/tokenStorage";

/**
 * A TCP relay in front of the service, so a test can break a radio's connection on the radio's
 * side only: the radio sees its socket close, while the service keeps a connection that is
 * silent, as after a network drop.
 */
interface Relay {
  origin: string;
  /** Closes the radios' ends of every connection; the service's ends stay open and silent. */
  cutRadioSide(): void;
  /** While refusing, new connections are closed at once. */
  refusing: boolean;
  close(): Promise<void>;
}

async function startRelay(targetPort: number): Promise<Relay> {
  const held: Socket[] = [];
  const live: Array<{ radio: Socket; service: Socket }> = [];
  const relay = {
    origin: "",
    refusing: false,
    cutRadioSide() {
      for (const pair of live.splice(0)) {
        pair.radio.unpipe(pair.service);
        pair.service.unpipe(pair.radio);
        pair.service.pause();
        pair.radio.destroy();
        held.push(pair.service);
      }
    },
    close: () =>
      new Promise<void>((done) => {
        for (const s of held) s.destroy();
        for (const p of live) {
          p.radio.destroy();
          p.service.destroy();
        }
        server.close(() => done());
      }),
  };
  const server: Server = createServer((radio) => {
    if (relay.refusing) {
      radio.destroy();
      return;
    }
    const service = new Socket();
    service.connect(targetPort, "127.0.0.1");
    radio.pipe(service);
    service.pipe(radio);
    const pair = { radio, service };
    live.push(pair);
    const drop = () => {
      const i = live.indexOf(pair);
      if (i >= 0) {
        live.splice(i, 1);
        radio.destroy();
        service.destroy();
      }
    };
    radio.on("error", drop);
    service.on("error", drop);
    radio.on("close", drop);
    service.on("close", drop);
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const address = server.address();
  if (!address || typeof address === "string") throw new Error("relay did not listen");
  relay.origin = `http://127.0.0.1:${address.port}`;
  return relay;
}

let tmp: string;
let service: DispatchService;
let relay: Relay;
let site: StaticSite;
let relayedSite: StaticSite;
let browser: Browser;
const contexts: BrowserContext[] = [];

const idleOn = (freq: string) => (s: Lcd) => s.main === freq;
const storedToken = (page: Page) =>
  page.evaluate((key) => localStorage.getItem(key), TOKEN_STORAGE_KEY);

beforeAll(async () => {
  tmp = mkdtempSync(join(tmpdir(), "orvane-resilience-"));
  const wav = writeSpeechWav(tmp, "speech.wav", { padSeconds: 0.3 });
  service = await startDispatch();
  await service.addAccount("alice", "correct horse", "ADAM-12");
  await service.addAccount("bob", "battery staple", "LINCOLN-4");
  await service.addAccount("carol", "tr0ub4dor", "MARY-3");
  relay = await startRelay(service.port);
  site = await serveStatic({ serviceOrigin: service.origin });
  relayedSite = await serveStatic({ serviceOrigin: relay.origin });
  browser = await launchChromium({
    fakeMicWav: wav,
    args: [
      "--host-resolver-rules=MAP radio.test 127.0.0.1",
      `--unsafely-treat-insecure-origin-as-secure=http://radio.test:${site.port},http://radio.test:${relayedSite.port}`,
    ],
  });
});

afterAll(async () => {
  for (const c of contexts) await c.close().catch(() => {});
  await browser?.close();
  await site?.close();
  await relayedSite?.close();
  await relay?.close();
  await service?.dispose();
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

const radio = (username: string, through: "direct" | "relay" = "direct") =>
  pairedRadio(
    browser,
    `http://radio.test:${(through === "relay" ? relayedSite : site).port}/index.html`,
    service,
    username,
    contexts,
  );

async function tune(page: Page, digits: string): Promise<void> {
  for (const key of [...digits, "# SEND"])
    await page.locator(`.rad-keypad button[aria-label="${key}"]`).click();
}

const ptt = (page: Page) => page.getByRole("button", { name: "Transmit (toggle)" }).click();

describe("the radio through faults", () => {
  it("stays paired through a minute without the service and links and re-tunes by itself when it returns", async () => {
    const a = await radio("alice");
    // Away from the first preset, so the re-tune is the radio's own memory.
    await tune(a, "460125");
    await waitForLcd(a, "tuned ODNR TAC", idleOn("460.125"), { service });
    const token = await storedToken(a);
    expect(token).toBeTruthy();

    await service.stop();
    await waitForLcd(a, "offline", (s) => /NO SVC|OFFLINE/i.test(`${s.main} ${s.sub}`), {
      service,
    });
    await a.waitForTimeout(60_000);
    const during = await waitForLcd(a, "still offline", () => true);
    expect(isPairingCode(during)).toBe(false);
    expect(await storedToken(a)).toBe(token);

    await service.restart();
    const back = Date.now();
    await waitForLcd(a, "linked and re-tuned", idleOn("460.125"), { ms: 15_000, service });
    // The back-off's longest wait is 10 s; the radio comes back within it.
    expect(Date.now() - back).toBeLessThan(12_000);
    expect(await storedToken(a)).toBe(token);
    expect((await tapOf(a)).opened).toHaveLength(1); // the first pairing's page only
  }, 120_000);

  it("comes back from twenty service crashes while talking and listening, never stuck in TX or RX", async () => {
    const [a, b] = await Promise.all([radio("alice"), radio("bob")]);
    for (let round = 0; round < 20; round++) {
      const talker = round % 2 === 0 ? a : b;
      const listener = talker === a ? b : a;
      await ptt(talker);
      await waitForLcd(talker, `round ${round}: TX`, (s) => s.main === "TX", { service });
      await waitForLcd(listener, `round ${round}: RX`, (s) => s.main === "RX", { service });
      await service.kill();
      await service.restart();
      for (const p of [a, b]) {
        await waitForLcd(p, `round ${round}: back on PH1 COMM`, idleOn("460.500"), {
          ms: 15_000,
          service,
        });
      }
    }
    // The floor is free and the radios are whole: one more call goes through.
    await ptt(a);
    await waitForLcd(a, "last call: TX", (s) => s.main === "TX", { service });
    await waitForLcd(b, "last call: RX", (s) => s.main === "RX", { service });
    await ptt(a);
    await waitForLcd(b, "last call over", idleOn("460.500"), { service });
    for (const p of [a, b]) expect((await tapOf(p)).opened).toHaveLength(1);
  }, 240_000);

  it("gives the floor back at once when a talker whose connection broke comes back", async () => {
    const talker = await radio("carol", "relay");
    const listener = await radio("bob");
    await ptt(talker);
    await waitForLcd(talker, "TX", (s) => s.main === "TX", { service });
    await waitForLcd(listener, "RX", (s) => s.main === "RX", { service });

    // The talker's side of the connection breaks; the service still holds a silent socket.
    relay.cutRadioSide();
    await waitForLcd(talker, "link back", idleOn("460.500"), { ms: 10_000, service });
    const back = Date.now();
    await waitForLcd(listener, "the old transmission ended", idleOn("460.500"), {
      ms: 5_000,
      service,
    });
    expect(Date.now() - back).toBeLessThan(5_000);
    await ptt(talker);
    await waitForLcd(talker, "floor granted again", (s) => s.main === "TX", { service });
    await ptt(talker);
    await waitForLcd(listener, "idle again", idleOn("460.500"), { service });

    // A talker that does not come back: the service notices the dead socket by itself.
    await ptt(talker);
    await waitForLcd(listener, "RX again", (s) => s.main === "RX", { service });
    relay.refusing = true;
    relay.cutRadioSide();
    const cut = Date.now();
    await waitForLcd(listener, "dead talker noticed", idleOn("460.500"), { ms: 15_000, service });
    expect(Date.now() - cut).toBeLessThan(12_000);
    relay.refusing = false;
    await waitForLcd(talker, "talker linked again", idleOn("460.500"), { ms: 15_000, service });
  }, 90_000);

  it("leaves RX for the new channel when the listener retunes mid-transmission", async () => {
    const [a, b] = await Promise.all([radio("alice"), radio("bob")]);
    await ptt(a);
    await waitForLcd(b, "RX", (s) => s.main === "RX", { service });
    await tune(b, "460125");
    await waitForLcd(b, "idle on ODNR TAC", idleOn("460.125"), { ms: 5_000, service });
    const heardBefore = (await tapOf(b)).scheduled.length;
    const rxBefore = (await tapOf(b)).rx.length;
    await b.waitForTimeout(1000);
    expect((await tapOf(b)).rx.length).toBe(rxBefore);
    // Nothing more of PH1 COMM plays, and the screen stays on the new channel.
    expect((await tapOf(b)).scheduled.length - heardBefore).toBeLessThanOrEqual(1);
    expect((await waitForLcd(b, "still idle", () => true)).main).toBe("460.125");
    await ptt(a);
  }, 60_000);

  it("switches the microphone while idle and while talking without keying or going deaf", async () => {
    const [a, b] = await Promise.all([radio("alice"), radio("bob")]);
    const inputs = await a.evaluate(async () =>
      (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === "audioinput"),
    );
    expect(inputs.length).toBeGreaterThan(1);
    const nav = (name: string) => a.locator(`.rad-nav button[aria-label="${name}"]`).click();
    const switchInput = async () => {
      await nav("Left function"); // menu
      await nav("Down"); // the microphone row
      await nav("Right"); // the next input
      await nav("Left function"); // menu closed
    };
    const sent = async () => (await tapOf(a)).sent;

    // Idle: the new input opens with the gate closed.
    await switchInput();
    await waitForLcd(a, "idle after the switch", idleOn("460.500"), { service });
    const idleSent = await sent();
    await a.waitForTimeout(1500);
    expect(await sent()).toBe(idleSent);
    expect((await tapOf(b)).begins).toEqual([]);

    // Talking: the voice carries on from the new input, and stops with the floor.
    await ptt(a);
    await waitForLcd(b, "RX", (s) => s.main === "RX", { service });
    await switchInput();
    const during = await sent();
    await expect.poll(sent, { timeout: 10_000 }).toBeGreaterThan(during + 25);
    await ptt(a);
    await waitForLcd(b, "idle after the call", idleOn("460.500"), { service });
    await waitForLcd(a, "idle after the call", idleOn("460.500"), { service });
    const after = await sent();
    await a.waitForTimeout(1500);
    expect(await sent()).toBe(after);
  }, 60_000);
});
