import { describe, expect, it, vi } from "vitest";
import { RadioLink, type RadioLinkEvents, type RadioLinkOptions } from "../../src/radio/link";
import { ManualTimers, socketFactory } from "./fakes";

const URL = "ws://127.0.0.1:1/radio/ws?token=t";
const tunedData = {
  freq: "460500",
  freq_khz: 460500,
  label: "Dispatch",
  secure: false,
  authorized: true,
};

function setup(options: Partial<RadioLinkOptions> = {}) {
  const sockets = socketFactory();
  const timers = new ManualTimers();
  const calls: Array<[string, ...unknown[]]> = [];
  const record =
    (name: string) =>
    (...args: unknown[]) =>
      calls.push([name, ...args]);
  const events: Required<RadioLinkEvents> = {
    onConnectionChange: record("state"),
    onTuned: record("tuned"),
    onTuneRejected: record("tuneRejected"),
    onTxGranted: record("txGranted"),
    onTxDenied: record("txDenied"),
    onTxBegin: record("txBegin"),
    onTxEnd: record("txEnd"),
    onEmergencyAck: record("emergencyAck"),
    onAudio: record("audio"),
    onAuthFailure: record("authFailure"),
    onHandshakeFailures: record("handshakeFailures"),
    onReplaced: record("replaced"),
    onScanOffered: record("scanOffered"),
    onScanSet: record("scanSet"),
    onScanAudio: record("scanAudio"),
  };
  const link = new RadioLink(URL, events, {
    socketFactory: sockets.factory,
    setTimeoutFn: timers.setTimeoutFn,
    clearTimeoutFn: timers.clearTimeoutFn,
    ...options,
  });
  const states = () => calls.filter((c) => c[0] === "state").map((c) => c[1]);
  const named = (name: string) => calls.filter((c) => c[0] === name);
  return { link, sockets, timers, calls, states, named };
}

describe("RadioLink connection", () => {
  it("opens nothing before connect and a socket of array buffers at connect", () => {
    const { link, sockets, states } = setup();
    expect(link.connectionState).toBe("closed");
    expect(sockets.sockets).toHaveLength(0);
    link.connect();
    expect(sockets.last().url).toBe(URL);
    expect(sockets.last().binaryType).toBe("arraybuffer");
    sockets.last().open();
    expect(states()).toEqual(["connecting", "open"]);
    expect(link.connectionState).toBe("open");
  });

  it("has re-tuned before it raises open, so an owner tuning on open is not answered twice", () => {
    const { sockets } = setup();
    const order: string[] = [];
    const link = new RadioLink(
      URL,
      {
        onConnectionChange: (s) => {
          if (s === "open") order.push(`open after ${sockets.last().messages.length} sent`);
        },
      },
      { socketFactory: sockets.factory },
    );
    link.tune("461125");
    link.connect();
    sockets.last().open();
    expect(order).toEqual(["open after 1 sent"]);
  });

  it("sends a tune given while connecting as the first message once open", () => {
    const { link, sockets } = setup();
    link.connect();
    link.tune("460500");
    link.txStart();
    expect(sockets.last().sent).toEqual([]);
    expect(link.tunedTo).toBe("460500");
    sockets.last().open();
    expect(sockets.last().messages).toEqual([{ type: "tune", data: { freq: "460500" } }]);
  });

  it("sends the control messages of the protocol while open", () => {
    const { link, sockets } = setup();
    link.connect();
    sockets.last().open();
    link.txStart();
    link.txStart(true);
    link.txStop();
    link.setEmergency(true);
    link.setEmergency(false);
    expect(sockets.last().messages).toEqual([
      { type: "tx_start", data: { emergency: false } },
      { type: "tx_start", data: { emergency: true } },
      { type: "tx_stop" },
      { type: "emergency", data: { active: true } },
      { type: "emergency", data: { active: false } },
    ]);
  });

  it("sends audio only while open and reports whether it did", () => {
    const { link, sockets } = setup();
    expect(link.sendAudio(0, new Uint8Array([1]))).toBe(false);
    link.connect();
    expect(link.sendAudio(0, new Uint8Array([1]))).toBe(false);
    sockets.last().open();
    expect(link.sendAudio(0x01020304, new Uint8Array([9, 8]))).toBe(true);
    expect(sockets.last().sent).toEqual([new Uint8Array([1, 1, 2, 3, 4, 9, 8])]);
  });

  it("re-tunes to the last tuned text after a reconnect, by itself", () => {
    const { link, sockets, timers } = setup();
    link.connect();
    link.tune("460125");
    sockets.last().open();
    sockets.last().receiveJson({ type: "tuned", data: { ...tunedData, freq: "460.125" } });
    expect(link.tunedTo).toBe("460.125");
    sockets.last().drop(1000);
    expect(timers.fire()).toBe(500);
    sockets.last().open();
    expect(sockets.last().messages).toEqual([{ type: "tune", data: { freq: "460.125" } }]);
  });

  // The service keeps a radio on its channel when it rejects a tune; a fresh socket starts on
  // none, so re-sending the rejected channel would leave the radio on no channel at all.
  it.each([
    ["rejected", { type: "tune_rejected", data: { reason: "NO CHANNEL" } }, "460.500"],
    [
      "accepted",
      { type: "tuned", data: { ...tunedData, freq: "461.125", freq_khz: 461125 } },
      "461.125",
    ],
  ])(
    "re-tunes the last channel the service confirmed after a keypad tune was %s",
    (_case, answer, retuned) => {
      const { link, sockets, timers, named } = setup();
      link.connect();
      sockets.last().open();
      sockets.last().receiveJson({ type: "tuned", data: { ...tunedData, freq: "460.500" } });
      link.tune("461125");
      sockets.last().receiveJson(answer);
      expect(link.tunedTo).toBe(retuned);
      sockets.last().drop(1006);
      timers.fire();
      sockets.last().open();
      expect(sockets.last().messages).toEqual([{ type: "tune", data: { freq: retuned } }]);
      // A rejection names the channel it refused, so the owner can show it.
      if (answer.type === "tune_rejected")
        expect(named("tuneRejected")).toEqual([["tuneRejected", "NO CHANNEL", "461125"]]);
    },
  );

  it("asks for a channel that was never answered after the one confirmed, once the link is back", () => {
    const { link, sockets, timers } = setup();
    link.connect();
    sockets.last().open();
    sockets.last().receiveJson({ type: "tuned", data: { ...tunedData, freq: "460.500" } });
    link.tune("461125"); // the answer is lost with the socket
    sockets.last().drop(1006);
    timers.fire();
    sockets.last().open();
    expect(sockets.last().messages).toEqual([
      { type: "tune", data: { freq: "460.500" } },
      { type: "tune", data: { freq: "461125" } },
    ]);
  });

  it("re-tunes by the kilohertz when the service sent an empty freq text", () => {
    const { link, sockets } = setup();
    link.connect();
    sockets.last().open();
    sockets
      .last()
      .receiveJson({ type: "tuned", data: { ...tunedData, freq: "", freq_khz: 155475 } });
    expect(link.tunedTo).toBe("155475");
  });
});

describe("RadioLink back-off and giving up", () => {
  it("retries after 500, 1000, 2000, 5000 and then 10000 ms once a connection had opened", () => {
    const { link, sockets, timers, named } = setup({ handshakeFailureLimit: 0 });
    link.connect();
    sockets.last().open();
    sockets.last().drop(1000);
    const delays: number[] = [];
    for (let i = 0; i < 7; i++) {
      delays.push(timers.fire());
      sockets.last().drop(1006);
    }
    expect(delays).toEqual([500, 1000, 2000, 5000, 10000, 10000, 10000]);
    expect(named("authFailure")).toHaveLength(0);
  });

  // A service that accepts and closes at once (1013 busy, 1011) is not a link that came up.
  it.each([1013, 1011, 1006])(
    "keeps backing off while sockets close with %i right after opening, and starts again at 500 ms only after a link that stayed up",
    (code) => {
      let now = 0;
      const { link, sockets, timers } = setup({ now: () => now });
      link.connect();
      const delays: number[] = [];
      for (let i = 0; i < 5; i++) {
        sockets.last().open();
        now += 100;
        sockets.last().drop(code);
        delays.push(timers.fire());
      }
      expect(delays).toEqual([500, 1000, 2000, 5000, 10000]);
      sockets.last().open();
      now += 30_000;
      sockets.last().drop(code);
      expect(timers.fire()).toBe(500);
      // So does one the service served, however short: it answered the re-tune.
      sockets.last().drop(code);
      expect(timers.fire()).toBe(1000);
      sockets.last().open();
      sockets.last().receiveJson({ type: "tuned", data: tunedData });
      sockets.last().drop(code);
      expect(timers.fire()).toBe(500);
    },
  );

  // An unreachable service fails every handshake; that is no refusal of the token.
  it("asks its owner to check the token every fifth socket in a row that never opens, and keeps retrying", () => {
    const { link, sockets, timers, named } = setup();
    link.connect();
    const delays: number[] = [];
    for (let i = 0; i < 4; i++) {
      sockets.last().drop(1006);
      delays.push(timers.fire());
    }
    expect(named("handshakeFailures")).toHaveLength(0);
    for (let i = 0; i < 16; i++) {
      sockets.last().drop(1006);
      delays.push(timers.fire());
    }
    expect(delays.slice(0, 6)).toEqual([500, 1000, 2000, 5000, 10000, 10000]);
    expect(named("handshakeFailures")).toHaveLength(4);
    expect(named("authFailure")).toHaveLength(0);
    expect(sockets.sockets).toHaveLength(21);
    // However long it took, the service's return brings the link up and re-tuned.
    link.tune("460500");
    sockets.last().open();
    expect(link.connectionState).toBe("open");
    expect(sockets.last().messages).toEqual([{ type: "tune", data: { freq: "460500" } }]);
  });

  it("stops retrying when the owner closes it from the token check", () => {
    const { sockets, timers } = setup();
    const closing: RadioLink = new RadioLink(
      URL,
      { onHandshakeFailures: () => closing.close() },
      {
        socketFactory: sockets.factory,
        setTimeoutFn: timers.setTimeoutFn,
        clearTimeoutFn: timers.clearTimeoutFn,
        handshakeFailureLimit: 2,
      },
    );
    closing.connect();
    sockets.last().drop(1006);
    timers.fire();
    sockets.last().drop(1006);
    expect(timers.pending).toHaveLength(0);
    expect(closing.connectionState).toBe("closed");
  });

  it("starts counting handshake failures again when a socket opens in between", () => {
    const { link, sockets, timers, named } = setup();
    link.connect();
    for (let i = 0; i < 4; i++) {
      sockets.last().drop();
      timers.fire();
    }
    sockets.last().open();
    sockets.last().drop();
    for (let i = 0; i < 4; i++) {
      timers.fire();
      sockets.last().drop();
    }
    expect(named("handshakeFailures")).toHaveLength(0);
    timers.fire();
    sockets.last().drop();
    expect(named("handshakeFailures")).toHaveLength(1);
    expect(named("authFailure")).toHaveLength(0);
  });

  it("counts an error and the close that follows as one drop", () => {
    const { link, sockets, timers, states } = setup();
    link.connect();
    sockets.last().error();
    sockets.last().drop(1006);
    expect(timers.pending.map((t) => t.ms)).toEqual([500]);
    expect(states()).toEqual(["connecting", "closed"]);
    // Had the close counted again, four more failures would already give up.
    for (let i = 0; i < 3; i++) {
      timers.fire();
      sockets.last().error();
      sockets.last().drop(1006);
    }
    expect(timers.pending).toHaveLength(1);
  });

  it.each([1008, 3000, 4001, 4401, 4403])("gives up at once on close code %i", (code) => {
    const { link, sockets, timers, named } = setup();
    link.connect();
    sockets.last().open();
    sockets.last().drop(code);
    expect(named("authFailure")).toHaveLength(1);
    expect(timers.pending).toHaveLength(0);
    expect(link.connectionState).toBe("closed");
  });

  it("still gives up when a refusal code follows an error that scheduled a retry", () => {
    const { link, sockets, timers, named } = setup();
    link.connect();
    sockets.last().error();
    expect(timers.pending).toHaveLength(1);
    sockets.last().drop(4401);
    expect(named("authFailure")).toHaveLength(1);
    expect(timers.pending).toHaveLength(0);
  });

  it("takes its refusal codes and table from the options", () => {
    const { link, sockets, timers, named } = setup({ authCloseCodes: [4999], backoffMs: [] });
    link.connect();
    sockets.last().drop(4401);
    expect(timers.fire()).toBe(1000);
    sockets.last().drop(4999);
    expect(named("authFailure")).toHaveLength(1);
  });

  it("treats a socket that cannot be created as a failed handshake", () => {
    const { link, timers, named } = setup({
      socketFactory: () => {
        throw new SyntaxError("bad url");
      },
    });
    link.connect();
    for (let i = 0; i < 4; i++) timers.fire();
    expect(named("handshakeFailures")).toHaveLength(1);
    expect(named("authFailure")).toHaveLength(0);
    expect(timers.pending).toHaveLength(1);
  });

  it("stays down without a refusal when the service says a newer socket of this device took over", () => {
    const { link, sockets, timers, named } = setup();
    link.connect();
    sockets.last().open();
    sockets.last().drop(4409);
    expect(named("replaced")).toHaveLength(1);
    expect(named("authFailure")).toHaveLength(0);
    expect(timers.pending).toHaveLength(0);
    expect(link.connectionState).toBe("closed");
  });
});

describe("RadioLink close", () => {
  it("cancels a pending reconnect: no connecting follows", () => {
    const { link, sockets, timers, states } = setup();
    link.connect();
    sockets.last().open();
    sockets.last().drop(1000);
    expect(timers.pending).toHaveLength(1);
    link.close();
    expect(timers.pending).toHaveLength(0);
    expect(states()).toEqual(["connecting", "open", "closed"]);
    expect(sockets.sockets).toHaveLength(1);
  });

  it("closes the socket and ignores everything it does afterwards", () => {
    const { link, sockets, timers, calls } = setup();
    link.connect();
    const socket = sockets.last();
    socket.open();
    calls.length = 0;
    link.close();
    expect(socket.closeCalls).toBe(1);
    socket.receiveJson({ type: "tx_granted" });
    socket.drop(4401);
    socket.error();
    expect(calls).toEqual([["state", "closed"]]);
    expect(timers.pending).toHaveLength(0);
  });

  it("ignores a stale socket's events after it was replaced", () => {
    const { link, sockets, timers, named, states } = setup();
    link.connect();
    const first = sockets.last();
    first.error();
    timers.fire();
    first.drop(4401); // the first socket's close arrives late
    first.receiveJson({ type: "tx_granted" });
    expect(named("authFailure")).toHaveLength(0);
    expect(named("txGranted")).toHaveLength(0);
    expect(states()).toEqual(["connecting", "closed", "connecting"]);
  });
});

describe("RadioLink messages", () => {
  function opened() {
    const t = setup();
    t.link.connect();
    t.sockets.last().open();
    t.calls.length = 0;
    return t;
  }

  it("raises one event per known message with the data it carries", () => {
    const { sockets, calls } = opened();
    const s = sockets.last();
    s.receiveJson({ type: "tuned", data: tunedData });
    s.receiveJson({ type: "tune_rejected", data: { reason: "unknown_channel" } });
    s.receiveJson({ type: "tx_granted" });
    s.receiveJson({ type: "tx_denied", data: { reason: "busy" } });
    s.receiveJson({ type: "tx_begin", data: { callsign: "UNIT-3", emergency: false } });
    s.receiveJson({ type: "tx_end", data: { reason: "released" } });
    s.receiveJson({ type: "emergency_ack", data: { cad: true, scope: { channel: "460500" } } });
    expect(calls).toEqual([
      ["tuned", tunedData],
      ["tuneRejected", "unknown_channel"],
      ["txGranted"],
      ["txDenied", "busy"],
      ["txBegin", { callsign: "UNIT-3", emergency: false }],
      ["txEnd", "released"],
      ["emergencyAck", true, { channel: "460500" }],
    ]);
  });

  it.each([
    ["invalid JSON", "{type"],
    ["a JSON array", "[1,2]"],
    ["JSON null", "null"],
    ["an object without type", '{"data":{}}'],
    ["an unknown type", '{"type":"hello"}'],
    [
      "tuned without a string freq",
      JSON.stringify({ type: "tuned", data: { ...tunedData, freq: 460500 } }),
    ],
    ["tuned without data", '{"type":"tuned"}'],
    ["tx_begin without a callsign", '{"type":"tx_begin","data":{"emergency":false}}'],
    ["tx_denied without a reason", '{"type":"tx_denied","data":{}}'],
    ["emergency_ack without cad", '{"type":"emergency_ack","data":{"scope":1}}'],
  ])("ignores %s and keeps the socket", (_name, text) => {
    const { link, sockets, calls } = opened();
    sockets.last().receive(text);
    expect(calls).toEqual([]);
    expect(link.tunedTo).toBeNull();
    expect(sockets.last().closeCalls).toBe(0);
  });

  it("passes tx_end on with an empty reason rather than losing the end of a transmission", () => {
    const { sockets, calls } = opened();
    sockets.last().receive('{"type":"tx_end"}');
    expect(calls).toEqual([["txEnd", ""]]);
  });

  it("passes audio on as a view into the received buffer", () => {
    const { sockets, named } = opened();
    const buffer = new Uint8Array([1, 0xff, 0xff, 0xff, 0xfe, 7, 8, 9]).buffer;
    sockets.last().receive(buffer);
    const [[, seq, opus]] = named("audio") as [[string, number, Uint8Array]];
    expect(seq).toBe(0xfffffffe);
    expect([...opus]).toEqual([7, 8, 9]);
    expect(opus.buffer).toBe(buffer);
    expect(opus.byteOffset).toBe(5);
  });

  it.each([
    ["exactly five bytes", [1, 0, 0, 0, 1]],
    ["a frame of type 2", [2, 0, 0, 0, 1, 9]],
  ])("raises no audio for %s", (_name, bytes) => {
    const { sockets, calls } = opened();
    sockets.last().receive(new Uint8Array(bytes).buffer);
    expect(calls).toEqual([]);
  });

  it("ignores data that is neither text nor bytes", () => {
    const { sockets, calls } = opened();
    sockets.last().receive({ size: 3 });
    sockets.last().receive(42);
    expect(calls).toEqual([]);
  });
});

describe("RadioLink events", () => {
  it("does not raise the same state twice", () => {
    const onConnectionChange = vi.fn();
    const sockets = socketFactory();
    const timers = new ManualTimers();
    const link = new RadioLink(
      URL,
      { onConnectionChange },
      {
        socketFactory: sockets.factory,
        setTimeoutFn: timers.setTimeoutFn,
        clearTimeoutFn: timers.clearTimeoutFn,
      },
    );
    link.connect();
    sockets.last().open();
    sockets.last().error();
    sockets.last().drop();
    link.close();
    expect(onConnectionChange.mock.calls.map((c) => c[0])).toEqual([
      "connecting",
      "open",
      "closed",
    ]);
  });

  it("works with no event handlers at all", () => {
    const sockets = socketFactory();
    const link = new RadioLink(URL, {}, { socketFactory: sockets.factory });
    link.connect();
    sockets.last().open();
    sockets.last().receiveJson({ type: "tuned", data: tunedData });
    sockets.last().receive(new Uint8Array([1, 0, 0, 0, 0, 1]).buffer);
    sockets.last().drop(4403);
    expect(link.connectionState).toBe("closed");
  });
});

describe("RadioLink scan extension", () => {
  const hello = { type: "hello", data: { extensions: ["scan"], scan_max: 8 } };
  const scanFrame = (khz: number, seq: number, payload: number[]) => {
    const f = new Uint8Array(9 + payload.length);
    const v = new DataView(f.buffer);
    v.setUint8(0, 2);
    v.setUint32(1, khz);
    v.setUint32(5, seq);
    f.set(payload, 9);
    return f.buffer;
  };
  const scans = (messages: unknown[]) =>
    messages.filter((m) => (m as { type: string }).type === "scan");

  it("sends the scan list only after this socket's service offered it, and again on every socket", () => {
    const { link, sockets, timers, named } = setup();
    link.setScan(["461125", "462125"]);
    link.connect();
    sockets.last().open();
    // A service that never says hello never sees the new message type.
    sockets.last().receiveJson({ type: "hello", data: { extensions: ["other"] } });
    expect(scans(sockets.last().messages)).toEqual([]);
    expect(link.scanAvailable).toBe(false);
    sockets.last().receiveJson(hello);
    expect(scans(sockets.last().messages)).toEqual([
      { type: "scan", data: { channels: ["461125", "462125"] } },
    ]);
    expect(named("scanOffered")).toHaveLength(1);
    link.setScan(["461125", "462125"]); // unchanged: nothing more
    link.setScan([]);
    expect(scans(sockets.last().messages)).toHaveLength(2);

    // A new socket may reach another service: it waits for that one's hello.
    link.setScan(["460125"]);
    sockets.last().drop(1006);
    timers.fire();
    sockets.last().open();
    expect(scans(sockets.last().messages)).toEqual([]);
    sockets.last().receiveJson(hello);
    expect(scans(sockets.last().messages)).toEqual([
      { type: "scan", data: { channels: ["460125"] } },
    ]);
  });

  it("passes on monitored frames and transmissions with their channel, and no type 2 before hello", () => {
    const { link, sockets, named } = setup();
    link.connect();
    sockets.last().open();
    sockets.last().receive(scanFrame(461125, 7, [9, 9]));
    expect(named("scanAudio")).toEqual([]);
    sockets.last().receiveJson(hello);
    sockets.last().receive(scanFrame(461125, 7, [9, 9]));
    sockets.last().receive(scanFrame(461125, 8, [])); // no payload: ignored
    expect(named("scanAudio").map((c) => [c[1], c[2], [...(c[3] as Uint8Array)]])).toEqual([
      [461125, 7, [9, 9]],
    ]);
    sockets.last().receiveJson({
      type: "tx_begin",
      data: { callsign: "B-2", emergency: false, freq: "461.125", freq_khz: 461125 },
    });
    sockets.last().receiveJson({ type: "tx_end", data: { reason: "stop", freq_khz: 461125 } });
    sockets.last().receiveJson({ type: "tx_end", data: { reason: "stop" } });
    expect(named("txBegin")).toEqual([
      ["txBegin", { callsign: "B-2", emergency: false, freqKhz: 461125 }],
    ]);
    expect(named("txEnd")).toEqual([
      ["txEnd", "stop", 461125],
      ["txEnd", "stop"],
    ]);
  });
});
