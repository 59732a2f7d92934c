import { useEffect, useRef, useState } from 'react';
import { api, isUnavailable } from '../api/client';
import type { OsrmBuildJob, OsrmComponentStatus, OsrmRuntimeStatus } from '../api/types';
import {
  Badge,
  Button,
  Card,
  EmptyRow,
  ErrorNotice,
  LiveNote,
  Loading,
  Notice,
  PageHeader,
  ProgressBar,
  ShortId,
  StatusBadge,
  UnavailablePage,
} from '../components/ui';
import { JOB_STATUS_LABELS, formatBytes, formatDateTime } from '../format';
import { useAction, useAsync } from '../hooks';
import { ACTIVE_JOB_STATUSES, JobControls } from '../components/jobs';
import { UnmanagedEngineText, isUnmanagedEngine } from '../components/engine';

const TITLE = 'Yerel rota motoru';
const DESCRIPTION =
  'Matris hesabı için bu bilgisayarda çalışan OSRM rota servisi: Docker, yol verisi hazırlığı ve servis.';
const FEATURE = 'Yerel rota motoru (OSRM) yönetimi';
const STEP_LABELS: Record<string, string> = { complete: 'Tamam', current: 'Sırada bu adım', pending: 'Bekliyor', blocked: 'Engelli' };
const LOCATION_LABELS: Record<string, string> = { missing: 'Yok', empty: 'Boş', ready: 'Hazır', working: 'Kullanımda' };

function componentTone(c: { available?: boolean; running?: boolean | null }) {
  if (c.running === false) return 'warning' as const;
  return c.available ? ('ok' as const) : ('error' as const);
}

function ComponentRow({ name, status }: { name: string; status: OsrmComponentStatus }) {
  return (
    <tr>
      <td>
        <strong>{name}</strong>
      </td>
      <td>
        <Badge tone={componentTone(status)}>{status.available ? (status.running === false ? 'Kapalı' : 'Hazır') : 'Yok'}</Badge>
      </td>
      <td className="break">
        {status.message}
        {status.version && <span className="muted"> · sürüm {status.version}</span>}
      </td>
    </tr>
  );
}

function StatusCard({ status }: { status: OsrmRuntimeStatus }) {
  const rows: [string, boolean, string][] = [
    ['Motor imajı', status.image.available_locally, status.image.configured_reference],
    ['Yol verisi', Boolean(status.dataset.production_ready ?? status.dataset.ready), String(status.dataset.message ?? '')],
    ['Motor kapsayıcısı', status.container.running, status.container.message ?? status.container.name],
    ['Rota servisi', status.service.healthy, status.service.message ?? ''],
  ];
  return (
    <div className="table-wrap">
      <table className="table">
        <thead>
          <tr>
            <th style={{ width: '22%' }}>Bileşen</th>
            <th style={{ width: '12%' }}>Durum</th>
            <th>Açıklama</th>
          </tr>
        </thead>
        <tbody>
          <ComponentRow name="Docker aracı" status={status.docker_cli} />
          <ComponentRow name="Docker servisi" status={status.docker_daemon} />
          <ComponentRow name="Docker Desktop" status={status.docker_desktop} />
          {rows.map(([name, ok, message]) => (
            <tr key={name}>
              <td>
                <strong>{name}</strong>
              </td>
              <td>{ok ? <Badge tone="ok">Hazır</Badge> : <Badge tone="warning">Hazır değil</Badge>}</td>
              <td className="break">{message}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function BuildLogs({ build }: { build: OsrmBuildJob }) {
  const logs = useAsync(() => api.osrmBuildLogs(build.id), [build.id], ACTIVE_JOB_STATUSES.has(build.status) ? 3000 : null);
  return (
    <div>
      <p className="muted small">{logs.data?.message}</p>
      <pre className="log-box">{logs.data?.lines.join('\n') || 'Log satırı yok.'}</pre>
    </div>
  );
}

export function RoutingEnginePage() {
  const builds = useAsync(() => api.osrmBuilds(), [], (data) => (data?.jobs.some((j) => ACTIVE_JOB_STATUSES.has(j.status)) ? 3000 : null));
  const buildRunning = builds.data?.jobs.some((j) => ACTIVE_JOB_STATUSES.has(j.status)) ?? false;
  const status = useAsync(() => api.osrmStatus(), [], buildRunning ? 5000 : null);
  const action = useAction();
  const [notice, setNotice] = useState<string | null>(null);
  const [openBuild, setOpenBuild] = useState<string | null>(null);
  const engineLogs = useAsync(() => api.osrmLogs(100), []);

  // A build that ends changes the engine's data and state: read both again.
  const wasBuilding = useRef(buildRunning);
  useEffect(() => {
    if (wasBuilding.current && !buildRunning) {
      status.reload();
      engineLogs.reload();
    }
    wasBuilding.current = buildRunning;
  }, [buildRunning, status, engineLogs]);

  const act = async (name: string, fn: () => Promise<unknown>, message?: string) => {
    setNotice(null);
    const result = await action.run(name, fn);
    // Whether it succeeded or not, an engine action may have changed the status and the log.
    if (result && typeof result === 'object' && 'ready' in result) status.setData(result as OsrmRuntimeStatus);
    else status.reload();
    engineLogs.reload();
    builds.reload();
    if (result !== undefined) {
      if (result && typeof result === 'object' && 'message' in result && typeof result.message === 'string' && !message)
        setNotice(result.message);
      if (message) setNotice(message);
    }
  };

  if (isUnavailable(status.error)) return <UnavailablePage title={TITLE} description={DESCRIPTION} feature={FEATURE} />;

  const s = status.data;
  return (
    <div className="page">
      <PageHeader
        title={TITLE}
        description={DESCRIPTION}
        actions={
          <>
            <Button onClick={() => act('docker', () => api.osrmAction('docker/start'))} busy={action.busy === 'docker'}>
              Docker'ı başlat
            </Button>
            <Button variant="primary" onClick={() => act('start', () => api.osrmAction('start'))} busy={action.busy === 'start'}>
              Başlat
            </Button>
            <Button onClick={() => act('restart', () => api.osrmAction('restart'))} busy={action.busy === 'restart'}>
              Yeniden başlat
            </Button>
            <Button variant="danger" onClick={() => act('stop', () => api.osrmAction('stop'))} busy={action.busy === 'stop'}>
              Durdur
            </Button>
          </>
        }
      />
      <ErrorNotice error={action.error} feature={FEATURE} />
      {notice && <Notice tone="ok">{notice}</Notice>}
      <ErrorNotice error={status.error} feature={FEATURE} />
      {!s && !status.error && <Loading />}
      {s && (
        <>
          <Notice tone={s.ready ? 'ok' : 'warning'} title={s.ready ? 'Rota motoru hazır' : 'Rota motoru hazır değil'} testId="engine-ready">
            {s.messages.join(' ') || s.base_url} <span className="muted">· denetim {formatDateTime(s.checked_at)}</span>
          </Notice>
          {isUnmanagedEngine(s) && (
            <Notice tone="warning" title="Matris işleri yönetilen motoru gerektirir" testId="unmanaged-engine">
              <UnmanagedEngineText />
            </Notice>
          )}
          {s.workspace && (
            <Card title="Hazırlık adımları">
              <ol className="steps">
                {s.workspace.workflow.map((step) => (
                  <li key={step.id} className={`step step-${step.state}`}>
                    <div className="step-head">
                      <strong>{step.label}</strong> <StatusBadge status={step.state} labels={STEP_LABELS} />
                    </div>
                    <div className="muted small">{step.detail}</div>
                  </li>
                ))}
              </ol>
              <p className="muted small">{s.workspace.docker_purpose}</p>
            </Card>
          )}
          <div className="grid-2">
            <Card title="Bileşenler">
              <StatusCard status={s} />
            </Card>
            {s.workspace && (
              <Card title="Klasörler" subtitle={s.workspace.storage.message}>
                <div className="table-wrap">
                  <table className="table table-compact">
                    <thead>
                      <tr>
                        <th>Konum</th>
                        <th>Durum</th>
                        <th className="num">Boyut</th>
                        <th />
                      </tr>
                    </thead>
                    <tbody>
                      {s.workspace.locations.map((loc) => (
                        <tr key={loc.key}>
                          <td>
                            <strong>{loc.label}</strong>
                            <div className="muted small break">{loc.display_path}</div>
                          </td>
                          <td>
                            <Badge tone={loc.status === 'ready' ? 'ok' : loc.status === 'missing' ? 'error' : loc.status === 'working' ? 'running' : 'neutral'}>
                              {LOCATION_LABELS[loc.status] ?? loc.status}
                            </Badge>
                          </td>
                          <td className="num">{formatBytes(loc.size_bytes)}</td>
                          <td>
                            {loc.openable && (
                              <Button variant="ghost" onClick={() => act(`open-${loc.key}`, () => api.osrmOpenFolder(loc.key))}>
                                Aç
                              </Button>
                            )}
                          </td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                </div>
              </Card>
            )}
          </div>
        </>
      )}
      <Card
        title="Yol verisi hazırlığı"
        subtitle={
          <>
            PBF kaynağından OSRM yol verisi üretilir; iş arka planda çalışır.{' '}
            <LiveNote live={buildRunning} stale={builds.stale} text="Liste kendiliğinden güncellenir." />
          </>
        }
        actions={
          <Button variant="primary" onClick={() => act('build', () => api.submitOsrmBuild(), 'Hazırlık işi sıraya alındı.')} busy={action.busy === 'build'} disabled={buildRunning}>
            Veri hazırlığını başlat
          </Button>
        }
      >
        <ErrorNotice error={builds.error} feature={FEATURE} />
        <div className="table-wrap">
          <table className="table">
            <thead>
              <tr>
                <th style={{ width: '13%' }}>İş</th>
                <th style={{ width: '12%' }}>Durum</th>
                <th>İlerleme</th>
                <th style={{ width: '12%' }} className="num">
                  PBF
                </th>
                <th style={{ width: '14%' }}>Başlangıç</th>
                <th style={{ width: '22%' }}>İşlemler</th>
              </tr>
            </thead>
            <tbody>
              {builds.data && builds.data.jobs.length === 0 && <EmptyRow columns={6} text="Henüz hazırlık işi yok." />}
              {builds.data?.jobs.map((b) => (
                <tr key={b.id}>
                  <td>
                    <ShortId id={b.id} />
                  </td>
                  <td>
                    <StatusBadge status={b.status} labels={JOB_STATUS_LABELS} />
                  </td>
                  <td>
                    <ProgressBar percent={b.progress.percent} label={b.error?.message ?? b.progress.message} />
                  </td>
                  <td className="num">{formatBytes(b.source_pbf_size_bytes)}</td>
                  <td>{formatDateTime(b.started_at ?? b.created_at)}</td>
                  <td>
                    <div className="button-row compact">
                      <JobControls
                        status={b.status}
                        stopLabel="İptal"
                        busy={action.busy === `build-${b.id}`}
                        onAction={(a) => act(`build-${b.id}`, () => api.osrmBuildAction(b.id, a))}
                      />
                      <Button variant="ghost" onClick={() => setOpenBuild(openBuild === b.id ? null : b.id)}>
                        {openBuild === b.id ? 'Logu gizle' : 'Log'}
                      </Button>
                    </div>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
        {openBuild && builds.data?.jobs.find((b) => b.id === openBuild) && (
          <BuildLogs build={builds.data.jobs.find((b) => b.id === openBuild)!} />
        )}
      </Card>
      <Card title="Rota servisi logu" actions={<Button variant="ghost" onClick={engineLogs.reload}>Yenile</Button>}>
        {engineLogs.data && (
          <>
            <p className="muted small">
              {engineLogs.data.message}
            </p>
            <pre className="log-box">{engineLogs.data.lines.join('\n') || 'Log satırı yok.'}</pre>
          </>
        )}
      </Card>
    </div>
  );
}
