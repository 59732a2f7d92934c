import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { api } from './api/client';
import type { YearReadiness } from './api/types';
import { useAsync } from './hooks';

const STORAGE_KEY = 'velotrasan.year';

interface YearContextValue {
  year: number;
  setYear: (year: number) => void;
  years: number[];
  readiness: YearReadiness | undefined;
  readinessError: unknown;
  refreshReadiness: () => void;
}

const YearContext = createContext<YearContextValue | null>(null);

function storedYear(): number | null {
  const value = Number(window.localStorage.getItem(STORAGE_KEY));
  return Number.isInteger(value) && value >= 2000 && value <= 2100 ? value : null;
}

export function YearProvider({ children }: { children: ReactNode }) {
  const yearsState = useAsync(() => api.years(), []);
  const [year, setYearState] = useState<number>(() => storedYear() ?? new Date().getFullYear());

  const years = useMemo(() => {
    const list = (yearsState.data?.years ?? []).map((y) => y.year);
    if (!list.includes(year)) list.push(year);
    return [...new Set(list)].sort((a, b) => a - b);
  }, [yearsState.data, year]);

  // Without a stored choice, take the latest year the service knows.
  useEffect(() => {
    const known = yearsState.data?.years.map((y) => y.year) ?? [];
    if (storedYear() === null && known.length > 0 && !known.includes(year)) setYearState(Math.max(...known));
  }, [yearsState.data, year]);

  const setYear = useCallback((value: number) => {
    window.localStorage.setItem(STORAGE_KEY, String(value));
    setYearState(value);
  }, []);

  const readinessState = useAsync(() => api.readiness(year), [year]);

  const value: YearContextValue = {
    year,
    setYear,
    years,
    readiness: readinessState.data?.year === year ? readinessState.data : undefined,
    readinessError: readinessState.error,
    refreshReadiness: readinessState.reload,
  };
  return <YearContext.Provider value={value}>{children}</YearContext.Provider>;
}

export function useYear(): YearContextValue {
  const value = useContext(YearContext);
  if (!value) throw new Error('YearProvider eksik.');
  return value;
}
