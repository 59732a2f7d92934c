import { useState, type ReactNode } from 'react';
import {
  ApiError,
  CLIENT_HEADER,
  LOCAL_CLIENT,
  api,
  downloadWithClientHeader,
  errorMessage,
  isUnavailable,
} from '../api/client';
import type { ActiveMatrix, MatrixJob, MatrixQuality, MatrixQualityPart } from '../api/types';
import { UnmanagedEngineNote } from '../components/engine';
import { FILE_KIND_LABELS } from '../labels';
import {
  Badge,
  Button,
  Card,
  EmptyRow,
  ErrorNotice,
  Field,
  FileInput,
  KeyValues,
  Loading,
  Notice,
  PageHeader,
  ProgressBar,
  Stat,
  StatusBadge,
  UnavailableNotice,
} from '../components/ui';
import {
  JOB_STATUS_LABELS,
  elapsedSeconds,
  formatBytes,
  formatDateTime,
  formatDuration,
  formatInteger,
  formatNumber,
  shortId,
} from '../format';
import { useAction, useAsync } from '../hooks';
import { ACTIVE_JOB_STATUSES, JobControls } from '../components/jobs';
import { useYear } from '../year';

const FEATURE = 'Mesafe ve süre matrisi yönetimi';

/** The six arrays of a matrix revision, in the order the quality table lists them. */
const ARRAY_KEYS = ['ss_distance', 'ss_duration', 'ds_distance', 'ds_duration', 'sd_distance', 'sd_duration'];

/** The cell of an engine answer that failed a job: where it lies and what the engine answered. */
interface MatrixErrorCell {
  block_key: string;
  source_id: string;
  source_name?: string;
  destination_id: string;
  destination_name?: string;
  field: 'distance' | 'duration';
  value?: number | null;
}

/** A slightly negative distance the engine answered, stored as 0. */
interface MatrixClampedCell {
  block_key: string;
  source_id: string;
  destination_id: string;
  distance_m: number;
  duration_seconds: number;
}

function errorCell(job: MatrixJob): MatrixErrorCell | null {
  const cell = (job.error as { cell?: MatrixErrorCell | null } | null | undefined)?.cell;
  return cell ?? null;
}

function clampedCells(quality: MatrixQuality): { count: number; samples: MatrixClampedCell[] } {
  const count = typeof quality.clamped_count === 'number' ? quality.clamped_count : 0;
  const samples = Array.isArray(quality.clamped_samples) ? (quality.clamped_samples as unknown as MatrixClampedCell[]) : [];
  return { count, samples };
}

/** The refusal of a submission because the managed routing engine is not ready. */
function engineNotReady(error: unknown): boolean {
  if (!(error instanceof ApiError) || error.status !== 409) return false;
  const detail = (error.detail as { detail?: { code?: unknown } } | null)?.detail;
  return detail?.code === 'osrm_not_ready';
}

/** Deletes a job that is not in progress (its published revision stays). */
async function deleteMatrixJob(id: string): Promise<unknown> {
  const path = `/api/matrices/jobs/${encodeURIComponent(id)}/delete`;
  let response: Response;
  try {
    response = await fetch(path, { method: 'POST', headers: { Accept: 'application/json', [CLIENT_HEADER]: LOCAL_CLIENT } });
  } catch {
    throw new ApiError(0, 'Servise ulaşılamadı. Velotrasan servisinin çalıştığını kontrol edin.', null);
  }
  const text = await response.text();
  let parsed: unknown = null;
  try {
    parsed = text ? JSON.parse(text) : null;
  } catch {
    parsed = text;
  }
  if (!response.ok) throw new ApiError(response.status, errorMessage(response.status, parsed), parsed);
  return parsed;
}

function entityLabel(id: string, name?: string) {
  return name ? `${id} (${name})` : id;
}

/** Where a job failed: the block, both entities and the value the engine answered. */
function ErrorCellDetails({ cell }: { cell: MatrixErrorCell }) {
  const unit = cell.field === 'distance' ? 'm' : 's';
  return (
    <KeyValues
      items={[
        ['Blok', <span className="mono small">{cell.block_key}</span>],
        ['Kaynak', entityLabel(cell.source_id, cell.source_name)],
        ['Hedef', entityLabel(cell.destination_id, cell.destination_name)],
        [
          cell.field === 'distance' ? 'Mesafe' : 'Süre',
          cell.value == null ? 'yanıt yok (erişilemeyen çift)' : `${formatNumber(cell.value, 1)} ${unit}`,
        ],
      ]}
    />
  );
}

/** The slightly negative distances stored as 0, with the first ones. */
function ClampedDetails({ quality }: { quality: MatrixQuality }) {
  const { count, samples } = clampedCells(quality);
  if (count === 0) return null;
  return (
    <details className="details">
      <summary>{formatInteger(count)} küçük negatif mesafe 0 olarak kaydedildi</summary>
      <table className="table table-compact">
        <thead>
          <tr>
            <th>Blok</th>
            <th>Kaynak</th>
            <th>Hedef</th>
            <th className="num">Yanıt (m)</th>
          </tr>
        </thead>
        <tbody>
          {samples.map((c, i) => (
            <tr key={`${c.block_key}-${c.source_id}-${c.destination_id}-${i}`}>
              <td className="mono small">{c.block_key}</td>
              <td>{c.source_id}</td>
              <td>{c.destination_id}</td>
              <td className="num">{formatNumber(c.distance_m, 1)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </details>
  );
}

/** Blocks per second and the time left, from the job's own start time and counts. */
export function matrixRate(job: Pick<MatrixJob, 'started_at' | 'progress' | 'status' | 'completed_at'>) {
  const seconds = elapsedSeconds(job.started_at, ACTIVE_JOB_STATUSES.has(job.status) ? null : job.completed_at);
  const done = job.progress.processed_blocks;
  if (!seconds || seconds <= 0 || done <= 0) return { rate: null as number | null, left: null as number | null };
  const rate = done / seconds;
  const remaining = Math.max(0, job.progress.total_blocks - done);
  return { rate, left: rate > 0 ? remaining / rate : null };
}

function JobProgress({ job }: { job: MatrixJob }) {
  const { rate, left } = matrixRate(job);
  const p = job.progress;
  return (
    <ProgressBar
      percent={p.percent}
      label={
        <>
          {formatInteger(p.processed_blocks)} / {formatInteger(p.total_blocks)} blok
          {rate !== null && ` · ${formatNumber(rate * 60, 1)} blok/dk`}
          {ACTIVE_JOB_STATUSES.has(job.status) && left !== null && ` · kalan ≈ ${formatDuration(left)}`}
        </>
      }
    />
  );
}

function QualityTable({ quality }: { quality: MatrixQuality }) {
  const parts = ARRAY_KEYS.filter((key) => quality[key]).map((key) => [key, FILE_KIND_LABELS[key]] as const);
  if (parts.length === 0) return null;
  return (
    <div className="table-wrap">
      <table className="table table-compact">
        <thead>
          <tr>
            <th>Dizi</th>
            <th>Boyut</th>
            <th>Sonlu</th>
            <th>Negatif değil</th>
            <th className="num">En küçük</th>
            <th className="num">En büyük</th>
          </tr>
        </thead>
        <tbody>
          {parts.map(([key, label]) => {
            const part = quality[key] as MatrixQualityPart;
            return (
              <tr key={key}>
                <td>{label}</td>
                <td>{part.shape.map(formatInteger).join(' × ')}</td>
                <td>{part.finite ? 'Evet' : 'Hayır'}</td>
                <td>{part.nonnegative ? 'Evet' : 'Hayır'}</td>
                <td className="num">{formatNumber(part.min_value)}</td>
                <td className="num">{formatNumber(part.max_value)}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

function ActiveMatrixCard({ active }: { active: { data?: ActiveMatrix; error?: unknown } }) {
  const { year } = useYear();
  const action = useAction();
  const a = active.data;
  const statusBadge: Record<string, ReactNode> = {
    active: <Badge tone="ok">Etkin · ağa bağlı</Badge>,
    stale: <Badge tone="warning">Eski · ağ değişti</Badge>,
    legacy: <Badge tone="info">Proje Data klasörü</Badge>,
    missing: <Badge tone="error">Yok</Badge>,
  };
  return (
    <Card
      title="Etkin matris"
      actions={
        a?.status === 'active' && (
          <Button
            busy={action.busy === 'export'}
            onClick={() => action.run('export', () => downloadWithClientHeader(api.activeMatrixExportPath(year), `matris_${year}.zip`))}
          >
            ↓ Paketi dışa aktar
          </Button>
        )
      }
    >
      <ErrorNotice error={active.error ?? action.error} feature={FEATURE} />
      {!a && !active.error && <Loading />}
      {a && (
        <>
          {a.message && <p className="muted">{a.message}</p>}
          <KeyValues
            items={[
              ['Durum', statusBadge[a.status] ?? a.status],
              ['Sağlayıcı', a.provider ?? '–'],
              ['Mağaza × ilçe', `${formatInteger(a.store_count)} × ${formatInteger(a.district_count)}`],
              ['Matris revizyonu', <span className="mono small break">{a.revision_id ?? '–'}</span>],
              ['Bağlı ağ revizyonu', <span className="mono small break">{a.network_revision_id ?? '–'}</span>],
              ['Ağ özeti', <span className="mono small">{a.network_hash ? `${a.network_hash.slice(0, 16)}…` : '–'}</span>],
              ['Etkinleştirme', formatDateTime(a.activated_at)],
            ]}
          />
          <QualityTable quality={a.quality} />
          {Object.keys(a.files).length > 0 && (
            <details className="details">
              <summary>Dosyalar ({Object.keys(a.files).length})</summary>
              <table className="table table-compact">
                <tbody>
                  {Object.entries(a.files).map(([key, f]) => (
                    <tr key={key}>
                      <td>{f.filename}</td>
                      <td className="num">{formatBytes(f.size_bytes)}</td>
                      <td className="mono small">{f.sha256.slice(0, 16)}…</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </details>
          )}
        </>
      )}
    </Card>
  );
}

function EngineTestCard() {
  const providers = useAsync(() => api.matrixProviders(), []);
  const [url, setUrl] = useState('');
  const action = useAction();
  const [result, setResult] = useState<{ ok: boolean; message: string; latency_ms?: number | null } | null>(null);
  return (
    <Card title="Rota motoru testi" subtitle="Matris hesabı bu bilgisayardaki OSRM servisinden alınır.">
      <ErrorNotice error={providers.error} feature={FEATURE} />
      {providers.data && (
        <ul className="plain-list">
          {providers.data.providers.map((p) => (
            <li key={p.id}>
              <strong>{p.label}</strong> {p.enabled ? <Badge tone="ok">Kullanılabilir</Badge> : <Badge tone="neutral">Devre dışı</Badge>}
              <div className="muted small">{p.reason}</div>
            </li>
          ))}
        </ul>
      )}
      <div className="form-row">
        <Field label="OSRM adresi (boş: varsayılan)">
          <input type="text" placeholder="http://127.0.0.1:5000" value={url} onChange={(e) => setUrl(e.target.value)} />
        </Field>
        <Button
          busy={action.busy === 'test'}
          onClick={async () => {
            const r = await action.run('test', () => api.testMatrixProvider('osrm', url.trim() || undefined));
            if (r) setResult(r);
          }}
        >
          Bağlantıyı test et
        </Button>
      </div>
      <ErrorNotice error={action.error} feature={FEATURE} />
      {result && (
        <Notice tone={result.ok ? 'ok' : 'warning'}>
          {result.message}
          {result.latency_ms != null && ` (${formatInteger(result.latency_ms)} ms)`}
        </Notice>
      )}
      <UnmanagedEngineNote testPassed={result?.ok === true} />
    </Card>
  );
}

function JobsCard({ activeJobId, onActiveChanged }: { activeJobId: string | null; onActiveChanged: () => void }) {
  const { year, refreshReadiness } = useYear();
  const jobs = useAsync(() => api.matrixJobs(year), [year], (data) =>
    data?.jobs.some((j) => ACTIVE_JOB_STATUSES.has(j.status)) ? 2000 : null,
  );
  const preview = useAsync(() => api.matrixPreview(year), [year]);
  const action = useAction();
  const [packageFile, setPackageFile] = useState<File | undefined>();
  const [pickerKey, setPickerKey] = useState(0);
  const [policy, setPolicy] = useState<'reject' | 'reuse' | 'copy'>('reject');
  const [notice, setNotice] = useState<string | null>(null);

  const act = async (name: string, fn: () => Promise<unknown>, message?: string) => {
    setNotice(null);
    const r = await action.run(name, fn);
    if (r !== undefined) {
      if (message) setNotice(message);
      jobs.reload();
      refreshReadiness();
    }
    return r;
  };
  const jobRunning = jobs.data?.jobs.some((j) => ACTIVE_JOB_STATUSES.has(j.status)) ?? false;

  const p = preview.data;
  return (
    <Card
      title="Matris işleri"
      subtitle={jobs.data?.message}
      actions={
        <Button
          variant="primary"
          busy={action.busy === 'submit'}
          disabled={jobRunning}
          title={jobRunning ? 'Sırada veya çalışan bir matris işi var.' : undefined}
          onClick={() => act('submit', () => api.submitMatrixJob(year), 'Matris hesabı sıraya alındı.')}
        >
          Hesaplamayı başlat
        </Button>
      }
    >
      {p && (
        <div className="stats">
          <Stat label="Mağaza" value={formatInteger(p.store_count)} />
          <Stat label="Aday ilçe" value={formatInteger(p.candidate_district_count)} />
          <Stat label="Blok" value={formatInteger(p.total_blocks)} hint={`blok kenarı ${p.block_size}`} />
          <Stat label="Hücre" value={formatInteger(p.total_cells)} />
          <Stat label="Tahmini istek" value={formatInteger(p.estimated_requests)} />
        </div>
      )}
      {preview.error && !isUnavailable(preview.error) ? <ErrorNotice error={preview.error} /> : null}
      {engineNotReady(action.error) ? (
        <Notice tone="warning" title="Yerel rota motoru hazır değil">
          Matris hesabı başlatılamadı: yönetilen yerel rota motoru (OSRM) etkin yol verisiyle çalışmıyor.{' '}
          {action.error instanceof Error ? action.error.message : ''} Motoru{' '}
          <a href="#/rota-motoru">Yerel rota motoru</a> sayfasından hazırlayıp başlatın, sonra yeniden deneyin.
        </Notice>
      ) : (
        <ErrorNotice error={action.error} feature={FEATURE} />
      )}
      {notice && <Notice tone="ok">{notice}</Notice>}
      <div className="table-wrap">
        <table className="table">
          <thead>
            <tr>
              <th style={{ width: '9%' }}>İş</th>
              <th style={{ width: '11%' }}>Durum</th>
              <th>İlerleme</th>
              <th style={{ width: '13%' }}>Kaynak</th>
              <th style={{ width: '14%' }}>Oluşturulma</th>
              <th style={{ width: '24%' }}>İşlemler</th>
            </tr>
          </thead>
          <tbody>
            {jobs.data && jobs.data.jobs.length === 0 && <EmptyRow columns={6} text={`${year} için matris işi yok.`} />}
            {jobs.data?.jobs.map((job) => (
              <tr key={job.id}>
                <td className="mono">{shortId(job.id)}</td>
                <td>
                  <StatusBadge status={job.status} labels={JOB_STATUS_LABELS} />
                </td>
                <td>
                  <JobProgress job={job} />
                  <div className="muted small">{job.error?.message ?? job.progress.message}</div>
                  {errorCell(job) && <ErrorCellDetails cell={errorCell(job) as MatrixErrorCell} />}
                  <ClampedDetails quality={job.quality} />
                </td>
                <td>{job.config.source === 'imported' ? 'İçe aktarma' : job.provider.toUpperCase()}</td>
                <td>{formatDateTime(job.created_at)}</td>
                <td>
                  <div className="button-row compact">
                    <JobControls
                      status={job.status}
                      stopLabel="Durdur"
                      busy={action.busy === `job-${job.id}`}
                      onAction={(a) => act(`job-${job.id}`, () => api.matrixJobAction(job.id, a))}
                    />
                    {(job.status === 'completed' || job.status === 'active') && (
                      <>
                        {job.id !== activeJobId && (
                          <Button
                            variant="primary"
                            busy={action.busy === `activate-${job.id}`}
                            onClick={async () => {
                              const r = await act(`activate-${job.id}`, () => api.activateMatrixJob(job.id), 'Matris etkinleştirildi.');
                              if (r !== undefined) onActiveChanged();
                            }}
                          >
                            Etkinleştir
                          </Button>
                        )}
                        <Button onClick={() => act(`export-${job.id}`, () => downloadWithClientHeader(api.matrixJobExportPath(job.id), `matris_${job.year}_${shortId(job.id)}.zip`))}>
                          ↓ Dışa aktar
                        </Button>
                      </>
                    )}
                    {!ACTIVE_JOB_STATUSES.has(job.status) && job.id !== activeJobId && (
                      <Button
                        variant="danger"
                        busy={action.busy === `delete-${job.id}`}
                        title="İşin kaydını ve çalışma dosyalarını siler; yayımlanmış matris revizyonu kalır."
                        onClick={() => {
                          if (window.confirm(`${shortId(job.id)} matris işi silinsin mi?`))
                            void act(`delete-${job.id}`, () => deleteMatrixJob(job.id), 'Matris işi silindi.');
                        }}
                      >
                        Sil
                      </Button>
                    )}
                  </div>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <h3>Matris paketi içe aktar</h3>
      <div className="form-row">
        <Field label="Paket (.zip)">
          <FileInput key={pickerKey} accept=".zip,application/zip" file={packageFile} onChange={setPackageFile} />
        </Field>
        <Field label="Aynı matris varsa">
          <select value={policy} onChange={(e) => setPolicy(e.target.value as typeof policy)}>
            <option value="reject">Reddet</option>
            <option value="reuse">Mevcut olanı kullan</option>
            <option value="copy">Yeni kopya oluştur</option>
          </select>
        </Field>
        <Button
          busy={action.busy === 'import'}
          onClick={() => {
            const file = packageFile;
            if (!file) return;
            void act('import', () => api.importMatrixPackage(year, file, policy), 'Matris paketi içe aktarıldı.').then((r) => {
              if (r === undefined) return;
              setPackageFile(undefined);
              setPickerKey((k) => k + 1);  // a new, empty file picker
            });
          }}
        >
          İçe aktar
        </Button>
      </div>
    </Card>
  );
}

export function MatricesPage() {
  const { year } = useYear();
  const probe = useAsync(() => api.matrixJobs(year), [year]);
  // Read again whenever a job is activated, so the card and the job list agree.
  const [activeVersion, setActiveVersion] = useState(0);
  const active = useAsync(() => api.activeMatrix(year), [year, activeVersion]);
  const activeJobId = active.data?.status === 'active' ? (active.data.source_job_id ?? null) : null;
  return (
    <div className="page">
      <PageHeader
        title="Mesafe ve süre matrisleri"
        description="Mağazalar ve ilçeler arasındaki yol mesafeleri ve sürelerinin üç yönde hesaplanması, etkinleştirilmesi ve taşınması."
      />
      {!probe.data && !probe.error ? (
        <Loading />
      ) : isUnavailable(probe.error) ? (
        <UnavailableNotice feature={FEATURE} />
      ) : (
        <>
          <div className="grid-wide">
            <ActiveMatrixCard active={active} />
            <EngineTestCard />
          </div>
          <JobsCard activeJobId={activeJobId} onActiveChanged={() => setActiveVersion((v) => v + 1)} />
        </>
      )}
    </div>
  );
}
