// Turns what the benchmarks reported into one table (scripts/bench calls it
// after the last benchmark).
//
//   node bench/summary.mjs <results dir> <output dir>
//
// The results folder holds, per benchmark NAME (in the order of meta.tsv's
// `benches` line):
//   NAME.rows.tsv  the rows the benchmark wrote to $ORVANE_BENCH_SUMMARY, one per
//                  figure: figure, value, unit, reference, reference value,
//                  reference unit, goal (tab-separated; empty fields allowed)
//   NAME.status    `exit code <tab> seconds <tab> detail` from scripts/bench
//   NAME.log       its output
// and meta.tsv: `key <tab> value` lines about the run (date, machine, commit).
//
// The ratio is value / reference value. A goal is a list of conditions on the
// value or the ratio, all of which must hold: `ratio<=1.2 value<200`. A
// condition written `target:value<=180` is not held: the table shows it beside
// the figure, which is compared with it but not judged by it.
// Writes summary.md and summary.tsv to the output folder and prints the
// Markdown. Exits 1 when a benchmark failed (exit status other than 0 or 77, or
// no figure reported), else 0. Exit status 77 means a prerequisite is missing:
// the benchmark is reported as not run, which is no failure.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const SKIPPED = 77;
const ROW_FIELDS = [
  "figure",
  "value",
  "unit",
  "reference",
  "refValue",
  "refUnit",
  "goal",
];
const CONDITION = /^(value|ratio)(<=|>=|<|>)(-?\d+(?:\.\d+)?)$/;
const SYMBOL = { "<=": "≤", ">=": "≥", "<": "<", ">": ">" };

const number = (text) => {
  if (text === undefined || text.trim() === "") return NaN;
  return Number(text);
};

/** Parses one benchmark's rows; a line with the wrong number of fields becomes an error. */
export function parseRows(text) {
  const rows = [];
  const errors = [];
  for (const line of text.split("\n")) {
    if (line.trim() === "") continue;
    const fields = line.split("\t");
    if (fields.length !== ROW_FIELDS.length) {
      errors.push(
        `malformed row (${fields.length} fields, want ${ROW_FIELDS.length}): ${line}`,
      );
      continue;
    }
    rows.push(
      Object.fromEntries(ROW_FIELDS.map((k, i) => [k, fields[i].trim()])),
    );
  }
  return { rows, errors };
}

export function ratioOf(row) {
  const v = number(row.value);
  const r = number(row.refValue);
  return Number.isFinite(v) && Number.isFinite(r) && r !== 0 ? v / r : NaN;
}

const TARGET = "target:";
const conditionsOf = (row) => {
  const all = row.goal.split(/\s+/).filter(Boolean);
  return {
    held: all.filter((c) => !c.startsWith(TARGET)),
    targets: all
      .filter((c) => c.startsWith(TARGET))
      .map((c) => c.slice(TARGET.length)),
  };
};

/** "met", "not met", or "n/a" (no goal held, a figure it needs was not measured, or a goal that cannot be read). */
export function goalMet(row) {
  const conditions = conditionsOf(row).held;
  if (conditions.length === 0) return "n/a";
  const subject = { value: number(row.value), ratio: ratioOf(row) };
  let met = true;
  for (const c of conditions) {
    const m = CONDITION.exec(c);
    if (!m) return "n/a";
    const x = subject[m[1]];
    const limit = Number(m[3]);
    if (!Number.isFinite(x)) return "n/a";
    const ok = {
      "<": x < limit,
      "<=": x <= limit,
      ">": x > limit,
      ">=": x >= limit,
    }[m[2]];
    met &&= ok;
  }
  return met ? "met" : "not met";
}

export function describeGoal(row) {
  const { held, targets } = conditionsOf(row);
  const describe = (list) =>
    list
      .map((c) => {
        const m = CONDITION.exec(c);
        if (!m) return `${c} (unreadable)`;
        return m[1] === "ratio"
          ? `ratio ${SYMBOL[m[2]]} ${m[3]}`
          : `${SYMBOL[m[2]]} ${m[3]} ${row.unit}`.trim();
      })
      .join(" and ");
  const parts = [];
  if (held.length) parts.push(describe(held));
  if (targets.length) parts.push(`target ${describe(targets)} (not held)`);
  return parts.length ? parts.join("; ") : "—";
}

export function formatRatio(x) {
  if (!Number.isFinite(x)) return "—";
  const a = Math.abs(x);
  if (a >= 100) return x.toFixed(0);
  if (a >= 10) return x.toFixed(1);
  if (a >= 1) return x.toFixed(2);
  return x.toPrecision(3);
}

const shown = (text) => (text === "" || /^-?nan$/i.test(text) ? "n/a" : text);
const withUnit = (value, unit) =>
  [shown(value), unit].filter(Boolean).join(" ");

/**
 * One benchmark's lines of the table.
 * bench: { name, status: { exit, seconds, detail } | null, rowsText, log }
 */
export function benchLines(bench) {
  const { rows, errors } = parseRows(bench.rowsText ?? "");
  const lines = rows.map((row) => ({
    benchmark: bench.name,
    figure: row.figure,
    value: withUnit(row.value, row.unit),
    reference:
      row.reference === "" && row.refValue === ""
        ? "—"
        : [row.reference, withUnit(row.refValue, row.refUnit)]
            .filter((s) => s && s !== "n/a")
            .join(": "),
    ratio: formatRatio(ratioOf(row)),
    goal: describeGoal(row),
    met: goalMet(row),
    status: "ok",
    raw: row,
  }));
  const problem = (status, figure) => ({
    benchmark: bench.name,
    figure,
    value: "—",
    reference: "—",
    ratio: "—",
    goal: "—",
    met: "n/a",
    status,
    raw: null,
  });
  const see = bench.log ? `; see ${bench.log}` : "";
  const detail = bench.status?.detail ? `: ${bench.status.detail}` : "";
  for (const e of errors) lines.push(problem("failed", `FAILED: ${e}`));
  if (!bench.status) {
    lines.push(problem("failed", `FAILED: no exit status recorded${see}`));
  } else if (bench.status.exit === SKIPPED) {
    lines.push(problem("skipped", `not run, missing prerequisite${detail}`));
  } else if (bench.status.exit !== 0) {
    lines.push(
      problem(
        "failed",
        `FAILED (exit status ${bench.status.exit})${detail}${see}`,
      ),
    );
  } else if (rows.length === 0 && errors.length === 0) {
    lines.push(
      problem("failed", `FAILED: finished without reporting a figure${see}`),
    );
  }
  return lines;
}

const COLUMNS = [
  ["benchmark", "benchmark"],
  ["figure", "figure"],
  ["value", "value"],
  ["reference", "reference (same run)"],
  ["ratio", "ratio"],
  ["goal", "goal"],
  ["met", "goal met"],
];

export function markdownTable(lines) {
  const cell = (s) =>
    String(s)
      .replace(/\|/g, "\\|")
      .replace(/\s*\n\s*/g, " ");
  const table = [
    COLUMNS.map(([, title]) => title),
    ...lines.map((l) => COLUMNS.map(([k]) => cell(l[k]))),
  ];
  const width = COLUMNS.map((_, i) =>
    Math.max(3, ...table.map((r) => [...r[i]].length)),
  );
  const pad = (s, w) => s + " ".repeat(w - [...s].length);
  const row = (r) => `| ${r.map((s, i) => pad(s, width[i])).join(" | ")} |`;
  return [
    row(table[0]),
    `|${width.map((w) => "-".repeat(w + 2)).join("|")}|`,
    ...table.slice(1).map(row),
  ].join("\n");
}

const TSV_HEADER = [
  "benchmark",
  "figure",
  "value",
  "unit",
  "reference",
  "reference_value",
  "reference_unit",
  "ratio",
  "goal",
  "goal_met",
  "status",
];

export function tsvTable(lines) {
  const clean = (s) => String(s ?? "").replace(/[\t\n]/g, " ");
  const out = [TSV_HEADER.join("\t")];
  for (const l of lines) {
    const r = l.raw;
    const ratio = r ? ratioOf(r) : NaN;
    out.push(
      [
        l.benchmark,
        l.figure,
        r?.value ?? "",
        r?.unit ?? "",
        r?.reference ?? "",
        r?.refValue ?? "",
        r?.refUnit ?? "",
        Number.isFinite(ratio) ? String(Number(ratio.toPrecision(4))) : "",
        r?.goal ?? "",
        l.met,
        l.status,
      ]
        .map(clean)
        .join("\t"),
    );
  }
  return out.join("\n") + "\n";
}

function readMeta(file) {
  const meta = new Map();
  for (const line of fs.readFileSync(file, "utf8").split("\n")) {
    const tab = line.indexOf("\t");
    if (tab > 0) meta.set(line.slice(0, tab), line.slice(tab + 1));
  }
  return meta;
}

function readStatus(file) {
  if (!fs.existsSync(file)) return null;
  const [exit, seconds, ...detail] = fs
    .readFileSync(file, "utf8")
    .replace(/\n+$/, "")
    .split("\t");
  return {
    exit: Number(exit),
    seconds: Number(seconds),
    detail: detail.join(" ").trim(),
  };
}

export function renderMarkdown(lines, meta, benches) {
  const m = (k) => meta.get(k) ?? "unknown";
  const durations = benches
    .map(
      (b) =>
        `${b.name} ${b.status && Number.isFinite(b.status.seconds) ? `${b.status.seconds} s` : "?"}`,
    )
    .join(", ");
  return [
    "# Benchmark summary",
    "",
    `- date: ${m("date")}`,
    `- machine: ${m("nproc")} CPUs, ${m("cpu")}; load average at start ${m("load")}, at the end ${m("load_end")}`,
    `- commit: ${m("commit")}`,
    `- run time: ${m("seconds")} s in all (${durations})`,
    ...(meta.has("logs")
      ? [`- each benchmark's output: ${meta.get("logs")}`]
      : []),
    "",
    "The ratio is value / reference. Goals are the product's where it states one (—: none stated).",
    "",
    markdownTable(lines),
    "",
  ].join("\n");
}

function main([resultsDir, outDir]) {
  if (!resultsDir || !outDir) {
    console.error("usage: summary.mjs <results dir> <output dir>");
    return 2;
  }
  const meta = readMeta(path.join(resultsDir, "meta.tsv"));
  const names = (meta.get("benches") ?? "").split(/\s+/).filter(Boolean);
  const benches = names.map((name) => {
    const rowsFile = path.join(resultsDir, `${name}.rows.tsv`);
    return {
      name,
      status: readStatus(path.join(resultsDir, `${name}.status`)),
      rowsText: fs.existsSync(rowsFile)
        ? fs.readFileSync(rowsFile, "utf8")
        : "",
      log: path.relative(process.cwd(), path.join(resultsDir, `${name}.log`)),
    };
  });
  meta.set(
    "logs",
    path.join(path.relative(process.cwd(), resultsDir) || ".", "<name>.log"),
  );
  const lines = benches.flatMap(benchLines);
  const md = renderMarkdown(lines, meta, benches);
  fs.mkdirSync(outDir, { recursive: true });
  fs.writeFileSync(path.join(outDir, "summary.md"), md);
  fs.writeFileSync(path.join(outDir, "summary.tsv"), tsvTable(lines));
  process.stdout.write(md);
  return lines.some((l) => l.status === "failed") ? 1 : 0;
}

if (
  process.argv[1] &&
  path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)
) {
  process.exitCode = main(process.argv.slice(2));
}
