import { useEffect, useRef, useState } from "preact/hooks";
import { isValidEntry } from "../screen";
import { QuitArming, type QuitArmingOptions, type QuitPhase } from "../quitArming";
import { pressHandlers } from "./press";

export const ENTRY_MAX_DIGITS = 6;

const ROWS: readonly (readonly string[])[] = [
  ["1", "2", "3"],
  ["4", "5", "6"],
  ["7", "8", "9"],
  ["*", "0", "#"],
];

const FUNCTION_KEYS: Record<string, { sub: string; name: string }> = {
  "*": { sub: "CLR", name: "* CLR" },
  "#": { sub: "SEND", name: "# SEND" },
};

export interface KeypadProps {
  value: string;
  onChange: (digits: string) => void;
  onSubmit: (digits: string) => void;
  onInvalid: () => void;
  disabled?: boolean;
  /** Asks the host to quit (through the controller); true once it is quitting. */
  quitApp: () => Promise<boolean>;
  /** Clock and timers of the quit confirmation (tests pass fakes). */
  quitTiming?: Pick<QuitArmingOptions, "now" | "setTimeoutFn" | "clearTimeoutFn">;
}

export function Keypad(props: KeypadProps) {
  const { value, onChange, onSubmit, onInvalid, disabled = false } = props;

  const press = (key: string) => {
    if (key === "*") onChange("");
    else if (key === "#") {
      if (isValidEntry(value)) onSubmit(value);
      else onInvalid();
    } else if (value.length < ENTRY_MAX_DIGITS) onChange(value + key);
  };

  return (
    <div class="rad-keypad" role="group" aria-label="Keypad">
      {ROWS.map((row) => (
        <div class="rad-keypad__row" key={row.join("")}>
          {row.map((key) => {
            const fn = FUNCTION_KEYS[key];
            return (
              <button
                key={key}
                type="button"
                class={fn ? "rad-key rad-key--fn" : "rad-key"}
                aria-label={fn ? fn.name : key}
                disabled={disabled}
                {...pressHandlers(() => press(key), disabled)}
              >
                <span class="rad-key__label">{key}</span>
                {fn && <span class="rad-key__sub">{fn.sub}</span>}
              </button>
            );
          })}
        </div>
      ))}
      <QuitButton disabled={disabled} quitApp={props.quitApp} timing={props.quitTiming} />
    </div>
  );
}

interface QuitButtonProps {
  disabled: boolean;
  quitApp: () => Promise<boolean>;
  timing: KeypadProps["quitTiming"];
}

function QuitButton({ disabled, quitApp, timing }: QuitButtonProps) {
  const [phase, setPhase] = useState<QuitPhase>("idle");
  const quitRef = useRef(quitApp);
  quitRef.current = quitApp;
  const armingRef = useRef<QuitArming | null>(null);
  if (!armingRef.current) {
    armingRef.current = new QuitArming({
      ...timing,
      quit: () => quitRef.current(),
      onChange: setPhase,
    });
  }
  useEffect(() => () => armingRef.current?.dispose(), []);

  const armed = phase !== "idle";
  return (
    <button
      type="button"
      class={armed ? "rad-quit is-armed" : "rad-quit"}
      aria-label={armed ? "Confirm quit, closes the radio" : "Quit the radio"}
      disabled={disabled}
      {...pressHandlers(() => armingRef.current?.press(), disabled)}
    >
      <span class="rad-quit__label">{armed ? "CONFIRM?" : "QUIT"}</span>
    </button>
  );
}
