// The approval page in a real browser (Debian's Chromium through playwright-core):
// sign in, approve, and the radio's poll gets its token; a wrong password stays on
// the sign-in form. Usage: node approval_page.mjs <orvane-dispatch binary>
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const here = dirname(fileURLToPath(import.meta.url));
const { chromium } = await import(join(here, '../../../ui/node_modules/playwright-core/index.mjs'));
const bin = process.argv[2];
const dir = mkdtempSync(join(tmpdir(), 'orvane-approval-'));
const db = join(dir, 'dispatch.db');
execFileSync(bin, ['add-account', '--db', db, '--username', 'alice', '--callsign', 'ALPHA-1'], { input: 'pw pw\n' });

const svc = spawn(bin, ['serve', '--db', db, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
const base = await new Promise((resolve, reject) => {
  svc.stdout.once('data', (d) => resolve(String(d).trim().replace('orvane-dispatch listening on ', '')));
  svc.once('exit', () => reject(new Error('the service did not start')));
});
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run', '--disable-quic'],
});
try {
  const { code } = await (await fetch(`${base}/api/radio/pair/start`, { method: 'POST' })).json();
  const page = await browser.newPage();
  await page.goto(`${base}/radio/pair?code=${encodeURIComponent(code)}`);
  assert.ok((await page.textContent('main')).includes(code), 'the sign-in page shows the code');

  await page.fill('#username', 'alice');
  await page.fill('#password', 'wrong');
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  assert.match(await page.textContent('[role=alert]'), /Wrong username or password/);

  await page.fill('#username', 'alice');
  await page.fill('#password', 'pw pw');
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  assert.equal(await page.title(), 'Approve this radio? - Orvane Dispatch');
  assert.ok((await page.textContent('main')).includes('ALPHA-1'));

  await Promise.all([page.waitForNavigation(), page.click('button[value=approve]')]);
  assert.equal(await page.title(), 'Radio approved - Orvane Dispatch');

  const me = await page.goto(`${base}/api/me`);
  assert.deepEqual(await me.json(), { callsign: 'ALPHA-1', username: 'alice' });

  const poll = await (await fetch(`${base}/api/radio/pair/poll?code=${encodeURIComponent(code)}`)).json();
  assert.equal(poll.status, 'claimed');
  assert.match(poll.token, /^[A-Za-z0-9_-]{43}$/);
  console.log('approval page: ok');
} finally {
  await browser.close();
  svc.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
}
