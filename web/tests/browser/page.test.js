// The unit's page in a real browser (Debian's chromium, driven by playwright-core) against the simulated
// unit: the real controller, the MCU simulator on its pseudo-terminal and hx4471-web, all in the simulated
// unit's namespaces, with the page reached through the launcher's forwarded loopback port.
//   node --test web/tests/browser/page.test.js
// Environment: HX4471_BUILD (build folder), HX4471_ARTEFACTS (where the screenshots go), NODE_PATH (the
// folder that holds playwright-core, installed by scripts/test).
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const REPO = path.resolve(__dirname, '..', '..', '..');
const BUILD = process.env.HX4471_BUILD || path.join(REPO, 'build');
const ARTEFACTS = process.env.HX4471_ARTEFACTS || path.join(BUILD, 'web-browser-test');
const CHROMIUM = '/usr/bin/chromium';
const BIN = 'home/pi/HX4471/bin';

// Bounds of the waits below; each one waits for a condition, never a fixed time.
const START_MS = 60000;
const FOLLOW_MS = 20000;

let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (error) {
  throw new Error('playwright-core is missing: scripts/test installs it (npm ci in BUILD/web-browser-test)');
}

async function until(what, condition, timeoutMs = FOLLOW_MS) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await condition();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what + ' (last: ' + last + ')');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The state file as QSettings writes it: {"Group/Key": "text"}.
function readState(root) {
  let text = '';
  try { text = fs.readFileSync(path.join(root, BIN, 'HX4471.ini'), 'utf8'); } catch (error) { return {}; }
  const values = {};
  let group = '';
  for (const line of text.split('\n')) {
    const section = /^\[(.*)\]$/.exec(line.trim());
    if (section) { group = section[1] === 'General' ? '' : section[1] + '/'; continue; }
    const eq = line.indexOf('=');
    if (eq > 0) values[group + line.slice(0, eq).trim()] = line.slice(eq + 1).trim();
  }
  return values;
}

// What the controller sent the MCU, in order: the simulator's exchange log, "<ms>\t<kind>\t<JSON>" a line.
function received(root) {
  let text = '';
  try { text = fs.readFileSync(path.join(root, 'mcu', 'exchanges.log'), 'utf8'); } catch (error) { return []; }
  return text.split('\n').map((line) => line.split('\t')).filter((parts) => parts.length === 3 && parts[1] === 'RX')
    .map((parts) => JSON.parse(parts[2]).replace(/[\r\n]/g, ''));
}

// One line to the MCU simulator's control socket; its one-line answer.
function mcuControl(root, line) {
  return new Promise((resolve, reject) => {
    const socket = net.createConnection(path.join(root, 'mcu', 'control.sock'));
    let answer = '';
    socket.setTimeout(3000, () => socket.destroy(new Error('no answer to ' + line)));
    socket.on('connect', () => socket.write(line + '\n'));
    socket.on('data', (data) => {
      answer += data;
      if (answer.includes('\n')) { socket.end(); resolve(answer.trim()); }
    });
    socket.on('error', reject);
  });
}

function startUnit() {
  const unit = childProcess.spawn('python3', [path.join(REPO, 'sim', 'unit', 'launch.py'), '--build', BUILD, '--plain',
    '--scenario', 'none', '--duration', '240', '--web-port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  const output = { text: '' };
  unit.stdout.on('data', (data) => { output.text += data; });
  unit.stderr.on('data', (data) => { output.text += data; });
  return { unit, output };
}

test('the page shows the simulated unit, follows it and works its controls', { timeout: 200000 }, async () => {
  fs.mkdirSync(ARTEFACTS, { recursive: true });
  const { unit, output } = startUnit();
  let context;
  let profile;
  try {
    const url = await until('the web page\'s address', () => {
      const m = /web page: open (http:\/\/127\.0\.0\.1:\d+\/)/.exec(output.text);
      return m && m[1];
    }, START_MS).catch((error) => { throw new Error(error.message + '\n' + output.text); });
    const root = /simulated unit in (\S+);/.exec(output.text)[1];

    profile = fs.mkdtempSync(path.join(os.tmpdir(), 'hx4471-chromium-'));
    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM, headless: true, args, viewport: { width: 1200, height: 900 },
    });
    const page = context.pages()[0] || await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(String(error)));
    await page.goto(url);

    // The simulated values, as the state file holds them, and the controller's own versions.
    await until('the controller\'s state', () => readState(root)['MCU/Version'] && readState(root)['Battery/Voltage'],
      START_MS);
    await until('the software version', async () =>
      (await page.textContent('#version-software')) === readState(root)['Compute/SoftwareVersion']);
    await until('the MCU version', async () => (await page.textContent('#version-mcu')) === readState(root)['MCU/Version']);
    await until('a live link', async () => (await page.textContent('#link')) === 'Live');

    // The battery followed as it changes: down under the controller's limit, with the warning, and back.
    for (const [millivolts, low] of [[5200, true], [7400, false]]) {
      assert.match(await mcuControl(root, 'set battery ' + millivolts), /^ok/);
      await until('the battery at ' + millivolts + ' mV on the page', async () => {
        const stored = Number(readState(root)['Battery/Voltage']);
        const shown = await page.textContent('#battery-voltage');
        const warned = await page.isVisible('#battery-warning');
        return Math.abs(stored - millivolts) < 100 && shown === (stored / 1000).toFixed(2) + '\u00a0V' && warned === low;
      });
    }

    // "lamp up" reaches the MCU as the lamp commands, and the page shows the new level.
    const mark = received(root).length;
    await page.click('button[aria-label="lamp up"]');
    await until('the lamp commands on the MCU\'s line', () => {
      const sent = received(root).slice(mark);
      const set = sent.findIndex((m) => /^LAMP:SET \d+$/.test(m));
      return set >= 0 && sent.slice(set).includes('LAMP:ON');
    });
    await until('the confirmation', async () => /Sent LAMPUP/.test(await page.textContent('#control-result')));
    await until('the lamp level on the page', async () => {
      const level = readState(root)['Camera/Lamp'];
      return level !== undefined && Number(level) > 0 && (await page.textContent('#lamp')) === level + '\u00a0%';
    });

    // Two quick taps are two steps, not one rewrite seen twice.
    const before = received(root).length;
    await page.click('button[aria-label="lamp up"]');
    await page.click('button[aria-label="lamp up"]');
    await until('two more lamp steps on the MCU\'s line', () =>
      received(root).slice(before).filter((m) => /^LAMP:SET \d+$/.test(m)).length === 2);

    // So are a script's two posts straight after each other (lamp down from there, within the lamp's range).
    const posted = received(root).length;
    for (let i = 0; i < 2; ++i) {
      const answer = await page.request.post(url + 'api/command', { data: { command: 'LAMPDOWN' } });
      assert.strictEqual(answer.status(), 200);
    }
    await until('two lamp steps down on the MCU\'s line', () =>
      received(root).slice(posted).filter((m) => /^LAMP:SET \d+$/.test(m)).length === 2);

    // The plot draws every row of the status log, and draws something.
    await page.click('.range button[data-hours="0"]');
    const rows = fs.readFileSync(path.join(root, BIN, 'status_log.csv'), 'utf8').split('\n')
      .filter((line) => /^\d\d-\d\d-\d{4} /.test(line)).length;
    assert.ok(rows >= 48, 'the status log was seeded with days of rows, has ' + rows);
    await until('the plot of ' + rows + ' rows', async () =>
      Number(await page.getAttribute('#plot', 'data-rows')) === rows);
    const inked = await page.evaluate(() => {
      const canvas = document.getElementById('plot');
      const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      let count = 0;
      for (let i = 3; i < pixels.length; i += 4) count += pixels[i] > 0 ? 1 : 0;
      return count / (pixels.length / 4);
    });
    assert.ok(inked > 0.02, 'the plot is drawn (' + (inked * 100).toFixed(1) + ' % of its pixels)');

    // The sensor board's readings, which the controller stores every 20 s.
    await until('the supplies on the page', async () => {
      const stored = readState(root);
      return stored['Voltage/Inter'] !== undefined && stored['Current/LedOut'] !== undefined &&
        (await page.textContent('#volt-inter')) === (Number(stored['Voltage/Inter']) / 1000).toFixed(2) + '\u00a0V' &&
        (await page.textContent('#cur-led')) === stored['Current/LedOut'] + '\u00a0mA';
    }, 40000);

    await page.screenshot({ path: path.join(ARTEFACTS, 'page.png'), fullPage: true });
    await page.setViewportSize({ width: 390, height: 844 });
    await until('the plot redrawn for a phone', async () => page.evaluate((expected) => {
      const canvas = document.getElementById('plot');
      return Number(canvas.dataset.rows) === expected && Number(canvas.dataset.width) === canvas.clientWidth;
    }, rows));
    await page.screenshot({ path: path.join(ARTEFACTS, 'page-phone.png'), fullPage: true });

    // The service not answering is said plainly, and the page recovers when it answers again.
    await page.route('**/api/state', (route) => route.abort());
    await until('the service reported down', async () =>
      /web service is not answering/.test(await page.textContent('#link')));
    await page.unroute('**/api/state');
    await until('the link back', async () => (await page.textContent('#link')) === 'Live');
    // And so is a controller that has stopped writing its state, though the service answers.
    // Asked from the page: the browser opens a new connection where the service has closed an idle one,
    // which the test's own request client, holding the one from the post above, does not.
    const state = await page.evaluate(async (address) => (await fetch(address)).json(), url + 'api/state');
    await page.route('**/api/state', (route) => route.fulfill({ json: Object.assign(state, { age_seconds: 120 }) }));
    await until('the controller reported silent', async () =>
      (await page.textContent('#link')) === 'The controller is not answering: its state is 120 s old');
    await page.unroute('**/api/state');
    await until('the link back again', async () => (await page.textContent('#link')) === 'Live');

    assert.deepStrictEqual(pageErrors, []);
  } finally {
    if (context) await context.close();
    if (profile) fs.rmSync(profile, { recursive: true, force: true });
    unit.kill('SIGINT');
    await until('the simulated unit to end', () => unit.exitCode !== null || unit.signalCode !== null, 30000)
      .catch(() => unit.kill('SIGKILL'));
  }
});
