// What every faceplate button shares: it acts on the press (not on click or
// release), swallows the press, and from the keyboard acts once per key press.

export function isActivationKey(e: KeyboardEvent): boolean {
  return e.key === "Enter" || e.key === " " || e.key === "Spacebar";
}

export interface PressHandlers {
  onPointerDown: (e: PointerEvent) => void;
  onKeyDown: (e: KeyboardEvent) => void;
}

export function pressHandlers(act: () => void, disabled: boolean): PressHandlers {
  return {
    onPointerDown: (e) => {
      // Only the primary button presses a key; a right click is not a press.
      if (e.button !== 0) return;
      e.preventDefault();
      e.stopPropagation();
      if (!disabled) act();
    },
    onKeyDown: (e) => {
      if (!isActivationKey(e)) return;
      e.preventDefault();
      if (e.repeat || disabled) return;
      act();
    },
  };
}
