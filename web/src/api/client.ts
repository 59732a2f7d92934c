// The one way the UI talks to the service: typed requests, the local-client
// header on every mutating request, the service's error bodies turned into
// readable Turkish messages (field errors included), the service's technical
// words in the UI's own, and every request's outcome reported to the
// connection state.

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
import { reportAnswer, reportUnreachable, setConnectionProbe } from '../connection';
import { formatNumber } from '../format';
import { PARAMETER_LABELS, labelOf, plainTurkish } from '../labels';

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

export const UNREACHABLE_MESSAGE = 'Hizmete ulaşılamıyor. Yeniden bağlanılmaya çalışılıyor…';

/** The request could not connect: the service is not running or not reachable. */
export class ServiceUnreachableError extends ApiError {
  constructor() {
    super(0, UNREACHABLE_MESSAGE, null);
    this.name = 'ServiceUnreachableError';
  }
}

export function isUnreachable(error: unknown): error is ServiceUnreachableError {
  return error instanceof ServiceUnreachableError;
}

/** Names of request fields, as the forms call them. */
export const FIELD_LABELS: Record<string, string> = {
  ...PARAMETER_LABELS,
  year: 'Yıl',
  name: 'Senaryo adı',
  stage: 'Aşama',
  mode: 'Çalışma türü',
  source_run_id: 'Kaynak çalışma',
  operation_revision_id: 'Operasyon parametreleri',
  block_size: 'Blok kenarı',
  base_url: 'OSRM adresi',
  profile: 'Rota profili',
  timeout_seconds: 'Zaman aşımı (sn)',
  provider: 'Sağlayıcı',
  limit: 'Kayıt sınırı',
  status: 'Durum',
  base_year: 'Karşılaştırma yılı',
  conflict_policy: '“Aynı matris varsa” seçeneği',
  frequency_file: 'Frekans dosyası',
  pallet_file: 'Palet dosyası',
  network_file: 'Ağ çalışma kitabı',
  parameters: 'Parametreler',
};

function fieldLabel(loc: unknown): string {
  if (!Array.isArray(loc)) return '';
  const parts = loc.filter((p, i) => !(i === 0 && (p === 'body' || p === 'query' || p === 'path')));
  const named = parts.filter((p) => typeof p === 'string' && p !== 'parameters');
  const last = named[named.length - 1] ?? (parts.length > 0 ? 'parameters' : undefined);
  if (last === undefined) return '';
  const index = parts.find((p) => typeof p === 'number');
  const label = labelOf(String(last), FIELD_LABELS);
  return typeof index === 'number' ? `${label} (${index + 1}. öğe)` : label;
}

function boundText(msg: string): string {
  const match = /(-?\d+(?:\.\d+)?)(?!.*\d)/.exec(msg);
  return match ? formatNumber(Number(match[1])) : '';
}

// The service's field-error kinds, and its English texts where a kind is absent.
const MESSAGE_KINDS: [RegExp, string][] = [
  [/^Field required/, 'missing'],
  [/^Input should be greater than or equal to/, 'greater_than_equal'],
  [/^Input should be less than or equal to/, 'less_than_equal'],
  [/^Input should be greater than/, 'greater_than'],
  [/^Input should be less than/, 'less_than'],
  [/^Input should be a valid integer, got a number with a fractional part/, 'int_from_float'],
  [/^Input should be a valid integer/, 'int_type'],
  [/^Input should be a valid number/, 'float_type'],
  [/^Input should be a finite number/, 'finite_number'],
  [/^Input should be a valid boolean/, 'bool_type'],
  [/^Input should be a valid string/, 'string_type'],
  [/^Input should be a valid list/, 'list_type'],
  [/^Input should be a valid dictionary/, 'dict_type'],
  [/^Input should be a valid datetime/, 'datetime_parsing'],
  [/^String should have at least/, 'string_too_short'],
  [/^String should have at most/, 'string_too_long'],
  [/^String should match pattern/, 'string_pattern_mismatch'],
  [/^List should have at most/, 'too_long'],
  [/^Input should be /, 'enum'],
  [/^Value error, /, 'value_error'],
];

/** One field error of a 422 answer in Turkish: "Merkez sayısı: en fazla 200 olmalıdır". */
export function fieldErrorText(entry: { type?: unknown; loc?: unknown; msg?: unknown }): string {
  const msg = typeof entry.msg === 'string' ? entry.msg : '';
  const kind =
    (typeof entry.type === 'string' && entry.type) || MESSAGE_KINDS.find(([pattern]) => pattern.test(msg))?.[1] || '';
  const n = boundText(msg);
  let text: string;
  switch (kind) {
    case 'missing':
      text = 'zorunludur; bir değer girin';
      break;
    case 'greater_than_equal':
      text = `en az ${n} olmalıdır`;
      break;
    case 'less_than_equal':
      text = `en fazla ${n} olmalıdır`;
      break;
    case 'greater_than':
      text = `${n} değerinden büyük olmalıdır`;
      break;
    case 'less_than':
      text = `${n} değerinden küçük olmalıdır`;
      break;
    case 'int_from_float':
      text = 'kesirsiz bir tam sayı olmalıdır';
      break;
    case 'int_type':
    case 'int_parsing':
      text = 'bir tam sayı olmalıdır';
      break;
    case 'float_type':
    case 'float_parsing':
      text = 'bir sayı olmalıdır';
      break;
    case 'finite_number':
      text = 'sonlu bir sayı olmalıdır';
      break;
    case 'bool_type':
      text = 'evet ya da hayır olmalıdır';
      break;
    case 'string_type':
      text = 'bir metin olmalıdır';
      break;
    case 'string_too_short':
      text = `en az ${n} karakter olmalıdır`;
      break;
    case 'string_too_long':
      text = `en fazla ${n} karakter olabilir`;
      break;
    case 'string_pattern_mismatch':
      text = 'biçimi geçersiz';
      break;
    case 'too_long':
      text = 'çok fazla öğe içeriyor';
      break;
    case 'list_type':
      text = 'bir liste olmalıdır';
      break;
    case 'dict_type':
    case 'model_type':
      text = 'biçimi geçersiz';
      break;
    case 'datetime_parsing':
    case 'datetime_from_date_parsing':
      text = 'geçerli bir tarih ve saat olmalıdır';
      break;
    case 'enum':
    case 'literal_error':
      text = 'izin verilen değerlerden biri olmalıdır';
      break;
    case 'value_error':
      text = plainTurkish(msg.replace(/^Value error, /, ''));
      break;
    default:
      text = /^[\x20-\x7e]*$/.test(msg) || !msg ? 'geçersiz değer' : plainTurkish(msg);
  }
  const field = fieldLabel(entry.loc);
  return field ? `${field}: ${text}` : text;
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
    if (typeof message === 'string' && message.trim()) return plainTurkish(message);
  }
  if (Array.isArray(detail) && detail.length > 0) {
    return detail.map((item) => fieldErrorText((item ?? {}) as { type?: unknown; loc?: unknown; msg?: unknown })).join('; ');
  }
  if (typeof detail === 'string' && detail.trim() && detail !== 'Not Found') return plainTurkish(detail);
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

// Fields whose texts are messages for the planner (not ids, paths or data).
const MESSAGE_FIELDS = new Set(['message', 'messages', 'errors', 'warnings', 'constraints', 'reason', 'docker_purpose', 'detail', 'label']);

/** The service's messages in the UI's words (`plainTurkish`), everything else untouched. */
export function localizeMessages(value: unknown, inMessage = false): unknown {
  if (typeof value === 'string') return inMessage ? plainTurkish(value) : value;
  if (Array.isArray(value)) return value.map((item) => localizeMessages(item, inMessage));
  if (value && typeof value === 'object') {
    const out: Record<string, unknown> = {};
    for (const [key, item] of Object.entries(value)) {
      const message = MESSAGE_FIELDS.has(key) || (key === 'checks' && Array.isArray(item) && typeof item[0] === 'string');
      out[key] = localizeMessages(item, message);
    }
    return out;
  }
  return value;
}

async function connect(path: string, init: RequestInit): Promise<Response> {
  let response: Response;
  try {
    response = await fetch(path, init);
  } catch {
    reportUnreachable();
    throw new ServiceUnreachableError();
  }
  reportAnswer();
  return response;
}

type Method = 'GET' | 'POST';

async function request<T>(method: Method, path: string, body?: BodyInit, contentType?: string): Promise<T> {
  const headers: Record<string, string> = { Accept: 'application/json' };
  if (method !== 'GET') headers[CLIENT_HEADER] = LOCAL_CLIENT;
  if (contentType) headers['Content-Type'] = contentType;
  const response = await connect(path, { method, headers, body });
  let parsed: unknown;
  try {
    parsed = await readBody(response);
  } catch {
    // The connection broke while the answer was read.
    reportUnreachable();
    throw new ServiceUnreachableError();
  }
  if (!response.ok) {
    if (isMissingRoute(response.status, parsed)) throw new FeatureUnavailableError(path);
    throw new ApiError(response.status, errorMessage(response.status, parsed), parsed);
  }
  return localizeMessages(parsed) as T;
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
  const response = await connect(path, { headers: { [CLIENT_HEADER]: LOCAL_CLIENT } });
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

// While the service is unreachable, its health route tells when it is back.
setConnectionProbe(() => api.health());
