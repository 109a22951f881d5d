import { command } from "./commands";
import type { SystemCaps } from "./status";

/** One model of a hub listing. */
export interface HfModelHit {
  id: string;
  model_id?: string;
  /** Downloads in the last 30 days, as the hub counts them. */
  downloads: number;
  likes: number;
  pipeline_tag?: string | null;
  library_name?: string | null;
  tags: string[];
  lastModified: string | null;
}

/** One GGUF file at the top of a repository. */
export interface HfFile {
  path: string;
  size: number;
  lfs_oid_sha256: string | null;
}

export type HubSort = "downloads" | "likes" | "last_modified" | "trending";
export const HUB_SORTS: readonly { value: HubSort; label: string }[] = [
  { value: "downloads", label: "Most downloaded" },
  { value: "likes", label: "Most liked" },
  { value: "last_modified", label: "Recently updated" },
  { value: "trending", label: "Trending" },
];

export type CuratedTier = "recommended" | "will_work" | "tight" | "over_budget";

/** A curated model with how it would run here. */
export interface CuratedModel {
  spec: { id: string; name: string; size_bytes: number; tagline: string; [key: string]: unknown };
  fit: {
    tier: CuratedTier;
    rationale: string;
    breakdown?: { total_bytes?: number; available_bytes?: number; [key: string]: unknown };
    [key: string]: unknown;
  };
}

export interface CuratedSection {
  tier: CuratedTier;
  models: CuratedModel[];
}

/** The longest search text the hub takes, in UTF-8 bytes. */
export const MAX_QUERY_BYTES = 128;

export function utf8Bytes(text: string): number {
  return new TextEncoder().encode(text).length;
}

export const TRENDING_LIMIT = 20;
export const SEARCH_LIMIT = 30;

/** The model hub as the Discover page browses it. */
export const hub = {
  trending: async (sort: HubSort): Promise<HfModelHit[]> =>
    (await command("hf_trending", { limit: TRENDING_LIMIT, sort })) as HfModelHit[],
  search: async (query: string, sort: HubSort): Promise<HfModelHit[]> =>
    (await command("hf_search_sorted", { query, limit: SEARCH_LIMIT, sort })) as HfModelHit[],
  /** Most downloaded first. */
  searchByDownloads: async (query: string, limit: number): Promise<HfModelHit[]> =>
    (await command("hf_search", { query, limit })) as HfModelHit[],
  files: async (repo: string): Promise<HfFile[]> => (await command("hf_files", { repo })) as HfFile[],
  /** The README text, or null when the repository has none. */
  readme: (repo: string): Promise<string | null> => command("hf_readme", { repo }),
  /** A data URI of the owner's picture. */
  avatar: async (slug: string): Promise<string> => (await command("hf_org_avatar", { slug })).data_uri,
  curated: async (caps: SystemCaps): Promise<CuratedSection[]> =>
    (await command("curated_llms_for_host", { caps })) as CuratedSection[],
  /** Queues the install; the answer is the queue entry's id. */
  install: (repoOrUrl: string, expectedSha256?: string | null): Promise<string> =>
    command("install_model", { repoOrUrl, expectedSha256: expectedSha256 ?? null, downloadMmproj: true }),
  hubEnabled: async (): Promise<boolean> => (await command("get_settings", {})).hf_api_enabled,
  openExternal: (url: string): Promise<null> => command("open_external", { url }),
};

const MODEL_ID_CHARS = /^[0-9A-Za-z._-]$/;
const MAX_MODEL_ID_CHARS = 200;

/**
 * The id the model list gives a file installed from the hub: its reference ("owner/repo:file") with each
 * character other than an ASCII letter, a digit, ".", "_" or "-" made a "-", cut at 200 characters.
 */
export function hubModelId(ref: string): string {
  let id = "";
  for (const ch of ref) {
    if (id.length >= MAX_MODEL_ID_CHARS) break;
    id += MODEL_ID_CHARS.test(ch) ? ch : "-";
  }
  return id;
}

/** Whether the hub file `ref` is among the installed models' ids. */
export function isInstalledRef(ref: string, installedIds: ReadonlySet<string>): boolean {
  return installedIds.has(hubModelId(ref));
}

/** The id an install event carries: "model_install:done" sends the id alone or an object with it. */
export function installEventId(payload: unknown): string | undefined {
  if (typeof payload === "string") return payload;
  if (payload && typeof payload === "object" && typeof (payload as { id?: unknown }).id === "string")
    return (payload as { id: string }).id;
  return undefined;
}
