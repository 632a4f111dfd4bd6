// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render } from "@testing-library/preact";
import { Lcd } from "../../src/faceplate/Lcd";
import type { ScreenState } from "../../src/faceplate/screen";
import type { TunedChannel } from "../../src/radio/protocol";

const tuned: TunedChannel = {
  freq: "460500",
  freq_khz: 460500,
  label: "Tac 2",
  secure: true,
  authorized: false,
};

function lcd(state: ScreenState) {
  const { container } = render(<Lcd state={state} />);
  const root = container.firstElementChild as HTMLElement;
  const q = (selector: string) => root.querySelector(selector);
  return { root, q };
}

afterEach(cleanup);

describe("Lcd", () => {
  it("lays out tag, flag, body and footer in an announced status panel", () => {
    const { root, q } = lcd({ kind: "rx", tuned, speaker: "unit-3", emergency: false });
    expect(root.className).toBe("rad-screen");
    expect(root.getAttribute("role")).toBe("status");
    expect(root.getAttribute("aria-live")).toBe("polite");
    expect(q(":scope > .rad-screen__inner > .rad-lcd-top > .rad-lcd-tag")?.textContent).toBe(
      "TAC 2",
    );
    expect(q(".rad-lcd-top > .rad-lcd-flags")?.textContent).toBe("NO ACCESS");
    expect(q(".rad-screen__inner > .rad-lcd-body > .rad-lcd-main")?.className).toBe("rad-lcd-main");
    expect(q(".rad-lcd-body > .rad-lcd-main")?.textContent).toBe("RX");
    // Call signs are shown in capitals whatever their case.
    expect(q(".rad-lcd-body > .rad-lcd-sub")?.textContent).toBe("UNIT-3");
    expect(q(".rad-screen__inner > .rad-lcd-foot")?.textContent).toBe("460500");
    expect(q(":scope > .rad-screen__grid")?.getAttribute("aria-hidden")).toBe("true");
  });

  it("draws the lock glyph, hidden from assistive technology", () => {
    const { q } = lcd({ kind: "idle", tuned, callsign: "U", pttLabel: "T" });
    const svg = q(".rad-lcd-flags svg")!;
    expect(svg.getAttribute("viewBox")).toBe("0 0 10 12");
    expect(svg.getAttribute("aria-hidden")).toBe("true");
    const path = svg.querySelector("path")!;
    expect(path.getAttribute("d")).toBe("M3 5.2V3.6a2 2 0 0 1 4 0v1.6");
    expect(path.getAttribute("fill")).toBe("none");
    expect(path.getAttribute("stroke-width")).toBe("1.2");
    const rect = svg.querySelector("rect")!;
    expect(["x", "y", "width", "height", "rx"].map((a) => rect.getAttribute(a))).toEqual([
      "1.4",
      "5.2",
      "7.2",
      "5.6",
      "1",
    ]);
  });

  it("shows no flag at all on an open channel", () => {
    const { q } = lcd({
      kind: "idle",
      tuned: { ...tuned, secure: false },
      callsign: "U",
      pttLabel: "T",
    });
    expect(q(".rad-lcd-flags")?.childElementCount).toBe(0);
    expect(q("svg")).toBeNull();
  });

  it("puts the blinking emergency badge in its own element and the panel class on the root", () => {
    const { root, q } = lcd({ kind: "emergency", tuned, cadNotified: true, callsign: "U" });
    expect(root.className).toBe("rad-screen is-emergency");
    expect(q(".rad-lcd-flags > .rad-lcd-emer")?.textContent).toBe("EMER");
  });

  it("marks a small main text and leaves out an absent sub text", () => {
    const { q } = lcd({ kind: "pairing", code: "ab12-cd34", requested: true });
    expect(q(".rad-lcd-main")?.className).toBe("rad-lcd-main rad-lcd-main--sm");
    expect(q(".rad-lcd-main")?.textContent).toBe("AB12-CD34");
    expect(q(".rad-lcd-sub")).toBeNull();
  });

  it("draws the menu as rows with the selected one marked", () => {
    const { q, root } = lcd({
      kind: "menu",
      menu: {
        volumePct: 5,
        device: "usb mic",
        pttBind: "T",
        controlKeys: { "channel-up": "NOT SET", "channel-down": "NOT SET", emergency: "NOT SET" },
        sizePct: 100,
        opacityPct: 100,
        presetLabel: "CH 1",
        selected: "ptt",
        scan: "OFF",
        channel: { label: "PH1 COMM", listed: false, pan: "centre" as const, levelPct: 100 },
        priorityLabel: "NONE",
        talkback: false,
        recentCount: 0,
        pttHold: false,
        tailMs: 200,
        sound: { voice: false, squelch: false, clicks: false },
      },
    });
    expect(q(".rad-lcd-main")).toBeNull();
    const rows = [...root.querySelectorAll(".rad-lcd-body > ul.rad-lcd-rows > li.rad-lcd-row")];
    expect(
      rows.map((li) =>
        ["mark", "key", "val"].map((p) => li.querySelector(`.rad-lcd-row__${p}`)?.textContent),
      ),
    ).toEqual([
      [" ", "VOL", "5"],
      [" ", "DEV", "USB MIC"],
      [">", "PTT", "T"],
      [" ", "PRE", "CH 1"],
    ]);
    expect(rows.map((li) => li.classList.contains("is-selected"))).toEqual([
      false,
      false,
      true,
      false,
    ]);
  });
});
