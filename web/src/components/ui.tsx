import { useEffect, useRef, useState, type ReactNode } from 'react';
import { isUnavailable, isUnreachable } from '../api/client';
import type { DataCheck, Json, ValidationIssue } from '../api/types';
import { CHECK_STATUS_LABELS, formatInteger, formatNumber, formatPercent, formatTime, maskPath, maskPaths } from '../format';
import { EXAMPLE_KEY_LABELS, VALUE_LABELS, fileKindLabel, labelOf } from '../labels';
import { useConnection } from '../hooks';

export type Tone = 'ok' | 'warning' | 'error' | 'info' | 'neutral' | 'running';

export function Badge({ tone, children, testId }: { tone: Tone; children: ReactNode; testId?: string }) {
  return (
    <span className={`badge badge-${tone}`} data-testid={testId}>
      {children}
    </span>
  );
}

const STATUS_TONES: Record<string, Tone> = {
  ok: 'ok',
  ready: 'ok',
  succeeded: 'ok',
  valid: 'ok',
  activated: 'ok',
  active: 'ok',
  completed: 'ok',
  complete: 'ok',
  warning: 'warning',
  paused: 'warning',
  cancelling: 'warning',
  stale: 'warning',
  legacy: 'info',
  current: 'running',
  error: 'error',
  failed: 'error',
  invalid: 'error',
  not_ready: 'error',
  blocked: 'error',
  missing: 'error',
  queued: 'neutral',
  pending: 'neutral',
  cancelled: 'neutral',
  discarded: 'neutral',
  skipped: 'neutral',
  running: 'running',
  generating: 'running',
};

export function StatusBadge({ status, labels, testId }: { status: string; labels: Record<string, string>; testId?: string }) {
  return (
    <Badge tone={STATUS_TONES[status] ?? 'neutral'} testId={testId}>
      {labelOf(status, labels, VALUE_LABELS)}
    </Badge>
  );
}

export function Card({
  title,
  actions,
  children,
  testId,
  subtitle,
}: {
  title?: ReactNode;
  subtitle?: ReactNode;
  actions?: ReactNode;
  children: ReactNode;
  testId?: string;
}) {
  return (
    <section className="card" data-testid={testId}>
      {(title || actions) && (
        <header className="card-header">
          <div>
            {title && <h2>{title}</h2>}
            {subtitle && <p className="card-subtitle">{subtitle}</p>}
          </div>
          {actions && <div className="card-actions">{actions}</div>}
        </header>
      )}
      <div className="card-body">{children}</div>
    </section>
  );
}

export function PageHeader({ title, description, actions }: { title: string; description?: ReactNode; actions?: ReactNode }) {
  return (
    <header className="page-header">
      <div>
        <h1 tabIndex={-1}>{title}</h1>
        {description && <p className="page-description">{description}</p>}
      </div>
      {actions && <div className="page-actions">{actions}</div>}
    </header>
  );
}

export function ProgressBar({ percent, label, testId }: { percent: number; label?: ReactNode; testId?: string }) {
  const value = Math.max(0, Math.min(100, percent));
  return (
    <div className="progress" data-testid={testId}>
      <div
        className="progress-track"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(value)}
      >
        <div className="progress-fill" style={{ width: `${value}%` }} />
      </div>
      <div className="progress-label">
        <strong>{formatPercent(value)}</strong>
        {label && <span>{label}</span>}
      </div>
    </div>
  );
}

export function Notice({ tone, title, children, testId }: { tone: Tone; title?: ReactNode; children?: ReactNode; testId?: string }) {
  return (
    <div className={`notice notice-${tone}`} role={tone === 'error' ? 'alert' : 'status'} data-testid={testId}>
      {title && <strong className="notice-title">{title}</strong>}
      {children && <div className="notice-body">{children}</div>}
    </div>
  );
}

/** The notice shown where the service does not offer a feature yet. */
export function UnavailableNotice({ feature }: { feature: string }) {
  return (
    <Notice tone="info" title="Bu özellik henüz kullanılamıyor" testId="feature-unavailable">
      {feature} bu servis sürümünde henüz sunulmuyor. Servis güncellendiğinde bu sayfa kendiliğinden etkinleşir; diğer
      sayfalar normal çalışmaya devam eder.
    </Notice>
  );
}

/** A whole page whose routes the service does not offer yet. */
export function UnavailablePage({ title, description, feature }: { title: string; description: string; feature: string }) {
  return (
    <div className="page">
      <PageHeader title={title} description={description} />
      <UnavailableNotice feature={feature} />
    </div>
  );
}

/** A refusal caused by the local routing engine (not running, not ready, busy building), fixed on its page. */
export function needsRoutingEngine(message: string): boolean {
  if (window.location.hash.startsWith('#/rota-motoru')) return false;
  return /\b(OSRM|Docker)\b|rota motoru/i.test(message);
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

/**
 * Shows an error of the service; a missing route becomes the feature notice.
 * An unreachable service is told once, by the banner over every page.
 */
export function ErrorNotice({ error, feature }: { error: unknown; feature?: string }) {
  if (!error) return null;
  if (isUnavailable(error)) return <UnavailableNotice feature={feature ?? 'Bu işlem'} />;
  if (isUnreachable(error)) return null;
  const text = errorText(error);
  return (
    <Notice tone="error" testId="error-notice">
      {text}
      {needsRoutingEngine(text) && (
        <div>
          <a href="#/rota-motoru" data-testid="to-routing-engine">
            Yerel rota motoru sayfasında motoru hazırlayın ve başlatın →
          </a>
        </div>
      )}
    </Notice>
  );
}

export function Loading({ text = 'Yükleniyor…' }: { text?: string }) {
  return (
    <div className="loading" aria-busy="true">
      <span className="spinner" />
      {text}
    </div>
  );
}

export function Button({
  children,
  onClick,
  variant = 'secondary',
  disabled,
  busy,
  type = 'button',
  testId,
  title,
}: {
  children: ReactNode;
  onClick?: () => void;
  variant?: 'primary' | 'secondary' | 'danger' | 'ghost';
  disabled?: boolean;
  busy?: boolean;
  type?: 'button' | 'submit';
  testId?: string;
  title?: string;
}) {
  return (
    <button
      type={type}
      className={`btn btn-${variant}`}
      onClick={onClick}
      disabled={disabled || busy}
      data-testid={testId}
      title={title}
    >
      {busy && <span className="spinner spinner-small" />}
      {children}
    </button>
  );
}

export function KeyValues({ items, testId }: { items: [ReactNode, ReactNode][]; testId?: string }) {
  return (
    <dl className="key-values" data-testid={testId}>
      {items.map(([key, value], i) => (
        <div key={i} className="key-value">
          <dt>{key}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

export function Stat({ label, value, hint, tone }: { label: string; value: ReactNode; hint?: ReactNode; tone?: Tone }) {
  return (
    <div className={`stat ${tone ? `stat-${tone}` : ''}`}>
      <div className="stat-label">{label}</div>
      <div className="stat-value">{value}</div>
      {hint && <div className="stat-hint">{hint}</div>}
    </div>
  );
}

export function EmptyRow({ columns, text }: { columns: number; text: string }) {
  return (
    <tr>
      <td colSpan={columns} className="empty-cell">
        {text}
      </td>
    </tr>
  );
}

/** Where a failed check is fixed: a page of the UI. */
export interface FixLink {
  href: string;
  label: string;
}

export function ChecksTable({
  checks,
  testId,
  fixLink,
}: {
  checks: DataCheck[];
  testId?: string;
  fixLink?: (check: DataCheck) => FixLink | null;
}) {
  return (
    <div className="table-wrap">
      <table className="table" data-testid={testId}>
        <thead>
          <tr>
            <th style={{ width: '30%' }}>Kontrol</th>
            <th style={{ width: '9%' }}>Durum</th>
            <th>Sonuç</th>
            <th style={{ width: '8%' }}>Zorunlu</th>
          </tr>
        </thead>
        <tbody>
          {checks.length === 0 && <EmptyRow columns={4} text="Kontrol yok." />}
          {checks.map((check) => (
            <tr key={check.key}>
              <td>
                <strong>{check.label}</strong>
                {check.path && <div className="muted small break">{maskPath(check.path)}</div>}
              </td>
              <td>
                <StatusBadge status={check.status} labels={CHECK_STATUS_LABELS} />
              </td>
              <td className="break">
                {maskPaths(check.message)}
                {check.status !== 'ok' && fixLink?.(check) && (
                  <div>
                    <a href={fixLink(check)!.href} data-testid={`fix-${check.key}`}>
                      {fixLink(check)!.label} →
                    </a>
                  </div>
                )}
              </td>
              <td>{check.required ? 'Evet' : 'Hayır'}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function exampleValue(value: Json, key = ''): string {
  if (value === null) return '–';
  if (typeof value === 'number') return key === 'row' || key === 'year' ? String(value) : formatNumber(value);
  if (typeof value === 'boolean') return value ? 'Evet' : 'Hayır';
  if (typeof value === 'string') return value;
  if (Array.isArray(value)) return value.map((v) => exampleValue(v)).join(', ');
  return Object.entries(value)
    .map(([k, v]) => `${labelOf(k, EXAMPLE_KEY_LABELS)}: ${exampleValue(v, k)}`)
    .join(', ');
}

/** The examples of a finding: plain values in one line, records one per line with their fields named. */
export function Examples({ examples, limit = 5 }: { examples: Json[]; limit?: number }) {
  const shown = examples.slice(0, limit);
  if (shown.length === 0) return null;
  if (shown.every((e) => e === null || typeof e !== 'object')) {
    return <div className="muted small">Örnekler: {shown.map((e) => exampleValue(e)).join(', ')}</div>;
  }
  return (
    <div className="muted small">
      Örnekler:
      <ul className="examples" data-testid="issue-examples">
        {shown.map((e, i) => (
          <li key={i}>{exampleValue(e)}</li>
        ))}
      </ul>
    </div>
  );
}

/**
 * The number of findings: a list cut at its limit closes with an
 * "issue_limit_reached" finding that counts the ones left out.
 */
export function issueTotal(issues: ValidationIssue[]): { total: number; listed: number } {
  const last = issues[issues.length - 1];
  if (last?.code === 'issue_limit_reached') {
    return { total: issues.length - 1 + (last.count ?? 0), listed: issues.length - 1 };
  }
  return { total: issues.length, listed: issues.length };
}

/** Findings of a workbook validation: where (file, sheet, row, column) and what. */
export function IssueTable({
  issues,
  tone,
  emptyText,
  testId,
}: {
  issues: ValidationIssue[];
  tone: 'error' | 'warning';
  emptyText: string;
  testId?: string;
}) {
  return (
    <div className="table-wrap table-scroll">
      <table className="table table-compact" data-testid={testId}>
        <thead>
          <tr>
            <th style={{ width: '9%' }}>Tür</th>
            <th style={{ width: '9%' }}>Dosya</th>
            <th style={{ width: '13%' }}>Sayfa</th>
            <th style={{ width: '6%' }} className="num">
              Satır
            </th>
            <th style={{ width: '9%' }}>Sütun</th>
            <th>Açıklama</th>
          </tr>
        </thead>
        <tbody>
          {issues.length === 0 && <EmptyRow columns={6} text={emptyText} />}
          {issues.map((issue, i) => (
            <tr key={i}>
              <td>
                <Badge tone={tone}>{tone === 'error' ? 'Hata' : 'Uyarı'}</Badge>
              </td>
              <td>{issue.kind ? fileKindLabel(issue.kind) : issue.entity_type ? fileKindLabel(issue.entity_type) : '–'}</td>
              <td>{issue.sheet ?? '–'}</td>
              <td className="num">{issue.row ?? '–'}</td>
              <td>{issue.column ?? '–'}</td>
              <td className="break">
                {issue.message}
                {issue.count && issue.count > 1 ? <span className="muted"> ({formatInteger(issue.count)} kayıt)</span> : null}
                <Examples examples={issue.examples ?? []} />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

/** A file chooser with Turkish texts (the browser's own button follows the browser's language). */
export function FileInput({
  accept,
  file,
  onChange,
  testId,
}: {
  accept: string;
  file: File | undefined;
  onChange: (file: File | undefined) => void;
  testId?: string;
}) {
  const input = useRef<HTMLInputElement>(null);
  // A picker the page cleared (after an activation) forgets its file too.
  useEffect(() => {
    if (!file && input.current) input.current.value = '';
  }, [file]);
  return (
    <span className="file-input">
      <input ref={input} type="file" accept={accept} data-testid={testId} onChange={(e) => onChange(e.target.files?.[0])} />
      <span className="btn btn-secondary" aria-hidden="true">
        Dosya seç
      </span>
      <span className={file ? 'file-name' : 'file-name muted'}>{file ? file.name : 'Dosya seçilmedi'}</span>
    </span>
  );
}

export function Field({
  label,
  hint,
  error,
  children,
}: {
  label: string;
  hint?: ReactNode;
  error?: string | null;
  children: ReactNode;
}) {
  return (
    <label className="field">
      <span className="field-label">{label}</span>
      {children}
      {error ? (
        <span className="field-error" role="alert">
          {error}
        </span>
      ) : (
        hint && <span className="field-hint">{hint}</span>
      )}
    </label>
  );
}

/** A 32-character id shortened to its first eight characters, with a button that copies the whole id. */
export function ShortId({ id, testId, href }: { id: string | null | undefined; testId?: string; href?: string }) {
  const [copied, setCopied] = useState(false);
  if (!id) return <span>–</span>;
  const text = id.slice(0, 8).toUpperCase();
  const copy = () => {
    void navigator.clipboard
      ?.writeText(id)
      .then(() => {
        setCopied(true);
        setTimeout(() => setCopied(false), 1500);
      })
      .catch(() => undefined);
  };
  return (
    <span className="short-id">
      {href ? (
        <a className="mono" href={href} title={id} data-testid={testId} data-full-id={id}>
          {text}
        </a>
      ) : (
        <span className="mono" title={id} data-testid={testId} data-full-id={id}>
          {text}
        </span>
      )}
      <button type="button" className="copy-button" onClick={copy} aria-label="Kimliğin tamamını kopyala" title="Kimliğin tamamını kopyala">
        {copied ? 'Kopyalandı' : 'Kopyala'}
      </button>
    </span>
  );
}

/**
 * The state of a view that follows the service: updated by itself while
 * something runs, marked as out of date while the service cannot be reached.
 */
export function LiveNote({ live, stale, text }: { live: boolean; stale?: boolean; text: string }) {
  const connection = useConnection();
  if (stale || !connection.online) {
    return (
      <span className="stale-note" data-testid="stale-note">
        Güncel değil: servise ulaşılamıyor
        {connection.lastAnswerAt ? ` (son güncelleme ${formatTime(new Date(connection.lastAnswerAt).toISOString())})` : ''}.
      </span>
    );
  }
  return live ? <span data-testid="live-note">{text}</span> : null;
}
