// Turkish number, date and status texts.

const LOCALE = 'tr-TR';
const TIME_ZONE = 'Europe/Istanbul';

const integerFormat = new Intl.NumberFormat(LOCALE, { maximumFractionDigits: 0 });
const decimalFormat = new Intl.NumberFormat(LOCALE, { maximumFractionDigits: 2 });
const dateTimeFormat = new Intl.DateTimeFormat(LOCALE, {
  day: '2-digit',
  month: '2-digit',
  year: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  timeZone: TIME_ZONE,
});
const timeFormat = new Intl.DateTimeFormat(LOCALE, {
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  timeZone: TIME_ZONE,
});

export function formatInteger(value: number | null | undefined): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return '–';
  return integerFormat.format(value);
}

export function formatNumber(value: number | null | undefined, fractionDigits?: number): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return '–';
  if (fractionDigits === undefined) return decimalFormat.format(value);
  return new Intl.NumberFormat(LOCALE, {
    minimumFractionDigits: fractionDigits,
    maximumFractionDigits: fractionDigits,
  }).format(value);
}

/** A signed change: "+1.234", "−56", "0". */
export function formatDelta(value: number): string {
  if (value > 0) return `+${integerFormat.format(value)}`;
  if (value < 0) return `−${integerFormat.format(-value)}`;
  return '0';
}

export function formatPercent(value: number): string {
  return `%${integerFormat.format(Math.round(value))}`;
}

export function formatDateTime(value: string | null | undefined): string {
  if (!value) return '–';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return value;
  return dateTimeFormat.format(date);
}

export function formatTime(value: string | null | undefined): string {
  if (!value) return '–';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return value;
  return timeFormat.format(date);
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(value: number | null | undefined): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return '–';
  let size = value;
  let unit = 0;
  while (size >= 1024 && unit < UNITS.length - 1) {
    size /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? integerFormat.format(size) : formatNumber(size, 1)} ${UNITS[unit]}`;
}

/** A duration in seconds as "1 sa 5 dk", "4 dk 10 sn" or "12 sn". */
export function formatDuration(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds < 0) return '–';
  const total = Math.round(seconds);
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const secs = total % 60;
  if (hours > 0) return `${hours} sa ${minutes} dk`;
  if (minutes > 0) return `${minutes} dk ${secs} sn`;
  return `${secs} sn`;
}

/** Elapsed seconds between two timestamps (the second defaults to now). */
export function elapsedSeconds(start: string | null | undefined, end?: string | null): number | null {
  if (!start) return null;
  const from = new Date(start).getTime();
  const to = end ? new Date(end).getTime() : Date.now();
  if (Number.isNaN(from) || Number.isNaN(to)) return null;
  return Math.max(0, (to - from) / 1000);
}

export function shortId(id: string | null | undefined): string {
  return id ? id.slice(0, 8).toUpperCase() : '–';
}

export const RUN_STATUS_LABELS: Record<string, string> = {
  queued: 'Sırada',
  running: 'Çalışıyor',
  cancelling: 'İptal ediliyor',
  cancelled: 'İptal edildi',
  succeeded: 'Başarılı',
  failed: 'Başarısız',
};

export const JOB_STATUS_LABELS: Record<string, string> = {
  ...RUN_STATUS_LABELS,
  paused: 'Duraklatıldı',
  completed: 'Tamamlandı',
  active: 'Etkin',
};

export const IMPORT_STATUS_LABELS: Record<string, string> = {
  valid: 'Geçerli',
  invalid: 'Hatalı',
  activated: 'Etkinleştirildi',
  discarded: 'Vazgeçildi',
};

export const CHECK_STATUS_LABELS: Record<string, string> = {
  ok: 'Tamam',
  warning: 'Uyarı',
  error: 'Hata',
};

export const READINESS_LABELS: Record<string, string> = {
  ready: 'Hazır',
  warning: 'Uyarılarla kullanılabilir',
  not_ready: 'Hazır değil',
};

export const STAGE_LABELS: Record<string, string> = {
  stage1: 'Stage 1 · Merkez seçimi',
  stage2: 'Stage 2 · Rota',
  fleet: 'Filo planlama',
};

export const MODE_LABELS: Record<string, string> = {
  depot_selection: 'Aktarma merkezi seçimi',
  all_depots_summary: 'Tüm merkezler · kapasite özeti',
  all_depots_actual: 'Tüm merkezler · gerçek rota',
  single_depot: 'Tek merkez · gerçek rota',
  fleet_schedule: 'Filo çizelgesi',
};

export const REPORT_STATUS_LABELS: Record<string, string> = {
  pending: 'Bekliyor',
  generating: 'Hazırlanıyor',
  ready: 'Hazır',
  failed: 'Hazırlanamadı',
  skipped: 'Atlandı',
};

export const ARTIFACT_KIND_LABELS: Record<string, string> = {
  selected_depots: 'Seçilen merkezler',
  store_assignment: 'Mağaza atamaları',
  stage1_kpi: 'Stage 1 KPI',
  stage2_routes: 'Rotalar',
  stage2_route_summary: 'Rota özeti',
  stage2_vehicle_summary: 'Araç özeti',
  fleet_schedule: 'Filo çizelgesi',
  fleet_summary: 'Filo özeti',
  management_report: 'Yönetim raporu',
};

export const LOG_LEVEL_LABELS: Record<string, string> = {
  info: 'Bilgi',
  warning: 'Uyarı',
  error: 'Hata',
};

export const TERMINAL_RUN_STATUSES = new Set(['cancelled', 'succeeded', 'failed']);

export function isRunActive(status: string): boolean {
  return !TERMINAL_RUN_STATUSES.has(status);
}

export const PHASE_LABELS: Record<string, string> = {
  queued: 'Sırada',
  starting: 'Başlıyor',
  running: 'Çalışıyor',
  preparing: 'Girdiler hazırlanıyor',
  inputs_ready: 'Girdiler hazır',
  optimizing: 'Optimizasyon',
  routing: 'Rota hesabı',
  collecting: 'Çıktılar denetleniyor',
  finalizing: 'Sonuç kaydediliyor',
  completed: 'Tamamlandı',
  cancelling: 'İptal ediliyor',
  cancelled: 'İptal edildi',
  failed: 'Başarısız',
  interrupted: 'Yarıda kaldı',
};

/** The parameters that matter for a stage, in the order they are shown. */
export const STAGE_PARAMETERS: Record<string, string[]> = {
  stage1: ['depot_count', 'pallet_weight', 'frequency_weight', 'swap_passes'],
  stage2: ['month', 'depot_id', 'vehicle_capacity', 'time_limit_seconds', 'batch_size', 'fixed_vehicle_cost'],
  fleet: [],
};

/** Metrics that are labels rather than quantities: shown as written. */
export const PLAIN_METRICS = new Set(['year', 'month']);

export const METRIC_LABELS: Record<string, string> = {
  year: 'Yıl',
  selected_depot_count: 'Seçilen merkez sayısı',
  pallet_weight: 'Palet ağırlığı',
  frequency_weight: 'Frekans ağırlığı',
  objective: 'Amaç değeri (ağırlıklı km)',
  store_count: 'Mağaza sayısı',
  month: 'Ay',
  depot_count: 'Merkez sayısı',
  route_count: 'Rota sayısı',
  vehicle_count: 'Araç sayısı',
  total_distance_km: 'Toplam mesafe (km)',
  total_pallet: 'Toplam palet',
};

export const PARAMETER_LABELS: Record<string, string> = {
  depot_count: 'Merkez sayısı',
  pallet_weight: 'Palet ağırlığı',
  frequency_weight: 'Frekans ağırlığı',
  swap_passes: 'İyileştirme turu',
  vehicle_capacity: 'Araç kapasitesi (palet)',
  time_limit_seconds: 'Süre sınırı (sn)',
  batch_size: 'Grup büyüklüğü',
  fixed_vehicle_cost: 'Sabit araç maliyeti',
  month: 'Ay',
  depot_id: 'Merkez',
};
