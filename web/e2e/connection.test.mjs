// The UI keeps its state true when the service goes away: a run page whose
// service dies says so at once and marks its data as out of date, and
// recovers by itself when the service answers again.

import assert from 'node:assert/strict';
import { appendFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { YEAR, assertPlainTurkish, launchBrowser, newPage, startService, withScreenshotOnFailure } from './harness.mjs';

const ACTIVE = /^(Sırada|Çalışıyor)$/;
const TERMINAL = /^(Başarılı|Başarısız|İptal edildi)$/;

describe('Servis bağlantısı', () => {
  let service;
  let chrome;
  let page;

  before(async () => {
    service = await startService({ stores: 120, districts: 50 });
    // This project's Stage 1 engine waits before it selects, so that the run
    // is surely still running when the service is stopped (the engine process
    // ends with the service).
    appendFileSync(
      join(service.projectRoot, 'src', 'stage1_depot_selection.py'),
      [
        '',
        '_selection_without_wait = run_stage1',
        '',
        'def run_stage1(*args, **kwargs):',
        '    import time',
        '    time.sleep(600)',
        '    return _selection_without_wait(*args, **kwargs)',
        '',
      ].join('\n'),
    );
    chrome = await launchBrowser();
    page = await newPage(chrome.browser, service.baseUrl);
  });

  after(async () => {
    await chrome?.close();
    await service?.stop();
  });

  test('a run page shows the banner when the service dies mid-run and recovers when it is back', async () => {
    const response = await fetch(`${service.baseUrl}/api/runs`, {
      method: 'POST',
      headers: { 'X-Velotrasan-Client': 'local-ui', 'Content-Type': 'application/json' },
      body: JSON.stringify({ year: YEAR, name: 'Yarıda kalacak çalışma', parameters: { depot_count: 10 } }),
    });
    const body = await response.text();
    assert.equal(response.status, 202, body);
    const run = JSON.parse(body);
    await withScreenshotOnFailure(page, 'connection-lost', async () => {
      await page.goto(`/#/calismalar/${run.id}`);
      await page.getByTestId('run-status').filter({ hasText: /^Çalışıyor$/ }).waitFor();
      await page.getByTestId('live-note').waitFor();
      assert.equal(await page.getByTestId('service-unreachable').count(), 0);

      await service.kill();
      const banner = page.getByTestId('service-unreachable');
      await banner.waitFor({ timeout: 10_000 });
      assert.match(await banner.innerText(), /Hizmete ulaşılamıyor\. Yeniden bağlanılmaya çalışılıyor…/);
      // The run's last known state stays on the page, marked as out of date, not as running.
      await page.getByTestId('stale-note').waitFor();
      assert.equal(await page.getByTestId('live-note').count(), 0);
      assert.match(await page.getByTestId('run-status').innerText(), ACTIVE);

      await service.restart();
      await banner.waitFor({ state: 'detached', timeout: 20_000 });
      // The service closed the run the crash left unfinished; the page reads it again by itself.
      await page.getByTestId('run-status').filter({ hasText: TERMINAL }).waitFor({ timeout: 20_000 });
      assert.equal(await page.getByTestId('run-status').innerText(), 'Başarısız');
      assert.match(await page.getByTestId('run-error').innerText(), /Hata: Yarıda kalan çalışma/);
      assert.equal(await page.getByTestId('stale-note').count(), 0);
      await assertPlainTurkish(page, 'kurtarılan çalışma sayfası');
    });
  });
});
