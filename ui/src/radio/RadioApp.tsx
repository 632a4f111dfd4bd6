// The root component: one controller for the life of the page; the faceplate
// draws whatever the controller's view holds.
import { useEffect, useMemo, useState } from "preact/hooks";
import { Faceplate } from "../faceplate/Faceplate";
import { RadioController, type ControllerDeps } from "./controller";
import { defaultControllerDeps } from "./defaultDeps";

export interface RadioAppProps {
  deps?: ControllerDeps;
}

export function RadioApp({ deps }: RadioAppProps) {
  const controller = useMemo(() => new RadioController(deps ?? defaultControllerDeps()), []);
  const [view, setView] = useState(() => controller.view());
  useEffect(() => {
    const unsubscribe = controller.subscribe(() => setView(controller.view()));
    controller.start();
    setView(controller.view());
    return () => {
      unsubscribe();
      controller.stop();
    };
  }, [controller]);
  return <Faceplate {...view} {...controller.callbacks} />;
}
