// The whole system for end-to-end tests under a virtual display (scripts/with-display):
//
//   startService({ args, accounts })   the reference service on the built UI's service origin (the port the
//                                      UI is built for) with a private database; add accounts,
//                                      approve codes, revoke, stop, kill -9, restart; one
//                                      test process at a time holds the port (a lock folder)
//   approveInBrowser(code, account)    what a user does on the approval page: sign in, submit
//                                      the approve form with its CSRF token (HTTP, cookie jar)
//   startHost({ fakeMicWav, ... })     the real host with a fresh home (harness.mjs's Host),
//                                      plus readLcd / waitForLcd / clickElement / lastOpened
//   startUnit({ service, username })   a second radio: the built UI in Debian's Chromium at a
//                                      non-local host name, paired through the operator CLI,
//                                      with a tap on its socket and its decoded playback
//   focusWindow(name)                  a plain X window (xev) that holds the keyboard focus
//   startFullScreenGame(tool, colour)  a stand-in game: full screen, with the focus (x11_test_tool)
//   speechWav(dir)                     speech made with espeak-ng and sox, for fake microphones
//   stopAll()                          ends everything this module started (call it in after())
//
// One module per job under support/ (service, approval, host, unit, lcd, audio, processes);
// this file gathers them for the tests. The benchmarks import the same modules.
// Everything started through them is also ended when the test process exits, however it exits.
export { Host, waitFor, freePort, startFullScreenGame } from "../integration/harness.mjs";
export { stopAll } from "./support/processes.mjs";
export { SERVICE_ORIGIN, SERVICE_PORT, DISPATCH_BIN, Service, startService } from "./support/service.mjs";
export { approveInBrowser } from "./support/approval.mjs";
export { LCD_EXPRESSION } from "./support/lcd.mjs";
export {
  KEYCODE,
  xdotool,
  startHost,
  focusWindow,
  pressT,
  SCREENSHOT_DIR,
  saveScreens,
  WINDOW_RECORDER,
  windowUnderneath,
  screenPointOf,
  hoverElement,
} from "./support/host.mjs";
export {
  DEFAULT_SPEECH,
  speechWav,
  readWavSamples,
  envelopeDb,
  correlation,
  bestLoopCorrelation,
} from "./support/audio.mjs";
export { UI_DIST, serveUi, startUnit } from "./support/unit.mjs";
