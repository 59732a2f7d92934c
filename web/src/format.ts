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

export const TERMINAL_RUN_STATUSES = new Set(['cancelled', 'succeeded', 'failed']);

export function isRunActive(status: string): boolean {
  return !TERMINAL_RUN_STATUSES.has(status);
}

const ABSOLUTE_PATH = /(?<![\w:./\\])(?:[A-Za-z]:[\\/]|\\\\|\/)(?:[^\s"'<>|:;,()\\/]+[\\/])+([^\s"'<>|:;,()\\/]*)/g;

/**
 * A machine path as the planner sees it: only its last part (the file or
 * folder name). Full paths appear only on the routing-engine page.
 */
export function maskPath(path: string): string {
  const parts = path.split(/[\\/]+/).filter(Boolean);
  return parts.length > 1 ? `…/${parts[parts.length - 1]}` : path;
}

/** Every absolute path inside a text, masked like `maskPath`. */
export function maskPaths(text: string): string {
  return text.replace(ABSOLUTE_PATH, (_whole, last: string) => `…/${last}`);
}

// The label tables live in labels.ts; re-exported for the pages that import them from here.
export * from './labels';
