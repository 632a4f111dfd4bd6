// One line per thing a person would notice on the radio (paired, linked, tuned,
// RX from a unit, a denial…), for the host's log and `make run`. Never carries
// the device token: only what the LCD itself shows.
import type { ControllerState } from "./controllerState";
import { formatKhz } from "./protocol";

/** Prefix the host looks for before it passes a page's console line to its log. */
export const ACTIVITY_PREFIX = "[radio] ";

type Seen = Pick<
  ControllerState,
  | "deviceToken"
  | "connectionState"
  | "pairingCode"
  | "tuned"
  | "entryError"
  | "denialReason"
  | "txGranted"
  | "incoming"
  | "emergencyActive"
  | "emergencyWanted"
  | "cadNotified"
  | "hidden"
  | "replaced"
>;

function channelText(t: NonNullable<ControllerState["tuned"]>): string {
  const freq = t.freq !== "" ? t.freq : formatKhz(t.freq_khz);
  const access = t.secure ? (t.authorized ? ", secure" : ", secure, no access") : "";
  return `${t.label} (${freq}${access})`;
}

/** What changed between two states, as lines; empty when nothing a person sees changed. */
export function describeActivity(prev: Seen | null, next: Seen): string[] {
  const lines: string[] = [];
  const p: Partial<Seen> = prev ?? {};
  if (!prev) lines.push(next.deviceToken ? "starting (paired before)" : "not paired");

  if (prev && !p.deviceToken && next.deviceToken) lines.push("paired");
  if (prev && p.deviceToken && !next.deviceToken)
    lines.push("the service refused this radio: pairing again");
  if (next.pairingCode && next.pairingCode !== p.pairingCode) {
    lines.push(`pairing code ${next.pairingCode}: approve it on the dispatch service`);
  }

  if (next.connectionState !== p.connectionState && prev) {
    if (next.connectionState === "open") lines.push("linked to the dispatch service");
    else if (p.connectionState === "open" && next.deviceToken)
      lines.push("link lost: offline, reconnecting");
  }

  const tunedKey = (t: ControllerState["tuned"] | undefined) =>
    t ? `${t.freq_khz}|${t.label}|${t.secure}|${t.authorized}` : "";
  if (next.tuned && tunedKey(next.tuned) !== tunedKey(p.tuned)) {
    lines.push(`tuned ${channelText(next.tuned)}`);
  }
  if (next.entryError && next.entryError !== p.entryError)
    lines.push(`tune refused: ${next.entryError}`);

  if (next.txGranted && !p.txGranted) lines.push("TX: floor granted, transmitting");
  if (!next.txGranted && p.txGranted) lines.push("TX ended");
  if (next.denialReason && next.denialReason !== p.denialReason) {
    lines.push(`TX denied: ${next.denialReason}`);
  }

  const from = next.incoming?.callsign;
  if (next.incoming && from !== p.incoming?.callsign) {
    lines.push(`RX from ${from}${next.incoming.emergency ? " (emergency)" : ""}`);
  }
  if (!next.incoming && p.incoming) lines.push(`RX from ${p.incoming.callsign} ended`);

  if (next.emergencyWanted && !next.emergencyActive && !p.emergencyWanted)
    lines.push("emergency pending: raised once linked and tuned");
  if (next.emergencyActive && !p.emergencyActive) lines.push("emergency raised");
  if (next.emergencyActive && next.cadNotified && !p.cadNotified) {
    lines.push("emergency acknowledged by dispatch");
  }
  if (!next.emergencyWanted && p.emergencyWanted) lines.push("emergency cancelled");

  if (next.replaced && !p.replaced)
    lines.push("link taken over by another copy of this radio: staying offline");
  if (prev && next.hidden !== p.hidden) lines.push(next.hidden ? "hidden" : "shown");
  return lines;
}

/** Calls `log` with each new line whenever `read` changes; returns the function to call on changes. */
export function activityLogger(read: () => Seen, log: (line: string) => void): () => void {
  let last: Seen | null = null;
  return () => {
    // The controller replaces its state on every change, so keeping the last one is enough.
    const next = read();
    for (const line of describeActivity(last, next)) log(ACTIVITY_PREFIX + line);
    last = next;
  };
}
