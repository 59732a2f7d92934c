// Records of the service's JSON API, as the service writes them.

export type CheckStatus = 'ok' | 'warning' | 'error';
export type RunStage = 'stage1' | 'stage2' | 'fleet';
export type ScenarioMode =
  | 'depot_selection'
  | 'single_depot'
  | 'all_depots_actual'
  | 'all_depots_summary'
  | 'fleet_schedule';
export type RunStatus = 'queued' | 'running' | 'cancelling' | 'cancelled' | 'succeeded' | 'failed';
export type ReportStatus = 'pending' | 'generating' | 'ready' | 'failed' | 'skipped';
export type ImportStatus = 'valid' | 'invalid' | 'activated' | 'discarded';
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface DataCheck {
  key: string;
  label: string;
  status: CheckStatus;
  required: boolean;
  path: string | null;
  message: string;
  details: Record<string, Json>;
}

export interface HealthResponse {
  status: 'ok' | 'degraded';
  message: string;
  version: string;
  project_root: string;
  runtime_root: string;
  checks: DataCheck[];
}

export interface YearReadiness {
  year: number;
  status: 'ready' | 'warning' | 'not_ready';
  ready: boolean;
  stage1_ready: boolean;
  stage2_ready: boolean;
  fleet_ready: boolean;
  message: string;
  store_count: number | null;
  district_count: number | null;
  checks: DataCheck[];
  errors: string[];
  warnings: string[];
}

export interface YearsResponse {
  years: YearReadiness[];
  message: string;
}

export interface ScenarioParameters {
  depot_count?: number;
  pallet_weight?: number;
  swap_passes?: number;
  vehicle_capacity?: number;
  time_limit_seconds?: number;
  batch_size?: number;
  fixed_vehicle_cost?: number;
  month?: number | null;
  depot_id?: string | null;
}

export interface ScenarioRequest {
  name?: string | null;
  year: number;
  stage?: RunStage;
  mode?: ScenarioMode;
  source_run_id?: string | null;
  operation_revision_id?: string | null;
  parameters?: ScenarioParameters;
}

export interface ScenarioPreview {
  valid: boolean;
  executable: boolean;
  message: string;
  scenario: ScenarioRequest;
  readiness: YearReadiness;
  effective_parameters: Record<string, Json>;
  input_files: string[];
  warnings: string[];
  constraints: string[];
}

export interface RunProgress {
  percent: number;
  phase: string;
  message: string;
}

export interface RunLog {
  timestamp: string;
  level: 'info' | 'warning' | 'error';
  message: string;
}

export interface RunError {
  type: string;
  message: string;
  details: string | null;
}

export interface RunArtifact {
  id: string;
  kind: string;
  name: string;
  size_bytes: number;
  media_type: string;
  sha256: string | null;
}

export interface RunResult {
  metrics: Record<string, Json>;
  artifacts: RunArtifact[];
}

export interface ManagementReportState {
  status: ReportStatus;
  message: string;
  artifact_id: string | null;
  started_at: string | null;
  completed_at: string | null;
}

export interface RunPublic {
  id: string;
  status: RunStatus;
  scenario: ScenarioRequest & { stage: RunStage; mode: ScenarioMode; parameters: ScenarioParameters };
  progress: RunProgress;
  logs: RunLog[];
  error: RunError | null;
  result: RunResult | null;
  management_report: ManagementReportState;
  cancel_requested: boolean;
  created_at: string;
  started_at: string | null;
  completed_at: string | null;
}

export interface RunsResponse {
  runs: RunPublic[];
  total: number;
  message: string;
}

export interface Stage2MonthOption {
  value: number;
  label: string;
}

export interface Stage2DepotOption {
  id: string;
  province: string;
  district: string;
  is_fixed: boolean;
  store_count: number;
  total_pallet: number;
  total_frequency: number;
}

export interface Stage2ContextResponse {
  eligible: boolean;
  message: string;
  run_id: string;
  year: number;
  months: Stage2MonthOption[];
  depots: Stage2DepotOption[];
  checks: string[];
}

export interface Stage2SourceItem {
  id: string;
  name: string;
  year: number;
  created_at: string;
  depot_count: number;
}

export interface Stage2SourcesResponse {
  sources: Stage2SourceItem[];
  message: string;
}

// Demand data

export interface ValidationIssue {
  code: string;
  message: string;
  kind?: 'frequency' | 'pallet' | null;
  sheet: string | null;
  row: number | null;
  column: string | null;
  store_id?: string | null;
  month?: string | null;
  count: number | null;
  examples: Json[];
  entity_type?: string | null;
  entity_id?: string | null;
}

export interface DemandTotals {
  annual_total: number;
  monthly_totals: Record<string, number>;
}

export interface MonthlyChange {
  month: string;
  frequency_before: number;
  frequency_after: number;
  frequency_delta: number;
  pallet_before: number;
  pallet_after: number;
  pallet_delta: number;
}

export interface CellChange {
  kind: 'frequency' | 'pallet';
  store_id: string;
  month: string;
  before: number;
  after: number;
  delta: number;
}

export interface ChangeSummary {
  frequency_changed_cells: number;
  pallet_changed_cells: number;
  frequency_annual_delta: number;
  pallet_annual_delta: number;
  monthly: MonthlyChange[];
  cells: CellChange[];
  cells_truncated: boolean;
}

export interface ValidationSummary {
  store_count: number;
  month_columns: string[];
  frequency: DemandTotals;
  pallet: DemandTotals;
  cross_checks: {
    pallet_positive_frequency_zero: number;
    frequency_positive_pallet_zero: number;
    frequency_gt_pallet: number;
    all_year_zero_stores: number;
  };
  changes: ChangeSummary;
}

export interface FileInfo {
  original_name: string;
  size_bytes: number;
  sha256: string;
}

export interface ImportBatch {
  id: string;
  year: number;
  status: ImportStatus;
  created_at: string;
  updated_at: string;
  base_revision_id: string | null;
  base_network_revision_id: string | null;
  base_network_hash: string | null;
  revision_id: string | null;
  files: Record<'frequency' | 'pallet', FileInfo>;
  validation: {
    valid: boolean;
    errors: ValidationIssue[];
    warnings: ValidationIssue[];
    summary: ValidationSummary;
  };
}

export interface ActiveFileInfo {
  filename: string;
  size_bytes: number;
  sha256: string;
}

export interface ActiveData {
  year: number;
  status: 'legacy' | 'active';
  revision_id: string | null;
  activated_at: string | null;
  source_import_id: string | null;
  files: Record<string, ActiveFileInfo>;
}

// Network master data

export interface NetworkEntityDiff {
  added: number;
  removed: number;
  coordinate_changed: number;
  metadata_changed: number;
  changed: number;
  unchanged: number;
}

export interface NetworkImportBatch {
  id: string;
  year: number;
  base_year: number | null;
  status: ImportStatus;
  created_at: string;
  updated_at: string;
  base_revision_id: string | null;
  comparison_revision_id: string | null;
  revision_id: string | null;
  file: FileInfo;
  validation: {
    valid: boolean;
    errors: ValidationIssue[];
    warnings: ValidationIssue[];
    summary: {
      store_count: number;
      active_store_count: number;
      district_count: number;
      candidate_district_count: number;
      fixed_district_count: number;
      base_store_count: number | null;
      base_district_count: number | null;
      stores: NetworkEntityDiff;
      districts: NetworkEntityDiff;
    };
  };
}

export interface ActiveNetwork {
  year: number;
  status: 'missing' | 'legacy' | 'active';
  revision_id: string | null;
  activated_at: string | null;
  source_import_id: string | null;
  network_hash: string | null;
  store_count: number;
  district_count: number;
  files: Record<string, ActiveFileInfo>;
}

// Matrices

export type MatrixJobStatus =
  | 'queued'
  | 'running'
  | 'paused'
  | 'cancelling'
  | 'cancelled'
  | 'failed'
  | 'completed'
  | 'active';

export interface MatrixProgress {
  phase: string;
  processed_blocks: number;
  total_blocks: number;
  processed_cells: number;
  total_cells: number;
  percent: number;
  message: string;
}

export interface MatrixQualityPart {
  shape: number[];
  finite: boolean;
  nonnegative: boolean;
  diagonal_zero?: boolean;
  min_value?: number;
  max_value?: number;
}

export interface MatrixQuality {
  valid: boolean;
  unreachable_count?: number;
  error_samples?: string[];
  [key: string]: MatrixQualityPart | boolean | number | string[] | undefined;
}

export interface MatrixJob {
  id: string;
  year: number;
  status: MatrixJobStatus;
  provider: string;
  network_revision_id: string;
  network_hash: string;
  store_count: number;
  district_count: number;
  matrix_revision_id: string;
  created_at: string;
  updated_at: string;
  started_at?: string | null;
  completed_at?: string | null;
  activated_at?: string | null;
  config: { base_url: string; profile: string; block_size: number; source?: string };
  progress: MatrixProgress;
  quality: MatrixQuality;
  error?: { type: string; message: string; retryable?: boolean } | null;
  cancel_requested: boolean;
}

export interface MatrixJobsResponse {
  jobs: MatrixJob[];
  message: string;
}

export interface ActiveMatrix {
  year: number;
  status: 'missing' | 'legacy' | 'active' | 'stale';
  revision_id?: string | null;
  activated_at?: string | null;
  source_job_id?: string | null;
  provider?: string | null;
  network_revision_id?: string | null;
  network_hash?: string | null;
  store_count: number;
  district_count: number;
  files: Record<string, { filename: string; size_bytes: number; sha256: string }>;
  quality: MatrixQuality;
  message: string;
}

export interface MatrixProviderInfo {
  id: string;
  label: string;
  reason: string;
  enabled: boolean;
  default_base_url?: string | null;
}

export interface ProviderTestResponse {
  provider: string;
  ok: boolean;
  message: string;
  latency_ms?: number | null;
  version?: string | null;
}

export interface MatrixShape {
  rows: number;
  columns: number;
}

export interface MatrixPreview {
  year: number;
  network_status: string;
  store_count: number;
  district_count: number;
  candidate_district_count: number;
  ss_shape: MatrixShape;
  ds_shape: MatrixShape;
  sd_shape: MatrixShape;
  block_size: number;
  total_blocks: number;
  total_cells: number;
  estimated_requests: number;
}

// Local routing engine

export interface OsrmComponentStatus {
  available: boolean;
  running?: boolean | null;
  version?: string | null;
  path?: string | null;
  message: string;
}

export interface OsrmLocationStatus {
  key: 'source' | 'working' | 'revisions' | 'matrices';
  label: string;
  kind: 'file' | 'directory';
  logical_path: string;
  display_path: string;
  exists: boolean;
  file_count: number;
  size_bytes?: number | null;
  modified_at?: string | null;
  status: 'missing' | 'empty' | 'ready' | 'working';
  openable: boolean;
  message: string;
}

export interface OsrmWorkflowStep {
  id: string;
  label: string;
  state: 'complete' | 'current' | 'pending' | 'blocked';
  detail: string;
}

export interface OsrmRuntimeStatus {
  ready: boolean;
  base_url: string;
  checked_at: string;
  docker_cli: OsrmComponentStatus;
  docker_daemon: OsrmComponentStatus;
  docker_desktop: OsrmComponentStatus;
  image: { configured_reference: string; available_locally: boolean; image_id?: string | null };
  dataset: { ready?: boolean; production_ready?: boolean; message?: string; fingerprint?: string | null; [key: string]: Json | undefined };
  container: { exists?: boolean | null; managed?: boolean; running: boolean; name: string; state?: string | null; message?: string };
  service: { reachable: boolean; healthy: boolean; latency_ms?: number | null; data_version?: string | null; message?: string };
  workspace?: {
    runtime_root: string;
    osrm_root: string;
    locations: OsrmLocationStatus[];
    storage: { available_bytes?: number | null; required_bytes_estimate: number; sufficient?: boolean | null; message: string };
    workflow: OsrmWorkflowStep[];
    docker_purpose: string;
  } | null;
  messages: string[];
}

export interface OsrmBuildJob {
  id: string;
  status: 'queued' | 'running' | 'paused' | 'cancelling' | 'cancelled' | 'failed' | 'completed';
  created_at: string;
  updated_at: string;
  started_at?: string | null;
  completed_at?: string | null;
  source_pbf_name: string;
  source_pbf_size_bytes: number;
  dataset_revision_id?: string | null;
  progress: { phase: string; percent: number; message: string };
  error?: { type: string; message: string; retryable?: boolean } | null;
}

export interface OsrmLogs {
  lines: string[];
  message: string;
}

// Fleet planning

export interface FleetSourceItem {
  id: string;
  name: string;
  year: number;
  month: string;
  mode: string;
  created_at: string;
  depot_count: number;
  route_count: number;
  total_distance_km: number;
  duration_ready: boolean;
  eligible: boolean;
  message: string;
}

export interface FleetConfig {
  hard_rules: string[];
  soft_policies: string[];
}
