import { useEffect, useRef, useState } from "preact/hooks";
import { browserFrameClock, EmergencyHold, type FrameClock } from "../emergencyHold";
import { isActivationKey } from "./press";

export const RING_RADIUS = 20;
const RING_CIRCUMFERENCE = 2 * Math.PI * RING_RADIUS;

export interface EmergencyButtonProps {
  active: boolean;
  onActivate: () => void;
  onCancel: () => void;
  disabled?: boolean;
  /** Time and animation frames of the hold (tests pass a fake). */
  clock?: FrameClock;
}

export function EmergencyButton(props: EmergencyButtonProps) {
  const { active, disabled = false } = props;
  const [progress, setProgress] = useState(0);
  const latest = useRef(props);
  latest.current = props;
  const holdRef = useRef<EmergencyHold | null>(null);
  if (!holdRef.current) {
    holdRef.current = new EmergencyHold({
      clock: props.clock ?? browserFrameClock,
      isActive: () => latest.current.active,
      onActivate: () => latest.current.onActivate(),
      onCancel: () => latest.current.onCancel(),
      onProgress: setProgress,
    });
  }
  const hold = holdRef.current;
  useEffect(() => () => hold.abort(), [hold]);
  // A control that becomes disabled mid-hold must not fire later.
  useEffect(() => {
    if (disabled) hold.abort();
  }, [disabled, hold]);

  const onPointerDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    if (disabled || hold.holding) return;
    try {
      (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
    } catch {
      // the release still arrives while the pointer stays over the button
    }
    hold.begin();
  };
  const onPointerUp = (e: PointerEvent) => {
    const el = e.currentTarget as HTMLElement;
    try {
      if (el.hasPointerCapture?.(e.pointerId)) el.releasePointerCapture(e.pointerId);
    } catch {
      // already released
    }
    hold.end();
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (!isActivationKey(e)) return;
    e.preventDefault();
    if (e.repeat || disabled) return;
    hold.begin();
  };
  const onKeyUp = (e: KeyboardEvent) => {
    if (!isActivationKey(e)) return;
    e.preventDefault();
    hold.end();
  };

  const cls = ["rad-emer", active && "is-active", progress > 0 && "is-holding"]
    .filter(Boolean)
    .join(" ");
  return (
    <button
      type="button"
      class={cls}
      aria-label={active ? "Cancel emergency (hold)" : "Emergency"}
      aria-pressed={active ? "true" : "false"}
      disabled={disabled}
      onPointerDown={onPointerDown}
      onPointerUp={onPointerUp}
      onPointerCancel={() => hold.abort()}
      onKeyDown={onKeyDown}
      onKeyUp={onKeyUp}
      onBlur={() => hold.abort()}
    >
      <span class="rad-emer__cap" />
      <svg class="rad-emer__ring" viewBox="0 0 44 44" aria-hidden="true">
        <circle
          cx="22"
          cy="22"
          r={RING_RADIUS}
          fill="none"
          stroke-dasharray={RING_CIRCUMFERENCE}
          stroke-dashoffset={RING_CIRCUMFERENCE * (1 - progress)}
        />
      </svg>
      <span class="rad-emer__label">EMER</span>
    </button>
  );
}
