// The planner's workflow in a real browser against a real service.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { YEAR, assertPlainTurkish, launchBrowser, newPage, startService, withScreenshotOnFailure } from './harness.mjs';

const RUN_TIMEOUT_MS = 5 * 60_000;

describe('Velotrasan arayüzü', () => {
  let service;
  let chrome;
  let page;
  let scratch;
  let stage1RunId;

  before(async () => {
    service = await startService();
    chrome = await launchBrowser();
    page = await newPage(chrome.browser, service.baseUrl);
    scratch = mkdtempSync(join(tmpdir(), 'velotrasan-e2e-files-'));
  });

  after(async () => {
    await chrome?.close();
    await service?.stop();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  test('the index page carries the title and the launcher recognition texts', async () => {
    const html = await (await fetch(`${service.baseUrl}/`)).text();
    for (const text of ['Velotrasan', 'app-shell', 'filo-planlama']) assert.ok(html.includes(text), `index.html: ${text}`);
    await withScreenshotOnFailure(page, 'title', async () => {
      await page.goto('/');
      assert.equal(await page.title(), 'Velotrasan | Yerel Lojistik Ağ Tasarımı');
      await page.getByTestId('readiness-checks').waitFor();
      await page.getByRole('link', { name: 'Filo planlama' }).click();
      await page.getByTestId('fleet-coming').waitFor();
      assert.match(await page.getByTestId('fleet-coming').innerText(), /Filo planlama yakında/);
    });
  });

  test('pages of route groups the service lacks say so, the others show their data', async () => {
    const groups = [
      ['/#/ag', `/api/network/active/${YEAR}`, 'Etkin ağ'],
      ['/#/matrisler', `/api/matrices/jobs?year=${YEAR}`, 'Matris işleri'],
      ['/#/rota-motoru', '/api/osrm/status', 'Bileşenler'],
      ['/#/stage2', `/api/stage2/sources?year=${YEAR}`, 'Kaynak Stage 1 çalışması'],
    ];
    for (const [route, probe, heading] of groups) {
      const missing = (await fetch(`${service.baseUrl}${probe}`)).status === 404;
      await withScreenshotOnFailure(page, `route-group-${route.slice(3)}`, async () => {
        await page.goto(route);
        if (missing) {
          await page.getByTestId('feature-unavailable').waitFor();
          assert.match(await page.getByTestId('feature-unavailable').innerText(), /Bu özellik henüz kullanılamıyor/);
        } else {
          await page.getByRole('heading', { name: heading }).waitFor();
        }
      });
    }
  });

  test('a failed upload shows its findings with sheet, row and column', async () => {
    // The unfilled templates: every monthly cell is missing.
    for (const kind of ['frequency', 'pallet']) {
      const response = await fetch(`${service.baseUrl}/api/data/templates/${YEAR}/${kind}`);
      assert.equal(response.status, 200);
      writeFileSync(join(scratch, `bos_${kind}.xlsx`), Buffer.from(await response.arrayBuffer()));
    }
    await withScreenshotOnFailure(page, 'failed-upload', async () => {
      await page.goto('/#/talep');
      await page.getByTestId('frequency-file').setInputFiles(join(scratch, 'bos_frequency.xlsx'));
      await page.getByTestId('pallet-file').setInputFiles(join(scratch, 'bos_pallet.xlsx'));
      await page.getByTestId('upload-demand').click();
      await page.getByTestId('import-invalid').waitFor();
      assert.equal(await page.getByTestId('import-status').innerText(), 'Hatalı');
      assert.equal(await page.getByTestId('activate-import').count(), 0);
      const firstError = page.getByTestId('import-errors').locator('tbody tr').first();
      const cells = await firstError.locator('td').allInnerTexts();
      assert.equal(cells[0], 'Hata');
      assert.ok(cells[2] && cells[2] !== '–', `sheet: ${cells.join(' | ')}`);
      assert.ok(/^\d+$/.test(cells[3] ?? ''), `row: ${cells.join(' | ')}`);
      assert.ok(cells[4] && cells[4] !== '–', `column: ${cells.join(' | ')}`);
      // Files that failed validation show no totals as if they were data.
      assert.equal(await page.getByTestId('monthly-totals').count(), 0);
      await assertPlainTurkish(page, 'hatalı yükleme');
      await page.getByTestId('discard-import').click();
      await page.getByText('Yükleme bir kenara kondu').waitFor();
      assert.equal(await page.getByTestId('import-status').innerText(), 'Vazgeçildi');
    });
  });

  test('a demand pair is uploaded and made active', async () => {
    await withScreenshotOnFailure(page, 'demand-activate', async () => {
      await page.goto('/#/talep');
      await page.getByTestId('frequency-file').setInputFiles(join(service.dataDir, `faz4_frakans_${YEAR}.xlsx`));
      await page.getByTestId('pallet-file').setInputFiles(join(service.dataDir, `faz4_palet_${YEAR}.xlsx`));
      await page.getByTestId('upload-demand').click();
      await page.getByTestId('activate-import').waitFor();
      assert.equal(await page.getByTestId('import-status').innerText(), 'Geçerli');
      assert.ok((await page.getByTestId('monthly-totals').locator('tbody tr').count()) === 12);
      await page.getByTestId('activate-import').click();
      await page.getByTestId('action-done').waitFor();
      assert.match(await page.getByTestId('action-done').innerText(), /etkinleştirildi/);
      const revision = page.locator('[data-testid="active-revision"][data-full-id]');
      await revision.waitFor();
      assert.match((await revision.getAttribute('data-full-id')) ?? '', /^[0-9a-f]{32}$/);
      assert.match(await revision.innerText(), /^[0-9A-F]{8}$/);
      // The pickers are cleared once their files are active.
      assert.equal(await page.getByTestId('frequency-file').inputValue(), '');
      await assertPlainTurkish(page, 'talep etkinleştirme');
    });
    const active = await (await fetch(`${service.baseUrl}/api/data/active/${YEAR}`)).json();
    assert.equal(active.status, 'active');
  });

  test('a Stage 1 run succeeds and offers its management report', async () => {
    await withScreenshotOnFailure(page, 'stage1-run', async () => {
      await page.goto('/#/stage1');
      await page.getByTestId('scenario-name').fill('Uçtan uca Stage 1');
      await page.getByTestId('depot-count').fill('10');
      await page.getByTestId('preview-scenario').click();
      await page.getByTestId('scenario-preview').waitFor();
      assert.match(await page.getByTestId('preview-message').innerText(), /Stage 1 senaryosu hazır/);
      await page.getByTestId('submit-run').click();
      await page.waitForURL(/#\/calismalar\/[0-9a-f]{32}$/);
      stage1RunId = page.url().split('/').pop();
      await page.getByTestId('run-status').filter({ hasText: /^(Başarılı|Başarısız|İptal edildi)$/ }).waitFor({ timeout: RUN_TIMEOUT_MS });
      const status = await page.getByTestId('run-status').innerText();
      assert.equal(status, 'Başarılı', await page.getByTestId('run-status-card').innerText());
      await page.getByTestId('report-link').waitFor({ timeout: 60_000 });
      assert.equal(await page.getByTestId('artifact-selected-depots').count(), 1);
      await assertPlainTurkish(page, 'Stage 1 çalışması');
    });
    const href = await page.getByTestId('report-link').getAttribute('href');
    const report = await fetch(`${service.baseUrl}${href}`);
    assert.equal(report.status, 200);
    assert.match(report.headers.get('content-type') ?? '', /text\/html/);
  });

  test('a Stage 2 summary run is made from the Stage 1 run', async (t) => {
    const probe = await fetch(`${service.baseUrl}/api/stage2/sources?year=${YEAR}`);
    if (probe.status === 404) {
      t.skip('servis henüz Stage 2 rotalarını sunmuyor');
      return;
    }
    assert.ok(stage1RunId, 'Stage 1 çalışması yok');
    await withScreenshotOnFailure(page, 'stage2-run', async () => {
      await page.goto(`/#/stage2/${stage1RunId}`);
      await page.getByTestId('stage2-mode').selectOption('all_depots_summary');
      await page.getByTestId('stage2-month').selectOption('7');
      await page.getByTestId('stage2-submit').click();
      await page.waitForURL(/#\/calismalar\/[0-9a-f]{32}$/);
      assert.notEqual(page.url().split('/').pop(), stage1RunId);
      await page.getByTestId('run-status').filter({ hasText: /^(Başarılı|Başarısız|İptal edildi)$/ }).waitFor({ timeout: RUN_TIMEOUT_MS });
      assert.equal(await page.getByTestId('run-status').innerText(), 'Başarılı', await page.getByTestId('run-status-card').innerText());
      // The capacity summary is the run's output; its download is offered.
      const summary = page.locator('a[data-testid^="artifact-"]', { hasText: /^stage2_vehicle_summary_/ });
      await summary.waitFor({ timeout: 60_000 });
      const href = await summary.getAttribute('href');
      const download = await fetch(new URL(href, service.baseUrl));
      assert.equal(download.status, 200);
      assert.match(await download.text(), /\S/);
      await assertPlainTurkish(page, 'Stage 2 çalışması');
    });
  });

  test('a Stage 1 form outside the year limits is not sent, and says why in Turkish', async () => {
    await withScreenshotOnFailure(page, 'stage1-limits', async () => {
      await page.goto('/#/stage1');
      await page.getByTestId('depot-count').fill('3');
      await page.getByTestId('pallet-weight').fill('1,7');
      await page.getByTestId('submit-run').click();
      await page.getByTestId('form-invalid').waitFor();
      const text = await page.locator('.field-error').allInnerTexts();
      assert.ok(text.some((t) => /sabit merkez/.test(t)), text.join(' | '));
      assert.ok(text.some((t) => /0 ile 1/.test(t)), text.join(' | '));
      assert.match(page.url(), /#\/stage1$/);
    });
  });

  test('no page shows English words or raw keys', async () => {
    const runs = (await (await fetch(`${service.baseUrl}/api/runs?limit=20`)).json()).runs;
    const pages = [
      '/#/',
      '/#/talep',
      '/#/ag',
      '/#/matrisler',
      '/#/rota-motoru',
      '/#/stage1',
      '/#/stage2',
      '/#/calismalar',
      '/#/filo-planlama',
      ...runs.map((run) => `/#/calismalar/${run.id}`),
    ];
    for (const path of pages) {
      await withScreenshotOnFailure(page, `plain-turkish-${path.replace(/[^a-z0-9]+/gi, '-')}`, async () => {
        await page.goto(path);
        await page.locator('main h1').first().waitFor();
        await page.waitForLoadState('networkidle');
        await assertPlainTurkish(page, path);
      });
    }
  });
});
