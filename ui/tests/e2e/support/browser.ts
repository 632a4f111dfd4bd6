/**
 * Launches Debian's Chromium through playwright-core for browser tests.
 *
 *   const browser = await launchChromium({ fakeMicWav: wavPath, audible: true });
 *   const page = await browser.newPage();
 *   ...
 *   await browser.close();
 *
 * The microphone is always Chromium's fake device (there is no sound card
 * here); `fakeMicWav` makes it play a WAV file instead of a beep.
 */
import { chromium, type Browser } from "playwright-core";
import { CHROMIUM, CHROMIUM_ARGS } from "./site.mjs";

export interface LaunchOptions {
  /** A WAV file the fake microphone plays (Chromium resamples it as needed). */
  fakeMicWav?: string;
  /** Play `fakeMicWav` once and then silence, instead of looping it. */
  fakeMicOnce?: boolean;
  /**
   * Keep audio output on. Playwright mutes headless Chromium by default; a test
   * that observes the output (not just the scheduling) needs this.
   */
  audible?: boolean;
  /** Make audio wait for a user gesture, as a normal browser does (tests skip it by default). */
  requireGesture?: boolean;
  /** Further command-line flags. */
  args?: string[];
}

export function chromiumArgs(opts: LaunchOptions = {}): string[] {
  // No sandbox as root (added below), nothing reaching the network on its own.
  const args = [...CHROMIUM_ARGS];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  // Fake capture device, and grant its permission without a prompt.
  args.push("--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream");
  if (opts.fakeMicWav) {
    if (/[%,]/.test(opts.fakeMicWav))
      throw new Error(`unusable fake microphone path: ${opts.fakeMicWav}`);
    args.push(
      `--use-file-for-fake-audio-capture=${opts.fakeMicWav}${opts.fakeMicOnce ? "%noloop" : ""}`,
    );
  }
  // Audio contexts and media start without a user gesture unless the test wants one.
  if (!opts.requireGesture) args.push("--autoplay-policy=no-user-gesture-required");
  return [...args, ...(opts.args ?? [])];
}

export async function launchChromium(opts: LaunchOptions = {}): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: chromiumArgs(opts),
    ...(opts.audible ? { ignoreDefaultArgs: ["--mute-audio"] } : {}),
  });
}
