import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeHarness, PH1, settle } from "./controllerHarness";
import { UPDATE_IDLE_MS } from "../../src/radio/controllerState";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

/** A paired radio whose link is open and tuned to PH1 COMM. */
async function tunedRadio(opts: Parameters<typeof makeHarness>[0] = {}) {
  const h = makeHarness(opts);
  h.controller.start();
  await settle();
  h.link.opens();
  h.link.tuned(PH1);
  await settle();
  return h;
}

describe("pairing at first start", () => {
  it("shows pairing without a code, and opens the first code's page once, by itself", async () => {
    const h = makeHarness({ token: null });
    h.controller.start();
    await settle();
    expect(h.screen()).toEqual({ kind: "pairing", code: null, requested: false, opened: false });
    expect(h.pairings).toHaveLength(1);
    expect(h.links).toHaveLength(0);

    h.pairings[0]!.onCode("ABCD-EFGH", "http://svc/radio/pair?code=ABCD-EFGH");
    expect(h.opened).toEqual(["http://svc/radio/pair?code=ABCD-EFGH"]);
    expect(h.screen()).toEqual({
      kind: "pairing",
      code: "ABCD-EFGH",
      requested: false,
      opened: true,
    });

    // The first gesture unlocks the sounds; the page it would open is open already.
    h.gesture.dispatchEvent(new Event("pointerdown"));
    await settle();
    expect(h.sounds).toContain("unlock");
    expect(h.screen()).toMatchObject({ kind: "pairing", requested: true });
    expect(h.pairings).toHaveLength(1);
    expect(h.opened).toHaveLength(1);
  });

  it("links with the token the pairing yields", async () => {
    const h = makeHarness({ token: null });
    h.controller.start();
    await settle();
    h.pairings[0]!.yields("fresh-token");
    await settle();
    expect(h.links).toHaveLength(1);
    expect(h.link.url).toBe("ws://svc/radio/ws?token=fresh-token");
    expect(h.screen()).toEqual({ kind: "linking", phase: "connecting" });
  });
});

describe("refused transmit requests", () => {
  it("flashes not_paired for 1500 ms and a second press does not lengthen it", async () => {
    const h = makeHarness({ token: null });
    h.controller.start();
    await settle();
    h.pressPtt();
    expect(h.sounds.filter((s) => s === "refusal")).toHaveLength(1);
    expect(h.screen()).toEqual({ kind: "blocked", reason: "not_paired" });
    vi.advanceTimersByTime(1000);
    h.pressPtt();
    expect(h.sounds.filter((s) => s === "refusal")).toHaveLength(2);
    vi.advanceTimersByTime(499);
    expect(h.screen().kind).toBe("blocked");
    vi.advanceTimersByTime(1);
    expect(h.screen().kind).toBe("pairing");
  });

  it("gives no_channel when the link is open but nothing is tuned, and no_link while connecting", async () => {
    const h = makeHarness();
    h.controller.start();
    await settle();
    h.pressPtt();
    expect(h.screen()).toEqual({ kind: "blocked", reason: "no_link" });
    vi.advanceTimersByTime(1500);
    h.link.opens();
    h.pressPtt();
    expect(h.screen()).toEqual({ kind: "blocked", reason: "no_channel" });
    expect(h.link.types()).not.toContain("tx_start");
  });
});

describe("tuning", () => {
  it.each([
    ["nothing was picked", null, "460500"],
    ["a preset was picked while linking", 2, "461125"],
  ])("asks for exactly one channel when the link first opens: %s", async (_case, picked, freq) => {
    const h = makeHarness();
    h.controller.start();
    await settle();
    if (picked !== null) h.controller.callbacks.onPresetSelect(picked);
    h.link.opens();
    expect(h.link.sent).toEqual([{ type: "tune", freq }]);
    // A reconnect asks for the same channel again, once.
    h.link.tuned({ ...PH1, freq, freq_khz: Number(freq) });
    h.link.drops();
    h.link.opens();
    expect(h.link.sent).toEqual([
      { type: "tune", freq },
      { type: "tune", freq },
    ]);
  });

  it("keeps INVALID on the entry screen through new digits until a tuned arrives", async () => {
    const h = await tunedRadio();
    const cb = h.controller.callbacks;
    cb.onEntryChange("12");
    cb.onEntryInvalid();
    cb.onEntryChange("");
    cb.onEntryChange("46");
    expect(h.screen()).toEqual({ kind: "entry", digits: "46", error: "INVALID" });
    cb.onEntryChange("460125");
    cb.onTune("460125");
    expect(h.link.sent.at(-1)).toEqual({ type: "tune", freq: "460125" });
    cb.onEntryChange("4");
    expect(h.screen()).toMatchObject({ kind: "entry", error: "INVALID" });
    h.link.events.onTuned({ ...PH1, freq: "460.125", freq_khz: 460125 });
    expect(h.screen()).toEqual({ kind: "entry", digits: "4", error: null });
  });

  it("shows a tune rejection's reason on the entry screen", async () => {
    const h = await tunedRadio();
    h.controller.callbacks.onEntryChange("999");
    h.link.events.onTuneRejected("UNKNOWN FREQ");
    expect(h.screen()).toMatchObject({ kind: "entry", error: "UNKNOWN FREQ" });
  });
});

describe("transmit floor", () => {
  it("asks, is granted, counts time, and leaves TX only on tx_end", async () => {
    const h = await tunedRadio();
    h.pressPtt();
    expect(h.link.sent.at(-1)).toEqual({ type: "tx_start", emergency: false });
    expect(h.controller.view().ptt).toBe(true);
    expect(h.capture.gateOpen).toBe(false);
    h.link.events.onTxGranted();
    expect(h.capture.gateOpen).toBe(true);
    expect(h.sounds).toContain("chirp");
    vi.advanceTimersByTime(1000);
    expect(h.screen()).toMatchObject({ kind: "tx", elapsedSeconds: 1, pttLabel: "T" });

    h.pressPtt(); // second press gives the floor back
    expect(h.link.sent.at(-1)).toEqual({ type: "tx_stop" });
    expect(h.capture.gateOpen).toBe(false);
    expect(h.screen().kind).toBe("tx");
    h.link.events.onTxEnd("stop");
    expect(h.screen().kind).toBe("idle");
  });

  it("closes the gate on a link drop and sends nothing", async () => {
    const h = await tunedRadio();
    h.pressPtt();
    h.link.events.onTxGranted();
    const sentBefore = h.link.sent.length;
    h.link.drops();
    expect(h.capture.gateOpen).toBe(false);
    expect(h.controller.view().ptt).toBe(false);
    expect(h.link.sent).toHaveLength(sentBefore);
    expect(h.screen().kind).toBe("offline");
  });

  // The service ends a transmission when the socket goes (or forgets it when it
  // restarts), and the tx_end cannot reach this radio: the new connection starts clean.
  it.each([
    {
      what: "transmitting",
      onAir: (h: Awaited<ReturnType<typeof tunedRadio>>) => {
        h.pressPtt();
        h.link.events.onTxGranted();
      },
      kind: "tx",
    },
    {
      what: "receiving",
      onAir: (h: Awaited<ReturnType<typeof tunedRadio>>) =>
        h.link.events.onTxBegin({ callsign: "BOT-1", emergency: false }),
      kind: "rx",
    },
  ])("comes back idle, not stuck, after a drop while $what", async ({ onAir, kind }) => {
    const h = await tunedRadio();
    onAir(h);
    expect(h.screen().kind).toBe(kind);
    h.link.drops();
    h.link.opens();
    expect(h.screen().kind).toBe("idle");
    // A voice cut off mid-way is closed in the player, so its buffer does not wait for more.
    expect(h.player.calls.filter((c) => c === "end")).toHaveLength(kind === "rx" ? 1 : 0);
    // The next press asks for the floor instead of releasing a floor it no longer has.
    h.pressPtt();
    expect(h.link.sent.at(-1)).toEqual({ type: "tx_start", emergency: false });
    h.link.events.onTxGranted();
    expect(h.screen().kind).toBe("tx");
  });

  it("stops a transmission and disables push-to-talk when hidden; presses do nothing until shown", async () => {
    const h = await tunedRadio();
    expect(h.hostCalls).toContainEqual(["set_ptt_enabled", true]);
    h.pressPtt();
    h.toggleOverlay();
    expect(h.link.sent.at(-1)).toEqual({ type: "tx_stop" });
    expect(h.hostCalls.at(-1)).toEqual(["set_ptt_enabled", false]);
    const sent = h.link.sent.length;
    h.pressPtt();
    expect(h.link.sent).toHaveLength(sent);
    expect(h.sounds).not.toContain("refusal");
    h.toggleOverlay();
    expect(h.hostCalls.at(-1)).toEqual(["set_ptt_enabled", true]);
    expect(h.controller.view().hidden).toBe(false);
  });

  it("shows a denial for 1500 ms", async () => {
    const h = await tunedRadio();
    h.pressPtt();
    h.link.events.onTxDenied("busy");
    expect(h.screen()).toEqual({ kind: "denied", tuned: PH1, reason: "busy" });
    expect(h.controller.view().ptt).toBe(false);
    vi.advanceTimersByTime(1500);
    expect(h.screen().kind).toBe("idle");
  });
});

describe("emergency", () => {
  it("plays the alert on the first acknowledgement only, and again after a cancel", async () => {
    const h = await tunedRadio({ me: { callsign: "ADAM-12" } });
    h.controller.callbacks.onEmergencyActivate();
    expect(h.link.sent.at(-1)).toEqual({ type: "emergency", active: true });
    // Until the service has it, the screen says it is on its way.
    expect(h.screen()).toMatchObject({ kind: "emergency", pending: true });
    expect(h.sounds).not.toContain("alert");
    h.link.events.onEmergencyAck(true, "channel");
    h.link.events.onEmergencyAck(true, "channel");
    expect(h.sounds.filter((s) => s === "alert")).toHaveLength(1);
    expect(h.screen()).toEqual({
      kind: "emergency",
      tuned: PH1,
      cadNotified: true,
      callsign: "ADAM-12",
    });
    h.controller.callbacks.onEmergencyCancel();
    expect(h.link.sent.at(-1)).toEqual({ type: "emergency", active: false });
    expect(h.screen().kind).toBe("idle");
    // An answer to the cancelled one, still on its way, raises nothing.
    h.link.events.onEmergencyAck(true, "channel");
    expect(h.screen().kind).toBe("idle");
    h.controller.callbacks.onEmergencyActivate();
    h.link.events.onEmergencyAck(false, "channel");
    expect(h.sounds.filter((s) => s === "alert")).toHaveLength(2);
  });

  it("raises the emergency again on the channel after a reconnect, without a second alert", async () => {
    const h = await tunedRadio();
    h.controller.callbacks.onEmergencyActivate();
    h.link.events.onEmergencyAck(true, "channel");
    h.link.drops();
    h.link.opens();
    // Not before the re-tune is answered, so the service raises it on the channel.
    expect(h.link.types().filter((t) => t === "emergency")).toHaveLength(1);
    h.link.events.onTuned(PH1);
    expect(h.link.sent.at(-1)).toEqual({ type: "emergency", active: true });
    h.link.events.onEmergencyAck(true, "channel");
    expect(h.sounds.filter((s) => s === "alert")).toHaveLength(1);
    expect(h.screen().kind).toBe("emergency");

    // A cancelled emergency stays cancelled.
    h.controller.callbacks.onEmergencyCancel();
    expect(h.link.sent.at(-1)).toEqual({ type: "emergency", active: false });
    const sentBefore = h.link.sent.length;
    h.link.drops();
    h.link.opens();
    h.link.events.onTuned(PH1);
    expect(h.link.sent.slice(sentBefore)).toEqual([{ type: "tune", freq: PH1.freq }]);
  });

  it("hides the emergency screen when no channel is tuned, but keeps the button's active look", async () => {
    const h = await tunedRadio();
    h.controller.callbacks.onEmergencyActivate();
    h.link.events.onEmergencyAck(true, "x");
    h.link.events.onAuthFailure();
    await settle();
    expect(h.stored).toBeNull();
    expect(h.screen().kind).toBe("pairing");
    expect(h.controller.view().emergencyActive).toBe(true);
    h.pairings.at(-1)!.yields("t2");
    await settle();
    h.link.opens();
    expect(h.screen()).toEqual({ kind: "linking", phase: "tuning" });
  });
});

describe("menu", () => {
  it("steps volume from 0.8 by 0.05 up to 1, rounded", async () => {
    const h = await tunedRadio();
    const cb = h.controller.callbacks;
    cb.onMenuToggle();
    const seen: number[] = [];
    for (let i = 0; i < 5; i++) {
      cb.onNavRight();
      seen.push(h.controller.view().volume);
    }
    expect(seen).toEqual([0.85, 0.9, 0.95, 1, 1]);
    expect(h.player.volumes.at(-1)).toBe(1);
    expect(h.screen()).toMatchObject({
      kind: "menu",
      menu: { volumePct: 100, selected: "volume" },
    });
  });

  it("wraps presets left from the first to PH4 FCSO and tunes 462125", async () => {
    const h = await tunedRadio();
    const cb = h.controller.callbacks;
    cb.onMenuToggle();
    for (let i = 0; i < 3; i++) cb.onNavDown(); // volume -> presets
    cb.onNavLeft();
    expect(h.controller.view().presetIndex).toBe(3);
    expect(h.link.sent.at(-1)).toEqual({ type: "tune", freq: "462125" });
    expect(h.screen()).toMatchObject({ menu: { presetLabel: "PH4 FCSO", selected: "presets" } });
  });

  it("rebinds push-to-talk in the host in capture-mode brackets", async () => {
    const h = await tunedRadio();
    const cb = h.controller.callbacks;
    cb.onMenuToggle();
    cb.onNavDown();
    cb.onNavDown(); // ptt
    cb.onNavRight();
    await settle();
    expect(h.hostCalls.slice(-3)).toEqual([
      ["set_ptt_capture_mode", true],
      ["set_ptt_binding", { kind: "mouse", code: 1 }],
      ["set_ptt_capture_mode", false],
    ]);
    expect(h.screen()).toMatchObject({ menu: { pttBind: "MOUSE4" } });
  });

  it("shows the first input's label while the capture keeps the default until the row is stepped", async () => {
    const inputs = [
      { deviceId: "a", label: "Headset" },
      { deviceId: "b", label: "Webcam" },
    ];
    const h = await tunedRadio({ inputs });
    const cb = h.controller.callbacks;
    cb.onMenuToggle();
    expect(h.screen()).toMatchObject({ menu: { device: "Headset" } });
    expect(h.capture.used).toEqual([]);
    cb.onNavDown();
    cb.onNavRight();
    expect(h.capture.used).toEqual(["b"]);
    expect(h.screen()).toMatchObject({ menu: { device: "Webcam" } });
  });

  it("ignores navigation while the menu is closed", async () => {
    const h = await tunedRadio();
    h.controller.callbacks.onNavRight();
    h.controller.callbacks.onNavDown();
    expect(h.controller.view().volume).toBe(0.8);
    expect(h.controller.snapshot.menuItem).toBe("volume");
  });
});

describe("start-up reads", () => {
  it("installs an automatic update once the radio has been idle a while, and shows it for 8000 ms", async () => {
    const h = await tunedRadio({ update: { version: "0.3.0", auto: true } });
    expect(h.installs).toHaveLength(0);
    expect(h.screen().kind).toBe("idle");
    vi.advanceTimersByTime(UPDATE_IDLE_MS);
    await settle();
    expect(h.installs).toHaveLength(1);
    expect(h.screen()).toEqual({ kind: "update", version: "0.3.0", auto: true });
    vi.advanceTimersByTime(7999);
    expect(h.screen().kind).toBe("update");
    vi.advanceTimersByTime(1);
    expect(h.screen().kind).toBe("idle");
    h.finishInstall(true);
    await settle();
    vi.advanceTimersByTime(UPDATE_IDLE_MS);
    await settle();
    expect(h.relaunches).toHaveLength(1);
  });

  it("leaves the radio as it is when the installation fails", async () => {
    const h = await tunedRadio({ update: { version: "0.3.0", auto: true } });
    vi.advanceTimersByTime(UPDATE_IDLE_MS);
    await settle();
    h.finishInstall(false);
    await settle();
    vi.advanceTimersByTime(60_000);
    await settle();
    expect(h.relaunches).toHaveLength(0);
    expect(h.installs).toHaveLength(1);
  });

  it("shows the first catalog entry's label when the host's binding is not in the catalog", async () => {
    const h = await tunedRadio({ binding: { kind: "key", code: 112 } });
    expect(h.screen()).toMatchObject({ kind: "idle", pttLabel: "T" });
  });

  it("finds the host's binding in the catalog", async () => {
    const h = await tunedRadio({ binding: { kind: "key", code: 20 } });
    expect(h.screen()).toMatchObject({ kind: "idle", pttLabel: "CAPS" });
  });

  it.each([
    [{ callsign: "ADAM-12", username: "adam" }, "ADAM-12"],
    [{ username: "adam" }, "adam"],
    [{}, "UNIT"],
    [null, "UNIT"],
    [undefined, "UNIT"],
  ])("takes the call sign from /api/me %j", async (me, expected) => {
    const h = await tunedRadio({ me });
    expect(h.screen()).toMatchObject({ kind: "idle", callsign: expected });
  });

  it("plays at 0.8 from the player's first sound", async () => {
    const h = await tunedRadio();
    expect(h.player.volumes[0]).toBe(0.8);
  });

  it("shows nomic when the capture is unsupported", async () => {
    const h = await tunedRadio({ micSupported: false });
    expect(h.screen()).toMatchObject({ kind: "nomic" });
  });
});

describe("ending", () => {
  it("undoes everything: link closed, listeners released, engines stopped, no more events", async () => {
    const h = await tunedRadio();
    const link = h.link;
    h.controller.stop();
    expect(link.closed).toBe(true);
    expect(h.released.sort()).toEqual(["controls", "ptt", "toggle"]);
    expect(h.capture.stopped).toBe(true);
    expect(h.player.calls).toContain("stop");
    link.events.onTxBegin({ callsign: "X", emergency: false });
    expect(h.player.calls).not.toContain("begin");
  });

  it("releases a host subscription that completes after the controller ended", async () => {
    const h = makeHarness();
    h.controller.start();
    h.controller.stop();
    await settle();
    expect(h.released.sort()).toEqual(["controls", "ptt", "toggle"]);
  });
});

describe("receiving", () => {
  it("resets the player on tx_begin, shows RX, and hands frames to the player", async () => {
    const h = await tunedRadio();
    h.link.events.onTxBegin({ callsign: "BOT-1", emergency: true });
    h.link.events.onAudio(0, new Uint8Array([1]));
    h.link.events.onAudio(1, new Uint8Array([1]));
    expect(h.player.calls).toEqual(["begin"]);
    expect(h.player.pushed).toEqual([0, 1]);
    expect(h.screen()).toEqual({ kind: "rx", tuned: PH1, speaker: "BOT-1", emergency: true });
    h.link.events.onTxEnd("stop");
    expect(h.player.calls).toEqual(["begin", "end"]);
  });

  it("sends captured frames only while the link is open", async () => {
    const h = await tunedRadio();
    h.capture.onFrame(0, new Uint8Array([1]));
    h.link.drops();
    h.capture.onFrame(1, new Uint8Array([1]));
    expect(h.link.audio).toEqual([0]);
  });
});

describe("outages and refusals", () => {
  const refused =
    (error: string, status = 401) =>
    () =>
      new Response(JSON.stringify({ error }), { status });

  it("stays paired and offline through any number of failed handshakes while the service is unreachable", async () => {
    const h = await tunedRadio(); // identity requests fail: the service is down
    h.link.drops();
    for (let i = 0; i < 20; i++) h.link.failsHandshakes();
    await settle();
    expect(h.stored).toBe("tok");
    expect(h.links).toHaveLength(1);
    expect(h.link.closed).toBe(false);
    expect(h.pairings).toHaveLength(0);
    expect(h.opened).toEqual([]);
    expect(h.screen().kind).toBe("offline");
    h.link.opens();
    h.link.events.onTuned(PH1);
    expect(h.screen().kind).toBe("idle");
  });

  it.each([
    ["unknown_device", 401],
    ["revoked_device", 403],
  ])(
    "forgets the token when the service answers %s after failed handshakes",
    async (error, status) => {
      let refuse = false;
      const h = await tunedRadio({
        identity: () =>
          refuse
            ? refused(error, status)()
            : new Response(JSON.stringify({ callsign: "ADAM-12" }), { status: 200 }),
      });
      refuse = true;
      h.link.drops();
      h.link.failsHandshakes();
      await settle();
      expect(h.stored).toBeNull();
      expect(h.link.closed).toBe(true);
      expect(h.pairings).toHaveLength(1);
    },
  );

  it("keeps the token when the service is up but does not refuse it", async () => {
    const h = await tunedRadio({ identity: () => new Response("{}", { status: 500 }) });
    h.link.drops();
    h.link.failsHandshakes();
    await settle();
    expect(h.stored).toBe("tok");
    expect(h.pairings).toHaveLength(0);
  });

  it.each([
    [4401, null, "pairing"],
    [4403, null, "pairing"],
    [4409, "tok", "offline"],
    [1006, "tok", "offline"],
    [1001, "tok", "offline"],
  ])("on close code %i keeps token %s and shows %s", async (code, token, kind) => {
    const h = await tunedRadio();
    h.link.drops(code);
    await settle();
    expect(h.stored).toBe(token);
    expect(h.screen().kind).toBe(kind);
  });

  it("ends a transmission, its gate and its timer when the service refuses the radio mid-TX", async () => {
    const h = await tunedRadio();
    h.pressPtt();
    h.link.events.onTxGranted();
    h.link.events.onTxBegin({ callsign: "BOT-1", emergency: false }); // not possible, but on air
    vi.advanceTimersByTime(1000);
    h.link.drops(4403);
    expect(h.capture.gateOpen).toBe(false);
    expect(h.controller.snapshot).toMatchObject({
      txGranted: false,
      txRequested: false,
      incoming: null,
    });
    const elapsed = h.controller.snapshot.elapsedSeconds;
    vi.advanceTimersByTime(3000);
    expect(h.controller.snapshot.elapsedSeconds).toBe(elapsed);
    // The player is not left waiting for more of the voice.
    expect(["end", "drop"]).toContain(h.player.calls.at(-1));
    expect(h.screen().kind).toBe("pairing");
  });
});

describe("identity", () => {
  it("asks for the device token's account at start and shows its call sign", async () => {
    const seen: Array<string | null> = [];
    const h = await tunedRadio({
      identity: (token) => {
        seen.push(token);
        return new Response(JSON.stringify({ callsign: "ADAM-12" }), { status: 200 });
      },
    });
    expect(seen).toEqual(["tok"]);
    expect(h.screen()).toMatchObject({ kind: "idle", callsign: "ADAM-12" });
  });

  it("asks again with the token pairing yields", async () => {
    const seen: Array<string | null> = [];
    const h = makeHarness({
      token: null,
      identity: (token) => {
        seen.push(token);
        return token
          ? new Response(JSON.stringify({ username: "adam" }), { status: 200 })
          : new Response("{}", { status: 401 });
      },
    });
    h.controller.start();
    await settle();
    h.pairings[0]!.yields("fresh");
    await settle();
    h.link.opens();
    h.link.events.onTuned(PH1);
    await settle();
    expect(seen).toEqual([null, "fresh"]);
    expect(h.screen()).toMatchObject({ kind: "idle", callsign: "adam" });
  });
});

describe("retuning while receiving", () => {
  it.each([
    ["the service says tx_end first", true],
    ["only the new channel's tuned arrives", false],
  ])("leaves RX for the new channel: %s", async (_case, txEndFirst) => {
    const h = await tunedRadio();
    h.link.events.onTxBegin({ callsign: "BOT-1", emergency: false });
    expect(h.screen().kind).toBe("rx");
    h.controller.callbacks.onPresetSelect(1);
    if (txEndFirst) h.link.events.onTxEnd("retune");
    const odnr = { ...PH1, freq: "460.125", freq_khz: 460125, label: "ODNR TAC" };
    h.link.tuned(odnr);
    expect(h.screen()).toMatchObject({ kind: "idle", tuned: odnr });
    expect(h.controller.snapshot.incoming).toBeNull();
    // What was still buffered from the old channel is not played on the new one.
    expect(h.player.calls.slice(1)).toEqual(["drop"]);
  });

  it("lets the talker's last words play out when the talker ends, not the listener", async () => {
    const h = await tunedRadio();
    h.link.events.onTxBegin({ callsign: "BOT-1", emergency: false });
    h.link.events.onTxEnd("retune"); // the talker tuned away
    expect(h.player.calls).toEqual(["begin", "end"]);
  });

  it("keeps receiving when the service confirms the same channel again", async () => {
    const h = await tunedRadio();
    h.link.events.onTxBegin({ callsign: "BOT-1", emergency: false });
    h.link.tuned(PH1);
    expect(h.screen().kind).toBe("rx");
    expect(h.player.calls).toEqual(["begin"]);
  });
});

describe("switching the microphone", () => {
  it.each([
    ["idle", false],
    ["transmitting", true],
  ])("leaves the gate to the floor while %s", async (_case, transmitting) => {
    const inputs = [
      { deviceId: "a", label: "A" },
      { deviceId: "b", label: "B" },
    ];
    const h = await tunedRadio({ inputs });
    if (transmitting) {
      h.pressPtt();
      h.link.events.onTxGranted();
    }
    const gateBefore = h.capture.gate.length;
    h.controller.callbacks.onMenuToggle();
    h.controller.moveMenu(1); // device row
    h.controller.callbacks.onNavRight();
    await settle();
    expect(h.capture.used).toEqual(["b"]);
    // The controller never drives the gate for a switch: the capture keeps the floor's gate.
    expect(h.capture.gate.slice(gateBefore)).toEqual([]);
    expect(h.capture.gateOpen).toBe(transmitting);
  });

  it("applies only the last switch asked for, whatever order they finish in", async () => {
    const inputs = [
      { deviceId: "a", label: "A" },
      { deviceId: "b", label: "B" },
      { deviceId: "c", label: "C" },
    ];
    const h = await tunedRadio({ inputs });
    h.capture.autoSwitch = false;
    h.controller.callbacks.onMenuToggle();
    h.controller.moveMenu(1);
    h.controller.callbacks.onNavRight(); // b
    h.controller.callbacks.onNavRight(); // c
    expect(h.capture.switches.map((x) => x.id)).toEqual(["b", "c"]);
    h.capture.switches[1]!.settle(true);
    await settle();
    h.capture.switches[0]!.settle(false); // the superseded switch gives up late
    await settle();
    expect(h.controller.snapshot.micLive).toBe(true);
    expect(h.screen().kind).not.toBe("nomic");
  });
});

// Ordinary events in orders the rest of this file does not try. Each case was once a radio
// whose LCD said one thing while it did another.
describe("orders of events", () => {
  describe("a rejected tune", () => {
    it("shows the rejected frequency and the reason on the entry screen", async () => {
      const h = await tunedRadio();
      const cb = h.controller.callbacks;
      cb.onEntryChange("999999");
      cb.onTune("999999");
      h.link.rejects("NO CHANNEL");
      expect(h.screen()).toEqual({ kind: "entry", digits: "999999", error: "NO CHANNEL" });
      // The radio is still where the service left it.
      cb.onEntryChange("");
      expect(h.screen()).toMatchObject({ kind: "idle", tuned: PH1 });
    });
  });

  describe("toggle push-to-talk", () => {
    it("keeps asking when another unit's tx_end crosses this radio's request, and opens for its grant", async () => {
      const h = await tunedRadio();
      h.link.events.onTxBegin({ callsign: "BOT-1", emergency: false });
      h.pressPtt();
      h.link.events.onTxEnd("stop"); // the other unit's transmission ends first
      expect(h.controller.view().ptt).toBe(true);
      h.link.events.onTxGranted();
      expect(h.capture.gateOpen).toBe(true);
      expect(h.screen().kind).toBe("tx");
      expect(h.controller.view().ptt).toBe(true);
      // Hiding now gives the floor back instead of holding it silent.
      h.toggleOverlay();
      expect(h.capture.gateOpen).toBe(false);
      expect(h.link.sent.at(-1)).toEqual({ type: "tx_stop" });
    });

    it.each([
      ["pressed twice before the grant", (h: Harness) => h.pressPtt()],
      ["hidden before the grant", (h: Harness) => h.toggleOverlay()],
    ])("never opens the microphone for a grant it no longer wants: %s", async (_case, undo) => {
      const h = await tunedRadio();
      h.pressPtt();
      undo(h);
      const stops = h.link.types().filter((t) => t === "tx_stop").length;
      h.link.events.onTxGranted();
      expect(h.capture.gate).not.toContain(true);
      expect(h.sounds).not.toContain("chirp");
      expect(h.screen().kind).not.toBe("tx");
      // The unwanted floor is given back.
      expect(h.link.types().filter((t) => t === "tx_stop").length).toBeGreaterThan(stops);
      h.link.events.onTxEnd("stop");
      expect(h.controller.snapshot).toMatchObject({ txRequested: false, txGranted: false });
    });

    it("opens only for the answer to the last request when presses outrun the service", async () => {
      const h = await tunedRadio();
      h.pressPtt();
      h.pressPtt();
      h.pressPtt(); // start, stop, start: the service grants, ends, grants
      h.link.events.onTxGranted();
      expect(h.capture.gate).not.toContain(true);
      h.link.events.onTxEnd("stop");
      expect(h.controller.view().ptt).toBe(true);
      h.link.events.onTxGranted();
      expect(h.capture.gateOpen).toBe(true);
      expect(h.screen().kind).toBe("tx");
    });
  });

  describe("pairing while the first code is open", () => {
    it("pairs with the first code approved after a click on the radio", async () => {
      const h = makeHarness({ token: null });
      h.controller.start();
      await settle();
      h.pairings[0]!.onCode("ABCD-EFGH", "http://svc/radio/pair?code=ABCD-EFGH");
      h.gesture.dispatchEvent(new Event("pointerdown"));
      await settle();
      expect(h.pairings).toHaveLength(1);
      expect(h.pairings[0]!.cancelled).toBe(false);
      expect(h.opened).toEqual(["http://svc/radio/pair?code=ABCD-EFGH"]);
      h.pairings[0]!.yields("approved");
      await settle();
      expect(h.link.url).toBe("ws://svc/radio/ws?token=approved");
    });

    it("re-opens the current code's page on the first gesture when it could not be opened", async () => {
      const h = makeHarness({ token: null, openResult: false });
      h.controller.start();
      await settle();
      h.pairings[0]!.onCode("ABCD-EFGH", "http://svc/radio/pair?code=ABCD-EFGH");
      await settle();
      h.gesture.dispatchEvent(new Event("pointerdown"));
      await settle();
      expect(h.pairings).toHaveLength(1);
      expect(h.opened).toEqual([
        "http://svc/radio/pair?code=ABCD-EFGH",
        "http://svc/radio/pair?code=ABCD-EFGH",
      ]);
    });

    it("opens no new browser tab by itself for a renewed code; a click on the radio opens it", async () => {
      const h = makeHarness({ token: null });
      h.controller.start();
      await settle();
      h.pairings[0]!.onCode("ABCD-EFGH", "http://svc/radio/pair?code=ABCD-EFGH");
      h.pairings[0]!.onCode("WXYZ-BCDF", "http://svc/radio/pair?code=WXYZ-BCDF");
      await settle();
      expect(h.opened).toEqual(["http://svc/radio/pair?code=ABCD-EFGH"]);
      expect(h.screen()).toMatchObject({ kind: "pairing", code: "WXYZ-BCDF", opened: false });
      h.gesture.dispatchEvent(new Event("pointerdown"));
      await settle();
      expect(h.opened.at(-1)).toBe("http://svc/radio/pair?code=WXYZ-BCDF");
      expect(h.screen()).toMatchObject({ kind: "pairing", code: "WXYZ-BCDF", opened: true });
    });
  });

  describe("an emergency pressed while the link is down", () => {
    it.each([
      [
        "offline after a drop",
        async () => {
          const h = await tunedRadio();
          h.link.drops();
          return h;
        },
      ],
      [
        "connecting for the first time",
        async () => {
          const h = makeHarness();
          h.controller.start();
          await settle();
          return h;
        },
      ],
    ])("is kept, shown as pending, and raised once linked and tuned: %s", async (_c, down) => {
      const h = await down();
      h.controller.callbacks.onEmergencyActivate();
      expect(h.screen()).toMatchObject({ kind: "emergency", pending: true });
      expect(h.controller.view().emergencyActive).toBe(true);
      h.link.opens();
      expect(h.link.types()).not.toContain("emergency");
      h.link.tuned(PH1);
      expect(h.link.sent.at(-1)).toEqual({ type: "emergency", active: true });
      h.link.events.onEmergencyAck(true, "channel");
      expect(h.screen()).toMatchObject({ kind: "emergency", cadNotified: true });
      expect(h.sounds.filter((s) => s === "alert")).toHaveLength(1);
    });

    it("is cancelled before it goes out when the user holds it off", async () => {
      const h = await tunedRadio();
      h.link.drops();
      h.controller.callbacks.onEmergencyActivate();
      h.controller.callbacks.onEmergencyCancel();
      h.link.opens();
      h.link.tuned(PH1);
      expect(h.link.types()).not.toContain("emergency");
      expect(h.screen().kind).toBe("idle");
    });

    it("is refused with the refusal tone where it cannot be kept (not paired)", async () => {
      const h = makeHarness({ token: null });
      h.controller.start();
      await settle();
      h.controller.callbacks.onEmergencyActivate();
      expect(h.sounds).toContain("refusal");
      expect(h.screen()).toEqual({ kind: "blocked", reason: "not_paired" });
    });
  });

  it("refuses push-to-talk without a microphone: no tx_start, the refusal tone, NO MIC", async () => {
    const h = await tunedRadio({ micSupported: false });
    h.pressPtt();
    expect(h.link.types()).not.toContain("tx_start");
    expect(h.sounds).toContain("refusal");
    expect(h.screen()).toEqual({ kind: "blocked", reason: "no_mic" });
  });

  describe("lamps", () => {
    const onAir = {
      tx: (h: Harness) => {
        h.pressPtt();
        h.link.events.onTxGranted();
      },
      rx: (h: Harness) => h.link.events.onTxBegin({ callsign: "BOT-1", emergency: false }),
    };
    const screens = {
      menu: (h: Harness) => h.controller.callbacks.onMenuToggle(),
      "recent calls": (h: Harness) => {
        h.controller.callbacks.onMenuToggle();
        while (h.controller.snapshot.menuItem !== "recent") h.controller.callbacks.onNavDown();
        h.controller.callbacks.onNavSelect();
      },
      "keypad entry": (h: Harness) => h.controller.callbacks.onEntryChange("46"),
      emergency: (h: Harness) => {
        h.controller.callbacks.onEmergencyActivate();
        h.link.events.onEmergencyAck(true, "channel");
      },
    };
    // A unit in emergency that talks is shown on the TX screen (below).
    it.each(
      Object.keys(screens).flatMap((screen) =>
        (["tx", "rx"] as const)
          .filter((what) => !(what === "tx" && screen === "emergency"))
          .map((what) => [what, screen] as const),
      ),
    )("says %s behind the %s screen", async (what, screen) => {
      const h = await tunedRadio();
      onAir[what](h);
      screens[screen as keyof typeof screens](h);
      expect(h.screen().kind).not.toBe(what);
      expect(h.controller.view()).toMatchObject({
        txActive: what === "tx",
        rxActive: what === "rx",
      });
    });

    it("shows the emergency on the TX screen of a unit in emergency", async () => {
      const h = await tunedRadio();
      h.controller.callbacks.onEmergencyActivate();
      h.link.events.onEmergencyAck(true, "channel");
      onAir.tx(h);
      expect(h.screen()).toMatchObject({ kind: "tx", emergency: true });
    });
  });

  describe("a drop", () => {
    it.each([
      ["transmitting", "tx", (h: Harness) => h.link.events.onTxGranted()],
      [
        "receiving",
        "rx",
        (h: Harness) => h.link.events.onTxBegin({ callsign: "B", emergency: false }),
      ],
    ])("ends TX and RX on the screen while %s", async (_case, _kind, onAirNow) => {
      const h = await tunedRadio();
      h.pressPtt();
      onAirNow(h);
      vi.advanceTimersByTime(1000);
      h.link.drops();
      expect(h.controller.snapshot).toMatchObject({ txGranted: false, incoming: null });
      expect(h.controller.view()).toMatchObject({ txActive: false, rxActive: false });
      const elapsed = h.controller.snapshot.elapsedSeconds;
      vi.advanceTimersByTime(5000);
      expect(h.controller.snapshot.elapsedSeconds).toBe(elapsed);
    });

    it("says the radio was replaced by another one, not that it is retrying", async () => {
      const h = await tunedRadio();
      h.pressPtt();
      h.link.events.onTxGranted();
      h.link.drops(4409);
      expect(h.screen()).toEqual({ kind: "offline", lastFreqKhz: 460500, replaced: true });
      expect(h.controller.snapshot.txGranted).toBe(false);
    });
  });

  describe("an automatic update", () => {
    it("waits until the radio is idle to install, and again to relaunch", async () => {
      const h = await tunedRadio({ updateLater: true });
      onAirTx(h);
      h.offerUpdate({ version: "0.3.0", auto: true });
      await settle();
      vi.advanceTimersByTime(60_000);
      expect(h.installs).toHaveLength(0);
      expect(h.screen().kind).toBe("tx");
      h.pressPtt();
      h.link.events.onTxEnd("stop");
      vi.advanceTimersByTime(UPDATE_IDLE_MS);
      await settle();
      expect(h.installs).toHaveLength(1);
      expect(h.screen()).toEqual({ kind: "update", version: "0.3.0", auto: true });
      // A call starts while it installs: the relaunch waits for its end.
      h.link.events.onTxBegin({ callsign: "BOT-1", emergency: false });
      h.finishInstall(true);
      await settle();
      vi.advanceTimersByTime(60_000);
      expect(h.relaunches).toHaveLength(0);
      h.link.events.onTxEnd("stop");
      vi.advanceTimersByTime(UPDATE_IDLE_MS);
      await settle();
      expect(h.relaunches).toHaveLength(1);
    });

    it.each([
      ["transmitting", (h: Harness) => onAirTx(h), "tx"],
      [
        "receiving",
        (h: Harness) => h.link.events.onTxBegin({ callsign: "B", emergency: false }),
        "rx",
      ],
      [
        "in an emergency",
        (h: Harness) => {
          h.controller.callbacks.onEmergencyActivate();
          h.link.events.onEmergencyAck(true, "channel");
        },
        "emergency",
      ],
    ])("never covers the screen while %s", async (_case, busy, kind) => {
      const h = await tunedRadio({ updateLater: true });
      busy(h);
      h.offerUpdate({ version: "0.3.0", auto: false });
      await settle();
      for (let i = 0; i < 10; i++) {
        vi.advanceTimersByTime(1000);
        expect(h.screen().kind).toBe(kind);
      }
    });

    it("shows a notice to reinstall by hand once idle, and installs nothing", async () => {
      const h = await tunedRadio({ update: { version: "0.3.0", auto: false } });
      expect(h.screen().kind).toBe("idle");
      vi.advanceTimersByTime(UPDATE_IDLE_MS);
      expect(h.screen()).toEqual({ kind: "update", version: "0.3.0", auto: false });
      vi.advanceTimersByTime(60_000);
      await settle();
      expect(h.screen().kind).toBe("idle");
      expect(h.installs).toHaveLength(0);
      expect(h.relaunches).toHaveLength(0);
    });

    it("never covers the pairing code", async () => {
      const h = makeHarness({ token: null, update: { version: "0.3.0", auto: true } });
      h.controller.start();
      await settle();
      h.pairings[0]!.onCode("ABCD-EFGH", "http://svc/radio/pair?code=ABCD-EFGH");
      vi.advanceTimersByTime(60_000);
      await settle();
      expect(h.screen()).toMatchObject({ kind: "pairing", code: "ABCD-EFGH" });
      expect(h.installs).toHaveLength(0);
    });
  });
});

type Harness = Awaited<ReturnType<typeof tunedRadio>>;

function onAirTx(h: Harness) {
  h.pressPtt();
  h.link.events.onTxGranted();
}
