import type { ReactNode } from 'react';
import { api, artifactUrl } from '../api/client';
import type { Json, RunPublic } from '../api/types';
import { runName } from '../components/runs';
import {
  Badge,
  Button,
  Card,
  EmptyRow,
  ErrorNotice,
  KeyValues,
  LiveNote,
  Loading,
  Notice,
  PageHeader,
  ProgressBar,
  ShortId,
  StatusBadge,
} from '../components/ui';
import {
  ARTIFACT_KIND_LABELS,
  LOG_LEVEL_LABELS,
  METRIC_LABELS,
  PHASE_LABELS,
  PLAIN_METRICS,
  STAGE_PARAMETERS,
  MODE_LABELS,
  REPORT_STATUS_LABELS,
  RUN_STATUS_LABELS,
  STAGE_LABELS,
  elapsedSeconds,
  formatBytes,
  formatDateTime,
  formatDuration,
  formatNumber,
  formatTime,
  isRunActive,
  maskPaths,
  shortId,
} from '../format';
import { errorKindLabel, labelOf, metricLabel, valueLabel } from '../labels';
import { useAction, useAsync } from '../hooks';

const RUN_ID = /^[0-9a-f]{32}$/;

function metricValue(value: Json, key = ''): ReactNode {
  if (value === null) return '–';
  if (PLAIN_METRICS.has(key)) return String(value);
  if (typeof value === 'number') return formatNumber(value, Number.isInteger(value) ? 0 : undefined);
  if (typeof value === 'boolean') return value ? 'Evet' : 'Hayır';
  if (typeof value === 'string') {
    if (key === 'source_run_id' && RUN_ID.test(value)) return <ShortId id={value} href={`#/calismalar/${value}`} />;
    return valueLabel(value);
  }
  if (Array.isArray(value)) return value.map((v) => String(metricValue(v))).join(', ');
  return Object.entries(value)
    .map(([k, v]) => `${metricLabel(k)}: ${String(metricValue(v, k))}`)
    .join(', ');
}

const PROVENANCE_KEYS = new Set([
  'network_revision_id',
  'network_hash',
  'matrix_revision_id',
  'matrix_hash',
  'matrix_manifest_sha256',
  'matrix_provider',
  'store_order_hash',
  'district_order_hash',
  'coordinate_hash',
  'demand_revision_id',
  'demand_hash',
]);

function ReportCard({ run }: { run: RunPublic }) {
  const report = run.management_report;
  const artifact = run.result?.artifacts.find((a) => a.id === report.artifact_id);
  const action = useAction();
  return (
    <Card title="Yönetim raporu" testId="report-card">
      <KeyValues
        items={[
          ['Durum', <StatusBadge status={report.status} labels={REPORT_STATUS_LABELS} testId="report-status" />],
          ['Açıklama', report.message],
          ['Hazırlanma', formatDateTime(report.completed_at)],
        ]}
      />
      {report.status === 'ready' && artifact && (
        <div className="button-row">
          <a
            className="btn btn-primary"
            href={artifactUrl(run.id, artifact.id)}
            target="_blank"
            rel="noopener"
            data-testid="report-link"
            onClick={(event) => {
              // The service offers the report as a download; open it as a page instead.
              event.preventDefault();
              void action.run('open', () => openReport(run.id, artifact.id, artifact.name));
            }}
          >
            Yönetim raporunu aç
          </a>
          <a className="btn btn-secondary" href={artifactUrl(run.id, artifact.id)} download={artifact.name}>
            ↓ İndir ({formatBytes(artifact.size_bytes)})
          </a>
        </div>
      )}
      <ErrorNotice error={action.error} />
    </Card>
  );
}

async function openReport(runId: string, artifactId: string, name: string) {
  const tab = window.open('', '_blank');
  const response = await fetch(artifactUrl(runId, artifactId));
  if (!response.ok) {
    tab?.close();
    throw new Error('Yönetim raporu açılamadı: dosya bulunamadı veya bütünlük doğrulamasını geçemedi.');
  }
  const html = await response.text();
  const url = URL.createObjectURL(new Blob([html], { type: 'text/html;charset=utf-8' }));
  if (tab) {
    tab.location.href = url;
  } else {
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    link.click();
  }
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

// A run changes while it is active and, after a success, until its report is
// written (a report still pending two minutes after the end is not awaited).
function awaitsChange(run: RunPublic): boolean {
  if (isRunActive(run.status)) return true;
  const report = run.management_report.status;
  if (report === 'generating') return true;
  const sinceEnd = elapsedSeconds(run.completed_at);
  return run.status === 'succeeded' && report === 'pending' && sinceEnd !== null && sinceEnd < 120;
}

export function RunDetailPage({ runId }: { runId: string }) {
  const state = useAsync(() => api.run(runId), [runId], (data) => (data && !awaitsChange(data) ? null : 1500));
  const action = useAction();
  const run = state.data;

  if (!run) {
    return (
      <div className="page">
        <PageHeader title={`Çalışma ${shortId(runId)}`} />
        <ErrorNotice error={state.error} />
        {!state.error && <Loading />}
      </div>
    );
  }

  const active = isRunActive(run.status);
  const metrics = Object.entries(run.result?.metrics ?? {});
  const order = Object.keys(METRIC_LABELS);
  const rank = (key: string) => (order.indexOf(key) < 0 ? order.length : order.indexOf(key));
  const plainMetrics = metrics.filter(([k]) => !PROVENANCE_KEYS.has(k)).sort(([a], [b]) => rank(a) - rank(b));
  const provenance = metrics.filter(([k]) => PROVENANCE_KEYS.has(k));
  const artifacts = run.result?.artifacts ?? [];
  const shownParameters = STAGE_PARAMETERS[run.scenario.stage] ?? [];
  const params = Object.entries(run.scenario.parameters ?? {}).filter(
    ([k, v]) => v !== null && v !== undefined && (shownParameters.length === 0 || shownParameters.includes(k)),
  );
  const duration = elapsedSeconds(run.started_at, run.completed_at);

  return (
    <div className="page">
      <PageHeader
        title={runName(run)}
        description={
          <>
            <ShortId id={run.id} testId="run-id" /> · {STAGE_LABELS[run.scenario.stage]} · {labelOf(run.scenario.mode, MODE_LABELS)}
          </>
        }
        actions={
          <>
            <a className="btn btn-ghost" href="#/calismalar">
              ← Çalışmalar
            </a>
            {run.scenario.stage === 'stage1' && run.status === 'succeeded' && (
              <a className="btn btn-secondary" href={`#/stage2/${run.id}`} data-testid="to-stage2">
                Stage 2 senaryosu oluştur
              </a>
            )}
            {active && (
              <Button
                variant="danger"
                disabled={run.status === 'cancelling' || run.cancel_requested}
                busy={action.busy === 'cancel'}
                onClick={async () => {
                  const r = await action.run('cancel', () => api.cancelRun(run.id));
                  if (r) state.setData(r);
                }}
                testId="cancel-run"
              >
                İptal et
              </Button>
            )}
          </>
        }
      />
      <ErrorNotice error={action.error} />
      <Card
        testId="run-status-card"
        title={
          <>
            Durum <StatusBadge status={run.status} labels={RUN_STATUS_LABELS} testId="run-status" />
          </>
        }
        subtitle={<LiveNote live={active} stale={state.stale} text="Sayfa çalışma bitene kadar kendiliğinden güncellenir." />}
      >
        <ProgressBar percent={run.progress.percent} label={run.progress.message} testId="run-progress" />
        {run.error && (
          <Notice tone="error" title={`Hata: ${errorKindLabel(run.error.type)}`} testId="run-error">
            {maskPaths(run.error.message)}
            {run.error.details && <pre className="log-box small">{maskPaths(run.error.details)}</pre>}
          </Notice>
        )}
        <KeyValues
          items={[
            ['Yıl', String(run.scenario.year)],
            ['Oluşturulma', formatDateTime(run.created_at)],
            ['Başlangıç', formatDateTime(run.started_at)],
            ['Bitiş', formatDateTime(run.completed_at)],
            ['Süre', formatDuration(duration)],
            ['Adım', labelOf(run.progress.phase, PHASE_LABELS)],
            ...(run.scenario.source_run_id
              ? ([['Kaynak çalışma', <ShortId id={run.scenario.source_run_id} href={`#/calismalar/${run.scenario.source_run_id}`} />]] as [string, ReactNode][])
              : []),
          ]}
        />
      </Card>
      <div className="grid-2">
        <Card title="Çıktılar" testId="artifacts">
          <div className="table-wrap">
            <table className="table table-compact">
              <thead>
                <tr>
                  <th>Çıktı</th>
                  <th>Dosya</th>
                  <th className="num">Boyut</th>
                </tr>
              </thead>
              <tbody>
                {artifacts.length === 0 && <EmptyRow columns={3} text={active ? 'Çalışma bitince çıktılar burada listelenir.' : 'Çıktı yok.'} />}
                {artifacts.map((a) => (
                  <tr key={a.id}>
                    <td>{labelOf(a.kind, ARTIFACT_KIND_LABELS)}</td>
                    <td className="break">
                      <a href={artifactUrl(run.id, a.id)} download={a.name} data-testid={`artifact-${a.id}`}>
                        {a.name}
                      </a>
                    </td>
                    <td className="num">{formatBytes(a.size_bytes)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </Card>
        <ReportCard run={run} />
      </div>
      <div className="grid-2">
        <Card title="Parametreler">
          <KeyValues items={params.map(([k, v]) => [metricLabel(k), metricValue(v as Json, k)])} />
        </Card>
        <Card title="Sonuç ölçüleri" testId="metrics">
          {plainMetrics.length === 0 ? (
            <p className="muted">Henüz ölçü yok.</p>
          ) : (
            <KeyValues items={plainMetrics.map(([k, v]) => [metricLabel(k), metricValue(v, k)])} />
          )}
          {provenance.length > 0 && (
            <details className="details">
              <summary>İzlenebilirlik (girdi revizyonları ve özetleri)</summary>
              <KeyValues
                items={provenance.map(([k, v]) => [
                  metricLabel(k),
                  typeof v === 'string' && /^[0-9a-f]{32,64}$/.test(v) ? <ShortId id={v} /> : metricValue(v, k),
                ])}
              />
            </details>
          )}
        </Card>
      </div>
      <Card title={`Log (${run.logs.length})`}>
        <div className="table-wrap table-scroll">
          <table className="table table-compact" data-testid="run-logs">
            <thead>
              <tr>
                <th style={{ width: '10%' }}>Saat</th>
                <th style={{ width: '9%' }}>Düzey</th>
                <th>Mesaj</th>
              </tr>
            </thead>
            <tbody>
              {run.logs.length === 0 && <EmptyRow columns={3} text="Log kaydı yok." />}
              {run.logs.map((log, i) => (
                <tr key={i}>
                  <td className="mono small">{formatTime(log.timestamp)}</td>
                  <td>
                    <Badge tone={log.level === 'error' ? 'error' : log.level === 'warning' ? 'warning' : 'neutral'}>
                      {labelOf(log.level, LOG_LEVEL_LABELS)}
                    </Badge>
                  </td>
                  <td className="break">{maskPaths(log.message)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      </Card>
    </div>
  );
}
