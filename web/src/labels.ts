// Every Turkish label the UI shows for a machine value: statuses, metric and
// parameter keys, file and error kinds, and the service's technical words.
// A value without an entry is never shown raw: `labelOf` makes it readable.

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
  source_run_id: 'Kaynak çalışma',
  mode: 'Çalışma türü',
  solved_depot_count: 'Çözülen merkez sayısı',
  failed_depot_count: 'Çözülemeyen merkez sayısı',
  total_visits: 'Toplam ziyaret',
  required_vehicles_lower_bound: 'Gereken araç sayısı (alt sınır)',
  batch_count: 'Grup sayısı',
  swap_passes: 'İyileştirme turu',
  network_revision_id: 'Ağ revizyonu',
  network_hash: 'Ağ özeti',
  matrix_revision_id: 'Matris revizyonu',
  matrix_hash: 'Matris özeti',
  matrix_manifest_sha256: 'Matris içerik listesi özeti',
  matrix_provider: 'Matris sağlayıcısı',
  store_order_hash: 'Mağaza sırası özeti',
  district_order_hash: 'İlçe sırası özeti',
  coordinate_hash: 'Koordinat özeti',
  demand_revision_id: 'Talep revizyonu',
  demand_hash: 'Talep özeti',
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


/** Input files and file keys of the catalogs. */
export const FILE_KIND_LABELS: Record<string, string> = {
  frequency: 'Teslimat frekansı',
  pallet: 'Palet talebi',
  store_master: 'Mağaza ana verisi',
  district_master: 'İlçe ana verisi',
  store_list: 'Mağaza listesi',
  district_list: 'İlçe listesi',
  network: 'Ağ çalışma kitabı',
  network_file: 'Ağ çalışma kitabı',
  store: 'Mağaza',
  district: 'İlçe',
  ss_distance: 'Mağaza → mağaza mesafe',
  ss_duration: 'Mağaza → mağaza süre',
  ds_distance: 'İlçe → mağaza mesafe',
  ds_duration: 'İlçe → mağaza süre',
  sd_distance: 'Mağaza → ilçe mesafe',
  sd_duration: 'Mağaza → ilçe süre',
  store_ids: 'Mağaza kimlikleri',
  district_ids: 'İlçe kimlikleri',
};

/** Fields of the records a finding shows as examples. */
export const EXAMPLE_KEY_LABELS: Record<string, string> = {
  store_id: 'Mağaza',
  district_id: 'İlçe',
  month: 'Ay',
  frequency: 'Teslimat',
  pallet: 'Palet',
  row: 'Satır',
  column: 'Sütun',
  sheet: 'Sayfa',
  value: 'Değer',
  before: 'Önce',
  after: 'Sonra',
  delta: 'Fark',
  count: 'Adet',
  kind: 'Veri',
};

/** Error kinds a failed run or job records. */
export const ERROR_KIND_LABELS: Record<string, string> = {
  InterruptedRun: 'Yarıda kalan çalışma',
  RunCancelled: 'İptal edildi',
  Stage1Error: 'Stage 1 hatası',
  Stage1ReportError: 'Stage 1 rapor hatası',
  Stage2SourceError: 'Stage 2 kaynak hatası',
  Stage2ValidationError: 'Stage 2 girdi hatası',
  Stage2EngineUnavailable: 'Stage 2 rota motoru kullanılamıyor',
  StageRunnerUnavailable: 'Çalıştırıcı kullanılamıyor',
  SnapshotManifestError: 'Mühürlü girdi hatası',
  EngineCallError: 'Hesaplama motoru hatası',
  EngineLoadError: 'Hesaplama motoru yüklenemedi',
  EngineHostError: 'Hesaplama motoru hatası',
  ProcessError: 'Süreç hatası',
  ProcessTimeout: 'Süre aşımı',
  DataCatalogError: 'Veri kataloğu hatası',
  DataConflict: 'Veri çakışması',
  ConflictError: 'Çakışma',
  ValueError: 'Geçersiz değer',
  ValidationError: 'Geçersiz değer',
  IoError: 'Dosya hatası',
  XlsxError: 'Çalışma kitabı hatası',
  ZipError: 'Paket hatası',
  NpyFormatError: 'Matris dosyası hatası',
  CsvFormatError: 'CSV dosyası hatası',
  MatrixProviderError: 'Rota motoru hatası',
  MatrixImportError: 'Matris paketi hatası',
  OsrmRuntimeError: 'Rota motoru hatası',
  OsrmCancelled: 'İptal edildi',
  OsrmConflict: 'Rota motoru çakışması',
  RegistryClosed: 'Servis kapanıyordu',
  UnknownError: 'Bilinmeyen hata',
};

/** Values the engines write in capitals or as machine words. */
export const VALUE_LABELS: Record<string, string> = {
  SOLVED: 'Çözüldü',
  NO_DEMAND: 'Talep yok',
  FAILED: 'Çözülemedi',
  TIMEOUT: 'Süre doldu',
  HARD: 'Kesin',
  SOFT: 'Esnek',
  osrm: 'OSRM',
  imported: 'İçe aktarma',
  legacy: 'Eski düzen (proje Data klasörü)',
  managed: 'Yönetilen',
  active: 'Etkin',
  missing: 'Yok',
  stale: 'Eski',
  ...MODE_LABELS,
  ...STAGE_LABELS,
};

/** A key without a label: its words spaced out, never the key with its underscores. */
function spaced(key: string): string {
  const text = key.replace(/[_-]+/g, ' ').trim();
  return text.charAt(0).toLocaleUpperCase('tr-TR') + text.slice(1);
}

/** The label of a key from one of the tables, else the key's words spaced out. */
export function labelOf(key: string, ...tables: Record<string, string>[]): string {
  for (const table of tables) {
    const label = table[key];
    if (label !== undefined) return label;
  }
  return spaced(key);
}

export function metricLabel(key: string): string {
  return labelOf(key, METRIC_LABELS, PARAMETER_LABELS);
}

export function errorKindLabel(kind: string): string {
  return labelOf(kind, ERROR_KIND_LABELS);
}

export function fileKindLabel(kind: string): string {
  return labelOf(kind, FILE_KIND_LABELS);
}

/** A machine value (status, mode) as shown; other texts unchanged. */
export function valueLabel(value: string): string {
  return VALUE_LABELS[value] ?? value;
}

// The service's messages use a few technical words and API option values;
// the planner reads them in the UI's own words. Applied in one place, the
// client, to every message the service sends.
const TERMS: [RegExp, string][] = [
  [/conflict_policy=reuse/g, '“Mevcut olanı kullan”'],
  [/conflict_policy=copy/g, '“Yeni kopya oluştur”'],
  [/conflict_policy=reject/g, '“Reddet”'],
  [/\bmatrix_hash'e\b/g, 'matris özetine'],
  [/\bmatrix_hash'i\b/g, 'matris özetini'],
  [/\bmatrix_hash\b/g, 'matris özeti'],
  [/\bnetwork[_ ]hash'i\b/gi, 'ağ özetini'],
  [/\bnetwork[_ ]hash\b/gi, 'ağ özeti'],
  [/\bhash'(?:ine|e)\b/gi, 'özetine'],
  [/\bhash'(?:ini|i)\b/gi, 'özetini'],
  [/\bhash'(?:iyle|le)\b/gi, 'özetiyle'],
  [/\bhash'(?:inden|ten)\b/gi, 'özetinden'],
  [/\bhash'?siz\b/gi, 'özetsiz'],
  [/\bhash\b/gi, 'özet'],
  [/\bsnapshot'(?:ı|i)\b/gi, 'mühürlü kopyayı'],
  [/\bsnapshot\b/gi, 'mühürlü kopya'],
  [/\blegacy\b/gi, 'eski düzen'],
  [/\bprovenance\b/gi, 'kaynak izi'],
  [/\bartifacts?\b/gi, 'çıktı'],
  [/\bcontainer'(?:ı|i)\b/gi, 'kapsayıcıyı'],
  [/\bcontainer\b/gi, 'kapsayıcı'],
  [/\bdataset'(?:i)\b/gi, 'yol verisini'],
  [/\bdataset\b/gi, 'yol verisi'],
  [/\bmanifest(?:'[a-zığüşöç]+)?/gi, 'içerik listesi'],
  [/\bmanaged\b/gi, 'yönetilen'],
  [/\brevision\b/gi, 'revizyon'],
  [/\bfingerprint'(?:i|ı)\b/gi, 'parmak izi'],
  [/\bfingerprint\b/gi, 'parmak izi'],
  [/\bDocker daemon\b/g, 'Docker servisi'],
  [/\bdaemon\b/gi, 'servis'],
  [/\bproduction-ready\b/gi, 'kullanıma hazır'],
  [/\bloopback\b/gi, 'yerel ağ (127.0.0.1)'],
  [/\bSOLVED\b/g, 'çözüldü'],
  [/\bNO_DEMAND\b/g, 'talep yok'],
  [/\bworker\b/gi, 'işçi'],
  [/\bimport\b/gi, 'içe aktarma'],
  [/\bdistance\/duration\b/gi, 'mesafe/süre'],
  [/\bSS\b/g, 'mağaza→mağaza'],
  [/\bDS\b/g, 'ilçe→mağaza'],
  [/\bSD\b/g, 'mağaza→ilçe'],
];

/** A service message in the UI's words; a replaced word that began a sentence keeps its capital. */
export function plainTurkish(text: string): string {
  let out = text;
  for (const [pattern, replacement] of TERMS) {
    out = out.replace(pattern, (match: string) => {
      const first = match.charAt(0);
      // A capitalised word ("Legacy") keeps its capital; a word in capitals ("SS", "SOLVED") is a code, not a sentence start.
      const capital = first !== first.toLocaleLowerCase('tr-TR') && /[a-zığüşöç]/.test(match.slice(1));
      return capital ? replacement.charAt(0).toLocaleUpperCase('tr-TR') + replacement.slice(1) : replacement;
    });
  }
  return out;
}
