import { useState } from 'react';
import type { ScenarioRequest } from '../api/types';
import { PreviewPanel } from '../components/preview';
import { useScenario, useStageRuns } from '../components/scenario';
import { RunsTable } from '../components/runs';
import { Button, Card, ErrorNotice, Field, Notice, PageHeader } from '../components/ui';
import { formatInteger } from '../format';
import { useYear } from '../year';

const SHOWN = ['depot_count', 'pallet_weight', 'frequency_weight', 'swap_passes'];

export function Stage1Page() {
  const { year, readiness } = useYear();
  const [name, setName] = useState('');
  const [depotCount, setDepotCount] = useState('16');
  const [palletWeight, setPalletWeight] = useState('0,5');
  const [swapPasses, setSwapPasses] = useState('5');
  const stage1Runs = useStageRuns('stage1', year);

  const scenario = (): ScenarioRequest => ({
    name: name.trim() || null,
    year,
    stage: 'stage1',
    mode: 'depot_selection',
    parameters: {
      depot_count: Number(depotCount),
      pallet_weight: Number(palletWeight.replace(',', '.')),
      swap_passes: Number(swapPasses),
    },
  });
  const { preview, doPreview, submit, busy, error } = useScenario(scenario);

  return (
    <div className="page">
      <PageHeader
        title="Stage 1 · Aktarma merkezi seçimi"
        description="Aday ilçeler arasından aktarma merkezlerini seçer (sabit merkezler her zaman dahil) ve her mağazayı bir merkeze atar."
      />
      {readiness && !readiness.stage1_ready && (
        <Notice tone="error" title={`${year} Stage 1 için hazır değil`}>
          {readiness.message} Ayrıntılar için <a href="#/">Genel bakış</a> sayfasına bakın.
        </Notice>
      )}
      <Card title="Senaryo" subtitle={`${year} · ${formatInteger(readiness?.store_count)} mağaza · ${formatInteger(readiness?.district_count)} aday ilçe`}>
        <div className="form-grid four">
          <Field label="Senaryo adı (isteğe bağlı)">
            <input type="text" maxLength={120} value={name} placeholder={`${year} merkez seçimi`} onChange={(e) => setName(e.target.value)} data-testid="scenario-name" />
          </Field>
          <Field label="Aktarma merkezi sayısı" hint="2–200; sabit merkez sayısından az olamaz">
            <input type="number" min={2} max={200} value={depotCount} onChange={(e) => setDepotCount(e.target.value)} data-testid="depot-count" />
          </Field>
          <Field label="Palet ağırlığı" hint="0–1; frekans ağırlığı = 1 − palet ağırlığı">
            <input type="text" inputMode="decimal" value={palletWeight} onChange={(e) => setPalletWeight(e.target.value)} data-testid="pallet-weight" />
          </Field>
          <Field label="İyileştirme turu" hint="0–100 takas turu">
            <input type="number" min={0} max={100} value={swapPasses} onChange={(e) => setSwapPasses(e.target.value)} />
          </Field>
        </div>
        <div className="button-row">
          <Button onClick={doPreview} busy={busy === 'preview'} testId="preview-scenario">
            Önizle
          </Button>
          <Button variant="primary" onClick={submit} busy={busy === 'submit'} testId="submit-run">
            Çalıştır
          </Button>
        </div>
        <ErrorNotice error={error} />
      </Card>
      {preview && <PreviewPanel preview={preview} shownParameters={SHOWN} />}
      <Card title={`${year} Stage 1 çalışmaları`} actions={<a className="btn btn-ghost" href="#/calismalar">Tüm çalışmalar →</a>}>
        <RunsTable runs={stage1Runs} emptyText="Henüz Stage 1 çalışması yok." />
      </Card>
    </div>
  );
}
