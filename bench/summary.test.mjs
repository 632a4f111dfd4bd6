// The summary table writer: goals, failed, skipped and silent benchmarks, and
// the rows the benchmarks' helpers write. Run: node --test bench/summary.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { benchLines, describeGoal, goalMet, parseRows } from "./summary.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const row = (value, refValue, goal, unit = "MB") => ({
  figure: "f",
  value,
  unit,
  reference: "ref",
  refValue,
  refUnit: unit,
  goal,
});

test("a goal is met when every condition it holds is met; a target is shown, not held", () => {
  const cases = [
    ["no goal", row("5", "1", ""), "n/a"],
    ["ratio under the limit", row("11", "10", "ratio<=1.2"), "met"],
    [
      "ratio exactly at an inclusive limit",
      row("12", "10", "ratio<=1.2"),
      "met",
    ],
    ["ratio at an exclusive limit", row("12", "10", "ratio<1.2"), "not met"],
    ["ratio over the limit", row("13", "10", "ratio<=1.2"), "not met"],
    [
      "value goal, higher is better",
      row("49999", "", "value>=50000"),
      "not met",
    ],
    ["both hold", row("150", "160", "ratio<=1.0 value<200"), "met"],
    [
      "ratio holds, value does not",
      row("250", "260", "ratio<=1.0 value<200"),
      "not met",
    ],
    ["value not measured", row("nan", "10", "value<200"), "n/a"],
    ["reference of zero: no ratio", row("3", "0", "ratio<=1.0"), "n/a"],
    ["goal that cannot be read", row("3", "4", "fast"), "n/a"],
    ["a target alone is not held", row("247", "", "target:value<=180"), "n/a"],
    [
      "beside a target, the ratio alone is held (met)",
      row("261", "247", "ratio<=1.15 target:value<=180"),
      "met",
    ],
    [
      "beside a target, the ratio alone is held (not met)",
      row("170", "140", "ratio<=1.15 target:value<=180"),
      "not met",
    ],
  ];
  for (const [name, r, want] of cases) assert.equal(goalMet(r), want, name);
  const described = [
    ["ratio<=1.0 value<200", "ratio ≤ 1.0 and < 200 MB"],
    ["target:value<=180", "target ≤ 180 MB (not held)"],
    [
      "ratio<=1.15 target:value<=180",
      "ratio ≤ 1.15; target ≤ 180 MB (not held)",
    ],
    ["", "—"],
  ];
  for (const [goal, want] of described) {
    assert.equal(describeGoal(row("1", "1", goal)), want, goal);
  }
});

test("every benchmark that ran gives its rows or a row saying why it has none", () => {
  const good = "pair\t42.5\tns\texchange\t5.0\tns\tvalue<200\n";
  const cases = [
    {
      name: "ok",
      status: { exit: 0, seconds: 3 },
      rowsText: good,
      want: [["ok", "met"]],
    },
    {
      name: "failed after one figure",
      status: {
        exit: 1,
        seconds: 3,
        detail: "bench_relay: the service did not start",
      },
      rowsText: good,
      want: [
        ["ok", "met"],
        [
          "failed",
          "n/a",
          /FAILED \(exit status 1\): bench_relay: the service did not start/,
        ],
      ],
    },
    {
      name: "missing prerequisite",
      status: {
        exit: 77,
        seconds: 0,
        detail: "bench/ptt: build/bench/bench_ptt is not built",
      },
      rowsText: "",
      want: [["skipped", "n/a", /not run, missing prerequisite: bench\/ptt/]],
    },
    {
      name: "silent",
      status: { exit: 0, seconds: 3 },
      rowsText: "\n",
      want: [["failed", "n/a", /without reporting/]],
    },
    {
      name: "never ran",
      status: null,
      rowsText: "",
      want: [["failed", "n/a", /no exit status/]],
    },
    {
      name: "malformed row",
      status: { exit: 0, seconds: 3 },
      rowsText: "pair\t42.5\tns\n" + good,
      want: [
        ["ok", "met"],
        ["failed", "n/a", /malformed row \(3 fields/],
      ],
    },
  ];
  for (const c of cases) {
    const lines = benchLines({ ...c, log: "x.log" });
    assert.equal(lines.length, c.want.length, c.name);
    c.want.forEach(([status, met, figure], i) => {
      assert.equal(lines[i].status, status, c.name);
      assert.equal(lines[i].met, met, c.name);
      if (figure) assert.match(lines[i].figure, figure, c.name);
    });
  }
});

test("the rows the shell and Node helpers write read back field for field", () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-bench-summary-"));
  const file = path.join(dir, "rows.tsv");
  const env = { ...process.env, ORVANE_BENCH_SUMMARY: file };
  execFileSync(
    "bash",
    [
      "-c",
      `. "${here}/lib/summary.sh"; bench_row "a\tb" 1.5 µs "native libopus" 0.5 µs`,
    ],
    { env },
  );
  execFileSync(
    process.execPath,
    [
      "--input-type=module",
      "-e",
      `import { benchRow } from ${JSON.stringify(path.join(here, "lib/summary.mjs"))};
       benchRow({ figure: "p95", value: NaN, unit: "ms", reference: "budget", refValue: 100, refUnit: "ms", goal: "ratio<=1.05" });
       benchRow({ figure: "no reference", value: 2, unit: "ms" });`,
    ],
    { env },
  );
  const { rows, errors } = parseRows(fs.readFileSync(file, "utf8"));
  fs.rmSync(dir, { recursive: true, force: true });
  assert.deepEqual(errors, []);
  assert.deepEqual(rows, [
    {
      figure: "a b",
      value: "1.5",
      unit: "µs",
      reference: "native libopus",
      refValue: "0.5",
      refUnit: "µs",
      goal: "",
    },
    {
      figure: "p95",
      value: "nan",
      unit: "ms",
      reference: "budget",
      refValue: "100.0",
      refUnit: "ms",
      goal: "ratio<=1.05",
    },
    {
      figure: "no reference",
      value: "2.0",
      unit: "ms",
      reference: "",
      refValue: "",
      refUnit: "",
      goal: "",
    },
  ]);
});

test("the writer keeps the run's order, writes both tables and fails the run only for a failed benchmark", () => {
  const run = (benches) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-bench-summary-"));
    const meta = [
      `benches\t${Object.keys(benches).join(" ")}`,
      "date\t2026-12-15",
      "nproc\t2",
      "commit\tabc1234",
    ];
    fs.writeFileSync(path.join(dir, "meta.tsv"), meta.join("\n") + "\n");
    for (const [name, [status, rows]] of Object.entries(benches)) {
      fs.writeFileSync(path.join(dir, `${name}.status`), status + "\n");
      if (rows) fs.writeFileSync(path.join(dir, `${name}.rows.tsv`), rows);
    }
    const r = spawnSync(
      process.execPath,
      [path.join(here, "summary.mjs"), dir, dir],
      { encoding: "utf8" },
    );
    const tsv = fs
      .readFileSync(path.join(dir, "summary.tsv"), "utf8")
      .trim()
      .split("\n");
    const md = fs.readFileSync(path.join(dir, "summary.md"), "utf8");
    fs.rmSync(dir, { recursive: true, force: true });
    return { code: r.status, stdout: r.stdout, tsv, md };
  };
  const ptt = ["0\t4\t", "pair\t250\tns\texchange\t5\tns\tvalue<200\n"];
  const host = [
    "0\t60\t",
    "idle PSS\t261\tMB\tblank page\t247\tMB\tratio<=1.15\n" +
      "floor PSS\t247\tMB\t\t\t\ttarget:value<=180\n",
  ];
  const targets = run({ host });
  assert.equal(targets.code, 0);
  assert.match(
    targets.md,
    /\| host +\| idle PSS +\| 261 MB +\| blank page: 247 MB +\| 1.06 +\| ratio ≤ 1.15 +\| met +\|/,
  );
  assert.match(
    targets.md,
    /\| host +\| floor PSS +\| 247 MB +\| — +\| — +\| target ≤ 180 MB \(not held\) +\| n\/a +\|/,
  );
  assert.equal(targets.tsv[2].split("\t")[8], "target:value<=180");

  const skipped = run({
    ptt,
    host: ["77\t0\tbench/host: Chromium is missing", null],
  });
  assert.equal(skipped.code, 0);
  assert.deepEqual(
    skipped.tsv.map((l) =>
      l.split("\t").filter((_, i) => [0, 7, 9, 10].includes(i)),
    ),
    [
      ["benchmark", "ratio", "goal_met", "status"],
      ["ptt", "50", "not met", "ok"],
      ["host", "", "n/a", "skipped"],
    ],
  );
  assert.match(skipped.md, /commit: abc1234/);
  assert.match(
    skipped.md,
    /\| ptt +\| pair +\| 250 ns +\| exchange: 5 ns +\| 50.0 +\| < 200 ns +\| not met +\|/,
  );
  assert.equal(skipped.stdout, skipped.md);

  const failed = run({
    relay: ["1\t9\tbench_relay: the service did not start", null],
    ptt,
  });
  assert.equal(failed.code, 1);
  assert.deepEqual(
    failed.tsv.slice(1).map((l) => l.split("\t")[0]),
    ["relay", "ptt"],
  );
});
