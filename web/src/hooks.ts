import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { connectionState, subscribeConnection, type ConnectionState } from './connection';

export interface AsyncState<T> {
  data: T | undefined;
  error: unknown;
  loading: boolean;
  /** The data shown is older than the last attempt to read it (the read failed or the service is unreachable). */
  stale: boolean;
  reload: () => void;
  setData: (value: T) => void;
}

/** Whether the service answers; re-renders when that changes. */
export function useConnection(): ConnectionState {
  return useSyncExternalStore(subscribeConnection, connectionState, connectionState);
}

/**
 * Loads with `load` whenever a dependency changes and, while `pollMs` is
 * given, again every `pollMs` milliseconds. Pass no interval when nothing
 * runs, so idle pages make no requests. While the service is unreachable
 * polling pauses; when it answers again every view loads again.
 */
export function useAsync<T>(
  load: () => Promise<T>,
  deps: unknown[],
  pollMs?: number | null | ((data: T | undefined) => number | null),
): AsyncState<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<unknown>(undefined);
  const [loading, setLoading] = useState(true);
  const [tick, setTick] = useState(0);
  const loadRef = useRef(load);
  loadRef.current = load;
  const connection = useConnection();

  useEffect(() => {
    let cancelled = false;
    setLoading(true);
    loadRef
      .current()
      .then((value) => {
        if (cancelled) return;
        setData(value);
        setError(undefined);
      })
      .catch((err: unknown) => {
        if (!cancelled) setError(err);
      })
      .finally(() => {
        if (!cancelled) setLoading(false);
      });
    return () => {
      cancelled = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...deps, tick, connection.epoch]);

  const interval = typeof pollMs === 'function' ? pollMs(data) : pollMs;
  const online = connection.online;
  useEffect(() => {
    if (!interval || loading || !online) return undefined;
    const timer = setTimeout(() => setTick((t) => t + 1), interval);
    return () => clearTimeout(timer);
  }, [interval, loading, tick, online]);

  const reload = useCallback(() => setTick((t) => t + 1), []);
  const stale = data !== undefined && (error !== undefined || !online);
  return { data, error, loading, stale, reload, setData };
}

/** Runs one action at a time and keeps its error for display. */
export function useAction() {
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(undefined);
  const run = useCallback(async <T,>(name: string, action: () => Promise<T>): Promise<T | undefined> => {
    setBusy(name);
    setError(undefined);
    try {
      return await action();
    } catch (err) {
      setError(err);
      return undefined;
    } finally {
      setBusy(null);
    }
  }, []);
  return { busy, error, run, clearError: () => setError(undefined) };
}

/** The hash route as path segments: "#/calismalar/abc" gives ["calismalar", "abc"]. */
export function useHashRoute(): string[] {
  const read = () =>
    window.location.hash
      .replace(/^#\/?/, '')
      .split('?')[0]!
      .split('/')
      .filter(Boolean)
      .map(decodeURIComponent);
  const [route, setRoute] = useState<string[]>(read);
  useEffect(() => {
    const onChange = () => setRoute(read());
    window.addEventListener('hashchange', onChange);
    return () => window.removeEventListener('hashchange', onChange);
  }, []);
  return route;
}

export function navigate(path: string): void {
  window.location.hash = path.startsWith('#') ? path : `#${path}`;
}
