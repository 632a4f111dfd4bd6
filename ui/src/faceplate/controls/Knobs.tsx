import type { ComponentChildren } from "preact";
import { useRef } from "preact/hooks";
import {
  beginKnobDrag,
  channelDrag,
  channelPosition,
  clampUnit,
  knobAngleDeg,
  moveKnobDrag,
  stepChannel,
  stepVolume,
  volumeDrag,
  VOLUME_STEP,
  wrapIndex,
  type KnobDrag,
} from "../knobMath";

export interface KnobPreset {
  label: string;
}

export interface KnobsProps {
  volume: number;
  onVolumeChange: (value: number) => void;
  presets: readonly KnobPreset[];
  presetIndex: number;
  onPresetSelect: (index: number) => void;
  disabled?: boolean;
}

export function Knobs(props: KnobsProps) {
  const disabled = props.disabled ?? false;
  return (
    <div class="rad-knobs">
      <VolumeKnob volume={props.volume} onChange={props.onVolumeChange} disabled={disabled} />
      <ChannelKnob
        presets={props.presets}
        index={props.presetIndex}
        onSelect={props.onPresetSelect}
        disabled={disabled}
      />
    </div>
  );
}

/** What differs between the two knobs; the gestures are shared. */
interface KnobBehaviour {
  /** The value a drag starts from (volume, or the wrapped preset index). */
  startValue: () => number;
  /** Applies a drag move; returns the drag as it should be kept. */
  drag: (drag: KnobDrag) => KnobDrag;
  /** A wheel or key step: +1 up/forward, -1 down/back. */
  step: (direction: 1 | -1) => void;
  home?: () => void;
  end?: () => void;
  /** The knob takes no input at all (disabled, or a channel knob without presets). */
  inert: boolean;
}

interface KnobShellProps {
  kind: "vol" | "chan";
  label: string;
  position: number;
  disabled: boolean;
  aria: Record<string, string | number | undefined>;
  behaviour: KnobBehaviour;
}

function KnobShell({ kind, label, position, disabled, aria, behaviour }: KnobShellProps) {
  const dragRef = useRef<KnobDrag | null>(null);
  const capRef = useRef<HTMLDivElement>(null);
  const b = behaviour;

  const onPointerDown = (e: PointerEvent) => {
    if (e.button !== 0 || b.inert) return;
    e.preventDefault();
    e.stopPropagation();
    const el = e.currentTarget as HTMLElement;
    const box = (capRef.current ?? el).getBoundingClientRect();
    const drag = beginKnobDrag(e.pointerId, box, e.clientX, e.clientY, b.startValue());
    if (!drag) return;
    try {
      el.setPointerCapture(e.pointerId);
    } catch {
      // without capture the drag still follows moves over the knob
    }
    dragRef.current = drag;
  };

  const onPointerMove = (e: PointerEvent) => {
    const drag = dragRef.current;
    if (!drag || drag.pointerId !== e.pointerId) return;
    if (b.inert) {
      dragRef.current = null;
      return;
    }
    dragRef.current = b.drag(moveKnobDrag(drag, e.clientX, e.clientY));
  };

  const onPointerEnd = (e: PointerEvent) => {
    const drag = dragRef.current;
    if (!drag || drag.pointerId !== e.pointerId) return;
    dragRef.current = null;
    const el = e.currentTarget as HTMLElement;
    try {
      if (el.hasPointerCapture?.(e.pointerId)) el.releasePointerCapture(e.pointerId);
    } catch {
      // already released
    }
  };

  const onWheel = (e: WheelEvent) => {
    if (b.inert) return;
    e.preventDefault();
    b.step(e.deltaY < 0 ? 1 : -1);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (b.inert) return;
    let act: (() => void) | undefined;
    switch (e.key) {
      case "ArrowUp":
      case "ArrowRight":
        act = () => b.step(1);
        break;
      case "ArrowDown":
      case "ArrowLeft":
        act = () => b.step(-1);
        break;
      case "Home":
        act = b.home;
        break;
      case "End":
        act = b.end;
        break;
    }
    if (!act) return;
    e.preventDefault();
    act();
  };

  return (
    <div
      class={`rad-knob rad-knob--${kind}${disabled ? " is-disabled" : ""}`}
      style={{ "--rad-knob-angle": `${knobAngleDeg(position)}deg` }}
      tabIndex={disabled ? -1 : 0}
      aria-disabled={disabled ? "true" : undefined}
      {...aria}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerEnd}
      onPointerCancel={onPointerEnd}
      onWheel={onWheel}
      onKeyDown={onKeyDown}
    >
      <div class="rad-knob__cap" ref={capRef} aria-hidden="true">
        <div class="rad-knob__rotor">
          <div class="rad-knob__pointer" />
        </div>
      </div>
      <KnobLabel>{label}</KnobLabel>
    </div>
  );
}

function KnobLabel({ children }: { children: ComponentChildren }) {
  return (
    <span class="rad-knob__label" aria-hidden="true">
      {children}
    </span>
  );
}

interface VolumeKnobProps {
  volume: number;
  onChange: (value: number) => void;
  disabled: boolean;
}

export function VolumeKnob({ volume, onChange, disabled }: VolumeKnobProps) {
  const latest = useRef({ volume, onChange });
  latest.current = { volume, onChange };
  const v = clampUnit(volume);
  const behaviour: KnobBehaviour = {
    inert: disabled,
    startValue: () => clampUnit(latest.current.volume),
    drag: (drag) => {
      const r = volumeDrag(drag);
      latest.current.onChange(r.value);
      return r.drag;
    },
    step: (dir) => latest.current.onChange(stepVolume(latest.current.volume, dir * VOLUME_STEP)),
    home: () => latest.current.onChange(0),
    end: () => latest.current.onChange(1),
  };
  return (
    <KnobShell
      kind="vol"
      label="VOL"
      position={v}
      disabled={disabled}
      behaviour={behaviour}
      aria={{
        role: "slider",
        "aria-label": "Volume",
        "aria-valuemin": 0,
        "aria-valuemax": 100,
        "aria-valuenow": Math.round(v * 100),
      }}
    />
  );
}

interface ChannelKnobProps {
  presets: readonly KnobPreset[];
  index: number;
  onSelect: (index: number) => void;
  disabled: boolean;
}

export function ChannelKnob({ presets, index, onSelect, disabled }: ChannelKnobProps) {
  const count = presets.length;
  const current = wrapIndex(index, count);
  const latest = useRef({ current, count, onSelect });
  latest.current = { current, count, onSelect };
  const behaviour: KnobBehaviour = {
    inert: disabled || count === 0,
    startValue: () => latest.current.current,
    drag: (drag) => {
      const { count: n, current: now, onSelect: select } = latest.current;
      if (n > 0) {
        const next = channelDrag(drag, n);
        if (next !== now) {
          // Remember the choice at once so a fast drag does not repeat it before the re-render.
          latest.current = { ...latest.current, current: next };
          select(next);
        }
      }
      return drag;
    },
    step: (dir) => {
      const { count: n, current: now, onSelect: select } = latest.current;
      if (n > 0) select(stepChannel(now, dir, n));
    },
  };
  return (
    <KnobShell
      kind="chan"
      label="CH"
      position={channelPosition(current, count)}
      disabled={disabled}
      behaviour={behaviour}
      aria={{
        role: "spinbutton",
        "aria-label": "Channel",
        "aria-valuemin": 1,
        "aria-valuemax": Math.max(1, count),
        "aria-valuenow": current + 1,
        "aria-valuetext": presets[current]?.label ?? "none",
      }}
    />
  );
}
