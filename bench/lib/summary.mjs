// Summary rows for scripts/bench's table; see bench/lib/summary.sh for the form.
import fs from "node:fs";

/**
 * Appends one row for a headline figure when ORVANE_BENCH_SUMMARY names a file.
 * Numbers are written with `digits` decimals; a figure that was not measured
 * (NaN) is written as "nan" and shown as n/a.
 */
export function benchRow({
  figure,
  value,
  unit,
  reference = "",
  refValue = NaN,
  refUnit = "",
  goal = "",
  digits = 1,
}) {
  const file = process.env.ORVANE_BENCH_SUMMARY;
  if (!file) return;
  const num = (x) =>
    typeof x === "number"
      ? Number.isFinite(x)
        ? x.toFixed(digits)
        : "nan"
      : String(x ?? "");
  const fields = [
    figure,
    num(value),
    unit,
    reference,
    reference ? num(refValue) : "",
    reference ? refUnit : "",
    goal,
  ];
  fs.appendFileSync(
    file,
    fields.map((f) => String(f).replace(/[\t\n]/g, " ")).join("\t") + "\n",
  );
}
