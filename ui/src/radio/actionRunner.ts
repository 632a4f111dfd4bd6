// Triggered actions: each runs when the controller starts and again whenever one of its
// triggers in the state changes; what it set up is undone before it runs again and when the
// controller ends. Several that fire together run in their fixed order.
import type { ControllerState } from "./controllerState";

export type Undo = (() => void) | void;

/** A triggered action: runs at start and whenever one of its triggers changes. */
export interface Action {
  name: string;
  /** Absent: runs once at start. */
  triggers?: (s: ControllerState) => readonly unknown[];
  run: () => Undo;
}

interface ActionSlot {
  action: Action;
  deps: readonly unknown[] | null;
  undo: Undo;
  ran: boolean;
}

function sameDeps(a: readonly unknown[] | null, b: readonly unknown[]): boolean {
  if (!a || a.length !== b.length) return false;
  return a.every((v, i) => Object.is(v, b[i]));
}

/** Runs actions in their fixed order when their triggers change, and undoes them at the end. */
export class ActionRunner {
  private readonly slots: ActionSlot[];

  constructor(actions: readonly Action[]) {
    this.slots = actions.map((action) => ({ action, deps: null, undo: undefined, ran: false }));
  }

  /** One pass over every action; stops early when `running` turns false. */
  runChanged(state: () => ControllerState, running: () => boolean): void {
    for (const slot of this.slots) {
      if (!running()) return;
      const { action } = slot;
      if (!action.triggers) {
        if (slot.ran) continue;
        slot.ran = true;
        slot.undo = action.run();
        continue;
      }
      const deps = action.triggers(state());
      if (sameDeps(slot.deps, deps)) continue;
      slot.deps = deps;
      const undo = slot.undo;
      slot.undo = undefined;
      if (undo) undo();
      slot.undo = action.run();
    }
  }

  /** Undoes every action, last first. */
  undoAll(): void {
    for (let i = this.slots.length - 1; i >= 0; i--) {
      const slot = this.slots[i] as ActionSlot;
      const undo = slot.undo;
      slot.undo = undefined;
      slot.deps = null;
      slot.ran = false;
      if (undo) undo();
    }
  }
}
