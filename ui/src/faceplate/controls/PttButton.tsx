import { pressHandlers } from "./press";

export interface PttButtonProps {
  active: boolean;
  onToggle: () => void;
  disabled?: boolean;
}

export function PttButton({ active, onToggle, disabled = false }: PttButtonProps) {
  return (
    <button
      type="button"
      class={active ? "rad-ptt is-active" : "rad-ptt"}
      aria-label="Transmit (toggle)"
      aria-pressed={active ? "true" : "false"}
      disabled={disabled}
      {...pressHandlers(onToggle, disabled)}
    >
      <span class="rad-ptt__ridges" aria-hidden="true" />
      <span class="rad-ptt__label">PTT</span>
    </button>
  );
}
