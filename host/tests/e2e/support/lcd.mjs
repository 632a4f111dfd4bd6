// The radio's LCD, wherever the page runs (the host, a unit in Chromium).
import { setTimeout as sleep } from "node:timers/promises";

// Evaluated in the page: what the LCD shows, as text (capitals are the display's own style).
export const LCD_EXPRESSION = `(() => {
  const text = (sel) => document.querySelector(sel)?.textContent?.trim() ?? null;
  return {
    tag: text(".rad-lcd-tag"),
    flag: text(".rad-lcd-flags") || null,
    main: text(".rad-lcd-main"),
    sub: text(".rad-lcd-sub"),
    foot: text(".rad-lcd-foot"),
    panel: document.querySelector(".rad-screen")?.className ?? null,
  };
})()`;

/** Polls read() until want(lcd) holds; throws with the last LCD (and context()) after timeoutMs. */
export async function pollLcd(read, what, want, timeoutMs, context) {
  const end = Date.now() + timeoutMs;
  let last = null;
  while (Date.now() < end) {
    try {
      last = await read();
      if (want(last)) return last;
    } catch (e) {
      last = { error: e.message };
    }
    await sleep(50);
  }
  throw new Error(`${what}: the LCD never got there; last ${JSON.stringify(last)}${context ? `\n${context()}` : ""}`);
}

