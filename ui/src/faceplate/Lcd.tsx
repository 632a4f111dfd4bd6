// The radio's LCD: lays out one rendered screen state. Blinking, colours and cutting long texts
// with an ellipsis belong to the stylesheet, keyed by the class names used here.
import type { JSX } from "preact";
import {
  renderScreen,
  type RenderedScreen,
  type ScreenBody,
  type ScreenFlag,
  type ScreenState,
} from "./screen";

/** The padlock drawn before "SECURE" / "NO ACCESS", in the text colour. */
export function LockGlyph(): JSX.Element {
  return (
    <svg
      class="rad-lcd-lock"
      viewBox="0 0 10 12"
      width="10"
      height="12"
      aria-hidden="true"
      focusable="false"
    >
      <path d="M3 5.2V3.6a2 2 0 0 1 4 0v1.6" fill="none" stroke="currentColor" stroke-width="1.2" />
      <rect x="1.4" y="5.2" width="7.2" height="5.6" rx="1" fill="currentColor" />
    </svg>
  );
}

// All LCD text is shown in capitals, whatever the case of call signs, labels or reasons.
const caps = (text: string) => text.toUpperCase();

function Flag({ flag }: { flag: ScreenFlag | null }) {
  if (!flag) return null;
  if (flag.kind === "emergency") return <span class="rad-lcd-emer">{flag.text}</span>;
  return (
    <span class={`rad-lcd-secure${flag.authorized ? "" : " is-denied"}`}>
      <LockGlyph />
      {flag.text}
    </span>
  );
}

function Body({ body }: { body: ScreenBody }) {
  if (body.kind === "menu") {
    return (
      <ul
        class={
          body.calls
            ? "rad-lcd-rows rad-lcd-rows--calls"
            : body.radios
              ? "rad-lcd-rows rad-lcd-rows--radios"
              : "rad-lcd-rows"
        }
      >
        {body.rows.map((row) => (
          <li key={row.item} class={row.selected ? "rad-lcd-row is-selected" : "rad-lcd-row"}>
            <span class="rad-lcd-row__mark">{row.mark}</span>
            <span class="rad-lcd-row__key">{row.key}</span>
            <span class="rad-lcd-row__val">{caps(row.value)}</span>
          </li>
        ))}
      </ul>
    );
  }
  return (
    <>
      <div class={body.small ? "rad-lcd-main rad-lcd-main--sm" : "rad-lcd-main"}>
        {caps(body.main)}
      </div>
      {body.sub !== null && <div class="rad-lcd-sub">{caps(body.sub)}</div>}
    </>
  );
}

export interface LcdProps {
  state: ScreenState;
}

/** Shows one screen state; a screen reader announces its changes politely. */
export function Lcd({ state }: LcdProps): JSX.Element {
  const screen: RenderedScreen = renderScreen(state);
  return (
    <div
      class={screen.panelClass ? `rad-screen ${screen.panelClass}` : "rad-screen"}
      role="status"
      aria-live="polite"
    >
      <div class="rad-screen__inner">
        <div class="rad-lcd-top">
          <span class="rad-lcd-tag">{caps(screen.tag)}</span>
          <span class="rad-lcd-flags">
            <Flag flag={screen.flag} />
          </span>
        </div>
        <div class="rad-lcd-body">
          <Body body={screen.body} />
        </div>
        <div class="rad-lcd-foot">{caps(screen.foot)}</div>
      </div>
      <div class="rad-screen__grid" aria-hidden="true" />
    </div>
  );
}
