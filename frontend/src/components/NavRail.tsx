import type { ComponentType, MouseEvent, SVGProps } from "react";
import { useEvent } from "../core";
import { ACTIVE_PHASES, useDownloadRows } from "../core/downloads";
import { navigate, ROUTES, type Route, type RouteId } from "../router";
import {
  DiagnosticsIcon,
  DiscoverIcon,
  DownloadsIcon,
  HomeIcon,
  ImagesIcon,
  ModelsIcon,
  PhonesIcon,
  SettingsIcon,
} from "./icons";

const ICONS: Record<RouteId, ComponentType<SVGProps<SVGSVGElement>>> = {
  home: HomeIcon,
  models: ModelsIcon,
  discover: DiscoverIcon,
  downloads: DownloadsIcon,
  phones: PhonesIcon,
  images: ImagesIcon,
  settings: SettingsIcon,
  diagnostics: DiagnosticsIcon,
};

function onLinkClick(e: MouseEvent<HTMLAnchorElement>, route: Route) {
  // Let modified clicks alone; a plain click routes inside the page.
  if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
  e.preventDefault();
  navigate(route.path);
}

/** Whether the link's last published status lists a connected phone. */
function usePhoneConnected(): boolean {
  const last = useEvent("bridge_status:changed")?.payload as { state?: string; peers?: unknown[] } | undefined;
  return last?.state === "connected" || (Array.isArray(last?.peers) && last.peers.length > 0);
}

export function NavRail({ active }: { active: RouteId }) {
  const phoneConnected = usePhoneConnected();
  const activeDownloads = useDownloadRows().filter((r) => ACTIVE_PHASES.includes(r.phase)).length;
  const main = ROUTES.filter((r) => r.id !== "settings" && r.id !== "diagnostics");
  const foot = ROUTES.filter((r) => r.id === "settings" || r.id === "diagnostics");
  const item = (r: Route) => {
    const Icon = ICONS[r.id];
    const current = r.id === active;
    return (
      <li key={r.id}>
        <a
          href={r.path}
          className={current ? "rail__link rail__link--active" : "rail__link"}
          aria-current={current ? "page" : undefined}
          aria-label={r.label}
          title={r.label}
          onClick={(e) => onLinkClick(e, r)}
        >
          <Icon />
          <span className="rail__label">{r.label}</span>
          {r.id === "downloads" && activeDownloads > 0 && (
            <span className="rail__badge" role="status" aria-label={`${activeDownloads} active downloads`}>
              {activeDownloads}
            </span>
          )}
          {r.id === "phones" && phoneConnected && (
            <span className="rail__dot" role="status" aria-label="Phone connected" />
          )}
        </a>
      </li>
    );
  };
  return (
    <nav className="rail" aria-label="Main">
      <ul className="rail__list">{main.map(item)}</ul>
      <ul className="rail__list rail__list--foot">{foot.map(item)}</ul>
    </nav>
  );
}
