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
const http = require('node:http');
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
  // The launcher is a module of the package sim.unit, run from the tree's top.
  const unit = childProcess.spawn('python3', ['-m', 'sim.unit.launch', '--build', path.resolve(BUILD), '--plain',
    '--scenario', 'none', '--duration', '420', '--web-port', '0'], { cwd: REPO, stdio: ['ignore', 'pipe', 'pipe'] });
  const output = { text: '' };
  unit.stdout.on('data', (data) => { output.text += data; });
  unit.stderr.on('data', (data) => { output.text += data; });
  return { unit, output };
}

// The controller's process id as this machine sees it: its instance lock names it as the unit's PID
// namespace does, so it is looked for among the simulated unit's own descendants by that number.
function controllerPid(root, launcherPid) {
  const inUnit = Number(fs.readFileSync(path.join(root, BIN, 'HX4471_controller.lock'), 'utf8').split('\n')[0]);
  const queue = [launcherPid];
  while (queue.length) {
    const pid = queue.shift();
    let status = '';
    try { status = fs.readFileSync('/proc/' + pid + '/status', 'utf8'); } catch (error) { continue; }
    const ns = /^NSpid:\s+(.*)$/m.exec(status);
    const numbers = ns ? ns[1].trim().split(/\s+/).map(Number) : [];
    if (numbers.length > 1 && numbers[numbers.length - 1] === inUnit && /^Name:\s+hx4471/m.test(status)) return pid;
    for (const task of fs.readdirSync('/proc/' + pid + '/task')) {
      try {
        const children = fs.readFileSync('/proc/' + pid + '/task/' + task + '/children', 'utf8').trim();
        if (children) queue.push(...children.split(/\s+/).map(Number));
      } catch (error) { /* ended meanwhile */ }
    }
  }
  throw new Error('no controller with pid ' + inUnit + ' under ' + launcherPid);
}

// A request as a script or another site's page sends it, with the headers given (Host among them).
function raw(url, method, pathName, headers, body) {
  const address = new URL(url);
  return new Promise((resolve, reject) => {
    const request = http.request({ host: '127.0.0.1', port: address.port, method, path: pathName, headers,
      agent: false }, (response) => {
      let text = '';
      response.on('data', (data) => { text += data; });
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, text }));
    });
    request.on('error', reject);
    request.end(body);
  });
}

function inkedShare(page) {
  return page.evaluate(() => {
    const canvas = document.getElementById('plot');
    const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let count = 0;
    for (let i = 3; i < pixels.length; i += 4) count += pixels[i] > 0 ? 1 : 0;
    return count / (pixels.length / 4);
  });
}

test('the page shows the simulated unit, tells the truth about its links and works its controls',
  { timeout: 400000 }, async () => {
  fs.mkdirSync(ARTEFACTS, { recursive: true });
  const { unit, output } = startUnit();
  let context;
  let profile;
  let stopped = null;
  try {
    const url = await until('the web page\'s address', () => {
      const m = /web page: open (http:\/\/127\.0\.0\.1:\d+\/)/.exec(output.text);
      return m && m[1];
    }, START_MS).catch((error) => { throw new Error(error.message + '\n' + output.text); });
    const root = /simulated unit in (\S+);/.exec(output.text)[1];
    // From the top: the header stays at the top of the window, and so at the top of the shot.
    const shot = async (page, name) => {
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: path.join(ARTEFACTS, name), fullPage: true });
    };

    profile = fs.mkdtempSync(path.join(os.tmpdir(), 'hx4471-chromium-'));
    // Nothing but loopback: no background traffic, and every name but the test's own foreign one (which
    // stands for a name that resolves to the unit) left unresolved.
    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      '--host-resolver-rules=MAP attacker.example 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1'];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM, headless: true, args, viewport: { width: 1200, height: 900 }, acceptDownloads: true,
    });
    const page = context.pages()[0] || await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(String(error)));
    const link = () => page.textContent('#link');

    // A fresh unit: no status log rows yet. The live values since the page was opened make a trend.
    const logPath = path.join(root, BIN, 'status_log.csv');
    await until('the seeded status log', () => fs.existsSync(logPath) && fs.statSync(logPath).size > 1000, START_MS);
    const seeded = fs.readFileSync(logPath);
    fs.writeFileSync(logPath, seeded.toString('utf8').split('\n')[0] + '\n');
    await page.goto(url);
    await until('a live link', async () => (await link()) === 'Live', START_MS);
    await until('a live trend on the plot', async () =>
      Number(await page.getAttribute('#plot', 'data-rows')) === 0 &&
      Number(await page.getAttribute('#plot', 'data-live')) >= 3, 60000);
    assert.ok(await inkedShare(page) > 0.005, 'the live points are drawn');
    assert.match(await page.textContent('#plot-note'), /live points since this page was opened/);
    await shot(page, 'fresh-unit-live-trend.png');
    fs.writeFileSync(logPath, seeded);
    await page.reload();

    // The simulated values, as the state file holds them, and the controller's own versions.
    await until('the controller\'s state', () => readState(root)['MCU/Version'] && readState(root)['Battery/Voltage'],
      START_MS);
    await until('the software version', async () =>
      (await page.textContent('#version-software')) === readState(root)['Compute/SoftwareVersion']);
    await until('the MCU version', async () => (await page.textContent('#version-mcu')) === readState(root)['MCU/Version']);
    await until('a live link', async () => (await link()) === 'Live');
    // The status strip, from the same facts as hx4471-status.
    await until('the strip', async () =>
      /running since \d\d:\d\d:\d\d/.test(await page.textContent('#strip-controller')) &&
      /answering/.test(await page.textContent('#strip-mcu')) &&
      /answering/.test(await page.textContent('#strip-web')));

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
    // A battery current over the controller's limit is an alarm too.
    assert.match(await mcuControl(root, 'set current 1800'), /^ok/);
    await until('the current alarm', async () => /current too high/.test(await page.textContent('#battery-warning')));
    assert.match(await mcuControl(root, 'set current 400'), /^ok/);
    await until('the current alarm gone', async () => !(await page.isVisible('#battery-warning')));

    // "lamp up" reaches the MCU as the lamp commands; the page says the controller took it and shows the level.
    const mark = received(root).length;
    await page.click('button[aria-label="lamp up"]');
    await until('the lamp commands on the MCU\'s line', () => {
      const sent = received(root).slice(mark);
      const set = sent.findIndex((m) => /^LAMP:SET \d+$/.test(m));
      return set >= 0 && sent.slice(set).includes('LAMP:ON');
    });
    await until('the confirmation', async () =>
      /^LAMPUP taken by the controller at \d\d:\d\d:\d\d/.test(await page.textContent('#control-result')));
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
      assert.strictEqual((await answer.json()).taken, true);
    }
    await until('two lamp steps down on the MCU\'s line', () =>
      received(root).slice(posted).filter((m) => /^LAMP:SET \d+$/.test(m)).length === 2);

    // A level from the level buttons: the steps it takes, then the level asked for and reported side by side;
    // past the highest level a step is ignored, and the page says why.
    await page.click('button[aria-label="lamp to 0"]');
    await until('the lamp at 0 %', async () => (await page.textContent('#lamp')) === '0\u00a0%' &&
      !(await page.isDisabled('button[aria-label="lamp to 0"]')));
    const levels = await page.$$eval('#lamp-levels button', (buttons) => buttons.map((b) => Number(b.dataset.level)));
    const highest = Math.max(...levels);
    const runs = (await page.evaluate(async (address) => (await fetch(address)).json(), url + 'api/state'))
      .lamp.max_reported_percent;
    await page.click('button[aria-label="lamp to ' + highest + '"]');
    await until('the highest level, asked and reported', async () => {
      const shown = [await page.textContent('#lamp'), await page.textContent('#lamp-detail')];
      if (shown[0] === runs + '\u00a0%' && shown[1].startsWith('asked ' + highest + ' %, reported ' + runs + ' %')) {
        return true;
      }
      throw new Error(shown.join(' / '));
    });
    await page.click('button[aria-label="lamp up"]');
    await until('the step past the highest level said to be ignored', async () =>
      /ignored: the highest level/.test(await page.textContent('#lamp-detail')));
    assert.match(await mcuControl(root, 'plug-probe'), /^ok/);
    await until('the probe seen', async () => (await page.textContent('#probe')) === 'plugged');
    await page.click('button[aria-label="lamp down"]');
    await until('the step with the probe said to be ignored', async () =>
      /ignored: the accessory probe/.test(await page.textContent('#lamp-detail')));
    assert.match(await mcuControl(root, 'unplug-probe'), /^ok/);
    await until('the probe gone', async () => (await page.textContent('#probe')) === 'none');

    // The model field is checked by the browser before anything is sent.
    await page.fill('#model-input', 'x 60');
    assert.strictEqual(await page.$eval('#model-input', (input) => input.checkValidity()), false);
    await page.click('button[aria-label="set model"]');
    await until('the refusal', async () => /1 to 32 letters/.test(await page.textContent('#control-result')));
    await page.fill('#model-input', 'HX-60');
    assert.strictEqual(await page.$eval('#model-input', (input) => input.checkValidity()), true);
    await page.click('button[aria-label="set model"]');
    await until('the model taken', async () => /^MODEL HX-60 taken/.test(await page.textContent('#control-result')));

    // The plot draws every row of the status log, and something of each.
    await page.click('.range button[data-hours="0"]');
    const rows = fs.readFileSync(logPath, 'utf8').split('\n').filter((line) => /^\d\d-\d\d-\d{4} /.test(line)).length;
    assert.ok(rows >= 48, 'the status log was seeded with days of rows, has ' + rows);
    await until('the plot of ' + rows + ' rows', async () =>
      Number(await page.getAttribute('#plot', 'data-rows')) === rows);
    const inked = await inkedShare(page);
    assert.ok(inked > 0.02, 'the plot is drawn (' + (inked * 100).toFixed(1) + ' % of its pixels)');
    // Hover: the time and every series' value under the pointer.
    await page.locator('#plot').scrollIntoViewIfNeeded();
    const box = await page.locator('#plot').boundingBox();
    await page.mouse.move(box.x + box.width * 0.6, box.y + box.height * 0.6);
    await until('the read-out', async () => page.isVisible('#plot-tip'));
    const tip = await page.textContent('#plot-tip');
    assert.match(tip, /\d\d:\d\d:\d\d/);
    for (const label of ['battery voltage: ', 'processor: ', 'LED: ', 'lamp: ', 'cable out: ']) {
      assert.ok(tip.includes(label), 'the read-out names ' + label + ' in ' + tip);
    }
    await shot(page, 'plot-hover.png');
    await page.mouse.move(0, 0);
    // A range counted back from now, with its ends shown and the CSV download for it.
    await page.click('.range button[data-hours="24"]');
    await until('the 24 h range', async () => /^From .* to .*/.test(await page.textContent('#plot-range')));
    const csvHref = await page.getAttribute('#download-csv', 'href');
    assert.match(csvHref, /^api\/status-log\.csv\?from=.+&to=.+$/);

    // The downloads, as a phone saves them.
    for (const [id, check] of [
      ['#download-csv', (data) => {
        const lines = data.toString('utf8').trim().split('\r\n');
        assert.ok(lines[0].startsWith('timestamp,battery voltage [mV]'), lines[0]);
        assert.ok(lines.length - 1 >= 40 && lines.length - 1 <= 50, 'a day of half-hourly rows: ' + (lines.length - 1));
      }],
      ['#download-log', (data) => assert.match(data.toString('utf8'), /Starting\s+HX4471/)],
      ['#download-support', (data) => assert.deepStrictEqual([...data.subarray(0, 2)], [0x1f, 0x8b])],
    ]) {
      const [download] = await Promise.all([page.waitForEvent('download'), page.click(id)]);
      const saved = await download.path();
      check(fs.readFileSync(saved));
    }

    // The sensor board's readings, which the controller stores every 20 s.
    await until('the supplies on the page', async () => {
      const stored = readState(root);
      return stored['Voltage/Inter'] !== undefined && stored['Current/LedOut'] !== undefined &&
        (await page.textContent('#volt-inter')) === (Number(stored['Voltage/Inter']) / 1000).toFixed(2) + '\u00a0V' &&
        (await page.textContent('#cur-led')) === stored['Current/LedOut'] + '\u00a0mA';
    }, 40000);

    await page.click('.range button[data-hours="0"]');
    await shot(page, 'page.png');
    await page.click('#theme-toggle'); // auto -> light
    await page.click('#theme-toggle'); // -> dark
    assert.strictEqual(await page.getAttribute('html', 'data-theme'), 'dark');
    await shot(page, 'page-dark.png');
    await page.click('#theme-toggle'); // -> high contrast
    await shot(page, 'page-contrast.png');
    await page.click('#theme-toggle'); // -> auto again
    await page.setViewportSize({ width: 390, height: 844 });
    await until('the plot redrawn for a phone', async () => page.evaluate((expected) => {
      const canvas = document.getElementById('plot');
      return Number(canvas.dataset.rows) === expected && Number(canvas.dataset.width) === canvas.clientWidth;
    }, rows));
    // On a phone the glance row and the controls come first, and nothing runs off the side.
    const order = await page.evaluate(() => ['glance', 'controls-panel', 'details'].map((id) =>
      document.getElementById(id).getBoundingClientRect().top));
    assert.ok(order[0] < order[1] && order[1] < order[2], 'glance, controls, details in order: ' + order);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1),
      'the page fits the phone\'s width');
    await shot(page, 'page-phone.png');
    await page.setViewportSize({ width: 1200, height: 900 });

    // The unit's clock against the phone's: a warning past a minute.
    const live = await page.evaluate(async (address) => (await fetch(address)).json(), url + 'api/state');
    await page.route('**/api/state', (route) => route.fulfill({
      json: Object.assign({}, live, { clock: Object.assign({}, live.clock, { now_ms: Date.now() - 5 * 60000 }) }) }));
    await until('the clock warning', async () =>
      /clock is 5 min behind/.test(await page.textContent('#clock-warning')) && page.isVisible('#clock-warning'));
    await page.unroute('**/api/state');
    await until('the clock warning gone', async () => !(await page.isVisible('#clock-warning')));

    // The service not answering is said plainly, and the page recovers when it answers again.
    await page.route('**/api/state', (route) => route.abort());
    await until('the service reported down', async () => /web service is not answering/.test(await link()));
    await page.unroute('**/api/state');
    await until('the link back', async () => (await link()) === 'Live');

    // A foreign name for the unit (DNS rebinding) and another site's page get nothing.
    const before403 = received(root).length;
    const foreign = await context.newPage();
    const answer = await foreign.goto(url.replace('127.0.0.1', 'attacker.example'));
    assert.strictEqual(answer.status(), 403);
    assert.match(JSON.parse(await answer.text()).error, /attacker\.example/);
    await shot(foreign, 'foreign-host.png');
    // From a page of another origin (the same service under "localhost"), a post to the unit's own name.
    await foreign.goto(url.replace('127.0.0.1', 'localhost'));
    await foreign.evaluate(async (target) => {
      await fetch(target + 'api/command', { method: 'POST', mode: 'no-cors', body: '{"command": "LAMPUP"}',
        headers: { 'Content-Type': 'text/plain' } }).catch(() => {});
    }, url);
    await foreign.close();
    for (const [headers, why] of [
      [{ Host: 'attacker.example' }, /attacker\.example/],
      [{ Origin: 'http://attacker.example', 'Content-Type': 'application/json' }, /another site/],
    ]) {
      const refused = await raw(url, 'POST', '/api/command', headers, '{"command": "SONDE", "argument": "1"}');
      assert.strictEqual(refused.status, 403);
      assert.match(JSON.parse(refused.text).error, why);
    }
    const rebound = await raw(url, 'GET', '/api/support', { Host: 'rebind.attacker.example' });
    assert.strictEqual(rebound.status, 403);
    await until('the state written again', async () => readState(root)['Camera/Lamp'] !== undefined);
    // No lamp or sonde command reached the MCU; the poll cycle's queries ("SONDE:EN?") go on meanwhile.
    const commands = received(root).slice(before403).filter((m) => /^(LAMP|SONDE)/.test(m) && !m.endsWith('?'));
    assert.deepStrictEqual(commands, []);
    // The page's own answers come compressed.
    const zipped = await raw(url, 'GET', '/api/status-log', { 'Accept-Encoding': 'gzip' });
    assert.strictEqual(zipped.headers['content-encoding'], 'gzip');

    // The MCU silenced: said in red with the time of the last values, which are dimmed, and the controls
    // say why they are off.
    assert.match(await mcuControl(root, 'fault silence'), /^ok/);
    await until('the MCU reported silent', async () =>
      /^MCU not answering: values as of \d\d:\d\d:\d\d/.test(await link()), 30000);
    assert.match(await page.getAttribute('#link', 'class'), /bad/);
    assert.ok(await page.evaluate(() => document.body.classList.contains('stale-values')));
    assert.ok(await page.isDisabled('button[aria-label="lamp up"]'));
    assert.match(await page.textContent('#controls-note'), /MCU, which is not answering/);
    await shot(page, 'mcu-silent.png');
    assert.match(await mcuControl(root, 'fault none'), /^ok/);
    await until('the link back after the silence', async () => (await link()) === 'Live', 30000);

    // A command the controller does not take (the controller held still, the page shown a live unit):
    // written, not taken, and said so.
    const good = await page.evaluate(async (address) => (await fetch(address)).json(), url + 'api/state');
    await page.route('**/api/state', (route) => route.fulfill({ json: good }));
    const controller = controllerPid(root, unit.pid);
    process.kill(controller, 'SIGSTOP');
    stopped = controller;
    try {
      await page.click('button[aria-label="sonde on"]');
      await until('the command said not taken', async () =>
        /^SONDE 1 written at \d\d:\d\d:\d\d\s.*, but the controller did not take it/.test(
          await page.textContent('#control-result')));
      await shot(page, 'command-not-taken.png');
    } finally {
      process.kill(controller, 'SIGCONT');
      stopped = null;
      await page.unroute('**/api/state');
    }
    await until('the link back after the pause', async () => (await link()) === 'Live', 30000);

    // A shutdown the MCU asks for: said in the header, the controls off.
    assert.match(await mcuControl(root, 'shutdown'), /^ok/);
    await until('the shutdown shown', async () =>
      (await page.isVisible('#shutdown')) && /shutting down/.test(await page.textContent('#shutdown')));
    assert.ok(await page.isDisabled('button[aria-label="lamp up"]'));
    await shot(page, 'shutdown.png');

    // A stopped controller: shown in red within a poll or two, with what to do, and the controls off.
    process.kill(controller, 'SIGTERM');
    const stoppedAt = Date.now();
    await until('the controller reported stopped', async () =>
      /^The controller is not running/.test(await link()) &&
      /not running/.test(await page.textContent('#strip-controller')), 10000);
    console.log('# the stopped controller shown after ' + (Date.now() - stoppedAt) + ' ms');
    assert.ok(await page.isVisible('#what-to-do'));
    assert.ok(await page.isDisabled('button[aria-label="sonde on"]'));
    await shot(page, 'controller-stopped.png');

    assert.deepStrictEqual(pageErrors, []);
  } finally {
    if (stopped !== null) process.kill(stopped, 'SIGCONT');
    if (context) await context.close();
    if (profile) fs.rmSync(profile, { recursive: true, force: true });
    unit.kill('SIGINT');
    await until('the simulated unit to end', () => unit.exitCode !== null || unit.signalCode !== null, 30000)
      .catch(() => unit.kill('SIGKILL'));
  }
});
