// Starts a real Velotrasan service on a free loopback port, with a temporary
// runtime root and a generated sample year, and drives Debian's Chromium
// through playwright-core (no browser download).

import { spawn, spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const WEB_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const REPO_ROOT = resolve(WEB_DIR, '..');
export const OUTPUT_DIR = join(WEB_DIR, 'test-results');
export const YEAR = 2026;

const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

function firstExisting(paths, what) {
  const found = paths.find((p) => p && existsSync(p));
  if (!found) throw new Error(`${what} bulunamadı; önce derleyin (bash tools/run.sh). Aranan: ${paths.filter(Boolean).join(', ')}`);
  return found;
}

function buildFolders() {
  return [process.env.VELOTRASAN_BUILD_DIR, join(REPO_ROOT, 'build/release'), join(REPO_ROOT, 'build/test')].filter(Boolean);
}

export function serviceBinary() {
  return firstExisting([process.env.VELOTRASAN_BIN, ...buildFolders().map((d) => join(d, 'app/velotrasan'))], 'velotrasan');
}

function sampleDataBinary() {
  return firstExisting(
    buildFolders().map((d) => join(d, 'tools/sample_data/velotrasan-sample-data')),
    'velotrasan-sample-data',
  );
}

async function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

async function waitForHealth(baseUrl, child, log) {
  const deadline = Date.now() + 30_000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`Servis başlamadan kapandı (çıkış ${child.exitCode}):\n${log()}`);
    try {
      const response = await fetch(`${baseUrl}/api/health`);
      if (response.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`Servis 30 saniyede hazır olmadı:\n${log()}`);
}

/**
 * A project root with the engine scripts and a small sample year, a runtime
 * root, and the service serving the built UI from web/dist/client.
 */
export async function startService({ stores = 300, districts = 120 } = {}) {
  const clientDir = join(WEB_DIR, 'dist/client');
  if (!existsSync(join(clientDir, 'index.html'))) throw new Error('web/dist/client derlenmemiş; önce: npm run build');

  const root = mkdtempSync(join(tmpdir(), 'velotrasan-e2e-'));
  const projectRoot = join(root, 'project');
  const runtimeRoot = join(root, 'runtime');
  mkdirSync(projectRoot, { recursive: true });
  mkdirSync(runtimeRoot, { recursive: true });
  cpSync(join(REPO_ROOT, 'src'), join(projectRoot, 'src'), { recursive: true });

  const sample = spawnSync(
    sampleDataBinary(),
    ['--data-dir', join(projectRoot, 'Data'), '--stores', String(stores), '--districts', String(districts), '--quiet'],
    { env: { ...process.env, VELOTRASAN_PROJECT_ROOT: projectRoot }, encoding: 'utf8', cwd: REPO_ROOT },
  );
  if (sample.status !== 0) throw new Error(`Örnek veri yazılamadı:\n${sample.stderr}`);

  const port = await freePort();
  const baseUrl = `http://127.0.0.1:${port}`;
  let output = '';
  const keep = (chunk) => {
    output = (output + chunk.toString()).slice(-20_000);
  };
  const spawnService = async () => {
    const started = spawn(serviceBinary(), ['serve'], {
      cwd: projectRoot,
      env: {
        ...process.env,
        VELOTRASAN_PROJECT_ROOT: projectRoot,
        VELOTRASAN_APP_RUNTIME_ROOT: runtimeRoot,
        VELOTRASAN_WEB_STATIC_ROOT: clientDir,
        // Never the machine's container tool: the routing-engine page sees none.
        VELOTRASAN_OSRM_DOCKER_CLI: join(root, 'arac-yok', 'docker'),
        VELOTRASAN_API_HOST: '127.0.0.1',
        VELOTRASAN_API_PORT: String(port),
        VELOTRASAN_CORS_ORIGINS: baseUrl,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    started.stdout.on('data', keep);
    started.stderr.on('data', keep);
    await waitForHealth(baseUrl, started, () => output);
    return started;
  };
  let child = await spawnService();

  const halt = async (signal) => {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((r) => child.once('exit', r));
      child.kill(signal);
      await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGKILL');
        await exited;
      }
    }
  };

  return {
    baseUrl,
    projectRoot,
    runtimeRoot,
    dataDir: join(projectRoot, 'Data'),
    log: () => output,
    /** The service dies at once (as a crash would), keeping its runtime root. */
    async kill() {
      await halt('SIGKILL');
    },
    /** Starts the service again on the same port and runtime root. */
    async restart() {
      await halt('SIGTERM');
      child = await spawnService();
    },
    async stop() {
      await halt('SIGTERM');
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Words and keys a planner never reads: English words, the service's
// technical terms and machine keys. File names (with their extension) may
// hold underscores and are left out before the check.
const FORBIDDEN_WORDS = [
  'legacy', 'hash', 'snapshot', 'artifact', 'artifacts', 'container', 'dataset', 'manifest', 'provenance', 'worker',
  'undefined', 'null', 'NaN', 'true', 'false', 'should', 'required', 'invalid', 'failed', 'error', 'the', 'not found',
  'Input', 'SOLVED', 'SS', 'DS', 'SD', 'InterruptedRun', 'conflict_policy',
];
const FILE_NAME = /[\w.-]+\.(?:xlsx|csv|npy|zip|html|json|txt|py|pbf|osrm|tmp)\b/gi;
const SNAKE_KEY = /\b[a-z][a-z0-9]*(?:_[a-z0-9]+)+\b/g;

/** The forbidden words and raw keys found in a text, each once. */
export function rawTextFindings(text) {
  const plain = text.replace(FILE_NAME, ' ');
  const found = new Set();
  for (const word of FORBIDDEN_WORDS) {
    const pattern = new RegExp(`(?<![\\p{L}\\d_])${word.replace(/[[\]]/g, '\\$&')}(?![\\p{L}\\d_])`, word === word.toUpperCase() ? 'u' : 'iu');
    if (pattern.test(plain)) found.add(word);
  }
  if (plain.includes('[object Object]')) found.add('[object Object]');
  for (const key of plain.match(SNAKE_KEY) ?? []) found.add(key);
  return [...found];
}

/**
 * The rendered text of the page (menu, header, content; log boxes of the
 * engines excluded) holds no English word and no raw key.
 */
export async function assertPlainTurkish(page, where) {
  const text = await page.evaluate(() => {
    const body = globalThis.document.body;
    const clone = body.cloneNode(true);
    for (const box of clone.querySelectorAll('.log-box, script, style')) box.remove();
    for (const details of clone.querySelectorAll('details')) details.open = true;
    body.appendChild(clone);
    clone.style.position = 'absolute';
    clone.style.left = '-99999px';
    const value = clone.innerText;
    clone.remove();
    return value;
  });
  const findings = rawTextFindings(text);
  if (findings.length > 0) {
    const lines = text.split('\n').filter((line) => findings.some((f) => line.includes(f))).slice(0, 12);
    throw new Error(`${where}: İngilizce sözcük veya ham anahtar: ${findings.join(', ')}\n${lines.join('\n')}`);
  }
}

/**
 * Headless Debian Chromium with no background traffic; playwright-core gives
 * it a fresh, throw-away profile folder (its own --user-data-dir).
 */
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return { browser, close: () => browser.close() };
}

export async function newPage(browser, baseUrl) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, baseURL: baseUrl, locale: 'tr-TR', timezoneId: 'Europe/Istanbul' });
  const page = await context.newPage();
  page.setDefaultTimeout(20_000);
  return page;
}

/** Runs a browser step; on failure saves a screenshot named after the test. */
export async function withScreenshotOnFailure(page, name, step) {
  try {
    await step();
  } catch (error) {
    mkdirSync(OUTPUT_DIR, { recursive: true });
    const file = join(OUTPUT_DIR, `${name.replace(/[^a-z0-9-]+/gi, '_')}.png`);
    await page.screenshot({ path: file, fullPage: true }).catch(() => undefined);
    writeFileSync(`${file}.url.txt`, page.url());
    throw error;
  }
}
