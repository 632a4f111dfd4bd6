import { describe, expect, it } from "vitest";
import { addCall, RECENT_MAX, unpin, type HeardCall } from "../../src/radio/recentCalls";
import {
  DEFAULT_SCAN,
  parseScanSettings,
  pickHeard,
  SCAN_MAX,
  serializeScanSettings,
  stepLevel,
  stepPan,
  stepPriority,
  toggleListed,
  type HeardInput,
  type ScanSettings,
} from "../../src/radio/scan";
import { makeHarness, PH1, settle } from "./controllerHarness";

const air = (freqKhz: number, since: number) => ({
  freqKhz,
  callsign: `U${freqKhz}`,
  emergency: false,
  since,
});

describe("which transmission plays", () => {
  const base: HeardInput = {
    air: [],
    homeKhz: 460500,
    homeSince: null,
    current: null,
    priorityKhz: null,
    paused: false,
  };
  it.each<[string, Partial<HeardInput>, number | null]>([
    ["nothing on the air", {}, null],
    ["a listed channel alone", { air: [air(461125, 5)] }, 461125],
    [
      "the one talking longest when nothing plays",
      { air: [air(461125, 9), air(462125, 5)] },
      462125,
    ],
    [
      "home before a listed channel when nothing plays",
      { air: [air(461125, 1)], homeSince: 5 },
      460500,
    ],
    ["what plays keeps playing", { air: [air(461125, 1)], homeSince: 5, current: 461125 }, 461125],
    [
      "priority pre-empts what plays",
      { air: [air(461125, 1), air(462125, 9)], current: 461125, priorityKhz: 462125 },
      462125,
    ],
    [
      "priority pre-empts home",
      { air: [air(462125, 9)], homeSince: 1, current: 460500, priorityKhz: 462125 },
      462125,
    ],
    [
      "an idle priority changes nothing",
      { air: [air(461125, 1)], current: 461125, priorityKhz: 462125 },
      461125,
    ],
    [
      "paused: only home",
      { air: [air(462125, 1)], homeSince: 3, current: 462125, priorityKhz: 462125, paused: true },
      460500,
    ],
    ["paused and home quiet: nothing", { air: [air(462125, 1)], paused: true }, null],
  ])("%s", (_name, input, expected) => {
    expect(pickHeard({ ...base, ...input })).toBe(expected);
  });
});

describe("scan settings", () => {
  const entry = (n: number) => ({ freq: String(460000 + n), label: `CH ${n}` });

  it("lists at most eight channels; taking the priority channel off clears the priority", () => {
    let s: ScanSettings = DEFAULT_SCAN;
    for (let i = 0; i < SCAN_MAX + 2; i++) s = toggleListed(s, entry(i));
    expect(s.list.map((e) => e.label)).toEqual(
      Array.from({ length: SCAN_MAX }, (_, i) => `CH ${i}`),
    );
    s = stepPriority(stepPriority(s, 1), 1);
    expect(s.priority).toBe("460001");
    expect(stepPriority(s, -3).priority).toBe(String(460000 + SCAN_MAX - 1)); // wraps through "none"
    s = toggleListed(s, entry(1));
    expect([s.list.length, s.priority]).toEqual([SCAN_MAX - 1, null]);
  });

  it("steps pan within left..right and level in tenths within 0..1", () => {
    let s = stepPan(DEFAULT_SCAN, "461125", -1);
    s = stepPan(s, "461125", -1);
    expect(s.placements["461125"]).toEqual({ pan: "left", level: 1 });
    s = stepLevel(stepLevel(stepLevel(s, "461125", -1), "461125", -1), "461125", -1);
    expect(s.placements["461125"]).toEqual({ pan: "left", level: 0.7 });
    expect(stepLevel(s, "460500", 3).placements["460500"]).toEqual({ pan: "centre", level: 1 });
  });

  it("survives storage, keeping only what is well formed", () => {
    let s = toggleListed(toggleListed(DEFAULT_SCAN, entry(1)), entry(2));
    s = { ...stepPan(stepPriority(s, 2), "460001", 1), enabled: true, talkback: true };
    expect(parseScanSettings(serializeScanSettings(s))).toEqual(s);
    for (const junk of [null, "", "{", "[]", "42"])
      expect(parseScanSettings(junk)).toEqual(DEFAULT_SCAN);
    const odd = JSON.stringify({
      enabled: "yes",
      list: [{ freq: "46050" }, { freq: "460500", label: 7 }, { freq: "460500" }, "x"],
      priority: "999999",
      placements: { "460500": { pan: "up", level: 1 }, "461125": { pan: "right", level: 3 } },
    });
    expect(parseScanSettings(odd)).toEqual({
      enabled: false,
      list: [{ freq: "460500", label: "460500" }],
      priority: null,
      talkback: false,
      placements: { "461125": { pan: "right", level: 1 } },
    });
  });
});

describe("recent calls", () => {
  const call = (callsign: string, at: number, emergency = false): HeardCall => ({
    callsign,
    channel: "PH1 COMM",
    freqKhz: 460500,
    startedAt: at,
    endedAt: at + 4400,
    emergency,
  });

  it("keeps the last twenty, newest first, with their length in seconds", () => {
    let list = addCall([], call("A", 1000));
    for (let i = 1; i <= RECENT_MAX + 4; i++)
      list = addCall(list, call(`U${i}`, 1000 + i * 10_000));
    expect(list).toHaveLength(RECENT_MAX);
    expect(list[0]).toMatchObject({ callsign: `U${RECENT_MAX + 4}`, seconds: 4, pinned: false });
    expect(list.at(-1)?.callsign).toBe("U5");
  });

  it("holds an emergency on top until it is cancelled on the list or the unit talks again without one", () => {
    let list = addCall([], call("SOS", 1000, true));
    list = addCall(addCall(list, call("B", 2000)), call("C", 3000));
    expect(list.map((c) => c.callsign)).toEqual(["SOS", "C", "B"]);
    expect(unpin(list, 0).map((c) => c.callsign)).toEqual(["C", "B", "SOS"]);
    expect(unpin(list, 1)).toEqual(list); // nothing held there
    const after = addCall(list, call("SOS", 4000));
    expect(after.map((c) => [c.callsign, c.pinned])).toEqual([
      ["SOS", false],
      ["C", false],
      ["B", false],
      ["SOS", false],
    ]);
  });
});

describe("a scanning radio", () => {
  const PH3 = 461125;
  const PH4 = 462125;
  const stored = (s: Partial<ScanSettings>) =>
    serializeScanSettings({
      ...DEFAULT_SCAN,
      enabled: true,
      list: [
        { freq: "461125", label: "PH3 OSHP" },
        { freq: "462125", label: "PH4 FCSO" },
      ],
      ...s,
    });

  async function scanning(settings = stored({})) {
    const h = makeHarness({ scanSettings: settings });
    h.controller.start();
    await settle();
    h.link.opens();
    h.link.tuned(PH1);
    h.link.events.onScanOffered();
    await settle();
    return h;
  }

  it("hands the link its stored list, and nothing while scanning is off", async () => {
    const h = await scanning();
    expect(h.link.scanLists.at(-1)).toEqual(["461125", "462125"]);
    const off = await scanning(stored({ enabled: false }));
    expect(off.link.scanLists.every((l) => l.length === 0)).toBe(true);
  });

  it("plays two listed channels one after the other, the LCD following channel and talker", async () => {
    const h = await scanning();
    const ev = h.link.events;
    ev.onTxBegin({ callsign: "BRAVO-2", emergency: false, freqKhz: PH3 });
    expect(h.screen()).toMatchObject({
      kind: "rx",
      speaker: "BRAVO-2",
      scanned: true,
      tuned: { label: "PH3 OSHP" },
    });
    ev.onScanAudio(PH3, 0, new Uint8Array([1]));
    ev.onScanAudio(PH4, 7, new Uint8Array([1])); // not playing: let go
    ev.onTxEnd("stop", PH3);
    ev.onTxBegin({ callsign: "CHARLIE-3", emergency: false, freqKhz: PH4 });
    ev.onScanAudio(PH4, 0, new Uint8Array([1]));
    expect(h.screen()).toMatchObject({
      kind: "rx",
      speaker: "CHARLIE-3",
      tuned: { label: "PH4 FCSO" },
    });
    ev.onTxEnd("stop", PH4);
    expect(h.screen()).toMatchObject({ kind: "idle" });
    expect(h.player.pushed).toEqual([0, 0]);
    expect(h.player.calls).toEqual(["begin", "end", "begin", "end"]);
    expect(h.controller.snapshot.recent.map((c) => [c.callsign, c.channel])).toEqual([
      ["CHARLIE-3", "PH4 FCSO"],
      ["BRAVO-2", "PH3 OSHP"],
    ]);
  });

  it("lets the priority channel pre-empt a listed one, and pauses while transmitting", async () => {
    const h = await scanning(stored({ priority: "462125" }));
    const ev = h.link.events;
    ev.onTxBegin({ callsign: "BRAVO-2", emergency: false, freqKhz: PH3 });
    ev.onTxBegin({ callsign: "UNIT-12", emergency: true, freqKhz: PH4 });
    expect(h.screen()).toMatchObject({ kind: "rx", speaker: "UNIT-12", emergency: true });
    expect(h.player.calls).toEqual(["begin", "drop", "begin"]);
    ev.onScanAudio(PH3, 3, new Uint8Array([1]));
    expect(h.player.pushed).toEqual([]);

    h.controller.callbacks.onPttToggle();
    expect(h.controller.snapshot.heardKhz).toBeNull();
    ev.onScanAudio(PH4, 4, new Uint8Array([1]));
    ev.onAudio(9, new Uint8Array([1]));
    expect(h.player.pushed).toEqual([9]); // the home channel still plays
  });

  it("places each channel's voice, the home channel centred unless set", async () => {
    const h = await scanning(stored({ placements: { "461125": { pan: "left", level: 0.5 } } }));
    h.link.events.onTxBegin({ callsign: "BRAVO-2", emergency: false, freqKhz: PH3 });
    expect(h.player.placements.at(-1)).toEqual([-1, 0.5]);
    h.link.events.onTxEnd("stop", PH3);
    h.link.events.onTxBegin({ callsign: "ALPHA-1", emergency: false });
    expect(h.player.placements.at(-1)).toEqual([0, 1]);
  });

  it("answers on the channel last heard when talkback is chosen, and on the home channel otherwise", async () => {
    for (const talkback of [true, false]) {
      const h = await scanning(stored({ talkback }));
      const ev = h.link.events;
      ev.onTxBegin({ callsign: "BRAVO-2", emergency: false, freqKhz: PH3 });
      ev.onTxEnd("stop", PH3);
      h.link.sent.length = 0;
      h.controller.callbacks.onPttToggle();
      if (!talkback) {
        expect(h.link.sent).toEqual([{ type: "tx_start", emergency: false }]);
        continue;
      }
      expect(h.link.sent).toEqual([{ type: "tune", freq: "461125" }]);
      h.link.tuned({ ...PH1, freq: "461.125", freq_khz: PH3, label: "PH3 OSHP" });
      expect(h.link.sent.at(-1)).toEqual({ type: "tx_start", emergency: false });
    }
  });

  it("marks a listed channel the service refused on the menu's channel row", async () => {
    const h = await scanning(stored({ list: [{ freq: "463500", label: "SWAT SEC" }] }));
    h.link.events.onScanSet([], [{ freq: "463500", reason: "NO ACCESS" }]);
    const cb = h.controller.callbacks;
    cb.onMenuToggle();
    while (h.controller.snapshot.menuItem !== "channel") cb.onNavDown();
    for (let i = 0; i < 4; i++) cb.onNavRight(); // past the four presets: SWAT SEC
    expect(h.screen()).toMatchObject({
      kind: "menu",
      menu: { channel: { label: "SWAT SEC", listed: true, refused: true } },
    });
  });

  it("keeps what the menu changes", async () => {
    const h = await scanning(stored({ enabled: false }));
    const cb = h.controller.callbacks;
    cb.onMenuToggle();
    const goTo = (item: string) => {
      while (h.controller.snapshot.menuItem !== item) cb.onNavDown();
    };
    goTo("scan");
    cb.onNavRight();
    expect(h.screen()).toMatchObject({ kind: "menu", menu: { scan: "ON" } });
    cb.onNavDown(); // channel: PH1 COMM under the cursor
    cb.onNavSelect();
    expect(h.link.scanLists.at(-1)).toEqual(["461125", "462125", "460500"]);
    expect(parseScanSettings(h.savedScan.at(-1) ?? null).list).toHaveLength(3);
    goTo("recent");
    cb.onNavSelect();
    expect(h.screen()).toMatchObject({ kind: "recent", rows: [] });
    cb.onNavBack();
    expect(h.screen()).toMatchObject({ kind: "menu", menu: { selected: "recent" } });
  });
});
