import { useEffect, useState } from 'react';
import { api, isUnavailable } from '../api/client';
import type { ScenarioMode, ScenarioRequest } from '../api/types';
import { PreviewPanel } from '../components/preview';
import { RunsTable } from '../components/runs';
import { useScenario, useStageRuns } from '../components/scenario';
import {
  Badge,
  Button,
  Card,
  EmptyRow,
  ErrorNotice,
  Field,
  Loading,
  Notice,
  PageHeader,
  ShortId,
  UnavailablePage,
} from '../components/ui';
import { MODE_LABELS, formatDateTime, formatInteger } from '../format';
import { useAsync } from '../hooks';
import { useYear } from '../year';

const TITLE = 'Stage 2 · Rota senaryoları';
const DESCRIPTION =
  'Başarılı bir Stage 1 çalışmasının mühürlü girdileriyle, seçilen ayın rotalarını veya kapasite özetini hesaplar.';
const FEATURE = 'Stage 2 rota senaryoları';
const MODES: ScenarioMode[] = ['all_depots_summary', 'all_depots_actual', 'single_depot'];
const SHOWN = ['month', 'depot_id', 'vehicle_capacity', 'time_limit_seconds', 'batch_size', 'fixed_vehicle_cost'];

function wholeIn(text: string, min: number, max: number): string | undefined {
  const trimmed = text.trim();
  if (!/^-?\d+$/.test(trimmed)) return 'Bir tam sayı girin.';
  const value = Number(trimmed);
  if (value < min || value > max) return `${formatInteger(min)} ile ${formatInteger(max)} arasında olmalıdır.`;
  return undefined;
}

/** The Stage 2 form's errors in Turkish, by field. */
export function stage2Errors(form: { mode: ScenarioMode; depotId: string; capacity: string; timeLimit: string }) {
  const errors: { depotId?: string; capacity?: string; timeLimit?: string } = {};
  if (form.mode === 'single_depot' && !form.depotId) errors.depotId = 'Bir merkez seçin.';
  const capacity = wholeIn(form.capacity, 1, 200);
  if (capacity) errors.capacity = capacity;
  if (form.mode !== 'all_depots_summary') {
    const limit = wholeIn(form.timeLimit, 1, 86400);
    if (limit) errors.timeLimit = limit;
  }
  return errors;
}

export function Stage2Page({ initialSource }: { initialSource?: string }) {
  const { year } = useYear();
  const sources = useAsync(() => api.stage2Sources(year), [year]);
  const [sourceId, setSourceId] = useState<string>(initialSource ?? '');
  const context = useAsync(() => (sourceId ? api.stage2Context(sourceId) : Promise.resolve(null)), [sourceId]);
  const [month, setMonth] = useState('1');
  const [mode, setMode] = useState<ScenarioMode>('all_depots_summary');
  const [depotId, setDepotId] = useState('');
  const [capacity, setCapacity] = useState('18');
  const [timeLimit, setTimeLimit] = useState('30');
  const [name, setName] = useState('');
  const stage2Runs = useStageRuns('stage2', year);

  const ctx = context.data;
  const scenario = (): ScenarioRequest => ({
    name: name.trim() || null,
    year,
    stage: 'stage2',
    mode,
    source_run_id: sourceId || null,
    parameters: {
      month: Number(month),
      depot_id: mode === 'single_depot' ? depotId || null : null,
      vehicle_capacity: Number(capacity),
      time_limit_seconds: Number(timeLimit),
    },
  });
  const { preview, setPreview, doPreview, submit, busy, error } = useScenario(scenario);
  const [checked, setChecked] = useState(false);
  const errors = stage2Errors({ mode, depotId, capacity, timeLimit });
  const valid = Object.keys(errors).length === 0;
  const guarded = (action: () => Promise<void>) => () => {
    setChecked(true);
    if (valid) void action();
  };

  // Take the newest eligible source when none is chosen.
  useEffect(() => {
    const first = sources.data?.sources[0];
    if (!sourceId && first) setSourceId(first.id);
  }, [sources.data, sourceId]);

  useEffect(() => setPreview(null), [setPreview, sourceId, month, mode, depotId, capacity, timeLimit, name]);

  if (isUnavailable(sources.error)) return <UnavailablePage title={TITLE} description={DESCRIPTION} feature={FEATURE} />;


  return (
    <div className="page">
      <PageHeader
        title={TITLE}
        description={DESCRIPTION}
      />
      <Card title="Kaynak Stage 1 çalışması" subtitle={sources.data?.message}>
        <ErrorNotice error={sources.error} feature={FEATURE} />
        {!sources.data && !sources.error && <Loading />}
        {sources.data && (
          <div className="table-wrap">
            <table className="table table-hover" data-testid="stage2-sources">
              <thead>
                <tr>
                  <th style={{ width: '5%' }} />
                  <th style={{ width: '14%' }}>Kimlik</th>
                  <th>Ad</th>
                  <th className="num" style={{ width: '12%' }}>
                    Merkez
                  </th>
                  <th style={{ width: '18%' }}>Oluşturulma</th>
                </tr>
              </thead>
              <tbody>
                {sources.data.sources.length === 0 && (
                  <EmptyRow columns={5} text="Uygun kaynak yok. Önce bir Stage 1 çalışmasını başarıyla tamamlayın." />
                )}
                {sources.data.sources.map((s) => (
                  <tr key={s.id} onClick={() => setSourceId(s.id)} className={s.id === sourceId ? 'row-selected' : ''}>
                    <td>
                      <input type="radio" name="source" checked={s.id === sourceId} onChange={() => setSourceId(s.id)} aria-label={s.name} />
                    </td>
                    <td>
                      <ShortId id={s.id} />
                    </td>
                    <td>{s.name}</td>
                    <td className="num">{formatInteger(s.depot_count)}</td>
                    <td>{formatDateTime(s.created_at)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
        <ErrorNotice error={context.error} feature={FEATURE} />
        {ctx && (
          <Notice tone={ctx.eligible ? 'ok' : 'error'} title={ctx.message}>
            <ul className="bullet-list check-list">
              {ctx.checks.map((c, i) => (
                <li key={i}>{c}</li>
              ))}
            </ul>
          </Notice>
        )}
      </Card>
      {ctx?.eligible && (
        <Card title="Senaryo">
          <div className="form-grid four">
            <Field label="Ay">
              <select value={month} onChange={(e) => setMonth(e.target.value)} data-testid="stage2-month">
                {ctx.months.map((m) => (
                  <option key={m.value} value={m.value}>
                    {m.label}
                  </option>
                ))}
              </select>
            </Field>
            <Field label="Mod">
              <select value={mode} onChange={(e) => setMode(e.target.value as ScenarioMode)} data-testid="stage2-mode">
                {MODES.map((m) => (
                  <option key={m} value={m}>
                    {MODE_LABELS[m]}
                  </option>
                ))}
              </select>
            </Field>
            {mode === 'single_depot' && (
              <Field label="Merkez" error={checked ? errors.depotId : undefined}>
                <select value={depotId} onChange={(e) => setDepotId(e.target.value)}>
                  <option value="">Seçin…</option>
                  {ctx.depots.map((d) => (
                    <option key={d.id} value={d.id}>
                      {d.province} / {d.district} ({d.id}){d.is_fixed ? ' · sabit' : ''}
                    </option>
                  ))}
                </select>
              </Field>
            )}
            <Field label="Araç kapasitesi (palet)" hint="1–200" error={checked ? errors.capacity : undefined}>
              <input type="number" min={1} max={200} value={capacity} onChange={(e) => setCapacity(e.target.value)} />
            </Field>
            {mode !== 'all_depots_summary' && (
              <Field label="Süre sınırı (sn / merkez)" hint="en fazla 30 sn uygulanır" error={checked ? errors.timeLimit : undefined}>
                <input type="number" min={1} max={86400} value={timeLimit} onChange={(e) => setTimeLimit(e.target.value)} />
              </Field>
            )}
            <Field label="Senaryo adı (isteğe bağlı)">
              <input type="text" maxLength={120} value={name} onChange={(e) => setName(e.target.value)} />
            </Field>
          </div>
          <details className="details">
            <summary>Seçili merkezler ({ctx.depots.length})</summary>
            <div className="table-wrap table-scroll">
              <table className="table table-compact">
                <thead>
                  <tr>
                    <th>Merkez</th>
                    <th>İl / ilçe</th>
                    <th className="num">Mağaza</th>
                    <th className="num">Yıllık palet</th>
                    <th className="num">Yıllık teslimat</th>
                  </tr>
                </thead>
                <tbody>
                  {ctx.depots.map((d) => (
                    <tr key={d.id}>
                      <td className="mono">
                        {d.id} {d.is_fixed && <Badge tone="info">sabit</Badge>}
                      </td>
                      <td>
                        {d.province} / {d.district}
                      </td>
                      <td className="num">{formatInteger(d.store_count)}</td>
                      <td className="num">{formatInteger(d.total_pallet)}</td>
                      <td className="num">{formatInteger(d.total_frequency)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          </details>
          <div className="button-row">
            <Button onClick={guarded(doPreview)} busy={busy === 'preview'} testId="stage2-preview">
              Önizle
            </Button>
            <Button variant="primary" onClick={guarded(submit)} busy={busy === 'submit'} testId="stage2-submit">
              Çalıştır
            </Button>
          </div>
          {checked && !valid && (
            <Notice tone="error" testId="form-invalid">
              Formdaki işaretli alanları düzeltin; senaryo gönderilmedi.
            </Notice>
          )}
          <ErrorNotice error={error} feature={FEATURE} />
        </Card>
      )}
      {preview && <PreviewPanel preview={preview} shownParameters={SHOWN} />}
      <Card title={`${year} Stage 2 çalışmaları`}>
        <RunsTable runs={stage2Runs} emptyText="Henüz Stage 2 çalışması yok." />
      </Card>
    </div>
  );
}
