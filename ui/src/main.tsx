import { render } from "preact";
import { warmUpSounds } from "./audio/cues";
import { RadioApp } from "./faceplate/RadioApp";
import "./styles/app.css";

const root = document.getElementById("root");
if (!root) throw new Error("missing #root");
render(<RadioApp />, root);
// The sounds' first play costs the machine a moment: paid now rather than at the first keying.
warmUpSounds();
