// The root component: one controller for the life of the page; the faceplate
// draws whatever the controller's view holds.
import { useEffect, useMemo, useState } from "preact/hooks";
import { Faceplate } from "./Faceplate";
import { checkForUpdate, installUpdate } from "./update";
import { activityLogger } from "../radio/activity";
import { isHost } from "../radio/bridge";
import { RadioController, type ControllerDeps } from "../radio/controller";
import { defaultControllerDeps } from "../radio/defaultDeps";

export interface RadioAppProps {
  deps?: ControllerDeps;
  /** Receives one line per change a person would notice; inside the host it goes to its log. */
  log?: (line: string) => void;
}

function hostLog(line: string): void {
  console.info(line);
}

export function RadioApp({ deps, log = isHost() ? hostLog : undefined }: RadioAppProps) {
  const controller = useMemo(
    () => new RadioController(deps ?? defaultControllerDeps({ checkForUpdate, installUpdate })),
    [],
  );
  const [view, setView] = useState(() => controller.view());
  useEffect(() => {
    const logActivity = log ? activityLogger(() => controller.snapshot, log) : () => {};
    const unsubscribe = controller.subscribe(() => {
      logActivity();
      setView(controller.view());
    });
    controller.start();
    logActivity();
    setView(controller.view());
    return () => {
      unsubscribe();
      controller.stop();
    };
  }, [controller]);
  return <Faceplate {...view} {...controller.callbacks} />;
}
