import { render } from "preact";
import { RadioApp } from "./faceplate/RadioApp";
import "./styles/app.css";

const root = document.getElementById("root");
if (!root) throw new Error("missing #root");
render(<RadioApp />, root);
