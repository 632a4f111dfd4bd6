// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { render } from "@testing-library/preact";
import { RadioBody } from "../../src/faceplate/RadioBody";
import {
  HitRectReporter,
  measureHitRect,
  unionHitRect,
  type HitRect,
} from "../../src/faceplate/hitRect";

function box(left: number, top: number, width: number, height: number) {
  return { left, top, width, height, right: left + width, bottom: top + height };
}

describe("unionHitRect", () => {
  it("takes whole pixels outwards and skips empty boxes", () => {
    expect(
      unionHitRect([
        box(18.4, 2, 5, 5),
        box(0.5, 64, 220, 520),
        box(300, 0, 0, 50),
        box(5, 5, 20, 0),
      ]),
    ).toEqual({ x: 0, y: 2, width: 221, height: 582 });
  });

  it("is the empty rectangle when every box is empty", () => {
    expect(unionHitRect([box(3, 3, 0, 0)])).toEqual({ x: 0, y: 0, width: 0, height: 0 });
    expect(unionHitRect([])).toEqual({ x: 0, y: 0, width: 0, height: 0 });
  });
});

// The DOM fixture: a radio root and its pieces with faked boxes (jsdom has no layout);
// the boxes are read from `pieces` at each call, so a test can move a piece.
function radio(pieces: Record<string, ReturnType<typeof box>>, rootBox = box(0, 0, 0, 0)) {
  const root = document.createElement("div");
  root.className = "rad-radio";
  vi.spyOn(root, "getBoundingClientRect").mockImplementation(() => rootBox as DOMRect);
  for (const cls of Object.keys(pieces)) {
    const el = document.createElement("div");
    el.className = cls;
    vi.spyOn(el, "getBoundingClientRect").mockImplementation(() => pieces[cls] as DOMRect);
    root.appendChild(el);
  }
  document.body.appendChild(root);
  return root;
}

afterEach(() => {
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

describe("measureHitRect", () => {
  it("unites the body pieces only, not the controls or the lamps", () => {
    const root = radio({
      "rad-antenna-tip": box(18.4, 2, 5, 5),
      "rad-antenna-whip": box(13, 4, 15, 62),
      "rad-antenna-collar": box(9, 46, 23, 26),
      "rad-chassis": box(0, 64, 220, 520),
      "rad-hotspot": box(-50, -50, 400, 900),
    });
    expect(measureHitRect(root)).toEqual({ x: 0, y: 2, width: 220, height: 582 });
  });

  it("falls back to the root when the radio has no body pieces", () => {
    const root = radio({ other: box(0, 0, 10, 10) }, box(1.5, 2.5, 30, 40));
    expect(measureHitRect(root)).toEqual({ x: 1, y: 2, width: 31, height: 41 });
  });
});

describe("HitRectReporter", () => {
  function setup(innerHeight = 620) {
    const sent: HitRect[] = [];
    const reporter = new HitRectReporter({
      send: (r) => sent.push(r),
      innerHeight: () => innerHeight,
    });
    return { sent, reporter };
  }

  it("sends a rectangle once and again only when it changes", () => {
    const pieces = { "rad-chassis": box(0, 64, 220, 520), "rad-antenna-tip": box(18, 2, 5, 5) };
    const root = radio(pieces);
    const { sent, reporter } = setup();
    reporter.report(root, false);
    reporter.report(root, false);
    expect(sent).toEqual([{ x: 0, y: 2, width: 220, height: 582 }]);
    pieces["rad-chassis"] = box(0, 64, 220, 600);
    reporter.report(root, false);
    expect(sent).toHaveLength(2);
  });

  it("while hidden puts the rectangle below the window at once", () => {
    const pieces = { "rad-chassis": box(0, 64, 220, 520), "rad-antenna-tip": box(18, 2, 5, 5) };
    const root = radio(pieces);
    const { sent, reporter } = setup(620);
    reporter.report(root, false);
    reporter.report(root, true); // class applied, radio not moved yet
    pieces["rad-chassis"] = box(0, 684, 220, 520);
    pieces["rad-antenna-tip"] = box(18, 622, 5, 5);
    reporter.report(root, true); // end of the slide
    reporter.report(root, false); // shown again, not moved yet: same rectangle, nothing sent
    expect(sent.map((r) => r.y)).toEqual([2, 620, 622]);
  });

  it("never sends an empty rectangle, nor for a radio that is not on the page", () => {
    const { sent, reporter } = setup();
    reporter.report(radio({ "rad-chassis": box(0, 64, 0, 520) }), false);
    const detached = document.createElement("div");
    detached.innerHTML = '<div class="rad-chassis"></div>';
    reporter.report(detached, false);
    reporter.report(null, false);
    expect(sent).toEqual([]);
  });
});

describe("RadioBody reporting", () => {
  // jsdom has no layout and no size observer: boxes come from a table keyed by
  // class, the observer is a stand-in that records what it watches.
  const observers: Array<{ watched: Element[]; disconnected: boolean; fire(): void }> = [];
  class FakeResizeObserver {
    watched: Element[] = [];
    disconnected = false;
    constructor(private readonly cb: () => void) {
      observers.push(this);
    }
    observe(el: Element) {
      this.watched.push(el);
    }
    disconnect() {
      this.disconnected = true;
    }
    fire() {
      this.cb();
    }
  }

  it("reports on mount, on observed size changes and window resizes, and stops when it goes away", () => {
    vi.stubGlobal("ResizeObserver", FakeResizeObserver);
    let chassisHeight = 520;
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (
      this: Element,
    ) {
      if (this.classList.contains("rad-chassis")) return box(0, 64, 220, chassisHeight) as DOMRect;
      if (this.classList.contains("rad-antenna-tip")) return box(18.4, 2, 5, 5) as DOMRect;
      return box(0, 0, 0, 0) as DOMRect;
    });
    const sent: HitRect[] = [];
    const view = render(
      <RadioBody
        screen={null}
        knobs={null}
        emergency={null}
        nav={null}
        keypad={null}
        ptt={null}
        micLive={false}
        txActive={false}
        rxActive={false}
        emergencyActive={false}
        sendHitRect={(r) => sent.push(r)}
        startDragging={() => undefined}
      />,
    );
    expect(sent).toEqual([{ x: 0, y: 2, width: 220, height: 582 }]);
    const observer = observers.at(-1)!;
    expect(observer.watched.map((e) => e.className)).toEqual([
      "rad-radio",
      "rad-antenna-whip",
      "rad-antenna-tip",
      "rad-chassis",
      "rad-antenna-collar",
    ]);
    chassisHeight = 500;
    observer.fire();
    chassisHeight = 510;
    window.dispatchEvent(new Event("resize"));
    expect(sent.map((r) => r.height)).toEqual([582, 562, 572]);
    const removed = vi.spyOn(window, "removeEventListener");
    view.unmount();
    expect(observer.disconnected).toBe(true);
    expect(removed.mock.calls.map((c) => c[0])).toContain("resize");
    vi.unstubAllGlobals();
  });
});
