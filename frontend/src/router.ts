import { useSyncExternalStore } from "react";

export type RouteId =
  | "home"
  | "models"
  | "discover"
  | "downloads"
  | "phones"
  | "images"
  | "settings"
  | "diagnostics";

export interface Route {
  id: RouteId;
  path: string;
  label: string;
}

export const ROUTES: readonly Route[] = [
  { id: "home", path: "/", label: "Home" },
  { id: "models", path: "/models", label: "Models" },
  { id: "discover", path: "/discover", label: "Discover" },
  { id: "downloads", path: "/downloads", label: "Downloads" },
  { id: "phones", path: "/phones", label: "Phones" },
  { id: "images", path: "/images", label: "Images" },
  { id: "settings", path: "/settings", label: "Settings" },
  { id: "diagnostics", path: "/diagnostics", label: "Diagnostics" },
];

const HOME = ROUTES[0]!;

function normalise(path: string): string {
  let p = path.split(/[?#]/, 1)[0] ?? "";
  try {
    p = decodeURIComponent(p);
  } catch {
    // A malformed escape names no page; it falls through to Home below.
  }
  p = p.replace(/\/{2,}/g, "/").toLowerCase();
  if (p.length > 1 && p.endsWith("/")) p = p.slice(0, -1);
  return p;
}

/**
 * The page for a path. The shell serves the entry page for any path it does
 * not know, and opens the window on "/index.html", so every path that names
 * no page is Home.
 */
export function resolveRoute(path: string): Route {
  const p = normalise(path);
  if (p === "" || p === "/" || p === "/index.html" || p === "/index") return HOME;
  return ROUTES.find((r) => r.path === p) ?? HOME;
}

// The current path lives here as well as in the history, so routing keeps
// working where the scheme does not allow history entries.
let current = typeof window === "undefined" ? "/" : window.location.pathname;
const subscribers = new Set<() => void>();

function publish(path: string) {
  if (path === current) return;
  current = path;
  for (const s of subscribers) s();
}

if (typeof window !== "undefined") {
  window.addEventListener("popstate", () => publish(window.location.pathname));
}

export function currentPath(): string {
  return current;
}

export function navigate(path: string, opts: { replace?: boolean } = {}): void {
  try {
    if (opts.replace) window.history.replaceState(null, "", path);
    else if (window.location.pathname !== path) window.history.pushState(null, "", path);
  } catch (e) {
    console.warn("history update refused", e);
  }
  publish(path);
}

function subscribe(cb: () => void): () => void {
  subscribers.add(cb);
  return () => subscribers.delete(cb);
}

/** The route for the current path; re-renders when it changes. */
export function useRoute(): Route {
  const path = useSyncExternalStore(subscribe, currentPath, currentPath);
  return resolveRoute(path);
}

/** Test hook: take the path the history now shows. */
export function syncFromLocation(): void {
  publish(window.location.pathname);
}
