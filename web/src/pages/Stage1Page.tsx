import { useEffect, useState } from 'react';
import type { ScenarioRequest, YearReadiness } from '../api/types';
import { PreviewPanel } from '../components/preview';
import { useScenario, useStageRuns } from '../components/scenario';
import { RunsTable } from '../components/runs';
import { Button, Card, ErrorNotice, Field, Notice, PageHeader } from '../components/ui';
import { formatInteger, formatNumber } from '../format';
import { useYear } from '../year';

const SHOWN = ['depot_count', 'pallet_weight', 'frequency_weight', 'swap_passes'];

/** The limits of the centre count for a year: at least its fixed centres (and 2), at most its candidates (and 200). */
export function depotCountLimits(readiness: YearReadiness | undefined): { min: number; max: number; fixed: number | null } {
  const fixedCheck = readiness?.checks.find((c) => c.key === 'fixed_depots' && c.status !== 'error');
  const count = fixedCheck?.details?.count;
  const fixed = typeof count === 'number' ? count : null;
  const candidates = readiness?.district_count ?? null;
  return { min: Math.max(2, fixed ?? 0), max: Math.min(200, candidates ?? 200), fixed };
}

/** Parses a whole number typed by the planner. */
function wholeNumber(text: string): number | null {
  const trimmed = text.trim();
  return /^-?\d+$/.test(trimmed) ? Number(trimmed) : null;
}

/** Parses a decimal typed with a comma or a point. */
function decimal(text: string): number | null {
  const trimmed = text.trim().replace(',', '.');
  return /^-?\d+(\.\d+)?$/.test(trimmed) ? Number(trimmed) : null;
}

export interface Stage1Form {
  depotCount: string;
  palletWeight: string;
  swapPasses: string;
}

/** The form's errors in Turkish, by field; an empty object when the form can be sent. */
export function stage1Errors(form: Stage1Form, limits: { min: number; max: number; fixed: number | null }): Partial<Record<keyof Stage1Form, string>> {
  const errors: Partial<Record<keyof Stage1Form, string>> = {};
  const depots = wholeNumber(form.depotCount);
  if (depots === null) errors.depotCount = 'Bir tam sayı girin.';
  else if (depots < limits.min)
    errors.depotCount =
      limits.fixed !== null && limits.fixed >= 2
        ? `En az ${formatInteger(limits.min)} olmalıdır: yılın ${formatInteger(limits.fixed)} sabit merkezi her zaman seçilir.`
        : `En az ${formatInteger(limits.min)} olmalıdır.`;
  else if (depots > limits.max) errors.depotCount = `En fazla ${formatInteger(limits.max)} olabilir.`;
  const weight = decimal(form.palletWeight);
  if (weight === null) errors.palletWeight = 'Bir sayı girin (örn. 0,5).';
  else if (weight < 0 || weight > 1) errors.palletWeight = '0 ile 1 arasında olmalıdır.';
  const passes = wholeNumber(form.swapPasses);
  if (passes === null) errors.swapPasses = 'Bir tam sayı girin.';
  else if (passes < 0 || passes > 100) errors.swapPasses = '0 ile 100 arasında olmalıdır.';
  return errors;
}

export function Stage1Page() {
  const { year, readiness } = useYear();
  const [name, setName] = useState('');
  const [depotCount, setDepotCount] = useState('16');
  const [palletWeight, setPalletWeight] = useState('0,5');
  const [swapPasses, setSwapPasses] = useState('5');
  const [checked, setChecked] = useState(false);
  const stage1Runs = useStageRuns('stage1', year);
  const limits = depotCountLimits(readiness);
  const errors = stage1Errors({ depotCount, palletWeight, swapPasses }, limits);
  const valid = Object.keys(errors).length === 0;

  const scenario = (): ScenarioRequest => ({
    name: name.trim() || null,
    year,
    stage: 'stage1',
    mode: 'depot_selection',
    parameters: {
      depot_count: Number(depotCount.trim()),
      pallet_weight: Number(palletWeight.trim().replace(',', '.')),
      swap_passes: Number(swapPasses.trim()),
    },
  });
  const { preview, setPreview, doPreview, submit, busy, error } = useScenario(scenario);

  // A preview answers for the inputs it was made with: any change clears it.
  useEffect(() => setPreview(null), [setPreview, year, name, depotCount, palletWeight, swapPasses, readiness]);

  const guarded = (action: () => Promise<void>) => () => {
    setChecked(true);
    if (valid) void action();
  };
  const shownError = (field: keyof Stage1Form) => (checked ? errors[field] : undefined);

  return (
    <div className="page">
      <PageHeader
        title="Stage 1 · Aktarma merkezi seçimi"
        description="Aday ilçeler arasından aktarma merkezlerini seçer (sabit merkezler her zaman dahil) ve her mağazayı bir merkeze atar."
      />
      {readiness && !readiness.stage1_ready && (
        <Notice tone="error" title={`${year} Stage 1 için hazır değil`}>
          {readiness.message} Eksik adımlar için <a href="#/">Genel bakış</a> sayfasındaki yol haritasına bakın.
        </Notice>
      )}
      <Card title="Senaryo" subtitle={`${year} · ${formatInteger(readiness?.store_count)} mağaza · ${formatInteger(readiness?.district_count)} aday ilçe`}>
        <div className="form-grid four">
          <Field label="Senaryo adı (isteğe bağlı)">
            <input type="text" maxLength={120} value={name} placeholder={`${year} merkez seçimi`} onChange={(e) => setName(e.target.value)} data-testid="scenario-name" />
          </Field>
          <Field
            label="Aktarma merkezi sayısı"
            hint={
              limits.fixed !== null
                ? `${formatInteger(limits.min)}–${formatInteger(limits.max)}; ${formatInteger(limits.fixed)} sabit merkez her zaman dahil`
                : `${formatInteger(limits.min)}–${formatInteger(limits.max)}; sabit merkez sayısından az olamaz`
            }
            error={shownError('depotCount')}
          >
            <input
              type="number"
              min={limits.min}
              max={limits.max}
              value={depotCount}
              onChange={(e) => setDepotCount(e.target.value)}
              aria-invalid={Boolean(shownError('depotCount'))}
              data-testid="depot-count"
            />
          </Field>
          <Field label="Palet ağırlığı" hint={`0–1; frekans ağırlığı = 1 − palet ağırlığı${decimal(palletWeight) !== null ? ` = ${formatNumber(1 - (decimal(palletWeight) ?? 0))}` : ''}`} error={shownError('palletWeight')}>
            <input type="text" inputMode="decimal" value={palletWeight} onChange={(e) => setPalletWeight(e.target.value)} aria-invalid={Boolean(shownError('palletWeight'))} data-testid="pallet-weight" />
          </Field>
          <Field label="İyileştirme turu" hint="0–100 takas turu" error={shownError('swapPasses')}>
            <input type="number" min={0} max={100} value={swapPasses} onChange={(e) => setSwapPasses(e.target.value)} aria-invalid={Boolean(shownError('swapPasses'))} data-testid="swap-passes" />
          </Field>
        </div>
        <div className="button-row">
          <Button onClick={guarded(doPreview)} busy={busy === 'preview'} testId="preview-scenario">
            Önizle
          </Button>
          <Button variant="primary" onClick={guarded(submit)} busy={busy === 'submit'} testId="submit-run">
            Çalıştır
          </Button>
        </div>
        {checked && !valid && (
          <Notice tone="error" testId="form-invalid">
            Formdaki işaretli alanları düzeltin; senaryo gönderilmedi.
          </Notice>
        )}
        <ErrorNotice error={error} />
      </Card>
      {preview && <PreviewPanel preview={preview} shownParameters={SHOWN} />}
      <Card title={`${year} Stage 1 çalışmaları`} actions={<a className="btn btn-ghost" href="#/calismalar">Tüm çalışmalar →</a>}>
        <RunsTable runs={stage1Runs} emptyText="Henüz Stage 1 çalışması yok." />
      </Card>
    </div>
  );
}
