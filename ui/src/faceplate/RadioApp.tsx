// The root component: one controller for the life of the page; the faceplate
// draws whatever the controller's view holds and calls back into it.
import { useEffect, useMemo, useState } from "preact/hooks";
import { Faceplate } from "./Faceplate";
import { createUpdateFlow } from "./update";
import { activityLogger } from "../radio/activity";
import { RadioController, type ControllerDeps } from "../radio/controller";
import { defaultControllerDeps } from "../radio/defaultDeps";

export interface RadioAppProps {
  deps?: ControllerDeps;
  /**
   * Receives one line per change a person would notice; by default, inside the host, the
   * console (which the host passes to its log).
   */
  log?: (line: string) => void;
}

function hostLog(line: string): void {
  console.info(line);
}

export function RadioApp({ deps, log }: RadioAppProps) {
  const controller = useMemo(
    () => new RadioController(deps ?? defaultControllerDeps((host) => createUpdateFlow({ host }))),
    [],
  );
  const [view, setView] = useState(() => controller.view());
  useEffect(() => {
    const sink = log ?? (controller.inHost ? hostLog : undefined);
    const logActivity = sink ? activityLogger(() => controller.snapshot, sink) : () => {};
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
