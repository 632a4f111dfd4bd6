import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";
import "../styles/app.css";
import { HIT_PIECES, HitRectReporter, type HitRect } from "./hitRect";

export interface RadioBodyProps {
  screen: ComponentChildren;
  knobs: ComponentChildren;
  emergency: ComponentChildren;
  nav: ComponentChildren;
  keypad: ComponentChildren;
  ptt: ComponentChildren;
  /** Slid out of view (the overlay toggle). */
  hidden?: boolean;
  /** How opaque the whole radio is, percent; fully when absent. */
  opacityPct?: number;
  micLive: boolean;
  txActive: boolean;
  rxActive: boolean;
  emergencyActive: boolean;
  /** Where the clickable rectangle goes (the controller passes it to the host). */
  sendHitRect: (rect: HitRect) => void;
  /** Starts moving the window with the pointer (the controller asks the host). */
  startDragging: () => void;
}

export function RadioBody(props: RadioBodyProps) {
  const hidden = props.hidden ?? false;
  const rootRef = useRef<HTMLDivElement>(null);
  const hiddenRef = useRef(hidden);
  hiddenRef.current = hidden;
  const sendRef = useRef(props.sendHitRect);
  sendRef.current = props.sendHitRect;

  const reporterRef = useRef<HitRectReporter | null>(null);
  if (!reporterRef.current) {
    reporterRef.current = new HitRectReporter({
      send: (r) => sendRef.current(r),
      innerHeight: () => window.innerHeight,
    });
  }
  const reporter = reporterRef.current;
  const report = () => reporter.report(rootRef.current, hiddenRef.current);

  useLayoutEffect(() => {
    const root = rootRef.current;
    const onResize = () => reporter.report(rootRef.current, hiddenRef.current);
    onResize();
    let observer: ResizeObserver | null = null;
    if (root && typeof ResizeObserver !== "undefined") {
      observer = new ResizeObserver(onResize);
      observer.observe(root);
      root.querySelectorAll(HIT_PIECES).forEach((el) => observer?.observe(el));
    }
    window.addEventListener("resize", onResize);
    return () => {
      observer?.disconnect();
      window.removeEventListener("resize", onResize);
    };
  }, [reporter]);

  // Right after the class has changed: the radio has not moved yet, but while
  // hiding the rectangle already goes below the window.
  useLayoutEffect(() => {
    reporter.report(rootRef.current, hidden);
  }, [hidden, reporter]);

  const dragHandle = (e: PointerEvent) => {
    // Only presses on the bare piece itself move the window, never those on
    // the decorations drawn on it or on a control.
    if (e.button !== 0 || e.target !== e.currentTarget) return;
    props.startDragging();
  };

  const cls = ["rad-radio", props.emergencyActive && "is-emergency", hidden && "is-hidden"]
    .filter(Boolean)
    .join(" ");

  // Opacity changes neither the layout nor what takes clicks, so the hit rectangle stays put. At
  // 100 % the root carries no style at all.
  const opacity = props.opacityPct ?? 100;
  const style = opacity < 100 ? { opacity: opacity / 100 } : undefined;

  return (
    <div class={cls} ref={rootRef} style={style} onTransitionEnd={report}>
      <div class="rad-body-art" aria-hidden="true">
        <div class="rad-antenna-whip" onPointerDown={dragHandle} />
        <div class="rad-antenna-tip" onPointerDown={dragHandle} />
        <div class="rad-chassis" onPointerDown={dragHandle}>
          <div class="rad-topdeck" />
          <div class="rad-seam" />
          <div class="rad-grille" />
          <div class="rad-screen-bezel" />
          <div class="rad-grip rad-grip--l" />
          <div class="rad-grip rad-grip--r" />
          <div class="rad-mic-port" />
          <div class="rad-plate" />
          <div class="rad-screw rad-screw--tl" />
          <div class="rad-screw rad-screw--tr" />
          <div class="rad-screw rad-screw--bl" />
          <div class="rad-screw rad-screw--br" />
        </div>
        <div class="rad-antenna-collar" onPointerDown={dragHandle} />
      </div>
      <div class="rad-hotspot rad-hs-knobs">{props.knobs}</div>
      <div class="rad-hotspot rad-hs-emergency">{props.emergency}</div>
      <div class="rad-hotspot rad-hs-screen">{props.screen}</div>
      <div class="rad-hotspot rad-hs-nav">{props.nav}</div>
      <div class="rad-hotspot rad-hs-keypad">{props.keypad}</div>
      <div class="rad-hotspot rad-hs-ptt">{props.ptt}</div>
      <div class="rad-leds">
        <Lamp kind="tx" label="TX" on={props.txActive} />
        <Lamp kind="rx" label="RX" on={props.rxActive} />
        <Lamp kind="mic" label="MIC" on={props.micLive} />
      </div>
    </div>
  );
}

function Lamp({ kind, label, on }: { kind: string; label: string; on: boolean }) {
  return (
    <div class={on ? "rad-lamp is-on" : "rad-lamp"}>
      <span class={`rad-led rad-led--${kind}`} aria-hidden="true" />
      <span class="rad-lamp__label">{label}</span>
    </div>
  );
}
