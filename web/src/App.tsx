import { useEffect, useRef, type ReactNode } from 'react';
import { UNREACHABLE_MESSAGE } from './api/client';
import { useConnection, useHashRoute } from './hooks';
import { READINESS_LABELS, formatTime } from './format';
import { StatusBadge } from './components/ui';
import { YearProvider, useYear } from './year';
import { OverviewPage } from './pages/OverviewPage';
import { DemandPage } from './pages/DemandPage';
import { NetworkPage } from './pages/NetworkPage';
import { MatricesPage } from './pages/MatricesPage';
import { RoutingEnginePage } from './pages/RoutingEnginePage';
import { Stage1Page } from './pages/Stage1Page';
import { Stage2Page } from './pages/Stage2Page';
import { RunsPage } from './pages/RunsPage';
import { RunDetailPage } from './pages/RunDetailPage';
import { FleetPage } from './pages/FleetPage';

interface NavItem {
  path: string;
  label: string;
  group: string;
  icon: string;
}

export const NAV_ITEMS: NavItem[] = [
  { path: '', label: 'Genel bakış', group: 'Planlama yılı', icon: '◎' },
  { path: 'talep', label: 'Talep verisi', group: 'Girdiler', icon: '▤' },
  { path: 'ag', label: 'Ağ ana verisi', group: 'Girdiler', icon: '◈' },
  { path: 'matrisler', label: 'Mesafe ve süre matrisleri', group: 'Girdiler', icon: '▦' },
  { path: 'rota-motoru', label: 'Yerel rota motoru', group: 'Girdiler', icon: '⚙' },
  { path: 'stage1', label: 'Stage 1 · Merkez seçimi', group: 'Senaryolar', icon: '①' },
  { path: 'stage2', label: 'Stage 2 · Rotalar', group: 'Senaryolar', icon: '②' },
  { path: 'calismalar', label: 'Çalışmalar', group: 'Senaryolar', icon: '☰' },
  { path: 'filo-planlama', label: 'Filo planlama', group: 'Senaryolar', icon: '➤' },
];

function Page({ route }: { route: string[] }) {
  const [first, second] = route;
  switch (first ?? '') {
    case '':
      return <OverviewPage />;
    case 'talep':
      return <DemandPage />;
    case 'ag':
      return <NetworkPage />;
    case 'matrisler':
      return <MatricesPage />;
    case 'rota-motoru':
      return <RoutingEnginePage />;
    case 'stage1':
      return <Stage1Page />;
    case 'stage2':
      return <Stage2Page initialSource={second} />;
    case 'calismalar':
      return second ? <RunDetailPage runId={second} /> : <RunsPage />;
    case 'filo-planlama':
      return <FleetPage />;
    default:
      return (
        <div className="page">
          <h1>Sayfa bulunamadı</h1>
          <p>
            <a href="#/">Genel bakışa dön</a>
          </p>
        </div>
      );
  }
}

function YearSelector() {
  const { year, setYear, years, readiness } = useYear();
  return (
    <div className="year-selector">
      <label htmlFor="year-select">Planlama yılı</label>
      <select
        id="year-select"
        data-testid="year-select"
        value={year}
        onChange={(event) => setYear(Number(event.target.value))}
      >
        {years.map((y) => (
          <option key={y} value={y}>
            {y}
          </option>
        ))}
      </select>
      {readiness && <StatusBadge status={readiness.status} labels={READINESS_LABELS} testId="year-status" />}
    </div>
  );
}

function Sidebar({ active }: { active: string }) {
  const groups: [string, NavItem[]][] = [];
  for (const item of NAV_ITEMS) {
    const group = groups.find(([name]) => name === item.group);
    if (group) group[1].push(item);
    else groups.push([item.group, [item]]);
  }
  return (
    <nav className="sidebar" aria-label="Ana menü">
      <a className="brand" href="#/">
        <span className="brand-mark">V</span>
        <span>
          <span className="brand-name">Velotrasan</span>
          <span className="brand-tagline">Yerel Lojistik Ağ Tasarımı</span>
        </span>
      </a>
      {groups.map(([group, items]) => (
        <div key={group} className="nav-group">
          <div className="nav-group-title">{group}</div>
          {items.map((item) => (
            <a
              key={item.path}
              href={`#/${item.path}`}
              id={item.path ? `nav-${item.path}` : 'nav-genel-bakis'}
              className={`nav-link ${active === item.path ? 'nav-link-active' : ''}`}
              aria-current={active === item.path ? 'page' : undefined}
            >
              <span className="nav-icon" aria-hidden="true">
                {item.icon}
              </span>
              {item.label}
            </a>
          ))}
        </div>
      ))}
      <div className="sidebar-footer">Yalnız bu bilgisayarda çalışır · 127.0.0.1</div>
    </nav>
  );
}

/** Shown on every page from the first request that cannot connect until the service answers again. */
function ConnectionBanner() {
  const connection = useConnection();
  if (connection.online) return null;
  return (
    <div className="connection-banner" role="alert" data-testid="service-unreachable">
      <span className="spinner spinner-small" aria-hidden="true" />
      <div>
        <strong>{UNREACHABLE_MESSAGE}</strong>
        <div className="small">
          Sayfadaki bilgiler güncel değil
          {connection.lastAnswerAt ? ` (son yanıt ${formatTime(new Date(connection.lastAnswerAt).toISOString())})` : ''}.
          Servis yeniden yanıt verdiğinde sayfa kendiliğinden yenilenir.
        </div>
      </div>
    </div>
  );
}

function Shell({ children, active, routeKey }: { children: ReactNode; active: string; routeKey: string }) {
  const connection = useConnection();
  const first = useRef(true);
  // After a navigation the keyboard and screen-reader focus moves to the new page's heading.
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return undefined;
    }
    const frame = window.requestAnimationFrame(() => {
      const heading = document.querySelector<HTMLElement>('#main-content h1');
      heading?.focus();
    });
    return () => window.cancelAnimationFrame(frame);
  }, [routeKey]);
  return (
    <div className="layout">
      <a className="skip-link" href="#main-content" onClick={(event) => {
        // The hash belongs to the router: move the focus without navigating.
        event.preventDefault();
        document.querySelector<HTMLElement>('#main-content h1')?.focus();
      }}>
        İçeriğe geç
      </a>
      <Sidebar active={active} />
      <div className="main">
        <header className="topbar">
          <div className="topbar-title">{NAV_ITEMS.find((item) => item.path === active)?.label ?? 'Velotrasan'}</div>
          <YearSelector />
        </header>
        <ConnectionBanner />
        <main id="main-content" className={connection.online ? 'content' : 'content content-stale'} tabIndex={-1}>
          {children}
        </main>
      </div>
    </div>
  );
}

export function App() {
  const route = useHashRoute();
  const active = route[0] ?? '';
  return (
    <YearProvider>
      <Shell active={active} routeKey={route.join('/')}>
        <Page route={route} />
      </Shell>
    </YearProvider>
  );
}

