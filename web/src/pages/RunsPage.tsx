import { useState } from 'react';
import { api } from '../api/client';
import type { RunStatus } from '../api/types';
import { RunsTable } from '../components/runs';
import { Button, Card, ErrorNotice, Field, LiveNote, Loading, PageHeader } from '../components/ui';
import { RUN_STATUS_LABELS, STAGE_LABELS, isRunActive } from '../format';
import { useAction, useAsync } from '../hooks';

export function RunsPage() {
  const [status, setStatus] = useState<RunStatus | ''>('');
  const [stage, setStage] = useState('');
  const [year, setYear] = useState('');
  const [text, setText] = useState('');
  const runs = useAsync(() => api.runs({ limit: 500, status: status || undefined }), [status], (data) =>
    data?.runs.some((r) => isRunActive(r.status)) ? 3000 : null,
  );
  const action = useAction();
  const all = runs.data?.runs ?? [];
  const years = [...new Set(all.map((r) => r.scenario.year))].sort((a, b) => b - a);
  const needle = text.trim().toLocaleLowerCase('tr-TR');
  const shown = all.filter(
    (r) =>
      (!stage || r.scenario.stage === stage) &&
      (!year || r.scenario.year === Number(year)) &&
      (!needle || r.id.includes(needle) || (r.scenario.name ?? '').toLocaleLowerCase('tr-TR').includes(needle)),
  );
  return (
    <div className="page">
      <PageHeader
        title="Çalışmalar"
        description="Tüm Stage 1, Stage 2 ve filo çalışmaları; en yenisi üstte."
        actions={<Button onClick={runs.reload}>Yenile</Button>}
      />
      <Card>
        <div className="form-grid four filters">
          <Field label="Durum">
            <select value={status} onChange={(e) => setStatus(e.target.value as RunStatus | '')} data-testid="filter-status">
              <option value="">Tümü</option>
              {Object.entries(RUN_STATUS_LABELS).map(([value, label]) => (
                <option key={value} value={value}>
                  {label}
                </option>
              ))}
            </select>
          </Field>
          <Field label="Aşama">
            <select value={stage} onChange={(e) => setStage(e.target.value)} data-testid="filter-stage">
              <option value="">Tümü</option>
              {Object.entries(STAGE_LABELS).map(([value, label]) => (
                <option key={value} value={value}>
                  {label}
                </option>
              ))}
            </select>
          </Field>
          <Field label="Yıl">
            <select value={year} onChange={(e) => setYear(e.target.value)}>
              <option value="">Tümü</option>
              {years.map((y) => (
                <option key={y} value={y}>
                  {y}
                </option>
              ))}
            </select>
          </Field>
          <Field label="Ara">
            <input type="search" placeholder="Ad veya kimlik" value={text} onChange={(e) => setText(e.target.value)} />
          </Field>
        </div>
      </Card>
      <Card
        title={`${shown.length} çalışma`}
        subtitle={
          <>
            {runs.data?.message}{' '}
            <LiveNote live={all.some((r) => isRunActive(r.status))} stale={runs.stale} text="Çalışan işler kendiliğinden güncellenir." />
          </>
        }
      >
        <ErrorNotice error={runs.error} />
        {!runs.data && !runs.error ? <Loading /> : (
          <RunsTable
            runs={shown}
            emptyText="Filtreye uyan çalışma yok."
            testId="runs-table"
            onCancel={(run) => void action.run('cancel', () => api.cancelRun(run.id)).then(runs.reload)}
          />
        )}
        <ErrorNotice error={action.error} />
      </Card>
    </div>
  );
}
