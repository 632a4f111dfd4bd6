// Stand-ins for what unit tests cannot have: a socket driven by the test, and a timer queue whose
// delays can be read and fired by hand.
import type { RadioSocket } from "../../src/radio/link";

export class FakeSocket implements RadioSocket {
  binaryType = "blob";
  readyState = 0;
  sent: Array<string | Uint8Array> = [];
  closeCalls = 0;
  onopen: RadioSocket["onopen"] = null;
  onclose: RadioSocket["onclose"] = null;
  onerror: RadioSocket["onerror"] = null;
  onmessage: RadioSocket["onmessage"] = null;

  constructor(readonly url: string) {}

  send(data: string | ArrayBuffer | ArrayBufferView): void {
    if (typeof data === "string") this.sent.push(data);
    else if (ArrayBuffer.isView(data))
      this.sent.push(new Uint8Array(data.buffer, data.byteOffset, data.byteLength).slice());
    else this.sent.push(new Uint8Array(data).slice());
  }

  close(): void {
    this.closeCalls += 1;
    this.readyState = 3;
  }

  /** The JSON messages sent, parsed. */
  get messages(): unknown[] {
    return this.sent.filter((m): m is string => typeof m === "string").map((m) => JSON.parse(m));
  }

  // Driven by the test:
  open(): void {
    this.readyState = 1;
    this.onopen?.({});
  }
  error(): void {
    this.onerror?.({});
  }
  drop(code = 1006): void {
    this.readyState = 3;
    this.onclose?.({ code });
  }
  receive(data: unknown): void {
    this.onmessage?.({ data });
  }
  receiveJson(value: unknown): void {
    this.receive(JSON.stringify(value));
  }
}

export function socketFactory() {
  const sockets: FakeSocket[] = [];
  const factory = (url: string) => {
    const socket = new FakeSocket(url);
    sockets.push(socket);
    return socket;
  };
  return { factory, sockets, last: () => sockets[sockets.length - 1]! };
}

interface Timer {
  id: number;
  fn: () => void;
  ms: number;
}

/** One-shot timers fired by hand; `pending` lists what is scheduled. */
export class ManualTimers {
  private nextId = 1;
  pending: Timer[] = [];
  cleared: number[] = [];

  setTimeoutFn = (fn: () => void, ms: number): unknown => {
    const timer = { id: this.nextId++, fn, ms };
    this.pending.push(timer);
    return timer.id;
  };

  clearTimeoutFn = (handle: unknown): void => {
    this.cleared.push(handle as number);
    this.pending = this.pending.filter((t) => t.id !== handle);
  };

  /** Fires the oldest pending timer and returns its delay. */
  fire(): number {
    const timer = this.pending.shift();
    if (!timer) throw new Error("no timer pending");
    timer.fn();
    return timer.ms;
  }
}
