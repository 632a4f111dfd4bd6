import { pressHandlers } from "./press";

export interface NavPadProps {
  onUp?: () => void;
  onRight?: () => void;
  onDown?: () => void;
  onLeft?: () => void;
  onSelect?: () => void;
  onAuxLeft?: () => void;
  onAuxRight?: () => void;
  disabled?: boolean;
}

interface NavKeyProps {
  cls: string;
  name: string;
  action: (() => void) | undefined;
  disabled: boolean;
  arrow?: boolean;
}

function NavKey({ cls, name, action, disabled, arrow = false }: NavKeyProps) {
  return (
    <button
      type="button"
      class={cls}
      aria-label={name}
      disabled={disabled}
      {...pressHandlers(() => action?.(), disabled)}
    >
      {arrow && <span class="rad-nav__arrow" aria-hidden="true" />}
    </button>
  );
}

export function NavPad(props: NavPadProps) {
  const disabled = props.disabled ?? false;
  return (
    <div class="rad-nav" role="group" aria-label="Navigation">
      <NavKey
        cls="rad-nav__aux rad-nav__aux--l"
        name="Left function"
        action={props.onAuxLeft}
        disabled={disabled}
      />
      <div class="rad-nav__pad">
        <NavKey
          cls="rad-nav__dir rad-nav__dir--up"
          name="Up"
          action={props.onUp}
          disabled={disabled}
          arrow
        />
        <NavKey
          cls="rad-nav__dir rad-nav__dir--right"
          name="Right"
          action={props.onRight}
          disabled={disabled}
          arrow
        />
        <NavKey
          cls="rad-nav__dir rad-nav__dir--down"
          name="Down"
          action={props.onDown}
          disabled={disabled}
          arrow
        />
        <NavKey
          cls="rad-nav__dir rad-nav__dir--left"
          name="Left"
          action={props.onLeft}
          disabled={disabled}
          arrow
        />
        <NavKey cls="rad-nav__select" name="Select" action={props.onSelect} disabled={disabled} />
      </div>
      <NavKey
        cls="rad-nav__aux rad-nav__aux--r"
        name="Right function"
        action={props.onAuxRight}
        disabled={disabled}
      />
    </div>
  );
}
