// Version texts as major.minor.patch; pre-release and build suffixes are ignored.

export type Version = readonly [number, number, number];

export function parseVersion(text: string): Version | null {
  let t = text.trim();
  if (t.startsWith("v")) t = t.slice(1);
  const cut = t.search(/[-+]/);
  if (cut >= 0) t = t.slice(0, cut);
  const parts = t.split(".");
  if (parts.length > 3) return null;
  while (parts.length < 3) parts.push("0");
  const nums: number[] = [];
  for (const p of parts) {
    if (!/^[0-9]+$/.test(p)) return null;
    nums.push(Number(p));
  }
  return [nums[0] ?? 0, nums[1] ?? 0, nums[2] ?? 0];
}

/** True only when both texts are versions and the candidate is greater. */
export function isNewerVersion(
  candidate: string | null | undefined,
  current: string | null | undefined,
): boolean {
  if (typeof candidate !== "string" || typeof current !== "string") return false;
  const a = parseVersion(candidate);
  const b = parseVersion(current);
  if (!a || !b) return false;
  for (let i = 0; i < 3; i++) {
    const x = a[i] ?? 0;
    const y = b[i] ?? 0;
    if (x !== y) return x > y;
  }
  return false;
}

/** Mac systems are told by the web view's user agent. */
export function isMacUserAgent(
  userAgent: string = typeof navigator === "undefined" ? "" : navigator.userAgent,
): boolean {
  return /macintosh|mac os x/i.test(userAgent);
}
