// The second radio: its messages on the wire, the link's negotiation and routing, its record in
// the settings, its lines on the LCD and what the radio does with it.
import { describe, expect, it } from "vitest";
import type { DEFAULT_SETTINGS } from "../../src/radio/settings";
import { parseSettings } from "../../src/radio/settings";
import { encodeClientMessage, parseServerMessage } from "../../src/radio/protocol";
import { RadioLink, type DualLinkEvents, type RadioLinkEvents } from "../../src/radio/link";
import { radioRows, renderScreen } from "../../src/faceplate/screen";
import { ManualTimers, socketFactory } from "./fakes";
import { World } from "./dual/world";

const CH = { freq: "460125", freq_khz: 460125, label: "ODNR TAC", secure: false, authorized: true };

describe("radio B's messages", () => {
  it.each<[string, unknown, unknown]>([
    ["B's channel", { type: "tuned", data: { ...CH, radio: "b" } }, { type: "tuned_b", data: CH }],
    [
      "B switched off",
      { type: "tuned", data: { radio: "b", freq: null, freq_khz: null } },
      { type: "tuned_b", data: null },
    ],
    [
      "B's refusal",
      { type: "tune_rejected", data: { reason: "SAME CHANNEL", radio: "b" } },
      { type: "tune_rejected", reason: "SAME CHANNEL", radio: "b" },
    ],
    ["B's grant", { type: "tx_granted", data: { radio: "b" } }, { type: "tx_granted", radio: "b" }],
    [
      "B's denial",
      { type: "tx_denied", data: { reason: "other_radio", radio: "b" } },
      { type: "tx_denied", reason: "other_radio", radio: "b" },
    ],
    [
      "a talker on B",
      {
        type: "tx_begin",
        data: { callsign: "K9", emergency: false, radio: "b", freq: "460125", freq_khz: 460125 },
      },
      { type: "tx_begin", data: { callsign: "K9", emergency: false, freqKhz: 460125 }, radio: "b" },
    ],
    [
      "B's transmission ended",
      { type: "tx_end", data: { reason: "stop", radio: "b", freq_khz: 460125 } },
      { type: "tx_end", reason: "stop", freqKhz: 460125, radio: "b" },
    ],
    [
      "B's emergency answered",
      { type: "emergency_ack", data: { cad: true, scope: "channel", radio: "b" } },
      { type: "emergency_ack", cad: true, scope: "channel", radio: "b" },
    ],
    [
      "the welcome",
      { type: "welcome", data: { extensions: ["dual", 3] } },
      { type: "welcome", extensions: ["dual"] },
    ],
    // Radio A's never name a radio; naming "a" is A's all the same.
    [
      "A's channel named a",
      { type: "tuned", data: { ...CH, radio: "a" } },
      { type: "tuned", data: CH },
    ],
    ["a radio this radio does not have", { type: "tx_granted", data: { radio: "c" } }, undefined],
    ["A switched off", { type: "tuned", data: { freq: null, freq_khz: null } }, undefined],
  ])("reads %s", (_, wire, message) => {
    expect(parseServerMessage(JSON.stringify(wire))).toEqual(message);
  });

  it.each<[string, Parameters<typeof encodeClientMessage>[0], unknown]>([
    [
      "hello",
      { type: "hello", data: { extensions: ["dual"] } },
      { type: "hello", data: { extensions: ["dual"] } },
    ],
    [
      "B off",
      { type: "tune", data: { radio: "b", freq: null } },
      { type: "tune", data: { radio: "b", freq: null } },
    ],
    [
      "B's stop",
      { type: "tx_stop", data: { radio: "b" } },
      { type: "tx_stop", data: { radio: "b" } },
    ],
    // A's messages are the base protocol's, byte for byte.
    ["A's stop", { type: "tx_stop" }, { type: "tx_stop" }],
  ])("writes %s", (_, message, wire) => {
    expect(JSON.parse(encodeClientMessage(message))).toEqual(wire);
  });
});

function dualLink(askDual = true) {
  const sockets = socketFactory();
  const timers = new ManualTimers();
  const calls: Array<[string, ...unknown[]]> = [];
  const record =
    (name: string) =>
    (...args: unknown[]) =>
      calls.push([name, ...args]);
  const events: RadioLinkEvents & DualLinkEvents = {
    onScanOffered: record("scanOffered"),
    onScanAudio: (khz, seq) => calls.push(["scanAudio", khz, seq]),
    onDualOffered: record("dualOffered"),
    onTunedB: record("tunedB"),
    onTuneRejectedB: record("tuneRejectedB"),
    onTxGranted: record("txGranted"),
    onTxGrantedB: record("txGrantedB"),
    onTxBeginB: record("txBeginB"),
    onAudioB: (seq) => calls.push(["audioB", seq]),
  };
  const link = new RadioLink("ws://x/radio/ws", events, {
    socketFactory: sockets.factory,
    setTimeoutFn: timers.setTimeoutFn,
    clearTimeoutFn: timers.clearTimeoutFn,
    askDual,
  });
  return { link, sockets, timers, calls };
}

const sent = (socket: { messages: unknown[] }) => socket.messages;
const scanFrame = (khz: number, seq: number) => {
  const bytes = new Uint8Array(10);
  const view = new DataView(bytes.buffer);
  view.setUint8(0, 2);
  view.setUint32(1, khz);
  view.setUint32(5, seq);
  return bytes.buffer;
};

describe("the link with radio B", () => {
  it("says hello on every open and sends nothing of B before the welcome", () => {
    const { link, sockets } = dualLink();
    link.connect();
    sockets.last().open();
    link.tuneB("460125");
    link.txStart(false, "b");
    link.setEmergency(true, "b");
    link.txStop("b");
    expect(sent(sockets.last())).toEqual([{ type: "hello", data: { extensions: ["dual"] } }]);
    // Answers about B before the welcome are strays.
    sockets.last().receiveJson({ type: "tuned", data: { ...CH, radio: "b" } });
    sockets.last().receiveJson({ type: "tx_granted", data: { radio: "b" } });
    sockets.last().receive(scanFrame(460125, 1));
    sockets.last().receiveJson({ type: "welcome", data: { extensions: ["dual"] } });
    expect(sent(sockets.last()).at(-1)).toEqual({
      type: "tune",
      data: { radio: "b", freq: "460125" },
    });
  });

  it("asks again after a reconnect and tunes B again after that welcome", () => {
    const { link, sockets, timers, calls } = dualLink();
    link.connect();
    sockets.last().open();
    link.tuneB("461125");
    sockets.last().receiveJson({ type: "welcome", data: { extensions: ["dual"] } });
    sockets.last().receiveJson({
      type: "tuned",
      data: { ...CH, freq: "461125", freq_khz: 461125, radio: "b" },
    });
    sockets.last().drop();
    timers.fire();
    sockets.last().open();
    expect(sent(sockets.last())).toEqual([{ type: "hello", data: { extensions: ["dual"] } }]);
    expect(link.dualAvailable).toBe(false);
    sockets.last().receiveJson({ type: "welcome", data: { extensions: ["dual"] } });
    expect(sent(sockets.last()).at(-1)).toEqual({
      type: "tune",
      data: { radio: "b", freq: "461125" },
    });
    expect(calls.filter((c) => c[0] === "dualOffered")).toHaveLength(2);
  });

  it("neither says hello nor takes a welcome when not asked to", () => {
    const { link, sockets, calls } = dualLink(false);
    link.connect();
    link.tuneB("460125");
    sockets.last().open();
    sockets.last().receiveJson({ type: "welcome", data: { extensions: ["dual"] } });
    expect(sent(sockets.last())).toEqual([]);
    expect(calls).toEqual([]);
  });

  it("hands B's channel's frames to B and other monitored channels' to scanning", () => {
    const { link, sockets, calls } = dualLink();
    link.connect();
    sockets.last().open();
    link.tuneB("460125");
    sockets.last().receiveJson({ type: "hello", data: { extensions: ["scan"] } });
    sockets.last().receiveJson({ type: "welcome", data: { extensions: ["dual"] } });
    sockets.last().receiveJson({ type: "tuned", data: { ...CH, radio: "b" } });
    sockets.last().receive(scanFrame(460125, 7));
    sockets.last().receive(scanFrame(461125, 8));
    expect(calls.filter((c) => c[0] === "audioB" || c[0] === "scanAudio")).toEqual([
      ["audioB", 7],
      ["scanAudio", 461125, 8],
    ]);
  });

  it.each<[string, Array<["ask" | "answer", string | null]>, boolean]>([
    // A took B's channel: the service's own off, nothing asked.
    ["the service's own off", [["answer", null]], true],
    [
      "the answer to an off asked for",
      [
        ["ask", "460125"],
        ["answer", "460125"],
        ["ask", null],
        ["answer", null],
      ],
      false,
    ],
    // The off answered is the one asked; the channel asked after it is still to come.
    [
      "an off answered with a channel asked since",
      [
        ["ask", "460125"],
        ["answer", "460125"],
        ["ask", null],
        ["ask", "461125"],
        ["answer", null],
      ],
      false,
    ],
    // The service's own off crosses a channel asked for: that channel still comes.
    [
      "the service's off crossing a channel asked",
      [
        ["ask", "461125"],
        ["answer", null],
      ],
      false,
    ],
  ])("tells %s apart", (_, steps, switchedOff) => {
    const { link, sockets, calls } = dualLink();
    link.connect();
    sockets.last().open();
    sockets.last().receiveJson({ type: "welcome", data: { extensions: ["dual"] } });
    for (const [what, freq] of steps) {
      if (what === "ask") link.tuneB(freq);
      else if (freq === null)
        sockets
          .last()
          .receiveJson({ type: "tuned", data: { radio: "b", freq: null, freq_khz: null } });
      else
        sockets.last().receiveJson({
          type: "tuned",
          data: { ...CH, freq, freq_khz: Number(freq), radio: "b" },
        });
    }
    expect(calls.filter((c) => c[0] === "tunedB").at(-1)).toEqual(["tunedB", null, switchedOff]);
  });
});

describe("radio B's record", () => {
  it.each<[string, string | null, Partial<typeof DEFAULT_SETTINGS.radioB>]>([
    ["no record", null, { on: false, pan: "right", levelPct: 100, ptt: null }],
    ["a record from before B", JSON.stringify({ pttMode: "hold" }), { on: false, ptt: null }],
    [
      "B's fields out of range",
      JSON.stringify({
        radioB: {
          on: "yes",
          freqKhz: -5,
          ptt: { kind: "key", code: 999 },
          pan: "up",
          levelPct: 47,
        },
      }),
      { on: false, freqKhz: 460125, ptt: null, pan: "right", levelPct: 50 },
    ],
  ])("reads %s as B off or its defaults", (_, text, expected) => {
    expect(parseSettings(text).radioB).toMatchObject(expected);
  });
});

describe("both radios on the LCD", () => {
  const line = (radio: "a" | "b", over: object = {}) => ({
    radio,
    selected: false,
    channel: radio === "a" ? "PH1 COMM" : "ODNR TAC",
    freqKhz: radio === "a" ? 460500 : 460125,
    tx: false,
    speaker: null,
    emergency: false,
    ...over,
  });

  it.each<[string, object, object, string[][]]>([
    [
      "one transmitting and the selected one hearing an emergency",
      { tx: true },
      { selected: true, speaker: "K9-12", emergency: true },
      [
        [" ", "A", "PH1 COMM"],
        [" ", "", "TX"],
        [">", "B", "ODNR TAC"],
        [" ", "", "RX K9-12 EMER"],
      ],
    ],
    [
      "both quiet, B refused its channel",
      { selected: true },
      { channel: "SAME CHANNEL", freqKhz: null },
      [
        [">", "A", "PH1 COMM"],
        [" ", "", "460.500"],
        [" ", "B", "SAME CHANNEL"],
        [" ", "", ""],
      ],
    ],
  ])("marks the selected radio and says what is on each: %s", (_, a, b, expected) => {
    const rows = radioRows([line("a", a), line("b", b)]);
    expect(rows.map((r) => [r.mark, r.key, r.value])).toEqual(expected);
    // The selected radio's two lines are lit together.
    expect(rows.map((r) => r.selected)).toEqual(
      [a, a, b, b].map((o) => (o as { selected?: boolean }).selected === true),
    );
  });

  it("names the radio that heard each recent call, and none with one radio", () => {
    const call = {
      callsign: "K9",
      channel: "ODNR TAC",
      time: "14:03",
      seconds: 4,
      emergency: false,
      pinned: false,
    };
    const screen = renderScreen({
      kind: "recent",
      rows: [{ ...call, radio: "b" }, call],
      index: 0,
    });
    const values = screen.body.kind === "menu" ? screen.body.rows.map((r) => r.value) : [];
    expect(values).toEqual(["K9 14:03", "B ODNR TAC 0:04", "K9 14:03", "ODNR TAC 0:04"]);
  });

  it("puts the lines in place of the body and keeps the rest of the screen", () => {
    const tuned = { ...CH, freq: "460.500", freq_khz: 460500, label: "PH1 COMM" };
    const one = renderScreen({ kind: "idle", tuned, callsign: "ADAM-12", pttLabel: "T" });
    const two = renderScreen({
      kind: "idle",
      tuned,
      callsign: "ADAM-12",
      pttLabel: "T",
      radios: [line("a", { selected: true }), line("b")],
    });
    expect({ ...two, body: one.body }).toEqual(one);
    expect(two.body).toMatchObject({ kind: "menu", radios: true });
  });
});

describe("the radio with radio B", () => {
  async function world(dual = true, bOn = true, stored = {}) {
    const w = new World({ dual, bOn, hold: false }, stored);
    await w.start();
    await w.settle();
    return w;
  }

  it("shows both channels and the knobs' radio, and the select key moves them", async () => {
    const w = await world();
    const lines = () => {
      const screen = w.controller.view().screen;
      return "radios" in screen ? screen.radios?.map((l) => [l.radio, l.selected, l.channel]) : [];
    };
    expect(lines()).toEqual([
      ["a", true, "PH1 COMM"],
      ["b", false, "ODNR TAC"],
    ]);
    await w.apply({ do: "select" });
    await w.apply({ do: "preset", index: 2 });
    await w.settle();
    expect(lines()).toEqual([
      ["a", false, "PH1 COMM"],
      ["b", true, "PH3 OSHP"],
    ]);
    expect(w.state.settings.radioB.freqKhz).toBe(461125);
  });

  it("hides B without the service's welcome: no lines, no menu rows, B's key does nothing", async () => {
    const w = await world(false, true);
    const screen = w.controller.view().screen;
    expect(screen.kind).toBe("idle");
    expect("radios" in screen && screen.radios).toBeFalsy();
    const items = new Set<string>();
    w.controller.callbacks.onMenuToggle();
    for (let i = 0; i < 40; i++) {
      w.controller.moveMenu(1);
      items.add(w.state.menuItem);
    }
    expect([...items].filter((i) => /B$/.test(i))).toEqual([]);
    const before = w.peer!.socket.sent.length;
    await w.apply({ do: "ptt", radio: "b" });
    expect(w.peer!.socket.sent.length).toBe(before);
  });

  it("talks on B with B's key while A goes on hearing its channel", async () => {
    const w = await world();
    await w.apply({ do: "botKeys", khz: 460500 });
    await w.apply({ do: "deliver", n: 10 });
    await w.apply({ do: "ptt", radio: "b" });
    await w.apply({ do: "deliver", n: 10 });
    expect(w.state).toMatchObject({ txGranted: true, txRadio: "b", incoming: { callsign: "BOT" } });
    expect(w.peer!.socket.messages).toContainEqual({
      type: "tx_start",
      data: { emergency: false, radio: "b" },
    });
    const screen = w.controller.view().screen;
    expect(screen).toMatchObject({ kind: "tx", tuned: { freq_khz: 460125 } });
    await w.apply({ do: "ptt", radio: "b" });
    await w.apply({ do: "deliver", n: 10 });
    expect(w.state.txGranted).toBe(false);
    expect(w.peer!.socket.messages.at(-1)).toEqual({ type: "tx_stop", data: { radio: "b" } });
  });

  it("plays B on a player of its own at B's pan and level, with A moved left", async () => {
    const w = await world(true, true, {});
    const [a, b] = w.players;
    expect(w.players).toHaveLength(2);
    await w.apply({ do: "botKeys", khz: 460125 });
    await w.apply({ do: "deliver", n: 10 });
    expect(b!.placements.at(-1)).toEqual([1, 1]);
    expect(b!.calls).toContain("begin");
    // A's voice goes left once a transmission places it.
    await w.apply({ do: "botEnds" });
    await w.apply({ do: "deliver", n: 10 });
    await w.apply({ do: "botKeys", khz: 460500 });
    await w.apply({ do: "deliver", n: 10 });
    expect(a!.placements.at(-1)).toEqual([-1, 1]);
    await w.apply({ do: "botEnds" });
    await w.apply({ do: "deliver", n: 10 });
    // Each call says which radio heard it, on the recent calls list too.
    expect(w.state.recent.map((c) => [c.radio, c.freqKhz])).toEqual([
      ["a", 460500],
      ["b", 460125],
    ]);
    w.controller.callbacks.onMenuToggle();
    for (let i = 0; i < 40 && w.state.menuItem !== "recent"; i++) w.controller.moveMenu(1);
    w.controller.callbacks.onNavSelect();
    const list = w.controller.view().screen;
    expect(list.kind === "recent" && list.rows.map((r) => [r.radio, r.channel])).toEqual([
      ["a", "PH1 COMM"],
      ["b", "ODNR TAC"],
    ]);
  });

  it("binds B's key while B is on and unbinds it when B goes off; a radio without B binds nothing", async () => {
    const w = await world();
    await w.apply({ do: "row", item: "radioB", delta: 1 });
    const pttB = (calls: unknown[][]) => calls.filter((c) => c[1] === "ptt-b");
    expect(pttB(w.hostCalls)).toEqual([
      ["set_control_binding", "ptt-b", { kind: "key", code: 66 }],
      ["set_control_binding", "ptt-b", null],
    ]);
    const off = await world(true, false);
    expect(pttB(off.hostCalls)).toEqual([]);
    // Every key reaches the host inside capture mode, B's and the controls' alike.
    let capturing = false;
    for (const [command, arg] of w.hostCalls) {
      if (command === "set_ptt_capture_mode") capturing = arg as boolean;
      else expect([command, arg, capturing]).toEqual([command, arg, true]);
    }
  });

  it("raises the emergency on the selected radio's channel", async () => {
    const w = await world();
    await w.apply({ do: "select" });
    w.controller.raiseEmergency();
    expect(w.peer!.socket.messages.at(-1)).toEqual({
      type: "emergency",
      data: { active: true, radio: "b" },
    });
    expect(w.controller.view().screen).toMatchObject({
      kind: "emergency",
      tuned: { label: "ODNR TAC" },
    });
  });

  it("keeps B on when it is switched off and on again before the service answers", async () => {
    const w = await world();
    await w.apply({ do: "row", item: "radioB", delta: 1 });
    await w.apply({ do: "row", item: "radioB", delta: 1 });
    await w.settle();
    expect(w.state.settings.radioB.on).toBe(true);
    expect(w.state.tunedB?.freq_khz).toBe(460125);
  });

  it("turns B off when A takes B's channel", async () => {
    const w = await world();
    await w.apply({ do: "preset", index: 1 });
    await w.settle();
    expect(w.state.tuned?.freq_khz).toBe(460125);
    expect(w.state.settings.radioB.on).toBe(false);
    expect(w.state.tunedB).toBeNull();
  });
});
