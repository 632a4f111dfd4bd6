import { render } from "preact";

// Placeholder entry until the radio controller mounts here.
const root = document.getElementById("root");
if (root) render(<div class="rad-placeholder">Orvane Radio</div>, root);
