// A radio page in Chromium, seen as a user and as the wire sees it: the LCD's text, and a tap
// (installed before the radio's own scripts) on what the radio socket carries and on every
// buffer the player schedules.
import type { Browser, BrowserContext, Page } from "playwright-core";
import type { DispatchService } from "../../support/dispatch";

export interface VoiceTap {
  /** `tx_begin` messages received, with the talker's call sign. */
  begins: { callsign: string }[];
  /** `tx_end` messages received, with their reason. */
  ends: string[];
  /** Audio frames received: transmission index (begins so far - 1) and sequence number. */
  rx: { tx: number; seq: number }[];
  /** Audio frames this radio sent. */
  sent: number;
  /** Buffers the player scheduled: transmission index, context start time and samples. */
  scheduled: { tx: number; when: number; samples: number[] }[];
  /** Approval pages the radio asked to open. */
  opened: string[];
  /** Monitored channels: `tx_begin`s naming a channel, and type 2 frames by channel (kHz). */
  scanBegins: { callsign: string; freqKhz: number }[];
  scanRx: number[];
  /** The types of the control messages this radio sent. */
  sentTypes: string[];
}

export function installVoiceTap(): void {
  const tap: VoiceTap = {
    begins: [],
    ends: [],
    rx: [],
    sent: 0,
    scheduled: [],
    opened: [],
    scanBegins: [],
    scanRx: [],
    sentTypes: [],
  };
  (window as unknown as { __voiceTap: VoiceTap }).__voiceTap = tap;
  const NativeSocket = window.WebSocket;
  class TappedSocket extends NativeSocket {
    constructor(url: string | URL, protocols?: string | string[]) {
      super(url, protocols);
      this.addEventListener("message", (event: MessageEvent) => {
        if (typeof event.data === "string") {
          try {
            const msg = JSON.parse(event.data) as {
              type?: string;
              data?: { callsign?: string; reason?: string; freq_khz?: number };
            };
            const khz = msg.data?.freq_khz;
            if (msg.type === "tx_begin" && typeof khz === "number")
              tap.scanBegins.push({ callsign: String(msg.data?.callsign), freqKhz: khz });
            else if (msg.type === "tx_begin")
              tap.begins.push({ callsign: String(msg.data?.callsign) });
            if (msg.type === "tx_end" && typeof khz !== "number")
              tap.ends.push(String(msg.data?.reason));
          } catch {
            // Not ours to judge; the radio reports malformed messages itself.
          }
        } else if (event.data instanceof ArrayBuffer && event.data.byteLength >= 5) {
          const view = new DataView(event.data);
          if (view.getUint8(0) === 1)
            tap.rx.push({ tx: tap.begins.length - 1, seq: view.getUint32(1) });
          if (view.getUint8(0) === 2 && event.data.byteLength >= 9)
            tap.scanRx.push(view.getUint32(1));
        }
      });
    }
    override send(data: string | ArrayBufferLike | Blob | ArrayBufferView): void {
      if (typeof data !== "string" && this.readyState === NativeSocket.OPEN) tap.sent++;
      if (typeof data === "string") {
        try {
          tap.sentTypes.push(String((JSON.parse(data) as { type?: unknown }).type));
        } catch {
          // not JSON: not a control message of ours
        }
      }
      super.send(data);
    }
  }
  window.WebSocket = TappedSocket;
  const open = window.open.bind(window);
  window.open = (url?: string | URL, target?: string, features?: string) => {
    tap.opened.push(String(url));
    return open(url, target, features);
  };
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (
    this: AudioBufferSourceNode,
    when?: number,
    ...rest: number[]
  ) {
    const data = this.buffer?.getChannelData(0);
    if (data)
      tap.scheduled.push({
        tx: tap.begins.length - 1,
        when: when ?? 0,
        samples: Array.from(data, (v) => Math.round(v * 32768)),
      });
    return start.call(this, when, ...rest);
  };
}

export type Lcd = {
  tag: string | null;
  main: string | null;
  sub: string | null;
  foot: string | null;
};

export function lcd(page: Page): Promise<Lcd> {
  return page.evaluate(() => {
    const text = (sel: string) => document.querySelector(sel)?.textContent?.trim() ?? null;
    return {
      tag: text(".rad-lcd-tag"),
      main: text(".rad-lcd-main"),
      sub: text(".rad-lcd-sub"),
      foot: text(".rad-lcd-foot"),
    };
  });
}

export async function waitForLcd(
  page: Page,
  what: string,
  want: (s: Lcd) => boolean,
  opts: { ms?: number; service?: DispatchService } = {},
): Promise<Lcd> {
  const until = Date.now() + (opts.ms ?? 30_000);
  let last = await lcd(page);
  while (Date.now() < until) {
    last = await lcd(page);
    if (want(last)) return last;
    await page.waitForTimeout(50);
  }
  throw new Error(
    `${what}: LCD never got there; last ${JSON.stringify(last)}\n${opts.service?.log() ?? ""}`,
  );
}

export const tapOf = (page: Page): Promise<VoiceTap> =>
  page.evaluate(() => (window as unknown as { __voiceTap: VoiceTap }).__voiceTap);

export const isPairingCode = (s: Lcd) => /^[A-Z]{4}-[A-Z]{4}$/.test(s.main ?? "");

/**
 * A radio in its own browser context (its own storage), paired to `username` by the operator
 * and tuned to PH1 COMM.
 */
export async function pairedRadio(
  browser: Browser,
  url: string,
  service: DispatchService,
  username: string,
  contexts: BrowserContext[],
  /** Stored settings to start with, by local storage key. */
  storage: Record<string, string> = {},
): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 240, height: 620 } });
  contexts.push(context);
  await context.addInitScript(installVoiceTap);
  await context.addInitScript((items: Record<string, string>) => {
    for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
  }, storage);
  const page = await context.newPage();
  // The approval page the radio opens is not needed: the operator approves the code.
  page.on("popup", (p) => void p.close().catch(() => {}));
  await page.goto(url);
  const pairing = await waitForLcd(page, `${username} pairing code`, isPairingCode, { service });
  await service.approve(pairing.main!, username);
  const idle = await waitForLcd(page, `${username} tuned`, (s) => s.main === "460.500", {
    service,
  });
  if (idle.tag !== "PH1 COMM") throw new Error(`${username} tuned to ${idle.tag}`);
  return page;
}
