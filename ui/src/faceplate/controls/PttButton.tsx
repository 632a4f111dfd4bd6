import { isActivationKey, pressHandlers } from "./press";

export interface PttButtonProps {
  active: boolean;
  onToggle: () => void;
  /** Hold mode: the radio transmits while the button is held. */
  hold?: boolean;
  onPress?: () => void;
  onRelease?: () => void;
  disabled?: boolean;
}

export function PttButton(props: PttButtonProps) {
  const { active, disabled = false, hold = false } = props;
  const handlers = hold ? holdHandlers(props, disabled) : pressHandlers(props.onToggle, disabled);
  return (
    <button
      type="button"
      class={active ? "rad-ptt is-active" : "rad-ptt"}
      aria-label={hold ? "Transmit (hold)" : "Transmit (toggle)"}
      aria-pressed={active ? "true" : "false"}
      disabled={disabled}
      {...handlers}
    >
      <span class="rad-ptt__ridges" aria-hidden="true" />
      <span class="rad-ptt__label">PTT</span>
    </button>
  );
}

// Held: the press starts, and whatever ends the press (the button or key coming up, the pointer
// taken away, the focus lost) releases. A release with no press before it does nothing there.
function holdHandlers(props: PttButtonProps, disabled: boolean) {
  const release = () => props.onRelease?.();
  return {
    onPointerDown: (e: PointerEvent) => {
      if (e.button !== 0) return;
      e.preventDefault();
      e.stopPropagation();
      if (disabled) return;
      try {
        (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
      } catch {
        // the release still arrives while the pointer stays over the button
      }
      props.onPress?.();
    },
    onPointerUp: release,
    onPointerCancel: release,
    onLostPointerCapture: release,
    onKeyDown: (e: KeyboardEvent) => {
      if (!isActivationKey(e)) return;
      e.preventDefault();
      if (e.repeat || disabled) return;
      props.onPress?.();
    },
    onKeyUp: (e: KeyboardEvent) => {
      if (isActivationKey(e)) release();
    },
    onBlur: release,
  };
}
