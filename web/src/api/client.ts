// The one way the UI talks to the service: typed requests, the local-client
// header on every mutating request, and the service's error bodies turned
// into readable Turkish messages.

import type {
  ActiveData,
  ActiveMatrix,
  ActiveNetwork,
  FleetConfig,
  FleetSourceItem,
  HealthResponse,
  ImportBatch,
  MatrixJob,
  MatrixJobsResponse,
  MatrixPreview,
  MatrixProviderInfo,
  NetworkImportBatch,
  OsrmBuildJob,
  OsrmLogs,
  OsrmRuntimeStatus,
  ProviderTestResponse,
  RunPublic,
  RunsResponse,
  RunStatus,
  ScenarioPreview,
  ScenarioRequest,
  Stage2ContextResponse,
  Stage2SourcesResponse,
  YearReadiness,
  YearsResponse,
} from './types';

export const CLIENT_HEADER = 'X-Velotrasan-Client';
export const LOCAL_CLIENT = 'local-ui';

/** A refusal or failure of the service, with a message fit to show. */
export class ApiError extends Error {
  readonly status: number;
  readonly detail: unknown;
  constructor(status: number, message: string, detail: unknown) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.detail = detail;
  }
}

/** The service has no such route: the feature is not part of this version yet. */
export class FeatureUnavailableError extends ApiError {
  constructor(path: string) {
    super(404, `Bu özellik henüz kullanılamıyor (${path}).`, 'Not Found');
    this.name = 'FeatureUnavailableError';
  }
}

export function isUnavailable(error: unknown): error is FeatureUnavailableError {
  return error instanceof FeatureUnavailableError;
}

function fieldLabel(loc: unknown): string {
  if (!Array.isArray(loc)) return '';
  const parts = loc.filter((p, i) => !(i === 0 && (p === 'body' || p === 'query' || p === 'path')));
  return parts.map(String).join('.');
}

/**
 * Turns an error body into one message. Refusals carry
 * {"detail": {"message": …}}; record validation failures carry a list of
 * failing fields; a route the service does not have answers {"detail": "Not Found"}.
 */
export function errorMessage(status: number, body: unknown): string {
  const detail = body && typeof body === 'object' && 'detail' in body ? (body as { detail: unknown }).detail : undefined;
  if (detail && typeof detail === 'object' && !Array.isArray(detail)) {
    const message = (detail as { message?: unknown }).message;
    if (typeof message === 'string' && message.trim()) return message;
  }
  if (Array.isArray(detail) && detail.length > 0) {
    return detail
      .map((item) => {
        const entry = item as { loc?: unknown; msg?: unknown };
        const field = fieldLabel(entry.loc);
        const msg = typeof entry.msg === 'string' ? entry.msg.replace(/^Value error, /, '') : 'geçersiz değer';
        return field ? `${field}: ${msg}` : msg;
      })
      .join('; ');
  }
  if (typeof detail === 'string' && detail.trim() && detail !== 'Not Found') return detail;
  if (status === 404) return 'Kayıt bulunamadı.';
  if (status === 413) return 'Gönderilen dosya boyut sınırını aşıyor.';
  if (status >= 500) return `Servis isteği tamamlayamadı (HTTP ${status}).`;
  return `İstek reddedildi (HTTP ${status}).`;
}

/** A 404 of the framework itself, not a refusal of a route: the route does not exist. */
export function isMissingRoute(status: number, body: unknown): boolean {
  if (status !== 404) return false;
  if (body === null || body === undefined) return true;
  if (typeof body !== 'object') return true;
  const detail = (body as { detail?: unknown }).detail;
  return detail === undefined || detail === 'Not Found';
}

async function readBody(response: Response): Promise<unknown> {
  const text = await response.text();
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

type Method = 'GET' | 'POST';

async function request<T>(method: Method, path: string, body?: BodyInit, contentType?: string): Promise<T> {
  const headers: Record<string, string> = { Accept: 'application/json' };
  if (method !== 'GET') headers[CLIENT_HEADER] = LOCAL_CLIENT;
  if (contentType) headers['Content-Type'] = contentType;
  let response: Response;
  try {
    response = await fetch(path, { method, headers, body });
  } catch {
    throw new ApiError(0, 'Servise ulaşılamadı. Velotrasan servisinin çalıştığını kontrol edin.', null);
  }
  const parsed = await readBody(response);
  if (!response.ok) {
    if (isMissingRoute(response.status, parsed)) throw new FeatureUnavailableError(path);
    throw new ApiError(response.status, errorMessage(response.status, parsed), parsed);
  }
  return parsed as T;
}

const get = <T>(path: string) => request<T>('GET', path);
const postJson = <T>(path: string, body?: unknown) =>
  body === undefined ? request<T>('POST', path) : request<T>('POST', path, JSON.stringify(body), 'application/json');
const postForm = <T>(path: string, form: FormData) => request<T>('POST', path, form);

function query(params: Record<string, string | number | undefined | null>): string {
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value !== undefined && value !== null && value !== '') search.set(key, String(value));
  }
  const text = search.toString();
  return text ? `?${text}` : '';
}

const seg = encodeURIComponent;

/** Link of a run's artifact (a plain GET, downloadable by the browser). */
export function artifactUrl(runId: string, artifactId: string): string {
  return `/api/runs/${seg(runId)}/artifacts/${seg(artifactId)}`;
}

export function demandTemplateUrl(year: number, kind: 'frequency' | 'pallet'): string {
  return `/api/data/templates/${year}/${kind}`;
}

export function networkTemplateUrl(year: number, baseYear?: number | null): string {
  return `/api/network/templates/${year}${query({ base_year: baseYear ?? undefined })}`;
}

/**
 * Downloads a file from a route that needs the local-client header (a plain
 * link cannot send it) and hands it to the browser under its offered name.
 */
export async function downloadWithClientHeader(path: string, fallbackName: string): Promise<void> {
  const response = await fetch(path, { headers: { [CLIENT_HEADER]: LOCAL_CLIENT } });
  if (!response.ok) {
    const parsed = await readBody(response);
    if (isMissingRoute(response.status, parsed)) throw new FeatureUnavailableError(path);
    throw new ApiError(response.status, errorMessage(response.status, parsed), parsed);
  }
  const blob = await response.blob();
  const disposition = response.headers.get('Content-Disposition') ?? '';
  const name = /filename="([^"]+)"/.exec(disposition)?.[1] ?? fallbackName;
  saveBlob(blob, name);
}

export function saveBlob(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 30_000);
}

export const api = {
  health: () => get<HealthResponse>('/api/health'),
  years: () => get<YearsResponse>('/api/data/years'),
  readiness: (year: number) => get<YearReadiness>(`/api/data/readiness/${year}`),

  previewScenario: (scenario: ScenarioRequest) => postJson<ScenarioPreview>('/api/scenarios/preview', scenario),
  submitRun: (scenario: ScenarioRequest) => postJson<RunPublic>('/api/runs', scenario),
  runs: (params: { limit?: number; status?: RunStatus } = {}) =>
    get<RunsResponse>(`/api/runs${query({ limit: params.limit ?? 200, status: params.status })}`),
  run: (id: string) => get<RunPublic>(`/api/runs/${seg(id)}`),
  cancelRun: (id: string) => postJson<RunPublic>(`/api/runs/${seg(id)}/cancel`),
  stage2Sources: (year: number) => get<Stage2SourcesResponse>(`/api/stage2/sources${query({ year })}`),
  stage2Context: (runId: string) => get<Stage2ContextResponse>(`/api/runs/${seg(runId)}/stage2-context`),

  uploadDemand: (year: number, frequency: File, pallet: File) => {
    const form = new FormData();
    form.set('year', String(year));
    form.set('frequency_file', frequency, frequency.name);
    form.set('pallet_file', pallet, pallet.name);
    return postForm<ImportBatch>('/api/data/imports', form);
  },
  demandImport: (id: string) => get<ImportBatch>(`/api/data/imports/${seg(id)}`),
  activateDemand: (id: string) => postJson<ActiveData>(`/api/data/imports/${seg(id)}/activate`),
  discardDemand: (id: string) => postJson<ImportBatch>(`/api/data/imports/${seg(id)}/discard`),
  activeDemand: (year: number) => get<ActiveData>(`/api/data/active/${year}`),

  uploadNetwork: (year: number, file: File, baseYear?: number | null) => {
    const form = new FormData();
    form.set('year', String(year));
    if (baseYear) form.set('base_year', String(baseYear));
    form.set('network_file', file, file.name);
    return postForm<NetworkImportBatch>('/api/network/imports', form);
  },
  networkImport: (id: string) => get<NetworkImportBatch>(`/api/network/imports/${seg(id)}`),
  activateNetwork: (id: string) => postJson<ActiveNetwork>(`/api/network/imports/${seg(id)}/activate`),
  discardNetwork: (id: string) => postJson<NetworkImportBatch>(`/api/network/imports/${seg(id)}/discard`),
  activeNetwork: (year: number) => get<ActiveNetwork>(`/api/network/active/${year}`),

  matrixProviders: () => get<{ providers: MatrixProviderInfo[] }>('/api/matrices/providers'),
  testMatrixProvider: (providerId: string, baseUrl?: string) =>
    postJson<ProviderTestResponse>(
      `/api/matrices/providers/${seg(providerId)}/test`,
      baseUrl ? { base_url: baseUrl } : {},
    ),
  matrixPreview: (year: number, blockSize?: number) =>
    get<MatrixPreview>(`/api/matrices/preview/${year}${query({ block_size: blockSize })}`),
  matrixJobs: (year?: number) => get<MatrixJobsResponse>(`/api/matrices/jobs${query({ year })}`),
  matrixJob: (id: string) => get<MatrixJob>(`/api/matrices/jobs/${seg(id)}`),
  submitMatrixJob: (year: number, blockSize?: number) =>
    postJson<MatrixJob>('/api/matrices/jobs', { year, provider: 'osrm', block_size: blockSize ?? 40 }),
  matrixJobAction: (id: string, action: 'cancel' | 'resume' | 'retry') =>
    postJson<MatrixJob>(`/api/matrices/jobs/${seg(id)}/${action}`),
  activateMatrixJob: (id: string) => postJson<ActiveMatrix>(`/api/matrices/jobs/${seg(id)}/activate`),
  activeMatrix: (year: number) => get<ActiveMatrix>(`/api/matrices/active/${year}`),
  importMatrixPackage: (year: number, file: File, conflictPolicy: 'reject' | 'reuse' | 'copy') =>
    request<MatrixJob>(
      'POST',
      `/api/matrices/imports${query({ year, conflict_policy: conflictPolicy })}`,
      file,
      'application/zip',
    ),
  matrixJobExportPath: (id: string) => `/api/matrices/jobs/${seg(id)}/export`,
  activeMatrixExportPath: (year: number) => `/api/matrices/active/${year}/export`,

  osrmStatus: () => get<OsrmRuntimeStatus>('/api/osrm/status'),
  osrmAction: (action: 'docker/start' | 'start' | 'stop' | 'restart') =>
    postJson<OsrmRuntimeStatus>(`/api/osrm/${action}`),
  osrmLogs: (limit = 200) => get<OsrmLogs>(`/api/osrm/logs${query({ limit })}`),
  osrmOpenFolder: (key: string) =>
    postJson<{ key: string; opened: boolean; message: string }>(`/api/osrm/folders/${seg(key)}/open`),
  osrmBuilds: () => get<{ jobs: OsrmBuildJob[]; message: string }>('/api/osrm/builds'),
  submitOsrmBuild: () => postJson<OsrmBuildJob>('/api/osrm/builds'),
  osrmBuildAction: (id: string, action: 'cancel' | 'resume' | 'retry') =>
    postJson<OsrmBuildJob>(`/api/osrm/builds/${seg(id)}/${action}`),
  osrmBuildLogs: (id: string, limit = 200) => get<OsrmLogs>(`/api/osrm/builds/${seg(id)}/logs${query({ limit })}`),

  fleetConfig: () => get<FleetConfig>('/api/fleet/config'),
  fleetSources: (year: number) =>
    get<{ sources: FleetSourceItem[]; message: string }>(`/api/fleet/sources${query({ year })}`),
};
