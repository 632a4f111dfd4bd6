// A second radio unit: the built UI served on loopback and opened in Debian's Chromium at a
// non-local host name, paired through the operator CLI.
import { createRequire } from "node:module";
import path from "node:path";
import { CHROMIUM, CHROMIUM_ARGS, serveFolder } from "../../../../ui/tests/e2e/support/site.mjs";
import { LCD_EXPRESSION, pollLcd } from "./lcd.mjs";
import { closers } from "./processes.mjs";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../../..");
const require = createRequire(path.join(root, "ui", "package.json"));

export const UI_DIST = process.env.ORVANE_UI_DIST ?? path.join(root, "ui", "dist");

/**
 * Serves the built UI on a free loopback port. `origin` is the page origin under the
 * non-local name `unit2.test` (Chromium maps it to 127.0.0.1), so the page talks to the
 * service origin it was built with, as it does inside the host.
 */
export async function serveUi({ dist = UI_DIST, hostName = "unit2.test", files, transform } = {}) {
  const { port, close } = await serveFolder(dist, { files, transform });
  closers.add(close);
  return { port, hostName, origin: `http://${hostName}:${port}`, close };
}

// Runs in the unit's page before the radio's scripts: records the talkers' tx_begin call
// signs, the audio frames received and the level of every buffer the player schedules.
function installVoiceTap() {
  const tap = { begins: [], ends: 0, frames: [], played: [] };
  window.__voiceTap = tap;
  const NativeSocket = window.WebSocket;
  window.WebSocket = class extends NativeSocket {
    constructor(url, protocols) {
      super(url, protocols);
      this.addEventListener("message", (event) => {
        if (typeof event.data === "string") {
          try {
            const msg = JSON.parse(event.data);
            if (msg.type === "tx_begin") tap.begins.push(String(msg.data?.callsign));
            if (msg.type === "tx_end") tap.ends++;
          } catch {}
        } else if (event.data instanceof ArrayBuffer && event.data.byteLength >= 5) {
          const view = new DataView(event.data);
          if (view.getUint8(0) === 1) tap.frames.push({ tx: tap.begins.length - 1, seq: view.getUint32(1) });
        }
      });
    }
  };
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (when, ...rest) {
    const data = this.buffer?.getChannelData(0);
    // Voice buffers are one 960-sample frame each; sound cues are other lengths.
    if (data && data.length === 960) {
      let sum = 0;
      for (let i = 0; i < data.length; i++) sum += data[i] * data[i];
      tap.played.push({ tx: tap.begins.length - 1, db: Math.max(-60, 10 * Math.log10(sum / data.length + 1e-12)) });
    }
    return start.call(this, when, ...rest);
  };
}

let browserPromise = null;

/** Chromium's switches for a unit's page at `site` (serveUi), its microphone playing `fakeMicWav`. */
export function unitChromiumArgs({ site, fakeMicWav }) {
  const args = [
    ...CHROMIUM_ARGS,
    "--use-fake-ui-for-media-stream",
    "--use-fake-device-for-media-stream",
    "--autoplay-policy=no-user-gesture-required",
    `--host-resolver-rules=MAP ${site.hostName} 127.0.0.1`,
    `--unsafely-treat-insecure-origin-as-secure=${site.origin}`,
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  if (fakeMicWav) args.push(`--use-file-for-fake-audio-capture=${fakeMicWav}`);
  return args;
}

async function browser({ site, fakeMicWav }) {
  const { chromium } = require("playwright-core");
  const args = unitChromiumArgs({ site, fakeMicWav });
  const b = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
  closers.add(() => {
    browserPromise = null;
    return b.close();
  });
  return b;
}

/**
 * A second radio unit in Chromium, paired to `username` through the operator CLI and
 * tuned to the first preset. Needs `service` and `site` (serveUi; start the service
 * with `--cors-origin site.origin` so its identity request may carry cookies). Units
 * share one browser, each in its own context (own storage); the browser's fake microphone
 * plays the `fakeMicWav` of the first unit started (a beep when none). Returns
 *   page, lcd(), waitForLcd(what, want, ms), tap() (see installVoiceTap), pressPtt(), close()
 */
export async function startUnit({ service, site, username, fakeMicWav, tunedMain = "460.500" }) {
  browserPromise ??= browser({ site, fakeMicWav }).catch((e) => {
    browserPromise = null;
    throw e;
  });
  const b = await browserPromise;
  const context = await b.newContext({ viewport: { width: 240, height: 620 } });
  const close = () => context.close();
  closers.add(close);
  await context.addInitScript(installVoiceTap);
  const page = await context.newPage();
  // Outside the host the radio opens approval pages in a new window; the operator approves instead.
  page.on("popup", (p) => void p.close().catch(() => {}));
  const unit = {
    page,
    lcd: () => page.evaluate(LCD_EXPRESSION),
    tap: () => page.evaluate(() => window.__voiceTap),
    pressPtt: () => page.getByRole("button", { name: "Transmit (toggle)" }).click(),
    close,
  };
  unit.waitForLcd = (what, want, timeoutMs = 30000) =>
    pollLcd(unit.lcd, `unit ${username}: ${what}`, want, timeoutMs, () => `service:\n${service.log()}`);
  await pairPage(page, { site, service, username, tunedMain });
  return unit;
}

/**
 * Opens the radio at `site` in `page` and pairs it to `username` the operator's way: the code
 * the LCD shows is approved through the service's CLI; resolves once it is tuned to `tunedMain`.
 */
export async function pairPage(page, { site, service, username, tunedMain = "460.500" }) {
  const waitForLcd = (what, want) =>
    pollLcd(() => page.evaluate(LCD_EXPRESSION), `unit ${username}: ${what}`, want, 30000, () => `service:\n${service.log()}`);
  await page.goto(`${site.origin}/index.html`);
  const pairing = await waitForLcd("a pairing code", (s) => /^[A-Z]{4}-[A-Z]{4}$/.test(s.main ?? ""));
  await service.approve(pairing.main, username);
  await waitForLcd("tuned", (s) => s.main === tunedMain);
}

